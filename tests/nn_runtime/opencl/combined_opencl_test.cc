// One net through the OpenCL layer classes in a row, as a filter model
// strings them: Convolution -> Split -> PReLU on one branch -> BinaryOp
// adding the other branch -> HardSwish -> Interp x2 -> PixelShuffle, on the
// device against the same net on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nn_runtime/mat.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

constexpr int kInputChannels = 3;
constexpr int kOutputChannels = 4;
constexpr int kWeightCount = kOutputChannels * kInputChannels * 9;

std::string ConvolutionLine() {
  return "Convolution conv 1 1 data conv 0=4 1=3 4=1 5=1 6=" + std::to_string(kWeightCount) + "\n";
}

std::vector<float> Values(int count, int seed) {
  std::vector<float> values(count);
  for (int i = 0; i < count; ++i)
    values[i] = static_cast<float>((i * 37 + seed * 101) % 61 - 30) / 40.f;
  return values;
}

std::vector<unsigned char> ConvolutionModel(const std::vector<float>& weights,
                                            const std::vector<float>& bias) {
  std::vector<unsigned char> model(4, 0);  // a zero tag: raw floats follow
  test::AppendFloats(&model, weights);
  test::AppendFloats(&model, bias);
  return model;
}

Mat Absolute(const Mat& m) {
  Mat copy = m.clone();
  for (int q = 0; q < copy.c; ++q) {
    float* plane = static_cast<float*>(copy.data) + q * copy.cstep;
    for (int i = 0; i < copy.w * copy.h; ++i)
      plane[i] = std::fabs(plane[i]);
  }
  return copy;
}

TEST(CombinedOpenCLNet, EqualsItsCpuRun) {
  install_opencl_backend();
  const std::string text = test::ParamText(
      "7767517\n8 9\n"
      "Input in 0 1 data\n" +
      ConvolutionLine() +
      "Split sp 1 2 conv a b\n"
      "PReLU pr 1 1 a pa 0=4\n"
      "BinaryOp add 2 1 pa b sum 0=0\n"
      "HardSwish hs 1 1 sum hs 0=0.16666667 1=0.5\n"
      "Interp up 1 1 hs up 0=2 1=2.0 2=2.0\n"
      "PixelShuffle ps 1 1 up out 0=2\n");
  const std::vector<float> weights = Values(kWeightCount, 1);
  const std::vector<float> bias = Values(kOutputChannels, 2);
  std::vector<unsigned char> model = ConvolutionModel(weights, bias);
  test::AppendFloats(&model, {0.25f, -0.5f, 1.f, 0.f});  // PReLU slopes

  // 29 x 7 with three channels; values within ±6 scaled to ±1.5.
  Mat input = test::HostMat(3, 29, 7, kInputChannels);
  for (int q = 0; q < input.c; ++q) {
    float* plane = static_cast<float*>(input.data) + q * input.cstep;
    for (int i = 0; i < input.w * input.h; ++i)
      plane[i] /= 4.f;
  }

  const test::NetRun cpu = test::RunNet(text, model, {{"data", input}}, "out", false);
  ASSERT_EQ(cpu.extract, 0);
  const test::NetRun gpu = test::RunNet(text, model, {{"data", input}}, "out", true);
  ASSERT_EQ(gpu.load, 0);
  ASSERT_EQ(gpu.extract, 0);
  ASSERT_EQ(cpu.out.c, 1);
  ASSERT_EQ(cpu.out.w, 29 * 2 * 2);
  ASSERT_EQ(cpu.out.h, 7 * 2 * 2);

  // The convolution is the one rounding that grows with the data: its error
  // is within 1e-4 of Σ|x·w| + |b| per output (the largest taken here). The
  // layers after it are permutations, averages or slopes of at most 1, but
  // the add sums two branches and HardSwish's slope reaches 1.5: three times
  // the convolution's error, plus the relaxed-math rounding of the rest.
  std::vector<float> absolute_weights(weights.size()), absolute_bias(bias.size());
  std::transform(weights.begin(), weights.end(), absolute_weights.begin(),
                 [](float v) { return std::fabs(v); });
  std::transform(bias.begin(), bias.end(), absolute_bias.begin(),
                 [](float v) { return std::fabs(v); });
  const test::NetRun sums =
      test::RunNet(test::ParamText("7767517\n2 2\nInput in 0 1 data\n" + ConvolutionLine()),
                   ConvolutionModel(absolute_weights, absolute_bias), {{"data", Absolute(input)}},
                   "conv", false);
  ASSERT_EQ(sums.extract, 0);
  float largest = 0.f;
  for (int q = 0; q < sums.out.c; ++q) {
    const float* plane = static_cast<const float*>(sums.out.data) + q * sums.out.cstep;
    largest = std::max(largest, *std::max_element(plane, plane + sums.out.w * sums.out.h));
  }
  ASSERT_GT(largest, 0.f);
  const Mat& expected = cpu.out;
  test::ExpectWithin(gpu.out, expected, [&](int q, int i) {
    const float value = static_cast<const float*>(expected.data)[q * expected.cstep + i];
    return 3e-4f * largest + 1e-5f * (1.f + std::fabs(value));
  });
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
