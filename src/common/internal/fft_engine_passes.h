// The FFT engine's radix passes and lane combinations, written once over a
// vector-operations type and two buffer types, for each instruction-set build
// of the engine: the baseline four-lane build (zel_fft_engine.cc) and the AVX
// build that runs two transforms side by side, one in each 128-bit half
// (x86/zel_fft_engine_pair_avx.cc). How the passes work is told at the top of
// zel_fft_engine.cc.
//
// Everything here is a template of the |Ops| type, which each build defines
// in its own namespace: no instantiation compiled for AVX can be handed to a
// baseline caller. Include this only after the build's vector header.
//
// Ops provides:
//   V                                 a vector of four lanes per transform;
//   Add, Sub, Mul (V, V), Splat(float), Negate(V);
//   LoadTwiddle(const float* p)       the four floats at p, for every
//                                     transform alike;
//   Transpose(V*, V*, V*, V*)         4x4 transpose per transform.
// A buffer provides Complex<Ops> Load(int index) const and
// Store(int index, Complex<Ops>) const.
// Private to the FFT engine.
#ifndef SRC_COMMON_INTERNAL_FFT_ENGINE_PASSES_H_
#define SRC_COMMON_INTERNAL_FFT_ENGINE_PASSES_H_

namespace zel_fft_internal {

// Four complex values per transform: real parts in one vector, imaginary
// parts in the other.
template <class Ops>
struct Complex {
  typename Ops::V re;
  typename Ops::V im;
};

template <class Ops>
struct ComplexMath {
  using V = typename Ops::V;
  using C = Complex<Ops>;
  static inline C Add(C a, C b) { return {Ops::Add(a.re, b.re), Ops::Add(a.im, b.im)}; }
  static inline C Sub(C a, C b) { return {Ops::Sub(a.re, b.re), Ops::Sub(a.im, b.im)}; }
  static inline C Scale(C a, V s) { return {Ops::Mul(a.re, s), Ops::Mul(a.im, s)}; }
  // a * w.
  static inline C Mul(C a, C w) {
    return {Ops::Sub(Ops::Mul(a.re, w.re), Ops::Mul(a.im, w.im)),
            Ops::Add(Ops::Mul(a.re, w.im), Ops::Mul(a.im, w.re))};
  }
  // a * conj(w).
  static inline C MulConj(C a, C w) {
    return {Ops::Add(Ops::Mul(a.re, w.re), Ops::Mul(a.im, w.im)),
            Ops::Sub(Ops::Mul(a.im, w.re), Ops::Mul(a.re, w.im))};
  }
  // -i * a.
  static inline C MulMinusI(C a) { return {a.im, Ops::Negate(a.re)}; }
  // i * a.
  static inline C MulI(C a) { return {Ops::Negate(a.im), a.re}; }
  // One twiddle of the tables: four cosines, then four sines.
  static inline C Twiddle(const float* p) { return {Ops::LoadTwiddle(p), Ops::LoadTwiddle(p + 4)}; }
};

// DFT of P points: b[r] = sum a[q] exp(-+2 pi i q r / P), the sign negative
// forward and positive backward.
template <int P, bool kBackward, class Ops>
struct Butterfly;

template <bool kBackward, class Ops>
struct Butterfly<2, kBackward, Ops> {
  using M = ComplexMath<Ops>;
  static inline void Run(const Complex<Ops>* a, Complex<Ops>* b) {
    b[0] = M::Add(a[0], a[1]);
    b[1] = M::Sub(a[0], a[1]);
  }
};

template <bool kBackward, class Ops>
struct Butterfly<3, kBackward, Ops> {
  using M = ComplexMath<Ops>;
  static inline void Run(const Complex<Ops>* a, Complex<Ops>* b) {
    const typename Ops::V half = Ops::Splat(-0.5f);
    const typename Ops::V sin60 = Ops::Splat(0.8660254037844386f);
    const Complex<Ops> sum = M::Add(a[1], a[2]);
    const Complex<Ops> base = M::Add(a[0], M::Scale(sum, half));
    // Forward: -i sin60 (a1 - a2) goes to b1; backward: +i.
    const Complex<Ops> d = M::Scale(M::Sub(a[1], a[2]), sin60);
    const Complex<Ops> rot = kBackward ? M::MulI(d) : M::MulMinusI(d);
    b[0] = M::Add(a[0], sum);
    b[1] = M::Add(base, rot);
    b[2] = M::Sub(base, rot);
  }
};

template <bool kBackward, class Ops>
struct Butterfly<4, kBackward, Ops> {
  using M = ComplexMath<Ops>;
  static inline void Run(const Complex<Ops>* a, Complex<Ops>* b) {
    const Complex<Ops> s02 = M::Add(a[0], a[2]);
    const Complex<Ops> d02 = M::Sub(a[0], a[2]);
    const Complex<Ops> s13 = M::Add(a[1], a[3]);
    const Complex<Ops> d13 = M::Sub(a[1], a[3]);
    const Complex<Ops> rot = kBackward ? M::MulI(d13) : M::MulMinusI(d13);
    b[0] = M::Add(s02, s13);
    b[1] = M::Add(d02, rot);
    b[2] = M::Sub(s02, s13);
    b[3] = M::Sub(d02, rot);
  }
};

template <bool kBackward, class Ops>
struct Butterfly<5, kBackward, Ops> {
  using M = ComplexMath<Ops>;
  static inline void Run(const Complex<Ops>* a, Complex<Ops>* b) {
    const typename Ops::V cos72 = Ops::Splat(0.30901699437494745f);
    const typename Ops::V sin72 = Ops::Splat(0.95105651629515353f);
    const typename Ops::V cos144 = Ops::Splat(-0.80901699437494734f);
    const typename Ops::V sin144 = Ops::Splat(0.58778525229247325f);
    const Complex<Ops> s14 = M::Add(a[1], a[4]);
    const Complex<Ops> d14 = M::Sub(a[1], a[4]);
    const Complex<Ops> s23 = M::Add(a[2], a[3]);
    const Complex<Ops> d23 = M::Sub(a[2], a[3]);
    const Complex<Ops> base1 = M::Add(a[0], M::Add(M::Scale(s14, cos72), M::Scale(s23, cos144)));
    const Complex<Ops> base2 = M::Add(a[0], M::Add(M::Scale(s14, cos144), M::Scale(s23, cos72)));
    const Complex<Ops> odd1 = M::Add(M::Scale(d14, sin72), M::Scale(d23, sin144));
    const Complex<Ops> odd2 = M::Sub(M::Scale(d14, sin144), M::Scale(d23, sin72));
    const Complex<Ops> rot1 = kBackward ? M::MulI(odd1) : M::MulMinusI(odd1);
    const Complex<Ops> rot2 = kBackward ? M::MulI(odd2) : M::MulMinusI(odd2);
    b[0] = M::Add(a[0], M::Add(s14, s23));
    b[1] = M::Add(base1, rot1);
    b[4] = M::Sub(base1, rot1);
    b[2] = M::Add(base2, rot2);
    b[3] = M::Sub(base2, rot2);
  }
};

// One self-sorting radix-P pass over n = L * P * m vectors.
template <int P, bool kBackward, class Ops, class In, class Out>
void RadixPass(In in, Out out, int L, int m, const float* twiddles) {
  using M = ComplexMath<Ops>;
  Complex<Ops> a[P];
  Complex<Ops> b[P];
  if (L == 1) {
    for (int t = 0; t < m; ++t) {
#pragma GCC unroll 5
      for (int q = 0; q < P; ++q)
        a[q] = in.Load(t + m * q);
      Butterfly<P, kBackward, Ops>::Run(a, b);
#pragma GCC unroll 5
      for (int r = 0; r < P; ++r)
        out.Store(r + P * t, b[r]);
    }
    return;
  }
  const int in_stride = L * m;
  for (int t = 0; t < m; ++t) {
    const float* tw = twiddles;
    const int in_base = L * t;
    const int out_base = L * P * t;
    for (int k = 0; k < L; ++k, tw += 8 * (P - 1)) {
      a[0] = in.Load(k + in_base);
#pragma GCC unroll 5
      for (int q = 1; q < P; ++q) {
        const Complex<Ops> x = in.Load(k + in_base + in_stride * q);
        const Complex<Ops> w = M::Twiddle(tw + 8 * (q - 1));
        a[q] = kBackward ? M::MulConj(x, w) : M::Mul(x, w);
      }
      Butterfly<P, kBackward, Ops>::Run(a, b);
#pragma GCC unroll 5
      for (int r = 0; r < P; ++r)
        out.Store(k + L * r + out_base, b[r]);
    }
  }
}

// Forward lane combination: split vectors Y (lane j = DFT of sub-sequence j)
// to the interleaved length-4n DFT in natural order.
template <class Ops, class In, class Out>
void CombineLanesForward(In in, Out out, const float* lane_twiddles, int n) {
  using M = ComplexMath<Ops>;
  for (int block = 0; block < n / 4; ++block) {
    const int k = 4 * block;
    Complex<Ops> lane[4];
#pragma GCC unroll 5
    for (int t = 0; t < 4; ++t)
      lane[t] = in.Load(k + t);
    Ops::Transpose(&lane[0].re, &lane[1].re, &lane[2].re, &lane[3].re);
    Ops::Transpose(&lane[0].im, &lane[1].im, &lane[2].im, &lane[3].im);
    const float* tw = lane_twiddles + 24 * block;
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j)
      lane[j] = M::Mul(lane[j], M::Twiddle(tw + 8 * (j - 1)));
    Complex<Ops> bins[4];
    Butterfly<4, false, Ops>::Run(lane, bins);
#pragma GCC unroll 5
    for (int q = 0; q < 4; ++q)
      out.Store(block + q * (n / 4), bins[q]);
  }
}

