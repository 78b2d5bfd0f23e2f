// ReLU, PReLU and BinaryOp on the machine's OpenCL device (PoCL on the CPU
// in CI), each as a small net against the same net on the CPU: both ReLU
// forms, one slope and per-channel slopes, every broadcast kind that a net
// can produce with both operand orders, the six operations, scalar mode,
// and the bottoms the device refuses instead of computing other values;
// then constant operands on either side through the Sub accelerator itself
// (the layer makes only scalar ones), and the channel kernel's spare lanes
// through each operation's accelerator, and 5-D outputs through the
// accelerators themselves. Kind 3 (only the batch differs) and 5-D outputs
// cannot come from a net's 1-D to 3-D blobs.
// PoCL compiles each kernel once per process and local size, and the local
// size follows the global size: the cases share one output shape where they
// can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_binary_layer_acc.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "gpu_runtime/opencl_prelu_layer_acc.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/binary_op_opencl.h"
#include "nn_runtime/opencl/opencl_blob_manager.h"
#include "nn_runtime/opencl/opencl_layer_adapter.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/image_blob.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/device_run_util.h"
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
using test::Describe;

Mat Make(const Shape& s) {
  return HostMat(s.dims, s.w, s.h, s.c);
}

// Values in [0.5, 12.5]: divisors far from 0.
Mat Divisor(const Shape& s) {
  Mat m = Make(s);
  for (int q = 0; q < m.c; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < m.w * m.h; ++i)
      plane[i] += 6.5f;
  }
  return m;
}

// A param-file layer line: `record`, then `params` as the file's one
// parameter block (scrambled with the running key from its seed).
std::string LayerLine(const std::string& record, const std::string& params) {
  return record + test::FirstParamBlock(params) + "\n";
}

Mat ShapeHeader(const Shape& s) {
  Mat m;
  m.dims = s.dims;
  m.w = s.w;
  m.h = s.h;
  m.c = s.c;
  return m;
}

// The CPU run and the device run of one net; `exact` or within 2e-6
// relative.
void ExpectSameAsCpu(const std::string& text,
                     const std::vector<unsigned char>& model,
                     const std::vector<std::pair<std::string, Mat>>& inputs,
                     bool exact) {
  const NetRun cpu = RunNet(text, model, inputs, "out", false);
  ASSERT_EQ(cpu.extract, 0);
  const NetRun gpu = RunNet(text, model, inputs, "out", true);
  ASSERT_EQ(gpu.load, 0);
  ASSERT_EQ(gpu.extract, 0);
  if (exact) {
    test::ExpectEqual(gpu.out, cpu.out);
    return;
  }
  const Mat& expected = cpu.out;
  test::ExpectWithin(gpu.out, expected, [&expected](int q, int i) {
    return 2e-6f * std::fabs(static_cast<const float*>(expected.data)[q * expected.cstep + i]);
  });
}

// A net whose device run must be refused with `message` logged.
void ExpectRefused(const std::string& text,
                   const std::vector<unsigned char>& model,
                   const std::vector<std::pair<std::string, Mat>>& inputs,
                   const std::string& message) {
  LogCapture log;
  const NetRun gpu = RunNet(text, model, inputs, "out", true);
  EXPECT_NE(gpu.extract, 0);
  EXPECT_TRUE(log.Has(message)) << message;
}

// The OpenCL runtime lives while a context holds it: one context kept for
// the whole suite keeps the runtime's program cache, so every net and
// accelerator here builds each program once.
class BinaryOpenCLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_opencl_backend();
    context_ = new dvx::OpenCLContext();
    context_->SetPrecision(1);
    ASSERT_TRUE(context_->Init().IsOk());
    ASSERT_EQ(dvx::OpenCLRuntime::GetInstance()->GetPrecision(), 1);
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  static dvx::OpenCLContext* context_;
};

dvx::OpenCLContext* BinaryOpenCLTest::context_ = nullptr;

