#include "src/common/x86/real_dft_avx.h"

#include <immintrin.h>

namespace zel_real_dft {
namespace avx {
namespace {

// (re, im) pairs swapped to (im, re).
inline __m256 Swap(__m256 v) {
  return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// x w per interleaved pair: (xr wr - xi wi, xi wr + xr wi), the baseline's
// (xr wr - xi wi, xr wi + xi wr) with the last sum's terms swapped.
inline __m256 Multiply(__m256 x, const float* w_re, const float* w_im) {
  return _mm256_addsub_ps(_mm256_mul_ps(x, _mm256_loadu_ps(w_re)),
                          _mm256_mul_ps(Swap(x), _mm256_loadu_ps(w_im)));
}

}  // namespace

void RadixFourStage(float* a, int h, int span, const float* twiddles) {
  const int row = 2 * span;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int group = 0; group < h; group += 4 * span) {
    float* p0 = a + 2 * group;
    float* p2 = p0 + 2 * span;
    float* p1 = p0 + 4 * span;
    float* p3 = p0 + 6 * span;
    for (int k = 0; k < span; k += 4) {
      const int at = 2 * k;
      const __m256 a0 = _mm256_loadu_ps(p0 + at);
      const __m256 a1 = Multiply(_mm256_loadu_ps(p1 + at), twiddles + at, twiddles + row + at);
      const __m256 a2 =
          Multiply(_mm256_loadu_ps(p2 + at), twiddles + 2 * row + at, twiddles + 3 * row + at);
      const __m256 a3 =
          Multiply(_mm256_loadu_ps(p3 + at), twiddles + 4 * row + at, twiddles + 5 * row + at);
      const __m256 s02 = _mm256_add_ps(a0, a2);
      const __m256 d02 = _mm256_sub_ps(a0, a2);
      const __m256 s13 = _mm256_add_ps(a1, a3);
      const __m256 d13 = _mm256_sub_ps(a1, a3);
      // (d13i, d13r): the second quarter takes d02 - d13i and d02i + d13r,
      // the fourth d02r + d13i and d02i - d13r (the swapped values negated).
      const __m256 rotated = Swap(d13);
      _mm256_storeu_ps(p0 + at, _mm256_add_ps(s02, s13));
      _mm256_storeu_ps(p1 + at, _mm256_sub_ps(s02, s13));
      _mm256_storeu_ps(p2 + at, _mm256_addsub_ps(d02, rotated));
      _mm256_storeu_ps(p3 + at, _mm256_addsub_ps(d02, _mm256_xor_ps(rotated, sign)));
    }
  }
}

}  // namespace avx
}  // namespace zel_real_dft
