// The lane-parallel math of the x86 layer kernels, written once over the lane
// types of simd.h and so available at 4, 8 and 16 lanes in the unfused form
// (SSE2, AVX: every product and sum rounded, ln 2 and π/4 as one constant)
// and the fused form (FMA, AVX-512: a · b + c with one rounding, split
// constants in the range reductions). Polynomials after a range reduction:
// no table, no division, no square root instruction, no per-lane branch.
//
//   const typename V::Vec e = vector_exp<V>(t);
//
// The functions: vector_exp (its two halves in exp_parts, for callers that
// fuse the final scaling with a + 1 or − 1), vector_log,
// vector_atan2 (vector_atan2_of_quotient: with the quotient y/x given),
// vector_tanh (its default steps; tanh_layer_steps for TanH and LSTM,
// layer_mish_tanh_steps for the layer steps' mish),
// vector_sigmoid, vector_mish (x · tanh(log(1 + exp(x)))), sigmoid_product,
// refined_reciprocal and refined_quotient, estimated_sqrt, refined_rsqrt and
// V::RSqrt (the raw estimate), vector_sin, vector_cosine, vector_tan,
// vector_asin, vector_acos, vector_atan, and apply_activation_vector (the
// fused activations, by the set of steps of the kernel: LayerSteps for
// InnerProduct and Requantize, the others in vector_activation.h).
// Where two kernels take the same steps with their signs moved (the
// two-step reduction as t − n·C1 − n·C2 or −(n·C1 − t) − n·C2, the
// logarithm's fused sum or its negation), the results are the same bits:
// negation is exact and rounding to nearest is symmetric, so one
// implementation serves both. Where the steps differ in a way that can move
// the last bit, the difference is a template argument of the one
// implementation: ExpScaling (the + 1 rounded before the scaling, or folded
// into it), ExpSum (where the unfused form adds the 1), LogSum (the order of
// the logarithm's terms), NewtonStep (a correction or a factor), CosineOrder
// (where the + 1 of the cosine polynomial is fused), AtanQuotient (divide in
// every lane, or only above 1), TanhSteps (the three orders of the
// refinement of 2 / d) and MishTail, LeakyForm.
// The 16-lane reciprocal and reciprocal square root estimates have 14 bits,
// the narrower ones 12 (simd.h).
//
// This is the shared core. The kernel families call it under their own
// routines' names, each fixing its family's steps:
//   unary_math.h       vec_exp, vec_sin, … (UnaryOp, the BinaryOp kernels)
//   layer_math.h       approx_exp, approx_tanh, … (Softmax, TanH, LSTM) and
//                      simd_exp (Sigmoid)
//   activation_math.h  vec_exp, vec_sigmoid, … (SELU, Mish, Swish and the
//                      requantize kernels' fused activation)
//   basic_math.h       vector_exp, vector_log (BNLL, ELU, LRN)
//   fc_math.h          vector_exp (the pair y, 2^n), vector_log and
//                      apply_activation_vector of the AVX-512 fully
//                      connected kernels
//   ip_math.h          exp_vec, log_vec, sigmoid_vec, tanh_vec (the FMA and
//                      AVX fully connected classes' activations)
//   vector_activation.h  convolution_math::apply_activation_vector
//                      (Convolution's SSE2 packed kernel, Deconvolution)
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_H_

#include <cstdint>

