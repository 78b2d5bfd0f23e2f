/*
 * Scales a blob in place by one stored factor, channel by channel, stepping by cstep so that the
 * padding between channels stays untouched; load_param sets the factor before forward_in_place
 * reads it.
 */
#include "nn_runtime/layer/dropout.h"

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Dropout::Dropout() : scale_factor(1.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int Dropout::load_param(const ParamDict& pd) {
  scale_factor = pd.get_float(0, 1.f);
  return 0;
}

int Dropout::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  if (scale_factor == 1.f)
    return 0;
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] *= scale_factor;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
