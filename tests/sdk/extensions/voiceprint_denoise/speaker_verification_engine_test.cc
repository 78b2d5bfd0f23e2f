/*
 * Drives the speaker verification engine with speech cut into 20 ms pieces and checks its target
 * or non-target decision after each piece. The fixture puts a test network and voices in a
 * temporary folder and stands in for the model manager by calling the engine's completion callback
 * itself. The usual order is to set the config, report the model, start detection and then feed
 * samples. What the engine does inside is read from its log lines. Overrides in the config centre
 * are shared by the whole process, so they are removed after each test.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/app_directory_table.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/sdk/extensions/voiceprint_denoise/voiceprint_test_support.h"
#include "tests/support/test_ca.h"

// The detector the engine uses, to tell which frames are voiced.
extern "C" {
// C linkage keeps parameter types out of the symbol names, so a signature that differs from the
// library's would still link and go wrong only at run time. Keep these in step with the library.
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
// Returns 1 for a voiced frame, 0 for an unvoiced one and -1 on an error such as a frame length
// the rate does not allow.
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* frame, size_t length);
}

namespace sonaric {
namespace {

using logger_test::HilogLine;
using logger_test::HilogLines;

// In samples at 16 kHz: 16000 / 50 = 320. The detector takes frames of 10, 20 or 30 ms only, so
// VoicedFrames depends on this size as well.
constexpr size_t kPiece = 320;  // 20 ms

// The centre holds integers in coarser units than the config: the window in steps of 100 ms (15
// gives 1500 ms) and the threshold in hundredths (45 gives 0.45).
const char kWindowKey[] = "Mirava.SDK.common.voiceprint.denoise.infer.window.size";
const char kThresholdKey[] = "Mirava.SDK.common.voiceprint.denoise.target.threshold";

// A decision changes only after enough inferences in a row on the far side of a threshold: at or
// above 0.4 to enter, below 0.35 to leave. Anything between the two keeps the current side.
TEST(MatchStateTest, HysteresisTurnsSimilaritiesIntoDecisions) {
  struct Case {
    const char* name;
    bool start;
    int32_t to_target;
    int32_t to_non_target;
    std::vector<float> sims;
    std::vector<bool> decisions;
  };
  const bool T = true;
  const bool F = false;
  // In the third case five values of 0.3 bring the count to 5, then 0.35, which is not below the
  // exit threshold, clears it. Six more are needed, so only the twelfth decision is non-target.
  // The similarities and thresholds are the same float literals, so the cases that sit exactly on
  // a threshold compare equal.
  const Case kCases[] = {
      {"one inference at the entry threshold enters", F, 1, 6, {0.39f, 0.4f}, {F, T}},
      {"six below the exit threshold leave",
       T,
       1,
       6,
       {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f},
       {T, T, T, T, T, F, F}},
      {"one at the exit threshold restarts the count",
       T,
       1,
       6,
       {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.35f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f},
       {T, T, T, T, T, T, T, T, T, T, T, F}},
      {"between the thresholds keeps either side", F, 1, 6, {0.37f, 0.37f}, {F, F}},
      {"between the thresholds keeps the target", T, 1, 6, {0.37f, 0.37f}, {T, T}},
      {"entering with confirm 3 needs three in a row",
       F,
       3,
       6,
       {0.5f, 0.5f, 0.1f, 0.5f, 0.5f, 0.5f},
       {F, F, F, F, F, T}},
      {"confirm 1 both ways follows each inference", F, 1, 1, {0.5f, 0.2f, 0.5f}, {T, F, T}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counts carry over from one Update to the next, so each case needs a state of its own,
    // starting on its given side with zeros.
    MatchState state{c.start, 0, 0};
    std::vector<bool> decisions;
    for (float sim : c.sims)
      decisions.push_back(state.Update(c.to_target, c.to_non_target, sim, 0.4f, 0.35f));
    EXPECT_EQ(decisions, c.decisions);
  }
}

// Inputs without a usable direction have fixed answers instead of a division by zero: vectors of
// different or zero length give -1, the lowest similarity, and a zero vector gives 0.
TEST(SpeakerVerificationMathTest, CosineSimilarityAndNormalisation) {
  EXPECT_FLOAT_EQ(CosineSimilarity({1, 0}, {1, 0}), 1.0f);
  EXPECT_FLOAT_EQ(CosineSimilarity({1, 0}, {0, 2}), 0.0f);
  EXPECT_FLOAT_EQ(CosineSimilarity({1, 1}, {-3, -3}), -1.0f);
  EXPECT_EQ(CosineSimilarity({1, 0}, {1, 0, 0}), -1.0f);
  EXPECT_EQ(CosineSimilarity({}, {}), -1.0f);
  EXPECT_EQ(CosineSimilarity({0, 0}, {1, 0}), 0.0f);
  // The length of {3, 4} is 5, hence 3/5 and 4/5. A vector that is empty or of almost no length
  // normalises to an empty one, which callers can tell from a real result.
  EXPECT_EQ(L2Normalize({3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_TRUE(L2Normalize({}).empty());
  EXPECT_TRUE(L2Normalize({0, 1e-9f}).empty());
}

// An engine over the test network, answered by the test.
class SpeakerVerificationEngineTest : public testing::Test {
 protected:
  // The engine starts with neither a config nor a model; each test supplies what it needs.
  void SetUp() override {
    voiceprint_test::MakeSpeakerModel(folder_.path());
    voiceprint_test::MakeVoices(folder_.path());
    engine_ = std::make_shared<SpeakerVerificationEngine>();
  }
  // ConfigCenter is a singleton, so an override left behind would change the window or threshold
  // of later tests.
  void TearDown() override {
    mirava::ConfigCenter::GetInstance()->Remove(kWindowKey, 2);
    mirava::ConfigCenter::GetInstance()->Remove(kThresholdKey, 2);
  }

  std::string Path(const char* name) const { return folder_.path() + "/" + name; }
  std::vector<int16_t> Voice(const char* name) const {
    return voiceprint_test::ReadWav(Path(name)).samples;
  }
  // Calls the engine's completion callback directly, so the model's outcome is known to the engine
  // before the next line of the test. A failed download comes with an empty path.
  void ModelArrives(bool success = true) {
    engine_->OnModelFileCompleted(42, success, false, base::FilePath(success ? folder_.path() : ""),
                                  "test");
  }
  // Fields other than the file list keep their defaults. An empty list names no voiceprint, which
  // leaves the engine to enrol from the speech it hears.
  VoiceprintDenoiseConfig Config(const std::string& files) {
    VoiceprintDenoiseConfig config;
    config.voiceprint_file_path = files;
    return config;
  }
  // Feeds |samples| in 20 ms pieces; the decision after each piece.
  std::vector<bool> Feed(const std::vector<int16_t>& samples, int32_t* inferences = nullptr) {
    // A remainder shorter than one piece is not fed, so there are samples.size() / 320 decisions.
    // |inferences| is added to, not reset, and the caller sets its start value.
    std::vector<bool> decisions;
    for (size_t k = 0; k + kPiece <= samples.size(); k += kPiece) {
      // Switch tells whether this piece set off an inference. The decision is read after it, so
      // decisions[i] already includes piece i.
      const bool inferred = engine_->Switch(samples.data() + k, kPiece);
      if (inferences)
        *inferences += inferred ? 1 : 0;
      decisions.push_back(engine_->is_target());
    }
    return decisions;
  }

  test_support::TempFolder folder_;
  // Tests replace it when they need an engine that has not been started yet.
  std::shared_ptr<SpeakerVerificationEngine> engine_;
};

TEST_F(SpeakerVerificationEngineTest, SettingsAreHeldAndTheConfigCentreOverrides) {
  struct Case {
    const char* name;
    int32_t auto_enroll, window, counter;
    int32_t want_auto_enroll, want_window, want_counter;
  };
  // The rows show the ranges the settings are held in: enrolment from 8000 to 20000 ms, period
  // from 1 to 500 pieces, window up to 10000 ms. A window of 0 is not raised, because it is the
  // way to turn processing off.
  const Case kCases[] = {
      {"defaults", 10000, 1000, 5, 10000, 1000, 5},
      {"short enrolment", 5000, 1000, 5, 8000, 1000, 5},
      {"long enrolment", 30000, 1000, 5, 20000, 1000, 5},
      {"no inference period", 10000, 1000, 0, 10000, 1000, 1},
      {"negative period", 10000, 1000, -4, 10000, 1000, 1},
      {"huge period", 10000, 1000, 2000000000, 10000, 1000, 500},
      {"huge window", 10000, 2000000000, 5, 10000, 10000, 5},
      {"no window: no processing", 10000, 0, 5, 10000, 0, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VoiceprintDenoiseConfig config;
    config.auto_enroll_duration_ms = c.auto_enroll;
    config.infer_window_size_ms = c.window;
    config.infer_frame_counter = c.counter;
    engine_->SetConfig(config);
    const VoiceprintDenoiseConfig got = engine_->GetConfig();
    EXPECT_EQ(got.auto_enroll_duration_ms, c.want_auto_enroll);
    EXPECT_EQ(got.infer_window_size_ms, c.want_window);
    EXPECT_EQ(got.infer_frame_counter, c.want_counter);
  }

  // A period below 1 is held at 1: an inference every piece.
  VoiceprintDenoiseConfig every_piece = Config(Path("target.wav"));
  every_piece.infer_frame_counter = 0;
  engine_->SetConfig(every_piece);
  ModelArrives();
  engine_->StartDetection();
  int32_t inferences = 0;
  const std::vector<int16_t> target = Voice("target.wav");
  // 16000 samples are one second, or 50 pieces, and with a period of 1 each of them sets off an
  // inference.
  Feed(std::vector<int16_t>(target.begin(), target.begin() + 16000), &inferences);
  EXPECT_EQ(inferences, 50);
  // The window override is checked on an engine that has not started, so the one that has just
  // been fed is replaced.
  engine_ = std::make_shared<SpeakerVerificationEngine>();

  mirava::ConfigCenter* centre = mirava::ConfigCenter::GetInstance();
  engine_->SetConfig(VoiceprintDenoiseConfig());
  centre->SetInt(kWindowKey, 15, 2, std::nullopt);
  centre->SetInt(kThresholdKey, 45, 2, std::nullopt);
  EXPECT_EQ(engine_->GetConfig().infer_window_size_ms, 1500);
  EXPECT_FLOAT_EQ(engine_->GetConfig().target_threshold, 0.45f);
  // The window of an engine not yet started follows it.
  HilogLines lines;
  engine_->StartDetection();
  // The log line is looked for only after a first piece has gone in, since the set-up is lazy.
  // 1500 ms are 24000 samples at 16 kHz, and the capacity told is twice that number.
  Feed(std::vector<int16_t>(kPiece, 0));
  EXPECT_EQ(lines.TextsWith("LazyInit: infer_window_size_ms").at(0),
            "[voiceprint-denoise]LazyInit: infer_window_size_ms=1500, infer_capacity=48000");
  // Values from the centre out to the extremes of its integers: a long
  // window is held at 10 s and told once; a window below 1 ms (inference
  // off) and any threshold are taken as they come.
  const struct {
    const char* key;
    // The extremes check that the change of units does not overflow. INT64_MAX steps are told as
    // 9223372036854775800 ms, the largest multiple of 100 that fits, and INT64_MIN ends at
    // INT32_MIN.
    int64_t value;
    int32_t want_window_ms;
    float want_threshold;
    const char* told;  // "" for none
  } kValues[] = {
      {kWindowKey, 2000, 10000, 0.45f, "configured window 200000ms held at 10000."},
      {kWindowKey, INT64_MAX, 10000, 0.45f, "configured window 9223372036854775800ms held at"},
      {kWindowKey, 0, 0, 0.45f, ""},
      {kWindowKey, INT64_MIN, INT32_MIN, 0.45f, ""},
      {kWindowKey, 100, 10000, 0.45f, ""},
      {kThresholdKey, 100, 10000, 1.0f, ""},
      {kThresholdKey, -100, 10000, -1.0f, ""},
      {kThresholdKey, 101, 10000, 1.01f, ""},
      {kThresholdKey, INT64_MIN, 10000, static_cast<float>(INT64_MIN / 100.0), ""},
  };
  for (const auto& v : kValues) {
    SCOPED_TRACE(std::string(v.key) + " " + std::to_string(v.value));
    // |lines| gathers warnings over all the rows, so the earlier ones are counted here and cut off
    // below.
    const size_t before = lines.With("GetConfig: configured").size();
    centre->SetInt(v.key, v.value, 2, std::nullopt);
    // Reads the config twice: a window that is held must give the same result both times but only
    // one warning.
    for (int i = 0; i < 2; ++i) {
      const VoiceprintDenoiseConfig got = engine_->GetConfig();
      EXPECT_EQ(got.infer_window_size_ms, v.want_window_ms);
      EXPECT_FLOAT_EQ(got.target_threshold, v.want_threshold);
    }
    std::vector<HilogLine> warnings = lines.With("GetConfig: configured");
    warnings.erase(warnings.begin(), warnings.begin() + before);
    if (*v.told == '\0') {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // The checks below index warnings[0], so the test has to stop here if there is none.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LOG_WARN);
    EXPECT_NE(warnings[0].text.find(v.told), std::string::npos) << warnings[0].text;
  }
}

TEST_F(SpeakerVerificationEngineTest, FileVoiceprintsDecideForTheTargetSpeaker) {
  HilogLines lines;
  // Two files with an empty piece between them.
  engine_->SetConfig(Config(Path("target.wav") + ";;" + Path("target.wav")));
  ModelArrives();
  engine_->StartDetection();
  int32_t inferences = 0;
  const std::vector<bool> decisions = Feed(Voice("stream.wav"), &inferences);
  EXPECT_EQ(engine_->voiceprint_count(), 2u);
  // Rounds up, since the first piece already infers: 9 s are 450 pieces and give (450 + 4) / 5 =
  // 90 inferences.
  EXPECT_EQ(lines.With("LoadVoiceprints: loaded voiceprint from").size(), 2u);
  // One inference every 5 pieces, the first at the first piece.
  EXPECT_EQ(inferences, static_cast<int32_t>((decisions.size() + 4) / 5));
  // Pieces by the time their window ends (50 a second): target while the
  // window holds target speech; non-target six inferences after it holds
  // the other speaker alone (from 4 s); target again once the target's
  // speech enters it (from 6 s).
  const auto all = [&](size_t from_s10, size_t to_s10, bool want) {
    // Bounds are in tenths of a second, and a tenth is 5 pieces: all(46, 60, ...) covers pieces
    // 230 to 299.
    for (size_t i = from_s10 * 5; i < to_s10 * 5; ++i)
      if (decisions[i] != want)
        return false;
    return true;
  };
  // The window is 1 s long and the other speaker starts at 3 s, so it holds that voice alone from
  // 4 s. Six inferences 100 ms apart end by 4.6 s, and one is enough to return after 6 s. The
  // stretches between the three checks are the turns themselves and are left open.
  EXPECT_TRUE(all(2, 40, true));
  EXPECT_TRUE(all(46, 60, false));
  EXPECT_TRUE(all(61, 90, true));

  // Stopping goes back to the target decision and drops the voiceprints, although the last
  // inference ran with both loaded.
  engine_->StopDetection();
  EXPECT_TRUE(engine_->is_target());
  EXPECT_EQ(engine_->voiceprint_count(), 0u);
}

// A caller who names files wants only that speaker, so when none of them loads the engine lets
// nobody through. This is the opposite of naming no files, which leaves the decision at target.
TEST_F(SpeakerVerificationEngineTest, NamedFilesOfWhichNoneIsUsableMeanNonTargetUntilStop) {
  HilogLines lines;
  engine_->SetConfig(Config(Path("missing.wav") + ";;" + Path("also-missing.wav") + ";"));
  ModelArrives();
  engine_->StartDetection();
  // The decision is still target after the start and turns with the first piece, for the count
  // below allows no target decision at all.
  EXPECT_TRUE(engine_->is_target());
  const std::vector<bool> decisions = Feed(Voice("target.wav"));
  EXPECT_EQ(std::count(decisions.begin(), decisions.end(), true), 0);
  // Two failures for two names: the empty pieces, the one after the last separator included, are
  // not tried as files.
  EXPECT_EQ(lines.With("LoadVoiceprints: failed to extract embedding from").size(), 2u);
  engine_->StopDetection();
  EXPECT_TRUE(engine_->is_target());
}

TEST_F(SpeakerVerificationEngineTest, FailOpenBeforeAnyVoiceprintAndWithoutAModel) {
  struct Case {
    const char* name;
    bool model;
    std::string files;
  };
  // In the second row a voiceprint file is named but cannot be used without the model. That counts
  // as having no verification, not as a failed match, so the decision stays target.
  const Case kCases[] = {
      {"auto-enrolment collecting", true, ""},
      {"model download failed, files named", false, Path("target.wav")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<SpeakerVerificationEngine>();
    HilogLines lines;
    engine_->SetConfig(Config(c.files));
    ModelArrives(c.model);
    engine_->StartDetection();
    int32_t inferences = 0;
    // Another speaker's voice is fed, so a target decision cannot come from a match. No inference
    // may run either, as there is nothing to compare with.
    const std::vector<bool> decisions = Feed(Voice("other.wav"), &inferences);
    EXPECT_EQ(std::count(decisions.begin(), decisions.end(), false), 0);
    EXPECT_EQ(inferences, 0);
    if (!c.model) {
      const std::vector<HilogLine> failed =
          lines.With("Speaker diarization model download failed.");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, LOG_ERROR);
    }
  }
}

// Create asks for the speaker model every time, also with model files off
// (the manager is the one that refuses then).
TEST(SpeakerVerificationModelTest, CreateAlwaysAsksForTheModel) {
  // Create is not handed a manager, so this one has to exist before the first call to count its
  // request.
  voiceprint_test::ManualModelFileManager manager;
  EXPECT_NE(SpeakerVerificationEngine::Create(), nullptr);
  EXPECT_EQ(manager.requests(kModelAiSpeakerVerification), 1);

  manager.set_enabled(false);
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(SpeakerVerificationEngine::Create(), nullptr);
  // The count runs on from the first part: one request before and two with the manager turned off.
  EXPECT_EQ(manager.requests(kModelAiSpeakerVerification), 3);
}

TEST_F(SpeakerVerificationEngineTest, SecondEnrolmentFromConfidentSpeechAndItsWindowLimit) {
  // The recording is repeated three times to give enough confident speech for the second
  // voiceprint.
  const std::vector<int16_t> target = Voice("target.wav");
  std::vector<int16_t> long_target;
  for (int i = 0; i < 3; ++i)
    long_target.insert(long_target.end(), target.begin(), target.end());
  {
    HilogLines lines;
    engine_->SetConfig(Config(Path("target.wav")));
    ModelArrives();
    engine_->StartDetection();
    // 100 confident inferences of 100 ms each make the 10 s it needs.
    Feed(long_target);
    EXPECT_TRUE(engine_->has_second_voiceprint());
    EXPECT_EQ(lines.With("SecondEnroll: voiceprint enrolled, sim_to_primary=").size(), 1u);
  }
  {
    // A 150 ms window cannot hold twice the 100 ms between inferences.
    engine_ = std::make_shared<SpeakerVerificationEngine>();
    HilogLines lines;
    VoiceprintDenoiseConfig config = Config(Path("target.wav"));
    config.infer_window_size_ms = 150;
    engine_->SetConfig(config);
    ModelArrives();
    engine_->StartDetection();
    int32_t above = 0;
    // Feed returns decisions only, while this needs the similarity right after each inference,
    // before the next one replaces it.
    for (size_t k = 0; k + kPiece <= target.size(); k += kPiece) {
      // Switch has to come first: it does the work, and last_similarity() is counted only when
      // this piece made a new one.
      if (engine_->Switch(target.data() + k, kPiece) && engine_->last_similarity() > 0.4f)
        ++above;
    }
    // Without some confident inferences the comparison of counts below could pass with nothing
    // told.
    EXPECT_GT(above, 10);
    const std::vector<std::string> told = lines.TextsWith("SecondEnroll: window too short");
    // The line is told for each confident inference, not just once. 150 ms are 2400 samples and a
    // segment is 1600, so two segments, 3200, do not fit.
    ASSERT_EQ(static_cast<int32_t>(told.size()), above);
    EXPECT_EQ(told[0],
              "[voiceprint-denoise]SecondEnroll: window too short, disabled. "
              "infer_window_samples=2400, segment_samples=1600");
    EXPECT_FALSE(engine_->has_second_voiceprint());
  }
}

// The voiced 20 ms frames of |samples| in order, as the detector (mode 3)
// tells them, up to |limit| frames.
std::vector<int16_t> VoicedFrames(const std::vector<int16_t>& samples, size_t limit) {
  // The detector adapts to what it hears, so it gets every frame in order, unvoiced ones too.
  // Skipping some would change its answers for those that follow.
  WebRtcVadInst* vad = WebRtcVad_Create();
  EXPECT_EQ(WebRtcVad_Init(vad), 0);
  EXPECT_EQ(WebRtcVad_set_mode(vad, 3), 0);
  std::vector<int16_t> voiced;
  for (size_t k = 0; k + kPiece <= samples.size() && voiced.size() < limit * kPiece; k += kPiece) {
    // Compares with 1 and not with "non-zero", so that an error, -1, is not taken for voiced.
    if (WebRtcVad_Process(vad, 16000, samples.data() + k, kPiece) == 1)
      voiced.insert(voiced.end(), samples.begin() + k, samples.begin() + k + kPiece);
  }
  WebRtcVad_Free(vad);
  return voiced;
}

TEST_F(SpeakerVerificationEngineTest, AutoEnrolmentCountsVoicedFramesOnlyAndDumpsThem) {
  test_support::TempFolder app;
  base::AppDirectories directories;
  directories.files_dir = app.path() + "/files";
  directories.cache_dir = app.path() + "/cache";
  // The table belongs to the whole process. It is filled before any audio is fed, because the dump
  // is written below its files folder.
  base::AppDirectoryTable::GetInstance()->SetDirectories(directories);

  // Speech with a second of silence before each sentence.
  std::vector<int16_t> audio;
  for (const char* sentence :
       {"The quick brown fox jumps over the lazy dog near the river bank.",
        "Speaker verification learns the voice from the first stretch of speech it hears.",
        "Silence between the sentences must not count towards the enrolment at all.",
        "Only frames that the detector calls voiced are collected for the voiceprint."}) {
    audio.insert(audio.end(), 16000, 0);
    const std::vector<int16_t> speech = voiceprint_test::Speech(sentence);
    audio.insert(audio.end(), speech.begin(), speech.end());
  }
  HilogLines lines;
  VoiceprintDenoiseConfig config = Config("");
  // The shortest enrolment the engine accepts, so it is used as given and the test needs little
  // speech.
  config.auto_enroll_duration_ms = 8000;
  engine_->SetConfig(config);
  ModelArrives();
  engine_->StartDetection();
  // Ten seconds of silence advance nothing.
  Feed(std::vector<int16_t>(160000, 0));
  EXPECT_TRUE(lines.With("AutoEnroll: collected").empty());
  Feed(audio);
  ASSERT_EQ(lines.TextsWith("AutoEnroll: collected").size(), 1u);
  EXPECT_EQ(engine_->voiceprint_count(), 1u);
  EXPECT_TRUE(engine_->is_target());

  // 8000 / 20 = 400 frames of 320 samples make 128000. The reference hears |audio| without the ten
  // seconds of silence fed before it, so the match relies on that silence leaving no trace in the
  // engine's detector.
  const std::vector<int16_t> expected = VoicedFrames(audio, 8000 / 20);
  // Fails if the four sentences hold less than 8 s of voiced speech, in which case the comparisons
  // below would mean nothing.
  ASSERT_EQ(expected.size(), 8000u * 16);
  EXPECT_EQ(lines.TextsWith("AutoEnroll: collected").at(0),
            "[voiceprint-denoise]AutoEnroll: collected 8000ms valid speech, pcm_samples=128000");
  const std::string dump_folder = directories.files_dir + "/sonaric/mirava/dump/mirava_debug";
  std::vector<std::string> dumps;
  // Only the start of the dump's name is known, so the folder is searched. If it does not exist,
  // the list stays empty and the count below fails.
  if (DIR* dir = opendir(dump_folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind("voiceprint_auto_enroll_", 0) == 0)
        dumps.push_back(dump_folder + "/" + entry->d_name);
    }
    closedir(dir);
  }
  ASSERT_EQ(dumps.size(), 1u);
  const voiceprint_test::Wav dump = voiceprint_test::ReadWav(dumps[0]);
  EXPECT_EQ(dump.rate, 16000);
  EXPECT_EQ(dump.channels, 1);
  EXPECT_TRUE(dump.samples == expected) << "the voiced frames, and only those";
}

}  // namespace
}  // namespace sonaric
