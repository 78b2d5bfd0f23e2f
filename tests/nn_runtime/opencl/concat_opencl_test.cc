// Concat, Reshape and MemoryData on the machine's OpenCL device (PoCL in CI),
// each in a small net against the same net on the CPU (exact): every way the
// Concat accelerator joins (the channel kernels, region copies, the buffer
// route, and the Adreno kernel under a test GPU profile), reshapes through
// the linear order, and a constant uploaded into a join. Then the layers'
// rules and the accelerators' refusals, driven directly, and the Reshape
// accelerator's NCHW buffer output and NHWC order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu_runtime/opencl_concat_layer_acc.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_reshape_layer_acc.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/concat_opencl.h"
#include "nn_runtime/opencl/memory_data_opencl.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "nn_runtime/opencl/reshape_opencl.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/image_blob.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::DeviceMemory;
using gpu_runtime_test::ImageBlob;
using gpu_runtime_test::LogCapture;

using test::ParamText;

// A patterned input whose values differ from every other input's (an
// offset per input), so a swapped or repeated input shows.
Mat Input(int k, int dims, int w, int h, int c) {
  Mat m = test::HostMat(dims, w, h, c);
  for (int q = 0; q < m.c; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < m.w * m.h; ++i)
      plane[i] += 16.f * static_cast<float>(k);
  }
  return m;
}

// Input layers "in0".."in{n-1}" (blobs b0..) joined by one Concat into "out".
std::string ConcatNet(int inputs, int axis) {
  std::string text =
      "7767517\n" + std::to_string(inputs + 1) + " " + std::to_string(inputs + 1) + "\n";
  std::string bottoms;
  for (int k = 0; k < inputs; ++k) {
    text += "Input in" + std::to_string(k) + " 0 1 b" + std::to_string(k) + "\n";
    bottoms += " b" + std::to_string(k);
  }
  return text + "Concat cat " + std::to_string(inputs) + " 1" + bottoms +
         " out 0=" + std::to_string(axis) + "\n";
}

struct DeviceRun {
  test::NetRun run;
  int concat_type = -1;  // the way the net's Concat took; -1 without one
};

// One forward on OpenCL, as test::RunNet does, keeping the net to read the
// way its Concat accelerator chose.
DeviceRun RunOnDevice(const std::string& text,
                      const std::vector<unsigned char>& model,
                      const std::vector<std::pair<std::string, Mat>>& inputs) {
  DeviceRun result;
  Net net;
  net.opt.use_opencl_compute = true;
  result.run.load = test::LoadNet(net, text, model);
  if (result.run.load != 0)
    return result;
  std::vector<NamedInputShape> shapes;
  for (const auto& input : inputs)
    shapes.push_back({input.first, test::ShapeOf(input.second)});
  if (net.set_input_layer_shapes(shapes) != 0)
    return result;
  Extractor ex = net.make_extractor();
  for (const auto& input : inputs)
    if (ex.input(input.first.c_str(), input.second) != 0)
      return result;
  result.run.extract = ex.extract("out", result.run.out);
  for (Layer* layer : net.layers()) {
    auto* concat = dynamic_cast<Concat_opencl*>(layer);
    if (concat == nullptr || !concat->core.executor)
      continue;
    auto acc = std::dynamic_pointer_cast<dvx::OpenCLConcatLayerAcc>(concat->core.executor->acc());
    if (acc)
      result.concat_type = acc->GetConcatType();
  }
  return result;
}

// The net on the CPU and on the device; the device output equals the CPU's.
// Returns the way the Concat took.
int ExpectDeviceEqualsCpu(const std::string& text,
                          const std::vector<unsigned char>& model,
                          const std::vector<std::pair<std::string, Mat>>& inputs) {
  const test::NetRun cpu = test::RunNet(ParamText(text), model, inputs, "out", false);
  EXPECT_EQ(cpu.extract, 0);
  const DeviceRun gpu = RunOnDevice(ParamText(text), model, inputs);
  EXPECT_EQ(gpu.run.load, 0);
  EXPECT_EQ(gpu.run.extract, 0);
  if (cpu.extract == 0 && gpu.run.extract == 0)
    test::ExpectEqual(gpu.run.out, cpu.out);
  return gpu.concat_type;
}

class ConcatOpenCLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_opencl_backend(); }
  void TearDown() override { gpu_runtime_test::UseGpuProfile(nullptr); }
};

