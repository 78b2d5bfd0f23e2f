// The FFT engine's steps, written once over a kernel type |K| and buffer
// types, for each instruction-set build of the engine: the baseline
// four-lane build (zel_fft_engine.cc), the AVX build that runs two
// neighbouring butterflies of one transform at once
// (x86/zel_fft_engine_avx.cc) and the AVX build that runs two transforms
// side by side (x86/zel_fft_engine_pair_avx.cc). Every build performs the
// same operations in the same order on every lane, so all of them give the
// same floats bit for bit.
//
// How a transform works.
//
// A buffer is a row of four-float vectors. Lane j of every vector carries
// the sub-sequence j, j+4, j+8, ... of the signal (the real kind reads the
// signal's vectors as they are; the complex kind first splits each pair of
// interleaved vectors into four real parts and four imaginary parts). The
// mixed-radix passes compute, in all four lanes at once, the DFTs of length
// n = N/4 of those sub-sequences:
//   real kind: the real forward passes, factors from last to first, each
//     leaving per lane the half-complex order [R0, R1, I1, R2, I2, ...,
//     R(n/2)] of its sub-spectra; the backward passes undo them, factors
//     from first to last;
//   complex kind: the self-sorting complex passes, factors from first to
//     last, sign -1 forward and +1 backward.
// The lane combination then turns the four lane spectra C_j into the
// spectrum of length N: for a bin k < n, X(k + n m) = sum_j exp(-2 pi i j k
// / N) C_j(k) exp(-2 pi i j m / 4), a twiddle per lane and a radix-4
// butterfly across the lanes, four bins k at a time after a 4x4 transpose.
// Its result, the internal layout, is a row of blocks of eight vectors:
// block b holds the real and then the imaginary parts of four slots m = 0
// .. 3, four bins each:
//   complex kind: slot m of block b holds bins 4b .. 4b+3 plus n m;
//   real kind: slot 0 holds bins 4b + s, slot 1 bins n + 4b + s, slot 2
//     bins 2n - 4b - s, slot 3 bins n - 4b - s (s = 0 .. 3), the mirrored
//     bins of the last two slots as the conjugates of what the butterfly
//     gives. Lane s = 0 of block 0 is the exception: slot 0 holds bin 0
//     with bin 2n (the Nyquist bin, both real) as its imaginary part, slot
//     1 bin n, slot 2 bin 3n/2 and slot 3 bin n/2, all from the lanes' DC
//     and Nyquist terms.
// The reorder step moves the internal layout to the ordered layout of
// zel_fft_engine.h. The backward transform runs every step in reverse.
//
// Each step reads one buffer and writes another; the transform alternates
// between the caller's output and the work buffer, starting so that the
// last step writes the output.
//
// The kernel |K| provides:
//   V                                  its vector type;
//   kWidth                             butterflies per call: 1, or 2 when
//                                      each half of V holds its own;
//   Add, Sub, Mul (V, V), Negate(V), Splat(float);
//   Scalar(table, index, delta)        table[index] in every lane (with
//                                      kWidth 2, table[index + delta] in
//                                      the upper half);
//   Quad(p, delta)                     the four floats at p (with kWidth 2,
//                                      those at p + delta in the upper
//                                      half);
//   Transpose(V*, V*, V*, V*)          a 4x4 transpose per four lanes;
//   Interleave(re, im, lo*, hi*), Deinterleave(lo, hi, re*, im*), and
//   LowHigh(a, b)                      (a0 a1 b2 b3) per four lanes;
//   TwiddlePair(table, index, delta, wr*, wi*)
//                                      Scalar of index and index + 1.
// A buffer provides V Load(index, delta) and Store(index, delta, V), the
// vector at |index| (with kWidth 2 also the one at index + delta, in the
// upper half), LoadPair(index, delta, V*, V*) and StorePair(index, delta,
// V, V), the same for the vectors at index and index + 1, kTransforms
// (transforms it holds side by side) and Lanes(t, index), the four floats
// of vector |index| of transform t. A delta is an int or, for a
// neighbouring point (NextPoint), a std::integral_constant.
//
// Everything here is a template: each build instantiates it with types of
// its own namespace, so no code compiled for AVX can be handed to a
// baseline caller. Private to the FFT engine.
#ifndef SRC_COMMON_INTERNAL_FFT_ENGINE_PASSES_H_
#define SRC_COMMON_INTERNAL_FFT_ENGINE_PASSES_H_

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "src/common/internal/fft_engine_setup.h"

