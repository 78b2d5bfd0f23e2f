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
#include <limits>
#include <string>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/vector_steps.h"

namespace mirava {
namespace vexa {
namespace {

using test::exp_steps;
using test::ExpLast;
using test::float_bits;
using test::from_bits;
using test::kStepsLn2;
using test::kStepsLn2High;
using test::kStepsLn2Low;
using test::log_steps;
using test::max_instruction;
using test::min_instruction;
using test::one_plus_exp_steps;
using test::ScalarSteps;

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
        EXPECT_EQ(float_bits(e[i]), 0u) << exp_in[i];
      EXPECT_TRUE(std::isfinite(e[5]));
      EXPECT_NEAR(e[5], 2.406e38f, 0.001e38f);
      EXPECT_EQ(e[6], e[5]);
      // The one-part ln 2 of the unfused form costs accuracy at −20.
      EXPECT_NEAR(e[7], form.fused ? 2.0611537e-9f : 2.0611548e-9f, 0.0000005e-9f);

      const std::vector<float> log_in = {1.f, 2.f, 0.f, -0.f, -3.f, 1e-40f};
      const std::vector<float> l = run(form, lanes, VectorFunction::kLog, log_in);
      EXPECT_EQ(l[0], 0.f);
      EXPECT_EQ(float_bits(l[1]), 0x3F317218u);
      for (int i : {2, 3, 4})
        EXPECT_EQ(float_bits(l[i]), 0xFFFFFFFFu) << log_in[i];
      EXPECT_NEAR(l[5], -87.33655f, 1e-4f);
    }
  }
}

// The exponential bit for bit against its steps (vector_steps.h) at every
// level and width, over the arguments whose results are subnormal (where
// the fused form's last step shows) and over the whole range: the default
// ends in 2^n · y' + 2^n, one rounding, the named variant in y' + 1 rounded,
// then times 2^n.
TEST(VectorMathTest, ExpFollowsItsStepsBitForBit) {
  std::vector<float> in = sweep(-87.68, -87.3, 3832);
  const std::vector<float> whole = sweep(-100.0, 100.0, 4000);
  in.insert(in.end(), whole.begin(), whole.end());
  in.insert(in.end(), {-87.6236649f, -87.683128f, -87.33655f, 0.f, -0.f, 1e-40f});
  for (const Form& form : forms()) {
    const ScalarSteps k{form.fused};
    for (int lanes : form.widths) {
      SCOPED_TRACE(std::string(form.name) + " x" + std::to_string(lanes));
      const std::vector<float> folded = run(form, lanes, VectorFunction::kExp, in);
      const std::vector<float> rounded = run(form, lanes, VectorFunction::kExpRoundThenScale, in);
      int failures = 0;
      for (size_t i = 0; i < in.size() && failures < 5; i++) {
        const float want_folded = exp_steps(k, in[i], ExpLast::kFolded);
        const float want_rounded = exp_steps(k, in[i], ExpLast::kRoundThenScale);
        if (float_bits(folded[i]) != float_bits(want_folded) ||
            float_bits(rounded[i]) != float_bits(want_rounded)) {
          failures++;
          ADD_FAILURE() << "e^" << in[i] << ": " << folded[i] << " and " << rounded[i] << ", steps "
                        << want_folded << " and " << want_rounded;
        }
      }
      if (form.fused) {
        // Where the two ends part.
        EXPECT_EQ(folded[in.size() - 6], 8.82116402e-39f);
        EXPECT_EQ(rounded[in.size() - 6], 8.82116262e-39f);
      }
    }
  }
}

