// The row kernels of the x86 Cast classes (x86/cast_x86.h says which class
// uses which), as templates over the ISA file's Tag so that every
// instantiation carries that file's namespace. Each converts n scalars of a
// row without alignment needs. The hardware half conversions take the first
// n - (n mod 4) scalars of a row and the generic rules the last n mod 4
// (fp32_to_fp16_bits truncates, fp16_bits_to_fp32 keeps a signalling NaN
// signalling); the AVX-512 BF16 conversion takes n - (n mod 8) and the last
// n mod 8 are truncated. Include only from ISA files compiled for the
// instructions a kernel uses: SSE2 kernels anywhere, *_avx with AVX (and its
// SSE4.1), *_f16c with F16C, *_avx2 with AVX2, *_avx512 with AVX-512.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CAST_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CAST_KERNELS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/cast.h"

namespace mirava {
namespace vexa {
namespace cast_kernels {

// ------------------------------------------------------------------ SSE2

// Sign extension by unpacking each byte into the top of its lane and an
// arithmetic shift back.
template <typename Tag>
void int8_to_fp32_sse2(const void* in, void* out, size_t n) {
  const unsigned char* src = static_cast<const unsigned char*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i words[2] = {_mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8),
                              _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8)};
    for (int k = 0; k < 2; k++) {
      const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words[k], words[k]), 16);
      const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words[k], words[k]), 16);
      _mm_storeu_ps(dst + i + 8 * k, _mm_cvtepi32_ps(low));
      _mm_storeu_ps(dst + i + 8 * k + 4, _mm_cvtepi32_ps(high));
    }
  }
  Cast::int8_to_fp32_row(src + i, dst + i, n - i);
}

// The upper 16 bits of 4 patterns as int32 lanes, with the bfloat16 quiet
// bit set where the pattern is a NaN.
template <typename Tag>
inline __m128i bf16_truncated4(__m128i bits) {
  const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i nan = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7F800000));
  return _mm_or_si128(_mm_srli_epi32(bits, 16), _mm_and_si128(nan, _mm_set1_epi32(0x0040)));
}

template <typename Tag>
void fp32_to_bf16_sse2(const void* in, void* out, size_t n) {
  const float* src = static_cast<const float*>(in);
  uint16_t* dst = static_cast<uint16_t*>(out);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i low = bf16_truncated4<Tag>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    __m128i high =
        bf16_truncated4<Tag>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4)));
    // No unsigned 32-to-16 pack before SSE4.1: sign-extend the 16 bits, then
    // the signed pack keeps them as they are.
    low = _mm_srai_epi32(_mm_slli_epi32(low, 16), 16);
    high = _mm_srai_epi32(_mm_slli_epi32(high, 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(low, high));
  }
  Cast::fp32_to_bf16_row(src + i, dst + i, n - i);
}

template <typename Tag>
void bf16_to_fp32_sse2(const void* in, void* out, size_t n) {
  const uint16_t* src = static_cast<const uint16_t*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi16(zero, halves));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_unpackhi_epi16(zero, halves));
  }
  Cast::bf16_to_fp32_row(src + i, dst + i, n - i);
}

// ------------------------------------------------------------------ AVX

template <typename Tag>
void int8_to_fp32_avx(const void* in, void* out, size_t n) {
  const unsigned char* src = static_cast<const unsigned char*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i q0 = _mm_cvtepi8_epi32(bytes);
    const __m128i q1 = _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4));
    const __m128i q2 = _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 8));
    const __m128i q3 = _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 12));
    _mm256_storeu_ps(
        dst + i, _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(q0), q1, 1)));
    _mm256_storeu_ps(dst + i + 8, _mm256_cvtepi32_ps(
                                      _mm256_insertf128_si256(_mm256_castsi128_si256(q2), q3, 1)));
  }
  for (; i + 8 <= n; i += 8) {
    int64_t eight;
    std::memcpy(&eight, src + i, 8);
    const __m128i bytes = _mm_cvtsi64_si128(eight);
    const __m128i low = _mm_cvtepi8_epi32(bytes);
    const __m128i high = _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4));
    _mm256_storeu_ps(
        dst + i, _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(low), high, 1)));
  }
  Cast::int8_to_fp32_row(src + i, dst + i, n - i);
}

// ------------------------------------------------------------------ F16C

inline constexpr int kNearestEven = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

template <typename Tag>
void fp32_to_fp16_f16c(const void* in, void* out, size_t n) {
  const float* src = static_cast<const float*>(in);
  uint16_t* dst = static_cast<uint16_t*>(out);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), kNearestEven));
  }
  for (; i + 4 <= n; i += 4)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i),
                     _mm_cvtps_ph(_mm_loadu_ps(src + i), kNearestEven));
  Cast::fp32_to_fp16_row(src + i, dst + i, n - i);
}

