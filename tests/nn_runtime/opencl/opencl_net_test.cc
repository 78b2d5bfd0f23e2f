// Nets loaded with use_opencl_compute, run end to end on the machine's
// OpenCL device (PoCL on the CPU in CI): Input -> Sigmoid and
// Input -> Sigmoid -> Sigmoid against the same nets on the CPU, the input
// shape lock after the first forward, ready blobs across two extractors, and
// the load-time refusals (a layer listed before its bottom's producer
// among them).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_mat_converter.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/sigmoid.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_layers.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

using test::HostMat;

using gpu_runtime_test::LogCapture;

const char kOneSigmoid[] = "7767517\n2 2\nInput in 0 1 data\nSigmoid s1 1 1 data out\n";
const char kTwoSigmoids[] =
    "7767517\n3 3\nInput in 0 1 data\nSigmoid s1 1 1 data mid\nSigmoid s2 1 1 mid out\n";

int LoadText(Net& net, const std::string& text) {
  return test::LoadNet(net, text, {});
}

Mat ShapeOf(int dims, int w, int h, int c) {
  Mat shape;
  shape.dims = dims;
  shape.w = w;
  shape.h = h;
  shape.c = c;
  return shape;
}

void ExpectNear(const Mat& got, const Mat& expected) {
  test::ExpectWithin(got, expected, [](int, int) { return 1e-5f; });
}

std::string Lines(const LogCapture& log) {
  std::string text;
  for (const auto& line : log.lines())
    text += line.text + "\n";
  return text;
}

class OpenCLNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_opencl_backend(); }
};

TEST_F(OpenCLNetTest, SigmoidChainsEqualTheirCpuRun) {
  struct Case {
    int dims, w, h, c;
  };
  const Case kCases[] = {{1, 29, 1, 1}, {2, 7, 13, 1}, {3, 7, 13, 1}, {3, 29, 7, 3},
                         {3, 7, 13, 4}, {3, 29, 7, 5}, {3, 7, 13, 13}};
  for (const char* text : {kOneSigmoid, kTwoSigmoids}) {
    for (const Case& s : kCases) {
      // One net (and one device context) per case: the single layer on
      // one shape of each dims, the chain on all.
      if (text == kOneSigmoid && !(s.dims < 3 || s.c == 5))
        continue;
      SCOPED_TRACE(std::string(text == kOneSigmoid ? "one" : "two") + " sigmoid, " +
                   std::to_string(s.dims) + "-D " + std::to_string(s.w) + "x" +
                   std::to_string(s.h) + "x" + std::to_string(s.c));
      const Mat input = HostMat(s.dims, s.w, s.h, s.c);
      Net cpu;
      ASSERT_EQ(LoadText(cpu, text), 0);
      Mat expected;
      {
        Extractor ex = cpu.make_extractor();
        ASSERT_EQ(ex.input("data", input), 0);
        ASSERT_EQ(ex.extract("out", expected), 0);
      }

      Net gpu;
      gpu.opt.use_opencl_compute = true;
      ASSERT_EQ(LoadText(gpu, text), 0);
      ASSERT_NE(gpu.opencl_context(), nullptr);
      ASSERT_EQ(gpu.set_input_layer_shapes(
                    std::vector<NamedInputShape>{{"data", ShapeOf(s.dims, s.w, s.h, s.c)}}),
                0);
      Extractor ex = gpu.make_extractor();
      ASSERT_EQ(ex.input("data", input), 0);
      Mat got;
      ASSERT_EQ(ex.extract("out", got), 0);
      ExpectNear(got, expected);
    }
  }
}

TEST_F(OpenCLNetTest, HalfPrecisionWhereTheDeviceHasIt) {
  // A context asks for half precision by default; a device without
  // cl_khr_fp16 (PoCL) keeps full precision and the net's images stay float.
  Net net;
  net.opt.use_opencl_compute = true;
  ASSERT_EQ(LoadText(net, kTwoSigmoids), 0);
  if (dvx::OpenCLRuntime::GetInstance()->GetPrecision() == 1)
    GTEST_SKIP() << "the device has no cl_khr_fp16: half-precision nets are not run";
  const Mat input = HostMat(3, 29, 7, 5);
  ASSERT_EQ(net.set_input_layer_shapes({InputShape{0, ShapeOf(3, 29, 7, 5)}}), 0);
  Extractor ex = net.make_extractor();
  ASSERT_EQ(ex.input("data", input), 0);
  Mat got;
  ASSERT_EQ(ex.extract("out", got), 0);
  for (int q = 0; q < input.c; ++q) {
    const float* in = static_cast<const float*>(input.data) + q * input.cstep;
    const float* out = static_cast<const float*>(got.data) + q * got.cstep;
    for (int i = 0; i < input.w * input.h; ++i) {
      const float once = 1.f / (1.f + std::exp(-in[i]));
      ASSERT_NEAR(out[i], 1.f / (1.f + std::exp(-once)), 2e-3f);
    }
  }
}

