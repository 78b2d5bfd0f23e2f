/*
 * Builds the tables for real and complex FFTs of n points and runs the transforms with them.
 * ZelFftEngine_NewSetup checks the size, factors n/4 and fills two twiddle tables in one aligned
 * block; the transforms take that setup as const and get their scratch from the caller or the
 * stack. ZelFftEngine_TransformOrdered picks the AVX build or the baseline one at run time, and
 * the baseline instantiates the shared passes with SseKernel and SseBuffer. The pair transform
 * runs only with AVX, so its callers need another way for when it answers false.
 */
#include "src/common/zel_fft_engine.h"

#include <alloca.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/internal/fft_engine_setup.h"
#include "src/common/internal/fft_vector.h"
// After the vector header, which the shared steps are instantiated with.
#include "src/common/internal/fft_engine_passes.h"
#if ZEL_FFT_PAIR_AVX
#include "src/common/x86/zel_fft_engine_avx.h"
#include "src/common/x86/zel_fft_engine_pair_avx.h"
#endif

// How the transforms work is told in internal/fft_engine_passes.h.

namespace {

using zel_fft_internal::kMaxFactors;
using zel_fft_internal::V4;
namespace v = zel_fft_internal;

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The baseline build of the shared steps: one butterfly at a time on
// four-lane vectors.
struct SseKernel {
  using V = V4;
  // With one butterfly per vector, the arguments that Scalar, Quad and TwiddlePair leave unnamed
  // have no effect in this build.
  static constexpr int kWidth = 1;
  static inline V Add(V a, V b) { return v::Add(a, b); }
  static inline V Sub(V a, V b) { return v::Sub(a, b); }
  static inline V Mul(V a, V b) { return v::Mul(a, b); }
  static inline V Negate(V a) { return v::Negate(a); }
  static inline V Splat(float x) { return v::Splat(x); }
  static inline V Scalar(const float* table, int index, int) { return v::Splat(table[index]); }
  static inline V Quad(const float* p, int) { return v::Load(p); }
  static inline void Transpose(V* a, V* b, V* c, V* d) { v::Transpose(a, b, c, d); }
  static inline void Interleave(V re, V im, V* lo, V* hi) { v::Interleave(re, im, lo, hi); }
  static inline void Deinterleave(V lo, V hi, V* re, V* im) { v::Deinterleave(lo, hi, re, im); }
  static inline V LowHigh(V a, V b) { return v::LowHigh(a, b); }
  // Reads a cosine and the sine right after it, the order in which RealPassTwiddles and
  // ComplexPassTwiddles store them, and spreads each over four lanes.
  template <class D>
  static inline void TwiddlePair(const float* table, int index, D, V* wr, V* wi) {
    *wr = v::Splat(table[index]);
    *wi = v::Splat(table[index + 1]);
  }
};

// A caller's or the work buffer: vector i at floats 4i .. 4i+3.
struct SseBuffer {
  static constexpr int kTransforms = 1;
  float* data;
  inline V4 Load(int index, int) const { return v::Load(data + 4 * index); }
  inline void Store(int index, int, V4 value) const { v::Store(data + 4 * index, value); }
  template <class D>
  inline void LoadPair(int index, D, V4* first, V4* second) const {
    *first = v::Load(data + 4 * index);
    *second = v::Load(data + 4 * index + 4);
  }
  template <class D>
  inline void StorePair(int index, D, V4 first, V4 second) const {
    v::Store(data + 4 * index, first);
    v::Store(data + 4 * index + 4, second);
  }
  inline float* Lanes(int, int index) const { return data + 4 * index; }
};

using Engine = zel_fft_internal::Engine<SseKernel>;

// Splits n into the radices of |order| (a 2 goes first); false when a
// factor above 5 remains or the list would be too long.
bool Factor(int n, const int (&order)[4], int32_t* record) {
  // The record receives n, the number of factors and then the factors, so it needs room for
  // kMaxFactors + 2 entries.
  int count = 0;
  int rest = n;
  int32_t* list = record + 2;
  for (int radix : order) {
    while (rest % radix == 0) {
      if (count == kMaxFactors)
        return false;
      // A 2 found after other factors pushes the list up instead of being appended: 128 in the
      // order 4, 2, 3, 5 gives 4, 4, 4 and then 2, stored as 2, 4, 4, 4.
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
  int product = 1;
  for (int i = 0; i < count; ++i)
    product *= list[i];
  // A leftover factor shows up as a product that is too small: 56 yields only 2 and 4, product 8,
  // and is refused.
  return product == n;
}

// The real passes' table: per stage but the last (whose ido is 1), per
// factor j > 0, ido floats: cosine and sine of fi * 2 pi j l1 / n for fi =
// 1, 2, .. while 2 fi + 1 <= ido.
void RealPassTwiddles(const int32_t* record, float* table) {
  const int n = record[0];
  const int count = record[1];
  const double argh = kTwoPi / n;
  int at = 0;
  int l1 = 1;
  // For 128 = 2 * 4 * 4 * 4 (a real n of 512) the stages before the last take 1 * 64, 3 * 16 and 3
  // * 4 floats. That is 124 in all, within the 128 that ZelFftEngine_NewSetup sets aside.
  for (int stage = 0; stage + 1 < count; ++stage) {
    const int ip = record[2 + stage];
    const int l2 = l1 * ip;
    const int ido = n / l2;
    int ld = 0;
    for (int j = 1; j < ip; ++j) {
      ld += l1;
      const double argld = ld * argh;
      int i = at;
      for (int fi = 1; 2 * fi + 1 <= ido; ++fi, i += 2) {
        table[i] = static_cast<float>(cos(fi * argld));
        table[i + 1] = static_cast<float>(sin(fi * argld));
      }
      // Each factor takes ido floats, though the loop fills only ido - 2 of them for an even ido
      // and ido - 1 for an odd one. The rest keep the zeros written by ZelFftEngine_NewSetup.
      at += ido;
    }
    l1 = l2;
  }
}

// The complex passes' table, angles in single precision: per stage, per
// factor j > 0, ido pairs: (1, 0), then cosine and sine of fi * 2 pi j l1 /
// n for fi = 1 .. ido-1.
void ComplexPassTwiddles(const int32_t* record, float* table) {
  const int n = record[0];
  const int count = record[1];
  // The single-precision step is part of the result: angles computed in double, as in the real
  // table, could round to different table values.
  const float argh = static_cast<float>(kTwoPi) / static_cast<float>(n);
  int at = 0;
  int l1 = 1;
  // Unlike the real table, this one includes the last stage, where ido is 1 and each factor stores
  // just (1, 0). For 16 = 4 * 4 that makes 12 + 3 pairs, 30 of the 32 floats available.
  for (int stage = 0; stage < count; ++stage) {
    const int ip = record[2 + stage];
    const int l2 = l1 * ip;
    const int ido = n / l2;
    int ld = 0;
    for (int j = 1; j < ip; ++j) {
      ld += l1;
      const float argld = static_cast<float>(ld) * argh;
      table[2 * at] = 1.0f;
      table[2 * at + 1] = 0.0f;
      for (int fi = 1; fi < ido; ++fi) {
        const float angle = static_cast<float>(fi) * argld;
        table[2 * (at + fi)] = static_cast<float>(cos(angle));
        table[2 * (at + fi) + 1] = static_cast<float>(sin(angle));
      }
      at += ido;
    }
    l1 = l2;
  }
}

bool HasAvx() {
#if ZEL_FFT_PAIR_AVX
  // Asked once and kept, so ZelFftEngine_HasPairForward and the transforms give the same answer
  // for the life of the program.
  static const bool has_avx = __builtin_cpu_supports("avx");
  return has_avx;
#else
  return false;
#endif
}

// |floats| floats of this thread's stack, 16-byte aligned (at most
// kZelFftEngineMaxFloats: 96 KiB).
#define ZEL_FFT_STACK_BUFFER(floats) \
  reinterpret_cast<float*>(          \
      (reinterpret_cast<uintptr_t>(alloca((floats) * sizeof(float) + 16)) + 15) & ~uintptr_t{15})

}  // namespace

ZelFftEngineSetup* ZelFftEngine_NewSetup(int32_t n, ZelFftTransform kind) {
  if (kind != kFftReal && kind != kFftComplex)
    return nullptr;
  // These multiples make vector_count a multiple of 4 for both kinds, so the lane twiddles below
  // fill whole blocks of 24 floats.
  const int32_t multiple = kind == kFftReal ? 32 : 16;
  const int32_t floats = kind == kFftReal ? n : 2 * n;
  if (n <= 0 || n % multiple != 0 || floats > kZelFftEngineMaxFloats)
    return nullptr;

  ZelFftEngineSetup* setup = static_cast<ZelFftEngineSetup*>(calloc(1, sizeof(ZelFftEngineSetup)));
  if (!setup)
    return nullptr;
  setup->size = n;
  setup->kind = kind;
  setup->vector_count = kind == kFftReal ? n / 8 : n / 4;
  const int vectors = setup->vector_count;

  // 2 * vector_count four-float vectors, the first 64-byte boundary above
  // the allocation (8 to 64 bytes above it), the allocation's pointer just
  // below.
  const size_t bytes = 32 * static_cast<size_t>(vectors);
  char* raw = static_cast<char*>(malloc(bytes + 64));
  if (!raw) {
    // ZelFftEngine_DestroySetup cannot be used yet: it reads the raw pointer from just below
    // storage, which is still null. The failure path after factoring can use it, since storage is
    // set by then.
    free(setup);
    return nullptr;
  }
  // Adding the full 64 before rounding down leaves a gap even when malloc's result is already
  // aligned, which then moves by 64 bytes. A result 16 bytes past a boundary moves by 48. The raw
  // pointer is kept in that gap.
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + 64) & ~uintptr_t{63});
  memcpy(aligned - sizeof(char*), &raw, sizeof(char*));
  setup->storage = reinterpret_cast<float*>(aligned);
  memset(setup->storage, 0, bytes);
  setup->lane_twiddles = setup->storage;
  // Of the 8 * vectors floats in the block, the lane twiddles take the first 6 * vectors and the
  // pass twiddles the last 2 * vectors.
  setup->pass_twiddles = setup->storage + 6 * vectors;