TEST_F(ConcatOpenCLTest, EveryJoinEqualsTheCpu) {
  struct Shape {
    int w, h, c;
  };
  struct Case {
    const char* name;
    const char* profile;  // test GPU profile, or null
    int dims;
    int axis;  // vexa axis
    std::vector<Shape> inputs;
    int type;  // expected dvx::ConcatType
  };
  // Mostly 7x5 planes: the device builds a kernel anew for every new work
  // size.
  const Case kCases[] = {
      // Two inputs on the channel axis whose first is not a multiple of 4:
      // one kernel per remainder; 6+5 and 3+5 also fill a block past the
      // first input's last.
      {"channels 5+3", nullptr, 3, 0, {{7, 5, 5}, {7, 5, 3}}, dvx::CONCAT_CHANNEL},
      {"channels 6+5", nullptr, 3, 0, {{7, 5, 6}, {7, 5, 5}}, dvx::CONCAT_CHANNEL},
      {"channels 3+5", nullptr, 3, 0, {{7, 5, 3}, {7, 5, 5}}, dvx::CONCAT_CHANNEL},
      // Aligned channels: region copies, or the Adreno kernel.
      {"channels 4+4", nullptr, 3, 0, {{7, 5, 4}, {7, 5, 4}}, dvx::CONCAT_IMAGE},
      {"channels 4+4 adreno",
       "adreno:530:1.2",
       3,
       0,
       {{7, 5, 4}, {7, 5, 4}},
       dvx::CONCAT_CHANNEL_4X},
      {"channels 4+8+3", nullptr, 3, 0, {{7, 5, 4}, {7, 5, 8}, {7, 5, 3}}, dvx::CONCAT_IMAGE},
      // Three inputs split across pixels: through buffers.
      {"channels 3+6+1", nullptr, 3, 0, {{7, 5, 3}, {7, 5, 6}, {7, 5, 1}}, dvx::CONCAT_BUFFER},
      // Other axes copy regions whatever the channel counts.
      {"height", nullptr, 3, 1, {{7, 5, 3}, {7, 5, 3}}, dvx::CONCAT_IMAGE},
      {"width", nullptr, 3, 2, {{7, 5, 6}, {7, 5, 6}}, dvx::CONCAT_IMAGE},
      {"width, negative axis", nullptr, 3, -1, {{7, 5, 6}, {7, 5, 6}}, dvx::CONCAT_IMAGE},
      {"1-D", nullptr, 1, 0, {{7, 1, 1}, {7, 1, 1}}, dvx::CONCAT_IMAGE},
      {"2-D rows", nullptr, 2, 0, {{7, 5, 1}, {7, 5, 1}}, dvx::CONCAT_IMAGE},
      {"2-D columns", nullptr, 2, 1, {{7, 5, 1}, {7, 5, 1}}, dvx::CONCAT_IMAGE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.profile)
      gpu_runtime_test::UseGpuProfile(c.profile);
    std::vector<std::pair<std::string, Mat>> inputs;
    for (size_t k = 0; k < c.inputs.size(); ++k) {
      const Shape& s = c.inputs[k];
      inputs.push_back(
          {"b" + std::to_string(k), Input(static_cast<int>(k), c.dims, s.w, s.h, s.c)});
    }
    const int type =
        ExpectDeviceEqualsCpu(ConcatNet(static_cast<int>(c.inputs.size()), c.axis), {}, inputs);
    EXPECT_EQ(type, c.type);
    gpu_runtime_test::UseGpuProfile(nullptr);
  }
}

