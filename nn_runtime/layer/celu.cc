/*
 * Bends the negative values of a blob along an exponential curve, in place; load_param sets its
 * one parameter, which is 1 until then.
 */
#include "nn_runtime/layer/celu.h"

#include <cmath>

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

CELU::CELU() : alpha(1.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int CELU::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 1.f);
  return 0;
}

int CELU::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // With alpha 2, −2 becomes (e^−1 − 1) · 2, about −1.264. NaN fails the test and stays.
      if (x[i] < 0.f)
        x[i] = (expf(x[i] / alpha) - 1.f) * alpha;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
