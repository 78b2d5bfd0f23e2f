// The vector exponential, logarithm, sigmoid and fused activations of the x86
// layer kernels, written once over the lane types of simd.h and so available
// at 4, 8 and 16 lanes in the unfused form (SSE2, AVX) and the fused form
// (FMA, AVX-512). Single-precision Cephes polynomials after a range
// reduction: no table, no division, no per-lane branch.
//
//   const typename V::Vec e = vector_exp<V>(t);
//
// One family of names: `vector_exp` and `simd_exp` of the layer descriptions
// are vector_exp (its two halves in exp_parts, for callers that fuse the
// final scaling with a + 1 or − 1); `vector_log` is vector_log; the fused
// activations are apply_activation_vector. Where two descriptions order the
// same formula differently only in rounding (the two-step reduction written
// as t − n·C1 − n·C2 or −(n·C1 − t) − n·C2, mish's last steps at 4 and at 8
// lanes), the one implementation here serves both.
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

// e^t ≈ y · scale, split so that callers can fuse the last multiply with
// what follows it.
template <typename V>
struct ExpParts {
  typename V::Vec y;
  typename V::Vec scale;
};

template <typename V>
inline ExpParts<V> exp_parts(typename V::Vec t) {
  using Vec = typename V::Vec;
  const Vec one = V::Set1(1.f);
  t = V::Min(t, V::Bits(kExpUpper));
  t = V::Max(t, V::Bits(kExpLower));
  const Vec n = V::Floor(V::MulAdd(t, V::Bits(kLog2e), V::Set1(0.5f)));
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
  if constexpr (V::kFused)
    y = V::Add(V::MulAdd(y, z, r), one);
  else
    y = V::Add(V::Add(r, one), V::Mul(y, z));
  // After the clamp n lies in −127..127; −127 gives a scale of +0, so every
  // input at or below −87.683128 comes out as +0.
  return {y, V::Pow2(n)};
}

// e^t; finite for every finite input (at most about 2.406e38).
template <typename V>
inline typename V::Vec vector_exp(typename V::Vec t) {
  const ExpParts<V> parts = exp_parts<V>(t);
  return V::Mul(parts.y, parts.scale);
}

// ln u; lanes with u ≤ 0 give the NaN with every bit set, a positive
// subnormal the logarithm of the smallest normal float.
template <typename V>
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
  if constexpr (V::kFused) {
    Vec y = V::Mul(p, V::Mul(z, x));
    y = V::MulAdd(e, V::Bits(kLn2Low), y);
    y = V::NegMulAdd(V::Set1(0.5f), z, y);
    result = V::MulAdd(e, V::Bits(kLn2High), V::Add(x, y));
  } else {
    result = V::Add(V::MulAdd(e, V::Bits(kLn2), x), V::Mul(V::Sub(V::Mul(p, x), V::Set1(0.5f)), z));
  }
  return V::SetAllBits(invalid, result);
}

// The reciprocal estimate of d refined by one Newton–Raphson step.
template <typename V>
inline typename V::Vec refined_reciprocal(typename V::Vec d) {
  using Vec = typename V::Vec;
  const Vec g = V::Reciprocal(d);
  if constexpr (V::kFused) {
    const Vec t = V::MulSub(g, d, V::Set1(1.f));
    return V::NegMulAdd(t, g, g);
  } else {
    return V::Add(V::Mul(V::Sub(V::Set1(1.f), V::Mul(d, g)), g), g);
  }
}

// 1 / (1 + e^−x), the exponential's scaling fused with the + 1.
template <typename V>
inline typename V::Vec vector_sigmoid(typename V::Vec x) {
  const ExpParts<V> parts = exp_parts<V>(V::Sub(V::Zero(), x));
  return refined_reciprocal<V>(V::MulAdd(parts.y, parts.scale, V::Set1(1.f)));
}

// x < 0 → x · slope, else x. Four and eight lanes: max(x, 0) + slope·min(x, 0)
// (a NaN becomes 0); sixteen lanes: a masked product (a NaN stays NaN).
template <typename V>
inline typename V::Vec vector_leaky(typename V::Vec x, typename V::Vec slope) {
  if constexpr (V::kLanes == 16)
    return V::MulWhere(V::Less(x, V::Zero()), x, slope);
  else
    return V::MulAdd(V::Min(x, V::Zero()), slope, V::Max(x, V::Zero()));
}

// x · tanh(ln(1 + e^x)), with tanh(y) = 2r − 1 and r the refined reciprocal
// of 1 + e^(−2y).
template <typename V>
inline typename V::Vec vector_mish(typename V::Vec x) {
  using Vec = typename V::Vec;
  const ExpParts<V> up = exp_parts<V>(x);
  const Vec softplus = vector_log<V>(V::MulAdd(up.y, up.scale, V::Set1(1.f)));
  const ExpParts<V> down = exp_parts<V>(V::Mul(V::Set1(-2.f), softplus));
  const Vec r = refined_reciprocal<V>(V::MulAdd(down.y, down.scale, V::Set1(1.f)));
  return V::Mul(V::MulSub(V::Set1(2.f), r, V::Set1(1.f)), x);
}

// The activation kinds of the layers' activation_type (layer.h); the
// arguments a0 and a1 are the first two floats of the layer's arguments.
// Any other type passes x through.
template <typename V>
inline typename V::Vec apply_activation_vector(typename V::Vec x,
                                               int activation_type,
                                               typename V::Vec a0,
                                               typename V::Vec a1) {
  switch (activation_type) {
    case 1:
      return V::Max(x, V::Zero());
    case 2:
      return vector_leaky<V>(x, a0);
    case 3:
      return V::Min(V::Max(x, a0), a1);
    case 4:
      return vector_sigmoid<V>(x);
    case 5:
      return vector_mish<V>(x);
    case 6:
      return V::Mul(x, V::Min(V::Max(V::MulAdd(x, a0, a1), V::Zero()), V::Set1(1.f)));
    default:
      return x;
  }
}

}  // namespace vector_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_H_