TEST_F(ConcatOpenCLTest, ReshapesKeepTheLinearOrder) {
  struct Case {
    const char* name;
    int dims, w, h, c;   // input
    const char* params;  // Reshape parameters
  };
  const Case kCases[] = {
      // 5 channels to 7: both sides' last channel block is partial.
      {"3-D to 3-D", 3, 7, 5, 5, "0=5 1=5 2=7"},
      {"3-D to 1-D, inferred", 3, 7, 5, 5, "0=-1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string("7767517\n2 2\nInput in 0 1 b0\nReshape r 1 1 b0 out ") + c.params + "\n";
    ExpectDeviceEqualsCpu(text, {}, {{"b0", Input(0, c.dims, c.w, c.h, c.c)}});
  }
  // A round trip: 5 channels to 7, then back to the input's shape.
  const std::string there_and_back =
      "7767517\n3 3\nInput in 0 1 b0\nReshape r1 1 1 b0 mid 0=5 1=5 2=7\n"
      "Reshape r2 1 1 mid out 0=7 1=5 2=5\n";
  const Mat input = Input(0, 3, 7, 5, 5);
  const DeviceRun gpu = RunOnDevice(ParamText(there_and_back), {}, {{"b0", input}});
  ASSERT_EQ(gpu.run.extract, 0);
  test::ExpectEqual(gpu.run.out, input);
}

TEST_F(ConcatOpenCLTest, MemoryDataUploadsItsConstantForTheNextLayer) {
  // 3 constant channels joined after 5 input channels.
  std::vector<unsigned char> model;
  const Mat constant = Input(3, 3, 7, 5, 3);
  std::vector<float> values;
  for (int q = 0; q < constant.c; ++q) {
    const float* plane = static_cast<const float*>(constant.data) + q * constant.cstep;
    values.insert(values.end(), plane, plane + constant.w * constant.h);
  }
  test::AppendFloats(&model, values);
  const std::string text =
      "7767517\n3 3\nInput in 0 1 b0\nMemoryData md 0 1 k 0=7 1=5 2=3\n"
      "Concat cat 2 1 b0 k out 0=0\n";
  ExpectDeviceEqualsCpu(text, model, {{"b0", Input(0, 3, 7, 5, 5)}});
}

TEST_F(ConcatOpenCLTest, MemoryDataForwardsOnlyAfterAnUpload) {
  MemoryData_opencl layer;
  layer.stored_blob = Input(0, 3, 7, 5, 3);
  std::vector<Mat> tops;
  ASSERT_EQ(layer.infer_output_shape_opencl({}, tops), 0);
  ASSERT_EQ(tops.size(), 1u);
  EXPECT_EQ(tops[0].dims, 3);
  EXPECT_EQ(tops[0].w, 7);
  EXPECT_EQ(tops[0].h, 5);
  EXPECT_EQ(tops[0].c, 3);
  EXPECT_EQ(tops[0].cstep, 36u);
  EXPECT_EQ(tops[0].data, nullptr);
  std::vector<dvx::OpenCLMat> none;
  std::vector<dvx::OpenCLMat> top(1);
  NetOptions opt;
  EXPECT_EQ(layer.forward_opencl(none, top, opt), -1);
  // No context bound: the reshape cannot upload, so forward still refuses.
  EXPECT_EQ(layer.reshape_opencl(none, top, opt), -1);
  EXPECT_EQ(layer.forward_opencl(none, top, opt), -1);
  MemoryData_opencl empty;
  EXPECT_EQ(empty.infer_output_shape_opencl({}, tops), -1);
}

TEST_F(ConcatOpenCLTest, ConcatAxisFollowsTheInputDims) {
  struct Case {
    int dims;
    int axis;
    int dvx_axis;
  };
  const Case kCases[] = {{3, 0, 1}, {3, 2, 3}, {3, -1, 3}, {3, -3, 1},
                         {2, 0, 2}, {2, 1, 3}, {2, -1, 3}, {1, 0, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.dims) + "-D axis " + std::to_string(c.axis));
    Concat_opencl layer;
    layer.axis = c.axis;
    dvx::LayerParam* param = layer.build_layer_param({test::ShapeOf(Input(0, c.dims, 3, 3, 3))});
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(static_cast<dvx::ConcatLayerParam*>(param)->axis, c.dvx_axis);
  }
  LogCapture log;
  Concat_opencl layer;
  layer.name = "cat";
  EXPECT_EQ(layer.build_layer_param({}), nullptr);
  EXPECT_TRUE(log.Has("Concat_opencl[cat] build_layer_param failed: invalid input shape"));
}

