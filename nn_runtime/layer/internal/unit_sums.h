// Dot products of many units with one vector, the units side by side:
// sum[q] += w_t[k][q] * v[k] for k = 0 .. n - 1, for every unit q, each
// sum formed in its unit's own order (a product, then an addition, k
// rising), so the values are those of one dot product per unit. For the
// generic (baseline) layer files only.
#ifndef NN_RUNTIME_LAYER_INTERNAL_UNIT_SUMS_H_
#define NN_RUNTIME_LAYER_INTERNAL_UNIT_SUMS_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>

namespace mirava {
namespace vexa {

// sum[q] += w_t[k][q] * v[k] for k = 0 .. n - 1, every unit q in order of
// k: each sum is formed exactly as the unit's own dot product (a product,
// then an addition), and the units side by side fill the vector lanes,
// sixteen at a time kept in registers over all k.
inline void accumulate_unit_sums(const float* w_t, const float* v, int n, int units, float* sum) {
  int q = 0;
#if defined(__SSE2__)
  for (; q + 16 <= units; q += 16) {
    __m128 s0 = _mm_loadu_ps(sum + q);
    __m128 s1 = _mm_loadu_ps(sum + q + 4);
    __m128 s2 = _mm_loadu_ps(sum + q + 8);
    __m128 s3 = _mm_loadu_ps(sum + q + 12);
    for (int k = 0; k < n; k++) {
      const __m128 vk = _mm_set1_ps(v[k]);
      const float* row = w_t + static_cast<size_t>(k) * units + q;
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(row), vk));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(row + 4), vk));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(row + 8), vk));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(row + 12), vk));
    }
    _mm_storeu_ps(sum + q, s0);
    _mm_storeu_ps(sum + q + 4, s1);
    _mm_storeu_ps(sum + q + 8, s2);
    _mm_storeu_ps(sum + q + 12, s3);
  }
  for (; q + 4 <= units; q += 4) {
    __m128 s0 = _mm_loadu_ps(sum + q);
    for (int k = 0; k < n; k++) {
      const float* row = w_t + static_cast<size_t>(k) * units + q;
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(row), _mm_set1_ps(v[k])));
    }
    _mm_storeu_ps(sum + q, s0);
  }
#endif
  for (; q < units; q++) {
    float s = sum[q];
    for (int k = 0; k < n; k++)
      s += w_t[static_cast<size_t>(k) * units + q] * v[k];
    sum[q] = s;
  }
}

// `rows` rows of `cols` floats into `cols` rows of `rows` (the w_t above
// from one weight row per unit).
inline void transpose_unit_rows(const float* src, int rows, int cols, float* dst) {
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      dst[static_cast<size_t>(c) * rows + r] = src[static_cast<size_t>(r) * cols + c];
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_UNIT_SUMS_H_
