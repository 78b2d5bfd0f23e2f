// Convolution_opencl in a one-layer net against the same net on the CPU:
// 1x1 at strides 1 and 2, 3x3 at strides 1 and 2 with pad 1, 5x5 with
// dilation 2, a 2x3 kernel, SAME pads both ways and explicit uneven pads,
// with and without bias and with the fused activations. Every output must
// lie within 1e-4 of the sum of |x * w| over its own window (the fast-math
// build's tolerance), summed here on the host.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

#if defined(__SANITIZE_ADDRESS__)
#define MIRAVA_CONV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRAVA_CONV_TEST_SANITIZED 1
#endif
#endif

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;

struct Case {
  const char* name;
  int w, h, c_in, c_out;
  int kernel_w, kernel_h, stride, dilation;
  int pad_left, pad_right, pad_top, pad_bottom;
  bool bias;
  int activation;  // vexa: 0 none, 1 ReLU, 2 leaky (slope 0.1), 3 clip 0..6
};

std::vector<float> Weights(size_t count, int seed) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] =
        static_cast<float>((static_cast<int64_t>(i) * 7919 + seed * 104729) % 2003 - 1001) / 4004.f;
  return values;
}

std::string ConvNet(const std::string& params) {
  return "7767517\n2 2\nInput in 0 1 data\nConvolution conv 1 1 data out" +
         test::FirstParamBlock(params) + "\n";
}

std::string Text(const Case& c) {
  const int weights = c.c_out * c.c_in * c.kernel_w * c.kernel_h;
  std::string params;
  auto add = [&params](int id, int value) {
    params += std::to_string(id) + "=" + std::to_string(value) + " ";
  };
  add(0, c.c_out);
  add(1, c.kernel_w);
  add(11, c.kernel_h);
  add(2, c.dilation);
  add(12, c.dilation);
  add(3, c.stride);
  add(13, c.stride);
  add(4, c.pad_left);
  add(15, c.pad_right);
  add(14, c.pad_top);
  add(16, c.pad_bottom);
  add(5, c.bias ? 1 : 0);
  add(6, weights);
  add(9, c.activation);
  if (c.activation == 2)
    params += "-23310=1,0.1";
  if (c.activation == 3)
    params += "-23310=2,0.0,6.0";
  return ConvNet(params);
}

// SAME pads: the total a dimension needs, split with the odd pixel after
// (-233) or before (-234).
void SamePads(int pad_marker, int in, int out, int kernel, int stride, int dilation, int* before) {
  const int total = std::max(0, (out - 1) * stride + dilation * (kernel - 1) + 1 - in);
  *before = pad_marker == -234 ? total - total / 2 : total / 2;
}

// Per output, 1e-4 * sum |x * w| over its window (bias included), plus a
// floor for outputs near zero.
std::vector<float> Bounds(const Case& c,
                          const Mat& x,
                          const std::vector<float>& w,
                          const std::vector<float>& bias,
                          const Mat& out) {
  int left = c.pad_left;
  int top = c.pad_top;
  if (c.pad_left == -233 || c.pad_left == -234) {
    SamePads(c.pad_left, c.w, out.w, c.kernel_w, c.stride, c.dilation, &left);
    SamePads(c.pad_left, c.h, out.h, c.kernel_h, c.stride, c.dilation, &top);
  }
  std::vector<float> bounds;
  for (int o = 0; o < c.c_out; ++o)
    for (int y = 0; y < out.h; ++y)
      for (int xo = 0; xo < out.w; ++xo) {
        double sum = c.bias ? std::fabs(bias[o]) : 0.0;
        for (int i = 0; i < c.c_in; ++i) {
          const float* plane = static_cast<const float*>(x.data) + i * x.cstep;
          for (int r = 0; r < c.kernel_h; ++r)
            for (int k = 0; k < c.kernel_w; ++k) {
              const int iy = y * c.stride - top + r * c.dilation;
              const int ix = xo * c.stride - left + k * c.dilation;
              if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w)
                continue;
              sum += std::fabs(plane[iy * c.w + ix] *
                               w[((o * c.c_in + i) * c.kernel_h + r) * c.kernel_w + k]);
            }
        }
        bounds.push_back(static_cast<float>(1e-4 * sum + 1e-6));
      }
  return bounds;
}

class ConvolutionOpenCLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_opencl_backend(); }

  void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::vector<float> weights =
        Weights(static_cast<size_t>(c.c_out) * c.c_in * c.kernel_w * c.kernel_h, 1);
    const std::vector<float> bias = c.bias ? Weights(c.c_out, 2) : std::vector<float>();
    std::vector<unsigned char> model(4, 0);  // a zero tag: raw floats follow
    test::AppendFloats(&model, weights);
    if (c.bias)
      test::AppendFloats(&model, bias);
    const Mat input = test::HostMat(3, c.w, c.h, c.c_in);
    const std::string text = Text(c);
    test::NetRun cpu = test::RunNet(text, model, {{"data", input}}, "out", false);
    ASSERT_EQ(cpu.extract, 0);
    test::NetRun gpu = test::RunNet(text, model, {{"data", input}}, "out", true);
    ASSERT_EQ(gpu.load, 0);
    ASSERT_EQ(gpu.extract, 0);
    const std::vector<float> bounds = Bounds(c, input, weights, bias, cpu.out);
    test::ExpectWithin(gpu.out, cpu.out, [&](int q, int i) {
      return bounds[static_cast<size_t>(q) * cpu.out.w * cpu.out.h + i];
    });
  }
};

TEST_F(ConvolutionOpenCLTest, MatchesTheCpuNet) {
  const Case kCases[] = {
      // name, w, h, c_in, c_out, kw, kh, stride, dilation, pads l r t b, bias, act
      {"1x1 s1", 7, 13, 5, 8, 1, 1, 1, 1, 0, 0, 0, 0, true, 0},
      {"1x1 s2", 29, 7, 13, 3, 1, 1, 2, 1, 0, 0, 0, 0, false, 1},
      {"3x3 s1 pad 1", 7, 13, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1, true, 3},
      {"3x3 s2 pad 1", 29, 7, 16, 5, 3, 3, 2, 1, 1, 1, 1, 1, false, 2},
      {"5x5 dilation 2 same upper", 29, 7, 1, 4, 5, 5, 1, 2, -233, -233, -233, -233, true, 1},
      {"2x3 same lower s2", 7, 13, 8, 13, 2, 3, 2, 1, -234, -234, -234, -234, true, 0},
      {"3x3 uneven explicit pads", 29, 7, 13, 1, 3, 3, 1, 1, 2, 0, 1, 2, false, 3},
  };
  for (const Case& c : kCases)
    RunCase(c);
}

TEST_F(ConvolutionOpenCLTest, RefusesWhatTheDeviceWouldComputeOtherwise) {
  LogCapture log;
  // A non-zero pad value: the kernels border with zeros.
  const std::string text = ConvNet("0=2 1=3 4=1 5=0 6=18 18=1.5");
  std::vector<unsigned char> model(4, 0);
  test::AppendFloats(&model, Weights(18, 1));
  const Mat input = test::HostMat(3, 7, 13, 1);
  test::NetRun gpu = test::RunNet(text, model, {{"data", input}}, "out", true);
  EXPECT_NE(gpu.extract, 0);
  EXPECT_TRUE(log.Has("Convolution_opencl: pad value 1.5 is not supported"));
}

#if !defined(MIRAVA_CONV_TEST_SANITIZED)
TEST_F(ConvolutionOpenCLTest, LargeShapeMatchesTheCpuNet) {
  RunCase({"64x56x56 3x3", 56, 56, 64, 64, 3, 3, 1, 1, 1, 1, 1, 1, true, 1});
}
#endif

}  // namespace
}  // namespace vexa
}  // namespace mirava
