/*
 * Tests the offline engine from sample conversion up to whole syntheses with small voices written
 * into temporary folders. The first two tests need no voice files: one converts floats to 16-bit
 * samples, the other provokes refusals. In the rest an EngineVoice writes a voice folder and a
 * common resource folder, its Config() names them, and Initialize() has to succeed before
 * Synthesize() can return audio. Failures are checked through the return code and the captured
 * log, so a capture is set up before the call it watches. The pause test compares the engine's
 * samples with those a Python script renders.
 */
#include "sdk/sonaric/tts/offline/tts_engine.h"

#include <math.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/engine_voice.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// Samples scale by 32768 times the volume, then round and clamp. 1.0 would give 32768 and is
// clamped to 32767, while -1.0 fits exactly; at volume 2, 0.25 gives 16384 and 0.75 gives 49152,
// which is clamped. Infinities become 0 like NaN and are not clamped to full scale.
TEST(TtsEngineTest, ConvertsFloatToPcm16WithVolume) {
  struct Case {
    const char* name;
    float volume;
    std::vector<float> samples;
    std::vector<int16_t> pcm;
  };
  const Case kCases[] = {
      {"full scale", 1.0f, {1.0f, -1.0f, 0.0f}, {32767, -32768, 0}},
      {"not finite", 1.0f, {NAN, INFINITY, -INFINITY}, {0, 0, 0}},
      {"halves round away from zero",
       1.0f,
       {0.5f / 32768, -0.5f / 32768, 1.5f / 32768},
       {1, -1, 2}},
      {"volume scales before the clamp", 2.0f, {0.25f, 0.75f, -0.75f}, {16384, 32767, -32768}},
      {"volume 0 gives zeros of the right length", 0.0f, {0.5f, NAN, -1.0f}, {0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The 7 already in the output must survive, which tells appending from overwriting or
    // clearing.
    std::vector<int16_t> out = {7};
    AppendPcm16(c.samples, c.volume, &out);
    std::vector<int16_t> expected = {7};
    expected.insert(expected.end(), c.pcm.begin(), c.pcm.end());
    EXPECT_EQ(expected, out);
  }
}

// Each case but the last breaks one field of a configuration whose folders do not exist. A broken
// field must therefore be reported itself, not as the load failure that the unchanged
// configuration of the last case ends in.
TEST(TtsEngineTest, RefusesBadConfigurationsAndCallsWithoutAVoice) {
  TtsEngineConfig good;
  good.model_dir = "/nonexistent/voice";
  good.voice_name = "velora";
  good.frontend_resource_dir = "/nonexistent/common";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(TtsEngineConfig*);
    const char* message;
  };
  const Case kCases[] = {
      {"no model folder", [](TtsEngineConfig* c) { c->model_dir.clear(); },
       "model_dir must not be empty"},
      {"rate", [](TtsEngineConfig* c) { c->model_sample_rate = 44100; },
       "unsupported model_sample_rate:44100"},
      {"no common folder", [](TtsEngineConfig* c) { c->frontend_resource_dir.clear(); },
       "frontend_resource_dir must not be empty"},
      {"no voice", [](TtsEngineConfig* c) { c->voice_name.clear(); },
       "voice_name must not be empty"},
      {"no threads", [](TtsEngineConfig* c) { c->num_inference_threads = 0; },
       "num_inference_threads must be positive"},
      {"missing voice folder", [](TtsEngineConfig*) {}, "failed to load model configuration"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TtsEngineConfig config = good;
    c.change(&config);
    offline_test::OfflineLogLines log;
    std::unique_ptr<TtsEngine> engine = TtsEngine::Create();
    EXPECT_EQ(-1, engine->Initialize(config));
    EXPECT_EQ(c.message, log.Last());
    EXPECT_FALSE(engine->IsInitialized());
    EXPECT_EQ(0, engine->SampleRate());
  }

  offline_test::OfflineLogLines log;
  std::unique_ptr<TtsEngine> engine = TtsEngine::Create();
  // This engine is uninitialised as well, so the expected message also fixes the order of the
  // checks: the null result is reported first.
  EXPECT_EQ(-1, engine->Synthesize("你好", TtsSynthesisOptions(), nullptr));
  EXPECT_EQ("Synthesize failed: synthesis result must not be null", log.Last());
  TtsSynthesisResult result;
  // Old samples are put in so that the call can be seen to empty the result even when it fails.
  result.pcm = {1, 2};
  EXPECT_EQ(-1, engine->Synthesize("你好", TtsSynthesisOptions(), &result));
  EXPECT_EQ("Synthesize failed: TTS engine is not initialized", log.Last());
  EXPECT_TRUE(result.pcm.empty());
}

// The plumbing voice in temporary folders.
class EngineVoice {
 public:
  static constexpr int kHop = engine_test::kVoiceHop;

  // Both arguments go to the voice writer. Config() asks for "velora" whatever the speaker is, so
  // another speaker gives a voice folder that does not match its own configuration.
  explicit EngineVoice(const std::string& drop = "", const std::string& speaker = "velora") {
    engine_test::WriteEngineVoice(voice_.path().value(), drop, speaker);
    engine_test::WriteCommonResources(common_.path().value());
  }
  // An empty tag type whose only use is to select the constructor that writes the pause voice.
  struct Pause {};
  explicit EngineVoice(Pause) {
    engine_test::WritePauseVoice(voice_.path().value());
    engine_test::WriteCommonResources(common_.path().value());
  }

  TtsEngineConfig Config() const {
    TtsEngineConfig config;
    config.model_dir = voice_.path().value();
    config.voice_name = "velora";
    config.frontend_resource_dir = common_.path().value();
    return config;
  }

 private:
  files_test::TempDir voice_;
  files_test::TempDir common_;
};

TEST(TtsEngineVoiceTest, SynthesizesWithThePlumbingVoice) {
  EngineVoice voice;
  std::unique_ptr<TtsEngine> engine = TtsEngine::Create();
  ASSERT_EQ(0, engine->Initialize(voice.Config()));
  EXPECT_TRUE(engine->IsInitialized());
  EXPECT_EQ(16000, engine->SampleRate());
  {
    // Limited to this block, so the capture covers only the refused second initialisation.
    offline_test::OfflineLogLines log;
    EXPECT_EQ(-1, engine->Initialize(voice.Config()));
    EXPECT_EQ("Initialize failed: TTS engine is already initialized", log.Last());
    EXPECT_TRUE(engine->IsInitialized());  // the first voice stays
  }

  TtsSynthesisResult first;
  ASSERT_EQ(0, engine->Synthesize("你好。你好。", TtsSynthesisOptions(), &first));
  EXPECT_EQ(16000, first.sample_rate);
  EXPECT_EQ(1, first.channels);
  ASSERT_FALSE(first.pcm.empty());
  // Every token lasts 3 frames of 64 samples.
  EXPECT_EQ(0u, first.pcm.size() % (3 * EngineVoice::kHop));
  EXPECT_EQ(static_cast<int64_t>(first.pcm.size()), first.perf.sample_count);
  EXPECT_GE(first.perf.group_count, 1);
  EXPECT_GE(first.perf.total_us, first.perf.frontend_us);

  // Reproducible; volume 0 gives silence of the same length.
  TtsSynthesisResult again;
  // Running on the same engine also shows that the first synthesis leaves nothing behind that
  // changes the second.
  ASSERT_EQ(0, engine->Synthesize("你好。你好。", TtsSynthesisOptions(), &again));
  EXPECT_EQ(first.pcm, again.pcm);
  TtsSynthesisOptions silent;
  silent.volume = 0.0f;
  TtsSynthesisResult quiet;
  ASSERT_EQ(0, engine->Synthesize("你好。你好。", silent, &quiet));
  EXPECT_EQ(std::vector<int16_t>(first.pcm.size(), 0), quiet.pcm);

  // A group whose only character the run normaliser drops has no token: a
  // success without audio.
  {
    offline_test::OfflineLogLines log;
    TtsSynthesisResult nothing;
    // A leftover sample, so that the empty result below has to come from the call and not from a
    // fresh object.
    nothing.pcm = {1};
    ASSERT_EQ(0, engine->Synthesize("~", TtsSynthesisOptions(), &nothing));
    EXPECT_TRUE(nothing.pcm.empty());
    EXPECT_EQ(0, nothing.perf.group_count);
    EXPECT_EQ(0, nothing.perf.sample_count);
    EXPECT_EQ(16000, nothing.sample_rate);
    EXPECT_EQ(1, nothing.channels);
    EXPECT_TRUE(log.Logged("skip group without pronounceable Token")) << log.Last();
  }

  struct Case {
    const char* name;
    std::string text;
    float volume;
    const char* message;
  };
  const Case kCases[] = {
      {"empty text", "", 1.0f, "text must not be empty"},
      {"negative volume", "你好。", -1.0f, "volume must be a finite non-negative value"},
      {"NaN volume", "你好。", NAN, "volume must be a finite non-negative value"},
      {"invalid UTF-8", "\xff\xfe", 1.0f, "input text is not valid UTF-8"},
  };
  // The engine is ready here, so these refusals come from the arguments. The bytes 0xff and 0xfe
  // never occur in valid UTF-8.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    TtsSynthesisOptions options;
    options.volume = c.volume;
    TtsSynthesisResult result;
    EXPECT_EQ(-1, engine->Synthesize(c.text, options, &result));
    EXPECT_EQ(c.message, log.Last());
  }
}

// The numbers after a line's first word.
std::vector<long> Numbers(const std::string& line) {
  // For "word 1 8" this parses "1 8". Without a space, find() gives npos, and npos + 1 wraps to 0,
  // so the whole line is parsed; a line that starts with a word, or an empty one, then yields no
  // numbers.
  std::istringstream in(line.substr(line.find(' ') + 1));
  std::vector<long> values;
  for (long v; in >> v;)
    values.push_back(v);
  return values;
}

// Every stage after the model acts on 你好中国。 with the pause voice: the
// PAD inside 中国 and the tone before it last 19 frames, so pause repair
// puts "，" and "_" before 中国 (the blend then joins the speech across
// them); the PAD inside 你好 lasts 12 frames, above the voice's trim
// threshold of 10; and zh opens the F0 gate over itself and the PAD before
// it. The oracle renders the group stage by stage as described, the F0
// stage excepted: with it on, only samples that derive from the gate change.
TEST(TtsEngineVoiceTest, PauseRepairF0GateLongPadTrimAndPadBlend) {
  // The braces matter: with parentheses this line would declare a function instead of a variable.
  EngineVoice voice{EngineVoice::Pause()};
  std::unique_ptr<TtsEngine> engine = TtsEngine::Create();
  ASSERT_EQ(0, engine->Initialize(voice.Config()));

  TtsSynthesisOptions options;  // the pipeline's pause repair
  TtsSynthesisResult plain;
  {
    offline_test::OfflineLogLines log;
    ASSERT_EQ(0, engine->Synthesize("你好中国。", options, &plain));
    EXPECT_TRUE(log.Logged("Trimmed 1 long PAD pauses, removed 8 frames")) << log.Last();
  }
  EXPECT_EQ(1, plain.perf.group_count);
  EXPECT_EQ(static_cast<int64_t>(plain.pcm.size()), plain.perf.sample_count);

  // The script gets the 22 symbols before the repair. Position 11, counted from 0, is "zh", where
  // "，" and "_" go in, which makes the 24 tokens counted below.
  const std::string rendered = test_support::RunCommand(
      test_support::PythonPath() + " " MIRAVA_TEST_SOURCE_DIR
                                   "/tests/sdk/sonaric/tts/offline/engine_voice.py render",
      R"({"symbols": ["^", "，", "_", "n", "i", "2", "_", "h", "ao", "3", "_",
                      "zh", "ong", "1", "_", "g", "uo", "2", "_", "。", "_", "$"],
          "repair_positions": [11]})");
  std::istringstream lines(rendered);
  std::string pcm_line, gate_line, trimmed_line;
  std::getline(lines, pcm_line);
  std::getline(lines, gate_line);
  std::getline(lines, trimmed_line);
  std::vector<long> expected = Numbers(pcm_line);
  std::vector<long> gate = Numbers(gate_line);
  ASSERT_FALSE(expected.empty()) << rendered;
  // The first number of the sample line and of the gate line is not a per-sample value; without
  // it, index k means the same sample in both lists and in the engine's output.
  expected.erase(expected.begin());
  gate.erase(gate.begin());
  // One pause trimmed by 8 frames, the same figures as in the engine's log line: the PAD of 12
  // frames keeps 4.
  EXPECT_EQ((std::vector<long>{1, 8}), Numbers(trimmed_line));
  // 24 tokens of 95 frames after the repair, less 8 trimmed and 6 blended.
  ASSERT_EQ(81u * EngineVoice::kHop, expected.size());
  // 95 - 8 - 6 = 81 frames of 64 samples make 5184 samples. The sizes must agree before the loop
  // indexes both lists.
  ASSERT_EQ(expected.size(), plain.pcm.size());
  for (size_t k = 0; k < expected.size(); ++k)
    ASSERT_LE(labs(plain.pcm[k] - expected[k]), 1) << k;

  // The same options are used again with just this switch turned on, so a difference from the
  // plain result comes from the F0 stage.
  options.f0_postprocess_enabled = true;
  TtsSynthesisResult denoised;
  ASSERT_EQ(0, engine->Synthesize("你好中国。", options, &denoised));
  ASSERT_EQ(plain.pcm.size(), denoised.pcm.size());
  ASSERT_EQ(plain.pcm.size(), gate.size());
  size_t changed = 0;
  // Outside the gate the samples must be identical, with no tolerance, since both results come
  // from the engine. Inside it a sample may stay the same, so changes are only counted.
  for (size_t k = 0; k < gate.size(); ++k) {
    if (gate[k] == 0)
      ASSERT_EQ(plain.pcm[k], denoised.pcm[k]) << k;
    else
      changed += plain.pcm[k] != denoised.pcm[k];
  }
  // Without this check, a stage that never ran would pass the loop above.
  EXPECT_GT(changed, 0u);
}