namespace mirava {
namespace vexa {
namespace vector_math {

// Bit patterns of the constants; each is the float nearest to its decimal.
// Passed by value only, so no ISA object ever emits them as data.
inline constexpr uint32_t kExpUpper = 0x42B0C0A5;   // 88.3762626647949
inline constexpr uint32_t kExpLower = 0xC2B0C0A5;   // −88.3762626647949
inline constexpr uint32_t kLog2e = 0x3FB8AA3B;      // 1.44269504088896341
inline constexpr uint32_t kLn2High = 0x3F318000;    // C1 = 0.693359375
inline constexpr uint32_t kLn2Low = 0xB95E8083;     // C2 = −2.12194440e−4
inline constexpr uint32_t kLn2 = 0x3F317218;        // L = 0.6931472, C1 + C2 rounded
inline constexpr uint32_t kExpP0 = 0x39506967;      // 1.9875691500e−4
inline constexpr uint32_t kExpP1 = 0x3AB743CE;      // 1.3981999507e−3
inline constexpr uint32_t kExpP2 = 0x3C088908;      // 8.3334519073e−3
inline constexpr uint32_t kExpP3 = 0x3D2AA9C1;      // 4.1665795894e−2
inline constexpr uint32_t kExpP4 = 0x3E2AAAAA;      // 1.6666665459e−1
inline constexpr uint32_t kMinNormal = 0x00800000;  // 1.17549435e−38
inline constexpr uint32_t kSignAndMantissa = 0x807FFFFF;
inline constexpr uint32_t kHalfBits = 0x3F000000;
inline constexpr uint32_t kSqrtHalf = 0x3F3504F3;  // 0.707106781186547524
// q0 … q8 of the logarithm's polynomial, highest power first.
inline constexpr uint32_t kLogQ0 = 0x3D9021BB;  // 7.0376836292e−2
inline constexpr uint32_t kLogQ1 = 0xBDEBD1B8;  // −1.1514610310e−1
inline constexpr uint32_t kLogQ2 = 0x3DEF251A;  // 1.1676998740e−1
inline constexpr uint32_t kLogQ3 = 0xBDFE5D4F;  // −1.2420140846e−1
inline constexpr uint32_t kLogQ4 = 0x3E11E9BF;  // 1.4249322787e−1
inline constexpr uint32_t kLogQ5 = 0xBE2AAE50;  // −1.6668057665e−1
inline constexpr uint32_t kLogQ6 = 0x3E4CCEAC;  // 2.0000714765e−1
inline constexpr uint32_t kLogQ7 = 0xBE7FFFFC;  // −2.4999993993e−1
inline constexpr uint32_t kLogQ8 = 0x3EAAAAAA;  // 3.3333331174e−1
inline constexpr uint32_t kSignBit = 0x80000000;
inline constexpr uint32_t kMagnitude = 0x7FFFFFFF;
inline constexpr uint32_t kPi = 0x40490FDB;      // 3.14159274
inline constexpr uint32_t kHalfPi = 0x3FC90FDB;  // 1.57079637
inline constexpr uint32_t kLog10e = 0x3EDE5BD9;  // 0.434294492
// Sine and cosine: j = the even integer nearest |x|·4/π from above, and
// |x| − j·π/4 in one step or in three (their sum is −π/4).
inline constexpr uint32_t kFourOverPi = 0x3FA2F983;      // 1.27323949
inline constexpr uint32_t kMinusQuarterPi = 0xBF490FDB;  // −0.785398185
inline constexpr uint32_t kQuarterPi1 = 0xBF490000;      // −0.78515625
inline constexpr uint32_t kQuarterPi2 = 0xB97DA000;      // −0.000241875648
inline constexpr uint32_t kQuarterPi3 = 0xB3222169;      // −3.77489506e−8
inline constexpr uint32_t kCosC0 = 0x37CCF5CE;           // 2.44331568e−5
inline constexpr uint32_t kCosC1 = 0xBAB6061A;           // −1.38873165e−3
inline constexpr uint32_t kCosC2 = 0x3D2AAAA5;           // 4.16666456e−2
inline constexpr uint32_t kSinS0 = 0xB94CA1F9;           // −1.95152956e−4
inline constexpr uint32_t kSinS1 = 0x3C08839E;           // 8.33216123e−3
inline constexpr uint32_t kSinS2 = 0xBE2AAAA3;           // −1.66666552e−1
// What a cosine of exactly 0 becomes before the tangent's quotient.
inline constexpr uint32_t kTanFloor = 0x322BCC77;  // 9.99999994e−9
// asin(z) ≈ z·(1 + a1·t + … + a5·t^5), t = z².
inline constexpr uint32_t kAsinA1 = 0x3E2AAAF8;  // 0.166667819
inline constexpr uint32_t kAsinA2 = 0x3D997DCC;  // 0.0749469697
inline constexpr uint32_t kAsinA3 = 0x3D3A73D8;  // 0.0455206335
inline constexpr uint32_t kAsinA4 = 0x3CC48F19;  // 0.0239940155
inline constexpr uint32_t kAsinA5 = 0x3D2DBDCF;  // 0.0424173437
// atan(u) ≈ u·(1 + c1·t + … + c8·t^8), t = u², for |u| ≤ 1.
inline constexpr uint32_t kAtanC1 = 0xBEAAAA53;  // −0.333330721
inline constexpr uint32_t kAtanC2 = 0x3E4CB974;  // 0.199926198
inline constexpr uint32_t kAtanC3 = 0xBE117200;  // −0.142036438
inline constexpr uint32_t kAtanC4 = 0x3DD9ED24;  // 0.106409341
inline constexpr uint32_t kAtanC5 = 0xBD99B01E;  // −0.0750429481
inline constexpr uint32_t kAtanC6 = 0x3D2EDD4E;  // 0.0426915213
inline constexpr uint32_t kAtanC7 = 0xBC83A25C;  // −0.0160686299
inline constexpr uint32_t kAtanC8 = 0x3B3AC537;  // 0.00284988969

// e^t ≈ y · scale, split so that callers can fuse the last multiply with
// what follows it.
template <typename V>
struct ExpParts {
  typename V::Vec y;
  typename V::Vec scale;
  // y − 1 before its rounding (P·r² + r), in the fused form only.
  typename V::Vec y_minus_one;
};

// How the unfused form sums 1 + r + p·r² (p the polynomial, r the reduced
// argument): (r + 1) + p·r² (kOneFirst) or (p·r² + r) + 1 (kProductFirst).
// The fused form always rounds p·r² + r once, then adds 1.
enum class ExpSum { kOneFirst, kProductFirst };

// How the fused form rounds a product and the sum that follows it where a
// kernel family's steps fuse only its polynomials and Newton steps: the
// exponential's x·log2e + 0.5 and hard-swish's a0·x + a1 in one rounding
// (kOnce) or the product rounded first (kProductThenSum). The unfused form
// always rounds twice.
enum class ArgumentRounding { kOnce, kProductThenSum };

// a · b + c by kRounding.
template <typename V, ArgumentRounding kRounding>
inline typename V::Vec product_then_sum(typename V::Vec a, typename V::Vec b, typename V::Vec c) {
  if constexpr (kRounding == ArgumentRounding::kProductThenSum)
    return V::Add(V::Mul(a, b), c);
  else
    return V::MulAdd(a, b, c);
}

template <typename V,
          ExpSum kSum = ExpSum::kOneFirst,
          ArgumentRounding kArgument = ArgumentRounding::kOnce>
inline ExpParts<V> exp_parts(typename V::Vec t) {
  using Vec = typename V::Vec;
  const Vec one = V::Set1(1.f);
  t = V::Min(t, V::Bits(kExpUpper));
  t = V::Max(t, V::Bits(kExpLower));
  const Vec n = V::Floor(product_then_sum<V, kArgument>(t, V::Bits(kLog2e), V::Set1(0.5f)));
  Vec r;
  if constexpr (V::kFused) {
    // ln 2 in two parts, for an exact first step.
    r = V::NegMulAdd(n, V::Bits(kLn2High), t);
    r = V::NegMulAdd(n, V::Bits(kLn2Low), r);
  } else {
    r = V::Sub(t, V::Mul(n, V::Bits(kLn2)));
  }
  const Vec z = V::Mul(r, r);
  Vec y = V::Bits(kExpP0);
  y = V::MulAdd(y, r, V::Bits(kExpP1));
  y = V::MulAdd(y, r, V::Bits(kExpP2));
  y = V::MulAdd(y, r, V::Bits(kExpP3));
  y = V::MulAdd(y, r, V::Bits(kExpP4));
  y = V::MulAdd(y, r, V::Set1(0.5f));
  Vec low = V::Zero();
  if constexpr (V::kFused) {
    low = V::MulAdd(y, z, r);
    y = V::Add(low, one);
  } else if constexpr (kSum == ExpSum::kOneFirst) {
    y = V::Add(V::Add(r, one), V::Mul(y, z));
  } else {
    y = V::Add(V::Add(V::Mul(y, z), r), one);
  }
  // After the clamp n lies in −127..127; −127 gives a scale of +0, so every
  // input at or below −87.683128 comes out as +0.
  return {y, V::Pow2(n), low};
}

// How the fused form scales: 2^n · y' + 2^n in one rounding (kFolded, the
// exponential's own last step), or (y' + 1) rounded, then times 2^n
// (kRoundThenScale: for kernels whose exponential ends in one multiply,
// Softmax and the 16-lane BinaryOp and UnaryOp). The two differ only where the result
// is subnormal; the unfused form always multiplies.
enum class ExpScaling { kFolded, kRoundThenScale };

// e^t; finite for every finite input (at most about 2.406e38).
template <typename V, ExpScaling kScaling = ExpScaling::kFolded, ExpSum kSum = ExpSum::kOneFirst>
inline typename V::Vec vector_exp(typename V::Vec t) {
  const ExpParts<V> parts = exp_parts<V, kSum>(t);
  if constexpr (V::kFused && kScaling == ExpScaling::kFolded)
    return V::MulAdd(parts.y_minus_one, parts.scale, parts.scale);
  else
    return V::Mul(parts.y, parts.scale);
}

// e^t + c as 2^n · y + c: one rounding in the fused form, the product
// rounded first in the unfused form.
template <typename V,
          ExpSum kSum = ExpSum::kOneFirst,
          ArgumentRounding kArgument = ArgumentRounding::kOnce>
inline typename V::Vec exp_plus(typename V::Vec t, typename V::Vec c) {
  const ExpParts<V> parts = exp_parts<V, kSum, kArgument>(t);
  return V::MulAdd(parts.y, parts.scale, c);
}

// 1 + y · 2^n of an exponential's parts: one rounding in the fused form,
// the product rounded first in the unfused form.
template <typename V>
inline typename V::Vec one_plus(const ExpParts<V>& e) {
  return V::MulAdd(e.y, e.scale, V::Set1(1.f));
}

// 1 + e^t as 2^n · y + 1. It has the bits of e^t rounded (by either
// ExpScaling), then + 1: the product by 2^n is exact wherever e^t is a
// normal float, and a subnormal e^t leaves 1 + e^t at 1 either way.
template <typename V,
          ExpSum kSum = ExpSum::kOneFirst,
          ArgumentRounding kArgument = ArgumentRounding::kOnce>
inline typename V::Vec one_plus_exp(typename V::Vec t) {
  return exp_plus<V, kSum, kArgument>(t, V::Set1(1.f));
}

// How the logarithm sums x + q·x³ − x²/2 + e·ln 2 (x the reduced argument,
// q the polynomial, e the exponent, C1 + C2 = ln 2):
//   kCubeFirst     fused: y = q·(x²·x), then y + e·C2 and y − x²/2 (each
//                  one rounding), then (x + y) + e·C1 (one rounding);
//                  unfused: (e·ln 2 + x) + (q·x − 0.5)·x², ln 2 one constant
//   kTermsInOrder  x + q·(x²·x), then + e·C2, − x²/2, + e·C1 in that order,
//                  each a product and a sum (unfused) or one rounding
//                  (fused); ln 2 in two parts in both forms
//   kLn2First      fused: x + e·C1, then + e·C2, then + (q·x − 0.5)·x², each
//                  one rounding; unfused as kCubeFirst
enum class LogSum { kCubeFirst, kTermsInOrder, kLn2First };

// ln u; lanes with u ≤ 0 give the NaN with every bit set, a positive
// subnormal the logarithm of the smallest normal float.
template <typename V, LogSum kSum = LogSum::kCubeFirst>
inline typename V::Vec vector_log(typename V::Vec u) {
  using Vec = typename V::Vec;
  const Vec one = V::Set1(1.f);
  const typename V::Mask invalid = V::LessEqual(u, V::Zero());
  const Vec v = V::Max(u, V::Bits(kMinNormal));
  Vec e = V::Exponent(v);
  Vec m = V::Or(V::And(v, V::Bits(kSignAndMantissa)), V::Bits(kHalfBits));
  // m in [0.5, 1): below √½ it is doubled, so x = m·2 − 1 lies in
  // [−0.29, 0.41] either way.
  const typename V::Mask small = V::Less(m, V::Bits(kSqrtHalf));
  e = V::Select(small, e, V::Add(e, one));
  const Vec x = V::Select(small, V::Add(V::Sub(m, one), m), V::Sub(m, one));
  const Vec z = V::Mul(x, x);
  Vec p = V::Bits(kLogQ0);
  p = V::MulAdd(p, x, V::Bits(kLogQ1));
  p = V::MulAdd(p, x, V::Bits(kLogQ2));
  p = V::MulAdd(p, x, V::Bits(kLogQ3));
  p = V::MulAdd(p, x, V::Bits(kLogQ4));
  p = V::MulAdd(p, x, V::Bits(kLogQ5));
  p = V::MulAdd(p, x, V::Bits(kLogQ6));
  p = V::MulAdd(p, x, V::Bits(kLogQ7));
  p = V::MulAdd(p, x, V::Bits(kLogQ8));
  Vec result;
  if constexpr (kSum == LogSum::kTermsInOrder) {
    Vec y = V::MulAdd(p, V::Mul(z, x), x);
    y = V::MulAdd(e, V::Bits(kLn2Low), y);
    y = V::NegMulAdd(V::Set1(0.5f), z, y);
    result = V::MulAdd(e, V::Bits(kLn2High), y);
  } else if constexpr (V::kFused && kSum == LogSum::kCubeFirst) {
    Vec y = V::Mul(p, V::Mul(z, x));
    y = V::MulAdd(e, V::Bits(kLn2Low), y);
    y = V::NegMulAdd(V::Set1(0.5f), z, y);
    result = V::MulAdd(e, V::Bits(kLn2High), V::Add(x, y));
  } else {
    Vec ln2_part;
    if constexpr (V::kFused)
      ln2_part = V::MulAdd(e, V::Bits(kLn2Low), V::MulAdd(e, V::Bits(kLn2High), x));
    else
      ln2_part = V::MulAdd(e, V::Bits(kLn2), x);
    result = V::MulAdd(V::MulSub(p, x, V::Set1(0.5f)), z, ln2_part);
  }
  return V::SetAllBits(invalid, result);
}

// The Newton–Raphson step on the reciprocal estimate g of d: a correction
// added to g, g + g·(1 − d·g) (kCorrection, rounded as the forms below), or a
// factor, g·(2 − d·g) with 2 − d·g rounded first (kFactor).
enum class NewtonStep { kCorrection, kFactor };

// The reciprocal estimate of d refined by one Newton–Raphson step.
template <typename V, NewtonStep kStep = NewtonStep::kCorrection>
inline typename V::Vec refined_reciprocal(typename V::Vec d) {
  using Vec = typename V::Vec;
  const Vec g = V::Reciprocal(d);
  if constexpr (kStep == NewtonStep::kFactor) {
    return V::Mul(g, V::NegMulAdd(d, g, V::Set1(2.f)));
  } else if constexpr (V::kFused) {
    const Vec t = V::MulSub(g, d, V::Set1(1.f));
    return V::NegMulAdd(t, g, g);
  } else {
    return V::Add(V::Mul(V::Sub(V::Set1(1.f), V::Mul(d, g)), g), g);
  }
}

// How leaky ReLU (x < 0 → x · slope, else x) takes the lanes:
//   kMaxMinNarrow  4 and 8 lanes as kMaxMin, 16 lanes as kMasked
//   kMaxMin        max(x, 0) + slope·min(x, 0), one rounding where fused: a
//                  NaN becomes 0 and −0 becomes +0
//   kMasked        the product x · slope where x < 0, x itself elsewhere: a
//                  NaN stays NaN and −0 stays −0
enum class LeakyForm { kMaxMinNarrow, kMaxMin, kMasked };

// How mish finishes x · (2 / d − 1) from d = 1 + e^−2s (in [1, 2]) and the
// estimate r of d:
//   kLayerDefault   x times the tanh of layer_mish_tanh_steps; at 4 fused
//                   lanes the product folded into the last step (vector_mish)
//   kTwiceRefined   x · (2r' − 1), r' the refined reciprocal of the set's
//                   NewtonStep. With the correction step these are the bits
//                   of TanhSteps::kQuotient, (2r + r·(2 − d·2r)) − 1, and of
//                   the negated reciprocal, at both forms: every factor 2 is
//                   exact for d in [1, 2].
//   kDoubledFactor  x · ((2r)·(2 − d·r) − 1), the last product and the − 1
//                   one rounding where fused
enum class MishTail { kLayerDefault, kTwiceRefined, kDoubledFactor };

// The steps of sigmoid and mish and the form of leaky ReLU, as a set of
// constants that vector_sigmoid, vector_mish and apply_activation_vector
// take (the layer kernels' other sets: vector_activation.h):
//   kLeaky       LeakyForm
//   kExpSum      the ExpSum of every exponential
//   kArguments   the ArgumentRounding of the exponentials' x·log2e + 0.5
//                and of hard-swish's a0·x + a1
//   kLog         the LogSum of mish's logarithm
//   kNewtonStep  the refinement of sigmoid's 1 / d (and kTwiceRefined's)
//   kMishTail    MishTail
// LayerSteps are those of the activation layers (Mish, Sigmoid) and of the
// fused activation of the fully connected kernels: the default sums, the
// correction step, the tanh of layer_mish_tanh_steps.
struct LayerSteps {
  static constexpr LeakyForm kLeaky = LeakyForm::kMaxMinNarrow;
  static constexpr ExpSum kExpSum = ExpSum::kOneFirst;
  static constexpr ArgumentRounding kArguments = ArgumentRounding::kOnce;
  static constexpr LogSum kLog = LogSum::kCubeFirst;
  static constexpr NewtonStep kNewtonStep = NewtonStep::kCorrection;
  static constexpr MishTail kMishTail = MishTail::kLayerDefault;
};

// 1 / (1 + e^−x): the refined reciprocal of the denominator.
template <typename V, typename Steps = LayerSteps>
inline typename V::Vec vector_sigmoid(typename V::Vec x) {
  return refined_reciprocal<V, Steps::kNewtonStep>(
      one_plus_exp<V, Steps::kExpSum, Steps::kArguments>(V::Sub(V::Zero(), x)));
}

// n / d: the reciprocal estimate of d and one Newton–Raphson step on the
// quotient.
template <typename V>
inline typename V::Vec refined_quotient(typename V::Vec n, typename V::Vec d) {
  using Vec = typename V::Vec;
  const Vec r = V::Reciprocal(d);
  const Vec q = V::Mul(n, r);
  if constexpr (V::kFused)
    return V::NegMulAdd(r, V::MulSub(q, d, n), q);
  else
    return V::Add(q, V::Mul(r, V::Sub(n, V::Mul(d, q))));
}

// √x from the reciprocal square root estimate r and one step:
// (t·−0.5)·(t·r − 3) with t = x·r. Lanes where |x| is below the smallest
// normal float (or a NaN) give +0; negative ones a NaN.
template <typename V>
inline typename V::Vec estimated_sqrt(typename V::Vec x) {
  using Vec = typename V::Vec;
  const Vec r = V::RSqrt(x);
  const Vec t = V::Mul(x, r);
  const Vec root = V::Mul(V::Mul(t, V::Set1(-0.5f)), V::MulSub(t, r, V::Set1(3.f)));
  return V::Select(V::LessEqual(V::Bits(kMinNormal), V::And(x, V::Bits(kMagnitude))), root,
                   V::Zero());
}

// 1/√x from the 12-bit estimate r and one step: (r·−0.5)·(x·r·r − 3).
template <typename V>
inline typename V::Vec refined_rsqrt(typename V::Vec x) {
  using Vec = typename V::Vec;
  const Vec r = V::RSqrt12(x);
  return V::Mul(V::Mul(r, V::Set1(-0.5f)), V::MulSub(V::Mul(x, r), r, V::Set1(3.f)));
}

// v · sigmoid(g) = v / (1 + e^−g), without forming the sigmoid.
template <typename V>
inline typename V::Vec sigmoid_product(typename V::Vec v, typename V::Vec g) {
  return refined_quotient<V>(v, one_plus_exp<V>(V::Xor(g, V::Bits(kSignBit))));
}

// How tanh refines 2 / d (d = 1 + e^−2x) from the estimate r:
//   kQuotient           s = 2r, then (s − r·(s·d − 2)) − 1
//   kNegatedReciprocal  w = (r·d − 1)·r − r (minus the refined 1/d), then
//                       −2·w − 1
//   kOneFirst           s = 2r, then (s − 1) + (2 − d·s)·r
// The same value up to the last bit or two.
enum class TanhSteps { kQuotient, kNegatedReciprocal, kOneFirst };

// The tanh of the layer steps' mish (the Mish layer, and the activation of
// type 5 of the fully connected kernels): the negated reciprocal at 16 and 8
// fused lanes, the quotient at 4 fused lanes, one first in the unfused form.
template <typename V>
constexpr TanhSteps layer_mish_tanh_steps() {
  if constexpr (!V::kFused)
    return TanhSteps::kOneFirst;
  else
    return V::kLanes >= 8 ? TanhSteps::kNegatedReciprocal : TanhSteps::kQuotient;
}

// The steps of the TanH and LSTM kernels: as the layer steps' mish but the
// quotient in the unfused form too.
template <typename V>
constexpr TanhSteps tanh_layer_steps() {
  return V::kFused && V::kLanes >= 8 ? TanhSteps::kNegatedReciprocal : TanhSteps::kQuotient;
}

// d = 1 + e^−2x of tanh x.
template <typename V,
          ExpSum kSum = ExpSum::kOneFirst,
          ArgumentRounding kArgument = ArgumentRounding::kOnce>
inline typename V::Vec tanh_denominator(typename V::Vec x) {
  return one_plus_exp<V, kSum, kArgument>(V::Mul(x, V::Set1(-2.f)));
}

// 2 / d − 1 by the steps kSteps from the estimate of d.
template <typename V, TanhSteps kSteps>
inline typename V::Vec tanh_of_denominator(typename V::Vec d) {
  using Vec = typename V::Vec;
  const Vec one = V::Set1(1.f);
  const Vec two = V::Set1(2.f);
  const Vec r = V::Reciprocal(d);
  if constexpr (kSteps == TanhSteps::kNegatedReciprocal) {
    const Vec w = V::MulSub(V::MulSub(r, d, one), r, r);
    return V::MulSub(V::Set1(-2.f), w, one);
  } else if constexpr (kSteps == TanhSteps::kOneFirst) {
    const Vec s = V::Add(r, r);
    return V::MulAdd(V::NegMulAdd(d, s, two), r, V::Sub(s, one));
  } else {
    const Vec s = V::Add(r, r);
    if constexpr (V::kFused)
      return V::Sub(V::NegMulAdd(r, V::MulSub(s, d, two), s), one);
    else
      return V::Sub(V::Add(V::Mul(V::Sub(two, V::Mul(d, s)), r), s), one);
  }
}

// tanh x = 2 / (1 + e^−2x) − 1, by default as q0 = 2r, q0 + r·(2 − d·q0),
// then − 1. Absolute error about 5e-7 at most (the estimate's refinement
// dominates); exactly representable ±1 is not guaranteed.
template <typename V, TanhSteps kSteps = TanhSteps::kQuotient>
inline typename V::Vec vector_tanh(typename V::Vec x) {
  return tanh_of_denominator<V, kSteps>(tanh_denominator<V>(x));
}

// Where the fused cosine polynomial takes its + 1: after the fused
// (z·z)·C − z/2 (kAfter), or inside (z·z)·C + 1, then the fused − z/2
// (kInside, the 16-lane kernels' order).
enum class CosineOrder { kAfter, kInside };

// The shared core of sine, cosine and tangent: the two polynomials of the
// reduced argument and the octant j (as integer lanes).
template <typename V>
struct SinCosCore {
  typename V::Vec sine;
  typename V::Vec cosine;
  typename V::Vec j;
};

// |x|·4/π must stay below 2^31 (the octant is a 32-bit integer).
template <typename V, CosineOrder kOrder>
inline SinCosCore<V> sincos_core(typename V::Vec x) {
  using Vec = typename V::Vec;
  const Vec a = V::And(x, V::Bits(kMagnitude));
  Vec j = V::TruncToInt(V::Mul(a, V::Bits(kFourOverPi)));
  j = V::And(V::IntAdd(j, V::Bits(1)), V::Bits(~1u));
  const Vec y = V::IntToFloat(j);
  Vec r;
  if constexpr (V::kFused) {
    r = V::MulAdd(y, V::Bits(kQuarterPi1), a);
    r = V::MulAdd(y, V::Bits(kQuarterPi2), r);
    r = V::MulAdd(y, V::Bits(kQuarterPi3), r);
  } else {
    r = V::Add(a, V::Mul(y, V::Bits(kMinusQuarterPi)));
  }
  const Vec z = V::Mul(r, r);
  const Vec one = V::Set1(1.f);
  Vec c = V::MulAdd(V::Bits(kCosC0), z, V::Bits(kCosC1));
  c = V::MulAdd(c, z, V::Bits(kCosC2));
  Vec cosine;
  if constexpr (!V::kFused)
    cosine = V::Add(V::Mul(V::Sub(V::Mul(c, z), V::Set1(0.5f)), z), one);
  else if constexpr (kOrder == CosineOrder::kInside)
    cosine = V::MulAdd(z, V::Set1(-0.5f), V::MulAdd(V::Mul(z, z), c, one));
  else
    cosine = V::Add(V::MulAdd(V::Mul(z, z), c, V::Mul(z, V::Set1(-0.5f))), one);
  Vec s = V::MulAdd(V::Bits(kSinS0), z, V::Bits(kSinS1));
  s = V::MulAdd(s, z, V::Bits(kSinS2));
  Vec sine;
  if constexpr (V::kFused)
    sine = V::MulAdd(V::Mul(s, z), r, r);
  else
    sine = V::Add(V::Mul(V::Mul(z, r), s), r);
  return {sine, cosine, j};
}

// Octant bits of j as sign bits: bit 1 (which polynomial) and bit 2
// (which sign).
template <typename V>
inline typename V::Mask octant_takes_cosine(typename V::Vec j) {
  return V::SignMask(V::template IntShiftLeft<30>(j));
}
template <typename V>
inline typename V::Vec octant_sign(typename V::Vec j) {
  return V::And(V::template IntShiftLeft<29>(j), V::Bits(kSignBit));
}

template <typename V, CosineOrder kOrder = CosineOrder::kAfter>
inline typename V::Vec vector_sin(typename V::Vec x) {
  const SinCosCore<V> k = sincos_core<V, kOrder>(x);
  const typename V::Vec p = V::Select(octant_takes_cosine<V>(k.j), k.cosine, k.sine);
  return V::Xor(p, V::And(V::Xor(x, octant_sign<V>(k.j)), V::Bits(kSignBit)));
}

// The cosine's octant is j − 2; its sign is flipped where bit 2 of that
// is clear. The sign of x plays no part.
template <typename V>
inline typename V::Vec cosine_sign(typename V::Vec j2) {
  return V::Xor(octant_sign<V>(j2), V::Bits(kSignBit));
}

template <typename V, CosineOrder kOrder = CosineOrder::kAfter>
inline typename V::Vec vector_cosine(typename V::Vec x) {
  const SinCosCore<V> k = sincos_core<V, kOrder>(x);
  const typename V::Vec j2 = V::IntAdd(k.j, V::Bits(~1u));
  const typename V::Vec p = V::Select(octant_takes_cosine<V>(j2), k.cosine, k.sine);
  return V::Xor(p, cosine_sign<V>(j2));
}

// sin/cos from one evaluation of the core: the cosine's polynomial is
// (sine + cosine) − the one the sine took, and an exact 0 becomes 1e-8, so
// the quotient stays finite.
template <typename V, CosineOrder kOrder = CosineOrder::kAfter>
inline typename V::Vec vector_tan(typename V::Vec x) {
  using Vec = typename V::Vec;
  const SinCosCore<V> k = sincos_core<V, kOrder>(x);
  const Vec sp = V::Select(octant_takes_cosine<V>(k.j), k.cosine, k.sine);
  const Vec s = V::Xor(sp, V::And(V::Xor(x, octant_sign<V>(k.j)), V::Bits(kSignBit)));
  const Vec cp = V::Sub(V::Add(k.cosine, k.sine), sp);
  Vec c = V::Xor(cp, cosine_sign<V>(V::IntAdd(k.j, V::Bits(~1u))));
  c = V::Select(V::Equal(c, V::Zero()), V::Add(c, V::Bits(kTanFloor)), c);
  return refined_quotient<V>(s, c);
}

// The shared core of asin and acos: q ≈ asin z with z = |x| where |x| ≤ 1/2,
// else z = √((1 − |x|)/2) (so asin |x| = π/2 − 2q there).
template <typename V>
struct AsinCore {
  typename V::Vec q;
  typename V::Mask small;
};

template <typename V>
inline AsinCore<V> asin_core(typename V::Vec x) {
  using Vec = typename V::Vec;
  const Vec a = V::And(x, V::Bits(kMagnitude));
  const typename V::Mask small = V::LessEqual(a, V::Set1(0.5f));
  const Vec w = V::NegMulAdd(a, V::Set1(0.5f), V::Set1(0.5f));
  const Vec z = V::Select(small, a, estimated_sqrt<V>(w));
  const Vec t = V::Mul(z, z);
  const Vec t2 = V::Mul(t, t);
  const Vec odd =
      V::MulAdd(t2, V::MulAdd(t2, V::Bits(kAsinA5), V::Bits(kAsinA3)), V::Bits(kAsinA1));
  const Vec even = V::MulAdd(t2, V::MulAdd(t2, V::Bits(kAsinA4), V::Bits(kAsinA2)), V::Set1(1.f));
  return {V::Mul(z, V::MulAdd(t, odd, even)), small};
}

// NaN outside [−1, 1] (the square root estimate of a negative value).
template <typename V>
inline typename V::Vec vector_asin(typename V::Vec x) {
  const AsinCore<V> k = asin_core<V>(x);
  const typename V::Vec factor = V::Select(k.small, V::Set1(1.f), V::Set1(-2.f));
  const typename V::Vec offset = V::Select(k.small, V::Zero(), V::Bits(kHalfPi));
  return V::Or(V::MulAdd(factor, k.q, offset), V::And(x, V::Bits(kSignBit)));
}

template <typename V>
inline typename V::Vec vector_acos(typename V::Vec x) {
  using Vec = typename V::Vec;
  const AsinCore<V> k = asin_core<V>(x);
  const Vec sign = V::And(x, V::Bits(kSignBit));
  const Vec near = V::Sub(V::Bits(kHalfPi), V::Or(k.q, sign));
  const Vec far = V::Add(V::Or(V::Add(k.q, k.q), sign),
                         V::Select(V::Less(x, V::Zero()), V::Bits(kPi), V::Zero()));
  return V::Select(k.small, near, far);
}

// How atan brings its argument into [−1, 1]: the refined quotient
// (−1 or |x|) / max(|x|, 1) in every lane (kEverywhere), or |x| itself up to
// 1 and the refined −1/|x| above (kAboveOne).
enum class AtanQuotient { kEverywhere, kAboveOne };

template <typename V, AtanQuotient kQuotient = AtanQuotient::kEverywhere>
inline typename V::Vec vector_atan(typename V::Vec x) {
  using Vec = typename V::Vec;
  const Vec one = V::Set1(1.f);
  const Vec a = V::And(x, V::Bits(kMagnitude));
  const typename V::Mask big = V::Greater(a, one);
  Vec z;
  if constexpr (kQuotient == AtanQuotient::kAboveOne)
    z = V::Select(big, refined_quotient<V>(V::Set1(-1.f), a), a);
  else
    z = refined_quotient<V>(V::Select(big, V::Set1(-1.f), a), V::Max(a, one));
  const Vec t = V::Mul(z, z);
  const Vec t2 = V::Mul(t, t);
  Vec odd = V::MulAdd(t2, V::Bits(kAtanC7), V::Bits(kAtanC5));
  odd = V::MulAdd(odd, t2, V::Bits(kAtanC3));
  odd = V::MulAdd(odd, t2, V::Bits(kAtanC1));
  Vec even = V::MulAdd(t2, V::Bits(kAtanC8), V::Bits(kAtanC6));
  even = V::MulAdd(even, t2, V::Bits(kAtanC4));
  even = V::MulAdd(even, t2, V::Bits(kAtanC2));
  even = V::MulAdd(even, t2, one);
  const Vec base =
      V::MulAdd(z, V::MulAdd(t, odd, even), V::Select(big, V::Bits(kHalfPi), V::Zero()));
  return V::Or(base, V::And(x, V::Bits(kSignBit)));
}

// The angle of (x, y) in [−π, π]: atan of `quotient` (y/x, divided as the
// caller's rule has it), moved by ±π where x < 0. Where x or y is zero
// (either sign): y ≠ 0 gives ±π/2 with y's sign; y = 0 gives π where x has
// its sign bit set, else +0.
template <typename V>
inline typename V::Vec vector_atan2_of_quotient(typename V::Vec y,
                                                typename V::Vec x,
                                                typename V::Vec quotient) {
  using Vec = typename V::Vec;
  const Vec zero = V::Zero();
  const Vec pi = V::Bits(kPi);
  Vec angle = vector_atan<V>(quotient);
  const Vec turn = V::Select(V::Less(y, zero), V::Xor(pi, V::Bits(kSignBit)), pi);
  angle = V::Add(angle, V::Select(V::Less(x, zero), turn, zero));
  const typename V::Mask both = V::MaskAnd(V::NotEqual(x, zero), V::NotEqual(y, zero));
  const Vec axis = V::Select(V::Equal(y, zero), V::Select(V::SignMask(x), pi, zero),
                             V::Or(V::Bits(kHalfPi), V::And(y, V::Bits(kSignBit))));
  return V::Select(both, angle, axis);
}

// The same with y / x as the refined quotient.
template <typename V>
inline typename V::Vec vector_atan2(typename V::Vec y, typename V::Vec x) {
  return vector_atan2_of_quotient<V>(y, x, refined_quotient<V>(y, x));
}

// x < 0 → x · slope, else x, in the form kForm.
template <typename V, LeakyForm kForm = LeakyForm::kMaxMinNarrow>
inline typename V::Vec vector_leaky(typename V::Vec x, typename V::Vec slope) {
  if constexpr (kForm == LeakyForm::kMaxMin ||
                (kForm == LeakyForm::kMaxMinNarrow && V::kLanes < 16))
    return V::MulAdd(V::Min(x, V::Zero()), slope, V::Max(x, V::Zero()));
  else if constexpr (V::kLanes == 16)
    return V::MulWhere(V::Less(x, V::Zero()), x, slope);
  else
    return V::Select(V::Less(x, V::Zero()), V::Mul(x, slope), x);
}

// The tail of mish: x · (2 / d − 1) from d = 1 + e^−2s by Steps::kMishTail.
template <typename V, typename Steps>
inline typename V::Vec mish_of_denominator(typename V::Vec x, typename V::Vec d) {
  using Vec = typename V::Vec;
  const Vec one = V::Set1(1.f);
  const Vec two = V::Set1(2.f);
  if constexpr (Steps::kMishTail == MishTail::kLayerDefault && V::kFused && V::kLanes == 4) {
    const Vec r = V::Reciprocal(d);
    const Vec s = V::Add(r, r);
    const Vec w = V::MulSub(r, V::MulSub(s, d, two), s);
    return V::NegMulAdd(x, w, V::Xor(x, V::Bits(kSignBit)));
  } else if constexpr (Steps::kMishTail == MishTail::kLayerDefault) {
    return V::Mul(tanh_of_denominator<V, layer_mish_tanh_steps<V>()>(d), x);
  } else if constexpr (Steps::kMishTail == MishTail::kTwiceRefined) {
    return V::Mul(V::MulSub(two, refined_reciprocal<V, Steps::kNewtonStep>(d), one), x);
  } else {
    const Vec r = V::Reciprocal(d);
    return V::Mul(V::MulSub(V::Add(r, r), V::NegMulAdd(d, r, two), one), x);
  }
}

// x · tanh(ln(1 + e^x)) by the steps of Steps: the softplus s from the
// exponential and the logarithm, d = 1 + e^−2s, then the tail. With
// LayerSteps: the tanh of layer_mish_tanh_steps, times x; at 4 fused
// lanes the product by x is folded into the quotient's last step: with
// w = r·(2r·d − 2) − 2r (minus the refined 2 / d), −(x·w) − x =
// x·(2 / d − 1) rounded once. Only the exponentials' clamps bound the
// arguments. Below about −16.6, 1 + e^x rounds to 1: the softplus is 0, d is
// 2 and the result is x times what the refinement leaves of 2/2 − 1 (at most
// about 1.4e-7·|x|), not x·e^x. A NaN stays NaN.
template <typename V, typename Steps = LayerSteps>
inline typename V::Vec vector_mish(typename V::Vec x) {
  const typename V::Vec softplus =
      vector_log<V, Steps::kLog>(one_plus_exp<V, Steps::kExpSum, Steps::kArguments>(x));
  return mish_of_denominator<V, Steps>(
      x, tanh_denominator<V, Steps::kExpSum, Steps::kArguments>(softplus));
}

// The activation kinds of the layers' activation_type (layer.h) by the
// steps of Steps; the arguments a0 and a1 are the first two floats of the
// layer's arguments. Any other type passes x through.
template <typename V, typename Steps = LayerSteps>
inline typename V::Vec apply_activation_vector(typename V::Vec x,
                                               int activation_type,
                                               typename V::Vec a0,
                                               typename V::Vec a1) {
  switch (activation_type) {
    case 1:
      return V::Max(x, V::Zero());
    case 2:
      return vector_leaky<V, Steps::kLeaky>(x, a0);
    case 3:
      return V::Min(V::Max(x, a0), a1);
    case 4:
      return vector_sigmoid<V, Steps>(x);
    case 5:
      return vector_mish<V, Steps>(x);
    case 6:
      return V::Mul(x, V::Min(V::Max(product_then_sum<V, Steps::kArguments>(x, a0, a1), V::Zero()),
                              V::Set1(1.f)));
    default:
      return x;
  }
}

// The same with sigmoid (type 4) and mish (type 5) taken from Forms (static
// templates sigmoid<V> and mish<V>), for the families that build these two
// from their own routines; the other types by the layer steps.
template <typename V, typename Forms>
inline typename V::Vec apply_activation_forms(typename V::Vec x,
                                              int activation_type,
                                              typename V::Vec a0,
                                              typename V::Vec a1) {
  switch (activation_type) {
    case 4:
      return Forms::template sigmoid<V>(x);
    case 5:
      return Forms::template mish<V>(x);
    default:
      return apply_activation_vector<V>(x, activation_type, a0, a1);
  }
}

}  // namespace vector_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_H_
