// ConvolutionDepthWise_opencl in a one-layer net on the machine's OpenCL
// device (PoCL on the CPU in CI) against the same net on the CPU, and its
// parameter checks. The device path is either the depthwise accelerator
// (multiplier 1) or the general one (grouped weights expanded to a dense
// filter); the GPU profile setting makes the family-specific variants of the
// general one run here: MIX (weights in buffers) as a Mali-G, GS3D (3-D
// grid) as an Adreno 640 with OpenCL 2.0.
//
// Tolerance per output: 1e-4 · (Σ|x·w| + |bias|), the bound of the relaxed
// float build; the sum is the same net on the CPU over |x|, |w| and |bias|
// without activation (every activation used here moves values by at most
// the change of its input).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_conv_common_layer_acc.h"
#include "gpu_runtime/opencl_conv_depthwise_layer_acc.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/convolution_depthwise_opencl.h"
#include "nn_runtime/opencl/opencl_layers.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;
using test::HostMat;

enum Activation { kNone = 0, kRelu = 1, kLeaky = 2, kRelu6 = 3 };

struct Layout {
  const char* what;
  int in_c, out_c, group;
  int kernel, stride, dilation;
  int pad_left, pad_right, pad_top, pad_bottom;
  bool bias;
  Activation activation;
  int w, h;
};

std::string ParamText(const Layout& l, bool with_activation) {
  const int weights = l.out_c * (l.in_c / l.group) * l.kernel * l.kernel;
  std::string text;
  auto add = [&text](int id, int value) {
    text += std::to_string(id) + "=" + std::to_string(value) + " ";
  };
  add(0, l.out_c);
  add(1, l.kernel);
  add(2, l.dilation);
  add(3, l.stride);
  add(4, l.pad_left);
  add(15, l.pad_right);
  add(14, l.pad_top);
  add(16, l.pad_bottom);
  add(5, l.bias ? 1 : 0);
  add(6, weights);
  add(7, l.group);
  const Activation activation = with_activation ? l.activation : kNone;
  add(9, activation);
  if (activation == kLeaky)
    text += "-23310=1,0.125";
  if (activation == kRelu6)
    text += "-23310=2,0.0,6.0";
  return "7767517\n2 2\nInput in 0 1 data\nConvolutionDepthWise dw 1 1 data out" +
         test::FirstParamBlock(text) + "\n";
}

// Weights tagged as plain floats, then the raw bias; |values| when `abs`.
std::vector<unsigned char> ModelBytes(const Layout& l, bool abs) {
  const int count = l.out_c * (l.in_c / l.group) * l.kernel * l.kernel;
  std::vector<float> weights(count);
  for (int i = 0; i < count; ++i)
    weights[i] = static_cast<float>((i * 37 + 11) % 23) / 16.f - 0.7f;
  std::vector<float> bias(l.out_c);
  for (int i = 0; i < l.out_c; ++i)
    bias[i] = static_cast<float>(i % 5) * 0.75f - 1.5f;
  if (abs) {
    for (float& v : weights)
      v = std::fabs(v);
    for (float& v : bias)
      v = std::fabs(v);
  }
  std::vector<unsigned char> model(4, 0);  // the plain-float tag
  test::AppendFloats(&model, weights);
  if (l.bias)
    test::AppendFloats(&model, bias);
  return model;
}

Mat AbsOf(const Mat& m) {
  Mat out = m.clone();
  float* data = static_cast<float*>(out.data);
  for (size_t i = 0; i < out.total(); ++i)
    data[i] = std::fabs(data[i]);
  return out;
}

// The net on the device; `after_load` sees the net once loaded, before its
// shapes are set (which initialises the accelerators).
test::NetRun RunOnDevice(const Layout& l,
                         const Mat& input,
                         const std::function<void(Net&)>& after_load = nullptr) {
  test::NetRun run;
  Net net;
  net.opt.use_opencl_compute = true;
  // The layer views its weights in the model bytes.
  const std::vector<unsigned char> model = ModelBytes(l, false);
  run.load = test::LoadNet(net, ParamText(l, true), model);
  if (run.load != 0)
    return run;
  if (after_load)
    after_load(net);
  if (net.set_input_layer_shapes(std::vector<NamedInputShape>{{"data", test::ShapeOf(input)}}) != 0)
    return run;
  Extractor ex = net.make_extractor();
  if (ex.input("data", input) != 0)
    return run;
  run.extract = ex.extract("out", run.out);
  return run;
}

