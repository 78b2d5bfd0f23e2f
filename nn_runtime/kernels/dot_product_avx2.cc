/*
 * Sums int8 products sixteen at a time after widening them to 16 bits, then adds the last n % 16
 * in a scalar loop, so no load reads past n.
 */
#include <immintrin.h>

#include "nn_runtime/kernels/internal/dot_product_isa.h"

namespace mirava {
namespace vexa {
namespace avx2 {

int32_t DotProductInt8(const int8_t* a, const int8_t* b, int n) {
  __m256i acc = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i wa =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i wb =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    // Each madd adds two neighbouring products into a 32-bit lane; the extreme, 2 * 128 * 128 =
    // 32768, would already overflow 16 bits.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(wa, wb));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t sum = _mm_cvtsi128_si32(s);
  for (; i < n; ++i)
    sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

}  // namespace avx2
}  // namespace vexa
}  // namespace mirava