TEST_F(OpenCLNetTest, InputShapesLockAfterTheFirstForward) {
  LogCapture log;
  Net net;
  net.opt.use_opencl_compute = true;
  ASSERT_EQ(LoadText(net, kTwoSigmoids), 0);
  const int data = net.find_blob_index_by_name("data");
  // Before any forward a different shape re-plans.
  ASSERT_EQ(net.set_input_layer_shapes({InputShape{data, ShapeOf(3, 7, 13, 3)}}), 0);
  ASSERT_EQ(net.set_input_layer_shapes({InputShape{data, ShapeOf(3, 29, 7, 5)}}), 0);
  const Mat input = HostMat(3, 29, 7, 5);
  Mat mid;
  {
    Extractor ex = net.make_extractor();
    ASSERT_EQ(ex.input(data, input), 0);
    ASSERT_EQ(ex.extract("mid", mid), 0);
  }
  EXPECT_EQ(net.set_input_layer_shapes({InputShape{data, ShapeOf(3, 29, 7, 5)}}), 0);
  EXPECT_EQ(net.set_input_layer_shapes({InputShape{data, ShapeOf(3, 7, 13, 3)}}), -1);
  EXPECT_TRUE(
      log.Has("opencl reshape is locked to a different shape after opencl forward started"));
  // Not an input blob; an unknown name.
  EXPECT_EQ(net.set_input_layer_shapes({InputShape{data + 1, ShapeOf(3, 29, 7, 5)}}), -1);
  EXPECT_EQ(net.set_input_layer_shapes(std::vector<NamedInputShape>{{"nope", ShapeOf(1, 4, 1, 1)}}),
            -1);
  EXPECT_TRUE(log.Has("set input layer shape failed, blob name: nope not found"));
  EXPECT_EQ(net.set_input_layer_shapes(std::vector<InputShape>{}), -1);
  EXPECT_TRUE(log.Has("set input layer shape failed, input_shapes is empty"));

  // A second extractor has no ready bits: it must be fed again, and then
  // computes the same blob through both layers.
  Extractor unfed = net.make_extractor();
  Mat out;
  Extractor ex = net.make_extractor();
  ASSERT_EQ(ex.input(data, input), 0);
  ASSERT_EQ(ex.extract("out", out), 0);
  Net cpu;
  ASSERT_EQ(LoadText(cpu, kTwoSigmoids), 0);
  Extractor cpu_ex = cpu.make_extractor();
  ASSERT_EQ(cpu_ex.input("data", input), 0);
  Mat expected_mid;
  Mat expected_out;
  ASSERT_EQ(cpu_ex.extract("mid", expected_mid), 0);
  ASSERT_EQ(cpu_ex.extract("out", expected_out), 0);
  ExpectNear(mid, expected_mid);
  ExpectNear(out, expected_out);
}

// Blobs of a chain share device memory: mid1 and mid3 one image, mid2 and
// out another.
const std::string kSharedMemoryChain = test::ParamText(
    "7767517\n5 5\nInput in 0 1 data\nSigmoid s1 1 1 data mid1\nReLU r 1 1 mid1 mid2 0=0.5\n"
    "Sigmoid s3 1 1 mid2 mid3\nHardSwish hs 1 1 mid3 out 0=0.2 1=0.5\n");

