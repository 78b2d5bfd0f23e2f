/*
 * Rewrites the negative floats of a blob in place, channel by channel, with the one parameter that
 * load_param sets.
 */
#include "nn_runtime/layer/relu.h"

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

ReLU::ReLU() : slope(0.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int ReLU::load_param(const ParamDict& pd) {
  slope = pd.get_float(0, 0.f);
  return 0;
}

int ReLU::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  const bool zero = plain();
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // Zeros and NaN fail this test and stay unchanged; with slope 0.5, -4 becomes -2.
      if (x[i] < 0.f)
        x[i] = zero ? 0.f : x[i] * slope;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
