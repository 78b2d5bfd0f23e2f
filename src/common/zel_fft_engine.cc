#include "src/common/zel_fft_engine.h"

#include <alloca.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/internal/fft_engine_setup.h"
#include "src/common/internal/fft_vector.h"
// After the vector header, which the shared passes build on.
#include "src/common/internal/fft_engine_passes.h"
#if ZEL_FFT_PAIR_AVX
#include "src/common/x86/zel_fft_engine_avx.h"
#include "src/common/x86/zel_fft_engine_pair_avx.h"
#endif

// How the transforms work.
//
// Every transform is a complex FFT of M = 4n points on four-lane vectors (the
// complex kind: M = N; the real kind: the N real samples taken as M = N/2
// complex values x(2j) + i x(2j+1)). Vector t of the signal holds the four
// consecutive points 4t .. 4t+3, so lane j carries the sub-sequence j, j+4,
// j+8, ...: the radix passes compute the four length-n DFTs of those
// sub-sequences at once, with the same twiddles in every lane. A final
// radix-4 step across the lanes (after multiplying lane j by exp(-2 pi i j k
// / M)) combines them into the length-M DFT and leaves it in natural order.
// The real kind then separates the spectra of the even and odd samples and
// combines them into bins 0 .. N/2 (the "split" step); the backward transform
// runs the same steps in reverse.
//
// The radix passes are self-sorting (Stockham): each reads one buffer and
// writes the other, so no bit reversal is needed; stage s with radix p, the
// product L of the radices before it and m = n / (L p) maps
//   y'[k + L r + L p t] = sum_q w_p^(q r) * (w_(L p)^(q k) * y[k + L t + L m q])
// for t < m, k < L, r < p.
//
// Inside the passes a buffer holds n blocks of eight floats: the real parts
// of four complex values, then their imaginary parts (the internal layout).
// The first forward pass reads, and the last backward pass writes, the
// interleaved layout directly.