void ExpectDeviceMatchesCpu(const Layout& l,
                            const std::function<void(Net&)>& after_load = nullptr) {
  SCOPED_TRACE(l.what);
  const Mat input = HostMat(3, l.w, l.h, l.in_c);
  const test::NetRun cpu =
      test::RunNet(ParamText(l, true), ModelBytes(l, false), {{"data", input}}, "out", false);
  ASSERT_EQ(cpu.extract, 0);
  const test::NetRun magnitude = test::RunNet(ParamText(l, false), ModelBytes(l, true),
                                              {{"data", AbsOf(input)}}, "out", false);
  ASSERT_EQ(magnitude.extract, 0);
  const test::NetRun gpu = RunOnDevice(l, input, after_load);
  ASSERT_EQ(gpu.load, 0);
  ASSERT_EQ(gpu.extract, 0);
  const Mat& sums = magnitude.out;
  test::ExpectWithin(gpu.out, cpu.out, [&sums](int q, int i) {
    return 1e-4f * static_cast<const float*>(sums.data)[q * sums.cstep + i];
  });
}

// The layer's record, to ask its accelerator for the plain kernel.
void AskForUnoptimizedConv(Net& net) {
  for (Layer* layer : net.layers()) {
    if (auto* dw = dynamic_cast<ConvolutionDepthWise_opencl*>(layer))
      dw->conv_param.extra_flags.insert("opencl_use_unoptimized_conv");
  }
}

// One runtime for all nets of a fixture's lifetime: its programs and their
// kernels are built once, not once per net. `profile` classifies the
// device while it lives.
class HeldRuntime {
 public:
  explicit HeldRuntime(const char* profile) {
    gpu_runtime_test::UseGpuProfile(profile);
    context_ = std::make_unique<dvx::OpenCLContext>();
    init_ = context_->Init();
  }
  ~HeldRuntime() {
    context_.reset();
    gpu_runtime_test::UseGpuProfile(nullptr);
  }
  const dvx::Status& init() const { return init_; }

 private:
  std::unique_ptr<dvx::OpenCLContext> context_;
  dvx::Status init_;
};

class ConvolutionDepthWiseOpenCLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_opencl_backend();
    // Classified as no particular family, so that its programs are built
    // with the options the family profiles below build them with (PoCL
    // then compiles each kernel once for all three).
    runtime_ = new HeldRuntime("other");
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(runtime_->init().IsOk()); }

  static HeldRuntime* runtime_;
};

HeldRuntime* ConvolutionDepthWiseOpenCLTest::runtime_ = nullptr;

// The device classified as another GPU family, for one test.
class ConvolutionDepthWiseOpenCLProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_opencl_backend(); }
  void Hold(const char* profile) {
    runtime_ = std::make_unique<HeldRuntime>(profile);
    ASSERT_TRUE(runtime_->init().IsOk());
  }

  std::unique_ptr<HeldRuntime> runtime_;
};

// Multiplier 1: the depthwise accelerator, both kernels.
// PoCL compiles a kernel once per work-group size, and picks the size from
// the global size: the cases share input, output and filter extents where
// they can (inputs 7x13 with one channel block and 29x7 with two or four,
// outputs 7x13, 15x4 and 29x7), so that a conversion or convolution kernel built for
// one case serves the others.
const Layout kDepthwise[] = {
    {"3x3 s1 pad 1, C 4, bias, relu", 4, 4, 4, 3, 1, 1, 1, 1, 1, 1, true, kRelu, 7, 13},
    {"3x3 s1 SAME after, C 1", 1, 1, 1, 3, 1, 1, -233, -233, -233, -233, false, kNone, 7, 13},
    {"3x3 s1 pads 2 0 1 1, C 3, leaky", 3, 3, 3, 3, 1, 1, 2, 0, 1, 1, true, kLeaky, 7, 13},
    {"3x3 s2 pad 1, C 13, relu6", 13, 13, 13, 3, 2, 1, 1, 1, 1, 1, false, kRelu6, 29, 7},
    {"3x3 s2 SAME before, C 16, bias", 16, 16, 16, 3, 2, 1, -234, -234, -234, -234, true, kNone, 29,
     7},
    {"5x5 d2 SAME after, C 5, bias, leaky", 5, 5, 5, 5, 1, 2, -233, -233, -233, -233, true, kLeaky,
     29, 7},
};

