// Lane types of the x86 layer kernels: 4, 8 and 16 single-precision lanes,
// in the unfused form (every product and sum rounded) or the fused form
// (a · b + c with one rounding). The kernels and the vector math are written
// once over these types (vector_math.h, blob_walk.h) and instantiated in each
// ISA file.
//
//   namespace avx {
//   struct Tag {};
//   using V8 = simd::F32x8<Tag, /*kFused=*/false>;
//   }
//
// Every type takes the ISA file's Tag (a struct of its ISA-named namespace)
// as a parameter, so that each instantiation, and every helper the compiler
// keeps out of line, carries that namespace in its name: the linker can never
// hand a baseline caller code compiled for a higher level, and
// scripts/check_isa sees where each belongs. Include this header only from
// code compiled for the widest type it instantiates.
//
// The 8-lane type needs AVX only: its integer steps run on two 128-bit halves
// (AVX2 is not assumed), and its fused form needs FMA. The 16-lane type needs
// AVX-512 F and is always fused.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_SIMD_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_SIMD_H_

#include <immintrin.h>

#include <cstdint>

namespace mirava {
namespace vexa {
namespace simd {

template <typename Tag, bool kFusedForm>
struct F32x4 {
  using Vec = __m128;
  using Mask = __m128;
  static constexpr int kLanes = 4;
  static constexpr bool kFused = kFusedForm;

