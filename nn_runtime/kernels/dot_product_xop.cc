#include <x86intrin.h>

#include "nn_runtime/kernels/internal/dot_product_isa.h"

namespace mirava {
namespace vexa {
namespace xop {

// Built on every machine but run only on processors with XOP (which lack
// AVX2); XOP's multiply-add of 16-bit pairs into 32-bit sums saves the add.
int32_t DotProductInt8(const int8_t* a, const int8_t* b, int n) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i wa = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)));
    const __m128i wb = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm_maddd_epi16(wa, wb, acc);
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t sum = _mm_cvtsi128_si32(acc);
  for (; i < n; ++i)
    sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

}  // namespace xop
}  // namespace vexa
}  // namespace mirava