TEST_F(ConcatOpenCLTest, ReshapeRulesAndRefusals) {
  struct Case {
    int ndim, w, h, c, permute;
    Mat input;
    std::vector<int> shape;  // empty: refused
    const char* message;     // the refusal's log
  };
  auto shape_of = [](int dims, int w, int h, int c) {
    return test::ShapeOf(Input(0, dims, w, h, c));
  };
  Mat four_d;
  four_d.dims = 4;
  four_d.w = four_d.h = four_d.d = four_d.c = 2;
  const Case kCases[] = {
      {1, -1, 0, 0, 0, shape_of(3, 4, 3, 2), {1, 1, 1, -1}, nullptr},
      {3, 8, -1, 0, 0, shape_of(3, 6, 4, 2), {1, 2, -1, 8}, nullptr},
      {2, 6, 5, 0, 0, shape_of(1, 30, 1, 1), {1, 1, 5, 6}, nullptr},
      {3,
       -1,
       -1,
       0,
       0,
       shape_of(3, 6, 4, 2),
       {},
       "at most one inferred dim (-1) allowed, shape=[1,2,-1,-1] (vexa ndim=3 w=-1 h=-1 c=0)"},
      {3,
       5,
       5,
       5,
       0,
       shape_of(3, 6, 4, 2),
       {},
       "element count mismatch, in[1,2,4,6]=48 vs out[1,5,5,5]=125"},
      {4, 2, 2, 2, 0, shape_of(3, 6, 4, 2), {}, "element count mismatch"},
      {3,
       2147483647,
       2147483647,
       2147483647,
       0,
       shape_of(3, 6, 4, 2),
       {},
       "element count does not fit 64 bits"},
      {3, 2, 2, 2, 0, four_d, {}, "invalid input dims, dims=[0,0,0,0]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.ndim) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 "x" + std::to_string(c.c));
    LogCapture log;
    Reshape_opencl layer;
    layer.ndim = c.ndim;
    layer.w = c.w;
    layer.h = c.h;
    layer.c = c.c;
    dvx::LayerParam* param = layer.build_layer_param({c.input});
    if (c.shape.empty()) {
      EXPECT_EQ(param, nullptr);
      EXPECT_TRUE(log.Has(std::string("Reshape_opencl: ") + c.message));
      continue;
    }
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(static_cast<dvx::ReshapeLayerParam*>(param)->shape, c.shape);
  }
  LogCapture log;
  Reshape_opencl layer;
  layer.ndim = 1;
  layer.w = -1;
  EXPECT_EQ(layer.build_layer_param({shape_of(3, 2, 2, 2), shape_of(3, 2, 2, 2)}), nullptr);
  EXPECT_TRUE(log.Has("Reshape_opencl: expected exactly 1 input shape, got 2"));
  EXPECT_TRUE(layer.create_acc() != nullptr);
  layer.permute = 1;
  EXPECT_TRUE(layer.create_acc() == nullptr);
  EXPECT_TRUE(log.Has("Reshape_opencl: permute=1 not supported."));
  layer.permute = 0;
  layer.ndim = 4;
  EXPECT_TRUE(layer.create_acc() == nullptr);
  EXPECT_TRUE(log.Has("Reshape_opencl: ndim=4 not supported."));
}

// The accelerators driven directly, on blobs that never reach a kernel.
class AccRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.SetPrecision(1);
    ASSERT_TRUE(context_.Init().IsOk());
  }
  std::unique_ptr<dvx::Blob> MakeBlob(const dvx::DimsVector& dims) {
    dvx::BlobDescriptor desc;
    desc.device_type = dvx::kDeviceOpenCL;
    desc.dims = dims;
    desc.name = "blob" + std::to_string(next_++);
    return std::make_unique<dvx::Blob>(desc, &no_memory_);
  }
  dvx::OpenCLContext context_;
  cl_mem no_memory_ = nullptr;
  int next_ = 0;
};

TEST_F(AccRefusalTest, BuffersTooLargeForTheDeviceGiveMallocFailed) {
  // 2^36 elements: beyond any device's single allocation.
  LogCapture log;
  {
    dvx::ReshapeLayerParam param;
    param.name = "r";
    auto in = MakeBlob({1, 64, 32768, 32768});
    auto out = MakeBlob({1, 32768, 64, 32768});
    auto acc = dvx::CreateOpenCLReshapeLayerAcc();
    ASSERT_TRUE(acc->Init(&context_, &param, nullptr, {in.get()}, {out.get()}).IsOk());
    const dvx::Status status = acc->Reshape({in.get()}, {out.get()});
    EXPECT_EQ(status.code(), dvx::kErrOpenCLMalloc);
    EXPECT_EQ(status.description().find("OpenCL malloc memory failed") != std::string::npos, true)
        << status.description();
  }
  {
    dvx::ConcatLayerParam param;
    param.name = "cat";
    param.axis = 1;
    auto a = MakeBlob({1, 3, 32768, 32768});
    auto b = MakeBlob({1, 30, 32768, 32768});
    auto c = MakeBlob({1, 31, 32768, 32768});
    auto out = MakeBlob({1, 64, 32768, 32768});
    auto acc = dvx::CreateOpenCLConcatLayerAcc();
    const std::vector<dvx::Blob*> inputs = {a.get(), b.get(), c.get()};
    ASSERT_TRUE(acc->Init(&context_, &param, nullptr, inputs, {out.get()}).IsOk());
    ASSERT_EQ(acc->GetConcatType(), dvx::CONCAT_BUFFER);
    EXPECT_EQ(acc->Reshape(inputs, {out.get()}).code(), dvx::kErrOpenCLMalloc);
  }
  EXPECT_EQ(log.Count("E/dvx: OpenCL ERROR CODE : "), 2);
}