TEST_F(OpenCLNetTest, BlobsWhoseMemoryWasReusedAreComputedAgain) {
  const Mat input = HostMat(3, 7, 5, 6);
  const char* const kBlobs[] = {"mid1", "mid2", "mid3", "out"};
  Net cpu;
  cpu.opt.release_intermediates = false;
  ASSERT_EQ(LoadText(cpu, kSharedMemoryChain), 0);
  Extractor cpu_ex = cpu.make_extractor();
  ASSERT_EQ(cpu_ex.input("data", input), 0);
  std::vector<Mat> expected;
  for (const char* name : kBlobs) {
    expected.emplace_back();
    ASSERT_EQ(cpu_ex.extract(name, expected.back()), 0) << name;
  }
  // The CPU path recomputes a released blob, or fails (-1) when the input
  // was released too; the device never releases its input, so every order
  // gives every blob, whatever release_intermediates says.
  const std::vector<int> kOrders[] = {{3, 0, 1, 2}, {0, 1, 2, 3}, {2, 0, 3, 1}};
  for (bool release : {false, true}) {
    LogCapture log;
    Net net;
    net.opt.use_opencl_compute = true;
    net.opt.release_intermediates = release;
    ASSERT_EQ(LoadText(net, kSharedMemoryChain), 0);
    ASSERT_EQ(net.set_input_layer_shapes({InputShape{0, ShapeOf(3, 7, 5, 6)}}), 0) << Lines(log);
    for (const std::vector<int>& order : kOrders) {
      Extractor ex = net.make_extractor();
      ASSERT_EQ(ex.input("data", input), 0);
      for (int blob : order) {
        SCOPED_TRACE(std::string(release ? "released" : "kept") + ", order from " +
                     kBlobs[order[0]] + ", " + kBlobs[blob]);
        Mat got;
        ASSERT_EQ(ex.extract(kBlobs[blob], got), 0) << Lines(log);
        ExpectNear(got, expected[static_cast<size_t>(blob)]);
      }
    }
  }
}

Mat Scaled(const Mat& m, float factor) {
  Mat scaled = m.clone();
  for (int q = 0; q < scaled.c; ++q) {
    float* plane = static_cast<float*>(scaled.data) + q * scaled.cstep;
    for (int i = 0; i < scaled.w * scaled.h; ++i)
      plane[i] *= factor;
  }
  return scaled;
}

TEST_F(OpenCLNetTest, AnExtractorNeverGetsAnotherOnesResult) {
  LogCapture log;
  const Mat x1 = HostMat(3, 7, 5, 6);
  const Mat x2 = Scaled(x1, -0.5f);
  Net cpu;
  ASSERT_EQ(LoadText(cpu, kTwoSigmoids), 0);
  Mat mid1, out1, out2;
  {
    Extractor ex = cpu.make_extractor();
    ASSERT_EQ(ex.input("data", x1), 0);
    ASSERT_EQ(ex.extract("mid", mid1), 0);
    ASSERT_EQ(ex.extract("out", out1), 0);
    Extractor other = cpu.make_extractor();
    ASSERT_EQ(other.input("data", x2), 0);
    ASSERT_EQ(other.extract("out", out2), 0);
  }

  Net net;
  net.opt.use_opencl_compute = true;
  ASSERT_EQ(LoadText(net, kTwoSigmoids), 0);
  ASSERT_EQ(net.set_input_layer_shapes({InputShape{0, ShapeOf(3, 7, 5, 6)}}), 0);
  Extractor a = net.make_extractor();
  Extractor b = net.make_extractor();
  Extractor unfed = net.make_extractor();
  Mat got;
  ASSERT_EQ(a.input("data", x1), 0);
  ASSERT_EQ(a.extract("out", got), 0);
  ExpectNear(got, out1);
  ASSERT_EQ(b.input("data", x2), 0);
  ASSERT_EQ(b.extract("out", got), 0);
  ExpectNear(got, out2);
  // A recomputes from its own input, intermediates included; a copy of A
  // has A's input.
  ASSERT_EQ(a.extract("out", got), 0) << Lines(log);
  ExpectNear(got, out1);
  ASSERT_EQ(a.extract("mid", got), 0) << Lines(log);
  ExpectNear(got, mid1);
  ASSERT_EQ(b.extract("out", got), 0);
  ExpectNear(got, out2);
  Extractor copy = a;
  ASSERT_EQ(copy.extract("out", got), 0);
  ExpectNear(got, out1);
  // An extractor that was never fed has no input of its own on the device.
  EXPECT_EQ(unfed.extract("out", got), -1);
  EXPECT_TRUE(
      log.Has("[opencl] forward layer opencl failed, input blob 0 data holds another "
              "extractor's data; feed it to this extractor"));
}