namespace zel_fft_internal {

constexpr int kMaxFactors = 13;

// On each step's function: everything it calls (the loops, their butterfly
// bodies, the kernel's operations) is compiled into it, so that no vector
// crosses a call.
#if defined(__GNUC__)
#define ZEL_FFT_FLATTEN __attribute__((flatten))
#else
#define ZEL_FFT_FLATTEN
#endif

// The passes' constants.
constexpr float kHalfSqrt2 = 0.70710677f;  // sqrt(2) / 2
constexpr float kSqrt2 = 1.4142135f;
constexpr float kMinusHalf = -0.5f;
constexpr float kHalfSqrt3 = 0.8660254f;  // sqrt(3) / 2
constexpr float kCos72 = 0.309017f;
constexpr float kSin72 = 0.95105654f;
constexpr float kCos144 = -0.809017f;
constexpr float kSin144 = 0.58778524f;

// Four complex values per butterfly: real parts in one vector, imaginary
// parts in the other. (Over the kernel rather than its vector type, whose
// alignment attributes a template argument would drop.)
template <class K>
struct Cx {
  typename K::V re;
  typename K::V im;
};

template <class K>
struct Math {
  using V = typename K::V;
  using C = Cx<K>;
  static inline C Add(C a, C b) { return {K::Add(a.re, b.re), K::Add(a.im, b.im)}; }
  static inline C Sub(C a, C b) { return {K::Sub(a.re, b.re), K::Sub(a.im, b.im)}; }
  static inline C Scale(C a, V s) { return {K::Mul(a.re, s), K::Mul(a.im, s)}; }
  // a (wr + i wi).
  static inline C Mul(C a, V wr, V wi) {
    return {K::Sub(K::Mul(a.re, wr), K::Mul(a.im, wi)), K::Add(K::Mul(a.re, wi), K::Mul(a.im, wr))};
  }
  // a (wr - i wi).
  static inline C MulConj(C a, V wr, V wi) {
    return {K::Add(K::Mul(a.re, wr), K::Mul(a.im, wi)), K::Sub(K::Mul(a.im, wr), K::Mul(a.re, wi))};
  }
  static inline C Mul(C a, C w) { return Mul(a, w.re, w.im); }
  static inline C MulConj(C a, C w) { return MulConj(a, w.re, w.im); }
};

// Where the second butterfly of a width-2 call finds its operands, relative
// to the first: in vectors for the buffers, in floats for the twiddle
// table; for operands indexed forward (i) and backward (ido - i) in the
// half-complex order. All zero when no second butterfly is left: the upper
// half then repeats the first butterfly and stores the same values twice.
struct Neighbour {
  int in_fwd;
  int in_rev;
  int out_fwd;
  int out_rev;
  int twiddle;
};

// The neighbour of a width-2 call that is the next point of the same k:
// its operands lie right after the first's (right before, for those indexed
// ido - i), its twiddles right after. A buffer or kernel may move such a
// pair of points with whole wide vectors.
struct NextPoint {
  static constexpr std::integral_constant<int, 2> in_fwd{};
  static constexpr std::integral_constant<int, -2> in_rev{};
  static constexpr std::integral_constant<int, 2> out_fwd{};
  static constexpr std::integral_constant<int, -2> out_rev{};
  static constexpr std::integral_constant<int, 2> twiddle{};
};

// The two vectors at |index| and |index| + 1 (a point: real parts, then
// imaginary parts), with a neighbour |delta| vectors on.
template <class K, class Buffer, class D>
inline Cx<K> Point(const Buffer& buffer, int index, D delta) {
  Cx<K> c;
  buffer.LoadPair(index, delta, &c.re, &c.im);
  return c;
}

template <class K, class Buffer, class D>
inline void StorePoint(const Buffer& buffer,
                       int index,
                       D delta,
                       typename K::V re,
                       typename K::V im) {
  buffer.StorePair(index, delta, re, im);
}

// The cosine at table[index] and the sine after it, in every lane (a
// width-2 kernel takes the upper half's at index + delta).
template <class K, class D>
inline Cx<K> Twiddle(const float* table, int index, D delta) {
  Cx<K> w;
  K::TwiddlePair(table, index, delta, &w.re, &w.im);
  return w;
}

// body(k, neighbour) for k = 0 .. count-1, neighbours |in_step| and
// |out_step| vectors apart. (The last, lone call of a width-2 loop goes
// apart, so that the loop's own deltas stay fixed.)
template <int W, class Body>
inline void ForEachK(int count, int in_step, int out_step, Body body) {
  int k = 0;
  if (W > 1) {
    const Neighbour next = {in_step, in_step, out_step, out_step, 0};
    for (; k + 1 < count; k += 2)
      body(k, next);
  }
  const Neighbour alone = {0, 0, 0, 0, 0};
  for (; k < count; ++k)
    body(k, alone);
}

// The real passes' twiddled butterflies: body(k, i, neighbour) for k < l1
// and i = 2, 4, .. < ido. Neighbours are the next i, or the next k where a
// k has only one i.
template <int W, class Body>
inline void ForEachHalfComplexPair(int ido, int l1, int in_step, int out_step, Body body) {
  if (ido < 3)
    return;
  if (W > 1 && ido <= 4) {
    ForEachK<W>(l1, in_step, out_step, [&](int k, const Neighbour& d) { body(k, 2, d); });
    return;
  }
  const NextPoint next;
  const Neighbour alone = {0, 0, 0, 0, 0};
  for (int k = 0; k < l1; ++k) {
    int i = 2;
    if (W > 1) {
      for (; i + 2 < ido; i += 4)
        body(k, i, next);
    }
    for (; i < ido; i += 2)
      body(k, i, alone);
  }
}

// The complex passes' twiddled butterflies: body(k, i, neighbour) for k < l1
// and i = 1 .. ido-1 (each complex value is two vectors).
template <int W, class Body>
inline void ForEachComplexPoint(int ido, int l1, int in_step, int out_step, Body body) {
  if (ido < 2)
    return;
  if (W > 1 && ido == 2) {
    ForEachK<W>(l1, in_step, out_step, [&](int k, const Neighbour& d) { body(k, 1, d); });
    return;
  }
  const NextPoint next;
  const Neighbour alone = {0, 0, 0, 0, 0};
  for (int k = 0; k < l1; ++k) {
    int i = 1;
    if (W > 1) {
      for (; i + 1 < ido; i += 2)
        body(k, i, next);
    }
    for (; i < ido; ++i)
      body(k, i, alone);
  }
}

// body(b, has_next) for the blocks b = first .. count-1 of a lane
// combination, has_next 1 where a width-2 call takes block b + 1 too.
template <int W, class Body>
inline void ForEachBlock(int first, int count, Body body) {
  int b = first;
  if (W > 1) {
    for (; b + 1 < count; b += 2)
      body(b, 1);
  }
  for (; b < count; ++b)
    body(b, 0);
}

// ---------------------------------------------------------------------------
// Real forward passes. Radix p, l1 sub-transforms of ido points each:
// cc(i, k, j) = in[i + ido (k + l1 j)] holds, for j < p, the half-complex
// spectra of the p decimated sequences; ch(i, j, k) = out[i + ido (j + p k)]
// receives the half-complex spectrum of length p ido. The twiddles of
// factor j are wa[(j-1) ido + i - 2] (cosine) and the float after it (sine)
// of 2 pi j l1 (i/2) / n.

template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealForward2(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  auto cc = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  auto ch = [&](int i, int j, int k) { return i + ido * (j + 2 * k); };
  ForEachK<K::kWidth>(l1, ido, 2 * ido, [&](int k, const Neighbour& d) {
    const V c0 = in.Load(cc(0, k, 0), d.in_fwd);
    const V c1 = in.Load(cc(0, k, 1), d.in_fwd);
    out.Store(ch(0, 0, k), d.out_fwd, K::Add(c0, c1));
    out.Store(ch(ido - 1, 1, k), d.out_fwd, K::Sub(c0, c1));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, ido, 2 * ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C c0 = Point<K>(in, cc(i - 1, k, 0), d.in_fwd);
    const C t1 =
        M::MulConj(Point<K>(in, cc(i - 1, k, 1), d.in_fwd), Twiddle<K>(wa, i - 2, d.twiddle));
    StorePoint<K>(out, ch(i - 1, 0, k), d.out_fwd, K::Add(c0.re, t1.re), K::Add(c0.im, t1.im));
    StorePoint<K>(out, ch(ic - 1, 1, k), d.out_rev, K::Sub(c0.re, t1.re), K::Sub(t1.im, c0.im));
  });
  if (ido & 1)
    return;
  ForEachK<K::kWidth>(l1, ido, 2 * ido, [&](int k, const Neighbour& d) {
    out.Store(ch(0, 1, k), d.out_fwd, K::Negate(in.Load(cc(ido - 1, k, 1), d.in_fwd)));
    out.Store(ch(ido - 1, 0, k), d.out_fwd, in.Load(cc(ido - 1, k, 0), d.in_fwd));
  });
}

// The factor order puts every 3 after the 2s and 4s, so ido is odd here.
template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealForward3(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  const V taur = K::Splat(kMinusHalf);
  const V taui = K::Splat(kHalfSqrt3);
  auto cc = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  auto ch = [&](int i, int j, int k) { return i + ido * (j + 3 * k); };
  ForEachK<K::kWidth>(l1, ido, 3 * ido, [&](int k, const Neighbour& d) {
    const V c0 = in.Load(cc(0, k, 0), d.in_fwd);
    const V c1 = in.Load(cc(0, k, 1), d.in_fwd);
    const V c2 = in.Load(cc(0, k, 2), d.in_fwd);
    const V cr2 = K::Add(c1, c2);
    out.Store(ch(0, 0, k), d.out_fwd, K::Add(c0, cr2));
    out.Store(ch(ido - 1, 1, k), d.out_fwd, K::Add(c0, K::Mul(taur, cr2)));
    out.Store(ch(0, 2, k), d.out_fwd, K::Mul(taui, K::Sub(c2, c1)));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, ido, 3 * ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C c0 = Point<K>(in, cc(i - 1, k, 0), d.in_fwd);
    const C t1 =
        M::MulConj(Point<K>(in, cc(i - 1, k, 1), d.in_fwd), Twiddle<K>(wa, i - 2, d.twiddle));
    const C t2 =
        M::MulConj(Point<K>(in, cc(i - 1, k, 2), d.in_fwd), Twiddle<K>(wa, ido + i - 2, d.twiddle));
    const V cr2 = K::Add(t1.re, t2.re);
    const V ci2 = K::Add(t1.im, t2.im);
    StorePoint<K>(out, ch(i - 1, 0, k), d.out_fwd, K::Add(c0.re, cr2), K::Add(c0.im, ci2));
    const V tr2 = K::Add(c0.re, K::Mul(taur, cr2));
    const V ti2 = K::Add(c0.im, K::Mul(taur, ci2));
    const V tr3 = K::Mul(taui, K::Sub(t1.im, t2.im));
    const V ti3 = K::Mul(taui, K::Sub(t2.re, t1.re));
    StorePoint<K>(out, ch(i - 1, 2, k), d.out_fwd, K::Add(tr2, tr3), K::Add(ti2, ti3));
    StorePoint<K>(out, ch(ic - 1, 1, k), d.out_rev, K::Sub(tr2, tr3), K::Sub(ti3, ti2));
  });
}

template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealForward4(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  auto cc = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  auto ch = [&](int i, int j, int k) { return i + ido * (j + 4 * k); };
  ForEachK<K::kWidth>(l1, ido, 4 * ido, [&](int k, const Neighbour& d) {
    const V c0 = in.Load(cc(0, k, 0), d.in_fwd);
    const V c1 = in.Load(cc(0, k, 1), d.in_fwd);
    const V c2 = in.Load(cc(0, k, 2), d.in_fwd);
    const V c3 = in.Load(cc(0, k, 3), d.in_fwd);
    const V tr1 = K::Add(c1, c3);
    const V tr2 = K::Add(c0, c2);
    out.Store(ch(0, 0, k), d.out_fwd, K::Add(tr1, tr2));
    out.Store(ch(ido - 1, 3, k), d.out_fwd, K::Sub(tr2, tr1));
    out.Store(ch(ido - 1, 1, k), d.out_fwd, K::Sub(c0, c2));
    out.Store(ch(0, 2, k), d.out_fwd, K::Sub(c3, c1));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, ido, 4 * ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C c0 = Point<K>(in, cc(i - 1, k, 0), d.in_fwd);
    const C t1 =
        M::MulConj(Point<K>(in, cc(i - 1, k, 1), d.in_fwd), Twiddle<K>(wa, i - 2, d.twiddle));
    const C t2 =
        M::MulConj(Point<K>(in, cc(i - 1, k, 2), d.in_fwd), Twiddle<K>(wa, ido + i - 2, d.twiddle));
    const C t3 = M::MulConj(Point<K>(in, cc(i - 1, k, 3), d.in_fwd),
                            Twiddle<K>(wa, 2 * ido + i - 2, d.twiddle));
    const C s02 = M::Add(c0, t2);
    const C d02 = M::Sub(c0, t2);
    const C s13 = M::Add(t1, t3);
    const C d31 = M::Sub(t3, t1);
    StorePoint<K>(out, ch(i - 1, 0, k), d.out_fwd, K::Add(s02.re, s13.re), K::Add(s02.im, s13.im));
    StorePoint<K>(out, ch(ic - 1, 3, k), d.out_rev, K::Sub(s02.re, s13.re), K::Sub(s13.im, s02.im));
    StorePoint<K>(out, ch(i - 1, 2, k), d.out_fwd, K::Sub(d02.re, d31.im), K::Add(d02.im, d31.re));
    StorePoint<K>(out, ch(ic - 1, 1, k), d.out_rev, K::Add(d02.re, d31.im), K::Sub(d31.re, d02.im));
  });
  if (ido & 1)
    return;
  const V h = K::Splat(kHalfSqrt2);
  const V minus_h = K::Splat(-kHalfSqrt2);
  ForEachK<K::kWidth>(l1, ido, 4 * ido, [&](int k, const Neighbour& d) {
    const V r0 = in.Load(cc(ido - 1, k, 0), d.in_fwd);
    const V r1 = in.Load(cc(ido - 1, k, 1), d.in_fwd);
    const V r2 = in.Load(cc(ido - 1, k, 2), d.in_fwd);
    const V r3 = in.Load(cc(ido - 1, k, 3), d.in_fwd);
    const V ti1 = K::Mul(minus_h, K::Add(r1, r3));
    const V tr1 = K::Mul(h, K::Sub(r1, r3));
    out.Store(ch(ido - 1, 0, k), d.out_fwd, K::Add(r0, tr1));
    out.Store(ch(ido - 1, 2, k), d.out_fwd, K::Sub(r0, tr1));
    out.Store(ch(0, 1, k), d.out_fwd, K::Sub(ti1, r2));
    out.Store(ch(0, 3, k), d.out_fwd, K::Add(ti1, r2));
  });
}

// ido is odd here (the 5s come last in the factor order).
template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealForward5(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  const V tr11 = K::Splat(kCos72);
  const V ti11 = K::Splat(kSin72);
  const V tr12 = K::Splat(kCos144);
  const V ti12 = K::Splat(kSin144);
  auto cc = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  auto ch = [&](int i, int j, int k) { return i + ido * (j + 5 * k); };
  ForEachK<K::kWidth>(l1, ido, 5 * ido, [&](int k, const Neighbour& d) {
    const V c0 = in.Load(cc(0, k, 0), d.in_fwd);
    const V c1 = in.Load(cc(0, k, 1), d.in_fwd);
    const V c2 = in.Load(cc(0, k, 2), d.in_fwd);
    const V c3 = in.Load(cc(0, k, 3), d.in_fwd);
    const V c4 = in.Load(cc(0, k, 4), d.in_fwd);
    const V cr2 = K::Add(c4, c1);
    const V ci5 = K::Sub(c4, c1);
    const V cr3 = K::Add(c3, c2);
    const V ci4 = K::Sub(c3, c2);
    out.Store(ch(0, 0, k), d.out_fwd, K::Add(K::Add(c0, cr2), cr3));
    out.Store(ch(ido - 1, 1, k), d.out_fwd,
              K::Add(K::Add(c0, K::Mul(tr11, cr2)), K::Mul(tr12, cr3)));
    out.Store(ch(0, 2, k), d.out_fwd, K::Add(K::Mul(ti11, ci5), K::Mul(ti12, ci4)));
    out.Store(ch(ido - 1, 3, k), d.out_fwd,
              K::Add(K::Add(c0, K::Mul(tr12, cr2)), K::Mul(tr11, cr3)));
    out.Store(ch(0, 4, k), d.out_fwd, K::Sub(K::Mul(ti12, ci5), K::Mul(ti11, ci4)));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, ido, 5 * ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C c0 = Point<K>(in, cc(i - 1, k, 0), d.in_fwd);
    C t[5];
#pragma GCC unroll 4
    for (int j = 1; j < 5; ++j) {
      const int w = (j - 1) * ido + i - 2;
      t[j] = M::MulConj(Point<K>(in, cc(i - 1, k, j), d.in_fwd), Twiddle<K>(wa, w, d.twiddle));
    }
    const C s14 = M::Add(t[1], t[4]);
    const C d41 = M::Sub(t[4], t[1]);
    const C s23 = M::Add(t[2], t[3]);
    const C d32 = M::Sub(t[3], t[2]);
    StorePoint<K>(out, ch(i - 1, 0, k), d.out_fwd, K::Add(K::Add(c0.re, s14.re), s23.re),
                  K::Add(K::Add(c0.im, s14.im), s23.im));
    const C b1 = M::Add(M::Add(c0, M::Scale(s14, tr11)), M::Scale(s23, tr12));
    const C b2 = M::Add(M::Add(c0, M::Scale(s14, tr12)), M::Scale(s23, tr11));
    const C q1 = M::Add(M::Scale(d41, ti11), M::Scale(d32, ti12));
    const C q2 = M::Sub(M::Scale(d41, ti12), M::Scale(d32, ti11));
    StorePoint<K>(out, ch(i - 1, 2, k), d.out_fwd, K::Sub(b1.re, q1.im), K::Add(b1.im, q1.re));
    StorePoint<K>(out, ch(ic - 1, 1, k), d.out_rev, K::Add(b1.re, q1.im), K::Sub(q1.re, b1.im));
    StorePoint<K>(out, ch(i - 1, 4, k), d.out_fwd, K::Sub(b2.re, q2.im), K::Add(b2.im, q2.re));
    StorePoint<K>(out, ch(ic - 1, 3, k), d.out_rev, K::Add(b2.re, q2.im), K::Sub(q2.re, b2.im));
  });
}

// ---------------------------------------------------------------------------
// Real backward passes, the inverses of the forward ones times p:
// cc(i, j, k) = in[i + ido (j + p k)], ch(i, k, j) = out[i + ido (k + l1 j)],
// the twiddles applied as exp(+i angle).

template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealBackward2(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  auto cc = [&](int i, int j, int k) { return i + ido * (j + 2 * k); };
  auto ch = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  ForEachK<K::kWidth>(l1, 2 * ido, ido, [&](int k, const Neighbour& d) {
    const V y0 = in.Load(cc(0, 0, k), d.in_fwd);
    const V yn = in.Load(cc(ido - 1, 1, k), d.in_fwd);
    out.Store(ch(0, k, 0), d.out_fwd, K::Add(y0, yn));
    out.Store(ch(0, k, 1), d.out_fwd, K::Sub(y0, yn));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, 2 * ido, ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C a = Point<K>(in, cc(i - 1, 0, k), d.in_fwd);
    const C b = Point<K>(in, cc(ic - 1, 1, k), d.in_rev);
    StorePoint<K>(out, ch(i - 1, k, 0), d.out_fwd, K::Add(a.re, b.re), K::Sub(a.im, b.im));
    const C t1 = M::Mul({K::Sub(a.re, b.re), K::Add(a.im, b.im)}, Twiddle<K>(wa, i - 2, d.twiddle));
    StorePoint<K>(out, ch(i - 1, k, 1), d.out_fwd, t1.re, t1.im);
  });
  if (ido & 1)
    return;
  ForEachK<K::kWidth>(l1, 2 * ido, ido, [&](int k, const Neighbour& d) {
    const V r = in.Load(cc(ido - 1, 0, k), d.in_fwd);
    const V q = in.Load(cc(0, 1, k), d.in_fwd);
    out.Store(ch(ido - 1, k, 0), d.out_fwd, K::Add(r, r));
    out.Store(ch(ido - 1, k, 1), d.out_fwd, K::Negate(K::Add(q, q)));
  });
}

template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealBackward3(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  const V taur = K::Splat(kMinusHalf);
  const V taui = K::Splat(kHalfSqrt3);
  auto cc = [&](int i, int j, int k) { return i + ido * (j + 3 * k); };
  auto ch = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  ForEachK<K::kWidth>(l1, 3 * ido, ido, [&](int k, const Neighbour& d) {
    const V y0 = in.Load(cc(0, 0, k), d.in_fwd);
    const V y1r = in.Load(cc(ido - 1, 1, k), d.in_fwd);
    const V y1i = in.Load(cc(0, 2, k), d.in_fwd);
    const V tr2 = K::Add(y1r, y1r);
    const V cr2 = K::Add(y0, K::Mul(taur, tr2));
    const V ci3 = K::Mul(taui, K::Add(y1i, y1i));
    out.Store(ch(0, k, 0), d.out_fwd, K::Add(y0, tr2));
    out.Store(ch(0, k, 1), d.out_fwd, K::Sub(cr2, ci3));
    out.Store(ch(0, k, 2), d.out_fwd, K::Add(cr2, ci3));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, 3 * ido, ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C y0 = Point<K>(in, cc(i - 1, 0, k), d.in_fwd);
    const C z1 = Point<K>(in, cc(i - 1, 2, k), d.in_fwd);
    const C z2 = Point<K>(in, cc(ic - 1, 1, k), d.in_rev);
    const V tr2 = K::Add(z1.re, z2.re);
    const V ti2 = K::Sub(z1.im, z2.im);
    StorePoint<K>(out, ch(i - 1, k, 0), d.out_fwd, K::Add(y0.re, tr2), K::Add(y0.im, ti2));
    const V cr2 = K::Add(y0.re, K::Mul(taur, tr2));
    const V ci2 = K::Add(y0.im, K::Mul(taur, ti2));
    const V cr3 = K::Mul(taui, K::Sub(z1.re, z2.re));
    const V ci3 = K::Mul(taui, K::Add(z1.im, z2.im));
    const C t1 = M::Mul({K::Sub(cr2, ci3), K::Add(ci2, cr3)}, Twiddle<K>(wa, i - 2, d.twiddle));
    const C t2 =
        M::Mul({K::Add(cr2, ci3), K::Sub(ci2, cr3)}, Twiddle<K>(wa, ido + i - 2, d.twiddle));
    StorePoint<K>(out, ch(i - 1, k, 1), d.out_fwd, t1.re, t1.im);
    StorePoint<K>(out, ch(i - 1, k, 2), d.out_fwd, t2.re, t2.im);
  });
}

template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealBackward4(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  auto cc = [&](int i, int j, int k) { return i + ido * (j + 4 * k); };
  auto ch = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  ForEachK<K::kWidth>(l1, 4 * ido, ido, [&](int k, const Neighbour& d) {
    const V y0 = in.Load(cc(0, 0, k), d.in_fwd);
    const V y1r = in.Load(cc(ido - 1, 1, k), d.in_fwd);
    const V y1i = in.Load(cc(0, 2, k), d.in_fwd);
    const V y2 = in.Load(cc(ido - 1, 3, k), d.in_fwd);
    const V tr1 = K::Sub(y0, y2);
    const V tr2 = K::Add(y0, y2);
    const V tr3 = K::Add(y1r, y1r);
    const V tr4 = K::Add(y1i, y1i);
    out.Store(ch(0, k, 0), d.out_fwd, K::Add(tr2, tr3));
    out.Store(ch(0, k, 1), d.out_fwd, K::Sub(tr1, tr4));
    out.Store(ch(0, k, 2), d.out_fwd, K::Sub(tr2, tr3));
    out.Store(ch(0, k, 3), d.out_fwd, K::Add(tr1, tr4));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, 4 * ido, ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C z0 = Point<K>(in, cc(i - 1, 0, k), d.in_fwd);
    const C z1 = Point<K>(in, cc(i - 1, 2, k), d.in_fwd);
    const C z2 = Point<K>(in, cc(ic - 1, 3, k), d.in_rev);
    const C z3 = Point<K>(in, cc(ic - 1, 1, k), d.in_rev);
    const C s02 = {K::Add(z0.re, z2.re), K::Sub(z0.im, z2.im)};
    const C d02 = {K::Sub(z0.re, z2.re), K::Add(z0.im, z2.im)};
    const C s13 = {K::Add(z1.re, z3.re), K::Sub(z1.im, z3.im)};
    const C d13 = {K::Sub(z1.re, z3.re), K::Add(z1.im, z3.im)};
    StorePoint<K>(out, ch(i - 1, k, 0), d.out_fwd, K::Add(s02.re, s13.re), K::Add(s02.im, s13.im));
    const C t1 =
        M::Mul({K::Sub(d02.re, d13.im), K::Add(d02.im, d13.re)}, Twiddle<K>(wa, i - 2, d.twiddle));
    const C t2 = M::Mul(M::Sub(s02, s13), Twiddle<K>(wa, ido + i - 2, d.twiddle));
    const C t3 = M::Mul({K::Add(d02.re, d13.im), K::Sub(d02.im, d13.re)},
                        Twiddle<K>(wa, 2 * ido + i - 2, d.twiddle));
    StorePoint<K>(out, ch(i - 1, k, 1), d.out_fwd, t1.re, t1.im);
    StorePoint<K>(out, ch(i - 1, k, 2), d.out_fwd, t2.re, t2.im);
    StorePoint<K>(out, ch(i - 1, k, 3), d.out_fwd, t3.re, t3.im);
  });
  if (ido & 1)
    return;
  const V sqrt2 = K::Splat(kSqrt2);
  const V minus_sqrt2 = K::Splat(-kSqrt2);
  ForEachK<K::kWidth>(l1, 4 * ido, ido, [&](int k, const Neighbour& d) {
    const V a0 = in.Load(cc(ido - 1, 0, k), d.in_fwd);
    const V b0 = in.Load(cc(0, 1, k), d.in_fwd);
    const V a1 = in.Load(cc(ido - 1, 2, k), d.in_fwd);
    const V b1 = in.Load(cc(0, 3, k), d.in_fwd);
    const V ti1 = K::Add(b0, b1);
    const V ti2 = K::Sub(b1, b0);
    const V tr1 = K::Sub(a0, a1);
    const V tr2 = K::Add(a0, a1);
    out.Store(ch(ido - 1, k, 0), d.out_fwd, K::Add(tr2, tr2));
    out.Store(ch(ido - 1, k, 1), d.out_fwd, K::Mul(sqrt2, K::Sub(tr1, ti1)));
    out.Store(ch(ido - 1, k, 2), d.out_fwd, K::Add(ti2, ti2));
    out.Store(ch(ido - 1, k, 3), d.out_fwd, K::Mul(minus_sqrt2, K::Add(tr1, ti1)));
  });
}

template <class K, class In, class Out>
ZEL_FFT_FLATTEN void RealBackward5(In in, Out out, int ido, int l1, const float* wa) {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  const V tr11 = K::Splat(kCos72);
  const V ti11 = K::Splat(kSin72);
  const V tr12 = K::Splat(kCos144);
  const V ti12 = K::Splat(kSin144);
  auto cc = [&](int i, int j, int k) { return i + ido * (j + 5 * k); };
  auto ch = [&](int i, int k, int j) { return i + ido * (k + l1 * j); };
  ForEachK<K::kWidth>(l1, 5 * ido, ido, [&](int k, const Neighbour& d) {
    const V y0 = in.Load(cc(0, 0, k), d.in_fwd);
    const V y1r = in.Load(cc(ido - 1, 1, k), d.in_fwd);
    const V y1i = in.Load(cc(0, 2, k), d.in_fwd);
    const V y2r = in.Load(cc(ido - 1, 3, k), d.in_fwd);
    const V y2i = in.Load(cc(0, 4, k), d.in_fwd);
    const V tr2 = K::Add(y1r, y1r);
    const V tr3 = K::Add(y2r, y2r);
    const V ti5 = K::Add(y1i, y1i);
    const V ti4 = K::Add(y2i, y2i);
    out.Store(ch(0, k, 0), d.out_fwd, K::Add(K::Add(y0, tr2), tr3));
    const V cr2 = K::Add(K::Add(y0, K::Mul(tr11, tr2)), K::Mul(tr12, tr3));
    const V cr3 = K::Add(K::Add(y0, K::Mul(tr12, tr2)), K::Mul(tr11, tr3));
    const V ci5 = K::Add(K::Mul(ti11, ti5), K::Mul(ti12, ti4));
    const V ci4 = K::Sub(K::Mul(ti12, ti5), K::Mul(ti11, ti4));
    out.Store(ch(0, k, 1), d.out_fwd, K::Sub(cr2, ci5));
    out.Store(ch(0, k, 2), d.out_fwd, K::Sub(cr3, ci4));
    out.Store(ch(0, k, 3), d.out_fwd, K::Add(cr3, ci4));
    out.Store(ch(0, k, 4), d.out_fwd, K::Add(cr2, ci5));
  });
  ForEachHalfComplexPair<K::kWidth>(ido, l1, 5 * ido, ido, [&](int k, int i, const auto& d) {
    const int ic = ido - i;
    const C y0 = Point<K>(in, cc(i - 1, 0, k), d.in_fwd);
    const C z1 = Point<K>(in, cc(i - 1, 2, k), d.in_fwd);
    const C z2 = Point<K>(in, cc(i - 1, 4, k), d.in_fwd);
    const C z3 = Point<K>(in, cc(ic - 1, 3, k), d.in_rev);
    const C z4 = Point<K>(in, cc(ic - 1, 1, k), d.in_rev);
    const C s14 = {K::Add(z1.re, z4.re), K::Sub(z1.im, z4.im)};
    const C d14 = {K::Sub(z1.re, z4.re), K::Add(z1.im, z4.im)};
    const C s23 = {K::Add(z2.re, z3.re), K::Sub(z2.im, z3.im)};
    const C d23 = {K::Sub(z2.re, z3.re), K::Add(z2.im, z3.im)};
    StorePoint<K>(out, ch(i - 1, k, 0), d.out_fwd, K::Add(K::Add(y0.re, s14.re), s23.re),
                  K::Add(K::Add(y0.im, s14.im), s23.im));
    const C b1 = M::Add(M::Add(y0, M::Scale(s14, tr11)), M::Scale(s23, tr12));
    const C b2 = M::Add(M::Add(y0, M::Scale(s14, tr12)), M::Scale(s23, tr11));
    const C q1 = M::Add(M::Scale(d14, ti11), M::Scale(d23, ti12));
    const C q2 = M::Sub(M::Scale(d14, ti12), M::Scale(d23, ti11));
    C t[5];
    t[1] = {K::Sub(b1.re, q1.im), K::Add(b1.im, q1.re)};
    t[4] = {K::Add(b1.re, q1.im), K::Sub(b1.im, q1.re)};
    t[2] = {K::Sub(b2.re, q2.im), K::Add(b2.im, q2.re)};
    t[3] = {K::Add(b2.re, q2.im), K::Sub(b2.im, q2.re)};
#pragma GCC unroll 4
    for (int j = 1; j < 5; ++j) {
      const int w = (j - 1) * ido + i - 2;
      const C y = M::Mul(t[j], Twiddle<K>(wa, w, d.twiddle));
      StorePoint<K>(out, ch(i - 1, k, j), d.out_fwd, y.re, y.im);
    }
  });
}

// ---------------------------------------------------------------------------
// Complex passes, radix p with sign -1 (forward) or +1 (backward): the
// points cc(i, j, k) = in[i + ido (j + p k)] for j < p go through a DFT of p
// points; output m, times exp(sign 2 pi i m l1 i / n), goes to ch(i, k, m) =
// out[i + ido (k + l1 m)]. A point is two vectors (real parts, imaginary
// parts); the twiddle of output m at point i is the pair at
// wa[2 ((m-1) ido + i)], whose first entry (i = 0) is (1, 0) and is not
// multiplied.

template <class K, bool kBackward>
struct ComplexButterfly {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;
  // -i a forward, +i a backward.
  static inline C Rotate(C a) {
    return kBackward ? C{K::Negate(a.im), a.re} : C{a.im, K::Negate(a.re)};
  }
  // b + rotate(a) and b - rotate(a) without negations.
  static inline void AddRotated(C b, C a, C* plus, C* minus) {
    if (kBackward) {
      *plus = {K::Sub(b.re, a.im), K::Add(b.im, a.re)};
      *minus = {K::Add(b.re, a.im), K::Sub(b.im, a.re)};
    } else {
      *plus = {K::Add(b.re, a.im), K::Sub(b.im, a.re)};
      *minus = {K::Sub(b.re, a.im), K::Add(b.im, a.re)};
    }
  }
  static inline void Run2(const C* a, C* y) {
    y[0] = M::Add(a[0], a[1]);
    y[1] = M::Sub(a[0], a[1]);
  }
  static inline void Run3(const C* a, C* y) {
    const C s = M::Add(a[1], a[2]);
    y[0] = M::Add(a[0], s);
    const C base = M::Add(a[0], M::Scale(s, K::Splat(kMinusHalf)));
    const C r = M::Scale(M::Sub(a[1], a[2]), K::Splat(kHalfSqrt3));
    AddRotated(base, r, &y[1], &y[2]);
  }
  static inline void Run4(const C* a, C* y) {
    const C s02 = M::Add(a[0], a[2]);
    const C d02 = M::Sub(a[0], a[2]);
    const C s13 = M::Add(a[1], a[3]);
    const C d13 = M::Sub(a[1], a[3]);
    y[0] = M::Add(s02, s13);
    y[2] = M::Sub(s02, s13);
    AddRotated(d02, d13, &y[1], &y[3]);
  }
  static inline void Run5(const C* a, C* y) {
    const V tr11 = K::Splat(kCos72);
    const V ti11 = K::Splat(kSin72);
    const V tr12 = K::Splat(kCos144);
    const V ti12 = K::Splat(kSin144);
    const C s14 = M::Add(a[1], a[4]);
    const C d14 = M::Sub(a[1], a[4]);
    const C s23 = M::Add(a[2], a[3]);
    const C d23 = M::Sub(a[2], a[3]);
    y[0] = M::Add(M::Add(a[0], s14), s23);
    const C b1 = M::Add(M::Add(a[0], M::Scale(s14, tr11)), M::Scale(s23, tr12));
    const C b2 = M::Add(M::Add(a[0], M::Scale(s14, tr12)), M::Scale(s23, tr11));
    const C q1 = M::Add(M::Scale(d14, ti11), M::Scale(d23, ti12));
    const C q2 = M::Sub(M::Scale(d14, ti12), M::Scale(d23, ti11));
    AddRotated(b1, q1, &y[1], &y[4]);
    AddRotated(b2, q2, &y[2], &y[3]);
  }
  template <int P>
  static inline void Run(const C* a, C* y) {
    if (P == 2)
      Run2(a, y);
    else if (P == 3)
      Run3(a, y);
    else if (P == 4)
      Run4(a, y);
    else
      Run5(a, y);
  }
};

template <int P, class K, bool kBackward, class In, class Out>
ZEL_FFT_FLATTEN void ComplexPass(In in, Out out, int ido, int l1, const float* wa) {
  using C = Cx<K>;
  using M = Math<K>;
  using B = ComplexButterfly<K, kBackward>;
  const int in_step = 2 * P * ido;  // vectors from one k to the next
  const int out_step = 2 * ido;
  auto butterfly = [&](int k, int i, const auto& d, auto twiddled) {
    C a[P];
    C y[P];
#pragma GCC unroll 5
    for (int j = 0; j < P; ++j) {
      a[j] = Point<K>(in, 2 * (i + ido * (j + P * k)), d.in_fwd);
    }
    B::template Run<P>(a, y);
#pragma GCC unroll 5
    for (int m = 0; m < P; ++m) {
      if (decltype(twiddled)::value && m > 0) {
        const int w = 2 * ((m - 1) * ido + i);
        const C t = Twiddle<K>(wa, w, d.twiddle);
        y[m] = kBackward ? M::Mul(y[m], t) : M::MulConj(y[m], t);
      }
      StorePoint<K>(out, 2 * (i + ido * (k + l1 * m)), d.out_fwd, y[m].re, y[m].im);
    }
  };
  ForEachK<K::kWidth>(l1, in_step, out_step,
                      [&](int k, const Neighbour& d) { butterfly(k, 0, d, std::false_type{}); });
  ForEachComplexPoint<K::kWidth>(ido, l1, in_step, out_step, [&](int k, int i, const auto& d) {
    butterfly(k, i, d, std::true_type{});
  });
}

// ---------------------------------------------------------------------------
// The stages of a setup: per pass in factor order, its radix, l1 (the
// product of the factors before it), ido (the product of those after it)
// and the offset of its twiddles in the pass table. Multiplications only:
// transforms divide nothing.
struct Stages {
  int count;
  int radix[kMaxFactors];
  int l1[kMaxFactors];
  int ido[kMaxFactors];
  int offset[kMaxFactors];
};

template <class K>
struct Engine {
  using V = typename K::V;
  using C = Cx<K>;
  using M = Math<K>;