template <typename Tag>
void fp16_to_fp32_f16c(const void* in, void* out, size_t n) {
  const uint16_t* src = static_cast<const uint16_t*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(dst + i,
                  _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i))));
  Cast::fp16_to_fp32_row(src + i, dst + i, n - i);
}

// ------------------------------------------------------------------ AVX2

template <typename Tag>
void fp32_to_bf16_avx2(const void* in, void* out, size_t n) {
  const float* src = static_cast<const float*>(in);
  uint16_t* dst = static_cast<uint16_t*>(out);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFFFF)),
                                           _mm256_set1_epi32(0x7F800000));
    const __m256i upper = _mm256_or_si256(_mm256_srli_epi32(bits, 16),
                                          _mm256_and_si256(nan, _mm256_set1_epi32(0x40)));
    // The pack works per 128-bit half: gather the two halves' words.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(upper, upper), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(packed));
  }
  Cast::fp32_to_bf16_row(src + i, dst + i, n - i);
}

template <typename Tag>
void int8_to_fp32_avx2(const void* in, void* out, size_t n) {
  const unsigned char* src = static_cast<const unsigned char*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)));
    _mm256_storeu_ps(dst + i + 8,
                     _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8))));
  }
  Cast::int8_to_fp32_row(src + i, dst + i, n - i);
}

template <typename Tag>
void bf16_to_fp32_avx2(const void* in, void* out, size_t n) {
  const uint16_t* src = static_cast<const uint16_t*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i words =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_slli_epi32(words, 16));
  }
  Cast::bf16_to_fp32_row(src + i, dst + i, n - i);
}

// ------------------------------------------------------------------ AVX-512

// The whole groups of 4 left after the groups of 16 (one of 8, then one
// of 4) take one conversion of a zero-padded vector, whose padding lanes are
// dropped; the last n mod 4 take the generic rule.
template <typename Tag>
void fp32_to_fp16_avx512(const void* in, void* out, size_t n) {
  const float* src = static_cast<const float*>(in);
  uint16_t* dst = static_cast<uint16_t*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src + i), kNearestEven));
  }
  if (const size_t count = (n - i) / 4 * 4) {
    float padded[16] = {};
    std::memcpy(padded, src + i, count * 4);
    uint16_t halves[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(halves),
                        _mm512_cvtps_ph(_mm512_loadu_ps(padded), kNearestEven));
    std::memcpy(dst + i, halves, count * 2);
    i += count;
  }
  Cast::fp32_to_fp16_row(src + i, dst + i, n - i);
}

template <typename Tag>
void fp16_to_fp32_avx512(const void* in, void* out, size_t n) {
  const uint16_t* src = static_cast<const uint16_t*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(
        dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  }
  if (const size_t count = (n - i) / 4 * 4) {
    uint16_t padded[16] = {};
    std::memcpy(padded, src + i, count * 2);
    float floats[16];
    _mm512_storeu_ps(floats,
                     _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(padded))));
    std::memcpy(dst + i, floats, count * 4);
    i += count;
  }
  Cast::fp16_to_fp32_row(src + i, dst + i, n - i);
}

template <typename Tag>
void int8_to_fp32_avx512(const void* in, void* out, size_t n) {
  const unsigned char* src = static_cast<const unsigned char*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm512_storeu_ps(dst + i, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)));
  }
  Cast::int8_to_fp32_row(src + i, dst + i, n - i);
}

template <typename Tag>
void fp32_to_bf16_avx512(const void* in, void* out, size_t n) {
  const float* src = static_cast<const float*>(in);
  uint16_t* dst = static_cast<uint16_t*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i bits = _mm512_loadu_si512(src + i);
    const __mmask16 nan = _mm512_cmpgt_epi32_mask(
        _mm512_and_si512(bits, _mm512_set1_epi32(0x7FFFFFFF)), _mm512_set1_epi32(0x7F800000));
    __m512i upper = _mm512_srli_epi32(bits, 16);
    upper = _mm512_mask_or_epi32(upper, nan, upper, _mm512_set1_epi32(0x40));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm512_cvtepi32_epi16(upper));
  }
  Cast::fp32_to_bf16_row(src + i, dst + i, n - i);
}

template <typename Tag>
void bf16_to_fp32_avx512(const void* in, void* out, size_t n) {
  const uint16_t* src = static_cast<const uint16_t*>(in);
  float* dst = static_cast<float*>(out);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i words =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    _mm512_storeu_si512(dst + i, _mm512_slli_epi32(words, 16));
  }
  Cast::bf16_to_fp32_row(src + i, dst + i, n - i);
}

}  // namespace cast_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CAST_KERNELS_H_
