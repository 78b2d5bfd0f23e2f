/*
 * Checks the torch layers against PyTorch's own results, and against hand-worked numbers in the
 * corner cases. MatchPyTorch builds a list of random cases, has a single Python run fill in the
 * expected outputs, then sends each case through an enciphered model file, a VexaInference and an
 * extractor. Floats travel to and from Python as the hex of their bytes, so no decimal rounding
 * enters the comparison. EdgeCases skips the model file and calls the layers' forward directly on
 * Mats.
 */
#include "sdk/common/vexa_inference/torch_custom_layers.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace {

// Writes the bytes in memory order, high digit first, 8 digits per float: on a little-endian
// machine 1.0f (0x3f800000) becomes "0000803f". FloatsOfHex reverses this, so both ends must use
// the same byte order.
std::string Hex(const std::vector<float>& values) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (size_t i = 0; i < values.size() * 4; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// Takes 8 digits per float; a tail shorter than that is dropped. std::stoi throws on a pair that
// does not start with a hex digit.
std::vector<float> FloatsOfHex(const std::string& hex) {
  std::vector<float> values(hex.size() / 8);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!values.empty())
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// A failed ASSERT leaves only this function: the file is then not written, and the caller goes on
// to a load that has to report it.
void WriteEnciphered(const std::string& path, const std::string& plain, int key_set) {
  std::string cipher;
  ASSERT_EQ(mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set), 1);
  // The temporary stream closes at the end of the statement, so the bytes are on file before
  // LoadModel opens it.
  std::ofstream(path, std::ios::binary) << cipher;
}

// One case: a net of one torch layer over inputs of w x h x c.
struct Case {
  std::string op;
  int w;
  int h;
  int c;
  // w * h * c floats, channel after channel, with w running fastest and no padding between
  // channels.
  std::vector<float> a;
  std::vector<float> b;  // irfft only
  std::vector<float> expected;
};

// Advances the caller's generator, so the values of a case depend on the cases built before it.
std::vector<float> Random(size_t count, std::mt19937* rng) {
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<float> values(count);
  for (float& v : values)
    v = value(*rng);
  return values;
}

// Fills every case's expected output from PyTorch, in one run.
void ComputeExpected(std::vector<Case>* cases) {
  std::string input;
  for (const Case& c : *cases) {
    // One line per case. The script's answers are matched to the cases by line position alone, so
    // the order here must be the order of reading below.
    input += c.op + " 3 " + std::to_string(c.w) + " " + std::to_string(c.h) + " 1 " +
             std::to_string(c.c) + " " + Hex(c.a);
    if (!c.b.empty())
      input += " " + Hex(c.b);
    input += "\n";
  }
  // The run name __main__ makes the script's main block execute, and argv is reset so that it sees
  // no arguments but its own path. The macro has to be a string literal, as it is joined to its
  // neighbours.
  std::istringstream lines(
      test_support::RunPython("import runpy, sys\nsys.argv = ['" TORCH_LAYERS_REFERENCE_SCRIPT
                              "']\n"
                              "runpy.run_path(sys.argv[0], run_name='__main__')\n",
                              input));
  std::string line;
  for (Case& c : *cases) {
    ASSERT_TRUE(std::getline(lines, line)) << c.op;
    c.expected = FloatsOfHex(line);
  }
}