  static void Shape(const ZelFftEngineSetup* setup, Stages* stages) {
    const int count = setup->factors[1];
    stages->count = count;
    int product = 1;
    for (int s = 0; s < count; ++s) {
      stages->radix[s] = setup->factors[2 + s];
      stages->l1[s] = product;
      product *= stages->radix[s];
    }
    int after = 1;
    for (int s = count - 1; s >= 0; --s) {
      stages->ido[s] = after;
      after *= stages->radix[s];
    }
    // A real pass's table holds ido floats per factor j > 0; a complex
    // pass's ido cosine-sine pairs.
    const int per_point = setup->kind == kFftReal ? 1 : 2;
    int offset = 0;
    for (int s = 0; s < count; ++s) {
      stages->offset[s] = offset;
      offset += per_point * (stages->radix[s] - 1) * stages->ido[s];
    }
  }

  template <class In, class Out>
  static void RealForwardPass(int radix, In in, Out out, int ido, int l1, const float* wa) {
    switch (radix) {
      case 2:
        RealForward2<K>(in, out, ido, l1, wa);
        break;
      case 3:
        RealForward3<K>(in, out, ido, l1, wa);
        break;
      case 4:
        RealForward4<K>(in, out, ido, l1, wa);
        break;
      default:
        RealForward5<K>(in, out, ido, l1, wa);
        break;
    }
  }