TEST_F(BinaryOpenCLTest, ReluAndPReluEqualTheirCpuRun) {
  struct Case {
    const char* layer;  // type, name, and after the blobs its parameters
    const char* params;
    std::vector<float> slopes;
    Shape shape;
  };
  const std::vector<float> five = {0.5f, -0.25f, 2.f, 0.125f, 3.f};
  const std::vector<float> thirteen = {0.5f, -0.25f, 2.f, 0.125f, 3.f,   1.5f, -1.f,
                                       0.f,  0.75f,  4.f, -2.f,   0.25f, 1.f};
  const Case kCases[] = {
      {"ReLU r", "", {}, {3, 29, 7, 5}},
      {"ReLU r", "0=0.1", {}, {3, 29, 7, 5}},
      {"PReLU p", "0=1", {-0.3f}, {2, 7, 13, 1}},
      {"PReLU p", "0=5", five, {3, 29, 7, 5}},
      // More slopes than channels: the first ones serve.
      {"PReLU p", "0=13", thirteen, {3, 29, 7, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.layer) + " " + c.params + " on " + Describe(c.shape));
    std::vector<unsigned char> model;
    if (!c.slopes.empty())
      test::AppendFloats(&model, c.slopes);
    const std::string text = "7767517\n2 2\nInput in 0 1 data\n" +
                             LayerLine(std::string(c.layer) + " 1 1 data out", c.params);
    ExpectSameAsCpu(text, model, {{"data", Make(c.shape)}}, true);
  }
}

TEST_F(BinaryOpenCLTest, PReluRefusesSlopesTheDeviceCannotPair) {
  // The device sees a 1-D or 2-D blob as one channel, so per-row slopes
  // would all become the first; a 3-D blob needs a slope per channel.
  std::vector<unsigned char> model;
  test::AppendFloats(&model, {0.5f, -0.25f, 2.f, 0.125f, 3.f});
  const std::string text =
      "7767517\n2 2\nInput in 0 1 data\n" + LayerLine("PReLU p 1 1 data out", "0=5");
  const NetRun cpu = RunNet(text, model, {{"data", Make({2, 7, 3, 1})}}, "out", false);
  EXPECT_EQ(cpu.extract, 0);
  for (const Shape& shape : {Shape{2, 7, 3, 1}, Shape{1, 5, 1, 1}, Shape{3, 7, 13, 13}}) {
    SCOPED_TRACE(Describe(shape));
    ExpectRefused(text, model, {{"data", Make(shape)}}, "PReLU_opencl p: 5 slopes for a");
  }
}

