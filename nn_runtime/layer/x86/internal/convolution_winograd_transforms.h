// The one-dimensional transforms of the three Winograd tile kinds, written
// once over the value type: a float (one channel) or WgVec (four channels or
// rows in the lanes of one SSE register). A window's two-dimensional
// transform applies the 1-D one to every row and then to every column.
//
// Per kind: kM the output tile side (window T = kM + 2); input_1d the rows
// of B^T applied to T values; output_1d the rows of A^T applied to T values
// (kM results); kG the kernel transform G (T x 3). The F(6,3) G carries 1/32
// in its rows 5 and 6 and A^T the matching 32 in its columns 5 and 6. The
// constants are the single-precision values nearest the exact ones; the
// additions are grouped into the even and odd halves the rows share.
//
// Baseline level only; internal linkage (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_TRANSFORMS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_TRANSFORMS_H_

#include <emmintrin.h>

namespace mirava {
namespace vexa {
namespace sse2 {
namespace winograd {
namespace {

struct WgVec {
  __m128 v;
};
inline WgVec operator+(WgVec a, WgVec b) {
  return {_mm_add_ps(a.v, b.v)};
}
inline WgVec operator-(WgVec a, WgVec b) {
  return {_mm_sub_ps(a.v, b.v)};
}
inline WgVec operator*(float s, WgVec a) {
  return {_mm_mul_ps(_mm_set1_ps(s), a.v)};
}

// sqrt(2) and its half, quarter and double as the nearest floats.
constexpr float kSqrt2 = 1.41421354f;
constexpr float kHalfSqrt2 = 0.707106769f;
constexpr float kQuarterSqrt2 = 0.353553385f;
constexpr float kTwoSqrt2 = 2.82842708f;

struct F23 {
  static constexpr int kM = 2;
  template <typename X>
  static void input_1d(const X* x, int xs, X* o, int os) {
    const X x0 = x[0], x1 = x[xs], x2 = x[2 * xs], x3 = x[3 * xs];
    o[0] = x0 - x2;
    o[os] = x1 + x2;
    o[2 * os] = x2 - x1;
    o[3 * os] = x3 - x1;
  }
  template <typename X>
  static void output_1d(const X* x, int xs, X* o, int os) {
    const X x1 = x[xs], x2 = x[2 * xs];
    o[0] = x[0] + x1 + x2;
    o[os] = x1 - x2 + x[3 * xs];
  }
  static constexpr float kG[4][3] = {{1.f, 0.f, 0.f},
                                     {0.5f, 0.5f, 0.5f},
                                     {0.5f, -0.5f, 0.5f},
                                     {0.f, 0.f, 1.f}};
};

struct F43 {
  static constexpr int kM = 4;
  template <typename X>
  static void input_1d(const X* x, int xs, X* o, int os) {
    const X x0 = x[0], x1 = x[xs], x2 = x[2 * xs], x3 = x[3 * xs], x4 = x[4 * xs], x5 = x[5 * xs];
    const X a = x4 - 2.f * x2;
    const X t1 = kHalfSqrt2 * x3 - kSqrt2 * x1;
    const X c = x4 - 0.5f * x2;
    const X t2 = kSqrt2 * x3 - kHalfSqrt2 * x1;
    o[0] = (x0 + x4) - 2.5f * x2;
    o[os] = a + t1;
    o[2 * os] = a - t1;
    o[3 * os] = c + t2;
    o[4 * os] = c - t2;
    o[5 * os] = (x1 + x5) - 2.5f * x3;
  }
  template <typename X>
  static void output_1d(const X* x, int xs, X* o, int os) {
    const X a1 = x[xs] + x[2 * xs], b1 = x[xs] - x[2 * xs];
    const X a2 = x[3 * xs] + x[4 * xs], b2 = x[3 * xs] - x[4 * xs];
    o[0] = x[0] + a1 + a2;
    o[os] = kHalfSqrt2 * b1 + kSqrt2 * b2;
    o[2 * os] = 0.5f * a1 + 2.f * a2;
    o[3 * os] = kQuarterSqrt2 * b1 + kTwoSqrt2 * b2 + x[5 * xs];
  }
  static constexpr float kG[6][3] = {{1.f, 0.f, 0.f},
                                     {-0.666666687f, -0.471404523f, -0.333333343f},
                                     {-0.666666687f, 0.471404523f, -0.333333343f},
                                     {0.166666672f, 0.235702261f, 0.333333343f},
                                     {0.166666672f, -0.235702261f, 0.333333343f},
                                     {0.f, 0.f, 1.f}};
};

struct F63 {
  static constexpr int kM = 6;
  template <typename X>
  static void input_1d(const X* x, int xs, X* o, int os) {
    const X x0 = x[0], x1 = x[xs], x2 = x[2 * xs], x3 = x[3 * xs], x4 = x[4 * xs], x5 = x[5 * xs],
            x6 = x[6 * xs], x7 = x[7 * xs];
    o[0] = (x0 - x6) + 5.25f * (x4 - x2);
    const X a1 = (x2 + x6) - 4.25f * x4;
    const X b1 = (x1 + x5) - 4.25f * x3;
    o[os] = a1 + b1;
    o[2 * os] = a1 - b1;
    const X a2 = (x6 + 0.25f * x2) - 1.25f * x4;
    const X b2 = (0.5f * x1 - 2.5f * x3) + 2.f * x5;
    o[3 * os] = a2 + b2;
    o[4 * os] = a2 - b2;
    const X a3 = (x6 + 4.f * x2) - 5.f * x4;
    const X b3 = (2.f * x1 - 2.5f * x3) + 0.5f * x5;
    o[5 * os] = a3 + b3;
    o[6 * os] = a3 - b3;
    o[7 * os] = (x7 - x1) + 5.25f * (x3 - x5);
  }
  template <typename X>
  static void output_1d(const X* x, int xs, X* o, int os) {
    const X a1 = x[xs] + x[2 * xs], b1 = x[xs] - x[2 * xs];
    const X a2 = x[3 * xs] + x[4 * xs], b2 = x[3 * xs] - x[4 * xs];
    const X a3 = x[5 * xs] + x[6 * xs], b3 = x[5 * xs] - x[6 * xs];
    o[0] = x[0] + a1 + a2 + 32.f * a3;
    o[os] = b1 + 2.f * b2 + 16.f * b3;
    o[2 * os] = a1 + 4.f * a2 + 8.f * a3;
    o[3 * os] = b1 + 8.f * b2 + 4.f * b3;
    o[4 * os] = a1 + 16.f * a2 + 2.f * a3;
    o[5 * os] = b1 + 32.f * b2 + b3 + x[7 * xs];
  }
  static constexpr float kG[8][3] = {{1.f, 0.f, 0.f},
                                     {-0.222222224f, -0.222222224f, -0.222222224f},
                                     {-0.222222224f, 0.222222224f, -0.222222224f},
                                     {0.0111111114f, 0.0222222228f, 0.0444444455f},
                                     {0.0111111114f, -0.0222222228f, 0.0444444455f},
                                     {0.0222222228f, 0.0111111114f, 0.00555555569f},
                                     {0.0222222228f, -0.0111111114f, 0.00555555569f},
                                     {0.f, 0.f, 1.f}};
};

}  // namespace
}  // namespace winograd
}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_TRANSFORMS_H_