  static Vec Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, Vec v) { _mm_storeu_ps(p, v); }
  static Vec Set1(float v) { return _mm_set1_ps(v); }
  static Vec Bits(uint32_t bits) {
    return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(bits)));
  }
  static Vec Zero() { return _mm_setzero_ps(); }
  static Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm_sub_ps(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  // The maximum and minimum answer their second operand when either is a
  // NaN, so max(NaN, 0) is 0.
  static Vec Min(Vec a, Vec b) { return _mm_min_ps(a, b); }
  static Vec Max(Vec a, Vec b) { return _mm_max_ps(a, b); }
  static Vec And(Vec a, Vec b) { return _mm_and_ps(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm_or_ps(a, b); }
  // a · b + c.
  static Vec MulAdd(Vec a, Vec b, Vec c) {
    if constexpr (kFused)
      return _mm_fmadd_ps(a, b, c);
    else
      return _mm_add_ps(_mm_mul_ps(a, b), c);
  }
  // c − a · b.
  static Vec NegMulAdd(Vec a, Vec b, Vec c) {
    if constexpr (kFused)
      return _mm_fnmadd_ps(a, b, c);
    else
      return _mm_sub_ps(c, _mm_mul_ps(a, b));
  }
  // a · b − c.
  static Vec MulSub(Vec a, Vec b, Vec c) {
    if constexpr (kFused)
      return _mm_fmsub_ps(a, b, c);
    else
      return _mm_sub_ps(_mm_mul_ps(a, b), c);
  }
  // Truncation, corrected by −1 where it rounded up: SSE2 has no rounding
  // instruction, and the value is floor's for every input of the kernels.
  static Vec Floor(Vec x) {
    const Vec t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.f)));
  }
  // 2^n for integral n in −127..128 (n = −127 gives +0): (n + 127) << 23.
  static Vec Pow2(Vec n) {
    const __m128i e = _mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127));
    return _mm_castsi128_ps(_mm_slli_epi32(e, 23));
  }
  // The biased exponent field of each lane minus 127, as a float.
  static Vec Exponent(Vec x) {
    const __m128i e = _mm_srli_epi32(_mm_castps_si128(x), 23);
    return _mm_cvtepi32_ps(_mm_sub_epi32(e, _mm_set1_epi32(127)));
  }
  static Mask LessEqual(Vec a, Vec b) { return _mm_cmple_ps(a, b); }
  static Mask Less(Vec a, Vec b) { return _mm_cmplt_ps(a, b); }
  static Mask Greater(Vec a, Vec b) { return _mm_cmpgt_ps(a, b); }
  // mask ? a : b, lane by lane.
  static Vec Select(Mask mask, Vec a, Vec b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
  }
  // Every bit set in the masked lanes.
  static Vec SetAllBits(Mask mask, Vec v) { return _mm_or_ps(v, mask); }
  // The 12-bit reciprocal estimate (relative error at most 1.5 · 2^−12).
  static Vec Reciprocal(Vec x) { return _mm_rcp_ps(x); }
  // Lane l holds p[l % count] (count 1, 2 or 4).
  static Vec LoadRepeated(const float* p, int count) {
    if (count >= kLanes)
      return _mm_loadu_ps(p);
    if (count == 1)
      return _mm_set1_ps(p[0]);
    return _mm_setr_ps(p[0], p[1 % count], p[2 % count], p[3 % count]);
  }
  static Vec Xor(Vec a, Vec b) { return _mm_xor_ps(a, b); }
  // Ordered compares: a NaN lane is false in every one but NotEqual.
  static Mask Equal(Vec a, Vec b) { return _mm_cmpeq_ps(a, b); }
  static Mask NotEqual(Vec a, Vec b) { return _mm_cmpneq_ps(a, b); }
  static Mask MaskAnd(Mask a, Mask b) { return _mm_and_ps(a, b); }
  static Mask MaskOr(Mask a, Mask b) { return _mm_or_ps(a, b); }
  // Whether any lane of the mask is set.
  static bool Any(Mask m) { return _mm_movemask_ps(m) != 0; }
  // The lanes whose sign bit is set (−0 and negative NaNs included).
  static Mask SignMask(Vec v) { return _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(v), 31)); }
  // Lanes as 32-bit integers held in the vector's bits, for the range
  // reductions: conversion toward zero (out of range: −2^31) and back.
  static Vec TruncToInt(Vec x) { return _mm_castsi128_ps(_mm_cvttps_epi32(x)); }
  static Vec IntToFloat(Vec i) { return _mm_cvtepi32_ps(_mm_castps_si128(i)); }
  static Vec IntAdd(Vec a, Vec b) {
    return _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(a), _mm_castps_si128(b)));
  }
  template <int kBits>
  static Vec IntShiftLeft(Vec a) {
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_castps_si128(a), kBits));
  }
  // The 12-bit reciprocal square root estimate (relative error at most
  // 1.5 · 2^−12); RSqrt12 is the same at this width.
  static Vec RSqrt(Vec x) { return _mm_rsqrt_ps(x); }
  static Vec RSqrt12(Vec x) { return _mm_rsqrt_ps(x); }
  // Rounding to integral values. Levels with SSE4.1 (Tag::kRoundInstruction)
  // use the rounding instruction, which gives floorf, ceilf, truncf and
  // nearbyintf under round-to-nearest for every input. SSE2 has none: there
  // lanes of magnitude up to 2^23 go through a 32-bit integer and back, and
  // larger ones, infinities and NaN keep their value (integral already, or
  // not a number). RoundDown and RoundUp put x's sign back (a zero result is
  // −0 for a negative x, as floorf and ceilf give); RoundTowardZero and
  // RoundNearest keep the conversion's +0 for every zero result (truncf and
  // nearbyintf give −0 for a negative x).
  static Vec RoundDown(Vec x) {
    if constexpr (Tag::kRoundInstruction) {
      return _mm_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    } else {
      const Vec t = SignedTrunc(x);
      return KeepLarge(x, _mm_sub_ps(t, _mm_and_ps(_mm_cmplt_ps(x, t), _mm_set1_ps(1.f))));
    }
  }
  static Vec RoundUp(Vec x) {
    if constexpr (Tag::kRoundInstruction) {
      return _mm_round_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
    } else {
      const Vec t = SignedTrunc(x);
      const Mask up = _mm_and_ps(_mm_cmplt_ps(t, x), _mm_cmpgt_ps(x, _mm_setzero_ps()));
      return KeepLarge(x, _mm_add_ps(t, _mm_and_ps(up, _mm_set1_ps(1.f))));
    }
  }
  static Vec RoundTowardZero(Vec x) {
    if constexpr (Tag::kRoundInstruction)
      return _mm_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    else
      return KeepLarge(x, IntToFloat(TruncToInt(x)), false);
  }
  // Ties to even whatever rounding mode the thread has set: the SSE2 form
  // corrects the truncation by the exact fraction x − t rather than
  // converting under the thread's mode.
  static Vec RoundNearest(Vec x) {
    if constexpr (Tag::kRoundInstruction) {
      return _mm_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    } else {
      const Vec ti = TruncToInt(x);
      const Vec t = IntToFloat(ti);
      const Vec sign = _mm_and_ps(x, Bits(0x80000000u));
      const Vec fraction = _mm_andnot_ps(Bits(0x80000000u), _mm_sub_ps(x, t));
      const Vec half = _mm_set1_ps(0.5f);
      const Mask odd = SignMask(IntShiftLeft<31>(ti));
      const Mask away =
          _mm_or_ps(_mm_cmpgt_ps(fraction, half), _mm_and_ps(_mm_cmpeq_ps(fraction, half), odd));
      return KeepLarge(x, _mm_add_ps(t, _mm_and_ps(away, _mm_or_ps(_mm_set1_ps(1.f), sign))),
                       false);
    }
  }

 private:
  // trunc(|x|) with x's sign bit, for |x| up to 2^23.
  static Vec SignedTrunc(Vec x) {
    const Vec sign = _mm_and_ps(x, Bits(0x80000000u));
    return _mm_or_ps(IntToFloat(TruncToInt(_mm_andnot_ps(Bits(0x80000000u), x))), sign);
  }
  // x where |x| > 2^23 (integral already) or x is NaN, else `rounded`, with
  // x's sign bit when `with_sign`: an integral value rounded from x has x's
  // sign, and the bit matters only where the integer conversion made a zero
  // +0.
  static Vec KeepLarge(Vec x, Vec rounded, bool with_sign = true) {
    const Mask keep = _mm_cmpnle_ps(_mm_andnot_ps(Bits(0x80000000u), x), _mm_set1_ps(8388608.f));
    if (with_sign)
      rounded = _mm_or_ps(rounded, _mm_and_ps(x, Bits(0x80000000u)));
    return Select(keep, x, rounded);
  }
};

