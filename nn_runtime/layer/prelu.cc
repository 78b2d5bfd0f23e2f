/*
 * Multiplies the negative values of a blob by a slope, in place. load_param must run before
 * load_model, which reads as many weights as the stored count says. forward_in_place then asks
 * check_blob whether the slopes suffice before it indexes them.
 */
#include "nn_runtime/layer/prelu.h"

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

PReLU::PReLU() : slope_count(0) {
  single_blob_io = true;
  supports_in_place = true;
}

PReLU::~PReLU() = default;

int PReLU::load_param(const ParamDict& pd) {
  slope_count = pd.get_int(0, 0);
  return 0;
}

int PReLU::load_model(ModelBin& mb) {
  slope_values = mb.load(slope_count, 1);
  return slope_values.empty() ? -100 : 0;
}

int PReLU::check_blob(const Mat& blob) const {
  // Below 2 slopes each position reads slope 0, so there is nothing to compare; blobs of other
  // dims are not touched by forward_in_place.
  if (slope_count < 2 || blob.dims < 1 || blob.dims > 4)
    return 0;
  const long long extent = blob.dims == 1 ? blob.w : blob.dims == 2 ? blob.h : blob.c;
  // Surplus slopes are accepted: with packing 1 and 4 slopes, 3 channels pass and leave the last
  // slope unused, while 5 channels are refused.
  if (extent * blob.packing > slope_count) {
    vexa_log(kLogError, "PReLU %s: a blob of %lld positions, %d slopes", name.c_str(),
             extent * blob.packing, slope_count);
    return -1;
  }
  return 0;
}

int PReLU::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  if (check_blob(m) != 0)
    return -1;
  const float* slopes = static_cast<const float*>(slope_values.data);
  const bool shared = slope_count < 2;
  float* data = static_cast<float*>(m.data);
  switch (m.dims) {
    case 1:
      for (int i = 0; i < m.w; i++) {
        if (data[i] < 0.f)
          data[i] *= slopes[shared ? 0 : i];
      }
      break;
    case 2:
      for (int i = 0; i < m.h; i++) {
        const float s = slopes[shared ? 0 : i];
        float* row = data + static_cast<size_t>(i) * m.w;
        for (int j = 0; j < m.w; j++) {
          if (row[j] < 0.f)
            row[j] *= s;
        }
      }
      break;
    case 3:
    case 4: {
      // The values of one channel are contiguous, so a single loop covers them; cstep is needed
      // only to step between channels.
      const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
      for (int q = 0; q < m.c; q++) {
        const float s = slopes[shared ? 0 : q];
        float* x = data + q * m.cstep;
        for (size_t j = 0; j < n; j++) {
          if (x[j] < 0.f)
            x[j] *= s;
        }
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