  // Four consecutive k share 24 floats: for each m, four cosines and then four sines. For example,
  // k = 5 with m = 1 puts its cosine at float 33 and its sine at 37, for the angle -2 pi * 10 / n.
  for (int k = 0; k < vectors; ++k) {
    float* block = setup->lane_twiddles + 24 * (k / 4) + k % 4;
    for (int m = 0; m < 3; ++m) {
      const float angle = static_cast<float>(-kTwoPi * (m + 1) * k / n);
      block[8 * m] = static_cast<float>(cos(angle));
      block[8 * m + 4] = static_cast<float>(sin(angle));
    }
  }

  // The order decides the list of factors, and the pass twiddles are laid out by that list. For n
  // = 96, n/4 = 24 becomes 2, 4, 3 for the real kind and 2, 3, 4 for the complex one.
  static const int kRealOrder[4] = {4, 2, 3, 5};
  static const int kComplexOrder[4] = {5, 3, 4, 2};
  if (!Factor(n / 4, kind == kFftReal ? kRealOrder : kComplexOrder, setup->factors)) {
    ZelFftEngine_DestroySetup(setup);
    return nullptr;
  }
  if (kind == kFftReal)
    RealPassTwiddles(setup->factors, setup->pass_twiddles);
  else
    ComplexPassTwiddles(setup->factors, setup->pass_twiddles);
  return setup;
}

