/*
 * Pools every channel of a blob at several grid resolutions and lays all results out as one flat
 * run of floats. forward turns a 1-D blob into a one-row plane, sizes and allocates the whole top
 * once, then for each level pads if needed, builds a table of window offsets and pools channel by
 * channel behind one moving cursor. It shifts by the level count without checking it again, so the
 * count must be one that load_param accepts.
 */
#include "nn_runtime/layer/spp.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nn_runtime/mat_routines.h"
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
  if (pyramid_levels < 0 || pyramid_levels > 15) {
    vexa_log(kLogError, "SPP pyramid_levels %d is outside 0-15", pyramid_levels);
    return -1;
  }
  return 0;
}

int SPP::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "SPP takes 1-D to 3-D blobs, not %d-D", bottom_blob.dims);
    return -1;
  }
  // A 1-D blob is one row of one channel.
  const Mat bottom = bottom_blob.dims == 1 ? bottom_blob.reshape(bottom_blob.w, 1) : bottom_blob;
  const int w = bottom.w;
  const int h = bottom.h;
  const int c = bottom.dims == 3 ? bottom.c : 1;
  if (bottom.empty()) {
    vexa_log(kLogError, "SPP bottom %d x %d x %d holds no values", w, h, c);
    return -1;
  }
  // A level has 4^level bins, so the levels add up to (4^levels - 1) / 3: 3 levels give 63 / 3 =
  // 21 = 1 + 4 + 16. At 15 levels that is 357913941, and 7 channels no longer fit an int.
  const int64_t bins_total = ((int64_t{1} << (2 * pyramid_levels)) - 1) / 3;
  if (bins_total * c > INT_MAX) {
    vexa_log(kLogError, "SPP output of %lld values is too large",
             static_cast<long long>(bins_total * c));
    return -1;
  }
  // No levels: no values, and an empty top is -100.
  top_blob.create(static_cast<int>(bins_total * c), bottom.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  float* cursor = static_cast<float*>(top_blob.data);
  for (int level = 0; level < pyramid_levels; level++) {
    const int bins = 1 << level;
    // bins is a power of two, so its reciprocal is exact. A width of 5 in 4 bins gives ceil(1.25)
    // = 2, hence extra_w = 2 · 4 - 5 = 3.
    const int win_w = static_cast<int>(std::ceil(w * (1.f / bins)));
    const int win_h = static_cast<int>(std::ceil(h * (1.f / bins)));
    const int extra_w = win_w * bins - w;
    const int extra_h = win_h * bins - h;
    // Where the windows overhang the plane it is centred in zeros, the odd
    // one after; the windows then cover rows and columns 0 to
    // win · bins - 1 of the source, all inside it.
    Mat source = bottom;
    if (extra_w > 0 || extra_h > 0) {
      // Both sides get the rounded-up half. For extra_w = 3 that is 2 zeros each: 5 columns become
      // 9, the windows read columns 0 to 7 and column 8 stays unread.
      const int pad_h = (extra_h + 1) / 2;
      const int pad_w = (extra_w + 1) / 2;
      const int code = copy_pad_border(bottom, source, pad_h, pad_h, pad_w, pad_w, 0, 0.f, opt);
      if (code != 0)
        return code;
      if (source.empty())
        return -100;
    }
    // This must be the padded width, because the offsets and the window starts both step by whole
    // rows of source, whose width can differ from level to level.
    const int pw = source.w;
    const size_t plane_step = source.dims == 3 ? source.cstep : static_cast<size_t>(pw) * source.h;
    // The window's samples, row by row, as offsets from its first one.
    std::vector<int> offsets(static_cast<size_t>(win_w) * win_h);
    for (int i = 0; i < win_h; i++)
      for (int j = 0; j < win_w; j++)
        offsets[static_cast<size_t>(i) * win_w + j] = i * pw + j;
    const float area_reciprocal = 1.f / static_cast<float>(offsets.size());
    for (int q = 0; q < c; q++) {
      const float* plane = static_cast<const float*>(source.data) + q * plane_step;
      for (int i = 0; i < bins; i++) {
        for (int j = 0; j < bins; j++) {
          const float* window =
              plane + static_cast<size_t>(i) * win_h * pw + static_cast<size_t>(j) * win_w;
          float value;
          if (pool_kind == 0) {
            // Starting from a sample instead of 0 lets a window of negative values keep its
            // negative maximum.
            value = window[0];
            for (const int offset : offsets) {
              const float s = window[offset];
              value = value > s ? value : s;
            }
          } else {
            value = 0.f;
            for (const int offset : offsets)
              value += window[offset];
            value *= area_reciprocal;
          }
          // With bins = 2, channel 1, row 0, column 1 lands at (1 · 2 + 0) · 2 + 1 = 5.
          cursor[(static_cast<size_t>(q) * bins + i) * bins + j] = value;
        }
      }
    }
    cursor += static_cast<size_t>(c) * bins * bins;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