namespace {

using zel_fft_internal::Complex4;
using zel_fft_internal::V4;
namespace v = zel_fft_internal;

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int kMaxFactors = 13;

// Buffer layouts a pass reads or writes.
constexpr int kSplit = 0;
constexpr int kInterleaved = 1;

template <int kLayout>
inline Complex4 LoadComplex(const float* buffer, int index) {
  const float* p = buffer + 8 * index;
  Complex4 c;
  if (kLayout == kSplit) {
    c.re = v::Load(p);
    c.im = v::Load(p + 4);
  } else {
    v::Deinterleave(v::Load(p), v::Load(p + 4), &c.re, &c.im);
  }
  return c;
}

template <int kLayout>
inline void StoreComplex(float* buffer, int index, Complex4 c) {
  float* p = buffer + 8 * index;
  if (kLayout == kSplit) {
    v::Store(p, c.re);
    v::Store(p + 4, c.im);
  } else {
    V4 lo, hi;
    v::Interleave(c.re, c.im, &lo, &hi);
    v::Store(p, lo);
    v::Store(p + 4, hi);
  }
}

// The baseline build of the shared passes: four-lane vectors of one
// transform.
struct SseOps {
  using V = V4;
  static inline V Add(V a, V b) { return v::Add(a, b); }
  static inline V Sub(V a, V b) { return v::Sub(a, b); }
  static inline V Mul(V a, V b) { return v::Mul(a, b); }
  static inline V Splat(float x) { return v::Splat(x); }
  static inline V Negate(V a) { return v::Negate(a); }
  static inline V LoadTwiddle(const float* p) { return v::Load(p); }
  static inline void Transpose(V* a, V* b, V* c, V* d) { v::Transpose(a, b, c, d); }
};

// A buffer of one transform in the given layout.
template <int kLayout>
struct Buffer {
  float* data;
  inline zel_fft_internal::Complex<SseOps> Load(int index) const {
    const Complex4 c = LoadComplex<kLayout>(data, index);
    return {c.re, c.im};
  }
  inline void Store(int index, zel_fft_internal::Complex<SseOps> c) const {
    StoreComplex<kLayout>(data, index, Complex4{c.re, c.im});
  }
};

template <int P, bool kBackward, int kIn, int kOut>
void RadixPass(const float* in, float* out, int L, int m, const float* twiddles) {
  zel_fft_internal::RadixPass<P, kBackward, SseOps>(Buffer<kIn>{const_cast<float*>(in)},
                                                    Buffer<kOut>{out}, L, m, twiddles);
}

void CombineLanesForward(const float* in, float* out, const float* lane_twiddles, int n) {
  zel_fft_internal::CombineLanesForward<SseOps>(Buffer<kSplit>{const_cast<float*>(in)},
                                                Buffer<kInterleaved>{out}, lane_twiddles, n);
}

void CombineLanesBackward(const float* in, float* out, const float* lane_twiddles, int n) {
  zel_fft_internal::CombineLanesBackward<SseOps>(Buffer<kInterleaved>{const_cast<float*>(in)},
                                                 Buffer<kSplit>{out}, lane_twiddles, n);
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

// Real kind, forward, in place on |data|: the interleaved DFT Z of the M = N/2
// complex values x(2j) + i x(2j+1) becomes the ordered real spectrum X:
//   E = (Z(k) + conj Z(M-k)) / 2, O = (Z(k) - conj Z(M-k)) / 2i,
//   X(k) = E + W^k O, X(M-k) = conj(E - W^k O), W = exp(-2 pi i / N).
// Each step reads and writes only bins k .. k+3 and M-k-3 .. M-k.
inline void SplitBins(Complex4 front,
                      Complex4 mirror,
                      Complex4 w,
                      Complex4* x_front,
                      Complex4* x_mirror) {
  const V4 half = v::Splat(0.5f);
  const Complex4 conj_mirror = v::CConj(mirror);
  const Complex4 even = v::CScale(v::CAdd(front, conj_mirror), half);
  const Complex4 odd = v::CMulMinusI(v::CScale(v::CSub(front, conj_mirror), half));
  const Complex4 rotated = v::CMul(odd, w);
  *x_front = v::CAdd(even, rotated);
  *x_mirror = v::CConj(v::CSub(even, rotated));
}

// The inverse of SplitBins, scaled by 2:
//   P = X(k) + conj X(M-k), Q = (X(k) - conj X(M-k)) conj W^k,
//   Z'(k) = P + iQ, Z'(M-k) = conj(P - iQ).
inline void UnsplitBins(Complex4 front,
                        Complex4 mirror,
                        Complex4 w,
                        Complex4* z_front,
                        Complex4* z_mirror) {
  const Complex4 conj_mirror = v::CConj(mirror);
  const Complex4 sum = v::CAdd(front, conj_mirror);
  const Complex4 rotated = v::CMulI(v::CMulConj(v::CSub(front, conj_mirror), w));
  *z_front = v::CAdd(sum, rotated);
  *z_mirror = v::CConj(v::CSub(sum, rotated));
}

// Bins M-4b-3 .. M-4b, lane j holding bin M-4b-j; interleaved at |p|.
inline Complex4 LoadMirror(const float* p) {
  Complex4 c;
  v::DeinterleaveReversed(v::LoadUnaligned(p), v::LoadUnaligned(p + 4), &c.re, &c.im);
  return c;
}

inline void StoreMirror(float* p, Complex4 c) {
  V4 lo, hi;
  v::InterleaveReversed(c.re, c.im, &lo, &hi);
  v::StoreUnaligned(p, lo);
  v::StoreUnaligned(p + 4, hi);
}

// Lane j of the result: bin 4b + j's twiddle W^(4b+j).
inline Complex4 SplitTwiddle(const float* table, int block) {
  return {v::Load(table + 8 * block), v::Load(table + 8 * block + 4)};
}

// Block 0 pairs bins 0..3 with M, M-1, M-2, M-3, where Z(M) is Z(0) and
// X(M) goes to the second float.
void SplitForwardFirstBlock(float* data, const float* twiddles, int m_points) {
  {
    alignas(16) float mirror_re[4], mirror_im[4];
    mirror_re[0] = data[0];
    mirror_im[0] = data[1];
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j) {
      mirror_re[j] = data[2 * (m_points - j)];
      mirror_im[j] = data[2 * (m_points - j) + 1];
    }
    const Complex4 front = LoadComplex<kInterleaved>(data, 0);
    const Complex4 mirror = {v::Load(mirror_re), v::Load(mirror_im)};
    Complex4 x_front, x_mirror;
    SplitBins(front, mirror, SplitTwiddle(twiddles, 0), &x_front, &x_mirror);
    v::Store(mirror_re, x_mirror.re);
    v::Store(mirror_im, x_mirror.im);
    StoreComplex<kInterleaved>(data, 0, x_front);
    data[1] = mirror_re[0];
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j) {
      data[2 * (m_points - j)] = mirror_re[j];
      data[2 * (m_points - j) + 1] = mirror_im[j];
    }
  }
}