void ZelFftEngine_DestroySetup(ZelFftEngineSetup* setup) {
  if (!setup)
    return;
  char* raw;
  // storage points inside the allocation and must not go to free itself; the pointer malloc
  // returned was saved just below it.
  memcpy(&raw, reinterpret_cast<char*>(setup->storage) - sizeof(char*), sizeof(char*));
  free(raw);
  free(setup);
}

void ZelFftEngine_TransformOrdered(const ZelFftEngineSetup* setup,
                                   const float* input,
                                   float* output,
                                   float* work,
                                   ZelFftDirection direction) {
  // The buffer comes from a macro and not a helper function because alloca memory is gone once the
  // function that called it returns. Its size is n floats for the real kind and 2n for the complex
  // one.
  if (!work)
    work = ZEL_FFT_STACK_BUFFER(8 * static_cast<size_t>(setup->vector_count));
#if ZEL_FFT_PAIR_AVX
  if (HasAvx()) {
    zel_fft_internal::avx::TransformOrdered(setup, input, output, work, direction);
    return;
  }
#endif
  ZelFftEngine_TransformOrderedBaseline(setup, input, output, work, direction);
}

// Runs the baseline build whatever the processor offers. It passes work on as given, without the
// stack buffer that ZelFftEngine_TransformOrdered substitutes for null.
void ZelFftEngine_TransformOrderedBaseline(const ZelFftEngineSetup* setup,
                                           const float* input,
                                           float* output,
                                           float* work,
                                           ZelFftDirection direction) {
  zel_fft_internal::TransformOrdered<SseKernel, SseBuffer>(setup, input, output, work, direction);
}

