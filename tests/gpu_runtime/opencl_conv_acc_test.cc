// The convolution accelerators driven directly: the shared base (geometry,
// group check, filter expansion and upload, tune key, the 3-D local-size
// rules on given device figures), the 1x1 accelerator's kernel variants
// against a host convolution in double, and the dispatcher's choice. The family-specific variants
// run under the test-only GPU profile; each case makes a fresh context, so the runtime is
// classified anew.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_conv_1x1_layer_acc.h"
#include "gpu_runtime/opencl_conv_base_layer_acc.h"
#include "gpu_runtime/opencl_conv_common_layer_acc.h"
#include "gpu_runtime/opencl_conv_depthwise_layer_acc.h"
#include "gpu_runtime/opencl_conv_layer_acc.h"
#include "gpu_runtime/opencl_layer_acc.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/image_blob.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::ImageBlob;
using gpu_runtime_test::LoaderEntry;
using gpu_runtime_test::LogCapture;

// A deterministic spread of values in about [-1, 1].
std::vector<float> Pattern(size_t count, int seed) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] =
        static_cast<float>((static_cast<int64_t>(i) * 7919 + seed * 104729) % 2003 - 1001) / 1001.f;
  return values;
}

RawBuffer FloatRaw(const std::vector<float>& values, const std::vector<int>& dims) {
  return RawBuffer(static_cast<int>(values.size() * 4), values.data(), dims);
}

// Opens the accelerators' state to the test.
template <typename Base>
class Open : public Base {
 public:
  using Base::ConvTuneKey;
  const OpenCLExecuteUnit& unit() const { return this->execute_units[0]; }
  cl_mem weights() const { return this->weights_memory->mem(); }
  cl_mem bias() const { return this->bias_memory->mem(); }
  void SetKind(int kind) { this->conv_kind = kind; }
  OpenCLExecuteUnit& mutable_unit() { return this->execute_units[0]; }
};

// out[n][o][y][x] and the bound on its error, 1e-4 * sum |x * w| (plus a
// floor for outputs of tiny magnitude).
struct Reference {
  std::vector<float> values;
  std::vector<float> bounds;
};

Reference HostConv(const DimsVector& in,
                   const DimsVector& out,
                   const ConvLayerParam& p,
                   const std::vector<float>& x,
                   const std::vector<float>& w,
                   const std::vector<float>& bias) {
  Reference ref;
  const int ig = in[1] / p.group;
  const int og = out[1] / p.group;
  const int kx = p.kernels[0], ky = p.kernels[1];
  for (int n = 0; n < out[0]; ++n)
    for (int o = 0; o < out[1]; ++o)
      for (int y = 0; y < out[2]; ++y)
        for (int xo = 0; xo < out[3]; ++xo) {
          double sum = bias.empty() ? 0.0 : bias[o];
          double magnitude = std::fabs(sum);
          const int g = o / og;
          for (int i = 0; i < ig; ++i)
            for (int r = 0; r < ky; ++r)
              for (int c = 0; c < kx; ++c) {
                const int iy = y * p.strides[1] - p.pads[2] + r * p.dilations[1];
                const int ix = xo * p.strides[0] - p.pads[0] + c * p.dilations[0];
                if (iy < 0 || iy >= in[2] || ix < 0 || ix >= in[3])
                  continue;
                const double product =
                    static_cast<double>(
                        x[((static_cast<size_t>(n) * in[1] + g * ig + i) * in[2] + iy) * in[3] +
                          ix]) *
                    w[((static_cast<size_t>(o) * ig + i) * ky + r) * kx + c];
                sum += product;
                magnitude += std::fabs(product);
              }
          switch (p.activation_type) {
            case kActivationReLU:
              sum = std::max(sum, 0.0);
              break;
            case kActivationReLU6:
              sum = std::min(std::max(sum, 0.0), 6.0);
              break;
            case kActivationLeakyReLU:
              sum = sum < 0 ? sum * p.activation_alpha : sum;
              break;
            default:
              break;
          }
          ref.values.push_back(static_cast<float>(sum));
          ref.bounds.push_back(static_cast<float>(1e-4 * magnitude + 1e-6));
        }
  return ref;
}