void SplitForward(float* data, const float* twiddles, int m_points) {
  const int blocks = m_points / 8;  // front blocks cover bins 0 .. M/2 - 1
  SplitForwardFirstBlock(data, twiddles, m_points);
  for (int block = 1; block < blocks; ++block) {
    float* mirror_at = data + 2 * m_points - 8 * block - 6;
    Complex4 x_front, x_mirror;
    SplitBins(LoadComplex<kInterleaved>(data, block), LoadMirror(mirror_at),
              SplitTwiddle(twiddles, block), &x_front, &x_mirror);
    StoreComplex<kInterleaved>(data, block, x_front);
    StoreMirror(mirror_at, x_mirror);
  }
  // Bin M/2 is its own mirror: X(M/2) = conj Z(M/2).
  data[m_points + 1] = -data[m_points + 1];
}

// |in| may be |out|.
void SplitBackwardFirstBlock(const float* in, float* out, const float* twiddles, int m_points) {
  {
    alignas(16) float mirror_re[4], mirror_im[4];
    mirror_re[0] = in[1];  // X(M), real
    mirror_im[0] = 0.0f;
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j) {
      mirror_re[j] = in[2 * (m_points - j)];
      mirror_im[j] = in[2 * (m_points - j) + 1];
    }
    Complex4 front = LoadComplex<kInterleaved>(in, 0);
    alignas(16) float front_im[4];
    v::Store(front_im, front.im);
    front_im[0] = 0.0f;  // the slot of X(0).im holds X(M)
    front.im = v::Load(front_im);
    const Complex4 mirror = {v::Load(mirror_re), v::Load(mirror_im)};
    Complex4 z_front, z_mirror;
    UnsplitBins(front, mirror, SplitTwiddle(twiddles, 0), &z_front, &z_mirror);
    v::Store(mirror_re, z_mirror.re);
    v::Store(mirror_im, z_mirror.im);
    StoreComplex<kInterleaved>(out, 0, z_front);
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j) {
      out[2 * (m_points - j)] = mirror_re[j];
      out[2 * (m_points - j) + 1] = mirror_im[j];
    }
  }
}

// |in| may be |out|.
void SplitBackward(const float* in, float* out, const float* twiddles, int m_points) {
  const int blocks = m_points / 8;
  SplitBackwardFirstBlock(in, out, twiddles, m_points);
  for (int block = 1; block < blocks; ++block) {
    const int mirror_offset = 2 * m_points - 8 * block - 6;
    Complex4 z_front, z_mirror;
    UnsplitBins(LoadComplex<kInterleaved>(in, block), LoadMirror(in + mirror_offset),
                SplitTwiddle(twiddles, block), &z_front, &z_mirror);
    StoreComplex<kInterleaved>(out, block, z_front);
    StoreMirror(out + mirror_offset, z_mirror);
  }
  out[m_points] = 2.0f * in[m_points];
  out[m_points + 1] = -2.0f * in[m_points + 1];
}

// Splits n into radices 4, 2, 3, 5 (a 2 goes first); false when a factor
// above 5 remains or the list would be too long.
bool Factor(int n, int32_t* record) {
  int count = 0;
  int rest = n;
  int32_t* list = record + 2;
  static const int kRadices[] = {4, 2, 3, 5};
  for (int radix : kRadices) {
    while (rest % radix == 0) {
      if (count == kMaxFactors)
        return false;
      if (radix == 2 && count > 0) {
        memmove(list + 1, list, count * sizeof(int32_t));
        list[0] = 2;
      } else {
        list[count] = radix;
      }
      ++count;
      rest /= radix;
    }
  }
  record[0] = n;
  record[1] = count;
  return rest == 1;
}

bool HasAvx() {
#if ZEL_FFT_PAIR_AVX
  static const bool has_avx = __builtin_cpu_supports("avx");
  return has_avx;
#else
  return false;
#endif
}

}  // namespace