// tanh bit for bit against its steps: d = 1 + e^−2x with the + 1 in the
// exponential's last rounding (vector_steps.h), r the processor's estimate
// of d at the same width, q0 = 2r, q = q0 + r·(2 − d·q0), then − 1.
TEST(VectorMathTest, TanhFollowsItsStepsBitForBit) {
  const float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> in = sweep(-45.0, 45.0, 20000);
  in.insert(in.end(),
            {0.f, -0.f, 1e-5f, -1e-5f, 1e-40f, 0.3f, -0.7f, 20.f, -20.f, 50.f, -50.f, kInf, -kInf});
  for (const Form& form : forms()) {
    const ScalarSteps k{form.fused};
    std::vector<float> d(in.size());
    for (size_t i = 0; i < in.size(); i++)
      d[i] = one_plus_exp_steps(k, -2.f * in[i]);
    for (int lanes : form.widths) {
      SCOPED_TRACE(std::string(form.name) + " x" + std::to_string(lanes));
      const std::vector<float> r = run(form, lanes, VectorFunction::kReciprocalEstimate, d);
      const std::vector<float> got = run(form, lanes, VectorFunction::kTanh, in);
      int failures = 0;
      for (size_t i = 0; i < in.size() && failures < 5; i++) {
        const float q0 = 2.f * r[i];
        const float q = form.fused ? std::fma(r[i], std::fma(-d[i], q0, 2.f), q0)
                                   : q0 + r[i] * (2.f - d[i] * q0);
        const float want = q - 1.f;
        if (float_bits(got[i]) != float_bits(want)) {
          failures++;
          ADD_FAILURE() << "tanh " << in[i] << ": " << got[i] << ", steps " << want;
        }
      }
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

// The fully connected kernels' steps (and, word for word, those of the
// activation layers, of Convolution's FMA general kernel and, unfused, of
// DeconvolutionDepthWise's baseline and AVX classes).
float layer_sigmoid_denominator(const ScalarSteps& k, float x) {
  return one_plus_exp_steps(k, -x);
}
float layer_sigmoid(const ScalarSteps& k, float d, float r) {
  return k.fused ? std::fma(-std::fma(r, d, -1.f), r, r) : (1.f - d * r) * r + r;
}
float layer_mish_denominator(const ScalarSteps& k, float x) {
  return one_plus_exp_steps(k, -2.f * log_steps(k, one_plus_exp_steps(k, x)));
}
float layer_mish(const ScalarSteps& k, int lanes, float x, float d, float r) {
  if (!k.fused) {
    const float q = r + r;
    return ((q - 1.f) + (2.f - d * q) * r) * x;
  }
  if (lanes >= 8) {
    const float g = std::fma(std::fma(r, d, -1.f), r, -r);
    return std::fma(-2.f, g, -1.f) * x;
  }
  const float h = r + r;
  const float u = std::fma(r, std::fma(h, d, -2.f), -h);
  return std::fma(-x, u, -x);
}
float layer_leaky(const ScalarSteps& k, int lanes, float x, float slope) {
  if (lanes == 16)
    return x < 0.f ? x * slope : x;
  return k.mul_add(min_instruction(x, 0.f), slope, max_instruction(x, 0.f));
}
// Every family but Convolution's: a0·x + a1 in one rounding where fused.
float fused_hard_swish(const ScalarSteps& k, float x, float a0, float a1) {
  return x * min_instruction(max_instruction(k.mul_add(x, a0, a1), 0.f), 1.f);
}

// Convolution's SSE2 packed kernel and Deconvolution: e^t as
// (p·r² + r + 1) · 2^n, rounded before any + 1; the logarithm
// t + q·t³ + e·C2 − 0.5·t² + e·C1 in that order; r' = r + r·(1 − d·r);
// tanh = 2r' − 1. Leaky ReLU max(x, 0) + a0·min(x, 0) on 4 and 8 lanes,
// x · a0 where x < 0 on 16. Fused are only the polynomials and the Newton
// step among the roundings: x·log2e + 0.5 and hard-swish's a0·x + a1 round
// their product first.
float product_first_exp(const ScalarSteps& k, float t, bool rounded_argument) {
  const ScalarSteps::Reduced e = k.reduce(t, rounded_argument);
  const float sum = k.fused ? std::fma(e.p, e.z, e.r) + 1.f : (e.p * e.z + e.r) + 1.f;
  return sum * e.scale;
}
float convolution_log(const ScalarSteps& k, float u) {
  const ScalarSteps::Split s = k.split(u);
  const float cube = s.z * s.x;
  float a = k.mul_add(s.q, cube, s.x);
  a = k.mul_add(s.e, kStepsLn2Low, a);
  a = k.mul_add(-0.5f, s.z, a);
  return k.mul_add(s.e, kStepsLn2High, a);
}
float convolution_reciprocal(const ScalarSteps& k, float d, float r) {
  return k.fused ? std::fma(r, std::fma(-d, r, 1.f), r) : r + r * (1.f - d * r);
}
float convolution_sigmoid_denominator(const ScalarSteps& k, float x) {
  return 1.f + product_first_exp(k, -x, true);
}
float convolution_mish_denominator(const ScalarSteps& k, float x) {
  return 1.f +
         product_first_exp(k, -2.f * convolution_log(k, 1.f + product_first_exp(k, x, true)), true);
}
float convolution_mish(const ScalarSteps& k, int, float x, float d, float r) {
  return x * (2.f * convolution_reciprocal(k, d, r) - 1.f);
}
float convolution_leaky(const ScalarSteps& k, int lanes, float x, float slope) {
  if (lanes == 16)
    return x < 0.f ? x * slope : x;
  return k.mul_add(slope, min_instruction(x, 0.f), max_instruction(x, 0.f));
}
float convolution_hard_swish(const ScalarSteps&, float x, float a0, float a1) {
  return x * min_instruction(max_instruction(x * a0 + a1, 0.f), 1.f);
}

// Convolution1D and DeformableConv2D: the exponential and sigmoid as
// Convolution's but with every multiply-add fused where fused; the logarithm x + e·ln 2 + (x·q −
// 0.5)·x², ln 2 in two fused steps where fused; tanh = 2r·(2 − d·r) − 1; leaky ReLU max(v, 0) +
// p0·min(v, 0) on every width.
float convolution1d_log(const ScalarSteps& k, float u) {
  const ScalarSteps::Split s = k.split(u);
  const float a = k.fused ? std::fma(s.e, kStepsLn2Low, std::fma(s.e, kStepsLn2High, s.x))
                          : s.x + s.e * kStepsLn2;
  return k.mul_add(k.mul_add(s.x, s.q, -0.5f), s.z, a);
}
float convolution1d_sigmoid_denominator(const ScalarSteps& k, float x) {
  return 1.f + product_first_exp(k, -x, false);
}
float convolution1d_mish_denominator(const ScalarSteps& k, float x) {
  return 1.f + product_first_exp(
                   k, -2.f * convolution1d_log(k, 1.f + product_first_exp(k, x, false)), false);
}
float convolution1d_mish(const ScalarSteps& k, int, float x, float d, float r) {
  return x * k.mul_add(2.f * r, k.mul_add(-d, r, 2.f), -1.f);
}
float convolution1d_leaky(const ScalarSteps& k, int, float x, float slope) {
  return k.mul_add(slope, min_instruction(x, 0.f), max_instruction(x, 0.f));
}

// Convolution's AVX-512 general direct kernel (fused): the default
// exponential and logarithm, each 1 + e^t after e^t; the reciprocal
// r × (2 − d × r); tanh = 2r' − 1; leaky ReLU p0 × v where v < 0.
float avx512_reciprocal(float d, float r) {
  return r * std::fma(-d, r, 2.f);
}
float rounded_sigmoid_denominator(const ScalarSteps& k, float x) {
  return 1.f + exp_steps(k, -x, ExpLast::kRoundThenScale);
}
float avx512_sigmoid(const ScalarSteps&, float d, float r) {
  return avx512_reciprocal(d, r);
}
float rounded_mish_denominator(const ScalarSteps& k, float x) {
  const ExpLast last = ExpLast::kRoundThenScale;
  return 1.f + exp_steps(k, -2.f * log_steps(k, 1.f + exp_steps(k, x, last)), last);
}
float avx512_mish(const ScalarSteps&, int, float x, float d, float r) {
  return x * (2.f * avx512_reciprocal(d, r) - 1.f);
}
float avx512_leaky(const ScalarSteps&, int, float x, float slope) {
  return x < 0.f ? x * slope : x;
}

// ConvolutionDepthWise's packing-4 loop (vector_exp and vector_log by
// their default steps, and the refined reciprocal): e^t fused as
// 2^n·y' + 2^n, every 1 + e^t after e^t, tanh = q − 1 with
// q = 2r + r·(2 − d·2r); leaky ReLU on its 4 lanes max(x, 0) + a0·min(x, 0),
// as the layer steps'. The int8 loop at packing 8 (two halves of 4) takes
// the d of vector_tanh instead, whose + 1 is folded into the exponential.
// DeconvolutionDepthWise's FMA class takes these steps too; its AVX-512
// class the same but tanh as (2r)·(2 − d·r) − 1 in fused steps.
float depthwise_exp(const ScalarSteps& k, float t) {
  return exp_steps(k, t, ExpLast::kFolded);
}
float depthwise_sigmoid_denominator(const ScalarSteps& k, float x) {
  return 1.f + depthwise_exp(k, -x);
}
float depthwise_sigmoid(const ScalarSteps& k, float d, float r) {
  return k.fused ? std::fma(-std::fma(d, r, -1.f), r, r) : ((1.f - d * r) * r) + r;
}
float depthwise_mish_denominator(const ScalarSteps& k, float x) {
  return 1.f + depthwise_exp(k, -2.f * log_steps(k, 1.f + depthwise_exp(k, x)));
}
float depthwise_int8_mish_denominator(const ScalarSteps& k, float x) {
  return one_plus_exp_steps(k, -2.f * log_steps(k, 1.f + depthwise_exp(k, x)));
}
float depthwise_mish(const ScalarSteps& k, int, float x, float d, float r) {
  const float q0 = 2.f * r;
  return x * (k.mul_add(r, k.mul_add(-d, q0, 2.f), q0) - 1.f);
}

// Convolution's AVX general kernel (unfused only): exp's 1 + r + r²·P(r),
// the logarithm e·ln 2 + r + (Q(r)·r − 0.5)·z, r0 + r0·(1 − d·r0), and
// tanh = 2r0 + r0·(2 − 2·d·r0) − 1.
float convolution_avx_sigmoid(const ScalarSteps&, float d, float r) {
  return r + r * (1.f - d * r);
}
float convolution_avx_mish(const ScalarSteps&, int, float x, float d, float r) {
  return x * ((2.f * r + r * (2.f - 2.f * d * r)) - 1.f);
}
float convolution_avx_leaky(const ScalarSteps&, int, float x, float slope) {
  return max_instruction(x, 0.f) + min_instruction(x, 0.f) * slope;
}

// One kernel family's steps of leaky ReLU, sigmoid, mish and hard-swish,
// and the routine of its set of steps.
struct FamilySteps {
  const char* name;
  VectorFunction function;
  // The family's forms.
  bool unfused, fused;
  float (*leaky)(const ScalarSteps&, int lanes, float x, float slope);
  float (*sigmoid_denominator)(const ScalarSteps&, float x);
  float (*sigmoid)(const ScalarSteps&, float d, float r);
  float (*mish_denominator)(const ScalarSteps&, float x);
  float (*mish)(const ScalarSteps&, int lanes, float x, float d, float r);
  float (*hard_swish)(const ScalarSteps&, float x, float a0, float a1) = fused_hard_swish;
};

const FamilySteps kFamilySteps[] = {
    {"layer", VectorFunction::kActivation, true, true, layer_leaky, layer_sigmoid_denominator,
     layer_sigmoid, layer_mish_denominator, layer_mish},
    {"convolution", VectorFunction::kConvolutionActivation, true, true, convolution_leaky,
     convolution_sigmoid_denominator, convolution_reciprocal, convolution_mish_denominator,
     convolution_mish, convolution_hard_swish},
    {"convolution1d", VectorFunction::kConvolution1DActivation, true, true, convolution1d_leaky,
     convolution1d_sigmoid_denominator, convolution_reciprocal, convolution1d_mish_denominator,
     convolution1d_mish},
    {"convolution_avx512", VectorFunction::kConvolutionAvx512Activation, false, true, avx512_leaky,
     rounded_sigmoid_denominator, avx512_sigmoid, rounded_mish_denominator, avx512_mish},
    {"depthwise", VectorFunction::kDepthwiseActivation, true, true, layer_leaky,
     depthwise_sigmoid_denominator, depthwise_sigmoid, depthwise_mish_denominator, depthwise_mish},
    {"depthwise_int8", VectorFunction::kDepthwiseActivation, true, true, layer_leaky,
     depthwise_sigmoid_denominator, depthwise_sigmoid, depthwise_int8_mish_denominator,
     depthwise_mish},
    {"deconvolution_depthwise_avx512", VectorFunction::kDeconvolutionDepthwiseAvx512Activation,
     false, true, layer_leaky, depthwise_sigmoid_denominator, depthwise_sigmoid,
     depthwise_mish_denominator, convolution1d_mish},
    {"convolution_avx", VectorFunction::kDepthwiseActivation, true, false, convolution_avx_leaky,
     rounded_sigmoid_denominator, convolution_avx_sigmoid, rounded_mish_denominator,
     convolution_avx_mish},
};

bool same_value(float a, float b) {
  return float_bits(a) == float_bits(b) || (std::isnan(a) && std::isnan(b));
}

// Each set of steps bit for bit against its kernels' steps, rendered
// step by step, at every level and width: leaky ReLU with three slopes,
// sigmoid and mish from the processor's reciprocal estimate at the same
// width, hard-swish with two pairs of arguments. NaN, both zeros, subnormals and infinities among
// the inputs (a NaN matches any NaN).
TEST(VectorMathTest, ActivationStepsFollowTheirFamilies) {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in = sweep(-100.0, 100.0, 20000);
  in.insert(in.end(),
            {0.f,   -0.f,   1e-30f, -1e-30f, 1e-40f,  -1e-40f,  -16.6f, -17.f, 20.f, -20.f, 44.f,
             88.4f, -88.4f, 1e30f,  -1e30f,  3.4e38f, -3.4e38f, kInf,   -kInf, kNaN, -kNaN});
  for (const Form& form : forms()) {
    const ScalarSteps k{form.fused};
    for (const FamilySteps& family : kFamilySteps) {
      if (!(form.fused ? family.fused : family.unfused))
        continue;
      std::vector<float> sigmoid_d(in.size()), mish_d(in.size());
      for (size_t i = 0; i < in.size(); i++) {
        sigmoid_d[i] = family.sigmoid_denominator(k, in[i]);
        mish_d[i] = family.mish_denominator(k, in[i]);
      }
      for (int lanes : form.widths) {
        SCOPED_TRACE(std::string(form.name) + " " + family.name + " x" + std::to_string(lanes));
        const std::vector<float> sigmoid_r =
            run(form, lanes, VectorFunction::kReciprocalEstimate, sigmoid_d);
        const std::vector<float> mish_r =
            run(form, lanes, VectorFunction::kReciprocalEstimate, mish_d);
        struct Type {
          int type;
          float slope, a1;
        };
        for (const Type& t :
             {Type{2, 0.1f, 0.f}, Type{2, -1.5f, 0.f}, Type{2, 0.f, 0.f}, Type{4, 0.f, 0.f},
              Type{5, 0.f, 0.f}, Type{6, 0.2f, 0.5f}, Type{6, 1.f / 6, 0.5f}}) {
          const std::vector<float> got =
              run(form, lanes, family.function, in, t.type, t.slope, t.a1);
          int failures = 0;
          for (size_t i = 0; i < in.size() && failures < 5; i++) {
            float want;
            if (t.type == 2)
              want = family.leaky(k, lanes, in[i], t.slope);
            else if (t.type == 4)
              want = family.sigmoid(k, sigmoid_d[i], sigmoid_r[i]);
            else if (t.type == 5)
              want = family.mish(k, lanes, in[i], mish_d[i], mish_r[i]);
            else
              want = family.hard_swish(k, in[i], t.slope, t.a1);
            if (!same_value(got[i], want)) {
              failures++;
              ADD_FAILURE() << "type " << t.type << " (" << t.slope << ") of " << in[i] << ": "
                            << got[i] << ", steps " << want;
            }
          }
        }
      }
    }
  }
}

// Every set against the runtime's scalar activation that the narrow tiles
// and the generic classes apply: within 1e-5 on every type, at every level
// and width (types 0 and 7 pass values through).
TEST(VectorMathTest, ActivationStepsFollowScalarActivation) {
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
      for (const FamilySteps& family : kFamilySteps) {
        for (const Case& c : kCases) {
          const std::string what = std::string(form.name) + " " + family.name + " type " +
                                   std::to_string(c.type) + " x" + std::to_string(lanes);
          const std::vector<float> got = run(form, lanes, family.function, in, c.type, c.a0, c.a1);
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
      {"exp_folded", VectorFunction::kExpRoundThenScale, -87.3, 88.37, exp, exp_unfused, one_ulp},
      {"log", VectorFunction::kLog, 1e-3, 1e3, [](double x) { return std::log(x); }, two_ulps,
       two_ulps},
      {"log_near_one", VectorFunction::kLog, 0.5, 2.0, [](double x) { return std::log(x); },
       two_ulps, two_ulps},
      {"tanh", VectorFunction::kTanh, -20, 20, [](double x) { return std::tanh(x); }, tanh_abs,
       tanh_abs},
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
      for (VectorFunction f : {VectorFunction::kExp, VectorFunction::kExpRoundThenScale}) {
        EXPECT_EQ(one(f, 1.f), 2.71828175f);
        EXPECT_EQ(one(f, 0.f), 1.f);
        EXPECT_EQ(float_bits(one(f, -88.f)), 0u);
        EXPECT_EQ(one(f, 100.f), one(f, 88.3762589f));
      }
      EXPECT_EQ(one(VectorFunction::kExp, -87.f), form.fused ? 1.64581145e-38f : 1.6458165e-38f);
      EXPECT_EQ(one(VectorFunction::kLog, 10.f), 2.30258512f);

      EXPECT_EQ(float_bits(one(VectorFunction::kSin, 0.f)), 0u);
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
          EXPECT_EQ(float_bits(one(f, -arg)), float_bits(one(f, arg)) ^ 0x80000000u) << arg;
        }
        EXPECT_EQ(float_bits(one(VectorFunction::kCosine, -x)),
                  float_bits(one(VectorFunction::kCosine, x)));
      }
      // At the float nearest π/2 the reduced argument (about 4.4e-8) leaves
      // the cosine's polynomial at exactly 0 (1 + it rounds to 1): the
      // tangent divides the sine's 1 by 9.99999994e-9, finite.
      EXPECT_NEAR(one(VectorFunction::kTan, kHalfPi), 1.00000001e8f, 1e8f * 2e-7f);
      EXPECT_EQ(one(VectorFunction::kAsin, 1.f), kHalfPi);
      EXPECT_TRUE(std::isnan(one(VectorFunction::kAsin, 1.5f)));
      EXPECT_TRUE(std::isnan(one(VectorFunction::kAcos, -1.5f)));
      EXPECT_EQ(one(VectorFunction::kAcos, -1.f), kPi);
      EXPECT_EQ(one(VectorFunction::kAcos, 0.f), kHalfPi);
      EXPECT_EQ(one(VectorFunction::kAcos, 1.f), 0.f);
      EXPECT_NEAR(one(VectorFunction::kAtan, 1e30f), kHalfPi, 3e-7);
      EXPECT_NEAR(one(VectorFunction::kAtanAboveOne, 1e30f), kHalfPi, 3e-7);

      for (VectorFunction f : {VectorFunction::kTanh, VectorFunction::kTanhNegatedReciprocal,
                               VectorFunction::kTanhOneFirst}) {
        EXPECT_NEAR(one(f, 0.f), 0.f, 2e-7);
        EXPECT_NEAR(one(f, 50.f), 1.f, 3e-7);
        EXPECT_NEAR(one(f, -50.f), -1.f, 3e-7);
        EXPECT_NEAR(one(f, 1e-5f), 1e-5f, 3e-7);
      }

      EXPECT_NEAR(one(VectorFunction::kReciprocal, 4.f), 0.25f, 0.25f * 2e-7f);
      EXPECT_NEAR(one(VectorFunction::kQuotient, 1.f, 4.f), 0.25f, 0.25f * 2e-7f);
      EXPECT_EQ(float_bits(one(VectorFunction::kSqrt, 0.f)), 0u);
      EXPECT_EQ(float_bits(one(VectorFunction::kSqrt, 1e-39f)), 0u);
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
          EXPECT_EQ(float_bits(got), 0u) << c.y << ", " << c.x;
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