// Everything else: the general accelerator over a dense filter.
const Layout kGeneral[] = {
    {"multiplier 2: 8 -> 16, group 8, s2 pad 1, bias, relu", 8, 16, 8, 3, 2, 1, 1, 1, 1, 1, true,
     kRelu, 29, 7},
    {"group 2: 8 -> 16, s2 pad 1, relu6", 8, 16, 2, 3, 2, 1, 1, 1, 1, 1, false, kRelu6, 29, 7},
    {"group 1: 13 -> 5, 5x5 d2 SAME before, bias, leaky", 13, 5, 1, 5, 1, 2, -234, -234, -234, -234,
     true, kLeaky, 29, 7},
};

// More than 4096 channel-block pixels (2 blocks of 48x48): two output
// blocks a work item.
const Layout kTwoBlocks = {
    "group 2: 8 -> 8 at 48x48, bias, relu", 8, 8, 2, 3, 1, 1, 1, 1, 1, 1, true, kRelu, 48, 48};

TEST_F(ConvolutionDepthWiseOpenCLTest, DepthwiseAcceleratorMatchesCpu) {
  for (const Layout& l : kDepthwise)
    ExpectDeviceMatchesCpu(l);
}

TEST_F(ConvolutionDepthWiseOpenCLTest, GeneralAcceleratorMatchesCpu) {
  for (const Layout& l : kGeneral)
    ExpectDeviceMatchesCpu(l);
  ExpectDeviceMatchesCpu(kTwoBlocks);
}

TEST_F(ConvolutionDepthWiseOpenCLProfileTest, MaliBufferWeightsMatchCpu) {
  Hold("mali-g:76");
  ExpectDeviceMatchesCpu(kGeneral[1]);
  ExpectDeviceMatchesCpu(kTwoBlocks);
  // The depthwise accelerator keeps image weights on a Mali.
  ExpectDeviceMatchesCpu(kDepthwise[3]);
  // The plain kernel asked for: it reads image weights, so the buffer form
  // is off as well.
  ExpectDeviceMatchesCpu(kTwoBlocks, AskForUnoptimizedConv);
}

TEST_F(ConvolutionDepthWiseOpenCLProfileTest, Adreno3DGridMatchesCpu) {
  Hold("adreno:640:2.0");
  // 3x3 with one output block, and 5x5 with two blocks a work item, over
  // one input.
  const Layout kCases[] = {
      {"group 2: 8 -> 4, 3x3 s1 pad 1", 8, 4, 2, 3, 1, 1, 1, 1, 1, 1, true, kRelu, 29, 7},
      {"group 2: 8 -> 8, 5x5 d2 SAME after", 8, 8, 2, 5, 1, 2, -233, -233, -233, -233, false,
       kLeaky, 29, 7},
  };
  for (const Layout& l : kCases)
    ExpectDeviceMatchesCpu(l);
  // The plain kernel asked for: the 2-D program, not the 3-D one.
  ExpectDeviceMatchesCpu(kCases[1], AskForUnoptimizedConv);
}

Mat Filled(int n, float value) {
  Mat m;
  m.create(n, 4u);
  for (int i = 0; i < n; ++i)
    static_cast<float*>(m.data)[i] = value;
  return m;
}

// The layer as the registry makes it, loaded from a param line, for the
// checks that need no device.
struct LoadedLayer {
  std::unique_ptr<ConvolutionDepthWise_opencl> layer{new ConvolutionDepthWise_opencl()};