TEST_F(BinaryOpenCLTest, PReluAccNeedsItsParamAndItsSlopes) {
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.dims = {1, 5, 3, 7};
  dvx::Blob in(desc);
  dvx::Blob out(desc);
  dvx::PReluLayerParam param;
  struct Case {
    const char* what;
    dvx::LayerParam* param;
    const char* message;
  };
  const Case kCases[] = {
      {"no param", nullptr, "PReluLayerParam is null"},
      {"no resource", &param, "PReluLayerResource is null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const dvx::Status status =
        dvx::CreateOpenCLPReluLayerAcc()->Init(context_, c.param, nullptr, {&in}, {&out});
    EXPECT_EQ(status.code(), dvx::kErrLayerParamNull);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_TRUE(log.Has(std::string("E/dvx: ") + c.message + "!"));
  }
}

// Bottom a and bottom b of one BinaryOp, with the kinds the layer gives.
struct Pair {
  Shape a, b;
  int kind_a, kind_b;
};

const std::string kTwoInputs = "7767517\n3 3\nInput in0 0 1 a\nInput in1 0 1 b\n";

TEST_F(BinaryOpenCLTest, EveryBroadcastKindInBothOrdersEqualsTheCpuRun) {
  // Sub tells the operands apart: the result must be bottom 0 - bottom 1
  // whichever operand the kernel reads first.
  const Shape out = {3, 29, 7, 5};
  const Pair kPairs[] = {
      {out, out, dvx::BROADCAST_NONE, dvx::BROADCAST_NONE},
      {out, {3, 1, 1, 1}, dvx::BROADCAST_NONE, dvx::BROADCAST_SINGLE},
      {out, {3, 1, 1, 5}, dvx::BROADCAST_NONE, dvx::BROADCAST_CHANNEL},
      {out, {3, 29, 7, 1}, dvx::BROADCAST_NONE, dvx::BROADCAST_HW},
      {out, {3, 29, 1, 1}, dvx::BROADCAST_NONE, dvx::BROADCAST_WIDTH},
      {out, {3, 29, 1, 5}, dvx::BROADCAST_NONE, dvx::BROADCAST_CW},
      {out, {3, 1, 7, 5}, dvx::BROADCAST_NONE, dvx::BROADCAST_GENERAL},
      // A row of w values against a 2-D bottom (one order: the kind is
      // covered in both above).
      {{2, 7, 13, 1}, {1, 7, 1, 1}, dvx::BROADCAST_NONE, dvx::BROADCAST_WIDTH},
  };
  for (const Pair& p : kPairs) {
    for (bool swapped : {false, true}) {
      if (swapped && p.a.dims == 2)
        continue;
      const Shape& first = swapped ? p.b : p.a;
      const Shape& second = swapped ? p.a : p.b;
      SCOPED_TRACE(Describe(first) + " - " + Describe(second));
      BinaryOp_opencl layer;
      layer.name = "op";
      dvx::LayerParam* param = layer.build_layer_param({ShapeHeader(first), ShapeHeader(second)});
      ASSERT_NE(param, nullptr);
      const auto* kinds = static_cast<const dvx::BroadcastLayerParam*>(param);
      EXPECT_EQ(kinds->input0_broadcast_kind, swapped ? p.kind_b : p.kind_a);
      EXPECT_EQ(kinds->input1_broadcast_kind, swapped ? p.kind_a : p.kind_b);
      ExpectSameAsCpu(kTwoInputs + LayerLine("BinaryOp op 2 1 a b out", "0=1"), {},
                      {{"a", Make(first)}, {"b", Make(second)}}, true);
    }
  }
}

TEST_F(BinaryOpenCLTest, EveryOperationAndScalarModeEqualTheCpuRun) {
  struct Case {
    int op;
    Shape a, b;
  };
  // Div of a channel vector by the full bottom builds the exchanged
  // expression (the full operand is read first).
  const Shape out = {3, 29, 7, 5};
  const Case kCases[] = {
      {0, out, out}, {2, out, out}, {3, out, out},
      {4, out, out}, {5, out, out}, {3, {3, 1, 1, 5}, out},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("op " + std::to_string(c.op) + " " + Describe(c.a) + ", " + Describe(c.b));
    ExpectSameAsCpu(kTwoInputs + LayerLine("BinaryOp op 2 1 a b out", "0=" + std::to_string(c.op)),
                    {}, {{"a", c.op == 3 ? Divisor(c.a) : Make(c.a)}, {"b", Divisor(c.b)}},
                    c.op != 3);
  }
  for (int op : {1, 3}) {
    SCOPED_TRACE("scalar op " + std::to_string(op));
    const std::string text =
        "7767517\n2 2\nInput in 0 1 data\n" +
        LayerLine("BinaryOp op 1 1 data out", "0=" + std::to_string(op) + " 1=1 2=2.5");
    ExpectSameAsCpu(text, {}, {{"data", Make(out)}}, op != 3);
  }
}

TEST_F(BinaryOpenCLTest, MemoryDataOperandsOnEitherSideEqualTheCpuRun) {
  // A constant from MemoryData (uploaded at reshape) as either operand of
  // Sub: a full plane, then a channel vector.
  struct Case {
    Shape constant;
    const char* memory_params;
  };
  const Shape out = {3, 29, 7, 5};
  const Case kCases[] = {{out, "0=29 1=7 2=5"}, {{3, 1, 1, 5}, "0=1 1=1 2=5"}};
  for (const Case& c : kCases) {
    const Mat values = Make(c.constant);
    std::vector<float> flat;
    for (int q = 0; q < values.c; ++q)
      for (int i = 0; i < values.w * values.h; ++i)
        flat.push_back(static_cast<const float*>(values.data)[q * values.cstep + i]);
    std::vector<unsigned char> model;
    test::AppendFloats(&model, flat);
    for (bool constant_first : {false, true}) {
      SCOPED_TRACE(std::string(c.memory_params) + (constant_first ? ", constant first" : ""));
      const std::string text = test::ParamText(
          std::string("7767517\n3 3\nInput in 0 1 data\nMemoryData m 0 1 k ") + c.memory_params +
          "\nBinaryOp op 2 1 " + (constant_first ? "k data" : "data k") + " out 0=1\n");
      ExpectSameAsCpu(text, model, {{"data", Make(out)}}, true);
    }
  }
}

TEST_F(BinaryOpenCLTest, RefusesWhatTheDeviceWouldComputeOtherwise) {
  struct Case {
    const char* what;
    int op;
    Shape a, b;
    const char* message;
  };
  const Case kCases[] = {
      // Per channel (per row) on the CPU, a row along w on the device.
      {"1-D per channel", 1, {3, 7, 13, 5}, {1, 5, 1, 1}, "bottom 1 of 1 dims is taken along"},
      {"1-D per row", 1, {2, 7, 13, 1}, {1, 13, 1, 1}, "bottom 1 of 1 dims is taken along"},
      {"2-D against 3-D", 1, {2, 13, 5, 1}, {3, 7, 13, 5}, "bottom 0 of 2 dims is taken along"},
      {"extents 5 and 3", 0, {3, 7, 13, 5}, {3, 7, 13, 3}, "bottom 1 has extent 3 on axis 1"},
      {"both broadcast", 0, {3, 1, 1, 3}, {3, 8, 4, 1}, "input dims is illegal"},
      {"POW", 6, {3, 7, 13, 5}, {3, 7, 13, 5}, "BinaryOp_opencl: POW not implemented"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(kTwoInputs + LayerLine("BinaryOp op 2 1 a b out", "0=" + std::to_string(c.op)),
                  {}, {{"a", Make(c.a)}, {"b", Make(c.b)}}, c.message);
  }
}

TEST_F(BinaryOpenCLTest, ChannelKernelLeavesTheSpareLanesOfItsOutputZero) {
  // {1, C, 2, 3} against {1, C, 1, 1}: the last block of four channels holds
  // C - 4 of them. Whatever the operands' spare lanes hold (0 as the uploads
  // write them, or what another kernel left), the output's are 0: a
  // following convolution would multiply NaN (Div's 0 / 0) by its zero
  // weights and spread it.
  struct Operation {
    const char* name;
    std::shared_ptr<dvx::LayerAcc> (*create)();
    float (*apply)(float, float);
  };
  const Operation kOperations[] = {
      {"Add", dvx::CreateOpenCLAddLayerAcc, [](float a, float b) { return a + b; }},
      {"Sub", dvx::CreateOpenCLSubLayerAcc, [](float a, float b) { return a - b; }},
      {"Mul", dvx::CreateOpenCLMulLayerAcc, [](float a, float b) { return a * b; }},
      {"Div", dvx::CreateOpenCLDivLayerAcc, [](float a, float b) { return a / b; }},
      {"Max", dvx::CreateOpenCLMaxLayerAcc, [](float a, float b) { return std::max(a, b); }},
      {"Min", dvx::CreateOpenCLMinLayerAcc, [](float a, float b) { return std::min(a, b); }},
  };
  cl_context cl = (*dvx::OpenCLRuntime::GetInstance()->Context())();
  cl_command_queue queue = context_->CommandQueue()->get();
  for (const Operation& op : kOperations) {
    for (int channels : {5, 6, 7}) {
      for (float spare : {0.f, 2.5f}) {
        SCOPED_TRACE(std::string(op.name) + ", " + std::to_string(channels) +
                     " channels, spare lanes " + std::to_string(spare));
        const dvx::DimsVector dims = {1, channels, 2, 3};
        std::vector<float> a(static_cast<size_t>(channels) * 6);
        for (size_t i = 0; i < a.size(); ++i)
          a[i] = 0.25f * static_cast<float>(i) - 3.f;
        std::vector<float> b(static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c)
          b[c] = 0.5f + static_cast<float>(c);
        ImageBlob in0(cl, dims, a, spare);
        ImageBlob in1(cl, {1, channels, 1, 1}, b, spare);
        ImageBlob out(cl, dims, {}, -7.f);
        dvx::BroadcastLayerParam param;
        param.input0_broadcast_kind = dvx::BROADCAST_NONE;
        param.input1_broadcast_kind = dvx::BROADCAST_CHANNEL;
        std::shared_ptr<dvx::LayerAcc> acc = op.create();
        ASSERT_TRUE(
            acc->Init(context_, &param, nullptr, {in0.blob(), in1.blob()}, {out.blob()}).IsOk());
        ASSERT_EQ(static_cast<dvx::OpenCLBinaryLayerAcc*>(acc.get())->chosen_kernel(),
                  "BinaryChannel");
        ASSERT_TRUE(acc->Reshape({in0.blob(), in1.blob()}, {out.blob()}).IsOk());
        ASSERT_TRUE(acc->Forward({in0.blob(), in1.blob()}, {out.blob()}).IsOk());
        const std::vector<float> texels = out.Texels(queue);
        // Block 1 is texels 3 to 5 of each row; its lanes from C - 4 on
        // are spare.
        for (int row = 0; row < 2; ++row)
          for (int x = 3; x < 6; ++x)
            for (int lane = channels - 4; lane < 4; ++lane)
              ASSERT_EQ(texels[(row * 6 + x) * 4 + lane], 0.f)
                  << "row " << row << ", texel " << x << ", lane " << lane;
        const std::vector<float> got = out.Read(queue);
        for (size_t i = 0; i < a.size(); ++i) {
          const float expected = op.apply(a[i], b[i / 6]);
          ASSERT_NEAR(got[i], expected, 1e-6f * std::fabs(expected)) << "element " << i;
        }
      }
    }
  }
}

// Element (n, c, d2, d3, d4) of an operand of dims `e` as a 5-D output
// reads it: an extent of 1 pins its index to 0.
float Broadcast5D(const std::vector<float>& values, const dvx::DimsVector& e, const int (&at)[5]) {
  size_t index = 0;
  for (int k = 0; k < 5; ++k)
    index = index * static_cast<size_t>(e[k]) + static_cast<size_t>(e[k] == 1 ? 0 : at[k]);
  return values[index];
}

TEST_F(BinaryOpenCLTest, FiveDimensionalOutputsBroadcastEachOperandAlongItsOwnAxes) {
  // A net's blobs have at most 3 dims, so 5-D ones come to the accelerator
  // only from its own callers. Operands of {n, c, d2, d3, d4}, each with
  // extents of 1 where it is broadcast (one channel included), against
  // the element-wise broadcast of their values; 5 and 7 channels leave the
  // last block of four part full, and the spare lanes hold 2.5. Sub and
  // Div also catch the operands bound in the wrong order.
  struct Operation {
    const char* name;
    std::shared_ptr<dvx::LayerAcc> (*create)();
    float (*apply)(float, float);
  };
  const Operation kSub = {"Sub", dvx::CreateOpenCLSubLayerAcc,
                          [](float a, float b) { return a - b; }};
  const Operation kDiv = {"Div", dvx::CreateOpenCLDivLayerAcc,
                          [](float a, float b) { return a / b; }};
  const Operation kMax = {"Max", dvx::CreateOpenCLMaxLayerAcc,
                          [](float a, float b) { return std::max(a, b); }};
  struct Case {
    const char* what;
    Operation op;
    dvx::DimsVector a, b;
  };
  const Case kCases[] = {
      {"operand 1 broadcast over n, c and d4", kSub, {2, 6, 3, 2, 5}, {1, 1, 3, 2, 1}},
      {"operand 0 broadcast over n and d3", kSub, {1, 6, 3, 1, 5}, {2, 6, 3, 2, 5}},
      {"each operand along other axes", kSub, {2, 6, 1, 2, 1}, {1, 1, 3, 1, 5}},
      {"each operand along other axes", kDiv, {2, 1, 1, 3, 4}, {1, 5, 2, 3, 1}},
      {"same shapes, 7 channels", kSub, {1, 7, 2, 3, 4}, {1, 7, 2, 3, 4}},
      {"one value per d2", kMax, {1, 7, 2, 3, 4}, {1, 1, 2, 1, 1}},
  };
  cl_context cl = (*dvx::OpenCLRuntime::GetInstance()->Context())();
  cl_command_queue queue = context_->CommandQueue()->get();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.op.name) + ", " + c.what);
    dvx::DimsVector out_dims(5);
    for (int k = 0; k < 5; ++k)
      out_dims[k] = std::max(c.a[k], c.b[k]);
    std::vector<float> a(static_cast<size_t>(dvx::DimsUtils::Count(c.a)));
    for (size_t i = 0; i < a.size(); ++i)
      a[i] = 0.25f * static_cast<float>(i) - 3.f;
    // Far from 0: Div's divisors.
    std::vector<float> b(static_cast<size_t>(dvx::DimsUtils::Count(c.b)));
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = 0.5f + 0.375f * static_cast<float>(i % 29);
    ImageBlob in0(cl, c.a, a, 2.5f);
    ImageBlob in1(cl, c.b, b, 2.5f);
    ImageBlob out(cl, out_dims, {}, -7.f);
    dvx::BroadcastLayerParam param;
    param.input0_broadcast_kind = c.a == out_dims ? dvx::BROADCAST_NONE : dvx::BROADCAST_GENERAL;
    param.input1_broadcast_kind = c.b == out_dims ? dvx::BROADCAST_NONE : dvx::BROADCAST_GENERAL;
    std::shared_ptr<dvx::LayerAcc> acc = c.op.create();
    const dvx::Status init =
        acc->Init(context_, &param, nullptr, {in0.blob(), in1.blob()}, {out.blob()});
    ASSERT_TRUE(init.IsOk()) << init.description();
    ASSERT_EQ(static_cast<dvx::OpenCLBinaryLayerAcc*>(acc.get())->chosen_kernel(),
              "BinaryBroadcast5D");
    const dvx::Status reshape = acc->Reshape({in0.blob(), in1.blob()}, {out.blob()});
    ASSERT_TRUE(reshape.IsOk()) << reshape.description();
    ASSERT_TRUE(acc->Forward({in0.blob(), in1.blob()}, {out.blob()}).IsOk());
    const std::vector<float> got = out.Read(queue);
    size_t i = 0;
    int at[5];
    for (at[0] = 0; at[0] < out_dims[0]; ++at[0])
      for (at[1] = 0; at[1] < out_dims[1]; ++at[1])
        for (at[2] = 0; at[2] < out_dims[2]; ++at[2])
          for (at[3] = 0; at[3] < out_dims[3]; ++at[3])
            for (at[4] = 0; at[4] < out_dims[4]; ++at[4], ++i) {
              const float expected = c.op.apply(Broadcast5D(a, c.a, at), Broadcast5D(b, c.b, at));
              ASSERT_NEAR(got[i], expected, 1e-6f * std::fabs(expected))
                  << "element (" << at[0] << ", " << at[1] << ", " << at[2] << ", " << at[3] << ", "
                  << at[4] << ")";
            }
  }
}

