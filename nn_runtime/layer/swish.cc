/*
 * Divides each value by 1 + e^-x where it stands, stepping from channel to channel by cstep.
 */
#include "nn_runtime/layer/swish.h"

#include <cmath>

namespace mirava {
namespace vexa {

Swish::Swish() {
  single_blob_io = true;
  supports_in_place = true;
}

int Swish::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    // At x = -100 the exponential overflows to infinity and the quotient is -0.
    for (size_t i = 0; i < n; i++)
      x[i] = x[i] / (std::exp(-x[i]) + 1.f);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
