/*
 * Replaces each value of a blob by its error function, in place, walking channels by cstep; there
 * are no parameters to load beforehand.
 */
#include "nn_runtime/layer/erf.h"

#include <cmath>

namespace mirava {
namespace vexa {

Erf::Erf() {
  single_blob_io = true;
  supports_in_place = true;
}

int Erf::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] = erff(x[i]);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
