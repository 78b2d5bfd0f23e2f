// Pooling on the OpenCL path: one-layer nets run on the machine's OpenCL
// device (PoCL in CI) against the same nets on the CPU (max exact, average
// within 1e-6 relative), the layer's dvx record for the window, global,
// adaptive and pad-mode forms, the accelerator's kernel choice and tune key,
// an accelerator reshaped across the two kernels, and a half-precision
// average whose window sum is past the half range (on devices with
// cl_khr_fp16 only; skipped elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "gpu_runtime/opencl_pooling_layer_acc.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_blob_manager.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "nn_runtime/opencl/pooling_opencl.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;
using test::HostMat;

// Input -> Pooling with the given parameter text, stored as param files
// store it: a block of hexadecimal, each byte after a filler byte and XORed
// with the running key.
std::string PoolingNet(const std::string& params) {
  return "7767517\n2 2\nInput in 0 1 data\nPooling p 1 1 data out" + test::FirstParamBlock(params) +
         "\n";
}

void ExpectSameAsCpu(const std::string& params, const Mat& input, bool average) {
  const std::string text = PoolingNet(params);
  const test::NetRun cpu = test::RunNet(text, {}, {{"data", input}}, "out", false);
  const test::NetRun gpu = test::RunNet(text, {}, {{"data", input}}, "out", true);
  ASSERT_EQ(cpu.extract, 0);
  ASSERT_EQ(gpu.load, 0);
  ASSERT_EQ(gpu.extract, 0);
  // A global pooling gives the CPU path one value per channel in a 1-D
  // blob, the device path a c x 1 x 1 blob.
  const Mat expected = cpu.out.dims == 1 && gpu.out.dims == 3 && gpu.out.w == 1 && gpu.out.h == 1
                           ? cpu.out.reshape(1, 1, cpu.out.w)
                           : cpu.out;
  if (!average) {
    test::ExpectEqual(gpu.out, expected);
    return;
  }
  test::ExpectWithin(gpu.out, expected, [&expected](int q, int i) {
    const float value = static_cast<const float*>(expected.data)[q * expected.cstep + i];
    return 1e-6f * std::fabs(value);
  });
}

class PoolingOpenCLTest : public ::testing::Test {
 protected:
  // The runtime (and the programs it has built) outlives each net here.
  static void SetUpTestSuite() {
    install_opencl_backend();
    dvx::OpenCLRuntime::IncreaseRef();
  }
  static void TearDownTestSuite() { dvx::OpenCLRuntime::DecreaseRef(); }
};