// Runs |c| in a net loaded through CreateVexaInference; the output values in
// channel order, its shape in |w|, |h|, |channels|.
std::vector<float> RunInNet(const Case& c,
                            const std::string& folder,
                            int* w,
                            int* h,
                            int* channels,
                            int* result) {
  const bool two = c.op == "irfft";
  const std::string type = c.op == "rfft"    ? "torch.fft.rfft"
                           : c.op == "irfft" ? "torch.fft.irfft"
                                             : "torch." + c.op;
  std::string param = "7767517\n";
  // The counts are layers, then blobs: irfft has three layers (two inputs and the op) and the
  // blobs a, b and out; the other ops have two of each. In a layer line the two numbers count its
  // inputs and outputs.
  param += two ? "3 3\nInput a 0 1 a\nInput b 0 1 b\n" + type + " op 2 1 a b out\n"
               : "2 2\nInput a 0 1 a\n" + type + " op 1 1 a out\n";
  WriteEnciphered(folder + "/net.param", param, mirava::vexa::kParamKeySet);
  // These layers have no weights, so the model file is nothing but its prefix, filled with
  // arbitrary bytes.
  WriteEnciphered(folder + "/net.bin", std::string(mirava::vexa::kModelPrefixSize, 'P'),
                  mirava::vexa::kModelKeySet);
  // Declared before the extractor and the tensors, and therefore destroyed after them.
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  EXPECT_EQ(net->LoadModel((folder + "/net.param").c_str(), (folder + "/net.bin").c_str()), 0);
  std::unique_ptr<VexaExtractor> ex(net->CreateExtractor());
  // Copies channel by channel, since a tensor's channels need not lie back to back. For w 3, h 5,
  // channel 1 starts at value 15 of the packed input.
  auto make = [&](const std::vector<float>& values) {
    std::unique_ptr<VexaTensor> tensor(net->CreateTensor(c.w, c.h, c.c));
    for (int q = 0; q < c.c; ++q)
      std::memcpy(tensor->Channel(q), values.data() + static_cast<size_t>(q) * c.w * c.h,
                  sizeof(float) * c.w * c.h);
    return tensor;
  };
  // Both tensors stay in scope until Extract is done, as Input is handed bare pointers.
  std::unique_ptr<VexaTensor> a = make(c.a);
  std::unique_ptr<VexaTensor> b = two ? make(c.b) : nullptr;
  EXPECT_EQ(ex->Input("a", a.get()), 0);
  if (two) {
    EXPECT_EQ(ex->Input("b", b.get()), 0);
  }
  std::unique_ptr<VexaTensor> out(net->CreateTensor());
  *result = ex->Extract("out", out.get());
  // Stays empty when Extract fails, and the caller's shape variables then keep their values.
  std::vector<float> values;
  if (*result != 0)
    return values;
  *w = out->Width();
  *h = out->Height();
  *channels = out->Channels();
  // Packs the channels without gaps, the layout in which the expected values are compared.
  for (int q = 0; q < out->Channels(); ++q) {
    const float* channel = out->Channel(q);
    values.insert(values.end(), channel, channel + out->Width() * out->Height());
  }
  return values;
}

// Largest magnitude, 0 for an empty vector; it sets the scale of the tolerance.
float Peak(const std::vector<float>& values) {
  float peak = 0;
  for (float v : values)
    peak = std::max(peak, fabsf(v));
  return peak;
}

// Every type against PyTorch 1.13: rfft over lengths the DSP FFT takes (32,
// 320, 512) and lengths it refuses (1, 2, 7, 8, 30, 400), one and three
// columns; irfft of the product of two spectra; real, imag, std.
TEST(TorchCustomLayersTest, MatchPyTorch) {
  // The fixed seed repeats the same inputs on each run with a given standard library.
  std::mt19937 rng(2024);
  std::vector<Case> cases;
  for (int n : {1, 2, 7, 8, 30, 32, 320, 400, 512}) {
    for (int w : {1, 3})
      cases.push_back({"rfft", w, n, 2, Random(static_cast<size_t>(w) * n * 2, &rng), {}, {}});
  }
  // Only even lengths, because the bin count does not tell odd from even: 8 and 9 samples both
  // give 5 bins, and irfft returns 8. Length 1 would give a single bin, which the layer refuses.
  for (int n : {2, 8, 30, 32, 320, 400, 512}) {
    const int bins = n / 2 + 1;
    for (int w : {1, 3}) {
      const size_t count = static_cast<size_t>(w) * bins * 4;
      // The braces evaluate their elements from left to right, so a is drawn before b.
      cases.push_back({"irfft", w, bins, 4, Random(count, &rng), Random(count, &rng), {}});
    }
  }
  for (int c : {1, 2, 4, 5}) {
    cases.push_back({"real", 3, 4, c, Random(static_cast<size_t>(12) * c, &rng), {}, {}});
    cases.push_back({"imag", 3, 4, c, Random(static_cast<size_t>(12) * c, &rng), {}, {}});
  }
  for (int h : {1, 2, 3, 7, 100})
    cases.push_back({"std", 3, h, 2, Random(static_cast<size_t>(6) * h, &rng), {}, {}});
  ComputeExpected(&cases);

  // Each case overwrites the same two model files, which works because RunInNet has finished with
  // its net before the next case starts.
  test_support::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " w=" + std::to_string(c.w) + " h=" + std::to_string(c.h) +
                 " c=" + std::to_string(c.c));
    int w = 0;
    int h = 0;
    int channels = 0;
    int result = -1;
    const std::vector<float> got = RunInNet(c, folder.path(), &w, &h, &channels, &result);
    ASSERT_EQ(result, 0);
    // Has to stop the test, not just record a failure: the loop below indexes both vectors by
    // got's size.
    ASSERT_EQ(got.size(), c.expected.size());
    // Relative to the larger of input and output, so that outputs near zero are not held to an
    // impossible error. With an input peak of 4 and an output peak of 300 the limit is 0.003.
    const float tolerance = 1e-5f * std::max(Peak(c.a), Peak(c.expected));
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, fabsf(got[i] - c.expected[i]));
    EXPECT_LE(worst, tolerance);
    EXPECT_EQ(w, c.w);
  }
}

