// The adapter's GPU option on the machine's OpenCL device (PoCL on the CPU
// in CI): a stored net of OpenCL layer types (Convolution, Split, Sigmoid,
// BinaryOp) run with the GPU on equals the same files run with it off, with
// host tensors and with the caller's device images. Run once with the device
// type "cpu" (VexaInferenceOpenCLTest) and once with "gpu", which PoCL
// lacks (VexaInferenceNoDeviceTest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/param_text.h"
#include "tests/support/test_ca.h"

namespace {

using logger_test::HilogLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kHilogError = 6;

constexpr int kWidth = 7;
constexpr int kHeight = 5;
constexpr int kChannels = 4;  // one RGBA pixel per element of a plane
constexpr int kPlane = kWidth * kHeight;
constexpr int kWeightCount = kChannels * kChannels * 9;
constexpr int kDataIndex = 0;
constexpr int kOutIndex = 5;

// out = sigmoid(conv(data)) + conv(data); the Split goes in the device
// graph's optimisation.
const char kNet[] =
    "7767517\n5 6\n"
    "Input in 0 1 data\n"
    "Convolution conv 1 1 data conv 0=4 1=3 4=1 5=1 6=144\n"
    "Split sp 1 2 conv a b\n"
    "Sigmoid sig 1 1 a sig\n"
    "BinaryOp add 2 1 sig b out 0=0\n";

void AppendFloats(std::string* bytes, const std::vector<float>& values) {
  bytes->append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Small values of both signs, different for each seed.
std::vector<float> Pattern(int count, int seed) {
  std::vector<float> values(count);
  for (int i = 0; i < count; ++i)
    values[i] = static_cast<float>((i * 37 + seed * 101) % 61 - 30) / 40.f;
  return values;
}

void WriteEnciphered(const std::string& path, const std::string& plain, int key_set) {
  std::string cipher;
  ASSERT_EQ(mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set), 1);
  std::ofstream(path, std::ios::binary) << cipher;
}

// The net's files, stored as model files are (scrambled parameters,
// enciphered), in a folder of the test's own.
struct ModelFiles {
  ModelFiles() {
    WriteEnciphered(param, mirava::vexa::test::ParamText(kNet), mirava::vexa::kParamKeySet);
    std::string weights(mirava::vexa::kModelPrefixSize, 'P');
    weights.append(4, '\0');  // a zero tag: raw float weights follow
    AppendFloats(&weights, Pattern(kWeightCount, 1));
    AppendFloats(&weights, Pattern(kChannels, 2));  // bias
    WriteEnciphered(model, weights, mirava::vexa::kModelKeySet);
  }

  test_support::TempFolder folder;
  const std::string param = folder.path() + "/net.param";
  const std::string model = folder.path() + "/net.bin";
};

// Planar input: channel after channel.
std::vector<float> InputValues() {
  return Pattern(kChannels * kPlane, 3);
}

VexaInference* Load(const ModelFiles& files, bool gpu) {
  VexaInferenceOptions options;
  options.gpu = gpu;
  VexaInference* net = CreateVexaInference(options);
  if (net && net->LoadModel(files.param.c_str(), files.model.c_str()) != 0) {
    delete net;
    return nullptr;
  }
  return net;
}

// One run through host tensors; the output's planes, or nothing on failure.
std::vector<float> HostRun(VexaInference* net, const std::vector<float>& input, bool by_name) {
  std::unique_ptr<VexaTensor> in(net->CreateTensor(kWidth, kHeight, kChannels));
  for (int q = 0; q < kChannels; ++q)
    std::memcpy(in->Channel(q), input.data() + q * kPlane, kPlane * sizeof(float));
  std::unique_ptr<VexaExtractor> ex(net->CreateExtractor());
  std::unique_ptr<VexaTensor> out(net->CreateTensor());
  if ((by_name ? ex->Input("data", in.get()) : ex->Input(kDataIndex, in.get())) != 0 ||
      (by_name ? ex->Extract("out", out.get()) : ex->Extract(kOutIndex, out.get())) != 0)
    return {};
  EXPECT_EQ(out->Width(), kWidth);
  EXPECT_EQ(out->Height(), kHeight);
  EXPECT_EQ(out->Channels(), kChannels);
  std::vector<float> values;
  for (int q = 0; q < out->Channels(); ++q)
    values.insert(values.end(), out->Channel(q), out->Channel(q) + kPlane);
  return values;
}

// Planar values to RGBA pixels and back.
std::vector<float> Pixels(const std::vector<float>& planes) {
  std::vector<float> pixels(planes.size());
  for (int q = 0; q < kChannels; ++q) {
    for (int i = 0; i < kPlane; ++i)
      pixels[static_cast<size_t>(i) * kChannels + q] = planes[static_cast<size_t>(q) * kPlane + i];
  }
  return pixels;
}
std::vector<float> Planes(const std::vector<float>& pixels) {
  std::vector<float> planes(pixels.size());
  for (int q = 0; q < kChannels; ++q) {
    for (int i = 0; i < kPlane; ++i)
      planes[static_cast<size_t>(q) * kPlane + i] = pixels[static_cast<size_t>(i) * kChannels + q];
  }
  return planes;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(got[i], expected[i], 1e-5f)
        << "channel " << i / kPlane << " element " << i % kPlane;
}

class VexaInferenceOpenCLTest : public gpu_runtime_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    cpu_.reset(Load(files_, false));
    ASSERT_TRUE(cpu_);
  }

  // A net with the GPU on, its input shape fixed by name or by index.
  std::unique_ptr<VexaInference> GpuNet(bool shapes_by_name) {
    std::unique_ptr<VexaInference> net(Load(files_, true));
    EXPECT_TRUE(net);
    if (!net)
      return net;
    EXPECT_NE(net->OpenCLContext(), nullptr);
    std::unique_ptr<VexaTensor> shape(net->CreateTensor(kWidth, kHeight, kChannels));
    using ByIndex = std::vector<std::pair<int32_t, VexaTensor*>>;
    using ByName = std::vector<std::pair<std::string, VexaTensor*>>;
    EXPECT_EQ(shapes_by_name ? net->SetInputShapes(ByName{{"data", shape.get()}})
                             : net->SetInputShapes(ByIndex{{kDataIndex, shape.get()}}),
              0);
    return net;
  }

  ModelFiles files_;
  std::unique_ptr<VexaInference> cpu_;
};