TEST_F(OpenCLNetTest, ExtractWithoutInputShapesFails) {
  LogCapture log;
  Net net;
  net.opt.use_opencl_compute = true;
  ASSERT_EQ(LoadText(net, kOneSigmoid), 0) << Lines(log);
  Extractor ex = net.make_extractor();
  Mat out;
  EXPECT_EQ(ex.extract("out", out), -1);
  EXPECT_TRUE(log.Has("extract opencl blob failed, input blob shape not ready blob=0"));
  EXPECT_EQ(ex.input("data", HostMat(1, 8, 1, 1)), -1);
  EXPECT_TRUE(log.Has("extractor input(Mat) failed, input blob shape is not ready, blob_index=0"));
}

// The caller's device memory in and out: an RGBA float image of the blob's
// four channels, copied in, and the result written by the conversion
// kernels into another.
class OpenCLNetDeviceMatTest : public gpu_runtime_test::DeviceFixture {
 protected:
  static void SetUpTestSuite() { install_opencl_backend(); }
};

TEST_F(OpenCLNetDeviceMatTest, DeviceMemoryInAndOut) {
  const int w = 7, h = 5, c = 4;
  const Mat input = HostMat(3, w, h, c);
  std::vector<float> pixels(static_cast<size_t>(w) * h * 4);
  for (int q = 0; q < c; ++q) {
    for (int i = 0; i < w * h; ++i)
      pixels[static_cast<size_t>(i) * 4 + q] =
          static_cast<const float*>(input.data)[q * input.cstep + i];
  }
  gpu_runtime_test::DeviceMemory source = Image(w, h, pixels.data());
  gpu_runtime_test::DeviceMemory result = Image(w, h);

  LogCapture log;
  Net net;
  net.opt.use_opencl_compute = true;
  ASSERT_EQ(LoadText(net, kTwoSigmoids), 0);
  ASSERT_EQ(net.set_input_layer_shapes({InputShape{0, ShapeOf(3, w, h, c)}}), 0);
  const dvx::MatConvertParam param = dvx::OpenCLMatConverter::DefaultParam();
  Extractor ex = net.make_extractor();
  const dvx::OpenCLExternalMat fewer{dvx::kOpenCLMatNC4HW4ImageFloat, w, h, 3, source.get()};
  EXPECT_EQ(ex.input("data", fewer, param), -1);
  EXPECT_TRUE(
      log.Has("Extractor::input(OpenCLMat) shape mismatch, blob_index=0, got w/h/c=7/5/3, "
              "expected w/h/c=7/5/4"));
  EXPECT_EQ(ex.input("nope", fewer, param), -1);
  EXPECT_TRUE(log.Has("Extractor::input(OpenCLMat) blob_name 'nope' not found"));

  // Fed from the host first: the device memory fed next replaces it.
  ASSERT_EQ(ex.input("data", Scaled(input, -0.5f)), 0);
  const dvx::OpenCLExternalMat in{dvx::kOpenCLMatNC4HW4ImageFloat, w, h, c, source.get()};
  ASSERT_EQ(ex.input("data", in, param), 0) << Lines(log);
  const dvx::OpenCLExternalMat unset{-1, w, h, c, result.get()};
  EXPECT_EQ(ex.extract("out", unset, param), -1);
  EXPECT_TRUE(log.Has("Extractor::extract(OpenCLMat) requires explicit output mat_type"));
  const dvx::OpenCLExternalMat out{dvx::kOpenCLMatN8UC4, w, h, c, result.get()};
  ASSERT_EQ(ex.extract("out", out, param), 0) << Lines(log);
  const std::vector<float> got = ReadImage(result, w, h);

  Net cpu;
  ASSERT_EQ(LoadText(cpu, kTwoSigmoids), 0);
  Extractor cpu_ex = cpu.make_extractor();
  ASSERT_EQ(cpu_ex.input("data", input), 0);
  Mat expected;
  ASSERT_EQ(cpu_ex.extract("out", expected), 0);
  auto expect_result = [&](const std::vector<float>& got) {
    for (int q = 0; q < c; ++q) {
      for (int i = 0; i < w * h; ++i) {
        ASSERT_NEAR(got[static_cast<size_t>(i) * 4 + q],
                    static_cast<const float*>(expected.data)[q * expected.cstep + i], 1e-5f)
            << "channel " << q << " element " << i;
      }
    }
  };
  expect_result(got);

  // Once another extractor has written the input, the caller's device
  // memory would have to be read again: the extractor fails until it is
  // fed anew, rather than upload its earlier host Mat.
  Extractor other = net.make_extractor();
  Mat other_out;
  ASSERT_EQ(other.input("data", input), 0);
  ASSERT_EQ(other.extract("out", other_out), 0);
  EXPECT_EQ(ex.extract("out", out, param), -1);
  EXPECT_TRUE(log.Has("input blob 0 data holds another extractor's data"));
  ASSERT_EQ(ex.input("data", in, param), 0);
  gpu_runtime_test::DeviceMemory again = Image(w, h);
  const dvx::OpenCLExternalMat out_again{dvx::kOpenCLMatN8UC4, w, h, c, again.get()};
  ASSERT_EQ(ex.extract("out", out_again, param), 0) << Lines(log);
  expect_result(ReadImage(again, w, h));
}

