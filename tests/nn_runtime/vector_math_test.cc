// The vector math of the x86 kernels (exponential, logarithm, power,
// tanh, sigmoid, the trigonometric functions, the estimate forms and the
// fused activations), every level this processor has and every width of it,
// swept against float64 (the C library's double functions, correctly
// rounded to well below the float bounds here), with the boundary values
// the kernels rely on.
#include "nn_runtime/layer/x86/vector_math_x86.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "tests/nn_runtime/isa_parts.h"

namespace mirava {
namespace vexa {
namespace {

struct Form {
  IsaLevel level;
  const char* name;
  bool fused;
  std::vector<int> widths;
};

// Every level and width this run takes (test::runs_level).
std::vector<Form> forms() {
  const Form all[] = {{IsaLevel::kSse2, "sse2", false, {4}},
                      {IsaLevel::kAvx, "avx", false, {8, 4}},
                      {IsaLevel::kFma, "fma", true, {8, 4}},
                      {IsaLevel::kAvx512, "avx512", true, {16, 8, 4}}};
  std::vector<Form> result;
  for (const Form& form : all)
    if (test::runs_level(form.level))
      result.push_back(form);
  return result;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::vector<float> run(const Form& form,
                       int lanes,
                       VectorFunction function,
                       std::vector<float> values,
                       int activation_type = 0,
                       float a0 = 0.f,
                       float a1 = 0.f,
                       std::vector<float> second = {}) {
  while (values.size() % 16 != 0) {
    values.push_back(values.back());
    if (!second.empty())
      second.push_back(second.back());
  }
  const bool ran = vector_math_routine(form.level)(
      function, lanes, activation_type, a0, a1, values.data(),
      second.empty() ? nullptr : second.data(), static_cast<int>(values.size()));
  EXPECT_TRUE(ran) << form.name << " " << lanes;
  return values;
}

// `count` evenly spaced values over [low, high].
std::vector<float> sweep(double low, double high, int count) {
  std::vector<float> values(count);
  for (int i = 0; i < count; i++)
    values[i] = static_cast<float>(low + (high - low) * i / (count - 1));
  return values;
}

template <typename Reference>
void expect_close(const std::vector<float>& in,
                  const std::vector<float>& got,
                  Reference reference,
                  double rel,
                  double abs,
                  const std::string& what) {
  int failures = 0;
  for (size_t i = 0; i < in.size() && failures < 5; i++) {
    const double want = reference(static_cast<double>(in[i]));
    if (!(std::fabs(got[i] - want) <= rel * std::fabs(want) + abs)) {
      failures++;
      ADD_FAILURE() << what << ": f(" << in[i] << ") = " << got[i] << ", float64 " << want;
    }
  }
}

// 10^5 arguments over [−88, 88]: rel 2e-6 fused, 1e-5 unfused (the one-part
// ln 2 of the unfused reduction grows with |x|), plus abs 1e-7.
TEST(VectorMathTest, ExpSweepsWithinBound) {
  const std::vector<float> in = sweep(-88.0, 88.0, 100000);
  for (const Form& form : forms()) {
    for (int lanes : form.widths) {
      const std::string what = std::string(form.name) + " exp x" + std::to_string(lanes);
      expect_close(
          in, run(form, lanes, VectorFunction::kExp, in), [](double x) { return std::exp(x); },
          form.fused ? 2e-6 : 1e-5, 1e-7, what);
    }
  }
}

// Over (0, 88] and over the whole exponent range: the same bounds.
TEST(VectorMathTest, LogSweepsWithinBound) {
  std::vector<float> in = sweep(1e-3, 88.0, 50000);
  for (int e = -126; e < 128; e++)
    for (float m : {1.f, 1.1f, 1.41421f, 1.5f, 1.99f})
      in.push_back(std::ldexp(m, e));
  for (const Form& form : forms()) {
    for (int lanes : form.widths) {
      const std::string what = std::string(form.name) + " log x" + std::to_string(lanes);
      expect_close(
          in, run(form, lanes, VectorFunction::kLog, in), [](double x) { return std::log(x); },
          form.fused ? 2e-6 : 1e-5, 1e-7, what);
    }
  }
}

TEST(VectorMathTest, BoundaryValues) {
  for (const Form& form : forms()) {
    for (int lanes : form.widths) {
      SCOPED_TRACE(std::string(form.name) + " x" + std::to_string(lanes));
      const std::vector<float> exp_in = {
          0.f, -1.f, -87.683128f, -88.3762626647949f, -100.f, 88.3762626647949f, 100.f, -20.f};
      const std::vector<float> e = run(form, lanes, VectorFunction::kExp, exp_in);
      EXPECT_EQ(e[0], 1.f);
      EXPECT_EQ(e[1], 0.36787945f);
      for (int i : {2, 3, 4})
        EXPECT_EQ(bits(e[i]), 0u) << exp_in[i];
      EXPECT_TRUE(std::isfinite(e[5]));
      EXPECT_NEAR(e[5], 2.406e38f, 0.001e38f);
      EXPECT_EQ(e[6], e[5]);
      // The one-part ln 2 of the unfused form costs accuracy at −20.
      EXPECT_NEAR(e[7], form.fused ? 2.0611537e-9f : 2.0611548e-9f, 0.0000005e-9f);

      const std::vector<float> log_in = {1.f, 2.f, 0.f, -0.f, -3.f, 1e-40f};
      const std::vector<float> l = run(form, lanes, VectorFunction::kLog, log_in);
      EXPECT_EQ(l[0], 0.f);
      EXPECT_EQ(bits(l[1]), 0x3F317218u);
      for (int i : {2, 3, 4})
        EXPECT_EQ(bits(l[i]), 0xFFFFFFFFu) << log_in[i];
      EXPECT_NEAR(l[5], -87.33655f, 1e-4f);
    }
  }
}

// The fused activations against their float64 definitions.
TEST(VectorMathTest, ActivationsSweepWithinBound) {
  const std::vector<float> in = sweep(-20.0, 20.0, 4001);
  struct Case {
    const char* name;
    int type;
    float a0, a1;
    double (*reference)(double, double, double);
    double rel, abs;
  };
  const Case kCases[] = {
      {"relu", 1, 0.f, 0.f, [](double x, double, double) { return x > 0 ? x : 0.0; }, 0, 0},
      {"leaky", 2, 0.1f, 0.f,
       [](double x, double a, double) { return x < 0 ? static_cast<double>(float(x * a)) : x; }, 0,
       0},
      {"leaky_steep", 2, -1.5f, 0.f,
       [](double x, double a, double) { return x < 0 ? static_cast<double>(float(x * a)) : x; }, 0,
       0},
      {"clip", 3, -1.5f, 2.5f,
       [](double x, double a, double b) { return std::fmin(std::fmax(x, a), b); }, 0, 0},
      {"sigmoid", 4, 0.f, 0.f, [](double x, double, double) { return 1 / (1 + std::exp(-x)); },
       1e-5, 1e-7},
      {"mish", 5, 0.f, 0.f,
       [](double x, double, double) { return x * std::tanh(std::log1p(std::exp(x))); }, 1e-5,
       // Below about −16.6 the softplus rounds to 0 and tanh to what the
       // refined estimate leaves of 2/2 − 1 (up to 1.4e-7), times |x| ≤ 20.
       20 * 2.4e-7},
      {"hard_swish", 6, 0.2f, 0.5f,
       [](double x, double a, double b) { return x * std::fmin(std::fmax(a * x + b, 0.0), 1.0); },
       1e-6, 1e-7},
  };
  for (const Form& form : forms()) {
    for (int lanes : form.widths) {
      for (const Case& c : kCases) {
        const std::string what =
            std::string(form.name) + " " + c.name + " x" + std::to_string(lanes);
        const std::vector<float> got =
            run(form, lanes, VectorFunction::kActivation, in, c.type, c.a0, c.a1);
        expect_close(
            in, got, [&](double x) { return c.reference(x, c.a0, c.a1); }, c.rel, c.abs, what);
      }
    }
  }
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The steps of the vector exponential, logarithm and mish in scalar float
// code, each product and sum rounded (unfused) or a · b + c rounded once by
// std::fma (fused), so that a vector form can be held to them bit for bit.
struct ScalarSteps {
  bool fused;

  float mul_add(float a, float b, float c) const { return fused ? std::fma(a, b, c) : a * b + c; }

  // e^t as y · scale, and y − 1 before its rounding (fused form).
  struct Exp {
    float y, scale, y_minus_one;
  };
  Exp exp_parts(float t) const {
    t = std::fmax(std::fmin(t, from_bits(0x42B0C0A5)), from_bits(0xC2B0C0A5));
    const float n = std::floor(mul_add(t, from_bits(0x3FB8AA3B), 0.5f));
    const float r =
        fused ? std::fma(-n, from_bits(0xB95E8083), std::fma(-n, from_bits(0x3F318000), t))
              : t - n * from_bits(0x3F317218);
    const float z = r * r;
    float p = from_bits(0x39506967);
    for (uint32_t c : {0x3AB743CEu, 0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u})
      p = mul_add(p, r, from_bits(c));
    // n = −127 is the scale with every bit clear: +0.
    const float scale = n < -126.f ? 0.f : std::ldexp(1.f, static_cast<int>(n));
    if (fused) {
      const float low = std::fma(p, z, r);
      return {low + 1.f, scale, low};
    }
    return {(r + 1.f) + p * z, scale, 0.f};
  }

  float log(float u) const {
    const float v = std::fmax(u, from_bits(0x00800000));
    float e = static_cast<float>(static_cast<int>(bits(v) >> 23) - 127);
    const float m = from_bits((bits(v) & 0x807FFFFFu) | 0x3F000000u);
    float x;
    if (m < from_bits(0x3F3504F3)) {
      x = (m - 1.f) + m;
    } else {
      x = m - 1.f;
      e = e + 1.f;
    }
    const float z = x * x;
    float p = from_bits(0x3D9021BB);
    for (uint32_t c : {0xBDEBD1B8u, 0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u, 0x3E4CCEACu,
                       0xBE7FFFFCu, 0x3EAAAAAAu})
      p = mul_add(p, x, from_bits(c));
    if (fused) {
      float y = p * (z * x);
      y = std::fma(e, from_bits(0xB95E8083), y);
      y = std::fma(-0.5f, z, y);
      return std::fma(e, from_bits(0x3F318000), x + y);
    }
    return (e * from_bits(0x3F317218) + x) + (p * x - 0.5f) * z;
  }
};

// mish of the fully connected and requantize kernels and of the Mish layer:
// the exponential's scaling fused with the + 1, the logarithm, then
// d = 1 + e^−2s the same way; from the estimate r of d: unfused
// (2r − 1) + (2 − d·2r)·r, times x; fused at 8 and 16 lanes w = (r·d − 1)·r
// − r, then −2·w − 1, times x; fused at 4 lanes w = r·(2r·d − 2) − 2r, then
// −(x·w) − x in one rounding.
float layer_mish_denominator(const ScalarSteps& k, float x) {
  const ScalarSteps::Exp e = k.exp_parts(x);
  const ScalarSteps::Exp e2 = k.exp_parts(k.log(k.mul_add(e.y, e.scale, 1.f)) * -2.f);
  return k.mul_add(e2.y, e2.scale, 1.f);
}

float layer_mish(const ScalarSteps& k, int lanes, float x, float d, float r) {
  if (!k.fused) {
    const float q = r + r;
    return ((2.f - d * q) * r + (q - 1.f)) * x;
  }
  if (lanes >= 8) {
    const float w = std::fma(std::fma(r, d, -1.f), r, -r);
    return std::fma(-2.f, w, -1.f) * x;
  }
  const float q = r + r;
  const float w = std::fma(r, std::fma(q, d, -2.f), -q);
  return std::fma(-x, w, -x);
}

// mish of the convolution kernels: the exponential rounded before the + 1,
// d = 1 + e^−2s, r' = r + r·(1 − d·r) from the estimate r, 2r' − 1, times x.
float convolution_mish_denominator(const ScalarSteps& k, float x) {
  const ScalarSteps::Exp e = k.exp_parts(x);
  const ScalarSteps::Exp e2 = k.exp_parts(-2.f * k.log(1.f + e.y * e.scale));
  return 1.f + e2.y * e2.scale;
}

float convolution_mish(const ScalarSteps& k, float x, float d, float r) {
  const float refined = k.mul_add(r, k.mul_add(-d, r, 1.f), r);
  return k.mul_add(2.f, refined, -1.f) * x;
}

// Both mish forms bit for bit against their steps, at every level and width;
// the reciprocal estimate is the processor's, taken at the same width.
TEST(VectorMathTest, MishFormsFollowTheirSteps) {
  std::vector<float> in = sweep(-100.0, 100.0, 20000);
  in.insert(in.end(), {0.f, -0.f, 1e-30f, -1e-30f, -16.6f, -17.f, 20.f, -20.f, 44.f, 88.4f, -88.4f,
                       1e30f, -1e30f});
  for (const Form& form : forms()) {
    const ScalarSteps k{form.fused};
    std::vector<float> layer_d(in.size()), convolution_d(in.size());
    for (size_t i = 0; i < in.size(); i++) {
      layer_d[i] = layer_mish_denominator(k, in[i]);
      convolution_d[i] = convolution_mish_denominator(k, in[i]);
    }
    for (int lanes : form.widths) {
      SCOPED_TRACE(std::string(form.name) + " x" + std::to_string(lanes));
      const std::vector<float> layer_r =
          run(form, lanes, VectorFunction::kReciprocalEstimate, layer_d);
      const std::vector<float> convolution_r =
          run(form, lanes, VectorFunction::kReciprocalEstimate, convolution_d);
      const std::vector<float> layer = run(form, lanes, VectorFunction::kActivation, in, 5);
      const std::vector<float> convolution =
          run(form, lanes, VectorFunction::kVectorActivation, in, 5);
      int failures = 0;
      for (size_t i = 0; i < in.size() && failures < 5; i++) {
        const float want_layer = layer_mish(k, lanes, in[i], layer_d[i], layer_r[i]);
        const float want_convolution =
            convolution_mish(k, in[i], convolution_d[i], convolution_r[i]);
        if (bits(layer[i]) != bits(want_layer) || bits(convolution[i]) != bits(want_convolution)) {
          failures++;
          ADD_FAILURE() << "mish(" << in[i] << "): " << layer[i] << " (steps " << want_layer
                        << "), convolution " << convolution[i] << " (steps " << want_convolution
                        << ")";
        }
      }
    }
  }
}

// vector_activation, the convolution kernels' form, against the runtime's
// scalar activation that the narrow tiles and the generic classes apply:
// within 1e-5 on every type, at every level and width (types 0 and 7 pass
// values through).
TEST(VectorMathTest, VectorActivationFollowsScalarActivation) {
  std::vector<float> in = sweep(-20.0, 20.0, 4001);
  in.insert(in.end(), {-5.f, 5.f, -2.f, 0.5f, 3.f, -3.f, 0.f, -100.f, 100.f});
  struct Case {
    int type;
    float a0, a1;
  };
  const Case kCases[] = {{0, 0.f, 0.f},      {1, 0.f, 0.f},   {2, 0.1f, 0.f},
                         {3, -1.f, 1.f},     {4, 0.f, 0.f},   {5, 0.f, 0.f},
                         {6, 1.f / 6, 0.5f}, {6, 0.2f, 0.5f}, {7, 0.f, 0.f}};
  for (const Form& form : forms()) {
    for (int lanes : form.widths) {
      for (const Case& c : kCases) {
        const std::string what = std::string(form.name) + " type " + std::to_string(c.type) + " x" +
                                 std::to_string(lanes);
        const std::vector<float> got =
            run(form, lanes, VectorFunction::kVectorActivation, in, c.type, c.a0, c.a1);
        const float params_data[2] = {c.a0, c.a1};
        Mat params;
        params.create(2, 4u, nullptr);
        std::memcpy(params.data, params_data, sizeof(params_data));
        int failures = 0;
        for (size_t i = 0; i < in.size() && failures < 5; i++) {
          const float want = apply_activation_scalar(in[i], c.type, params);
          if (!(std::fabs(got[i] - want) <= 1e-5f + 1e-6f * std::fabs(want))) {
            failures++;
            ADD_FAILURE() << what << ": f(" << in[i] << ") = " << got[i] << ", scalar " << want;
          }
        }
      }
    }
  }
}

double ulp_of(double value) {
  const float a = std::fabs(static_cast<float>(value));
  return static_cast<double>(std::nextafter(a, INFINITY)) - a;
}

// |got − want| ≤ abs + rel·|want| + ulps·ulp(want) + per_unit·|x| ulps:
// the last term is the one-step reduction's growth with the argument.
struct Bound {
  double abs = 0, rel = 0, ulps = 0, ulps_per_unit = 0, abs_per_unit = 0;
};

double allowed(const Bound& b, double x, double want) {
  return b.abs + b.rel * std::fabs(want) +
         (b.ulps + b.ulps_per_unit * std::fabs(x)) * ulp_of(want) + b.abs_per_unit * std::fabs(x);
}

void expect_within(const std::vector<float>& x,
                   const std::vector<float>& second,
                   const std::vector<float>& got,
                   const std::vector<double>& want,
                   const Bound& bound,
                   const std::string& what) {
  int failures = 0;
  for (size_t i = 0; i < want.size() && failures < 5; i++) {
    const double error = std::fabs(got[i] - want[i]);
    if (!(error <= allowed(bound, x[i], want[i]))) {
      failures++;
      ADD_FAILURE() << what << ": f(" << x[i] << (second.empty() ? "" : ", ")
                    << (second.empty() ? "" : std::to_string(second[i])) << ") = " << got[i]
                    << ", float64 " << want[i] << " (" << error / ulp_of(want[i]) << " ulps)";
    }
  }
}

// One function over one range, at least 10^5 arguments, with the bounds of
// the unfused and the fused form.
struct Sweep {
  const char* name;
  VectorFunction function;
  double low, high;
  double (*reference)(double);
  Bound unfused, fused;
};

double pi() {
  return std::acos(-1.0);
}

TEST(VectorMathTest, FunctionsSweepWithinBounds) {
  Bound exp_unfused;
  exp_unfused.ulps = 1.5;
  exp_unfused.ulps_per_unit = 1;  // about 8 ulps near 10, 70 near 72
  Bound one_ulp;
  one_ulp.ulps = 1;
  Bound two_ulps;
  two_ulps.ulps = 2;
  Bound tanh_abs;
  tanh_abs.abs = 5e-7;
  Bound trig_abs;
  trig_abs.abs = 1e-7;
  // The one-constant π/4 reduction of the unfused form: about 1.2e-7 below
  // π, then half an ulp of the product j·π/4 (up to 6e-8 of |x| at the
  // bottom of a binade) plus the constant's own 2.8e-8 per unit of |x|.
  Bound trig_unfused_near;
  trig_unfused_near.abs = 1.25e-7;
  Bound trig_unfused = trig_unfused_near;
  trig_unfused.abs_per_unit = 9e-8;
  // The cosine's + 1 fused inside the polynomial rounds once more.
  Bound trig_inside;
  trig_inside.abs = 1.25e-7;
  // One Newton–Raphson step on an estimate within 1.5·2^−12 (the most the
  // instruction set allows; processors differ within it) leaves at most
  // 1.5·e² for the square roots (e² for the reciprocal), then three
  // roundings of 2^−24.
  Bound estimate_rel;
  estimate_rel.rel = 1.5 * (1.5 / 4096) * (1.5 / 4096) + 3.0 / (1 << 24);
  // Measured here (largest error over the sweep, rounded up).
  Bound tan_rel;  // near ±1.5 the cosine's absolute error shows, relative
  tan_rel.rel = 1.5e-6;
  Bound asin_abs;
  asin_abs.abs = 3.5e-7;
  Bound acos_abs;
  acos_abs.abs = 5e-7;
  Bound atan_abs;
  atan_abs.abs = 2.5e-7;
  Bound raw_estimate;
  raw_estimate.rel = 1.5 / 4096;

  auto exp = [](double x) { return std::exp(x); };
  auto sin = [](double x) { return std::sin(x); };
  auto cos = [](double x) { return std::cos(x); };
  const Sweep kSweeps[] = {
      // Above −87.3 the results are normal floats.
      {"exp", VectorFunction::kExp, -87.3, 88.37, exp, exp_unfused, one_ulp},
      {"exp_folded", VectorFunction::kExpFolded, -87.3, 88.37, exp, exp_unfused, one_ulp},
      {"log", VectorFunction::kLog, 1e-3, 1e3, [](double x) { return std::log(x); }, two_ulps,
       two_ulps},
      {"log_near_one", VectorFunction::kLog, 0.5, 2.0, [](double x) { return std::log(x); },
       two_ulps, two_ulps},
      {"tanh_quotient", VectorFunction::kTanhQuotient, -20, 20,
       [](double x) { return std::tanh(x); }, tanh_abs, tanh_abs},
      {"tanh_negated_reciprocal", VectorFunction::kTanhNegatedReciprocal, -20, 20,
       [](double x) { return std::tanh(x); }, tanh_abs, tanh_abs},
      {"tanh_one_first", VectorFunction::kTanhOneFirst, -20, 20,
       [](double x) { return std::tanh(x); }, tanh_abs, tanh_abs},
      {"sin", VectorFunction::kSin, -pi(), pi(), sin, trig_unfused_near, trig_abs},
      {"cosine", VectorFunction::kCosine, -pi(), pi(), cos, trig_unfused_near, trig_abs},
      {"sin_inside", VectorFunction::kSinInside, -pi(), pi(), sin, trig_unfused_near, trig_inside},
      {"cosine_inside", VectorFunction::kCosineInside, -pi(), pi(), cos, trig_unfused_near,
       trig_inside},
      {"sin_wide", VectorFunction::kSin, -8192, 8192, sin, trig_unfused, trig_abs},
      {"cosine_wide", VectorFunction::kCosine, -8192, 8192, cos, trig_unfused, trig_abs},
      {"tan", VectorFunction::kTan, -1.5, 1.5, [](double x) { return std::tan(x); }, tan_rel,
       tan_rel},
      {"tan_inside", VectorFunction::kTanInside, -1.5, 1.5, [](double x) { return std::tan(x); },
       tan_rel, tan_rel},
      {"asin", VectorFunction::kAsin, -1, 1, [](double x) { return std::asin(x); }, asin_abs,
       asin_abs},
      {"acos", VectorFunction::kAcos, -1, 1, [](double x) { return std::acos(x); }, acos_abs,
       acos_abs},
      {"atan", VectorFunction::kAtan, -100, 100, [](double x) { return std::atan(x); }, atan_abs,
       atan_abs},
      {"atan_near_one", VectorFunction::kAtan, -2, 2, [](double x) { return std::atan(x); },
       atan_abs, atan_abs},
      {"atan_above_one", VectorFunction::kAtanAboveOne, -100, 100,
       [](double x) { return std::atan(x); }, atan_abs, atan_abs},
      {"reciprocal", VectorFunction::kReciprocal, 1e-3, 1e3, [](double x) { return 1 / x; },
       estimate_rel, estimate_rel},
      {"sqrt", VectorFunction::kSqrt, 1e-3, 1e3, [](double x) { return std::sqrt(x); },
       estimate_rel, estimate_rel},
      {"rsqrt", VectorFunction::kRSqrt, 1e-3, 1e3, [](double x) { return 1 / std::sqrt(x); },
       estimate_rel, estimate_rel},
      {"rsqrt_estimate", VectorFunction::kRSqrtEstimate, 1e-3, 1e3,
       [](double x) { return 1 / std::sqrt(x); }, raw_estimate, raw_estimate},
  };
  for (const Sweep& sweep_case : kSweeps) {
    const std::vector<float> in = sweep(sweep_case.low, sweep_case.high, 100000);
    std::vector<double> want(in.size());
    for (size_t i = 0; i < in.size(); i++)
      want[i] = sweep_case.reference(in[i]);
    for (const Form& form : forms()) {
      for (int lanes : form.widths) {
        const std::string what =
            std::string(form.name) + " " + sweep_case.name + " x" + std::to_string(lanes);
        expect_within(in, {}, run(form, lanes, sweep_case.function, in), want,
                      form.fused ? sweep_case.fused : sweep_case.unfused, what);
      }
    }
  }
}

// The functions of two arguments: the second runs through its range in a
// scrambled order, so that every pairing of magnitudes occurs.
TEST(VectorMathTest, TwoArgumentFunctionsSweepWithinBounds) {
  struct Case {
    const char* name;
    VectorFunction function;
    double low, high, second_low, second_high;
    double (*reference)(double, double);
    Bound unfused, fused;
  };
  // a^b = e^t, t = b·ln a: an error in t is a relative error of the result,
  // so the logarithm's (up to 1.5 ulps of ln a, times b), t's rounding (half
  // an ulp) and the exponential's own growth each add about |t| ulps.
  Bound pow_unfused;
  pow_unfused.ulps = 2;
  pow_unfused.ulps_per_unit = 3.5;
  Bound pow_fused = pow_unfused;
  pow_fused.ulps_per_unit = 2.5;
  // The polynomial's 5e-8, plus the two refined quotients (a few ulps of
  // the angle).
  Bound atan2_bound;
  atan2_bound.abs = 5e-8;
  atan2_bound.ulps = 5;
  Bound quotient;
  quotient.rel = 2e-7;
  Bound product;  // the exponential of the unfused form, |g| ≤ 10
  product.rel = 1e-6;
  const Case kCases[] = {
      {"pow", VectorFunction::kPow, 0.01, 10, -15, 15,
       [](double a, double b) { return std::pow(a, b); }, pow_unfused, pow_fused},
      {"atan2", VectorFunction::kAtan2, -10, 10, -10, 10,
       [](double y, double x) { return std::atan2(y, x); }, atan2_bound, atan2_bound},
      {"quotient", VectorFunction::kQuotient, -10, 10, 0.01, 100,
       [](double n, double d) { return n / d; }, quotient, quotient},
      {"sigmoid_product", VectorFunction::kSigmoidProduct, -10, 10, -10, 10,
       [](double v, double g) { return v / (1 + std::exp(-g)); }, product, product},
  };
  const int count = 100000;
  for (const Case& c : kCases) {
    const std::vector<float> in = sweep(c.low, c.high, count);
    std::vector<float> second(count);
    std::vector<double> want(count);
    for (int i = 0; i < count; i++) {
      const int k = static_cast<int>((static_cast<int64_t>(i) * 7919) % count);
      second[i] = static_cast<float>(c.second_low + (c.second_high - c.second_low) * k / count);
      want[i] = c.reference(in[i], second[i]);
    }
    // The pow bound grows with |b·ln a|, not with the first argument.
    std::vector<float> growth = in;
    if (c.function == VectorFunction::kPow) {
      for (int i = 0; i < count; i++)
        growth[i] = static_cast<float>(second[i] * std::log(static_cast<double>(in[i])));
    }
    for (const Form& form : forms()) {
      for (int lanes : form.widths) {
        const std::string what =
            std::string(form.name) + " " + c.name + " x" + std::to_string(lanes);
        expect_within(growth, second, run(form, lanes, c.function, in, 0, 0.f, 0.f, second), want,
                      form.fused ? c.fused : c.unfused, what);
      }
    }
  }
}

// The special values the callers rely on, and worked values that pin the
// order of the steps (functions without an estimate give the same bits on
// every processor).
TEST(VectorMathTest, SpecialAndWorkedValues) {
  const float kPi = 3.14159274f;
  const float kHalfPi = 1.57079637f;
  for (const Form& form : forms()) {
    for (int lanes : form.widths) {
      SCOPED_TRACE(std::string(form.name) + " x" + std::to_string(lanes));
      auto one = [&](VectorFunction f, float x, float second = 0.f) {
        return run(form, lanes, f, {x}, 0, 0.f, 0.f, {second})[0];
      };
      for (VectorFunction f : {VectorFunction::kExp, VectorFunction::kExpFolded}) {
        EXPECT_EQ(one(f, 1.f), 2.71828175f);
        EXPECT_EQ(one(f, 0.f), 1.f);
        EXPECT_EQ(bits(one(f, -88.f)), 0u);
        EXPECT_EQ(one(f, 100.f), one(f, 88.3762589f));
      }
      EXPECT_EQ(one(VectorFunction::kExpFolded, -87.f),
                form.fused ? 1.64581145e-38f : 1.6458165e-38f);
      EXPECT_EQ(one(VectorFunction::kLog, 10.f), 2.30258512f);

      EXPECT_EQ(bits(one(VectorFunction::kSin, 0.f)), 0u);
      EXPECT_EQ(one(VectorFunction::kCosine, 0.f), 1.f);
      EXPECT_EQ(one(VectorFunction::kSin, 1.f), 0.841470957f);
      EXPECT_EQ(one(VectorFunction::kSin, 3.f), form.fused ? 0.141120002f : 0.141120091f);
      EXPECT_EQ(one(VectorFunction::kSin, 100.f), form.fused ? -0.506365657f : -0.506368041f);
      EXPECT_EQ(one(VectorFunction::kCosine, 1.f), form.fused ? 0.540302277f : 0.540302336f);
      for (float x : {0.3f, 1.f, 2.5f, 7.f, 100.f, 5000.f}) {
        for (VectorFunction f :
             {VectorFunction::kSin, VectorFunction::kSinInside, VectorFunction::kTan,
              VectorFunction::kAtan, VectorFunction::kAtanAboveOne, VectorFunction::kAsin}) {
          const float arg = f == VectorFunction::kAsin ? x / 5001.f : x;
          EXPECT_EQ(bits(one(f, -arg)), bits(one(f, arg)) ^ 0x80000000u) << arg;
        }
        EXPECT_EQ(bits(one(VectorFunction::kCosine, -x)), bits(one(VectorFunction::kCosine, x)));
      }
      // Next to a pole the cosine may reduce to exactly 0; the tangent stays
      // finite.
      EXPECT_TRUE(std::isfinite(one(VectorFunction::kTan, kHalfPi)));
      EXPECT_EQ(one(VectorFunction::kAsin, 1.f), kHalfPi);
      EXPECT_TRUE(std::isnan(one(VectorFunction::kAsin, 1.5f)));
      EXPECT_TRUE(std::isnan(one(VectorFunction::kAcos, -1.5f)));
      EXPECT_EQ(one(VectorFunction::kAcos, -1.f), kPi);
      EXPECT_EQ(one(VectorFunction::kAcos, 0.f), kHalfPi);
      EXPECT_EQ(one(VectorFunction::kAcos, 1.f), 0.f);
      EXPECT_NEAR(one(VectorFunction::kAtan, 1e30f), kHalfPi, 3e-7);
      EXPECT_NEAR(one(VectorFunction::kAtanAboveOne, 1e30f), kHalfPi, 3e-7);

      for (VectorFunction f :
           {VectorFunction::kTanhQuotient, VectorFunction::kTanhNegatedReciprocal,
            VectorFunction::kTanhOneFirst}) {
        EXPECT_NEAR(one(f, 0.f), 0.f, 2e-7);
        EXPECT_NEAR(one(f, 50.f), 1.f, 3e-7);
        EXPECT_NEAR(one(f, -50.f), -1.f, 3e-7);
        EXPECT_NEAR(one(f, 1e-5f), 1e-5f, 3e-7);
      }

      EXPECT_NEAR(one(VectorFunction::kReciprocal, 4.f), 0.25f, 0.25f * 2e-7f);
      EXPECT_NEAR(one(VectorFunction::kQuotient, 1.f, 4.f), 0.25f, 0.25f * 2e-7f);
      EXPECT_EQ(bits(one(VectorFunction::kSqrt, 0.f)), 0u);
      EXPECT_EQ(bits(one(VectorFunction::kSqrt, 1e-39f)), 0u);
      EXPECT_NEAR(one(VectorFunction::kRSqrtEstimate, 4.f), 0.5f, 0.5f * 1.5f / 4096);

      // Bases ≤ 0 take powf's value; a^0 and 1^b are exactly 1.
      struct PowCase {
        float a, b, want;
      };
      const PowCase kPow[] = {{2.f, 10.f, 1024.f}, {0.f, 2.f, 0.f},  {-2.f, 2.f, 4.f},
                              {0.f, 0.f, 1.f},     {7.5f, 0.f, 1.f}, {1.f, 33.f, 1.f},
                              {-2.f, 3.f, -8.f}};
      for (const PowCase& p : kPow)
        EXPECT_NEAR(one(VectorFunction::kPow, p.a, p.b), p.want, std::fabs(p.want) * 2e-6f)
            << p.a << p.b;
      EXPECT_TRUE(std::isnan(one(VectorFunction::kPow, -2.f, 0.5f)));

      // (y, x): the zero cases by inequality with 0, so −0 counts as zero.
      struct Atan2Case {
        float y, x, want;
      };
      const Atan2Case kAtan2[] = {{1.f, 0.f, kHalfPi},       {-1.f, 0.f, -kHalfPi},
                                  {0.f, -1.f, kPi},          {0.f, -0.f, kPi},
                                  {0.f, 0.f, 0.f},           {-0.f, 2.f, 0.f},
                                  {-0.f, -1.f, kPi},         {1.f, -1.f, 2.3561945f},
                                  {-1.f, -1.f, -2.3561945f}, {1.f, 1.f, 0.78539819f}};
      for (const Atan2Case& c : kAtan2) {
        const float got = one(VectorFunction::kAtan2, c.y, c.x);
        EXPECT_NEAR(got, c.want, 3e-7) << c.y << ", " << c.x;
        if (c.want == 0.f) {
          EXPECT_EQ(bits(got), 0u) << c.y << ", " << c.x;
        }
      }

      EXPECT_NEAR(one(VectorFunction::kSigmoidProduct, 3.f, 0.f), 1.5f, 1.5f * 2e-7f);
      EXPECT_NEAR(one(VectorFunction::kSigmoidProduct, 3.f, 100.f), 3.f, 3.f * 2e-7f);
      EXPECT_NEAR(one(VectorFunction::kSigmoidProduct, 3.f, -100.f), 0.f, 3.f / 2.4e38f);
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
