#include "src/common/x86/zel_fft_engine_avx.h"

#include <immintrin.h>

#include <type_traits>

#include "src/common/internal/fft_engine_setup.h"
// After the intrinsics, which the shared steps are instantiated with here.
#include "src/common/internal/fft_engine_passes.h"

// How the steps pair their work: every loop of the shared steps
// (fft_engine_passes.h) runs independent butterflies; with this kernel
// each call computes two of them, the first in the low half of every
// vector and its neighbour (the next k, point or block) in the high half,
// each half with its own operands and twiddles. Every operation used works
// on each half on its own, so each half computes exactly what the baseline
// computes for its butterfly. A loop with an odd count ends with a call
// whose halves both compute the last butterfly and store the same values.

namespace zel_fft_internal {
namespace avx {
namespace {

inline __m256 Join(__m128 low, __m128 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// The deltas of a neighbouring point (NextPoint in fft_engine_passes.h).
using NextPointDelta = std::integral_constant<int, 2>;
using PreviousPointDelta = std::integral_constant<int, -2>;

struct TwoButterflies {
  using V = __m256;
  static constexpr int kWidth = 2;
  static inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static inline V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static inline V Negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static inline V Splat(float x) { return _mm256_set1_ps(x); }
  static inline V Scalar(const float* table, int index, int delta) {
    return Join(_mm_set1_ps(table[index]), _mm_set1_ps(table[index + delta]));
  }
  static inline V Quad(const float* p, int delta) {
    return Join(_mm_load_ps(p), _mm_load_ps(p + delta));
  }
  // _MM_TRANSPOSE4_PS in each half.
  static inline void Transpose(V* a, V* b, V* c, V* d) {
    const V t0 = _mm256_unpacklo_ps(*a, *b);
    const V t1 = _mm256_unpacklo_ps(*c, *d);
    const V t2 = _mm256_unpackhi_ps(*a, *b);
    const V t3 = _mm256_unpackhi_ps(*c, *d);
    *a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    *b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    *c = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    *d = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
  // The data movement steps are the baseline's (see TransformOrdered in
  // fft_engine_passes.h); these complete the kernel.
  static inline void Interleave(V re, V im, V* lo, V* hi) {
    *lo = _mm256_unpacklo_ps(re, im);
    *hi = _mm256_unpackhi_ps(re, im);
  }
  static inline void Deinterleave(V lo, V hi, V* re, V* im) {
    *re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static inline V LowHigh(V a, V b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0)); }
  // A neighbouring point's cosine and sine follow the first's: the four
  // floats once, spread to the halves.
  static inline void TwiddlePair(const float* table, int index, NextPointDelta, V* wr, V* wi) {
    const V four = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(table + index));
    *wr = _mm256_permutevar_ps(four, _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2));
    *wi = _mm256_permutevar_ps(four, _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3));
  }
  static inline void TwiddlePair(const float* table, int index, int delta, V* wr, V* wi) {
    *wr = Scalar(table, index, delta);
    *wi = Scalar(table, index + 1, delta);
  }
};

// Vector i of a buffer at floats 4i .. 4i+3, its neighbour |delta| vectors
// on.
struct TwoButterflyBuffer {
  static constexpr int kTransforms = 1;
  float* data;
  inline __m256 Load(int index, int delta) const {
    return Join(_mm_load_ps(data + 4 * index), _mm_load_ps(data + 4 * (index + delta)));
  }
  inline void Store(int index, int delta, __m256 value) const {
    _mm_store_ps(data + 4 * index, _mm256_castps256_ps128(value));
    _mm_store_ps(data + 4 * (index + delta), _mm256_extractf128_ps(value, 1));
  }
  // Vectors |index| and |index| + 1 of both butterflies. Where the second
  // butterfly's pair lies right after the first's (or right before), the
  // four vectors are one block, loaded and stored as two wide vectors.
  inline void LoadPair(int index, NextPointDelta, __m256* first, __m256* second) const {
    const __m256 low = _mm256_loadu_ps(data + 4 * index);
    const __m256 high = _mm256_loadu_ps(data + 4 * index + 8);
    *first = _mm256_permute2f128_ps(low, high, 0x20);
    *second = _mm256_permute2f128_ps(low, high, 0x31);
  }
  inline void LoadPair(int index, PreviousPointDelta, __m256* first, __m256* second) const {
    const __m256 low = _mm256_loadu_ps(data + 4 * index - 8);
    const __m256 high = _mm256_loadu_ps(data + 4 * index);
    *first = _mm256_permute2f128_ps(high, low, 0x20);
    *second = _mm256_permute2f128_ps(high, low, 0x31);
  }
  inline void LoadPair(int index, int delta, __m256* first, __m256* second) const {
    *first = Load(index, delta);
    *second = Load(index + 1, delta);
  }
  inline void StorePair(int index, NextPointDelta, __m256 first, __m256 second) const {
    _mm256_storeu_ps(data + 4 * index, _mm256_permute2f128_ps(first, second, 0x20));
    _mm256_storeu_ps(data + 4 * index + 8, _mm256_permute2f128_ps(first, second, 0x31));
  }
  inline void StorePair(int index, PreviousPointDelta, __m256 first, __m256 second) const {
    _mm256_storeu_ps(data + 4 * index, _mm256_permute2f128_ps(first, second, 0x20));
    _mm256_storeu_ps(data + 4 * index - 8, _mm256_permute2f128_ps(first, second, 0x31));
  }
  inline void StorePair(int index, int delta, __m256 first, __m256 second) const {
    Store(index, delta, first);
    Store(index + 1, delta, second);
  }
  inline float* Lanes(int, int index) const { return data + 4 * index; }
};

}  // namespace

void TransformOrdered(const ZelFftEngineSetup* setup,
                      const float* input,
                      float* output,
                      float* work,
                      ZelFftDirection direction) {
  zel_fft_internal::TransformOrdered<TwoButterflies, TwoButterflyBuffer>(setup, input, output, work,
                                                                         direction);
}

}  // namespace avx
}  // namespace zel_fft_internal