ZelFftEngineSetup* ZelFftEngine_NewSetup(int32_t n, ZelFftTransform kind) {
  if (kind != kFftReal && kind != kFftComplex)
    return nullptr;
  const int32_t multiple = kind == kFftReal ? 32 : 16;
  const int32_t floats = kind == kFftReal ? n : 2 * n;
  if (n <= 0 || n % multiple != 0 || floats > kZelFftEngineMaxFloats)
    return nullptr;

  ZelFftEngineSetup* setup = static_cast<ZelFftEngineSetup*>(calloc(1, sizeof(ZelFftEngineSetup)));
  if (!setup)
    return nullptr;
  setup->size = n;
  setup->kind = kind;
  setup->vector_count = floats / 8;
  const int vectors = setup->vector_count;
  if (!Factor(vectors, setup->factors)) {
    free(setup);
    return nullptr;
  }

  const size_t lane_floats = 6 * static_cast<size_t>(vectors);
  const size_t pass_floats = 8 * static_cast<size_t>(vectors);  // 8 (n - 1), rounded up
  const size_t split_floats = kind == kFftReal ? static_cast<size_t>(n) / 2 : 0;
  const size_t bytes = (lane_floats + pass_floats + split_floats) * sizeof(float);
  char* raw = static_cast<char*>(malloc(bytes + 64));
  if (!raw) {
    free(setup);
    return nullptr;
  }
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + 64) & ~uintptr_t{63});
  memcpy(aligned - sizeof(char*), &raw, sizeof(char*));
  setup->storage = reinterpret_cast<float*>(aligned);
  setup->lane_twiddles = setup->storage;
  setup->pass_twiddles = setup->storage + lane_floats;
  setup->split_twiddles = kind == kFftReal ? setup->pass_twiddles + pass_floats : nullptr;

  const int points = 4 * vectors;  // M
  for (int k = 0; k < vectors; ++k) {
    float* block = setup->lane_twiddles + 24 * (k / 4) + k % 4;
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j) {
      const double angle = -kTwoPi * j * k / points;
      block[8 * (j - 1)] = static_cast<float>(cos(angle));
      block[8 * (j - 1) + 4] = static_cast<float>(sin(angle));
    }
  }
  float* tw = setup->pass_twiddles;
  int product = 1;
  for (int stage = 0; stage < setup->factors[1]; ++stage) {
    const int radix = setup->factors[2 + stage];
    for (int k = 0; k < product; ++k) {
      for (int q = 1; q < radix; ++q, tw += 8) {
        const double angle = -kTwoPi * q * k / (product * radix);
        for (int lane = 0; lane < 4; ++lane) {
          tw[lane] = static_cast<float>(cos(angle));
          tw[4 + lane] = static_cast<float>(sin(angle));
        }
      }
    }
    product *= radix;
  }
  if (setup->split_twiddles) {
    for (int k = 0; k < n / 4; ++k) {
      const double angle = -kTwoPi * k / n;
      float* block = setup->split_twiddles + 8 * (k / 4) + k % 4;
      block[0] = static_cast<float>(cos(angle));
      block[4] = static_cast<float>(sin(angle));
    }
  }
  return setup;
}

void ZelFftEngine_DestroySetup(ZelFftEngineSetup* setup) {
  if (!setup)
    return;
  char* raw;
  memcpy(&raw, reinterpret_cast<char*>(setup->storage) - sizeof(char*), sizeof(char*));
  free(raw);
  free(setup);
}

void ZelFftEngine_TransformOrdered(const ZelFftEngineSetup* setup,
                                   const float* input,
                                   float* output,
                                   float* work,
                                   ZelFftDirection direction) {
#if ZEL_FFT_PAIR_AVX
  // Two butterflies of each pass at once, on neighbours that pair up when
  // the vector count is a multiple of eight.
  if (setup->vector_count % 8 == 0 && HasAvx()) {
    if (!work) {
      // At most kZelFftEngineMaxFloats floats (96 KiB).
      const size_t buffer_bytes = 8 * static_cast<size_t>(setup->vector_count) * sizeof(float);
      char* raw = static_cast<char*>(alloca(buffer_bytes + 16));
      work = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t{15});
    }
    zel_fft_internal::avx::TransformOrdered(setup, input, output, work, direction);
    return;
  }
#endif
  ZelFftEngine_TransformOrderedBaseline(setup, input, output, work, direction);
}