ConvLayerParam MakeParam(int kernel, int stride, int pad, int group, bool bias, int activation) {
  ConvLayerParam param;
  param.kernels = {kernel, kernel};
  param.strides = {stride, stride};
  param.dilations = {1, 1};
  param.pads = {pad, pad, pad, pad};
  param.group = group;
  param.bias = bias ? 1 : 0;
  param.activation_type = activation;
  param.activation_alpha = 0.125f;
  return param;
}

// A fresh context under a GPU profile ("" for the device's own).
std::unique_ptr<OpenCLContext> MakeContext(const std::string& profile) {
  if (profile.empty())
    gpu_runtime_test::UseGpuProfile(nullptr);
  else
    gpu_runtime_test::UseGpuProfile(profile.c_str());
  auto context = std::make_unique<OpenCLContext>();
  context->SetPrecision(1);
  Status status = context->Init();
  EXPECT_TRUE(status.IsOk()) << status.description();
  return context;
}

cl_context ClContext() {
  return (*OpenCLRuntime::GetInstance()->Context())();
}

TEST(ConvBaseTest, InitAndUploadRefusals) {
  LogCapture log;
  auto context = MakeContext("");
  ImageBlob in8(ClContext(), {1, 8, 3, 3});
  ImageBlob out8(ClContext(), {1, 8, 3, 3});
  ConvolutionResource resource;
  resource.weights = FloatRaw(Pattern(8 * 8 * 9, 1), {8, 8, 3, 3});
  ConvolutionResource short_weights;
  short_weights.weights = FloatRaw(Pattern(8 * 8 * 9 - 1, 1), {8, 8, 3, 3});
  ConvolutionResource no_bias_data = resource;

  struct Case {
    const char* name;
    bool with_param;
    int group;
    bool bias;
    ConvolutionResource* resource;
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {"no param", false, 1, false, &resource, kErrInvalidInput, "invalid conv param"},
      {"group 3 of 8 inputs", true, 3, false, &resource, kErrLayer,
       "invalid group size in Conv layer"},
      {"group 0", true, 0, false, &resource, kErrLayer, "invalid group size in Conv layer"},
      {"no resource", true, 1, false, nullptr, kErrInvalidInput, "invalid conv resource"},
      {"weights short of the filter", true, 1, false, &short_weights, kErrParam,
       "conv weights hold fewer values than the filter"},
      {"bias flag without bias data", true, 1, true, &no_bias_data, kErrOpenCLAccInit,
       "pointer is null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Open<OpenCLConvBaseLayerAcc> acc;
    ConvLayerParam param = MakeParam(3, 1, 1, c.group, c.bias, 0);
    Status status = acc.Init(context.get(), c.with_param ? &param : nullptr, c.resource,
                             {in8.blob()}, {out8.blob()});
    if (status.IsOk())
      status = acc.UploadConvResource(c.resource);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  EXPECT_TRUE(log.Has("E/dvx: invalid conv param!"));
  EXPECT_TRUE(log.Has("E/dvx: invalid group size in Conv layer!"));
  EXPECT_TRUE(log.Has("E/dvx: invalid conv resource!"));
}

TEST(ConvBaseTest, GroupedFilterIsExpandedDense) {
  // Group 2, 4 to 4 channels, 3x3: output channels 0-1 see inputs 0-1 only,
  // 2-3 inputs 2-3. The filter image is 4 wide (inputs) and 9 high (one
  // block of outputs times the kernel area); texel (i, k) holds the weights
  // of outputs 0..3 for input i at kernel position k.
  auto context = MakeContext("");
  ImageBlob in(ClContext(), {1, 4, 5, 5});
  ImageBlob out(ClContext(), {1, 4, 5, 5});
  ConvolutionResource resource;
  std::vector<float> weights(4 * 2 * 9);
  for (size_t i = 0; i < weights.size(); ++i)
    weights[i] = static_cast<float>(i + 1);  // (o * 2 + i_in_group) * 9 + k + 1
  resource.weights = FloatRaw(weights, {4, 2, 3, 3});
  ConvLayerParam param = MakeParam(3, 1, 1, 2, false, 0);
  Open<OpenCLConvBaseLayerAcc> acc;
  acc.SetKind(kConvGeneral);
  ASSERT_TRUE(acc.Init(context.get(), &param, &resource, {in.blob()}, {out.blob()}).IsOk());
  ASSERT_TRUE(acc.UploadConvResource(&resource).IsOk());
  EXPECT_EQ(GetImageShape(acc.weights()), (std::vector<int>{4, 9}));
  std::vector<float> texels(4 * 9 * 4);
  const size_t origin[3] = {0, 0, 0};
  const size_t region[3] = {4, 9, 1};
  auto read = LoaderEntry<decltype(&clEnqueueReadImage)>("clEnqueueReadImage");
  ASSERT_EQ(read(context->CommandQueue()->get(), acc.weights(), CL_TRUE, origin, region, 0, 0,
                 texels.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  // Kernel position 4 (the centre), outputs 0..3 for each input channel.
  auto centre = [&](int input) {
    const size_t at = (4 * 4 + static_cast<size_t>(input)) * 4;
    return std::vector<float>(texels.begin() + at, texels.begin() + at + 4);
  };
  EXPECT_EQ(centre(0), (std::vector<float>{5, 23, 0, 0}));
  EXPECT_EQ(centre(1), (std::vector<float>{14, 32, 0, 0}));
  EXPECT_EQ(centre(2), (std::vector<float>{0, 0, 41, 59}));
  EXPECT_EQ(centre(3), (std::vector<float>{0, 0, 50, 68}));
  // No bias term: a zero bias row one texel wide.
  EXPECT_EQ(GetImageShape(acc.bias()), (std::vector<int>{1, 1}));
}

TEST(ConvBaseTest, TuneKeyNamesTheGeometry) {
  auto context = MakeContext("");
  ImageBlob in(ClContext(), {1, 4, 5, 5});
  ImageBlob out(ClContext(), {1, 4, 5, 5});
  ConvLayerParam param = MakeParam(3, 1, 1, 1, false, 0);
  Open<OpenCLConvBaseLayerAcc> acc;
  ASSERT_TRUE(acc.Init(context.get(), &param, nullptr, {in.blob()}, {out.blob()}).IsOk());
  OpenCLExecuteUnit& unit = acc.mutable_unit();
  unit.program_name = "convolution";
  unit.kernel_name = "Conv2D";
  unit.global_work_size = {64, 112};
  EXPECT_EQ(acc.ConvTuneKey(unit),
            "convolution_Conv2D_param[kernel_3_3_pad_1_1_stride_1_1_dilation_1_1_pad_-1_group_1]"
            "_global_64_112");
}

// The 1x1 accelerator: every kernel variant once, against the host.
TEST(ConvBaseTest, ThreeDimensionalLocalSizesFollowTheCacheAndUnits) {
  // Worked by hand from the rules: m is the cache in 16 KiB, d the depth
  // the cache leaves per group (CB2 groups need 320 bytes a item instead of
  // 192), the room MAXWG / (L0 * L1).
  constexpr uint64_t kMiB = 1 << 20;
  enum Rule { k3x3, kGeneral, k1x1 };
  struct Case {
    const char* what;
    Rule rule;
    uint64_t cache;
    uint32_t units;
    bool cb2;
    std::vector<uint32_t> global;
    uint32_t area;  // kGeneral only
    uint32_t max_group;
    std::vector<uint32_t> local;
  };
  const Case kCases[] = {
      // 3x3: m = min(cache / 16 KiB, 4), 1 below 2; d / half rounded up to m.
      {"3x3, room binds", k3x3, kMiB, 8, false, {16, 14, 28}, 0, 256, {4, 14, 4}},
      {"3x3, d 85 rounds up to 88", k3x3, 65536, 2, false, {8, 1, 400}, 0, 1024, {4, 1, 88}},
      {"3x3, CB2: d 25 rounds up to 28", k3x3, 98304, 6, true, {8, 1, 400}, 0, 1024, {4, 1, 28}},
      {"3x3, m below 2 is 1", k3x3, 24576, 1, false, {3, 2, 200}, 0, 1024, {1, 2, 64}},
      {"3x3, d 0 falls back to m", k3x3, 32768, 64, false, {8, 8, 8}, 0, 64, {2, 8, 2}},
      {"3x3, no group size", k3x3, kMiB, 8, false, {16, 14, 28}, 0, 0, {1, 1, 1}},
      // General: L0 = G0 / 4 (G0 itself up to 3), d = 8 * (... / area / CU).
      {"general", kGeneral, kMiB, 8, false, {16, 2, 300}, 9, 1024, {4, 2, 72}},
      {"general, CB2", kGeneral, kMiB, 8, true, {16, 2, 300}, 9, 1024, {4, 2, 40}},
      {"general, d 0 and G2 below 128",
       kGeneral,
       65536,
       16,
       false,
       {3, 7, 100},
       49,
       1024,
       {3, 7, 48}},
      {"general, d 0 and G2 from 128",
       kGeneral,
       65536,
       16,
       false,
       {3, 7, 200},
       49,
       1024,
       {3, 7, 4}},
      {"general, no group size", kGeneral, kMiB, 8, false, {16, 14, 28}, 9, 0, {1, 1, 1}},
      // 1x1: L0 by L1 against m, L2 from 2d.
      {"1x1, L1 at least m", k1x1, 65536, 2, false, {16, 8, 100}, 0, 1024, {4, 8, 10}},
      {"1x1, CB2", k1x1, 65536, 2, true, {16, 8, 100}, 0, 1024, {4, 8, 6}},
      {"1x1, L1 2 and G0 from 128", k1x1, kMiB, 8, false, {256, 2, 28}, 0, 1024, {64, 2, 8}},
      {"1x1, G0 / 8 from m", k1x1, kMiB, 8, false, {1024, 1, 28}, 0, 1024, {128, 1, 8}},
      {"1x1, G0 / 8 below m", k1x1, kMiB, 8, false, {40, 1, 28}, 0, 1024, {64, 1, 16}},
      {"1x1, d 0 falls back to m", k1x1, 32768, 200, false, {8, 1, 50}, 0, 256, {2, 1, 2}},
      {"1x1, no group size", k1x1, kMiB, 8, false, {16, 14, 28}, 0, 0, {1, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ConvLocalSizeFigures figures;
    figures.cache_bytes = c.cache;
    figures.compute_units = c.units;
    figures.two_channel_blocks = c.cb2;
    std::vector<uint32_t> local;
    if (c.rule == k3x3)
      local = ConvLocalSize3DKernel3x3(figures, c.global, c.max_group);
    else if (c.rule == kGeneral)
      local = ConvLocalSize3DGeneral(figures, c.global, c.area, c.max_group);
    else
      local = Conv1x1LocalSize3D(figures, c.global, c.max_group);
    EXPECT_EQ(local, c.local);
  }
}

TEST(Conv1x1AccTest, EveryVariantMatchesTheHost) {
  struct Case {
    const char* profile;
    DimsVector in;
    int out_c;
    int stride;
    bool bias;
    int activation;
    const char* kernel;
  };
  const Case kCases[] = {
      {"", {1, 5, 7, 13}, 3, 2, true, kActivationReLU, "Conv2D1x1"},
      {"", {1, 13, 7, 13}, 8, 1, false, kActivationLeakyReLU, "Conv2D1x1_S1"},
      {"adreno:640:2.0", {1, 8, 29, 7}, 4, 1, true, kActivationReLU6, "Conv2D1x1GS3D_S1"},
      // Five channels: one slice of two blocks, the second written.
      {"adreno:640:2.0", {1, 16, 7, 13}, 5, 2, false, kActivationReLU, "Conv2D1x1GS3D_CB2"},
      // The worked examples: 7x7x256 is too much work for WB1; 4x4x64 from
      // 1024 channels is not; 3x3 (H * W < 10) from more than 508 channels
      // reduces in local memory.
      {"mali-g:76", {1, 8, 7, 7}, 256, 1, true, kActivationReLU, "Conv2D1x1_S1_MIX"},
      {"mali-g:76", {1, 1024, 4, 4}, 64, 1, true, kActivationNone, "Conv2D1x1_S1_MIX_WB1"},
      {"mali-g:76",
       {1, 1024, 3, 3},
       64,
       1,
       true,
       kActivationLeakyReLU,
       "Conv2D1x1_S1_MIX_WB1_Local"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kernel);
    SCOPED_TRACE(c.profile);
    auto context = MakeContext(c.profile);
    const uint32_t units = OpenCLRuntime::GetInstance()->GetComputeUnits();
    // The WB1 choice of the worked examples holds for 2 to 12 compute units
    // (PoCL reports the machine's hardware threads); elsewhere the MIX
    // cases still run, whichever form they take.
    const bool examples_hold = units >= 2 && units <= 12;
    const DimsVector out_dims = {c.in[0], c.out_c, (c.in[2] - 1) / c.stride + 1,
                                 (c.in[3] - 1) / c.stride + 1};
    ConvLayerParam param = MakeParam(1, c.stride, 0, 1, c.bias, c.activation);
    ASSERT_TRUE(OpenCLConv1x1LayerAcc::Accepts(&param, {}, {}));
    ConvolutionResource resource;
    const std::vector<float> weights = Pattern(static_cast<size_t>(c.out_c) * c.in[1], 2);
    resource.weights = FloatRaw(weights, {c.out_c, c.in[1], 1, 1});
    const std::vector<float> bias = c.bias ? Pattern(c.out_c, 3) : std::vector<float>();
    if (c.bias)
      resource.bias = FloatRaw(bias, {c.out_c});
    const std::vector<float> x = Pattern(static_cast<size_t>(DimsUtils::Count(c.in)), 4);

    ImageBlob in(ClContext(), c.in, x);
    ImageBlob out(ClContext(), out_dims);
    auto acc = std::make_shared<Open<OpenCLConv1x1LayerAcc>>();
    Status status = acc->Init(context.get(), &param, &resource, {in.blob()}, {out.blob()});
    ASSERT_TRUE(status.IsOk()) << status.description();
    if (examples_hold || std::string(c.profile).rfind("mali", 0) != 0) {
      EXPECT_EQ(acc->unit().kernel_name, c.kernel);
    }
    ASSERT_TRUE(acc->Reshape({in.blob()}, {out.blob()}).IsOk());
    status = acc->Forward({in.blob()}, {out.blob()});
    ASSERT_TRUE(status.IsOk()) << status.description();
    const std::vector<float> got = out.Read(context->CommandQueue()->get());
    const Reference ref = HostConv(c.in, out_dims, param, x, weights, bias);
    ASSERT_EQ(got.size(), ref.values.size());
    int wrong = 0;
    for (size_t i = 0; i < got.size() && wrong < 5; ++i) {
      if (!(std::fabs(got[i] - ref.values[i]) <= ref.bounds[i])) {
        ADD_FAILURE() << "output " << i << ": " << got[i] << " vs " << ref.values[i];
        ++wrong;
      }
    }
  }
  gpu_runtime_test::UseGpuProfile(nullptr);
}

// The dispatcher's choice. Without a resource every concrete Init stops
// after the shared base step, before any kernel is built, which leaves the
// choice to look at.
TEST(ConvDispatchTest, ChoosesTheAcceleratorThatFits) {
  auto context = MakeContext("");
  struct Case {
    const char* name;
    int in_c, out_c, kernel, group;
    std::vector<int32_t> pads;
    const char* chosen;  // "1x1", "depthwise" or "general"
  };
  const Case kCases[] = {
      {"1x1", 8, 16, 1, 1, {0, 0, 0, 0}, "1x1"},
      {"1x1 with a top pad", 8, 16, 1, 1, {0, 0, 1, 0}, "general"},
      {"1x1 of group 8 on 8 channels", 8, 8, 1, 8, {0, 0, 0, 0}, "depthwise"},
      {"3x3", 8, 16, 3, 1, {1, 1, 1, 1}, "general"},
      {"3x3 of group 8 on 8 channels", 8, 8, 3, 8, {1, 1, 1, 1}, "depthwise"},
      {"3x3 of group 2", 8, 8, 3, 2, {1, 1, 1, 1}, "general"},
      {"3x3 of group 8 to 16 channels", 8, 16, 3, 8, {1, 1, 1, 1}, "general"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ImageBlob in(ClContext(), {1, c.in_c, 5, 5});
    ImageBlob out(ClContext(), {1, c.out_c, 5, 5});
    ConvLayerParam param = MakeParam(c.kernel, 1, 0, c.group, false, 0);
    param.pads = c.pads;
    OpenCLConvLayerAcc acc;
    Status status = acc.Init(context.get(), &param, nullptr, {in.blob()}, {out.blob()});
    EXPECT_EQ(status.message(), "invalid conv resource");
    const OpenCLConvBaseLayerAcc* chosen = acc.chosen().get();
    const std::string kind =
        dynamic_cast<const OpenCLConv1x1LayerAcc*>(chosen) != nullptr         ? "1x1"
        : dynamic_cast<const OpenCLConvDepthwiseLayerAcc*>(chosen) != nullptr ? "depthwise"
        : dynamic_cast<const OpenCLConvCommonLayerAcc*>(chosen) != nullptr    ? "general"
                                                                              : "none";
    EXPECT_EQ(kind, c.chosen);
  }
}

// Every convolution accelerator answers one status for one missing piece:
// no blob on a side 0x1000, no successful Init 0xA004.
TEST(ConvDispatchTest, ReshapeRefusesMissingBlobsAndAMissingInit) {
  auto context = MakeContext("");
  ImageBlob in(ClContext(), {1, 4, 5, 5});
  ImageBlob out(ClContext(), {1, 4, 5, 5});
  OpenCLConv1x1LayerAcc one;
  OpenCLConvDepthwiseLayerAcc depthwise;
  OpenCLConvCommonLayerAcc common;
  const std::pair<const char*, LayerAcc*> kAccs[] = {
      {"1x1", &one}, {"depthwise", &depthwise}, {"general", &common}};
  for (const auto& [name, acc] : kAccs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(acc->Reshape({}, {out.blob()}).code(), kErrParam);
    EXPECT_EQ(acc->Reshape({in.blob()}, {}).code(), kErrParam);
    EXPECT_EQ(acc->Reshape({in.blob()}, {out.blob()}).code(), kErrOpenCLAccReshape);
  }
}

TEST(ConvDispatchTest, WithoutAnAcceleratorEveryStepRefuses) {
  auto context = MakeContext("");
  ImageBlob in(ClContext(), {1, 4, 5, 5});
  ImageBlob out(ClContext(), {1, 4, 5, 5});
  OpenCLConvLayerAcc acc;
  Status status = acc.Init(context.get(), nullptr, nullptr, {in.blob()}, {out.blob()});
  EXPECT_EQ(status.code(), kErrOpenCLAccInit);
  EXPECT_EQ(status.message(), "this type conv acc is not implemented");
  EXPECT_EQ(acc.Reshape({in.blob()}, {out.blob()}).code(), kErrOpenCLAccReshape);
  EXPECT_EQ(acc.Forward({in.blob()}, {out.blob()}).code(), kErrOpenCLAccForward);
  // A record of another layer goes to the general accelerator, whose Init
  // refuses it.
  ReshapeLayerParam other;
  status = acc.Init(context.get(), &other, nullptr, {in.blob()}, {out.blob()});
  EXPECT_EQ(status.code(), kErrInvalidInput);
  EXPECT_EQ(status.message(), "invalid conv param");
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
