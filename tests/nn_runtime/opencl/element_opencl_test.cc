// The element-wise and data-movement OpenCL layers on the machine's OpenCL
// device (PoCL on the CPU in CI): HardSigmoid, HardSwish, PixelShuffle and
// Reorg, each as a one-layer net against the same net on the CPU, over 1-D
// to 3-D shapes (HardSigmoid for both signs of alpha, against the limited
// line too); then their accelerators driven directly: HardSwish with two
// inputs, and where a record or a blob is missing or unusable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_hard_sigmoid_layer_acc.h"
#include "gpu_runtime/opencl_hard_swish_layer_acc.h"
#include "gpu_runtime/opencl_pixel_shuffle_layer_acc.h"
#include "gpu_runtime/opencl_reorg_layer_acc.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/image_blob.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::ImageBlob;
using gpu_runtime_test::LogCapture;
using test::HostMat;
using test::NetRun;
using test::RunNet;

using Shape = test::MatShape;

std::string Describe(const std::string& layer, const Shape& s) {
  return layer + " " + test::Describe(s);
}

// Input -> one layer (`record`: type, name, blob counts and names) with its
// parameter text stored as the net files store it: each byte after a filler
// byte, XORed with a running key, in hexadecimal.
std::string OneLayerNet(const std::string& record, const std::string& params) {
  return "7767517\n2 2\nInput in 0 1 data\n" + record + test::FirstParamBlock(params) + "\n";
}

// The net on the CPU and on the device; both extracts must succeed.
void RunBoth(const std::string& text, const Shape& s, NetRun* cpu, NetRun* gpu) {
  const Mat input = HostMat(s.dims, s.w, s.h, s.c);
  *cpu = RunNet(text, {}, {{"data", input}}, "out", false);
  *gpu = RunNet(text, {}, {{"data", input}}, "out", true);
  ASSERT_EQ(cpu->load, 0);
  ASSERT_EQ(cpu->extract, 0);
  ASSERT_EQ(gpu->load, 0);
  ASSERT_EQ(gpu->extract, 0);
}

// The device compiles a kernel once per work size, and the conversions of
// the nets' inputs and outputs are kernels too: the shapes below repeat
// across the layers (7x13x52 and 14x26x13 in and out of several) so that
// few distinct builds serve them all.
//
// The OpenCL runtime (with its built programs) lives as long as a context
// refers to it: one context held for the whole suite lets every net reuse
// the kernels the nets before it built. The accelerators driven directly
// run on it too.
class ElementOpenCLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_opencl_backend();
    context_ = new dvx::OpenCLContext();
    context_->SetPrecision(1);
    context_->Init();
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }

  static dvx::OpenCLContext* context_;
};

dvx::OpenCLContext* ElementOpenCLTest::context_ = nullptr;

TEST_F(ElementOpenCLTest, HardActivationsMatchTheCpu) {
  // The inputs are eighths from -6 to 6: they hit both thresholds of the
  // lines (±2.5 by default, −3 and 3 for alpha 1/6) exactly and cover both
  // flat parts. HardSigmoid takes its floats as kernel arguments (2e-6 of
  // the value); HardSwish bakes alpha and beta in with six decimals, each
  // off by up to 5e-7, which moves x · (alpha·x + beta) by up to
  // 5e-7 · |x| · (|x| + 1) more.
  struct Case {
    const char* layer;
    const char* params;
    Shape shape;
    float decimal_error;
  };
  const Case kCases[] = {
      {"HardSigmoid", "", {1, 29, 1, 1}, 0.f},
      {"HardSigmoid", "0=0.3 1=0.4", {3, 7, 13, 52}, 0.f},
      {"HardSwish", "0=0.16666667 1=0.5", {3, 14, 26, 13}, 5e-7f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Describe(std::string(c.layer) + " " + c.params, c.shape));
    NetRun cpu, gpu;
    RunBoth(OneLayerNet(std::string(c.layer) + " l 1 1 data out", c.params), c.shape, &cpu, &gpu);
    const Mat& expected = cpu.out;
    const Mat input = HostMat(c.shape.dims, c.shape.w, c.shape.h, c.shape.c);
    test::ExpectWithin(gpu.out, expected, [&](int q, int i) {
      const float e = static_cast<const float*>(expected.data)[q * expected.cstep + i];
      const float x = std::fabs(static_cast<const float*>(input.data)[q * input.cstep + i]);
      return 2e-6f * std::max(std::fabs(e), 1e-3f) + c.decimal_error * x * (x + 1.f);
    });
  }
}

