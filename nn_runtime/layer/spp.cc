#include "nn_runtime/layer/spp.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

SPP::SPP() : pool_kind(0), pyramid_levels(1) {
  single_blob_io = true;
}

SPP::~SPP() = default;

int SPP::load_param(const ParamDict& pd) {
  pool_kind = pd.get_int(0, 0);
  pyramid_levels = pd.get_int(1, 1);
  if (pool_kind != 0 && pool_kind != 1) {
    vexa_log(kLogError, "SPP pool_kind %d is neither max (0) nor average (1)", pool_kind);
    return -1;
  }
  // 2^(levels - 1) bins a side must stay an int.
  if (pyramid_levels < 1 || pyramid_levels > 15) {
    vexa_log(kLogError, "SPP pyramid_levels %d is outside 1-15", pyramid_levels);
    return -1;
  }
  return 0;
}

int SPP::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "SPP takes 1-D to 3-D blobs, not %d-D", bottom_blob.dims);
    return -1;
  }
  const int w = bottom_blob.w;
  const int h = bottom_blob.dims >= 2 ? bottom_blob.h : 1;
  const int c = bottom_blob.dims == 3 ? bottom_blob.c : 1;
  const size_t step = bottom_blob.dims == 3 ? bottom_blob.cstep : 0;
  const int64_t bins_total = ((int64_t{1} << (2 * pyramid_levels)) - 1) / 3;
  if (bins_total * c > INT_MAX) {
    vexa_log(kLogError, "SPP output of %lld values is too large",
             static_cast<long long>(bins_total * c));
    return -1;
  }
  top_blob.create(static_cast<int>(bins_total * c), bottom_blob.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  float* cursor = static_cast<float*>(top_blob.data);
  for (int level = 0; level < pyramid_levels; level++) {
    const int bins = 1 << level;
    const int win_w = static_cast<int>(std::ceil(w * (1.f / bins)));
    const int win_h = static_cast<int>(std::ceil(h * (1.f / bins)));
    // Where the windows overhang the plane it sits (extra + 1) / 2 zeros in
    // from the top and left.
    const int left = (win_w * bins - w + 1) / 2;
    const int top = (win_h * bins - h + 1) / 2;
    const float area_reciprocal = 1.f / static_cast<float>(win_w * win_h);
    for (int q = 0; q < c; q++) {
      const float* plane = static_cast<const float*>(bottom_blob.data) + q * step;
      auto sample = [&](int row, int column) {
        const int y = row - top;
        const int x = column - left;
        return y >= 0 && y < h && x >= 0 && x < w ? plane[y * w + x] : 0.f;
      };
      for (int i = 0; i < bins; i++) {
        for (int j = 0; j < bins; j++) {
          const int row0 = i * win_h;
          const int column0 = j * win_w;
          float value = pool_kind == 0 ? sample(row0, column0) : 0.f;
          for (int ki = 0; ki < win_h; ki++) {
            for (int kj = 0; kj < win_w; kj++) {
              const float s = sample(row0 + ki, column0 + kj);
              if (pool_kind == 0)
                value = value > s ? value : s;
              else
                value += s;
            }
          }
          cursor[(static_cast<size_t>(q) * bins + i) * bins + j] =
              pool_kind == 0 ? value : value * area_reciprocal;
        }
      }
    }
    cursor += static_cast<size_t>(c) * bins * bins;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