// The inverse of CombineLanesForward, scaled by 4: interleaved spectrum to
// split vectors of the four lanes' spectra.
template <class Ops, class In, class Out>
void CombineLanesBackward(In in, Out out, const float* lane_twiddles, int n) {
  using M = ComplexMath<Ops>;
  for (int block = 0; block < n / 4; ++block) {
    const int k = 4 * block;
    Complex<Ops> bins[4];
#pragma GCC unroll 5
    for (int q = 0; q < 4; ++q)
      bins[q] = in.Load(block + q * (n / 4));
    Complex<Ops> lane[4];
    Butterfly<4, true, Ops>::Run(bins, lane);
    const float* tw = lane_twiddles + 24 * block;
#pragma GCC unroll 5
    for (int j = 1; j < 4; ++j)
      lane[j] = M::MulConj(lane[j], M::Twiddle(tw + 8 * (j - 1)));
    Ops::Transpose(&lane[0].re, &lane[1].re, &lane[2].re, &lane[3].re);
    Ops::Transpose(&lane[0].im, &lane[1].im, &lane[2].im, &lane[3].im);
#pragma GCC unroll 5
    for (int t = 0; t < 4; ++t)
      out.Store(k + t, lane[t]);
  }
}

}  // namespace zel_fft_internal

#endif  // SRC_COMMON_INTERNAL_FFT_ENGINE_PASSES_H_