// A layer of |type| made by a net's registry, run on one Mat.
int RunLayer(const char* type, const mirava::vexa::Mat& in, mirava::vexa::Mat* out) {
  mirava::vexa::Net net;
  EXPECT_EQ(RegisterTorchCustomLayers(&net), 0);
  std::unique_ptr<mirava::vexa::Layer> layer(net.new_custom_layer(type));
  EXPECT_NE(layer, nullptr);
  // EXPECT_NE does not stop the function, so this keeps the null layer from being called; -1 then
  // fails the caller's check for 0.
  if (!layer)
    return -1;
  mirava::vexa::NetOptions opt;
  return layer->forward(in, *out, opt);
}

// Puts the values along H, the axis that rfft and std work on. With a single channel one copy
// covers everything.
mirava::vexa::Mat Column(const std::vector<float>& values) {
  mirava::vexa::Mat mat;
  mat.create(1, static_cast<int>(values.size()), 1, 4u);
  std::memcpy(mat.data, values.data(), values.size() * 4);
  return mat;
}

TEST(TorchCustomLayersTest, EdgeCases) {
  struct StdCase {
    std::vector<float> column;
    float expected;
  };
  // The divisor is n - 1: {1, 3} has mean 2 and squares summing to 2, over 1, giving the root of
  // 2. A single sample would divide by 0 and is expected to give 0 instead.
  for (const StdCase& c : {StdCase{{5.0f}, 0.0f}, StdCase{{1.0f, 3.0f}, 1.41421f},
                           StdCase{{1.0f, 2.0f, 3.0f}, 1.0f}}) {
    mirava::vexa::Mat out;
    ASSERT_EQ(RunLayer("torch.std", Column(c.column), &out), 0);
    EXPECT_NEAR(static_cast<float*>(out.data)[0], c.expected, 1e-5f);
  }

  // A constant a: bin 0 is a, every other bin 0; 8 samples give 5 bins and
  // back 8 samples.
  mirava::vexa::Mat spectrum;
  // The forward transform divides by the length: the plain sum is 8 * 2.5 = 20, and bin 0 must
  // hold 20 / 8 = 2.5.
  ASSERT_EQ(RunLayer("torch.fft.rfft", Column(std::vector<float>(8, 2.5f)), &spectrum), 0);
  ASSERT_EQ(spectrum.h, 5);
  ASSERT_EQ(spectrum.c, 2);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(static_cast<float*>(spectrum.data)[k], k == 0 ? 2.5f : 0.0f, 1e-6f) << k;
    // Channel 0 holds the real parts and channel 1 the imaginary ones. cstep is the distance
    // between channels in floats and may exceed w * h.
    EXPECT_NEAR(static_cast<float*>(spectrum.data)[spectrum.cstep + k], 0.0f, 1e-6f) << k;
  }

  // rfft then irfft with B = 1 + 0i gives the signal back.
  const std::vector<float> signal = {0.5f, -1.0f, 3.0f, 2.0f, 0.0f, -2.5f, 1.5f, 4.0f};
  ASSERT_EQ(RunLayer("torch.fft.rfft", Column(signal), &spectrum), 0);
  mirava::vexa::Mat ones;
  ones.create(1, 5, 2, 4u);
  for (int k = 0; k < 5; ++k) {
    static_cast<float*>(ones.data)[k] = 1.0f;
    static_cast<float*>(ones.data)[ones.cstep + k] = 0.0f;
  }
  mirava::vexa::Net net;
  RegisterTorchCustomLayers(&net);
  // Made by hand because RunLayer passes a single Mat, while irfft takes its two spectra as a
  // vector.
  std::unique_ptr<mirava::vexa::Layer> irfft(net.new_custom_layer("torch.fft.irfft"));
  mirava::vexa::NetOptions opt;
  // Sized before the call, as the layer's result is read from tops[0].
  std::vector<mirava::vexa::Mat> tops(1);
  ASSERT_EQ(irfft->forward({spectrum, ones}, tops, opt), 0);
  ASSERT_EQ(tops[0].h, 8);
  for (int t = 0; t < 8; ++t)
    EXPECT_NEAR(static_cast<float*>(tops[0].data)[t], signal[static_cast<size_t>(t)], 1e-5f) << t;

  // Inputs of different shapes, or fewer than 2 bins, are refused.
  mirava::vexa::Mat shorter;
  // 4 bins against 5. The contents are left unset, since the shape alone must cause the refusal.
  shorter.create(1, 4, 2, 4u);
  EXPECT_EQ(irfft->forward({spectrum, shorter}, tops, opt), -1);
  mirava::vexa::Mat one_bin;
  // One bin would mean 2 * (1 - 1) = 0 output samples.
  one_bin.create(1, 1, 2, 4u);
  EXPECT_EQ(irfft->forward({one_bin, one_bin}, tops, opt), -1);

  // One channel: real returns the input, imag zeros of its shape.
  mirava::vexa::Mat single = Column(signal);
  mirava::vexa::Mat real;
  ASSERT_EQ(RunLayer("torch.real", single, &real), 0);
  // Compares pointers: the layer must hand back the same buffer, not an equal copy.
  EXPECT_EQ(real.data, single.data);
  mirava::vexa::Mat imag;
  ASSERT_EQ(RunLayer("torch.imag", single, &imag), 0);
  ASSERT_EQ(imag.h, 8);
  ASSERT_EQ(imag.c, 1);
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(static_cast<float*>(imag.data)[t], 0.0f);

  // 4-D std: along H within each depth slice.
  mirava::vexa::Mat volume;
  volume.create(2, 3, 2, 1, 4u);  // w 2, h 3, d 2, c 1
  float* v = static_cast<float*>(volume.data);
  // W runs fastest, then H, then D. Slice 0 has the columns {1, 2, 3} and {10, 20, 30}, with
  // deviations 1 and 10; slice 1 has {4, 4, 4} and {0, 0, 0}, both 0. Pooling the first column
  // over both slices would give about 1.26 instead of 1.
  const float kValues[12] = {1, 10, 2, 20, 3, 30, 4, 0, 4, 0, 4, 0};
  std::memcpy(v, kValues, sizeof(kValues));
  mirava::vexa::Mat deviation;
  ASSERT_EQ(RunLayer("torch.std", volume, &deviation), 0);
  ASSERT_EQ(deviation.dims, 4);
  ASSERT_EQ(deviation.h, 1);
  ASSERT_EQ(deviation.d, 2);
  const float* d = static_cast<float*>(deviation.data);
  EXPECT_NEAR(d[0], 1.0f, 1e-6f);
  EXPECT_NEAR(d[1], 10.0f, 1e-5f);
  EXPECT_NEAR(d[2], 0.0f, 1e-6f);
  EXPECT_NEAR(d[3], 0.0f, 1e-6f);
}

}  // namespace