TEST_F(PoolingOpenCLTest, NetsEqualTheirCpuRun) {
  struct Case {
    const char* what;
    const char* params;
    int dims, w, h, c;
  };
  // PoCL builds a kernel once per local size, which it picks by the global
  // size: the cases share two inputs (13x7x5 and 16x8x5) and few output
  // shapes. "PoolingLocal" runs with one local size (window area 128). The
  // record test covers the VALID form these leave out.
  const Case kCases[] = {
      {"max 2x2 s2, odd extents", "0=0 1=2 2=2", 3, 13, 7, 5},
      {"avg 2x2 s2, odd extents", "0=1 1=2 2=2", 3, 13, 7, 5},
      {"max 3x3 s2 pad 1 ceil", "0=0 1=3 2=2 3=1", 3, 13, 7, 5},
      {"avg 3x3 s2 pad 1 ceil", "0=1 1=3 2=2 3=1", 3, 13, 7, 5},
      {"avg pad_mode 1 with pads", "0=1 1=3 2=2 3=1 5=1", 3, 13, 7, 5},
      {"max pad_mode 2", "0=0 1=4 2=2 5=2", 3, 13, 7, 5},
      {"max pad_mode 3", "0=0 1=4 2=2 5=3", 3, 13, 7, 5},
      {"max 16x8 window (local)", "0=0 1=16 11=8 2=16 12=8", 3, 16, 8, 5},
      {"avg global (local)", "0=1 4=1", 3, 16, 8, 5},
      {"avg 16x8 s8x4 pad 2 (local)", "0=1 1=16 11=8 2=8 12=4 3=2", 3, 16, 8, 5},
      {"avg adaptive 4x2", "0=1 7=1 8=4 18=2", 3, 16, 8, 5},
  };
  for (const Case& s : kCases) {
    SCOPED_TRACE(std::string(s.what) + ", " + std::to_string(s.dims) + "-D " + std::to_string(s.w) +
                 "x" + std::to_string(s.h) + "x" + std::to_string(s.c));
    const bool average = std::string(s.params).rfind("0=1", 0) == 0;
    ExpectSameAsCpu(s.params, HostMat(s.dims, s.w, s.h, s.c), average);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define POOLING_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOLING_TEST_SANITIZED 1
#endif
#endif

// The benchmark shape; too slow under the sanitizers.
#if !defined(POOLING_TEST_SANITIZED)
TEST_F(PoolingOpenCLTest, LargeMaxPoolingEqualsItsCpuRun) {
  ExpectSameAsCpu("0=0 1=2 2=2", HostMat(3, 56, 56, 64), false);
}
#endif

TEST_F(PoolingOpenCLTest, HalfPrecisionAverageSumsItsWindowInFloat) {
  // A global average of 56x56 values of 30 ("PoolingLocal"): the sum,
  // 94080, is past the half range (65504), the mean is not. The net's
  // context asks for half precision, which a device without cl_khr_fp16
  // (PoCL) does not give.
  Mat input;
  input.create(56, 56, 4, 4u);
  for (int q = 0; q < input.c; ++q) {
    float* plane = static_cast<float*>(input.data) + q * input.cstep;
    std::fill(plane, plane + input.w * input.h, 30.f);
  }
  Net net;
  net.opt.use_opencl_compute = true;
  ASSERT_EQ(test::LoadNet(net, PoolingNet("0=1 4=1"), {}), 0);
  if (dvx::OpenCLRuntime::GetInstance()->GetPrecision() == 1)
    GTEST_SKIP() << "the device has no cl_khr_fp16: half-precision pooling is not run";
  ASSERT_EQ(
      net.set_input_layer_shapes(std::vector<NamedInputShape>{{"data", test::ShapeOf(input)}}), 0);
  Extractor ex = net.make_extractor();
  ASSERT_EQ(ex.input("data", input), 0);
  Mat out;
  ASSERT_EQ(ex.extract("out", out), 0);
  // One value per channel: a c x 1 x 1 blob (or a row of c).
  ASSERT_EQ(out.w * out.h * out.c, 4);
  for (int q = 0; q < 4; ++q) {
    const size_t at = out.dims == 1 ? static_cast<size_t>(q) : q * out.cstep;
    EXPECT_EQ(static_cast<const float*>(out.data)[at], 30.f) << "channel " << q;
  }
}

TEST_F(PoolingOpenCLTest, RefusedLayerStopsThePipeline) {
  // The CPU divides these averages by the whole window, padding included.
  LogCapture log;
  for (const char* params : {"0=1 1=3 2=2 3=1 6=1", "0=1 1=3 2=2 5=2"}) {
    SCOPED_TRACE(params);
    const test::NetRun gpu =
        test::RunNet(PoolingNet(params), {}, {{"data", HostMat(3, 13, 7, 5)}}, "out", true);
    EXPECT_NE(gpu.extract, 0);
  }
  EXPECT_TRUE(log.Has("average pooling that counts padding"));
}

// The layer's record, without a device.
struct RecordCase {
  const char* what;
  int pool_type, kernel_w, kernel_h, stride, pad;  // pad on every side
  int global, pad_mode, include_pad, adaptive, out_w, out_h;
  int in_dims, in_w, in_h;  // in_dims 0: no input shape
  bool refused;
  int pad_type, ceil_mode;
  std::vector<int> kernels, strides, pads, output_shape;
};

TEST(PoolingOpenCLRecord, FollowsTheLayerParameters) {
  // clang-format off
  const RecordCase kCases[] = {
      // what, pool, kw, kh, stride, pad, global, pad_mode, include_pad, adaptive, out_w, out_h,
      // in dims, w, h, refused, pad_type, ceil_mode, kernels, strides, pads, output_shape
      {"window, explicit pads", 0, 3, 3, 2, 1, 0, 0, 0, 0, 0, 0, 3, 7, 7, false, -1, 1,
       {3, 3}, {2, 2}, {1, 1, 1, 1}, {}},
      {"global over 5x3", 1, 2, 2, 2, 1, 1, 0, 0, 0, 0, 0, 3, 5, 3, false, -1, 1,
       {5, 3}, {1, 1}, {0, 0, 0, 0}, {}},
      {"adaptive -233 without input", 0, 2, 2, 1, 0, 0, 0, 0, 1, -233, 2, 0, 0, 0, true, 0, 0,
       {}, {}, {}, {}},
      {"adaptive -233 over 6x4", 0, 2, 2, 1, 0, 0, 0, 0, 1, -233, 2, 3, 6, 4, false, -1, 1,
       {1, 2}, {1, 2}, {0, 0, 0, 0}, {6, 2}},
      {"adaptive, unequal bins", 0, 2, 2, 1, 0, 0, 0, 0, 1, 4, 3, 3, 10, 9, true, 0, 0,
       {}, {}, {}, {}},
      {"pad_mode 1", 0, 3, 3, 2, 0, 0, 1, 0, 0, 0, 0, 3, 7, 7, false, 1, 1,
       {3, 3}, {2, 2}, {0, 0, 0, 0}, {}},
      {"pad_mode 1 with pads", 1, 3, 3, 2, 1, 0, 1, 0, 0, 0, 0, 3, 7, 7, false, -1, 0,
       {3, 3}, {2, 2}, {1, 1, 1, 1}, {}},
      {"pad_mode 2 keeps the pads", 0, 3, 3, 2, 1, 0, 2, 0, 0, 0, 0, 3, 7, 7, false, 0, 1,
       {3, 3}, {2, 2}, {1, 1, 1, 1}, {}},
      {"pad_mode 3 (SAME_LOWER) 8x8", 0, 3, 3, 2, 0, 0, 3, 0, 0, 0, 0, 3, 8, 8, false, -1, 1,
       {3, 3}, {2, 2}, {1, 0, 1, 0}, {}},
      {"pad_mode 3 without input", 0, 3, 3, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, true, 0, 0,
       {}, {}, {}, {}},
      {"pad_mode 3 on 1-D", 0, 3, 3, 2, 0, 0, 3, 0, 0, 0, 0, 1, 8, 1, true, 0, 0,
       {}, {}, {}, {}},
      {"avg_include_pad, pads", 1, 3, 3, 2, 1, 0, 0, 1, 0, 0, 0, 3, 7, 7, true, 0, 0,
       {}, {}, {}, {}},
      {"avg_include_pad, pads, no input", 1, 3, 3, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, true, 0, 0,
       {}, {}, {}, {}},
      {"avg_include_pad, no border", 1, 2, 2, 2, 0, 0, 0, 1, 0, 0, 0, 3, 8, 8, false, -1, 1,
       {2, 2}, {2, 2}, {0, 0, 0, 0}, {}},
      {"avg_include_pad, ceil tail", 1, 2, 2, 2, 0, 0, 0, 1, 0, 0, 0, 3, 7, 7, true, 0, 0,
       {}, {}, {}, {}},
      {"avg pad_mode 2 without border", 1, 2, 2, 2, 0, 0, 2, 0, 0, 0, 0, 3, 8, 8, false, 0, 1,
       {2, 2}, {2, 2}, {0, 0, 0, 0}, {}},
      {"avg pad_mode 3 with border", 1, 3, 3, 2, 0, 0, 3, 0, 0, 0, 0, 3, 8, 8, true, 0, 0,
       {}, {}, {}, {}},
  };
  // clang-format on
  for (const RecordCase& s : kCases) {
    SCOPED_TRACE(s.what);
    Pooling_opencl layer;
    layer.name = "p";
    layer.type = "Pooling";
    layer.pool_type = s.pool_type;
    layer.kernel_w = s.kernel_w;
    layer.kernel_h = s.kernel_h;
    layer.stride_w = layer.stride_h = s.stride;
    layer.pad_left = layer.pad_right = layer.pad_top = layer.pad_bottom = s.pad;
    layer.global_pool = s.global;
    layer.pad_scheme = s.pad_mode;
    layer.avg_include_pad = s.include_pad;
    layer.adaptive_pool = s.adaptive;
    layer.adaptive_out_w = s.out_w;
    layer.adaptive_out_h = s.out_h;
    std::vector<Mat> shapes;
    if (s.in_dims != 0) {
      Mat shape;
      shape.dims = s.in_dims;
      shape.w = s.in_w;
      shape.h = s.in_h;
      shape.c = 4;
      shapes.push_back(shape);
    }
    LogCapture log;
    auto* record = static_cast<dvx::PoolingLayerParam*>(layer.build_layer_param(shapes));
    if (s.refused) {
      EXPECT_EQ(record, nullptr);
      EXPECT_TRUE(log.Has("Pooling_opencl: "));
      continue;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, "p");
    EXPECT_EQ(record->pool_type, s.pool_type);
    EXPECT_EQ(record->pad_type, s.pad_type);
    EXPECT_EQ(record->ceil_mode, s.ceil_mode);
    EXPECT_EQ(record->is_global_pool, s.global);
    EXPECT_EQ(record->is_adaptive_pool, s.adaptive);
    EXPECT_EQ(record->kernels, s.kernels);
    EXPECT_EQ(record->strides, s.strides);
    EXPECT_EQ(record->pads, s.pads);
    EXPECT_EQ(record->output_shape, s.output_shape);
  }
}

TEST(PoolingOpenCLAcc, KernelChoiceAndTuneKey) {
  struct Choice {
    dvx::DimsVector output;
    int kernel_w, kernel_h;
    const char* kernel;
  };
  const Choice kChoices[] = {
      {{1, 4, 15, 17}, 16, 8, "PoolingLocal"},  // 255 texels
      {{1, 4, 16, 16}, 16, 8, "Pooling"},       // 256 texels
      {{1, 5, 1, 1}, 127, 1, "Pooling"},        // area 127
      {{1, 64, 1, 1}, 56, 56, "PoolingLocal"},  // a global pooling of 64x56x56
  };
  for (const Choice& c : kChoices) {
    dvx::PoolingLayerParam param;
    param.kernels = {c.kernel_w, c.kernel_h};
    EXPECT_STREQ(dvx::OpenCLPoolingLayerAcc::KernelFor(c.output, param), c.kernel)
        << c.kernel_w << "x" << c.kernel_h;
  }
  dvx::PoolingLayerParam param;
  param.kernels = {3, 3};
  param.pads = {1, 1, 1, 1};
  param.strides = {2, 2};
  param.pool_type = 0;
  param.ceil_mode = 1;
  param.pad_type = -1;
  dvx::OpenCLExecuteUnit unit;
  unit.program_name = "pooling";
  unit.kernel_name = "Pooling";
  unit.global_work_size = {8, 56, 56};
  EXPECT_EQ(dvx::OpenCLPoolingLayerAcc::TuneKey(unit, param),
            "pooling_Pooling_param[kernel_3_3_pad_1_1_stride_2_2_pool_type_0_ceil_mode_1_pad_"
            "type_-1]_global_8_56_56");
}

// One input and one output image of the given shapes, planned by the blob
// manager.
struct DeviceBlobs {
  OpenCLBlobManager manager;
  std::unique_ptr<dvx::Blob> in, out;
};

std::unique_ptr<dvx::Blob> WrapImage(const dvx::OpenCLMat& mat, const char* name) {
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.data_type = dvx::kFloat;
  desc.data_format = 8;
  desc.dims = {1, mat.c, mat.h, mat.w};
  desc.name = name;
  return std::make_unique<dvx::Blob>(desc, mat.memory()->GetImageHandle());
}

bool MakeBlobs(const Mat& input, const Mat& output_shape, DeviceBlobs* blobs) {
  OpenCLBlobManager& manager = blobs->manager;
  manager.Resize(2);
  manager.SetBlobShape(0, input);
  manager.SetBlobShape(1, output_shape);
  Layer link;
  link.bottoms = {0};
  link.tops = {1};
  std::vector<Layer*> layers = {&link};
  if (!manager.PlanBlobMemory(layers, {0}, {1}, {}) || !manager.AssignAllBlobMemory() ||
      !manager.BindAllBlobMatsToMemory({0}))
    return false;
  blobs->in = WrapImage(manager.GetBlobMats()[0], "in");
  blobs->out = WrapImage(manager.GetBlobMats()[1], "out");
  return true;
}

// Max pooling with window = stride = {kw, kh} and no pads.
Mat HostMaxPool(const Mat& in, int kw, int kh) {
  Mat out;
  out.create(in.w / kw, in.h / kh, in.c, 4u);
  for (int q = 0; q < in.c; ++q) {
    const float* src = static_cast<const float*>(in.data) + q * in.cstep;
    float* dst = static_cast<float*>(out.data) + q * out.cstep;
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) {
        float m = -FLT_MAX;
        for (int ky = 0; ky < kh; ++ky)
          for (int kx = 0; kx < kw; ++kx)
            m = std::max(m, src[(y * kh + ky) * in.w + x * kw + kx]);
        dst[y * out.w + x] = m;
      }
  }
  return out;
}

TEST(PoolingOpenCLAcc, ReshapeAcrossTheKernelsKeepsResultsRight) {
  dvx::OpenCLContext context;
  context.SetPrecision(1);
  context.SetTuneEnabled(false);
  ASSERT_TRUE(context.Init().IsOk());
  ASSERT_EQ(dvx::OpenCLRuntime::GetInstance()->GetPrecision(), 1);
  // A 16x8 window with its own stride: 1x1 outputs run "PoolingLocal",
  // 17x16 outputs (272 texels of 4 channels) "Pooling". The small shape is
  // one the nets above ran, so PoCL has its builds.
  const Mat small = HostMat(3, 16, 8, 5);
  const Mat large = HostMat(3, 16 * 17, 8 * 16, 4);
  DeviceBlobs a, b;
  ASSERT_TRUE(MakeBlobs(small, HostMaxPool(small, 16, 8), &a));
  ASSERT_TRUE(MakeBlobs(large, HostMaxPool(large, 16, 8), &b));
  struct Step {
    const Mat* input;
    DeviceBlobs* blobs;
  };
  const Step kOrders[2][2] = {{{&small, &a}, {&large, &b}}, {{&large, &b}, {&small, &a}}};
  {
    // A record without its pads is refused, not read past.
    dvx::PoolingLayerParam incomplete;
    incomplete.kernels = {16, 8};
    incomplete.strides = {16, 8};
    LogCapture log;
    EXPECT_EQ(dvx::CreateOpenCLPoolingLayerAcc()
                  ->Init(&context, &incomplete, nullptr, {a.in.get()}, {a.out.get()})
                  .code(),
              dvx::kErrParam);
  }
  for (const auto& order : kOrders) {
    dvx::PoolingLayerParam param;
    param.name = "p";
    param.kernels = {16, 8};
    param.strides = {16, 8};
    param.pads = {0, 0, 0, 0};
    std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLPoolingLayerAcc();
    DeviceBlobs* first = order[0].blobs;
    ASSERT_TRUE(acc->Init(&context, &param, nullptr, {first->in.get()}, {first->out.get()}).IsOk());
    for (const Step& step : order) {
      SCOPED_TRACE("input " + std::to_string(step.input->w) + "x" + std::to_string(step.input->h));
      std::vector<dvx::OpenCLMat>& mats = step.blobs->manager.GetBlobMats();
      dvx::OpenCLMatConverter upload;
      ASSERT_TRUE(upload.Create(&mats[0]));
      ASSERT_TRUE(upload.FromCPUSync(*step.input, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                     context.CommandQueue()));
      dvx::Blob* in = step.blobs->in.get();
      dvx::Blob* out = step.blobs->out.get();
      ASSERT_TRUE(acc->Reshape({in}, {out}).IsOk());
      ASSERT_TRUE(acc->Forward({in}, {out}).IsOk());
      const Mat expected = HostMaxPool(*step.input, 16, 8);
      Mat got;
      got.create_same_shape(expected);
      dvx::OpenCLMatConverter download;
      ASSERT_TRUE(download.Create(&mats[1]));
      ASSERT_TRUE(download.ToCPUSync(got, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                     context.CommandQueue()));
      test::ExpectEqual(got, expected);
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