class Int8Sigmoid : public Sigmoid {
 public:
  Int8Sigmoid() {
    supports_int8_storage = true;
    supports_opencl = true;
  }
};

Layer* CreateInt8Sigmoid(void*) {
  return new Int8Sigmoid();
}

// Records the thread count of the options each kernel compile hands it.
class OptionsRecordingSigmoid : public Sigmoid_opencl {
 public:
  int reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions& opt) override {
    reshape_threads.push_back(opt.num_threads);
    return Sigmoid_opencl::reshape_opencl(bottoms, tops, opt);
  }
  static std::vector<int> reshape_threads;
};
std::vector<int> OptionsRecordingSigmoid::reshape_threads;

Layer* CreateOptionsRecordingSigmoid(void*) {
  return new OptionsRecordingSigmoid();
}

// Kernels compiled when the input shapes are set, before any extractor
// runs, see the net's own options.
TEST_F(OpenCLNetTest, KernelCompileGetsTheNetsOptions) {
  const int threads = NetOptions().num_threads + 3;
  OptionsRecordingSigmoid::reshape_threads.clear();
  Net net;
  net.register_layer_type("Sigmoid", &CreateOptionsRecordingSigmoid, nullptr, nullptr);
  net.opt.use_opencl_compute = true;
  net.opt.num_threads = threads;
  ASSERT_EQ(LoadText(net, kOneSigmoid), 0);
  ASSERT_EQ(net.set_input_layer_shapes(std::vector<NamedInputShape>{{"data", ShapeOf(3, 5, 4, 2)}}),
            0);
  EXPECT_EQ(OptionsRecordingSigmoid::reshape_threads, std::vector<int>{threads});
}

TEST_F(OpenCLNetTest, LoadRefusesLayersWithoutOpenCLAndInt8Models) {
  struct Case {
    const char* what;
    const char* text;
    bool int8;
    const char* message;
  };
  const Case kCases[] = {
      {"no opencl class", "7767517\n2 2\nInput in 0 1 data\nAbsVal a1 1 1 data out\n", false,
       "[opencl] layer 1 type AbsVal name a1 has no opencl implementation"},
      {"int8", kOneSigmoid, true,
       "[opencl] int8 model not supported; disable opt.use_opencl_compute (layer 1 s1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Net net;
    if (c.int8)
      net.register_layer_type("Sigmoid", &CreateInt8Sigmoid, nullptr, nullptr);
    net.opt.use_opencl_compute = true;
    const std::string text = c.text;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    MemoryByteReader reader(cursor, text.size());
    EXPECT_EQ(net.load_param(reader), -1);
    EXPECT_TRUE(log.Has(c.message));
    EXPECT_TRUE(net.layers().empty());
    EXPECT_TRUE(net.blobs().empty());
    EXPECT_EQ(net.opencl_context(), nullptr);
  }
}

TEST_F(OpenCLNetTest, ALayerListedBeforeItsBottomsProducerIsRefusedAtLoad) {
  // s2 reads "mid" before s1 makes it: the file's "mid" of s2 is a blob of
  // its own that no layer writes, and building the pipeline refuses it, so
  // no run can meet a bottom that is not ready yet.
  LogCapture log;
  Net net;
  net.opt.use_opencl_compute = true;
  EXPECT_EQ(LoadText(net,
                     "7767517\n3 4\nInput in 0 1 data\nSigmoid s2 1 1 mid out\n"
                     "Sigmoid s1 1 1 data mid\n"),
            -1);
  EXPECT_TRUE(log.Has("type=Sigmoid name=s2: bottom blob name=mid has no producer")) << Lines(log);
  EXPECT_TRUE(log.Has("load_model failed, build opencl pipeline failed")) << Lines(log);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
