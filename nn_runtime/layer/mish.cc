/*
 * Multiplies each value by the tanh of its softplus; the shortcuts at both ends are needed because
 * e^x overflows for large inputs and 1 + e^x rounds to 1 for very negative ones.
 */
#include "nn_runtime/layer/mish.h"

#include <cmath>

namespace mirava {
namespace vexa {

Mish::Mish() {
  single_blob_io = true;
  supports_in_place = true;
}

int Mish::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  // The cast comes first so that the product is formed in size_t, not int.
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      const float v = x[i];
      float softplus;
      // A NaN takes the first branch and stays NaN.
      if (!(v <= 20.f))
        softplus = v;
      else if (v < -20.f)
        softplus = std::exp(v);
      else
        softplus = std::log(std::exp(v) + 1.f);
      x[i] = std::tanh(softplus) * v;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