TEST_F(ElementOpenCLTest, HardSwishOperatorCarriesSixDecimals) {
  EXPECT_EQ(dvx::OpenCLHardSwishLayerAcc::Expression(1.f / 6.f, 0.5f),
            "in0*clamp(in1*(FLOAT)(0.166667f)+(FLOAT)(0.500000f),(FLOAT)0.0f,(FLOAT)1.0f)");
  EXPECT_EQ(dvx::OpenCLHardSwishLayerAcc::Expression(-2.f, 1e-7f, true),
            "in1*clamp(in0*(FLOAT)(-2.000000f)+(FLOAT)(0.000000f),(FLOAT)0.0f,(FLOAT)1.0f)");
}

TEST_F(ElementOpenCLTest, HardSigmoidIsTheLimitedLineForEitherSignOfAlpha) {
  // With alpha -0.2 the line falls and its thresholds swap roles: on -4,
  // -2.5, -1, 0, 1, 2.5 and 4 (all among the inputs' eighths) it gives 1,
  // 1, 0.7, 0.5, 0.3, 0 and 0. 52 channels of 7x13: the CPU classes step
  // through every value in vectors (packing 4), which limit the line.
  for (float alpha : {0.2f, -0.2f}) {
    const float beta = 0.5f;
    const std::string params = "0=" + std::to_string(alpha) + " 1=0.5";
    const Shape shape = {3, 7, 13, 52};
    SCOPED_TRACE(Describe("HardSigmoid " + params, shape));
    NetRun cpu, gpu;
    RunBoth(OneLayerNet("HardSigmoid l 1 1 data out", params), shape, &cpu, &gpu);
    const Mat input = HostMat(shape.dims, shape.w, shape.h, shape.c);
    test::ExpectWithin(gpu.out, cpu.out, [](int, int) { return 2e-6f; });
    for (int q = 0; q < input.c; ++q) {
      const float* x = static_cast<const float*>(input.data) + q * input.cstep;
      const float* y = static_cast<const float*>(gpu.out.data) + q * gpu.out.cstep;
      for (int i = 0; i < input.w * input.h; ++i) {
        const double line = static_cast<double>(alpha) * x[i] + beta;
        ASSERT_NEAR(y[i], std::min(std::max(line, 0.0), 1.0), 2e-6)
            << "channel " << q << " element " << i << ", x = " << x[i];
      }
    }
  }
}

