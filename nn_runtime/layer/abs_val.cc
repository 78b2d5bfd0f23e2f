#include "nn_runtime/layer/abs_val.h"

#include <emmintrin.h>

namespace mirava {
namespace vexa {

AbsVal::AbsVal() {
  single_blob_io = true;
  supports_in_place = true;
}

int AbsVal::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  // −x where x < 0, four values at a time (this one class serves every
  // processor): the sign bit flipped in the lanes that compare below zero,
  // so −0.0 and NaN stay as they are, as in the one-by-one rule.
  const __m128 kSign = _mm_set1_ps(-0.f);
  const __m128 kZero = _mm_setzero_ps();
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const __m128 v = _mm_loadu_ps(x + i);
      _mm_storeu_ps(x + i, _mm_xor_ps(v, _mm_and_ps(_mm_cmplt_ps(v, kZero), kSign)));
    }
    for (; i < n; i++)
      x[i] = x[i] < 0.f ? -x[i] : x[i];
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
