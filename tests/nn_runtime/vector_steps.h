// The steps of the vector exponential and logarithm in scalar float code,
// one rounded operation at a time: each product and sum rounded (unfused)
// or a · b + c rounded once by std::fma (fused), the constants by their bit
// patterns. Independent of the kernels' code, so that tests can pin the
// kernels' bits to the steps.
//
//   const test::ScalarSteps k{true};
//   EXPECT_EQ(bits(got), bits(test::exp_steps(k, x, test::ExpLast::kFolded)));
//
// Test-only; pure.
#ifndef TESTS_NN_RUNTIME_VECTOR_STEPS_H_
#define TESTS_NN_RUNTIME_VECTOR_STEPS_H_

#include <cmath>
#include <cstdint>
#include <cstring>

namespace mirava {
namespace vexa {
namespace test {

inline uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The instructions' minimum and maximum: the second operand unless the first
// is below (above) it, so a NaN or a zero of either sign gives the second.
inline float min_instruction(float a, float b) {
  return a < b ? a : b;
}
inline float max_instruction(float a, float b) {
  return a > b ? a : b;
}

inline const float kStepsLn2 = from_bits(0x3F317218);
inline const float kStepsLn2High = from_bits(0x3F318000);
inline const float kStepsLn2Low = from_bits(0xB95E8083);

// Where a family negates a step (fma(n, C1, −t) for t − n·C1), the value is
// the same: negation is exact and rounding to nearest symmetric.
struct ScalarSteps {
  bool fused;

  float mul_add(float a, float b, float c) const { return fused ? std::fma(a, b, c) : a * b + c; }

  // e^t = (1 + r + p·z) · scale, z = r²; n from x·log2e + 0.5 in one
  // rounding where fused, or (`rounded_argument`) the product rounded first.
  struct Reduced {
    float r, z, p, scale;
  };
  Reduced reduce(float t, bool rounded_argument = false) const {
    t = max_instruction(min_instruction(t, from_bits(0x42B0C0A5)), from_bits(0xC2B0C0A5));
    const float fx = rounded_argument ? t * from_bits(0x3FB8AA3B) + 0.5f
                                      : mul_add(t, from_bits(0x3FB8AA3B), 0.5f);
    const float n = std::floor(fx);
    const float r =
        fused ? std::fma(-n, kStepsLn2Low, std::fma(-n, kStepsLn2High, t)) : t - n * kStepsLn2;
    float p = from_bits(0x39506967);
    for (uint32_t c : {0x3AB743CEu, 0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u})
      p = mul_add(p, r, from_bits(c));
    // n = −127 is the scale with every bit clear: +0.
    const float scale = n < -126.f ? 0.f : std::ldexp(1.f, static_cast<int>(n));
    return {r, r * r, p, scale};
  }

  // u = 2^e · (1 + x) with x in [−0.29, 0.41], z = x², q the polynomial.
  struct Split {
    float e, x, z, q;
  };
  Split split(float u) const {
    const float v = max_instruction(u, from_bits(0x00800000));
    float e = static_cast<float>(static_cast<int>(float_bits(v) >> 23) - 127);
    const float m = from_bits((float_bits(v) & 0x807FFFFFu) | 0x3F000000u);
    float x;
    if (m < from_bits(0x3F3504F3)) {
      x = (m - 1.f) + m;
    } else {
      x = m - 1.f;
      e = e + 1.f;
    }
    float q = from_bits(0x3D9021BB);
    for (uint32_t c : {0xBDEBD1B8u, 0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u, 0x3E4CCEACu,
                       0xBE7FFFFCu, 0x3EAAAAAAu})
      q = mul_add(q, x, from_bits(c));
    return {e, x, x * x, q};
  }
};

// How the fused exponential ends: 2^n · y' + 2^n in one rounding (kFolded,
// y' = p·z + r), or y' + 1 rounded, then times 2^n (kRoundThenScale).
// Unfused both are ((r + 1) + p·z) · 2^n.
enum class ExpLast { kFolded, kRoundThenScale };

inline float exp_steps(const ScalarSteps& k, float t, ExpLast last) {
  const ScalarSteps::Reduced e = k.reduce(t);
  if (!k.fused)
    return ((e.r + 1.f) + e.p * e.z) * e.scale;
  const float y = std::fma(e.p, e.z, e.r);
  return last == ExpLast::kFolded ? std::fma(e.scale, y, e.scale) : (y + 1.f) * e.scale;
}

// 1 + e^t with the + 1 in the last step's one rounding: fma(y, 2^n, 1),
// y = y' + 1 rounded (unfused: e^t rounded, then + 1).
inline float one_plus_exp_steps(const ScalarSteps& k, float t) {
  const ScalarSteps::Reduced e = k.reduce(t);
  if (!k.fused)
    return ((e.r + 1.f) + e.p * e.z) * e.scale + 1.f;
  return std::fma(std::fma(e.p, e.z, e.r) + 1.f, e.scale, 1.f);
}

// ln u: fused q·(z·x), + e·C2, then 0.5·z − that, − x, and e·C1 − that;
// unfused (e·ln 2 + x) + (q·x − 0.5)·z.
inline float log_steps(const ScalarSteps& k, float u) {
  const ScalarSteps::Split s = k.split(u);
  if (!k.fused)
    return (s.e * kStepsLn2 + s.x) + (s.q * s.x - 0.5f) * s.z;
  float q = s.q * (s.z * s.x);
  q = std::fma(s.e, kStepsLn2Low, q);
  float t = std::fma(0.5f, s.z, -q);
  t = t - s.x;
  return std::fma(s.e, kStepsLn2High, -t);
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_VECTOR_STEPS_H_
