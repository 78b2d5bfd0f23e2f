/*
 * Replaces each value by its logistic function, four at a time with SSE and the rest of each
 * channel one by one.
 */
#include "nn_runtime/layer/sigmoid.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace mirava {
namespace vexa {

Sigmoid::Sigmoid() {
  single_blob_io = true;
  supports_in_place = true;
}

int Sigmoid::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  // 0x42B0C0A5: keeps e^−x finite on both sides.
  constexpr float kBound = 88.3762626647949f;
  const Mat& m = bottom_top_blob;
  const long long count = 1LL * m.w * m.h * m.d;
  if (m.c <= 0 || count <= 0)
    return 0;
  const __m128 kOne = _mm_set1_ps(1.f);
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    long long i = 0;
    for (; i + 4 <= count; i += 4) {
      float d[4];
      for (int l = 0; l < 4; l++)
        d[l] = 1.f + std::exp(-std::max(std::min(x[i + l], kBound), -kBound));
      const __m128 dv = _mm_loadu_ps(d);
      const __m128 g = _mm_rcp_ps(dv);
      // Computes g + g·(1 − d·g): for d = 2 and an estimate of 0.499, this gives 0.499 +
      // 0.499·0.002 = 0.499998.
      _mm_storeu_ps(x + i, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(kOne, _mm_mul_ps(dv, g)), g), g));
    }
    for (; i < count; i++)
      x[i] = 1.f / (1.f + std::exp(-std::max(std::min(x[i], kBound), -kBound)));
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
