#include "nn_runtime/layer/abs_val.h"

#include <emmintrin.h>

#include <cmath>

namespace mirava {
namespace vexa {

AbsVal::AbsVal() {
  single_blob_io = true;
  supports_in_place = true;
}

int AbsVal::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  // The sign bit cleared, four values at a time (this one class serves every
  // processor); −0.0 becomes +0.0.
  const __m128 kMagnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(x + i, _mm_and_ps(_mm_loadu_ps(x + i), kMagnitude));
    for (; i < n; i++)
      x[i] = std::fabs(x[i]);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
