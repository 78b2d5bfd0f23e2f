// Four-lane single-precision vectors for the FFT engine: SSE on x86, the
// compiler's generic vectors elsewhere. Only what the engine's passes need:
// arithmetic, aligned loads and stores, a 4x4 transpose and the
// shuffles between interleaved (re, im, re, im) and split (four re, four im)
// complex layouts. Private to zel_fft_engine.cc (the AVX builds have their
// own).
#ifndef SRC_COMMON_INTERNAL_FFT_VECTOR_H_
#define SRC_COMMON_INTERNAL_FFT_VECTOR_H_

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define ZEL_FFT_SSE 1
#endif

namespace zel_fft_internal {

#if ZEL_FFT_SSE

typedef __m128 V4;

inline V4 Add(V4 a, V4 b) {
  return _mm_add_ps(a, b);
}
inline V4 Sub(V4 a, V4 b) {
  return _mm_sub_ps(a, b);
}
inline V4 Mul(V4 a, V4 b) {
  return _mm_mul_ps(a, b);
}
inline V4 Splat(float x) {
  return _mm_set1_ps(x);
}
inline V4 Load(const float* p) {
  return _mm_load_ps(p);
}
inline void Store(float* p, V4 v) {
  _mm_store_ps(p, v);
}
inline V4 Negate(V4 a) {
  return _mm_xor_ps(a, _mm_set1_ps(-0.0f));
}

// (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r1 r2 r3), (i0 i1 i2 i3).
inline void Deinterleave(V4 lo, V4 hi, V4* re, V4* im) {
  *re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}
// The inverse of Deinterleave.
inline void Interleave(V4 re, V4 im, V4* lo, V4* hi) {
  *lo = _mm_unpacklo_ps(re, im);
  *hi = _mm_unpackhi_ps(re, im);
}
// (a0 a1 a2 a3), (b0 b1 b2 b3) -> (a0 a1 b2 b3): the low pair of |a|, the
// high pair of |b|.
inline V4 LowHigh(V4 a, V4 b) {
  return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0));
}
inline void Transpose(V4* a, V4* b, V4* c, V4* d) {
  _MM_TRANSPOSE4_PS(*a, *b, *c, *d);
}

#else  // generic vectors

typedef float V4 __attribute__((vector_size(16), aligned(16)));

inline V4 Add(V4 a, V4 b) {
  return a + b;
}
inline V4 Sub(V4 a, V4 b) {
  return a - b;
}
inline V4 Mul(V4 a, V4 b) {
  return a * b;
}
inline V4 Splat(float x) {
  return V4{x, x, x, x};
}
inline V4 Load(const float* p) {
  return *reinterpret_cast<const V4*>(p);
}
inline void Store(float* p, V4 v) {
  *reinterpret_cast<V4*>(p) = v;
}
inline V4 Negate(V4 a) {
  return -a;
}

inline void Deinterleave(V4 lo, V4 hi, V4* re, V4* im) {
  *re = V4{lo[0], lo[2], hi[0], hi[2]};
  *im = V4{lo[1], lo[3], hi[1], hi[3]};
}
inline void Interleave(V4 re, V4 im, V4* lo, V4* hi) {
  *lo = V4{re[0], im[0], re[1], im[1]};
  *hi = V4{re[2], im[2], re[3], im[3]};
}
inline V4 LowHigh(V4 a, V4 b) {
  return V4{a[0], a[1], b[2], b[3]};
}
inline void Transpose(V4* a, V4* b, V4* c, V4* d) {
  const V4 r0 = *a, r1 = *b, r2 = *c, r3 = *d;
  *a = V4{r0[0], r1[0], r2[0], r3[0]};
  *b = V4{r0[1], r1[1], r2[1], r3[1]};
  *c = V4{r0[2], r1[2], r2[2], r3[2]};
  *d = V4{r0[3], r1[3], r2[3], r3[3]};
}

#endif

}  // namespace zel_fft_internal

#endif  // SRC_COMMON_INTERNAL_FFT_VECTOR_H_