template <typename Tag, bool kFusedForm>
struct F32x8 {
  using Vec = __m256;
  using Mask = __m256;
  static constexpr int kLanes = 8;
  static constexpr bool kFused = kFusedForm;

  static Vec Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
  static Vec Set1(float v) { return _mm256_set1_ps(v); }
  static Vec Bits(uint32_t bits) {
    return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits)));
  }
  static Vec Zero() { return _mm256_setzero_ps(); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm256_min_ps(a, b); }
  static Vec Max(Vec a, Vec b) { return _mm256_max_ps(a, b); }
  static Vec And(Vec a, Vec b) { return _mm256_and_ps(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm256_or_ps(a, b); }
  static Vec MulAdd(Vec a, Vec b, Vec c) {
    if constexpr (kFused)
      return _mm256_fmadd_ps(a, b, c);
    else
      return _mm256_add_ps(_mm256_mul_ps(a, b), c);
  }
  static Vec NegMulAdd(Vec a, Vec b, Vec c) {
    if constexpr (kFused)
      return _mm256_fnmadd_ps(a, b, c);
    else
      return _mm256_sub_ps(c, _mm256_mul_ps(a, b));
  }
  static Vec MulSub(Vec a, Vec b, Vec c) {
    if constexpr (kFused)
      return _mm256_fmsub_ps(a, b, c);
    else
      return _mm256_sub_ps(_mm256_mul_ps(a, b), c);
  }
  static Vec Floor(Vec x) { return _mm256_floor_ps(x); }
  // The integer steps on 128-bit halves: AVX without AVX2.
  // (n + 127) · 2^23 is exact in float and, converted to an integer, is the
  // bit pattern of 2^n: the shift of the biased exponent without 256-bit
  // integer instructions (the same bits as the shift for every n up to 128).
  static Vec Pow2(Vec n) {
    const __m256 biased =
        _mm256_mul_ps(_mm256_add_ps(n, _mm256_set1_ps(127.f)), _mm256_set1_ps(8388608.f));
    return _mm256_castsi256_ps(_mm256_cvttps_epi32(biased));
  }
  static Vec Exponent(Vec x) {
    const __m256i bits = _mm256_castps_si256(x);
    const __m128i bias = _mm_set1_epi32(127);
    const __m128i low = _mm_sub_epi32(_mm_srli_epi32(_mm256_castsi256_si128(bits), 23), bias);
    const __m128i high = _mm_sub_epi32(_mm_srli_epi32(_mm256_extractf128_si256(bits, 1), 23), bias);
    return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(low), high, 1));
  }
  static Mask LessEqual(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static Mask Less(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static Mask Greater(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  // And, and-not, or rather than a blend: GCC turns a blend of a compare
  // mask into per-lane branches on AVX without AVX2.
  static Vec Select(Mask mask, Vec a, Vec b) {
    return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
  }
  static Vec SetAllBits(Mask mask, Vec v) { return _mm256_or_ps(v, mask); }
  static Vec Reciprocal(Vec x) { return _mm256_rcp_ps(x); }
  // Lane l holds p[l % count] (count 1, 4 or 8).
  static Vec LoadRepeated(const float* p, int count) {
    if (count >= kLanes)
      return _mm256_loadu_ps(p);
    if (count == 1)
      return _mm256_set1_ps(p[0]);
    const __m128 four = F32x4<Tag, kFused>::LoadRepeated(p, count);
    return _mm256_insertf128_ps(_mm256_castps128_ps256(four), four, 1);
  }
  static Vec Xor(Vec a, Vec b) { return _mm256_xor_ps(a, b); }
  static Mask Equal(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static Mask NotEqual(Vec a, Vec b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
  static Mask MaskAnd(Mask a, Mask b) { return _mm256_and_ps(a, b); }
  static Mask MaskOr(Mask a, Mask b) { return _mm256_or_ps(a, b); }
  static bool Any(Mask m) { return _mm256_movemask_ps(m) != 0; }
  static Mask SignMask(Vec v) {
    return OnHalves(v, [](__m128i h) { return _mm_srai_epi32(h, 31); });
  }
  static Vec TruncToInt(Vec x) { return _mm256_castsi256_ps(_mm256_cvttps_epi32(x)); }
  static Vec IntToFloat(Vec i) { return _mm256_cvtepi32_ps(_mm256_castps_si256(i)); }
  static Vec IntAdd(Vec a, Vec b) {
    const __m128i low = _mm_add_epi32(_mm256_castsi256_si128(_mm256_castps_si256(a)),
                                      _mm256_castsi256_si128(_mm256_castps_si256(b)));
    const __m128i high = _mm_add_epi32(_mm256_extractf128_si256(_mm256_castps_si256(a), 1),
                                       _mm256_extractf128_si256(_mm256_castps_si256(b), 1));
    return _mm256_castsi256_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(low), high, 1));
  }
  template <int kBits>
  static Vec IntShiftLeft(Vec a) {
    return OnHalves(a, [](__m128i h) { return _mm_slli_epi32(h, kBits); });
  }
  static Vec RSqrt(Vec x) { return _mm256_rsqrt_ps(x); }
  static Vec RSqrt12(Vec x) { return _mm256_rsqrt_ps(x); }
  static Vec RoundDown(Vec x) {
    return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static Vec RoundUp(Vec x) {
    return _mm256_round_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
  }
  static Vec RoundTowardZero(Vec x) {
    return _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
  static Vec RoundNearest(Vec x) {
    return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }

 private:
  // A 32-bit integer step on each 128-bit half (AVX without AVX2).
  template <typename Step>
  static Vec OnHalves(Vec v, Step step) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m128i low = step(_mm256_castsi256_si128(bits));
    const __m128i high = step(_mm256_extractf128_si256(bits, 1));
    return _mm256_castsi256_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(low), high, 1));
  }
};

template <typename Tag>
struct F32x16 {
  using Vec = __m512;
  using Mask = __mmask16;
  static constexpr int kLanes = 16;
  static constexpr bool kFused = true;

  static Vec Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
  static Vec Set1(float v) { return _mm512_set1_ps(v); }
  static Vec Bits(uint32_t bits) {
    return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(bits)));
  }
  static Vec Zero() { return _mm512_setzero_ps(); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  static Vec Min(Vec a, Vec b) { return _mm512_min_ps(a, b); }
  static Vec Max(Vec a, Vec b) { return _mm512_max_ps(a, b); }
  static Vec And(Vec a, Vec b) { return _mm512_and_ps(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm512_or_ps(a, b); }
  static Vec MulAdd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
  static Vec NegMulAdd(Vec a, Vec b, Vec c) { return _mm512_fnmadd_ps(a, b, c); }
  static Vec MulSub(Vec a, Vec b, Vec c) { return _mm512_fmsub_ps(a, b, c); }
  static Vec Floor(Vec x) {
    return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static Vec Pow2(Vec n) {
    const __m512i e = _mm512_add_epi32(_mm512_cvttps_epi32(n), _mm512_set1_epi32(127));
    return _mm512_castsi512_ps(_mm512_slli_epi32(e, 23));
  }
  static Vec Exponent(Vec x) {
    const __m512i e = _mm512_srli_epi32(_mm512_castps_si512(x), 23);
    return _mm512_cvtepi32_ps(_mm512_sub_epi32(e, _mm512_set1_epi32(127)));
  }
  static Mask LessEqual(Vec a, Vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static Mask Less(Vec a, Vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static Mask Greater(Vec a, Vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static Vec Select(Mask mask, Vec a, Vec b) { return _mm512_mask_blend_ps(mask, b, a); }
  // a · b in the masked lanes, a elsewhere.
  static Vec MulWhere(Mask mask, Vec a, Vec b) { return _mm512_mask_mul_ps(a, mask, a, b); }
  static Vec SetAllBits(Mask mask, Vec v) {
    return _mm512_mask_mov_ps(v, mask, _mm512_castsi512_ps(_mm512_set1_epi32(-1)));
  }
  // The 14-bit estimate (relative error below 2^−14).
  static Vec Reciprocal(Vec x) { return _mm512_rcp14_ps(x); }
  // Lane l holds p[l % count] (count 1, 4, 8 or 16).
  static Vec LoadRepeated(const float* p, int count) {
    if (count >= kLanes)
      return _mm512_loadu_ps(p);
    if (count == 1)
      return _mm512_set1_ps(p[0]);
    if (count == 8)
      return _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(p))));
    return _mm512_broadcast_f32x4(F32x4<Tag, true>::LoadRepeated(p, count));
  }
  static Vec Xor(Vec a, Vec b) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  static Mask Equal(Vec a, Vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
  static Mask NotEqual(Vec a, Vec b) { return _mm512_cmp_ps_mask(a, b, _CMP_NEQ_UQ); }
  static Mask MaskAnd(Mask a, Mask b) { return static_cast<Mask>(a & b); }
  static Mask MaskOr(Mask a, Mask b) { return static_cast<Mask>(a | b); }
  static bool Any(Mask m) { return m != 0; }
  static Mask SignMask(Vec v) { return _mm512_movepi32_mask(_mm512_castps_si512(v)); }
  static Vec TruncToInt(Vec x) { return _mm512_castsi512_ps(_mm512_cvttps_epi32(x)); }
  static Vec IntToFloat(Vec i) { return _mm512_cvtepi32_ps(_mm512_castps_si512(i)); }
  static Vec IntAdd(Vec a, Vec b) {
    return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  template <int kBits>
  static Vec IntShiftLeft(Vec a) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_castps_si512(a), kBits));
  }
  // The 14-bit estimate (relative error below 2^−14); RSqrt12 the 12-bit
  // one of each 8-lane half.
  static Vec RSqrt(Vec x) { return _mm512_rsqrt14_ps(x); }
  static Vec RSqrt12(Vec x) {
    const __m256 low = _mm256_rsqrt_ps(_mm512_castps512_ps256(x));
    const __m256 high =
        _mm256_rsqrt_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)),
                                               _mm256_castps_pd(high), 1));
  }
  static Vec RoundDown(Vec x) {
    return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static Vec RoundUp(Vec x) {
    return _mm512_roundscale_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
  }
  static Vec RoundTowardZero(Vec x) {
    return _mm512_roundscale_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
  static Vec RoundNearest(Vec x) {
    return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
};

}  // namespace simd
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_SIMD_H_