  template <class In, class Out>
  static void RealBackwardPass(int radix, In in, Out out, int ido, int l1, const float* wa) {
    switch (radix) {
      case 2:
        RealBackward2<K>(in, out, ido, l1, wa);
        break;
      case 3:
        RealBackward3<K>(in, out, ido, l1, wa);
        break;
      case 4:
        RealBackward4<K>(in, out, ido, l1, wa);
        break;
      default:
        RealBackward5<K>(in, out, ido, l1, wa);
        break;
    }
  }

  template <bool kBackward, class In, class Out>
  static void ComplexStage(int radix, In in, Out out, int ido, int l1, const float* wa) {
    switch (radix) {
      case 2:
        ComplexPass<2, K, kBackward>(in, out, ido, l1, wa);
        break;
      case 3:
        ComplexPass<3, K, kBackward>(in, out, ido, l1, wa);
        break;
      case 4:
        ComplexPass<4, K, kBackward>(in, out, ido, l1, wa);
        break;
      default:
        ComplexPass<5, K, kBackward>(in, out, ido, l1, wa);
        break;
    }
  }

  // The twiddles of lane j (1 .. 3) for block b.
  static inline void LaneTwiddle(const float* lane_twiddles,
                                 int b,
                                 int j,
                                 int delta,
                                 V* wr,
                                 V* wi) {
    const float* p = lane_twiddles + 24 * b + 8 * (j - 1);
    *wr = K::Quad(p, delta);
    *wi = K::Quad(p + 4, delta);
  }

