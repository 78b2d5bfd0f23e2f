// The AVX-512 BF16 conversion of Cast_avx512, in an object of its own: only
// processors that report AVX-512 BF16 run it. Rounded to nearest even (the
// instruction ignores the thread's rounding mode); a zero exponent field
// gives a signed zero; a NaN keeps its upper bits with the quiet bit set.
// A last group of 8 goes through a zero-padded vector, whose padding lanes
// are dropped; the last n mod 8 scalars of a row are truncated (the upper 16
// bits, a NaN with the quiet bit set) as in the generic class.
#include <immintrin.h>

#include <cstring>

#include "nn_runtime/layer/x86/cast_x86.h"

namespace mirava {
namespace vexa {
namespace avx512bf16 {

void cast_fp32_to_bf16_avx512bf16(const void* in, void* out, size_t n) {
  const float* src = static_cast<const float*>(in);
  uint16_t* dst = static_cast<uint16_t*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256bh rounded = _mm512_cvtneps_pbh(_mm512_loadu_ps(src + i));
    std::memcpy(dst + i, &rounded, 32);
  }
  if (n - i >= 8) {
    float padded[16] = {};
    std::memcpy(padded, src + i, 8 * 4);
    const __m256bh rounded = _mm512_cvtneps_pbh(_mm512_loadu_ps(padded));
    std::memcpy(dst + i, &rounded, 8 * 2);
    i += 8;
  }
  Cast::fp32_to_bf16_row(src + i, dst + i, n - i);
}

}  // namespace avx512bf16
}  // namespace vexa
}  // namespace mirava
