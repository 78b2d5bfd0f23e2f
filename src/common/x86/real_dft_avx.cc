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
inline __m256 Multiply(__m256 x, const float* w) {
  return _mm256_addsub_ps(_mm256_mul_ps(x, _mm256_set1_ps(w[0])),
                          _mm256_mul_ps(Swap(x), _mm256_set1_ps(w[1])));
}

}  // namespace

void RadixFourGroup(float* p, int m, const float* w) {
  const int span = 2 * m;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int at = 0; at < span; at += 8) {
    float* pa = p + at;
    float* pb = pa + span;
    float* pc = pb + span;
    float* pd = pc + span;
    const __m256 a = _mm256_loadu_ps(pa);
    const __m256 b = _mm256_loadu_ps(pb);
    const __m256 c = _mm256_loadu_ps(pc);
    const __m256 d = _mm256_loadu_ps(pd);
    const __m256 sab = _mm256_add_ps(a, b);
    const __m256 dab = _mm256_sub_ps(a, b);
    const __m256 scd = _mm256_add_ps(c, d);
    const __m256 dcd = _mm256_sub_ps(c, d);
    // (dcd_i, dcd_r): dab + i dcd is (dab_r - dcd_i, dab_i + dcd_r), and
    // dab - i dcd the same with the swapped values negated.
    const __m256 rotated = Swap(dcd);
    const __m256 x1 = _mm256_addsub_ps(dab, rotated);
    const __m256 x2 = _mm256_sub_ps(sab, scd);
    const __m256 x3 = _mm256_addsub_ps(dab, _mm256_xor_ps(rotated, sign));
    _mm256_storeu_ps(pa, _mm256_add_ps(sab, scd));
    if (!w) {
      _mm256_storeu_ps(pb, x1);
      _mm256_storeu_ps(pc, x2);
      _mm256_storeu_ps(pd, x3);
      continue;
    }
    _mm256_storeu_ps(pb, Multiply(x1, w));
    _mm256_storeu_ps(pc, Multiply(x2, w + 2));
    _mm256_storeu_ps(pd, Multiply(x3, w + 4));
  }
}

}  // namespace avx
}  // namespace zel_real_dft