bool ZelFftEngine_HasPairForward() {
  return HasAvx();
}

// An answer of false means that nothing was written and the caller has to run two single
// transforms instead. Complex setups are refused even with AVX.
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

void ZelFftEngine_Reorder(const ZelFftEngineSetup* setup,
                          const float* input,
                          float* output,
                          ZelFftDirection direction) {
  // SseBuffer serves loads and stores alike and so holds a plain pointer, which is why the const
  // input needs a cast.
  const SseBuffer in = {const_cast<float*>(input)};
  const SseBuffer out = {output};
  if (setup->kind == kFftReal)
    Engine::ReorderReal(in, out, setup->factors[0], direction);
  else
    Engine::ReorderComplex(in, out, setup->factors[0], direction);
}

void ZelFftEngine_ComplexLayout(const ZelFftEngineSetup* setup,
                                const float* input,
                                float* output,
                                ZelFftDirection direction) {
  // Only factors[0], the n/4 that Factor recorded, is taken from the setup; its kind is not looked
  // at.
  Engine::ComplexLayout(SseBuffer{const_cast<float*>(input)}, SseBuffer{output}, setup->factors[0],
                        direction);
}

// Joins the constant and Nyquist terms of four lanes into the bins that need no table twiddles,
// since their angles are multiples of 45 degrees. For dc = 1, 2, 3, 4, even is 4 and odd is 6, so
// bin 0 is 10, bin N/2 is -2 and bin N/4 is -2 + 2i.
void ZelFftEngine_FirstColumnForward(const float* dc, const float* nyquist, float* column) {
  const float even = dc[0] + dc[2];
  const float odd = dc[1] + dc[3];
  column[0] = even + odd;     // bin 0
  column[1] = even - odd;     // bin N/2
  column[2] = dc[0] - dc[2];  // bin N/4
  column[3] = dc[3] - dc[1];
  // The lanes' Nyquist terms d_j, turned by exp(-i pi j / 4).
  const float u = v::kHalfSqrt2 * (nyquist[1] - nyquist[3]);
  const float w = v::kHalfSqrt2 * (nyquist[1] + nyquist[3]);
  // With nyquist[1] = 1 and the other three 0, u and w are both about 0.707, which gives bin N/8 =
  // 0.707 - 0.707i and bin 3N/8 = -0.707 - 0.707i.
  column[4] = nyquist[0] - u;  // bin 3N/8
  column[5] = nyquist[2] - w;
  column[6] = nyquist[0] + u;  // bin N/8
  column[7] = -(nyquist[2] + w);
}

// Undoes ZelFftEngine_FirstColumnForward up to a factor of 4, as the transform is unscaled: the
// column 10, -2, -2, 2 from dc = 1, 2, 3, 4 comes back as 4, 8, 12, 16.
void ZelFftEngine_FirstColumnBackward(const float* column, float* dc, float* nyquist) {
  const float sum = column[0] + column[1];
  const float difference = column[0] - column[1];
  // Doubled because a real signal's bin 3N/4 is the conjugate of bin N/4 and only the latter is
  // stored; bins 0 and N/2 have no such partner and count once.
  const float quarter_re = column[2] + column[2];
  const float quarter_im = column[3] + column[3];
  dc[0] = sum + quarter_re;
  dc[1] = difference - quarter_im;
  dc[2] = sum - quarter_re;
  dc[3] = difference + quarter_im;
  // Bin N/8 = a + ib, bin 3N/8 = c + id.
  const float a = column[6], b = column[7], c = column[4], d = column[5];
  const float u = a - c;
  const float w = b + d;
  nyquist[0] = 2.0f * (a + c);
  nyquist[1] = v::kSqrt2 * (u - w);
  nyquist[2] = 2.0f * (d - b);
  nyquist[3] = -v::kSqrt2 * (u + w);
}
