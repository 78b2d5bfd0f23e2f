#include "nn_runtime/layer/pixel_shuffle.h"

#include <climits>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

PixelShuffle::PixelShuffle() : upscale_factor(1), mode(0) {
  single_blob_io = true;
}

PixelShuffle::~PixelShuffle() = default;

int PixelShuffle::load_param(const ParamDict& pd) {
  upscale_factor = pd.get_int(0, 1);
  mode = pd.get_int(1, 0);
  // The forward divides the channels by r²: r must be a positive factor.
  if (upscale_factor < 1) {
    vexa_log(kLogError, "PixelShuffle upscale_factor %d is below 1", upscale_factor);
    return -1;
  }
  return 0;
}

int PixelShuffle::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int r = upscale_factor;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  // In 64 bits: a large factor must not overflow r² or the output sizes.
  const long long rr = static_cast<long long>(r) * r;
  const int outc = static_cast<int>(bottom_blob.c / rr);
  if (outc == 0 || static_cast<long long>(w) * r > INT_MAX ||
      static_cast<long long>(h) * r > INT_MAX) {
    // No top to make: the old one goes, so that none of its data is handed on.
    top_blob.release();
    return -100;
  }
  top_blob.create(w * r, h * r, outc, bottom_blob.elemsize, opt.blob_alloc);
  if (top_blob.data == nullptr || top_blob.cstep * top_blob.c == 0)
    return -100;

  // Each output row interleaves r input rows: written in order, while the r
  // input channels of a sub-row are each read in order too.
  const int outw = w * r;
  const float* in = static_cast<const float*>(bottom_blob.data);
  for (int p = 0; p < outc; p++) {
    float* out = static_cast<float*>(top_blob.data) + p * top_blob.cstep;
    for (int y = 0; y < h; y++) {
      for (int i = 0; i < r; i++) {
        float* row = out + static_cast<size_t>(y * r + i) * outw;
        for (int j = 0; j < r; j++) {
          const int q = mode == 0 ? p * r * r + i * r + j : (i * r + j) * outc + p;
          const float* src = in + q * bottom_blob.cstep + static_cast<size_t>(y) * w;
          for (int x = 0; x < w; x++)
            row[x * r + j] = src[x];
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
