/*
 * Compares the speaker embedding path, from 16-bit samples over log mel features to a vector of
 * 192 floats, with references computed outside the C++ code. Features and a small test network are
 * checked against numpy, and networks of the real model's shape against PyTorch. Data goes to the
 * Python scripts and back through files in temporary folders, so each input must be written before
 * its script runs. The network tests also switch packing through a global, which has to be set
 * before the extractor is built.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"

#include <math.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/net.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/extensions/voiceprint_denoise/impl/fbank_computer.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"
#include "tests/sdk/extensions/voiceprint_denoise/voiceprint_test_support.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace sonaric {
namespace {

using voiceprint_test::DoublesOfHex;
using voiceprint_test::RunReference;

// Maps 16-bit samples to floats from -1.0 up to just below 1.0, the form FbankComputer is given
// here. Extract takes the 16-bit samples directly.
std::vector<float> Scaled(const std::vector<int16_t>& samples) {
  std::vector<float> x(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    x[i] = samples[i] / 32768.0f;
  return x;
}

void WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
  // The temporary stream is closed at the end of the statement, so the file is complete when a
  // script opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
}

// numpy's float64 features of |samples| (frames x 80, before normalisation).
std::vector<double> ReferenceFbank(const std::vector<int16_t>& samples) {
  test_support::TempFolder folder;
  WriteRaw(folder.path() + "/in.raw", samples);
  RunReference("fbank " + folder.path() + "/in.raw " + folder.path() + "/out.f64");
  std::ifstream in(folder.path() + "/out.f64", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The count comes from the file size. A missing output gives no values, and the size check in
  // the calling test then fails.
  std::vector<double> values(bytes.size() / sizeof(double));
  memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

std::vector<double> ReferenceEmbedding(const std::vector<int16_t>& samples) {
  test_support::TempFolder folder;
  WriteRaw(folder.path() + "/in.raw", samples);
  // The values come back as hex text in the script's output, so no second file is needed.
  return DoublesOfHex(RunReference("embed " + folder.path() + "/in.raw"));
}

std::vector<int16_t> WhiteNoise(size_t count, uint32_t seed) {
  // A fixed seed repeats the same samples in each run. The reference is computed from these very
  // samples, so it does not matter which ones the library's distribution yields.
  std::mt19937 generator(seed);
  std::normal_distribution<double> gauss(0.0, 4000.0);
  std::vector<int16_t> samples(count);
  // Clamped first, because converting a double outside the 16-bit range to int16_t is undefined.
  for (int16_t& s : samples)
    s = static_cast<int16_t>(std::clamp(gauss(generator), -32768.0, 32767.0));
  return samples;
}

// Generated for a rate of 16000 Hz, so a 1000 Hz tone repeats every 16 samples.
std::vector<int16_t> Tone(size_t count, double hz) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(lround(12000.0 * sin(2.0 * M_PI * hz * i / 16000.0)));
  return samples;
}

TEST(FbankComputerTest, FeaturesMatchTheFormulasInDoublePrecision) {
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  };
  const Case kCases[] = {
      {"white noise", WhiteNoise(16000, 7)},
      {"1 kHz tone", Tone(16000, 1000.0)},
      {"speech", voiceprint_test::Speech("The target speaker says a few words here.")},
  };
  // A bin with almost no energy is held at this logarithm. Such bins are skipped below and only
  // those above the floor are compared.
  const float floor_log = logf(kFbankLogFloor);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FbankComputer fbank;
    std::vector<float> features;
    const int32_t frames = fbank.Compute(Scaled(c.samples).data(), c.samples.size(), &features);
    const std::vector<double> expected = ReferenceFbank(c.samples);
    // Sizes are settled before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(expected.size(), features.size());
    ASSERT_EQ(static_cast<size_t>(frames) * kFbankMelBins, features.size());
    // Counts the bins really compared, so the test cannot pass just because nearly all of them
    // were skipped.
    size_t compared = 0;
    for (size_t i = 0; i < features.size(); ++i) {
      // Every bin above the floor.
      if (expected[i] < floor_log + 1e-6)
        continue;
      ++compared;
      ASSERT_NEAR(features[i], expected[i], 2e-3) << "frame " << i / 80 << " bin " << i % 80;
    }
    // At least the tone's neighbourhood in every frame.
    EXPECT_GT(compared, static_cast<size_t>(frames) * 10);
  }

  // The tone's energy peaks in the filter whose weight is largest at 1 kHz.
  const int32_t peak_bin = std::stoi(RunReference("melbin 1000"));
  FbankComputer fbank;
  std::vector<float> features;
  const std::vector<int16_t> tone = Tone(4000, 1000.0);
  const int32_t frames = fbank.Compute(Scaled(tone).data(), tone.size(), &features);
  // 4000 samples give (4000 - 400) / 160 + 1 = 23 rows, and the tone must peak in the same bin in
  // each of them.
  for (int32_t r = 0; r < frames; ++r) {
    const float* row = &features[static_cast<size_t>(r) * kFbankMelBins];
    EXPECT_EQ(std::max_element(row, row + kFbankMelBins) - row, peak_bin) << "frame " << r;
  }
}

TEST(FbankComputerTest, FrameCountsDcAndMeanNormalisation) {
  struct Case {
    size_t samples;
    int32_t frames;
  };
  // A frame needs 400 samples and the next starts 160 later. So 399 gives none, 559 still one, 560
  // two, and 16000 gives 15600 / 160 = 97 steps plus the first, 98. A partial frame at the end is
  // dropped.
  const Case kCases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}};
  // One object serves all lengths here, so a result must not depend on the call before it.
  FbankComputer fbank;
  for (const Case& c : kCases) {
    std::vector<float> features;
    const std::vector<float> x(c.samples, 0.25f);
    EXPECT_EQ(fbank.Compute(x.data(), x.size(), &features), c.frames) << c.samples;
    EXPECT_EQ(features.size(), static_cast<size_t>(c.frames) * kFbankMelBins);
    // A constant signal loses everything to DC removal: all at the floor.
    for (float feature : features)
      ASSERT_EQ(feature, logf(1.1920929e-7f));
  }

  const std::vector<int16_t> noise = WhiteNoise(16000, 3);
  std::vector<float> features;
  const int32_t frames = fbank.Compute(Scaled(noise).data(), noise.size(), &features);
  // Works in place and per mel bin: after it, each column averages zero over the frames, which the
  // loop below sums up.
  MeanNormalize(&features, frames);
  for (int32_t m = 0; m < kFbankMelBins; ++m) {
    double sum = 0.0;
    for (int32_t r = 0; r < frames; ++r)
      sum += features[static_cast<size_t>(r) * kFbankMelBins + m];
    EXPECT_NEAR(sum / frames, 0.0, 1e-5) << "bin " << m;
  }
}

// Writes a small speaker model and two voices, target.wav and other.wav, into a folder of its own
// before each test. Tests build their extractors themselves, because some need one that is not
// initialized yet.
class SpeakerEmbeddingExtractorTest : public testing::Test {
 protected:
  void SetUp() override {
    voiceprint_test::MakeSpeakerModel(folder_.path());
    voiceprint_test::MakeVoices(folder_.path());
  }
  std::string param() const { return folder_.path() + "/campplus.vexa.miravaparams"; }
  std::string bin() const { return folder_.path() + "/campplus.vexa.miravabin"; }

  test_support::TempFolder folder_;
};

TEST_F(SpeakerEmbeddingExtractorTest, EmbeddingsOfTheTestNetworkEqualNumpy) {
  SpeakerEmbeddingExtractor extractor;
  // Before Initialize, Extract answers with an empty vector instead of failing, which is how
  // callers learn that there is no embedding.
  EXPECT_TRUE(extractor.Extract(nullptr, 0).empty()) << "not ready";
  ASSERT_TRUE(extractor.Initialize(param(), bin()));
  ASSERT_TRUE(extractor.ready());
  const std::vector<int16_t> target =
      voiceprint_test::ReadWav(folder_.path() + "/target.wav").samples;
  const std::vector<int16_t> other =
      voiceprint_test::ReadWav(folder_.path() + "/other.wav").samples;
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  };
  const Case kCases[] = {
      {"target, 1 s", std::vector<int16_t>(target.begin(), target.begin() + 16000)},
      {"other, 4 s", other},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> embedding =
        extractor.Extract(c.samples.data(), static_cast<int32_t>(c.samples.size()));
    const std::vector<double> expected = ReferenceEmbedding(c.samples);
    // Both sizes must be right before the element loop indexes the two vectors.
    ASSERT_EQ(embedding.size(), kSpeakerEmbeddingSize);
    ASSERT_EQ(expected.size(), kSpeakerEmbeddingSize);
    for (size_t i = 0; i < embedding.size(); ++i)
      ASSERT_NEAR(embedding[i], expected[i], 1e-4) << i;
  }
  // One sample short of a 400-sample frame: there are no features to run the network on, so the
  // result is empty.
  EXPECT_TRUE(extractor.Extract(target.data(), 399).empty()) << "no frame";
  EXPECT_TRUE(extractor.Extract(target.data(), 0).empty());
}

TEST_F(SpeakerEmbeddingExtractorTest, AnOutputOfOtherThan192ValuesGivesNoEmbedding) {
  // One value below and one above the expected 192. Initialize still succeeds for both, and the
  // wrong width only shows when Extract has run the network.
  for (int32_t width : {191, 193}) {
    test_support::TempFolder folder;
    voiceprint_test::MakeSpeakerModel(folder.path(), width);
    SpeakerEmbeddingExtractor extractor;
    ASSERT_TRUE(extractor.Initialize(folder.path() + "/campplus.vexa.miravaparams",
                                     folder.path() + "/campplus.vexa.miravabin"));
    const std::vector<int16_t> noise = WhiteNoise(16000, 1);
    EXPECT_TRUE(extractor.Extract(noise.data(), 16000).empty()) << width;
  }
  // Files that do not exist make Initialize return false and leave the extractor not ready.
  SpeakerEmbeddingExtractor missing;
  EXPECT_FALSE(missing.Initialize(folder_.path() + "/none.params", folder_.path() + "/none.bin"));
  EXPECT_FALSE(missing.ready());
}

TEST_F(SpeakerEmbeddingExtractorTest, FilesAreConvertedTo16kHzMonoFirst) {
  SpeakerEmbeddingExtractor extractor;
  const std::string target = folder_.path() + "/target.wav";
  EXPECT_TRUE(extractor.ExtractSpeakerEmbeddingFromFile(target).empty()) << "not ready";
  ASSERT_TRUE(extractor.Initialize(param(), bin()));
  const std::string stereo = folder_.path() + "/target-44k-stereo.wav";
  // Starts as a failure value, so only a reported exit code of 0 lets the test go on.
  int exit_code = -1;
  // Without dither, which would lift the quiet bins.
  test_support::RunCommand("sox -D " + target + " -r 44100 -c 2 " + stereo, "", &exit_code);
  ASSERT_EQ(exit_code, 0);
  // Makes sure the conversion really produced two channels; otherwise the mixdown would go
  // untested.
  ASSERT_EQ(voiceprint_test::ReadWav(stereo).channels, 2);

  const std::vector<float> original = extractor.ExtractSpeakerEmbeddingFromFile(target);
  const std::vector<float> converted = extractor.ExtractSpeakerEmbeddingFromFile(stereo);
  ASSERT_EQ(original.size(), kSpeakerEmbeddingSize);
  ASSERT_EQ(converted.size(), kSpeakerEmbeddingSize);
  // Compared by similarity, not value by value, because going to 44.1 kHz and back to 16 kHz
  // changes the samples slightly.
  EXPECT_GE(CosineSimilarity(original, converted), 0.98f);
  // The other speaker is far from both.
  const std::vector<float> other =
      extractor.ExtractSpeakerEmbeddingFromFile(folder_.path() + "/other.wav");
  EXPECT_LT(CosineSimilarity(original, other), 0.35f);

  // Four bytes of a header and no audio: a file that exists but cannot be read as a wave file must
  // give an empty embedding, just like a missing one.
  std::ofstream(folder_.path() + "/empty.wav") << "RIFF";
  EXPECT_TRUE(extractor.ExtractSpeakerEmbeddingFromFile(folder_.path() + "/empty.wav").empty());
  EXPECT_TRUE(extractor.ExtractSpeakerEmbeddingFromFile(folder_.path() + "/none.wav").empty());
}

// The packing the next extractor's net gets; the rest of its options are the
// extractor's own.
bool g_packing = true;

// Handed to the extractor as its way to create the inference object. The options are const, so a
// copy is changed, and only in packing. A plain function carries no state, hence the global.
VexaInference* CreateInferenceWithTestPacking(const VexaInferenceOptions& options) {
  VexaInferenceOptions changed = options;
  changed.packing = g_packing;
  return CreateVexaInference(changed);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three seconds of audio: the target and the other speaker of
// voiceprint_reference.py, mixed.
std::vector<int16_t> MixedVoices() {
  test_support::TempFolder folder;
  voiceprint_test::MakeVoices(folder.path());
  const std::vector<int16_t> target =
      voiceprint_test::ReadWav(folder.path() + "/target.wav").samples;
  const std::vector<int16_t> other = voiceprint_test::ReadWav(folder.path() + "/other.wav").samples;
  const size_t count = 3 * kFbankSampleRate;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
  // test goes on after a failure here.
  EXPECT_GE(target.size(), count);
  EXPECT_GE(other.size(), count);
  std::vector<int16_t> samples(count);
  // The extra bounds keep a voice that is too short from being read past its end; the rest stays
  // zero. The sum is formed as int and halved, so two samples of 32767 give 32767 and do not
  // overflow.
  for (size_t i = 0; i < count && i < target.size() && i < other.size(); ++i)
    samples[i] = static_cast<int16_t>((target[i] + other[i]) / 2);
  return samples;
}

// Writes the network of speaker_network.py for |frames| feature rows (0:
// any) into |folder| as the extractor's model files, and answers PyTorch's
// embedding of each of |inputs|, fed the features the extractor computes.
std::vector<std::vector<float>> WriteNetworkAndReference(
    const std::string& folder,
    int32_t frames,
    const std::vector<std::vector<int16_t>>& inputs) {
  // Each input's features are stored as raw floats under its index, and the script's answer is
  // later read back under the same index. PyTorch thus starts from the extractor's own features,
  // and a difference points at the network and not at the features.
  for (size_t n = 0; n < inputs.size(); ++n) {
    FbankComputer fbank;
    std::vector<float> features;
    const int32_t rows = fbank.Compute(Scaled(inputs[n]).data(), inputs[n].size(), &features);
    // The network is fed normalised features, so the files must hold them in that form.
    MeanNormalize(&features, rows);
    std::ofstream(folder + "/features" + std::to_string(n) + ".f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(features.data()),
               static_cast<std::streamsize>(features.size() * sizeof(float)));
  }
  const std::string line = test_support::PythonPath() + " " SPEAKER_NETWORK_SCRIPT " write " +
                           folder + " " + std::to_string(frames);
  int exit_code = -1;
  test_support::RunCommand(line, "", &exit_code);
  EXPECT_EQ(exit_code, 0) << line;
  // The raw weights get kModelPrefixSize filler bytes in front, the layout of a stored model file.
  // The script's own output has no such prefix.
  voiceprint_test::WriteSpeakerModel(
      folder, ReadFile(folder + "/net.param.txt"),
      std::string(mirava::vexa::kModelPrefixSize, 'P') + ReadFile(folder + "/net.bin.raw"));
  std::vector<std::vector<float>> embeddings;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const std::string bytes = ReadFile(folder + "/expected" + std::to_string(n) + ".f32");
    // Sized from the file, so a missing or short result shows up as a wrong size in
    // ExpectEmbeddingNear.
    std::vector<float> embedding(bytes.size() / sizeof(float));
    memcpy(embedding.data(), bytes.data(), embedding.size() * sizeof(float));
    embeddings.push_back(embedding);
  }
  return embeddings;
}

// Within 1e-4 of the largest expected value.
void ExpectEmbeddingNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  // A failed ASSERT only leaves this helper, so a calling loop goes on to its next case.
  ASSERT_EQ(expected.size(), kSpeakerEmbeddingSize);
  ASSERT_EQ(actual.size(), kSpeakerEmbeddingSize);
  // The tolerance follows the largest absolute value: with a maximum of 2.0 each element may be
  // off by 2e-4.
  float scale = 0.0f;
  for (float v : expected)
    scale = fmaxf(scale, fabsf(v));
  // A reference close to zero throughout would prove little and would shrink the tolerance to
  // almost nothing.
  ASSERT_GT(scale, 0.1f);
  for (size_t i = 0; i < kSpeakerEmbeddingSize; ++i)
    ASSERT_NEAR(actual[i], expected[i], 1e-4 * scale) << i;
}

// The extractor on networks of the speaker model's shape built in PyTorch
// (speaker_network.py), enciphered as stored models are and run through the
// adapter and the runtime, with packing on and off: the embedding equals
// PyTorch's forward of the same graph on the features the extractor
// computes. CTest runs these once per instruction-set cap as well.
TEST(SpeakerNetworkTest, EmbeddingOf3SecondsEqualsPyTorch) {
  // Names the instruction set level in each failure message, since the same test runs under
  // several of them.
  SCOPED_TRACE(mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  test_support::TempFolder folder;
  const std::vector<int16_t> samples = MixedVoices();
  const int32_t count = static_cast<int32_t>(samples.size());
  // Rows of 400 samples every 160: 298.
  const int32_t frames = (count - 400) / 160 + 1;
  const std::vector<std::vector<float>> expected =
      WriteNetworkAndReference(folder.path(), frames, {samples});
  // Checked before expected[0] is read below.
  ASSERT_EQ(expected.size(), 1u);

  for (bool packing : {true, false}) {
    SCOPED_TRACE(packing ? "packing" : "no packing");
    // Must come before the extractor is built, because the factory passed to it reads the global
    // when it creates the inference object.
    g_packing = packing;
    SpeakerEmbeddingExtractor extractor(CreateInferenceWithTestPacking);
    ASSERT_TRUE(extractor.Initialize(folder.path() + "/campplus.vexa.miravaparams",
                                     folder.path() + "/campplus.vexa.miravabin"));
    const std::vector<float> embedding = extractor.Extract(samples.data(), count);
    ExpectEmbeddingNear(embedding, expected[0]);
    // Nothing of one run (shared blobs written in place, workspace) leaks
    // into the next.
    EXPECT_EQ(extractor.Extract(samples.data(), count), embedding);
  }
}

// One loaded net serves windows of every length in turn (enrolment files,
// live windows): nothing shaped by one run or by the input's shape hint
// stays for the next.
TEST(SpeakerNetworkTest, OneNetServesWindowsOfEveryLength) {
  SCOPED_TRACE(mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  test_support::TempFolder folder;
  const std::vector<int16_t> samples = MixedVoices();
  // 1 s, 3 s, an odd length between, and 1 s again.
  const size_t kLengths[] = {16000, samples.size(), 21968, 16000};
  // Each window is cut from the end of the mix, so the first and the last, both of 16000 samples,
  // hold the same audio.
  std::vector<std::vector<int16_t>> inputs;
  for (size_t length : kLengths)
    inputs.emplace_back(samples.end() - length, samples.end());
  // Zero rows makes the script write a network for any length. A fixed count would not fit here,
  // as 16000 samples give 98 rows, 21968 give 135 and 48000 give 298.
  const std::vector<std::vector<float>> expected =
      WriteNetworkAndReference(folder.path(), 0, inputs);
  ASSERT_EQ(expected.size(), inputs.size());

  for (bool packing : {true, false}) {
    SCOPED_TRACE(packing ? "packing" : "no packing");
    g_packing = packing;
    SpeakerEmbeddingExtractor extractor(CreateInferenceWithTestPacking);
    ASSERT_TRUE(extractor.Initialize(folder.path() + "/campplus.vexa.miravaparams",
                                     folder.path() + "/campplus.vexa.miravabin"));
    // The same extractor takes all windows in turn, growing and shrinking. The last repeats the
    // first after longer runs, so anything left over from those would show as a difference.
    for (size_t n = 0; n < inputs.size(); ++n) {
      // Adds the window length to failure messages, as the packing trace alone would not tell
      // which of the four inputs failed.
      SCOPED_TRACE(inputs[n].size());
      ExpectEmbeddingNear(
          extractor.Extract(inputs[n].data(), static_cast<int32_t>(inputs[n].size())), expected[n]);
    }
  }
}

}  // namespace
}  // namespace sonaric