TEST_F(AccRefusalTest, ConcatAxisOutsideTheDimsIsRefusedAtInit) {
  for (int axis : {4, -1}) {
    SCOPED_TRACE(axis);
    LogCapture log;
    dvx::ConcatLayerParam param;
    param.axis = axis;
    auto a = MakeBlob({1, 4, 2, 2});
    auto b = MakeBlob({1, 4, 2, 2});
    auto out = MakeBlob({1, 8, 2, 2});
    auto acc = dvx::CreateOpenCLConcatLayerAcc();
    EXPECT_EQ(acc->Init(&context_, &param, nullptr, {a.get(), b.get()}, {out.get()}).code(),
              dvx::kErrParam);
    EXPECT_TRUE(log.Has("E/dvx: "));
  }
}

TEST_F(AccRefusalTest, FiveDimOutputsStopAtTheMissingFiveDimKernels) {
  // The join runs on 4-D views through buffers; the views come from Reshape
  // accelerators, which have no 5-D kernels: Reshape reports their Init.
  LogCapture log;
  dvx::ConcatLayerParam param;
  param.name = "cat";
  param.axis = 1;
  auto a = MakeBlob({1, 2, 3, 4, 5});
  auto b = MakeBlob({1, 3, 3, 4, 5});
  auto out = MakeBlob({1, 5, 3, 4, 5});
  auto acc = dvx::CreateOpenCLConcatLayerAcc();
  ASSERT_TRUE(acc->Init(&context_, &param, nullptr, {a.get(), b.get()}, {out.get()}).IsOk());
  EXPECT_EQ(acc->GetConcatType(), dvx::CONCAT_BUFFER);
  EXPECT_FALSE(acc->Reshape({a.get(), b.get()}, {out.get()}).IsOk());
  EXPECT_TRUE(log.Has("E/dvx: create execute unit failed!"));
}

TEST_F(AccRefusalTest, ReshapeOfAnotherElementCountIsRefused) {
  LogCapture log;
  dvx::ReshapeLayerParam param;
  auto in = MakeBlob({1, 5, 7, 13});
  auto out = MakeBlob({1, 5, 7, 14});
  auto acc = dvx::CreateOpenCLReshapeLayerAcc();
  ASSERT_TRUE(acc->Init(&context_, &param, nullptr, {in.get()}, {out.get()}).IsOk());
  EXPECT_EQ(acc->Reshape({in.get()}, {out.get()}).code(), dvx::kErrParam);
  EXPECT_TRUE(log.Has("E/dvx: "));
}