  // ---- Real kind: lane combination and its inverse.

  // Block b of the forward combination: the four lanes' bins 4b + s (s =
  // 0 .. 3) at half-complex positions 8b + 2s - 1 (real) and 8b + 2s
  // (imaginary). Block 0 reads its first column from the lanes' DC (0) and
  // Nyquist (n - 1) vectors; that column is replaced afterwards.
  template <class In, class Out>
  static inline void CombineRealBlock(In in,
                                      Out out,
                                      int n,
                                      int b,
                                      int has_next,
                                      const float* lane_twiddles) {
    const int delta = 8 * has_next;
    V re[4];
    V im[4];
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
      const bool edge = b == 0 && s == 0;
      re[s] = in.Load(edge ? 0 : 8 * b + 2 * s - 1, delta);
      im[s] = in.Load(edge ? n - 1 : 8 * b + 2 * s, delta);
    }
    K::Transpose(&re[0], &re[1], &re[2], &re[3]);
    K::Transpose(&im[0], &im[1], &im[2], &im[3]);
    C lane[4];
    lane[0] = {re[0], im[0]};
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      V wr, wi;
      LaneTwiddle(lane_twiddles, b, j, 24 * has_next, &wr, &wi);
      lane[j] = M::Mul({re[j], im[j]}, wr, wi);
    }
    const C s02 = M::Add(lane[0], lane[2]);
    const C d02 = M::Sub(lane[0], lane[2]);
    const C s13 = M::Add(lane[1], lane[3]);
    const C d31 = M::Sub(lane[3], lane[1]);
    const int at = 8 * b;
    out.Store(at, delta, K::Add(s02.re, s13.re));
    out.Store(at + 1, delta, K::Add(s02.im, s13.im));
    out.Store(at + 2, delta, K::Sub(d02.re, d31.im));
    out.Store(at + 3, delta, K::Add(d02.im, d31.re));
    out.Store(at + 4, delta, K::Sub(s02.re, s13.re));
    out.Store(at + 5, delta, K::Sub(s13.im, s02.im));
    out.Store(at + 6, delta, K::Add(d02.re, d31.im));
    out.Store(at + 7, delta, K::Sub(d31.re, d02.im));
  }

  template <class In, class Out>
  ZEL_FFT_FLATTEN static void CombineRealForward(In in,
                                                 Out out,
                                                 int n,
                                                 const float* lane_twiddles) {
    const int blocks = n / 8;
    CombineRealBlock(in, out, n, 0, 0, lane_twiddles);
    ForEachBlock<K::kWidth>(1, blocks, [&](int b, int has_next) {
      CombineRealBlock(in, out, n, b, has_next, lane_twiddles);
    });
    for (int t = 0; t < In::kTransforms; ++t) {
      float column[8];
      ZelFftEngine_FirstColumnForward(in.Lanes(t, 0), in.Lanes(t, n - 1), column);
      for (int v = 0; v < 8; ++v)
        out.Lanes(t, v)[0] = column[v];
    }
  }

  template <class In, class Out>
  static inline void SplitRealBlock(In in,
                                    Out out,
                                    int n,
                                    int b,
                                    int has_next,
                                    const float* lane_twiddles) {
    const int delta = 8 * has_next;
    const int at = 8 * b;
    const V z0r = in.Load(at, delta);
    const V z0i = in.Load(at + 1, delta);
    const V z1r = in.Load(at + 2, delta);
    const V z1i = in.Load(at + 3, delta);
    const V z2r = in.Load(at + 4, delta);
    const V z2i = in.Load(at + 5, delta);
    const V z3r = in.Load(at + 6, delta);
    const V z3i = in.Load(at + 7, delta);
    const C s02 = {K::Add(z0r, z2r), K::Sub(z0i, z2i)};
    const C d02 = {K::Sub(z0r, z2r), K::Add(z0i, z2i)};
    const C s13 = {K::Add(z1r, z3r), K::Sub(z1i, z3i)};
    const C d13 = {K::Sub(z1r, z3r), K::Add(z1i, z3i)};
    C lane[4];
    lane[0] = M::Add(s02, s13);
    lane[1] = {K::Sub(d02.re, d13.im), K::Add(d02.im, d13.re)};
    lane[2] = M::Sub(s02, s13);
    lane[3] = {K::Add(d02.re, d13.im), K::Sub(d02.im, d13.re)};
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      V wr, wi;
      LaneTwiddle(lane_twiddles, b, j, 24 * has_next, &wr, &wi);
      lane[j] = M::MulConj(lane[j], wr, wi);
    }
    V re[4] = {lane[0].re, lane[1].re, lane[2].re, lane[3].re};
    V im[4] = {lane[0].im, lane[1].im, lane[2].im, lane[3].im};
    K::Transpose(&re[0], &re[1], &re[2], &re[3]);
    K::Transpose(&im[0], &im[1], &im[2], &im[3]);
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
      const bool edge = b == 0 && s == 0;
      out.Store(edge ? 0 : 8 * b + 2 * s - 1, delta, re[s]);
      out.Store(edge ? n - 1 : 8 * b + 2 * s, delta, im[s]);
    }
  }

  // The inverse of CombineRealForward, scaled by 4.
  template <class In, class Out>
  ZEL_FFT_FLATTEN static void SplitRealBackward(In in, Out out, int n, const float* lane_twiddles) {
    const int blocks = n / 8;
    SplitRealBlock(in, out, n, 0, 0, lane_twiddles);
    ForEachBlock<K::kWidth>(1, blocks, [&](int b, int has_next) {
      SplitRealBlock(in, out, n, b, has_next, lane_twiddles);
    });
    for (int t = 0; t < In::kTransforms; ++t) {
      float column[8];
      for (int v = 0; v < 8; ++v)
        column[v] = in.Lanes(t, v)[0];
      ZelFftEngine_FirstColumnBackward(column, out.Lanes(t, 0), out.Lanes(t, n - 1));
    }
  }

  // ---- Complex kind: lane combination and its inverse. Point 4b + s holds
  // the lanes' bin 4b + s; internal vector pair 4b + m receives bins 4b + s
  // + n m.

  template <class In, class Out>
  static inline void CombineComplexBlock(In in,
                                         Out out,
                                         int b,
                                         int has_next,
                                         const float* lane_twiddles) {
    const int delta = 8 * has_next;
    const int at = 8 * b;
    V re[4];
    V im[4];
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
      re[s] = in.Load(at + 2 * s, delta);
      im[s] = in.Load(at + 2 * s + 1, delta);
    }
    K::Transpose(&re[0], &re[1], &re[2], &re[3]);
    K::Transpose(&im[0], &im[1], &im[2], &im[3]);
    C lane[4];
    lane[0] = {re[0], im[0]};
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      V wr, wi;
      LaneTwiddle(lane_twiddles, b, j, 24 * has_next, &wr, &wi);
      lane[j] = M::Mul({re[j], im[j]}, wr, wi);
    }
    C y[4];
    ComplexButterfly<K, false>::Run4(lane, y);
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      out.Store(at + 2 * m, delta, y[m].re);
      out.Store(at + 2 * m + 1, delta, y[m].im);
    }
  }

  template <class In, class Out>
  ZEL_FFT_FLATTEN static void CombineComplexForward(In in,
                                                    Out out,
                                                    int n,
                                                    const float* lane_twiddles) {
    const int blocks = n / 4;
    ForEachBlock<K::kWidth>(0, blocks, [&](int b, int has_next) {
      CombineComplexBlock(in, out, b, has_next, lane_twiddles);
    });
  }

  template <class In, class Out>
  static inline void SplitComplexBlock(In in,
                                       Out out,
                                       int b,
                                       int has_next,
                                       const float* lane_twiddles) {
    const int delta = 8 * has_next;
    const int at = 8 * b;
    C y[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m)
      y[m] = {in.Load(at + 2 * m, delta), in.Load(at + 2 * m + 1, delta)};
    C lane[4];
    ComplexButterfly<K, true>::Run4(y, lane);
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      V wr, wi;
      LaneTwiddle(lane_twiddles, b, j, 24 * has_next, &wr, &wi);
      lane[j] = M::MulConj(lane[j], wr, wi);
    }
    V re[4] = {lane[0].re, lane[1].re, lane[2].re, lane[3].re};
    V im[4] = {lane[0].im, lane[1].im, lane[2].im, lane[3].im};
    K::Transpose(&re[0], &re[1], &re[2], &re[3]);
    K::Transpose(&im[0], &im[1], &im[2], &im[3]);
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
      out.Store(at + 2 * s, delta, re[s]);
      out.Store(at + 2 * s + 1, delta, im[s]);
    }
  }

  // The inverse of CombineComplexForward, scaled by 4.
  template <class In, class Out>
  ZEL_FFT_FLATTEN static void SplitComplexBackward(In in,
                                                   Out out,
                                                   int n,
                                                   const float* lane_twiddles) {
    const int blocks = n / 4;
    ForEachBlock<K::kWidth>(0, blocks, [&](int b, int has_next) {
      SplitComplexBlock(in, out, b, has_next, lane_twiddles);
    });
  }

  // ---- Data movement, one vector pair at a time.

  // Forward: internal to ordered; backward: ordered to internal (real kind).
  template <class In, class Out>
  ZEL_FFT_FLATTEN static void ReorderReal(In in, Out out, int n, ZelFftDirection direction) {
    const int blocks = n / 8;
    const int quarter = n / 4;  // ordered groups of four bins in n bins
    for (int b = 0; b < blocks; ++b) {
      const int at = 8 * b;
      // Slots 2 and 3 run downwards: group G holds lane 0 of block b + 1
      // (block 0 after the last) and lanes 3, 2, 1 of block b.
      const int next = b + 1 < blocks ? 8 * (b + 1) : 0;
      const int group3 = quarter - 1 - b;
      const int group2 = 2 * quarter - 1 - b;
      if (direction == kFftForward) {
        V lo, hi;
        K::Interleave(in.Load(at, 0), in.Load(at + 1, 0), &lo, &hi);
        out.Store(2 * b, 0, lo);
        out.Store(2 * b + 1, 0, hi);
        K::Interleave(in.Load(at + 2, 0), in.Load(at + 3, 0), &lo, &hi);
        out.Store(2 * (quarter + b), 0, lo);
        out.Store(2 * (quarter + b) + 1, 0, hi);
        for (int slot = 2; slot < 4; ++slot) {
          const int group = slot == 2 ? group2 : group3;
          V low_pairs, high_pairs, next_pairs, unused;
          K::Interleave(in.Load(at + 2 * slot, 0), in.Load(at + 2 * slot + 1, 0), &low_pairs,
                        &high_pairs);
          K::Interleave(in.Load(next + 2 * slot, 0), in.Load(next + 2 * slot + 1, 0), &next_pairs,
                        &unused);
          out.Store(2 * group, 0, K::LowHigh(next_pairs, high_pairs));
          out.Store(2 * group + 1, 0, K::LowHigh(high_pairs, low_pairs));
        }
      } else {
        V re, im;
        K::Deinterleave(in.Load(2 * b, 0), in.Load(2 * b + 1, 0), &re, &im);
        out.Store(at, 0, re);
        out.Store(at + 1, 0, im);
        K::Deinterleave(in.Load(2 * (quarter + b), 0), in.Load(2 * (quarter + b) + 1, 0), &re, &im);
        out.Store(at + 2, 0, re);
        out.Store(at + 3, 0, im);
        for (int slot = 2; slot < 4; ++slot) {
          const int group = slot == 2 ? group2 : group3;
          // The group after |group|, or the first of the range for block 0.
          const int following = b == 0 ? group - blocks + 1 : group + 1;
          const V low = in.Load(2 * group, 0);
          const V high = in.Load(2 * group + 1, 0);
          K::Deinterleave(K::LowHigh(in.Load(2 * following, 0), high), K::LowHigh(high, low), &re,
                          &im);
          out.Store(at + 2 * slot, 0, re);
          out.Store(at + 2 * slot + 1, 0, im);
        }
      }
    }
  }

  // Complex kind: internal vector pair k = 4b + m <-> ordered group b + m n/4.
  template <class In, class Out>
  ZEL_FFT_FLATTEN static void ReorderComplex(In in, Out out, int n, ZelFftDirection direction) {
    const int quarter = n / 4;
    for (int b = 0; b < quarter; ++b) {
      for (int m = 0; m < 4; ++m) {
        const int internal = 2 * (4 * b + m);
        const int ordered = 2 * (b + m * quarter);
        if (direction == kFftForward) {
          V lo, hi;
          K::Interleave(in.Load(internal, 0), in.Load(internal + 1, 0), &lo, &hi);
          out.Store(ordered, 0, lo);
          out.Store(ordered + 1, 0, hi);
        } else {
          V re, im;
          K::Deinterleave(in.Load(ordered, 0), in.Load(ordered + 1, 0), &re, &im);
          out.Store(internal, 0, re);
          out.Store(internal + 1, 0, im);
        }
      }
    }
  }

  // Complex kind: interleaved values to split vector pairs (forward) and
  // back.
  template <class In, class Out>
  ZEL_FFT_FLATTEN static void ComplexLayout(In in, Out out, int n, ZelFftDirection direction) {
    for (int p = 0; p < 2 * n; p += 2) {
      V a, b;
      if (direction == kFftForward)
        K::Deinterleave(in.Load(p, 0), in.Load(p + 1, 0), &a, &b);
      else
        K::Interleave(in.Load(p, 0), in.Load(p + 1, 0), &a, &b);
      out.Store(p, 0, a);
      out.Store(p + 1, 0, b);
    }
  }
};

