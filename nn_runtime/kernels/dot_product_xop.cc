// The int8 dot product for processors with XOP (which lack AVX2): bytes
// widened by XOP's byte permute, and XOP's multiply-add of 16-bit pairs into
// the 32-bit sums, which saves the add. The operations come from the XOP
// int8 convolution's internal/xop_ops.h. Built on every machine and run only
// on processors with XOP; the tests build this file a second time with
// VEXA_XOP_PORTABLE (namespace xop_portable), where the XOP operations are
// plain C++, and run that build's kernel here.
#if defined(VEXA_XOP_PORTABLE)
#define VEXA_INT8_LEVEL xop_portable
#else
#define VEXA_INT8_LEVEL xop
#endif

#include <emmintrin.h>

#include <cstdint>

#include "nn_runtime/kernels/internal/dot_product_isa.h"
#include "nn_runtime/layer/x86/internal/xop_ops.h"

namespace mirava {
namespace vexa {
namespace VEXA_INT8_LEVEL {

int32_t DotProductInt8(const int8_t* a, const int8_t* b, int n) {
  // Byte i of the low 8, then byte i's sign bit in every bit (permute
  // operation 110): the bytes sign-extended to 16-bit lanes.
  const __m128i widen = _mm_setr_epi8(0, static_cast<char>(0xC0), 1, static_cast<char>(0xC1), 2,
                                      static_cast<char>(0xC2), 3, static_cast<char>(0xC3), 4,
                                      static_cast<char>(0xC4), 5, static_cast<char>(0xC5), 6,
                                      static_cast<char>(0xC6), 7, static_cast<char>(0xC7));
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes_a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i));
    const __m128i bytes_b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i));
    acc = xop_ops::maddd_epi16(xop_ops::perm_epi8(bytes_a, bytes_a, widen),
                               xop_ops::perm_epi8(bytes_b, bytes_b, widen), acc);
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t sum = _mm_cvtsi128_si32(acc);
  for (; i < n; ++i)
    sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

}  // namespace VEXA_INT8_LEVEL
}  // namespace vexa
}  // namespace mirava
