#include "src/common/x86/zel_fft_engine_pair_avx.h"

#include <immintrin.h>

#include "src/common/internal/fft_engine_setup.h"
// After the intrinsics, which the shared steps are instantiated with here.
#include "src/common/internal/fft_engine_passes.h"

namespace zel_fft_internal {
namespace avx {
namespace {

inline __m256 Join(__m128 low, __m128 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// Every AVX operation used here works on each 128-bit half on its own
// (arithmetic, and the in-half shuffles and unpacks), so each half computes
// exactly what the baseline's four-lane vector computes for its transform.
struct TwoTransforms {
  using V = __m256;
  static constexpr int kWidth = 1;
  static inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static inline V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static inline V Negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static inline V Splat(float x) { return _mm256_set1_ps(x); }
  // Both transforms use the same twiddles.
  static inline V Scalar(const float* table, int index, int) {
    return _mm256_broadcast_ss(table + index);
  }
  static inline V Quad(const float* p, int) {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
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
  static inline void Interleave(V re, V im, V* lo, V* hi) {
    *lo = _mm256_unpacklo_ps(re, im);
    *hi = _mm256_unpackhi_ps(re, im);
  }
  static inline void Deinterleave(V lo, V hi, V* re, V* im) {
    *re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static inline V LowHigh(V a, V b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0)); }
  template <class D>
  static inline void TwiddlePair(const float* table, int index, D, V* wr, V* wi) {
    *wr = _mm256_broadcast_ss(table + index);
    *wi = _mm256_broadcast_ss(table + index + 1);
  }
};

// The steps' own buffers: vector i of transform A at floats 8i .. 8i+3,
// that of B at 8i+4 .. 8i+7.
struct PairBuffer {
  static constexpr int kTransforms = 2;
  float* data;
  inline __m256 Load(int index, int) const { return _mm256_load_ps(data + 8 * index); }
  inline void Store(int index, int, __m256 value) const {
    _mm256_store_ps(data + 8 * index, value);
  }
  template <class D>
  inline void LoadPair(int index, D, __m256* first, __m256* second) const {
    *first = Load(index, 0);
    *second = Load(index + 1, 0);
  }
  template <class D>
  inline void StorePair(int index, D, __m256 first, __m256 second) const {
    Store(index, 0, first);
    Store(index + 1, 0, second);
  }
  inline float* Lanes(int transform, int index) const { return data + 8 * index + 4 * transform; }
};

// The caller's arrays: A's vectors in the low halves, B's in the high
// halves.
struct CallerArrays {
  static constexpr int kTransforms = 2;
  float* a;
  float* b;
  inline __m256 Load(int index, int) const {
    return Join(_mm_load_ps(a + 4 * index), _mm_load_ps(b + 4 * index));
  }
  inline void Store(int index, int, __m256 value) const {
    _mm_store_ps(a + 4 * index, _mm256_castps256_ps128(value));
    _mm_store_ps(b + 4 * index, _mm256_extractf128_ps(value, 1));
  }
  template <class D>
  inline void LoadPair(int index, D, __m256* first, __m256* second) const {
    *first = Load(index, 0);
    *second = Load(index + 1, 0);
  }
  template <class D>
  inline void StorePair(int index, D, __m256 first, __m256 second) const {
    Store(index, 0, first);
    Store(index + 1, 0, second);
  }
  inline float* Lanes(int transform, int index) const {
    return (transform == 0 ? a : b) + 4 * index;
  }
};
static_assert(CallerArrays::kTransforms == PairBuffer::kTransforms,
              "the caller's arrays hold the pair of transforms that the buffers hold");

using Engine = zel_fft_internal::Engine<TwoTransforms>;

}  // namespace

// The baseline's forward steps (TransformOrdered in fft_engine_passes.h),
// between the two pair buffers of |work| and the caller's arrays.
void TransformPairForward(const ZelFftEngineSetup* setup,
                          const float* input_a,
                          const float* input_b,
                          float* output_a,
                          float* output_b,
                          float* work) {
  Stages stages;
  Engine::Shape(setup, &stages);
  const int n = setup->factors[0];
  const PairBuffer buffers[2] = {{work}, {work + 16 * setup->vector_count}};
  const CallerArrays inputs = {const_cast<float*>(input_a), const_cast<float*>(input_b)};
  const CallerArrays outputs = {output_a, output_b};
  int target = 0;
  for (int s = stages.count - 1; s >= 0; --s, target ^= 1) {
    const float* wa = setup->pass_twiddles + stages.offset[s];
    if (s == stages.count - 1)
      Engine::RealForwardPass(stages.radix[s], inputs, buffers[target], stages.ido[s], stages.l1[s],
                              wa);
    else
      Engine::RealForwardPass(stages.radix[s], buffers[target ^ 1], buffers[target], stages.ido[s],
                              stages.l1[s], wa);
  }
  Engine::CombineRealForward(buffers[target ^ 1], buffers[target], n, setup->lane_twiddles);
  Engine::ReorderReal(buffers[target], outputs, n, kFftForward);
}

}  // namespace avx
}  // namespace zel_fft_internal