void ZelFftEngine_TransformOrderedBaseline(const ZelFftEngineSetup* setup,
                                           const float* input,
                                           float* output,
                                           float* work,
                                           ZelFftDirection direction) {
  const int n = setup->vector_count;
  const size_t buffer_bytes = 8 * static_cast<size_t>(n) * sizeof(float);
  if (!work) {
    // At most kZelFftEngineMaxFloats floats (96 KiB).
    char* raw = static_cast<char*>(alloca(buffer_bytes + 16));
    work = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t{15});
  }
  const int passes = setup->factors[1];
  const int32_t* radices = setup->factors + 2;
  const bool real = setup->kind == kFftReal;

  if (direction == kFftForward) {
    // Pass i writes |work| when passes - i is even, so that the last pass
    // lands in |work| and the lane combination writes |output|.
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
      PassFunction pass = i == 1 ? SelectPass<false, kInterleaved, kSplit>(radix)
                                 : SelectPass<false, kSplit, kSplit>(radix);
      pass(source, target, product, m, tw);
      tw += 8 * (radix - 1) * product;
      product *= radix;
      source = target;
    }
    CombineLanesForward(source, output, setup->lane_twiddles, n);
    if (real)
      SplitForward(output, setup->split_twiddles, 4 * n);
    return;
  }

  // Backward: the lane split writes buffer 0; pass i writes |output| when
  // passes - i is even, so that the last pass lands in |output|.
  float* first = passes % 2 == 0 ? output : work;
  const float* lane_source = input;
  if (real) {
    float* spectrum = first == output ? work : output;
    SplitBackward(input, spectrum, setup->split_twiddles, 4 * n);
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
    PassFunction pass = i == passes ? SelectPass<true, kSplit, kInterleaved>(radix)
                                    : SelectPass<true, kSplit, kSplit>(radix);
    pass(source, target, product, m, tw);
    tw += 8 * (radix - 1) * product;
    product *= radix;
    source = target;
  }
}

bool ZelFftEngine_HasPairForward() {
  return HasAvx();
}

bool ZelFftEngine_TransformPairForward(const ZelFftEngineSetup* setup,
                                       const float* input_a,
                                       const float* input_b,
                                       float* output_a,
                                       float* output_b,
                                       float* work) {
  if (setup->kind != kFftReal || !ZelFftEngine_HasPairForward())
    return false;
#if ZEL_FFT_PAIR_AVX
  zel_fft_internal::avx::TransformPairForward(setup, input_a, input_b, output_a, output_b, work);
  return true;
#else
  (void)input_a, (void)input_b, (void)output_a, (void)output_b, (void)work;
  return false;
#endif
}

void ZelFftEngine_SplitForward(const ZelFftEngineSetup* setup, float* data) {
#if ZEL_FFT_PAIR_AVX
  if (HasAvx()) {
    zel_fft_internal::avx::SplitForward(setup, data);
    return;
  }
#endif
  SplitForward(data, setup->split_twiddles, 4 * setup->vector_count);
}

void ZelFftEngine_SplitBackward(const ZelFftEngineSetup* setup, const float* in, float* out) {
#if ZEL_FFT_PAIR_AVX
  if (HasAvx()) {
    zel_fft_internal::avx::SplitBackward(setup, in, out);
    return;
  }
#endif
  SplitBackward(in, out, setup->split_twiddles, 4 * setup->vector_count);
}

void ZelFftEngine_SplitFirstBlock(const ZelFftEngineSetup* setup,
                                  const float* in,
                                  float* out,
                                  ZelFftDirection direction) {
  if (direction == kFftForward)
    SplitForwardFirstBlock(out, setup->split_twiddles, 4 * setup->vector_count);
  else
    SplitBackwardFirstBlock(in, out, setup->split_twiddles, 4 * setup->vector_count);
}

void ZelFftEngine_Reorder(const ZelFftEngineSetup* setup,
                          const float* input,
                          float* output,
                          ZelFftDirection direction) {
  const int n = setup->vector_count;
  for (int block = 0; block < n; ++block) {
    if (direction == kFftForward) {
      StoreComplex<kInterleaved>(output, block, LoadComplex<kSplit>(input, block));
    } else {
      StoreComplex<kSplit>(output, block, LoadComplex<kInterleaved>(input, block));
    }
  }
}
