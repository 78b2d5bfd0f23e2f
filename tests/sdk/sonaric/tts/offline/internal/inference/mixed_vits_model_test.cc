/*
 * Checks loading and running a two-part voice model, an encoder with duration predictor and a flow
 * decoder, and the graph execution layer used to load and extract from such graphs. Small graphs
 * are written to a temporary directory, with outputs simple enough to predict by hand. Custom
 * layers have to be registered before a graph is loaded, a graph loads once, and an extraction
 * scope must be opened on the execution before use. Most failures are told apart by their log
 * line, since the calls just return -1.
 */
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_model.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/net.h"
#include "sdk/sonaric/tts/offline/internal/inference/tts_custom_layers.h"
#include "sdk/sonaric/tts/offline/internal/inference/vexa_execution.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/internal/inference/voice_files.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace model_test {

using mirava::vexa::Mat;

// The config and the written flow decoder both take this value, so they stay in agreement when it
// changes.
constexpr int kHop = 4;

// Searches all captured messages for a part of the text, for cases where the wanted line need not
// be the last or has a variable ending.
bool LogHas(offline_test::OfflineLogLines& log, const std::string& part) {
  for (const std::string& message : log.Messages()) {
    if (message.find(part) != std::string::npos)
      return true;
  }
  return false;
}

class MixedVitsModelTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().value(); }
  ModelConfig config() const { return voice_test::PlumbingConfig(kHop, 1.0f, 0.5f, 0.5f); }
  files_test::TempDir dir_;
};

TEST_F(MixedVitsModelTest, SampleRateVariantNamesTheFiles) {
  // Only the files with the 16k suffix exist, so the 44100 load below looks for the plain name and
  // must fail.
  voice_test::WritePlumbingEncdp(dir(), "encdp_16k", {0.5f, 0.5f});
  voice_test::WritePlumbingFlowdec(dir(), "flowdec_16k", kHop);
  {
    offline_test::OfflineLogLines log;
    MixedVitsModel model;
    EXPECT_EQ(model.Load(dir(), config(), 1, false, 44100), -1);
    EXPECT_TRUE(LogHas(log, "vexa load_param failed, path:" + dir() + "/encdp.vexa.miravaparams"));
    EXPECT_FALSE(model.IsLoaded());
  }
  MixedVitsModel model;
  ASSERT_EQ(model.Load(dir(), config(), 1, true, 16000), 0);
  EXPECT_TRUE(model.IsLoaded());
  EXPECT_EQ(model.SampleRate(), 16000);
  EXPECT_EQ(model.hidden_channels(), 1);

  offline_test::OfflineLogLines log;
  // The refused second load must leave the first one's graphs in place, which the encoder run
  // below proves.
  EXPECT_EQ(model.Load(dir(), config(), 1, false, 16000), -1);
  EXPECT_EQ(log.Last(), "mixed VITS model is already loaded");
  // Still loaded and running.
  Mat noise;
  // Width 2 is the token count and height 2 the two noise rows, at 4 bytes per float.
  noise.create(2, 2, 4u);
  EncoderOutputs out;
  EXPECT_EQ(model.RunEncoder({3, 4}, noise, &out), 0);
  EXPECT_EQ(out.log_duration.w, 2);
}

