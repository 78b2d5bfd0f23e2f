/*
 * Applies the SELU curve value by value, channel by channel, with the two coefficients that
 * load_param reads.
 */
#include "nn_runtime/layer/selu.h"

#include <cmath>

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

SELU::SELU() : alpha(1.6732632f), lambda(1.050701f) {
  single_blob_io = true;
  supports_in_place = true;
}

int SELU::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 1.6732632f);
  lambda = pd.get_float(1, 1.050701f);
  return 0;
}

int SELU::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  // The negative branch needs the product of both coefficients, formed once here; with the
  // defaults it is about 1.758, so large negative inputs approach −1.758.
  const float k = lambda * alpha;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] = x[i] < 0.f ? (std::exp(x[i]) - 1.f) * k : x[i] * lambda;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