TEST_F(AccRefusalTest, ReshapeNeedsItsParamAndAKnownOrder) {
  struct Case {
    const char* what;
    bool with_param;
    int reshape_type;
    int output_format;
    const char* message;  // of the status
    const char* log;
  };
  const Case kCases[] = {
      {"no param", false, 0, dvx::kDataFormatUnset, "Error: layer param is null",
       "E/dvx: Error: layer param is null"},
      {"order 2", true, 2, dvx::kDataFormatUnset, "Error: OpenCLReshapeLayerAcc failed!\n",
       "E/dvx: Error: Unsupport reshape type(2), src_format: Image, dst_format: Image"},
      // NHWC order is packed by an image kernel only.
      {"NHWC into a buffer", true, 1, dvx::kDataFormatNCHW,
       "Error: OpenCLReshapeLayerAcc failed!\n",
       "E/dvx: Error: Unsupport reshape type(1), src_format: Image, dst_format: Image"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    dvx::ReshapeLayerParam param;
    param.reshape_type = c.reshape_type;
    auto in = MakeBlob({1, 5, 2, 3});
    auto out = MakeBlob({1, 3, 5, 2});
    out->GetDescriptor().data_format = c.output_format;
    const dvx::Status status = dvx::CreateOpenCLReshapeLayerAcc()->Init(
        &context_, c.with_param ? &param : nullptr, nullptr, {in.get()}, {out.get()});
    EXPECT_EQ(status.code(), dvx::kErrLayerParamNull);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_TRUE(log.Has(c.log));
  }
}

// The Reshape accelerator on images (and a buffer) it fills.
class ReshapeAccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.SetPrecision(1);
    ASSERT_TRUE(context_.Init().IsOk());
    cl_ = (*dvx::OpenCLRuntime::GetInstance()->Context())();
    queue_ = context_.CommandQueue()->get();
    for (size_t i = 0; i < values_.size(); ++i)
      values_[i] = 0.5f * static_cast<float>(i) - 3.f;
  }

  // Init, Reshape and Forward of `param` from `in` to `out`.
  void Run(dvx::ReshapeLayerParam* param, dvx::Blob* in, dvx::Blob* out, int reshapes = 1) {
    std::shared_ptr<dvx::OpenCLReshapeLayerAcc> acc = dvx::CreateOpenCLReshapeLayerAcc();
    ASSERT_TRUE(acc->Init(&context_, param, nullptr, {in}, {out}).IsOk());
    for (int i = 0; i < reshapes; ++i) {
      ASSERT_TRUE(acc->Reshape({in}, {out}).IsOk());
      ASSERT_TRUE(acc->Forward({in}, {out}).IsOk());
    }
    clFinish(queue_);
  }

  dvx::OpenCLContext context_;
  cl_context cl_ = nullptr;
  cl_command_queue queue_ = nullptr;
  // An input of {1, 5, 2, 3} in NCHW order.
  std::vector<float> values_ = std::vector<float>(30);
};

TEST_F(ReshapeAccTest, NchwOrderIntoAnImageOrStraightIntoABuffer) {
  dvx::ReshapeLayerParam param;
  {
    ImageBlob in(cl_, {1, 5, 2, 3}, values_);
    ImageBlob out(cl_, {1, 3, 5, 2});
    ASSERT_NO_FATAL_FAILURE(Run(&param, in.blob(), out.blob()));
    EXPECT_EQ(out.Read(queue_), values_);
  }
  // An NCHW buffer output takes the unpacked values as they are (floats at
  // full precision); the pack kernel stays out, also after a second
  // Reshape.
  ImageBlob in(cl_, {1, 5, 2, 3}, values_);
  std::vector<float> sentinel(30, -9.f);
  cl_int error = CL_SUCCESS;
  DeviceMemory buffer(clCreateBuffer(cl_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, 30 * 4,
                                     sentinel.data(), &error));
  ASSERT_EQ(error, CL_SUCCESS);
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.data_format = dvx::kDataFormatNCHW;
  desc.dims = {1, 3, 5, 2};
  dvx::Blob out(desc, buffer.slot());
  ASSERT_NO_FATAL_FAILURE(Run(&param, in.blob(), &out, 2));
  std::vector<float> got(30);
  ASSERT_EQ(clEnqueueReadBuffer(queue_, buffer.get(), CL_TRUE, 0, 30 * 4, got.data(), 0, nullptr,
                                nullptr),
            CL_SUCCESS);
  EXPECT_EQ(got, values_);
}

TEST_F(ReshapeAccTest, NhwcOrderKeepsTheChannelsInnermost) {
  // {1, 5, 2, 3} to {1, 6, 5, 1}: element k of the NHWC order of one is
  // element k of the other's.
  dvx::ReshapeLayerParam param;
  param.reshape_type = 1;
  ImageBlob in(cl_, {1, 5, 2, 3}, values_);
  ImageBlob out(cl_, {1, 6, 5, 1});
  ASSERT_NO_FATAL_FAILURE(Run(&param, in.blob(), out.blob()));
  std::vector<float> nhwc;
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 3; ++w)
      for (int c = 0; c < 5; ++c)
        nhwc.push_back(values_[(c * 2 + h) * 3 + w]);
  std::vector<float> expected(30);
  for (int c = 0; c < 6; ++c)
    for (int h = 0; h < 5; ++h)
      expected[c * 5 + h] = nhwc[h * 6 + c];  // out (n, h, w = 0, c)
  EXPECT_EQ(out.Read(queue_), expected);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
