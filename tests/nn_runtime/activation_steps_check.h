// A kernel's fused activation checked against the kernel's own sums: the
// same layer (or kernel call) without the activation gives the sums, and
// each activated value must be its sum through the set of steps the kernel
// takes (a routine of nn_runtime/layer/x86/vector_math_x86.h), at the width
// the kernel applies to that value's channel, or through
// apply_activation_scalar where the kernel stores that channel one value at
// a time. Bit for bit; a NaN matches any NaN.
//
//   test::expect_activation_steps(IsaLevel::kAvx512, VectorFunction::kConvolutionActivation,
//                                 [](int) { return 16; }, [&](const test::Activation& a) {
//                                   return top_of_the_kernel_with(a);
//                                 });
//
// Test-only; one thread.
#ifndef TESTS_NN_RUNTIME_ACTIVATION_STEPS_CHECK_H_
#define TESTS_NN_RUNTIME_ACTIVATION_STEPS_CHECK_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/mat.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace test {

struct Activation {
  int type;
  float a0, a1;
};

// The activations whose steps differ between the kernels: leaky ReLU
// (where NaN and −0 part the forms), sigmoid and mish.
inline const Activation kStepActivations[] = {{2, 0.1f, 0.f}, {4, 0.f, 0.f}, {5, 0.f, 0.f}};

// The activation's arguments as a layer's parameter Mat.
inline Mat activation_args(const Activation& activation) {
  Mat args;
  args.create(2, 4u);
  static_cast<float*>(args.data)[0] = activation.a0;
  static_cast<float*>(args.data)[1] = activation.a1;
  return args;
}

// The layer_levels() name of an x86 class as its level.
inline IsaLevel isa_level_named(const char* name) {
  const IsaLevel levels[] = {IsaLevel::kSse2, IsaLevel::kAvx, IsaLevel::kFma, IsaLevel::kAvx512};
  for (IsaLevel level : levels)
    if (std::strcmp(isa_level_name(level), name) == 0)
      return level;
  ADD_FAILURE() << "no level " << name;
  return IsaLevel::kSse2;
}

// `sums` and `got` hold the same values channel by channel (channel_size
// each, as blob_values gives them); lanes_of(channel) is 4, 8 or 16, or 0
// for the scalar activation.
inline void expect_activated(IsaLevel level,
                             VectorFunction steps,
                             const Activation& activation,
                             const std::vector<float>& sums,
                             const std::vector<float>& got,
                             size_t channel_size,
                             const std::function<int(int)>& lanes_of) {
  ASSERT_EQ(sums.size(), got.size());
  ASSERT_GT(channel_size, 0u);
  std::vector<float> want(sums.size());
  for (int lanes : {0, 4, 8, 16}) {
    std::vector<size_t> at;
    std::vector<float> values;
    for (size_t i = 0; i < sums.size(); i++) {
      if (lanes_of(static_cast<int>(i / channel_size)) == lanes) {
        at.push_back(i);
        values.push_back(sums[i]);
      }
    }
    if (at.empty())
      continue;
    if (lanes == 0) {
      const Mat params = activation_args(activation);
      for (size_t k = 0; k < at.size(); k++)
        want[at[k]] = apply_activation_scalar(values[k], activation.type, params);
      continue;
    }
    while (values.size() % 16 != 0)
      values.push_back(0.f);
    ASSERT_TRUE(vector_math_routine(level)(steps, lanes, activation.type, activation.a0,
                                           activation.a1, values.data(), nullptr,
                                           static_cast<int>(values.size())));
    for (size_t k = 0; k < at.size(); k++)
      want[at[k]] = values[k];
  }
  int failures = 0;
  for (size_t i = 0; i < got.size() && failures < 5; i++) {
    uint32_t a, b;
    std::memcpy(&a, &got[i], 4);
    std::memcpy(&b, &want[i], 4);
    if (a != b && !(std::isnan(got[i]) && std::isnan(want[i]))) {
      failures++;
      ADD_FAILURE() << "type " << activation.type << ", value " << i << " (channel "
                    << i / channel_size << ") of sum " << sums[i] << ": " << got[i] << ", steps "
                    << want[i];
    }
  }
}

// `run(activation)` is the kernel's output with that activation (type 0:
// none); each of kStepActivations is checked against the sums, channel by
// channel (a 2-D output's rows are its channels).
inline void expect_activation_steps(IsaLevel level,
                                    VectorFunction steps,
                                    const std::function<int(int)>& lanes_of,
                                    const std::function<Mat(const Activation&)>& run) {
  const Mat sums = run({0, 0.f, 0.f});
  const size_t channel_size =
      sums.dims == 2 ? static_cast<size_t>(sums.w) : static_cast<size_t>(sums.w) * sums.h * sums.d;
  for (const Activation& activation : kStepActivations)
    expect_activated(level, steps, activation, blob_values(sums), blob_values(run(activation)),
                     channel_size, lanes_of);
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_ACTIVATION_STEPS_CHECK_H_