// One transform between caller buffers, with buffers of type |Buffer|
// (built from a float pointer). The data movement steps (reorder, complex
// layout) are the baseline build's: they compute nothing, so every build
// may share them.
template <class K, class Buffer>
void TransformOrdered(const ZelFftEngineSetup* setup,
                      const float* input,
                      float* output,
                      float* work,
                      ZelFftDirection direction) {
  using E = Engine<K>;
  Stages stages;
  E::Shape(setup, &stages);
  const int n = setup->factors[0];
  const int passes = stages.count;
  const bool real = setup->kind == kFftReal;
  const float* wa = setup->pass_twiddles;
  const float* lane_twiddles = setup->lane_twiddles;

  // Steps alternate between |output| and |work|, the last one writing
  // |output|; when the first would write over an input that is also the
  // output, they start one buffer later and the result is copied at the
  // end.
  const int steps = passes + (real ? 2 : 3);
  const bool shifted = input == output && ((steps - 1) & 1) == 0;
  int step = 0;
  const float* source = input;
  auto next = [&]() {
    ++step;
    float* target = (((steps - step) & 1) == 0) != shifted ? output : work;
    source = target;
    return target;
  };
  auto from = [&](const float* p) { return Buffer{const_cast<float*>(p)}; };

  if (direction == kFftForward) {
    if (real) {
      for (int s = passes - 1; s >= 0; --s) {
        const float* at = source;
        float* target = next();
        E::RealForwardPass(stages.radix[s], from(at), from(target), stages.ido[s], stages.l1[s],
                           wa + stages.offset[s]);
      }
      const float* at = source;
      float* target = next();
      E::CombineRealForward(from(at), from(target), n, lane_twiddles);
    } else {
      const float* at = source;
      float* target = next();
      ZelFftEngine_ComplexLayout(setup, at, target, kFftForward);
      for (int s = 0; s < passes; ++s) {
        at = source;
        target = next();
        E::template ComplexStage<false>(stages.radix[s], from(at), from(target), stages.ido[s],
                                        stages.l1[s], wa + stages.offset[s]);
      }
      at = source;
      target = next();
      E::CombineComplexForward(from(at), from(target), n, lane_twiddles);
    }
    const float* at = source;
    float* target = next();
    ZelFftEngine_Reorder(setup, at, target, kFftForward);
  } else {
    const float* at = source;
    float* target = next();
    ZelFftEngine_Reorder(setup, at, target, kFftBackward);
    at = source;
    target = next();
    if (real) {
      E::SplitRealBackward(from(at), from(target), n, lane_twiddles);
      for (int s = 0; s < passes; ++s) {
        at = source;
        target = next();
        E::RealBackwardPass(stages.radix[s], from(at), from(target), stages.ido[s], stages.l1[s],
                            wa + stages.offset[s]);
      }
    } else {
      E::SplitComplexBackward(from(at), from(target), n, lane_twiddles);
      for (int s = 0; s < passes; ++s) {
        at = source;
        target = next();
        E::template ComplexStage<true>(stages.radix[s], from(at), from(target), stages.ido[s],
                                       stages.l1[s], wa + stages.offset[s]);
      }
      at = source;
      target = next();
      ZelFftEngine_ComplexLayout(setup, at, target, kFftBackward);
    }
  }
  if (shifted)
    memcpy(output, work, 8 * static_cast<size_t>(setup->vector_count) * sizeof(float));
}

}  // namespace zel_fft_internal

#endif  // SRC_COMMON_INTERNAL_FFT_ENGINE_PASSES_H_
