#include "src/common/x86/zel_fft_engine_avx.h"

#include <immintrin.h>
#include <string.h>

#include "src/common/internal/fft_engine_setup.h"
// After the intrinsics, which the shared butterflies are instantiated with
// here.
#include "src/common/internal/fft_engine_passes.h"

// How the passes pair their work.
//
// The baseline's radix pass runs independent butterflies, one per k < L (or,
// in the first pass, where L = 1, one per t < m), each on four-lane vectors.
// Here two neighbours, k and k + 1 (t and t + 1), share one eight-lane
// vector: the first in the low half, the second in the high half, each half
// with its own twiddles. Every operation used works on each half on its own,
// so each half computes exactly what the baseline computes for its k. For
// the passes to load and store whole vectors, the buffers between them hold
// the "paired layout": blocks 2s and 2s + 1 of the baseline's internal
// layout side by side, their real parts (eight floats) before their
// imaginary parts. Neighbours k, k + 1 with k even (L even past the first
// pass) lie in one pair; the first pass, and the lane combination, which
// reads blocks four apart, store and load the halves one by one.
//
// The first forward pass reads the caller's interleaved layout; the lane
// combination writes it, and the baseline's split step finishes a real
// transform. Backward runs the same steps in reverse.

namespace zel_fft_internal {
namespace avx {
namespace {

struct Ops {
  using V = __m256;
  static inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static inline V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static inline V Splat(float x) { return _mm256_set1_ps(x); }
  static inline V Negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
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

using C = Complex<Ops>;
using M = ComplexMath<Ops>;

// Buffer layouts.
constexpr int kPaired = 0;
constexpr int kInterleaved = 1;

inline __m256 Join(__m128 low, __m128 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

inline __m128 Load4(const float* p) {
  return _mm_loadu_ps(p);
}

inline void Store4(float* p, __m128 v) {
  _mm_storeu_ps(p, v);
}

// The real parts of block |block| in the paired layout; the imaginary parts
// follow eight floats later.
inline float* PairedBlock(float* data, int block) {
  return data + 16 * (block >> 1) + 4 * (block & 1);
}

inline const float* PairedBlock(const float* data, int block) {
  return data + 16 * (block >> 1) + 4 * (block & 1);
}

// Blocks |low| and |high|, any two, into the low and high halves.
template <int kLayout>
inline C LoadBlocks(const float* data, int low, int high) {
  if (kLayout == kPaired) {
    const float* a = PairedBlock(data, low);
    const float* b = PairedBlock(data, high);
    return {Join(Load4(a), Load4(b)), Join(Load4(a + 8), Load4(b + 8))};
  }
  const float* a = data + 8 * low;
  const float* b = data + 8 * high;
  const __m256 lo = Join(Load4(a), Load4(b));
  const __m256 hi = Join(Load4(a + 4), Load4(b + 4));
  // (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r1 r2 r3), (i0 i1 i2 i3) per half.
  return {_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

template <int kLayout>
inline void StoreBlocks(float* data, int low, int high, C c) {
  if (kLayout == kPaired) {
    float* a = PairedBlock(data, low);
    float* b = PairedBlock(data, high);
    Store4(a, _mm256_castps256_ps128(c.re));
    Store4(a + 8, _mm256_castps256_ps128(c.im));
    Store4(b, _mm256_extractf128_ps(c.re, 1));
    Store4(b + 8, _mm256_extractf128_ps(c.im, 1));
    return;
  }
  const __m256 lo = _mm256_unpacklo_ps(c.re, c.im);
  const __m256 hi = _mm256_unpackhi_ps(c.re, c.im);
  float* a = data + 8 * low;
  float* b = data + 8 * high;
  Store4(a, _mm256_castps256_ps128(lo));
  Store4(a + 4, _mm256_castps256_ps128(hi));
  Store4(b, _mm256_extractf128_ps(lo, 1));
  Store4(b + 4, _mm256_extractf128_ps(hi, 1));
}

// Blocks |block| (even) and |block| + 1.
template <int kLayout>
inline C LoadNeighbours(const float* data, int block) {
  if (kLayout == kPaired) {
    const float* p = data + 8 * block;
    return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
  }
  return LoadBlocks<kInterleaved>(data, block, block + 1);
}

template <int kLayout>
inline void StoreNeighbours(float* data, int block, C c) {
  if (kLayout == kPaired) {
    float* p = data + 8 * block;
    _mm256_storeu_ps(p, c.re);
    _mm256_storeu_ps(p + 8, c.im);
    return;
  }
  StoreBlocks<kInterleaved>(data, block, block + 1, c);
}

// The twiddle at |low| (four cosines, four sines) in the low half, the one
// at |high| in the high half.
inline C TwiddlePair(const float* low, const float* high) {
  return {Join(Load4(low), Load4(high)), Join(Load4(low + 4), Load4(high + 4))};
}

// The baseline's radix pass (fft_engine_passes.h), two butterflies at a
// time: neighbouring t when L = 1 (m even), neighbouring k otherwise (L
// even).
template <int P, bool kBackward, int kIn, int kOut>
void RadixPass(const float* in, float* out, int L, int m, const float* twiddles) {
  C a[P];
  C b[P];
  if (L == 1) {
    for (int t = 0; t < m; t += 2) {
#pragma GCC unroll 5
      for (int q = 0; q < P; ++q)
        a[q] = LoadNeighbours<kIn>(in, t + m * q);
      Butterfly<P, kBackward, Ops>::Run(a, b);
#pragma GCC unroll 5
      for (int r = 0; r < P; ++r)
        StoreBlocks<kOut>(out, r + P * t, r + P * (t + 1), b[r]);
    }
    return;
  }
  const int in_stride = L * m;
  const int twiddle_step = 8 * (P - 1);
  for (int t = 0; t < m; ++t) {
    const float* tw = twiddles;
    const int in_base = L * t;
    const int out_base = L * P * t;
    for (int k = 0; k < L; k += 2, tw += 2 * twiddle_step) {
      a[0] = LoadNeighbours<kIn>(in, k + in_base);
#pragma GCC unroll 5
      for (int q = 1; q < P; ++q) {
        const C x = LoadNeighbours<kIn>(in, k + in_base + in_stride * q);
        const float* w = tw + 8 * (q - 1);
        const C pair = TwiddlePair(w, w + twiddle_step);
        a[q] = kBackward ? M::MulConj(x, pair) : M::Mul(x, pair);
      }
      Butterfly<P, kBackward, Ops>::Run(a, b);
#pragma GCC unroll 5
      for (int r = 0; r < P; ++r)
        StoreNeighbours<kOut>(out, k + L * r + out_base, b[r]);
    }
  }
}

typedef void (*PassFunction)(const float*, float*, int, int, const float*);

template <bool kBackward, int kIn, int kOut>
PassFunction SelectPass(int radix) {
  switch (radix) {
    case 2:
      return &RadixPass<2, kBackward, kIn, kOut>;
    case 3:
      return &RadixPass<3, kBackward, kIn, kOut>;
    case 4:
      return &RadixPass<4, kBackward, kIn, kOut>;
    default:
      return &RadixPass<5, kBackward, kIn, kOut>;
  }
}

// The baseline's lane combinations, two blocks of four at a time: paired
// layout in, the caller's interleaved layout out (forward), and back.
void CombineLanesForward(const float* in, float* out, const float* lane_twiddles, int n) {
  const int quarter = n / 4;
  for (int block = 0; block < quarter; block += 2) {
    const int k = 4 * block;
    C lane[4];
#pragma GCC unroll 5
    for (int t = 0; t < 4; ++t)
      lane[t] = LoadBlocks<kPaired>(in, k + t, k + 4 + t);
    Ops::Transpose(&lane[0].re, &lane[1].re, &lane[2].re, &lane[3].re);
    Ops::Transpose(&lane[0].im, &lane[1].im, &lane[2].im, &lane[3].im);
    const float* tw = lane_twiddles + 24 * block;
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j)
      lane[j] = M::Mul(lane[j], TwiddlePair(tw + 8 * (j - 1), tw + 24 + 8 * (j - 1)));
    C bins[4];
    Butterfly<4, false, Ops>::Run(lane, bins);
#pragma GCC unroll 5
    for (int q = 0; q < 4; ++q)
      StoreNeighbours<kInterleaved>(out, block + q * quarter, bins[q]);
  }
}

void CombineLanesBackward(const float* in, float* out, const float* lane_twiddles, int n) {
  const int quarter = n / 4;
  for (int block = 0; block < quarter; block += 2) {
    const int k = 4 * block;
    C bins[4];
#pragma GCC unroll 5
    for (int q = 0; q < 4; ++q)
      bins[q] = LoadNeighbours<kInterleaved>(in, block + q * quarter);
    C lane[4];
    Butterfly<4, true, Ops>::Run(bins, lane);
    const float* tw = lane_twiddles + 24 * block;
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j)
      lane[j] = M::MulConj(lane[j], TwiddlePair(tw + 8 * (j - 1), tw + 24 + 8 * (j - 1)));
    Ops::Transpose(&lane[0].re, &lane[1].re, &lane[2].re, &lane[3].re);
    Ops::Transpose(&lane[0].im, &lane[1].im, &lane[2].im, &lane[3].im);
#pragma GCC unroll 5
    for (int t = 0; t < 4; ++t)
      StoreBlocks<kPaired>(out, k + t, k + 4 + t, lane[t]);
  }
}

inline C Conj(C a) {
  return {a.re, Ops::Negate(a.im)};
}

// The baseline's SplitBins and UnsplitBins (zel_fft_engine.cc), operation
// for operation.
inline void SplitBins(C front, C mirror, C w, C* x_front, C* x_mirror) {
  const __m256 half = Ops::Splat(0.5f);
  const C conj_mirror = Conj(mirror);
  const C even = M::Scale(M::Add(front, conj_mirror), half);
  const C odd = M::MulMinusI(M::Scale(M::Sub(front, conj_mirror), half));
  const C rotated = M::Mul(odd, w);
  *x_front = M::Add(even, rotated);
  *x_mirror = Conj(M::Sub(even, rotated));
}

inline void UnsplitBins(C front, C mirror, C w, C* z_front, C* z_mirror) {
  const C conj_mirror = Conj(mirror);
  const C sum = M::Add(front, conj_mirror);
  const C rotated = M::MulI(M::MulConj(M::Sub(front, conj_mirror), w));
  *z_front = M::Add(sum, rotated);
  *z_mirror = Conj(M::Sub(sum, rotated));
}

// Mirror bins of two blocks: lane j of the low half holds bin M-4b-j of
// |low| (interleaved, descending from |low|), the high half those at |high|.
inline C LoadMirrors(const float* low, const float* high) {
  const __m256 lo = Join(Load4(low), Load4(high));
  const __m256 hi = Join(Load4(low + 4), Load4(high + 4));
  return {_mm256_shuffle_ps(hi, lo, _MM_SHUFFLE(0, 2, 0, 2)),
          _mm256_shuffle_ps(hi, lo, _MM_SHUFFLE(1, 3, 1, 3))};
}

inline void StoreMirrors(float* low, float* high, C c) {
  const __m256 low_pairs = _mm256_unpacklo_ps(c.re, c.im);
  const __m256 high_pairs = _mm256_unpackhi_ps(c.re, c.im);
  const __m256 lo = _mm256_shuffle_ps(high_pairs, high_pairs, _MM_SHUFFLE(1, 0, 3, 2));
  const __m256 hi = _mm256_shuffle_ps(low_pairs, low_pairs, _MM_SHUFFLE(1, 0, 3, 2));
  Store4(low, _mm256_castps256_ps128(lo));
  Store4(low + 4, _mm256_castps256_ps128(hi));
  Store4(high, _mm256_extractf128_ps(lo, 1));
  Store4(high + 4, _mm256_extractf128_ps(hi, 1));
}

// Blocks 1 .. M/8 - 1 of the split steps, two at a time (each block reads
// and writes only its own front and mirror bins, so the order does not
// matter); an odd last block goes paired with itself. Block 0, with its
// scalar edge bins, is the baseline's.
template <bool kForward>
void SplitBlocks(const float* in, float* out, const float* twiddles, int m_points) {
  const int blocks = m_points / 8;
  for (int block = 1; block < blocks; block += 2) {
    const int next = block + 1 < blocks ? block + 1 : block;
    const int mirror_low = 2 * m_points - 8 * block - 6;
    const int mirror_high = 2 * m_points - 8 * next - 6;
    const C front = LoadBlocks<kInterleaved>(in, block, next);
    const C mirror = LoadMirrors(in + mirror_low, in + mirror_high);
    const C w = TwiddlePair(twiddles + 8 * block, twiddles + 8 * next);
    C new_front, new_mirror;
    if (kForward)
      SplitBins(front, mirror, w, &new_front, &new_mirror);
    else
      UnsplitBins(front, mirror, w, &new_front, &new_mirror);
    StoreBlocks<kInterleaved>(out, block, next, new_front);
    StoreMirrors(out + mirror_low, out + mirror_high, new_mirror);
  }
}

}  // namespace

// The buffer choices follow the baseline's ZelFftEngine_TransformOrdered.
void TransformOrdered(const ZelFftEngineSetup* setup,
                      const float* input,
                      float* output,
                      float* work,
                      ZelFftDirection direction) {
  const int n = setup->vector_count;
  const size_t buffer_bytes = 8 * static_cast<size_t>(n) * sizeof(float);
  const int passes = setup->factors[1];
  const int32_t* radices = setup->factors + 2;
  const bool real = setup->kind == kFftReal;

  if (direction == kFftForward) {
    const float* source = input;
    if (input == output && passes % 2 == 0) {
      memcpy(work, input, buffer_bytes);
      source = work;
    }
    int product = 1;
    const float* tw = setup->pass_twiddles;
    for (int i = 1; i <= passes; ++i) {
      const int radix = radices[i - 1];
      float* target = (passes - i) % 2 == 0 ? work : output;
      const int m = n / (product * radix);
      PassFunction pass = i == 1 ? SelectPass<false, kInterleaved, kPaired>(radix)
                                 : SelectPass<false, kPaired, kPaired>(radix);
      pass(source, target, product, m, tw);
      tw += 8 * (radix - 1) * product;
      product *= radix;
      source = target;
    }
    CombineLanesForward(source, output, setup->lane_twiddles, n);
    if (real)
      SplitForward(setup, output);
    return;
  }

  float* first = passes % 2 == 0 ? output : work;
  const float* lane_source = input;
  if (real) {
    float* spectrum = first == output ? work : output;
    SplitBackward(setup, input, spectrum);
    lane_source = spectrum;
  } else if (input == output && first == output) {
    memcpy(work, input, buffer_bytes);
    lane_source = work;
  }
  CombineLanesBackward(lane_source, first, setup->lane_twiddles, n);
  const float* source = first;
  int product = 1;
  const float* tw = setup->pass_twiddles;
  for (int i = 1; i <= passes; ++i) {
    const int radix = radices[i - 1];
    float* target = (passes - i) % 2 == 0 ? output : work;
    const int m = n / (product * radix);
    PassFunction pass = i == passes ? SelectPass<true, kPaired, kInterleaved>(radix)
                                    : SelectPass<true, kPaired, kPaired>(radix);
    pass(source, target, product, m, tw);
    tw += 8 * (radix - 1) * product;
    product *= radix;
    source = target;
  }
}

void SplitForward(const ZelFftEngineSetup* setup, float* data) {
  const int m_points = 4 * setup->vector_count;
  ZelFftEngine_SplitFirstBlock(setup, data, data, kFftForward);
  SplitBlocks<true>(data, data, setup->split_twiddles, m_points);
  // Bin M/2 is its own mirror: X(M/2) = conj Z(M/2).
  data[m_points + 1] = -data[m_points + 1];
}

void SplitBackward(const ZelFftEngineSetup* setup, const float* in, float* out) {
  const int m_points = 4 * setup->vector_count;
  ZelFftEngine_SplitFirstBlock(setup, in, out, kFftBackward);
  SplitBlocks<false>(in, out, setup->split_twiddles, m_points);
  out[m_points] = 2.0f * in[m_points];
  out[m_points + 1] = -2.0f * in[m_points + 1];
}

}  // namespace avx
}  // namespace zel_fft_internal