TEST_F(MixedVitsModelTest, GraphInterfacesAreChecked) {
  struct Case {
    const char* name;
    int encdp_extra_outputs;  // -1: two outputs only
    const char* message;
  };
  const Case kCases[] = {
      {"two encdp outputs", -1, "unexpected encdp graph interface, inputs:2 outputs:2"},
      {"four encdp outputs", 1, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case writes its encdp graph under the same name in the same directory, so the model
    // loads the current case's version.
    voice_test::WritePlumbingEncdp(dir(), "encdp", {0.5f}, c.encdp_extra_outputs);
    voice_test::WritePlumbingFlowdec(dir(), "flowdec", kHop);
    offline_test::OfflineLogLines log;
    MixedVitsModel model;
    // A null message marks the case that must load: a fourth output is accepted, while fewer than
    // three are refused.
    if (c.message == nullptr) {
      EXPECT_EQ(model.Load(dir(), config(), 1, false, 44100), 0);
      continue;
    }
    EXPECT_EQ(model.Load(dir(), config(), 1, false, 44100), -1);
    EXPECT_EQ(log.Last(), c.message);
    EXPECT_FALSE(model.IsLoaded());
    Mat noise;
    noise.create(1, 2, 4u);
    EncoderOutputs out;
    EXPECT_EQ(model.RunEncoder({3}, noise, &out), -1);
    EXPECT_EQ(log.Last(), "encoder-duration-predictor is not loaded");
    Mat pcm;
    // The flowdec files were good, but a failed load must not leave half a model usable, so the
    // decoder refuses to run as well.
    EXPECT_EQ(model.RunFlowDecoder(noise, &pcm), -1);
    EXPECT_EQ(log.Last(), "flow-decoder is not loaded");
  }
  // A flowdec with two outputs.
  voice_test::WritePlumbingEncdp(dir(), "encdp", {0.5f});
  // Split feeds the latent to two blobs that nothing consumes, so the graph counts two outputs
  // where one is expected.
  voice_test::WriteGraph(
      dir(), "flowdec",
      voice_test::ParamText({{"Input latent 0 1 latent", ""}, {"Split split 1 2 latent a b", ""}},
                            3),
      {});
  offline_test::OfflineLogLines log;
  MixedVitsModel model;
  EXPECT_EQ(model.Load(dir(), config(), 1, false, 44100), -1);
  EXPECT_EQ(log.Last(), "unexpected flowdec graph interface, inputs:1 outputs:2");
  // The same model gets a second try after a failed load. It reports the thread count, not that it
  // is already loaded.
  EXPECT_EQ(model.Load(dir(), config(), 0, false, 44100), -1);
  EXPECT_EQ(log.Last(), "inference thread count must be positive");
}

TEST_F(MixedVitsModelTest, EncoderInputsAreChecked) {
  voice_test::WritePlumbingVoice(dir(), kHop, {0.5f, 0.5f, 0.5f});
  MixedVitsModel model;
  ASSERT_EQ(model.Load(dir(), config(), 1, false, 44100), 0);
  Mat two_channels;
  // Width 3 and height 2 are right for three tokens, so only the channel count can cause the
  // refusal.
  two_channels.create(3, 2, 2, 4u);
  Mat transposed;
  transposed.create(2, 3, 4u);
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    Mat noise;
    const char* message;
  };
  const Case kCases[] = {
      {"no tokens", {}, Mat(), "encoder token input must not be empty"},
      {"[2, T] in 2 channels",
       {1, 2, 3},
       two_channels,
       "encoder duration noise shape must be [2, token_count]"},
      {"[T, 2]", {1, 2, 3}, transposed, "encoder duration noise shape must be [2, token_count]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    EncoderOutputs out;
    // Filled beforehand to show that a refused run empties the outputs, so a caller cannot mistake
    // old values for results.
    out.mean.create(1, 4u);
    EXPECT_EQ(model.RunEncoder(c.tokens, c.noise, &out), -1);
    EXPECT_EQ(log.Last(), c.message);
    EXPECT_TRUE(out.mean.empty());
  }
  // More tokens than the table holds: the graph still runs; the synthesizer
  // checks the count.
  Mat noise;
  noise.create(3, 2, 4u);
  for (int i = 0; i < 6; ++i)
    static_cast<float*>(noise.data)[i] = static_cast<float>(i);
  EncoderOutputs out;
  ASSERT_EQ(model.RunEncoder({7, 8, 9}, noise, &out), 0);
  // The expected values are the inputs themselves: noise element 2 is 2.0, and token 1 is 8. The
  // ids come through unconverted, so log_scale is read as int32 here.
  EXPECT_EQ(static_cast<const float*>(out.mean.data)[2], 2.0f);
  EXPECT_EQ(static_cast<const int32_t*>(out.log_scale.data)[1], 8);
}

TEST_F(MixedVitsModelTest, ExecutionOrderAndOrdinals) {
  voice_test::WritePlumbingVoice(dir(), kHop, {0.5f});
  const std::string params = dir() + "/encdp.vexa.miravaparams";
  const std::string weights = dir() + "/encdp.vexa.miravabin";
  VexaExecution execution;
  ASSERT_NE(execution.net(), nullptr);
  offline_test::OfflineLogLines log;
  EXPECT_EQ(execution.RegisterCustomLayers(nullptr), -1);
  EXPECT_EQ(log.Last(), "custom layer registrar must not be null");
  EXPECT_EQ(execution.RegisterCustomLayers([](mirava::vexa::Net*) { return false; }), -1);
  EXPECT_EQ(log.Last(), "custom layer registration failed");
  // Neither failed registration blocks a later good one on the same execution.
  ASSERT_EQ(execution.RegisterCustomLayers(RegisterTtsCustomLayers), 0);
  VexaExecutionOptions options;
  options.num_threads = 0;
  EXPECT_EQ(execution.Load(params, weights, options), -1);
  EXPECT_EQ(log.Last(), "vexa thread count must be positive");
  // The refused thread count leaves nothing loaded, so there are no inputs yet and the load below
  // can still succeed.
  EXPECT_EQ(execution.InputCount(), 0u);

  options.num_threads = 2;
  ASSERT_EQ(execution.Load(params, weights, options), 0);
  EXPECT_EQ(execution.net()->opt.num_threads, 2);
  EXPECT_TRUE(execution.net()->opt.release_intermediates);
  EXPECT_EQ(execution.Load(params, weights, options), -1);
  EXPECT_EQ(log.Last(), "vexa graph is already loaded");
  EXPECT_EQ(execution.RegisterCustomLayers(RegisterTtsCustomLayers), -1);
  EXPECT_EQ(log.Last(), "custom layers must be registered before loading");
  EXPECT_EQ(execution.InputCount(), 2u);
  EXPECT_EQ(execution.OutputCount(), 3u);
  // Ordinals count from 0, so with two inputs and three outputs the first ones out of range are 2
  // and 3.
  EXPECT_EQ(execution.InputBlobIndex(2), -1);
  EXPECT_EQ(log.Last(), "vexa input ordinal is out of range: 2");
  EXPECT_EQ(execution.OutputBlobIndex(3), -1);
  EXPECT_EQ(log.Last(), "vexa output ordinal is out of range: 3");

  // This scope is never opened, so both directions must fail with a message instead of touching an
  // extractor.
  ExtractionScope closed;
  Mat out;
  EXPECT_EQ(closed.Extract(0, &out), -1);
  EXPECT_EQ(log.Last(), "vexa extractor is not available");
  EXPECT_EQ(closed.Input(0, out), -1);
  EXPECT_EQ(log.Last(), "vexa extractor is not available");

  // The output outlives its scope: it is a copy in the default allocator.
  ExtractionScope scope;
  scope.Open(execution);
  // The third output can be extracted without any input: its 0.5 is the value given when the voice
  // was written.
  ASSERT_EQ(scope.Extract(execution.OutputBlobIndex(2), &out), 0);
  scope.Close();
  EXPECT_EQ(out.allocator, nullptr);
  EXPECT_EQ(static_cast<const float*>(out.data)[0], 0.5f);
  scope.Open(execution);
  EXPECT_EQ(scope.Extract(execution.OutputBlobIndex(0), &out), -1);  // no inputs given
  EXPECT_TRUE(LogHas(log, "vexa extraction failed for blob index"));
  // The Mat still held the 0.5 from the first scope, so a failed extraction must clear it.
  EXPECT_TRUE(out.empty());
}

}  // namespace model_test
}  // namespace sonaric