// A Sub layer whose operand 1 (or 0) is a constant the test gives.
class ConstantSubLayer : public Layer, public OpenCLLayerAdapter {
 public:
  ConstantSubLayer(const dvx::BroadcastLayerParam& param,
                   const dvx::BroadcastLayerResource& constant)
      : param_(param), constant_(constant) {
    type = "BinaryOp";
    name = "sub";
  }
  const Layer* layer() const override { return this; }
  std::shared_ptr<dvx::LayerAcc> create_acc() override { return dvx::CreateOpenCLSubLayerAcc(); }
  dvx::LayerParam* build_layer_param(const std::vector<Mat>&) override { return &param_; }
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override {
    return std::make_unique<dvx::BroadcastLayerResource>(constant_);
  }

  OpenCLLayerAdapterCore core{this};

 private:
  dvx::BroadcastLayerParam param_;
  dvx::BroadcastLayerResource constant_;
};

TEST_F(BinaryOpenCLTest, ConstantsOnEitherSideGiveOperand0MinusOperand1) {
  // A constant per channel and a constant row, as operand 1 and as operand
  // 0, on 29x7x5 (the last channel block holds one channel).
  const Shape shape = {3, 29, 7, 5};
  struct Case {
    const char* what;
    int kind;  // of the constant
    std::vector<int> dims;
    int constant_index;
  };
  const Case kCases[] = {
      {"channel, operand 1", dvx::BROADCAST_CHANNEL, {1, 5, 1, 1}, 1},
      {"channel, operand 0", dvx::BROADCAST_CHANNEL, {1, 5, 1, 1}, 0},
      {"row, operand 1", dvx::BROADCAST_WIDTH, {29}, 1},
      {"row, operand 0", dvx::BROADCAST_WIDTH, {29}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Mat input = Make(shape);
    std::vector<float> values;
    for (int i = 0; i < dvx::DimsUtils::Count(c.dims); ++i)
      values.push_back(0.75f * static_cast<float>(i) - 2.f);
    dvx::BroadcastLayerParam param;
    param.name = "sub";
    param.constant_input_index = c.constant_index;
    param.input0_broadcast_kind = c.constant_index == 0 ? c.kind : dvx::BROADCAST_NONE;
    param.input1_broadcast_kind = c.constant_index == 0 ? dvx::BROADCAST_NONE : c.kind;
    dvx::BroadcastLayerResource constant;
    constant.constant =
        dvx::RawBuffer(static_cast<int>(values.size() * sizeof(float)), values.data(), c.dims);
    constant.constant_dims = c.dims;

    ConstantSubLayer layer(param, constant);
    Mat output;
    ASSERT_NO_FATAL_FAILURE(test::RunCoreOnDevice(layer.core, context_, input, &output));
    for (int q = 0; q < input.c; ++q) {
      const float* in = static_cast<const float*>(input.data) + q * input.cstep;
      const float* out = static_cast<const float*>(output.data) + q * output.cstep;
      for (int i = 0; i < input.w * input.h; ++i) {
        const float k = c.kind == dvx::BROADCAST_CHANNEL ? values[q] : values[i % input.w];
        ASSERT_EQ(out[i], c.constant_index == 0 ? k - in[i] : in[i] - k)
            << "channel " << q << " element " << i;
      }
    }
  }
}

// Sub whose bottom 1 is named in the accelerator's constant inputs.
class ConstantInputSub : public dvx::OpenCLSubLayerAcc {
 public:
  explicit ConstantInputSub(const dvx::ConstantResource* constants) { const_resource = constants; }
};

class ConstantInputLayer : public Layer, public OpenCLLayerAdapter {
 public:
  ConstantInputLayer() {
    type = "BinaryOp";
    name = "sub";
    param_.input0_broadcast_kind = dvx::BROADCAST_NONE;
    param_.input1_broadcast_kind = dvx::BROADCAST_CHANNEL;
  }
  const Layer* layer() const override { return this; }
  std::shared_ptr<dvx::LayerAcc> create_acc() override {
    return std::make_shared<ConstantInputSub>(&constants);
  }
  dvx::LayerParam* build_layer_param(const std::vector<Mat>&) override { return &param_; }

  dvx::ConstantResource constants;
  OpenCLLayerAdapterCore core{this};

 private:
  dvx::BroadcastLayerParam param_;
};

TEST_F(BinaryOpenCLTest, ConstantInputTakesTheOutputRank) {
  // Channel values of dims {5, 1, 1} become {1, 5, 1, 1} before the upload
  // and replace bottom 1.
  const Shape shape = {3, 29, 7, 5};
  const Mat input = Make(shape);
  const std::vector<float> values = {1.5f, -2.f, 0.25f, 3.f, -0.5f};
  ConstantInputLayer layer;
  layer.constants["type=BinaryOp name=sub::in[1]"] = std::make_shared<dvx::RawBuffer>(
      static_cast<int>(values.size() * sizeof(float)), values.data(), std::vector<int>{5, 1, 1});

  OpenCLBlobManager manager;
  manager.Resize(3);
  manager.SetBlobShape(0, input);
  manager.SetBlobShape(1, ShapeHeader({3, 1, 1, 5}));
  manager.SetBlobShape(2, input);
  Layer* chain[] = {new Layer()};
  chain[0]->bottoms = {0, 1};
  chain[0]->tops = {2};
  std::vector<Layer*> layers(chain, chain + 1);
  ASSERT_TRUE(manager.PlanBlobMemory(layers, {0, 1}, {2}, {}));
  delete chain[0];
  ASSERT_TRUE(manager.AssignAllBlobMemory());
  ASSERT_TRUE(manager.BindAllBlobMatsToMemory({0, 1}));
  std::vector<dvx::OpenCLMat>& mats = manager.GetBlobMats();
  dvx::OpenCLMatConverter upload;
  ASSERT_TRUE(upload.Create(&mats[0]));
  ASSERT_TRUE(upload.FromCPUSync(input, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                 context_->CommandQueue()));
  layer.core.context = context_;
  ASSERT_EQ(layer.core.reshape_opencl({mats[0], mats[1]}, {mats[2]}), 0);
  ASSERT_EQ(layer.core.forward_opencl({mats[0], mats[1]}, {mats[2]}), 0);
  Mat output;
  output.create_same_shape(input);
  dvx::OpenCLMatConverter download;
  ASSERT_TRUE(download.Create(&mats[2]));
  ASSERT_TRUE(download.ToCPUSync(output, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                 context_->CommandQueue()));
  for (int q = 0; q < input.c; ++q) {
    const float* in = static_cast<const float*>(input.data) + q * input.cstep;
    const float* out = static_cast<const float*>(output.data) + q * output.cstep;
    for (int i = 0; i < input.w * input.h; ++i)
      ASSERT_EQ(out[i], in[i] - values[q]) << "channel " << q << " element " << i;
  }
}

TEST_F(BinaryOpenCLTest, InitRefusesConstantsItCannotPlace) {
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.dims = {1, 5, 13, 7};
  dvx::Blob in(desc);
  dvx::Blob out(desc);
  const float two[] = {1.f, 2.f};
  struct Case {
    const char* what;
    std::vector<int> dims;
    int kind0, kind1;
    const char* message;
  };
  const Case kCases[] = {
      // Five values announced, two held: the upload would read past them.
      {"short buffer", {1, 5, 1, 1}, 0, 2, "raw buffer holds fewer values than its dims"},
      // Neither operand has the output's shape: no image order.
      {"two broadcast kinds", {1, 2, 1, 1}, 2, 6, "input dims is illegal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    dvx::BroadcastLayerParam param;
    param.input0_broadcast_kind = c.kind0;
    param.input1_broadcast_kind = c.kind1;
    dvx::BroadcastLayerResource constant;
    constant.constant = dvx::RawBuffer(sizeof(two), two, c.dims);
    constant.constant_dims = c.dims;
    std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLSubLayerAcc();
    const dvx::Status status = acc->Init(context_, &param, &constant, {&in}, {&out});
    EXPECT_EQ(status.code(), dvx::kErrParam);
    EXPECT_NE(status.description().find(c.message), std::string::npos) << status.description();
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