TEST_F(ElementOpenCLTest, HardSwishWithTwoInputsGatesTheFirstByTheSecond) {
  // in0 * clamp(in1 / 6 + 0.5, 0, 1), the gate from -4 (closed) to 4 (open).
  const dvx::DimsVector dims = {1, 6, 2, 3};
  std::vector<float> a(36), b(36);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = 0.5f * static_cast<float>(i) - 7.f;
    b[i] = 4.f - 0.25f * static_cast<float>(i);
  }
  cl_context cl = (*dvx::OpenCLRuntime::GetInstance()->Context())();
  ImageBlob in0(cl, dims, a);
  ImageBlob in1(cl, dims, b);
  ImageBlob out(cl, dims);
  dvx::HardSwishLayerParam param;
  param.input0_broadcast_kind = dvx::BROADCAST_NONE;
  param.input1_broadcast_kind = dvx::BROADCAST_NONE;
  param.alpha = 1.f / 6.f;
  param.beta = 0.5f;
  std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLHardSwishLayerAcc();
  const std::vector<dvx::Blob*> inputs = {in0.blob(), in1.blob()};
  ASSERT_TRUE(acc->Init(context_, &param, nullptr, inputs, {out.blob()}).IsOk());
  ASSERT_TRUE(acc->Reshape(inputs, {out.blob()}).IsOk());
  ASSERT_TRUE(acc->Forward(inputs, {out.blob()}).IsOk());
  const std::vector<float> got = out.Read(context_->CommandQueue()->get());
  for (size_t i = 0; i < a.size(); ++i) {
    // alpha enters the build as 0.166667 (5e-7 off at most).
    const double gate = std::min(std::max(b[i] / 6.0 + 0.5, 0.0), 1.0);
    ASSERT_NEAR(got[i], a[i] * gate,
                2e-6 * std::max(std::fabs(a[i] * gate), 1.0) + 5e-7 * std::fabs(a[i] * b[i]))
        << "element " << i;
  }
}

TEST_F(ElementOpenCLTest, PixelShuffleEqualsTheCpu) {
  // Output channels 13, 3 and 5: the last channel block part full. (A 1-D
  // or 2-D blob has one channel: only factor 1, a copy, applies.)
  struct Case {
    int factor;
    Shape shape;
  };
  const Case kCases[] = {{2, {3, 7, 13, 52}}, {2, {3, 7, 13, 12}}, {3, {3, 7, 13, 45}}};
  for (const Case& c : kCases) {
    const std::string params = "0=" + std::to_string(c.factor);
    SCOPED_TRACE(Describe("PixelShuffle " + params, c.shape));
    NetRun cpu, gpu;
    RunBoth(OneLayerNet("PixelShuffle ps 1 1 data out", params), c.shape, &cpu, &gpu);
    ASSERT_EQ(cpu.out.w, c.shape.w * c.factor);
    test::ExpectEqual(gpu.out, cpu.out);
  }
}

TEST_F(ElementOpenCLTest, PixelShuffleRefusesTheOtherChannelOrder) {
  LogCapture log;
  const NetRun gpu = RunNet(OneLayerNet("PixelShuffle ps 1 1 data out", "0=2 1=1"), {},
                            {{"data", HostMat(3, 7, 13, 8)}}, "out", true);
  EXPECT_NE(gpu.extract, 0);
  EXPECT_TRUE(log.Has("PixelShuffle_opencl: mode=1 (DCR) not supported."));
}

TEST_F(ElementOpenCLTest, ReorgEqualsTheCpuInBothChannelOrders) {
  struct Case {
    int stride;
    Shape shape;
  };
  // Both orders run on the same shapes, so through the same kernel builds.
  const Case kCases[] = {{2, {3, 14, 26, 13}}, {2, {2, 14, 26, 1}}, {3, {3, 21, 39, 5}}};
  for (int offset_major : {0, 1}) {
    for (const Case& c : kCases) {
      const std::string params =
          "0=" + std::to_string(c.stride) + " 1=" + std::to_string(offset_major);
      SCOPED_TRACE(Describe("Reorg " + params, c.shape));
      NetRun cpu, gpu;
      RunBoth(OneLayerNet("Reorg rg 1 1 data out", params), c.shape, &cpu, &gpu);
      ASSERT_EQ(cpu.out.w, c.shape.w / c.stride);
      test::ExpectEqual(gpu.out, cpu.out);
    }
  }
}

// A blob without memory behind it, for the accelerators driven directly:
// what they refuse.
dvx::Blob BareBlob(const dvx::DimsVector& dims) {
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.dims = dims;
  desc.name = "x";
  return dvx::Blob(desc);
}