// The first voice makes initialisation fail. The second still initialises and only logs that the
// F0 stage will be bypassed.
TEST(TtsEngineVoiceTest, VoicesThatCannotServe) {
  struct Case {
    const char* name;
    std::string drop;
    std::string speaker;
    int result;
    const char* message;
  };
  const Case kCases[] = {
      {"the speaker map lacks the voice", "", "kadmir", -1,
       "voice name is not supported by model, voice_name:velora"},
      // Without "zh" no F0 target list: the stage is never run.
      {"no zh", "zh", "velora", 0,
       "Model has no F0 denoise target phoneme token: zh; phoneme-gated F0 postprocess will be "
       "bypassed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineVoice voice(c.drop, c.speaker);
    offline_test::OfflineLogLines log;
    std::unique_ptr<TtsEngine> engine = TtsEngine::Create();
    EXPECT_EQ(c.result, engine->Initialize(voice.Config()));
    // All captured messages are searched, not just the last, because a successful initialisation
    // may log more after the expected line.
    bool found = false;
    for (const std::string& message : log.Messages())
      found |= message == c.message;
    EXPECT_TRUE(found) << c.message;
    EXPECT_EQ(c.result == 0, engine->IsInitialized());
  }
}

}  // namespace
}  // namespace sonaric