  explicit LoadedLayer(const Layout& l, float pad_value = 0.f, bool weights_from_input = false) {
    layer->name = "dw";
    layer->type = "ConvolutionDepthWise";
    layer->output_channels = l.out_c;
    layer->kernel_w = layer->kernel_h = l.kernel;
    layer->dilation_w = layer->dilation_h = l.dilation;
    layer->stride_w = layer->stride_h = l.stride;
    layer->pad_left = l.pad_left;
    layer->pad_right = l.pad_right;
    layer->pad_top = l.pad_top;
    layer->pad_bottom = l.pad_bottom;
    layer->pad_value = pad_value;
    layer->has_bias = l.bias ? 1 : 0;
    layer->group = l.group;
    layer->weight_count = l.out_c * (l.in_c / l.group) * l.kernel * l.kernel;
    layer->activation_type = l.activation;
    layer->weights_from_input = weights_from_input ? 1 : 0;
    layer->weight_data = Filled(layer->weight_count, 0.25f);
    if (l.bias)
      layer->bias_data = Filled(l.out_c, 0.5f);
  }
};

Mat Shape3(int w, int h, int c) {
  Mat m;
  m.dims = 3;
  m.w = w;
  m.h = h;
  m.c = c;
  return m;
}

TEST(ConvolutionDepthWiseOpenCLParamTest, RefusesWhatTheDeviceCannotRun) {
  const Layout dw8 = {"", 8, 8, 8, 3, 1, 1, 1, 1, 1, 1, true, kNone, 7, 7};
  struct Case {
    const char* what;
    std::function<void(ConvolutionDepthWise_opencl&)> change;
    std::vector<Mat> shapes;
    float pad_value;
    bool weights_from_input;
    const char* message;
  };
  const Case kCases[] = {
      {"weights from an input",
       nullptr,
       {},
       0.f,
       true,
       "ConvolutionDepthWise_opencl: dynamic weight is not supported"},
      {"70 weights",
       [](ConvolutionDepthWise_opencl& d) { d.weight_count = 70; },
       {},
       0.f,
       false,
       "ConvolutionDepthWise_opencl: invalid params wsize=70 num=8 g=8 k=3x3"},
      {"an input of 16 channels",
       nullptr,
       {Shape3(7, 7, 16)},
       0.f,
       false,
       "ConvolutionDepthWise_opencl: channel mismatch shape_c=16 weight_c=8"},
      {"7 bias values",
       [](ConvolutionDepthWise_opencl& d) { d.bias_data.create(7, 4u); },
       {},
       0.f,
       false,
       "ConvolutionDepthWise_opencl: bias mismatch bias=7 num=8"},
      {"a non-zero border value",
       nullptr,
       {},
       0.5f,
       false,
       "ConvolutionDepthWise_opencl: pad_value=0.5 is not supported, the device pads with "
       "zeros"},
      {"a clip other than 0..6",
       [](ConvolutionDepthWise_opencl& d) {
         d.activation_type = 3;
         d.activation_args.create(2, 4u);
         static_cast<float*>(d.activation_args.data)[0] = -1.f;
         static_cast<float*>(d.activation_args.data)[1] = 1.f;
       },
       {},
       0.f,
       false,
       "unsupported clip min=-1.00 max=1.00 (only ReLU6 supported)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LoadedLayer loaded(dw8, c.pad_value, c.weights_from_input);
    if (c.change)
      c.change(*loaded.layer);
    LogCapture log;
    EXPECT_EQ(loaded.layer->build_layer_param(c.shapes), nullptr);
    EXPECT_TRUE(log.Has(c.message));
  }

  // A border value without any padding changes nothing, and a 2-D input is
  // not compared with the weights' channels.
  Layout unpadded = dw8;
  unpadded.pad_left = unpadded.pad_right = unpadded.pad_top = unpadded.pad_bottom = 0;
  LoadedLayer loaded(unpadded, 0.5f);
  Mat flat;
  flat.dims = 2;
  flat.w = 7;
  flat.h = 7;
  EXPECT_NE(loaded.layer->build_layer_param({flat}), nullptr);
}

TEST(ConvolutionDepthWiseOpenCLParamTest, RecordResourceAndAccelerator) {
  struct Case {
    const char* what;
    Layout layout;
    bool depthwise;
    std::vector<int> filter_dims;
  };
  const Case kCases[] = {
      {"depthwise", {"", 8, 8, 8, 3, 2, 1, 1, 1, 1, 1, true, kRelu, 7, 7}, true, {8, 1, 3, 3}},
      {"group 4 of 2 channels",
       {"", 8, 8, 4, 3, 1, 1, 1, 1, 1, 1, false, kNone, 7, 7},
       false,
       {8, 2, 3, 3}},
      {"multiplier 2", {"", 4, 8, 4, 3, 1, 1, 1, 1, 1, 1, false, kNone, 7, 7}, false, {8, 1, 3, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LoadedLayer loaded(c.layout);
    ConvolutionDepthWise_opencl& layer = *loaded.layer;
    auto* param =
        dynamic_cast<dvx::ConvLayerParam*>(layer.build_layer_param({Shape3(7, 7, c.layout.in_c)}));
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->input_channel, c.layout.in_c);
    EXPECT_EQ(param->output_channel, c.layout.out_c);
    EXPECT_EQ(param->group, c.layout.group);
    EXPECT_EQ(param->bias, c.layout.bias ? 1 : 0);
    EXPECT_EQ(param->kernels, (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(param->strides, (std::vector<int32_t>{c.layout.stride, c.layout.stride}));
    EXPECT_EQ(param->pads, (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(param->activation_type, c.layout.activation == kRelu ? 1 : 0);
    EXPECT_EQ(param->name, "dw");
    EXPECT_EQ(param->type, "ConvolutionDepthWise");

    std::shared_ptr<dvx::LayerAcc> acc = layer.create_acc();
    EXPECT_EQ(dynamic_cast<dvx::OpenCLConvDepthwiseLayerAcc*>(acc.get()) != nullptr, c.depthwise);
    EXPECT_EQ(dynamic_cast<dvx::OpenCLConvCommonLayerAcc*>(acc.get()) != nullptr, !c.depthwise);

    std::unique_ptr<dvx::LayerResource> resource = layer.create_layer_resource();
    auto* conv = dynamic_cast<dvx::ConvolutionResource*>(resource.get());
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->weights.GetBufferDims(), c.filter_dims);
    EXPECT_EQ(conv->bias.GetBytesSize() != 0, c.layout.bias);
  }
}

TEST(ConvolutionDepthWiseOpenCLParamTest, SameAfterPadsReachTheRecord) {
  // SAME with the odd pixel after: 8 wide, 3x3 stride 2 needs one column,
  // after; 7 high needs two rows, one each side.
  LoadedLayer loaded({"", 4, 4, 4, 3, 2, 1, -233, -233, -233, -233, false, kNone, 8, 7});
  auto* param =
      dynamic_cast<dvx::ConvLayerParam*>(loaded.layer->build_layer_param({Shape3(8, 7, 4)}));
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->pad_type, 0);
  EXPECT_EQ(param->pads, (std::vector<int32_t>{0, 1, 1, 1}));
}

TEST(ConvolutionDepthWiseOpenCLParamTest, RegistryMakesTheOpenCLClass) {
  install_opencl_backend();
  std::unique_ptr<Layer> layer(new_opencl_layer("ConvolutionDepthWise"));
  ASSERT_NE(dynamic_cast<ConvolutionDepthWise_opencl*>(layer.get()), nullptr);
  EXPECT_TRUE(layer->supports_opencl);
}

TEST(ConvolutionDepthWiseOpenCLParamTest, DispatchTests) {
  // The dispatch tests read the group and the channels of input 0 and
  // output 0.
  dvx::ConvLayerParam param;
  param.group = 8;
  dvx::BlobDescriptor eight;
  eight.dims = {1, 8, 7, 7};
  dvx::BlobDescriptor sixteen;
  sixteen.dims = {1, 16, 7, 7};
  dvx::Blob a(eight), b(eight), c(sixteen);
  EXPECT_TRUE(dvx::OpenCLConvDepthwiseLayerAcc::Accepts(&param, {&a}, {&b}));
  EXPECT_FALSE(dvx::OpenCLConvDepthwiseLayerAcc::Accepts(&param, {&a}, {&c}));
  EXPECT_FALSE(dvx::OpenCLConvDepthwiseLayerAcc::Accepts(&param, {&c}, {&b}));
  EXPECT_FALSE(dvx::OpenCLConvDepthwiseLayerAcc::Accepts(nullptr, {&a}, {&b}));
  EXPECT_TRUE(dvx::OpenCLConvCommonLayerAcc::Accepts(&param, {&a}, {&c}));
  EXPECT_FALSE(dvx::OpenCLConvCommonLayerAcc::Accepts(nullptr, {&a}, {&c}));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
