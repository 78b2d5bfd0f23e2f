#include "src/common/x86/zel_fft_engine_pair_avx.h"

#include <immintrin.h>

#include "src/common/internal/fft_engine_setup.h"
// After the intrinsics, which the shared passes are instantiated with here.
#include "src/common/internal/fft_engine_passes.h"

namespace zel_fft_internal {
namespace avx {
namespace {

// Every AVX operation used here works on each 128-bit half on its own
// (arithmetic, and the in-half shuffles and unpacks), so each half computes
// exactly what the baseline's SSE vector computes for its transform.
struct PairOps {
  using V = __m256;
  static inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static inline V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static inline V Splat(float x) { return _mm256_set1_ps(x); }
  static inline V Negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  // Both transforms use the same twiddles.
  static inline V LoadTwiddle(const float* p) {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
  }
  // _MM_TRANSPOSE4_PS in each half.
  static inline void Transpose(V* a, V* b, V* c, V* d) {
    const V t0 = _mm256_unpacklo_ps(*a, *b);
    const V t1 = _mm256_unpacklo_ps(*c, *d);
    const V t2 = _mm256_unpackhi_ps(*a, *b);
    const V t3 = _mm256_unpackhi_ps(*c, *d);
    *a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));  // movelh(t0, t1)
    *b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));  // movehl(t1, t0)
    *c = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    *d = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
};

using PairComplex = Complex<PairOps>;

// The passes' own buffers: per vector index, the four real parts of A, those
// of B, the four imaginary parts of A, those of B (16 floats).
struct PairBuffer {
  float* data;
  inline PairComplex Load(int index) const {
    const float* p = data + 16 * index;
    return {_mm256_load_ps(p), _mm256_load_ps(p + 8)};
  }
  inline void Store(int index, PairComplex c) const {
    float* p = data + 16 * index;
    _mm256_store_ps(p, c.re);
    _mm256_store_ps(p + 8, c.im);
  }
};

inline __m256 Join(__m128 low, __m128 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// The caller's arrays, interleaved (re, im, re, im) as the baseline's
// interleaved layout: A's in the low halves, B's in the high halves.
struct TwoInterleaved {
  const float* a;
  float* a_out;
  const float* b;
  float* b_out;
  inline PairComplex Load(int index) const {
    const int at = 8 * index;
    const __m256 lo = Join(_mm_load_ps(a + at), _mm_load_ps(b + at));
    const __m256 hi = Join(_mm_load_ps(a + at + 4), _mm_load_ps(b + at + 4));
    // (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r1 r2 r3), (i0 i1 i2 i3) per half.
    return {_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
  }
  inline void Store(int index, PairComplex c) const {
    const int at = 8 * index;
    const __m256 lo = _mm256_unpacklo_ps(c.re, c.im);
    const __m256 hi = _mm256_unpackhi_ps(c.re, c.im);
    _mm_store_ps(a_out + at, _mm256_castps256_ps128(lo));
    _mm_store_ps(a_out + at + 4, _mm256_castps256_ps128(hi));
    _mm_store_ps(b_out + at, _mm256_extractf128_ps(lo, 1));
    _mm_store_ps(b_out + at + 4, _mm256_extractf128_ps(hi, 1));
  }
};

template <class In>
auto SelectPass(int radix) {
  using Pass = void (*)(In, PairBuffer, int, int, const float*);
  switch (radix) {
    case 2:
      return static_cast<Pass>(&RadixPass<2, false, PairOps, In, PairBuffer>);
    case 3:
      return static_cast<Pass>(&RadixPass<3, false, PairOps, In, PairBuffer>);
    case 4:
      return static_cast<Pass>(&RadixPass<4, false, PairOps, In, PairBuffer>);
    default:
      return static_cast<Pass>(&RadixPass<5, false, PairOps, In, PairBuffer>);
  }
}

}  // namespace

void TransformPairForward(const ZelFftEngineSetup* setup,
                          const float* input_a,
                          const float* input_b,
                          float* output_a,
                          float* output_b,
                          float* work) {
  const int n = setup->vector_count;
  const int passes = setup->factors[1];
  const int32_t* radices = setup->factors + 2;
  // Two pair buffers of 2N floats each; the passes alternate between them.
  PairBuffer buffers[2] = {{work}, {work + 16 * n}};
  const TwoInterleaved caller = {input_a, output_a, input_b, output_b};
  int product = 1;
  const float* tw = setup->pass_twiddles;
  for (int i = 1; i <= passes; ++i) {
    const int radix = radices[i - 1];
    const int m = n / (product * radix);
    const PairBuffer target = buffers[i % 2];
    if (i == 1)
      SelectPass<TwoInterleaved>(radix)(caller, target, product, m, tw);
    else
      SelectPass<PairBuffer>(radix)(buffers[(i - 1) % 2], target, product, m, tw);
    tw += 8 * (radix - 1) * product;
    product *= radix;
  }
  CombineLanesForward<PairOps>(buffers[passes % 2], caller, setup->lane_twiddles, n);
  ZelFftEngine_SplitForward(setup, output_a);
  ZelFftEngine_SplitForward(setup, output_b);
}

}  // namespace avx
}  // namespace zel_fft_internal
