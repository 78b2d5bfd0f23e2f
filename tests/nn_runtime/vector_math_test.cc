// The vector exponential, logarithm, sigmoid and fused activations of the
// x86 kernels, every level this processor has and every width of it, swept
// against float64 (the C library's double functions), with the boundary
// values the kernels rely on.
#include "nn_runtime/layer/x86/vector_math_x86.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {
namespace {

struct Form {
  IsaLevel level;
  const char* name;
  bool fused;
  std::vector<int> widths;
};

// Every level and width this processor runs.
std::vector<Form> forms() {
  std::vector<Form> result = {{IsaLevel::kSse2, "sse2", false, {4}}};
  if (cpu_has_avx())
    result.push_back({IsaLevel::kAvx, "avx", false, {8, 4}});
  if (cpu_has_fma())
    result.push_back({IsaLevel::kFma, "fma", true, {8, 4}});
  if (cpu_has_avx512())
    result.push_back({IsaLevel::kAvx512, "avx512", true, {16, 8, 4}});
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
                       float a1 = 0.f) {
  while (values.size() % 16 != 0)
    values.push_back(values.back());
  const bool ran = vector_math_routine(form.level)(function, lanes, activation_type, a0, a1,
                                                   values.data(), static_cast<int>(values.size()));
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
       // tanh is formed as 2r − 1, which for very negative x cancels to
       // within an ulp of 1, times |x| ≤ 20.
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

}  // namespace
}  // namespace vexa
}  // namespace mirava