TEST_F(VexaInferenceOpenCLTest, HostTensorsGiveTheCpuResult) {
  const std::vector<float> input = InputValues();
  const std::vector<float> expected = HostRun(cpu_.get(), input, true);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kChannels * kPlane));
  for (bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by name" : "by index");
    std::unique_ptr<VexaInference> gpu = GpuNet(by_name);
    ASSERT_TRUE(gpu);
    ExpectNear(HostRun(gpu.get(), input, by_name), expected);
  }
}

// The caller's images in and out, with the defaults and with parameters on
// both copies (a null InferenceParams is the defaults).
TEST_F(VexaInferenceOpenCLTest, DeviceImagesRoundTrip) {
  const std::vector<float> input = InputValues();
  std::unique_ptr<VexaInference> gpu = GpuNet(true);
  ASSERT_TRUE(gpu);
  gpu_runtime_test::DeviceMemory source = Image(kWidth, kHeight, Pixels(input).data());
  gpu_runtime_test::DeviceMemory result = Image(kWidth, kHeight);
  VexaGpuTensor in(source.get(), kWidth, kHeight, kChannels);
  VexaGpuTensor out(result.get(), kWidth, kHeight, kChannels);

  {
    std::unique_ptr<VexaExtractor> ex(gpu->CreateExtractor());
    ASSERT_EQ(ex->GpuInput("data", &in, nullptr), 0);
    ASSERT_EQ(ex->GpuExtract("out", &out, nullptr), 0);
    ExpectNear(Planes(ReadImage(result, kWidth, kHeight)), HostRun(cpu_.get(), input, true));
    EXPECT_EQ(out.memory, result.get());
    EXPECT_FALSE(out.type_unset);
  }

  // The input copy swaps channels 0 and 2, then takes 2x + 0.5; the output
  // copy takes 1 - y.
  InferenceParams in_params;
  in_params.scale = {2.f, 2.f, 2.f, 2.f};
  in_params.bias = {0.5f, 0.5f, 0.5f, 0.5f};
  in_params.swap_rb = 1;
  InferenceParams out_params;
  out_params.scale = {-1.f, -1.f, -1.f, -1.f};
  out_params.bias = {1.f, 1.f, 1.f, 1.f};
  std::vector<float> fed(input.size());
  for (int q = 0; q < kChannels; ++q) {
    const int from = q == 0 ? 2 : q == 2 ? 0 : q;
    for (int i = 0; i < kPlane; ++i)
      fed[static_cast<size_t>(q) * kPlane + i] = 2.f * input[from * kPlane + i] + 0.5f;
  }
  std::vector<float> expected = HostRun(cpu_.get(), fed, false);
  for (float& value : expected)
    value = 1.f - value;
  std::unique_ptr<VexaExtractor> ex(gpu->CreateExtractor());
  ASSERT_EQ(ex->GpuInput(kDataIndex, &in, &in_params), 0);
  ASSERT_EQ(ex->GpuExtract(kOutIndex, &out, &out_params), 0);
  ExpectNear(Planes(ReadImage(result, kWidth, kHeight)), expected);

  // An unset type reaches the runtime, which wants one for an extract.
  VexaGpuTensor unset(result.get(), kWidth, kHeight, kChannels, true);
  HilogLines log;
  EXPECT_EQ(ex->GpuExtract(kOutIndex, &unset, nullptr), -1);
  EXPECT_EQ(log.With("requires explicit output mat_type").size(), 1u);
}

// No device of the asked type: the GPU load fails with the runtime's lines
// and leaves no net; the same files load and run with the default options,
// without a word about OpenCL.
TEST(VexaInferenceNoDeviceTest, GpuLoadFailsAndTheDefaultsRunOnTheCpu) {
  ModelFiles files;
  {
    HilogLines log;
    VexaInferenceOptions options;
    options.gpu = true;
    std::unique_ptr<VexaInference> net(CreateVexaInference(options));
    EXPECT_EQ(net->LoadModel(files.param.c_str(), files.model.c_str()), -1);
    EXPECT_THAT(log.TextsWith("OpenCLContext Init failed."),
                ElementsAre("[vexa-inference]OpenCLContext Init failed."));
    EXPECT_EQ(log.With("OpenCLContext Init failed.")[0].level, kHilogError);
    EXPECT_THAT(
        log.TextsWith("load model failed"),
        ElementsAre("[vexa-inference]load model failed, param_path: " + files.param +
                    ", load_param_res: -1, model_path: " + files.model + ", load_model_res: -1"));
    EXPECT_EQ(net->OpenCLContext(), nullptr);
    EXPECT_THAT(net->InputIndexes(), IsEmpty());
  }
  HilogLines log;
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.model.c_str()), 0);
  EXPECT_EQ(HostRun(net.get(), InputValues(), true).size(),
            static_cast<size_t>(kChannels * kPlane));
  EXPECT_THAT(log.With("opencl"), IsEmpty());
  EXPECT_THAT(log.With("OpenCL"), IsEmpty());
}

}  // namespace