TEST_F(ElementOpenCLTest, MissingRecordsFailInitAndReshape) {
  struct Case {
    const char* name;
    std::shared_ptr<dvx::LayerAcc> (*create)();
    int code;
  };
  const Case kCases[] = {
      {"HardSigmoid", dvx::CreateOpenCLHardSigmoidLayerAcc, dvx::kErrLayerParamNull},
      {"HardSwish", dvx::CreateOpenCLHardSwishLayerAcc, dvx::kErrParam},
      {"PixelShuffle", dvx::CreateOpenCLPixelShuffleLayerAcc, dvx::kErrLayerParamNull},
      {"Reorg", dvx::CreateOpenCLReorgLayerAcc, dvx::kErrLayerParamNull},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dvx::Blob in = BareBlob({1, 4, 2, 2});
    dvx::Blob out = BareBlob({1, 4, 2, 2});
    EXPECT_EQ(c.create()->Init(context_, nullptr, nullptr, {&in}, {&out}).code(), c.code);
    // Reshape on an accelerator that never had a record.
    if (std::string(c.name) != "Reorg") {
      EXPECT_EQ(c.create()->Reshape({&in}, {&out}).code(), c.code);
    }
  }
  // A HardSwish Reshape that the binary accelerator refuses says so.
  LogCapture log;
  dvx::HardSwishLayerParam param;
  param.input0_broadcast_kind = dvx::BROADCAST_NONE;
  param.input1_broadcast_kind = dvx::BROADCAST_NONE;
  dvx::Blob in = BareBlob({1, 4, 2, 2});
  dvx::Blob out = BareBlob({1, 4, 2, 2});
  std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLHardSwishLayerAcc();
  ASSERT_TRUE(acc->Init(context_, &param, nullptr, {&in}, {&out}).IsOk());
  EXPECT_EQ(acc->Reshape({&in}, {}).code(), dvx::kErrParam);
  EXPECT_TRUE(log.Has("E/dvx: code: 0x1000 msg: binary acc inputs or outputs missing"));
}

TEST_F(ElementOpenCLTest, ReorgRefusesBuffersItCannotMakeOrFill) {
  dvx::ReorgLayerParam param;
  param.name = "rg";
  param.stride = 2;
  param.mode = 1;
  struct Case {
    const char* what;
    dvx::DimsVector in, out;
    int code;
    const char* log;
  };
  const Case kCases[] = {
      // An empty blob: no buffer of 0 bytes.
      {"empty", {1, 4, 0, 4}, {1, 16, 0, 2}, dvx::kErrOpenCLMalloc, "E/dvx: OpenCL ERROR CODE"},
      // 64 values in, 32 out: the kernels would run past the result buffer.
      {"sizes differ", {1, 4, 4, 4}, {1, 16, 2, 1}, dvx::kErrParam, nullptr},
      // 12 values each side, but 6 channels on the channel-rich output give
      // 6 / 4 = 1 channel in: the last indexes land at 12 and 13.
      {"channels not a multiple of stride²", {1, 3, 2, 2}, {1, 6, 2, 1}, dvx::kErrParam, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    dvx::Blob in = BareBlob(c.in);
    dvx::Blob out = BareBlob(c.out);
    std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLReorgLayerAcc();
    ASSERT_TRUE(acc->Init(context_, &param, nullptr, {&in}, {&out}).IsOk());
    EXPECT_EQ(acc->Reshape({&in}, {&out}).code(), c.code);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Has(c.log));
    }
  }
}

TEST_F(ElementOpenCLTest, PixelShuffleRefusesAFactorBelowOne) {
  dvx::PixelShuffleLayerParam param;
  param.upscale_factor = 0;
  dvx::Blob in = BareBlob({1, 4, 2, 2});
  dvx::Blob out = BareBlob({1, 4, 2, 2});
  std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLPixelShuffleLayerAcc();
  ASSERT_TRUE(acc->Init(context_, &param, nullptr, {&in}, {&out}).IsOk());
  EXPECT_EQ(acc->Reshape({&in}, {&out}).code(), dvx::kErrParam);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
