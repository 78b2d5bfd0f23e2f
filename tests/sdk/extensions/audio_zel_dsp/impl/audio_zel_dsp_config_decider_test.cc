/*
 * Feeds device states and integer config keys to AudioZelDspConfigDecider and checks the scene and
 * DSP settings that come out. A table covers the scenes and overrides, and separate tests cover
 * closing the DSP, the reporting of music, the switch to voice protection and the text forms. The
 * keys are shared by the whole process, so a case sets them before it decides and clears them
 * afterwards. The last test feeds constant stereo frames to StereoContentDetector and pins down
 * its time and level limits.
 */
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_config_decider.h"

#include <map>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"
#include "sdk/extensions/audio_zel_dsp/impl/stereo_content_detector.h"
#include "tests/mirava_base/config_center/config_key_test_base.h"

namespace mirava {
namespace {

// AudioDeviceStatus carries the route as a plain integer, hence the casts.
constexpr int32_t kSpeaker = static_cast<int32_t>(PlayRoute::kSpeakerPhone);
constexpr int32_t kWired = static_cast<int32_t>(PlayRoute::kWiredHeadset);
constexpr int32_t kSoundCard = static_cast<int32_t>(PlayRoute::kSoundCard);

// Keys are set at level 0 of the process's centre (its storage in a
// temporary application folder); each test removes what it set.
class AudioZelDspConfigDeciderTest : public test_support::ConfigKeyTest {
 protected:
  // Looks up the key's registered name by its enum value, so the tests do not spell out key
  // strings.
  void Set(AudioCommonConfigKey key, int64_t value) {
    SetConfigInt(GetAudioCommonConfigKeys()[key], value);
  }
};

// Playout and capture are both on, so that route, capture device and VoIP decide the outcome; a
// test that needs one of them off changes the returned status.
AudioDeviceStatus Status(int32_t route, int32_t capture_device_type = 0, bool voip = false) {
  AudioDeviceStatus status;
  status.is_playing = true;
  status.is_capturing = true;
  status.play_route = route;
  status.capture_device_type = capture_device_type;
  status.is_VOIP_mode = voip;
  return status;
}

// The fields a case checks; the rest of the expected config is the
// default's except where |expect| says.
struct Expected {
  // The table fills this struct by position, so a field added or moved here has to be moved in
  // each row too.
  Scene scene;
  // Levels without AI echo are capped in the forced cases: aec 120 becomes 60 and ans 120 becomes
  // 100, while agc 120 stands. A forced aec of 50 is ignored and leaves 100, but a forced agc of 0
  // is obeyed.
  int32_t aec, ans, agc;
  ZelAgcMode agc_mode;
  // False only in the row where custom IO closes the DSP.
  bool use_32k;
  // 0 in the ordinary rows, 1 when the HiFi adjustment runs or the DSP is closed, and 2 for KTV
  // with AI echo.
  int32_t linear_filter_type;
  // Expected off in VoIP mode, on a sound card, and when its key is set to 1.
  bool mute;
  // -1 unless AI echo is on; then the scene picks it: 11 for HiFi with model set 5, 10 for KTV, 7
  // for ASR. Enabling the AI module alone leaves it at -1.
  int32_t model_id;
  // 1 by default, 0 in the silence scene and 5 in the ASR scene. The style key's 4 gets through
  // only together with ans version 4.
  int32_t ains_style;
  // 1 only for the sound card that has not opted out of processing, otherwise -1.
  int32_t adaptive_aec_mode;
  // The key holds hundredths: 30 is expected as 0.3. It stays at -1 in the rows that do not set
  // the key.
  float far_field_threshold;
};

TEST_F(AudioZelDspConfigDeciderTest, DecidesEachSceneAndOverride) {
  using K = AudioCommonConfigKey;
  struct Case {
    const char* name;
    AudioDeviceStatus status;
    std::map<K, int64_t> keys;
    Expected expected;
  };
  const Scene D = Scene::kDefault;
  const ZelAgcMode A = ZelAgcMode::kAdaptive;
  // AI echo cancellation needs both keys; the style rows set the first alone and get no model.
  const std::map<K, int64_t> ai_echo = {{kAiModuleEnabledKey, 1}, {kEnableAiEcModuleKey, 1}};
  // Takes the base map by value, so ai_echo stays unchanged. insert keeps an entry that already
  // exists, so a key given in both maps has the value of the first.
  auto with = [](std::map<K, int64_t> keys, std::map<K, int64_t> more) {
    keys.insert(more.begin(), more.end());
    return keys;
  };
  // The strategy flag is a bit set: 8 selects silence, 16 HiFi, 32 KTV and 64 ASR, and smaller
  // bits refine the choice. 16 | 2 = 18 is HiFi with bit 1, which lowers ans from 80 to 40, and to
  // 20 when the adaptive key has bit 0 as well. On the wired headset plain HiFi keeps ans at 80.
  // VoIP turns the HiFi bit down but still accepts the silence bit.
  const Case kCases[] = {
      {"defaults on the speaker",
       Status(kSpeaker),
       {},
       {D, 100, 80, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"HiFi on a wired headset: classic echo, no adjustment",
       Status(kWired),
       {{kSmart3aStrategyFlagKey, 16}},
       {Scene::kHifi, 60, 80, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"HiFi with AI echo on the speaker, model set 5",
       Status(kSpeaker),
       with(ai_echo, {{kSmart3aStrategyFlagKey, 16}, {kAiEcModelTypeKey, 5}}),
       {Scene::kHifi, 120, 80, 100, A, true, 0, true, 11, 1, -1, -1.0f}},
      {"HiFi adjustment: S bit 1 lowers noise suppression",
       Status(kSpeaker),
       {{kSmart3aStrategyFlagKey, 16 | 2}},
       {Scene::kHifi, 60, 40, 100, A, true, 1, true, -1, 1, -1, -1.0f}},
      {"HiFi adjustment with A bit 0",
       Status(kSpeaker),
       {{kSmart3aStrategyFlagKey, 16 | 2}, {kAdaptiveAnsModeKey, 1}},
       {Scene::kHifi, 60, 20, 100, A, true, 1, true, -1, 1, -1, -1.0f}},
      {"VoIP ignores S bit 4",
       Status(kSpeaker, 0, true),
       {{kSmart3aStrategyFlagKey, 16}},
       {D, 100, 80, 100, A, true, 0, false, -1, 1, -1, -1.0f}},
      {"silence scene, also in VoIP",
       Status(kSpeaker, 0, true),
       {{kSmart3aStrategyFlagKey, 8}, {kAiModuleEnabledKey, 1}},
       {Scene::kSilence, 60, 120, 100, ZelAgcMode::kFixed, true, 0, false, -1, 0, -1, -1.0f}},
      {"KTV with AI echo: model 10 and filter 2",
       Status(kSpeaker),
       with(ai_echo, {{kSmart3aStrategyFlagKey, 32}}),
       {Scene::kKtv, 120, 80, 120, A, true, 2, true, 10, 1, -1, -1.0f}},
      {"ASR scene",
       Status(kSpeaker),
       with(ai_echo, {{kSmart3aStrategyFlagKey, 64}}),
       {Scene::kAsr, 120, 120, 0, A, true, 0, true, 7, 5, -1, -1.0f}},
      {"forced aec 120 without AI",
       Status(kSpeaker),
       {{kForceSetAecLevelKey, 120}},
       {D, 60, 80, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"forced aec 50 is ignored",
       Status(kSpeaker),
       {{kForceSetAecLevelKey, 50}},
       {D, 100, 80, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"forced ans 120 without AI",
       Status(kSpeaker),
       {{kForceSetAnsLevelKey, 120}},
       {D, 100, 100, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"forced agc 120",
       Status(kSpeaker),
       {{kForceSetAgcLevelKey, 120}},
       {D, 100, 80, 120, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"custom IO closes the DSP",
       Status(kSpeaker, 11),
       {},
       {Scene::kClose3A, 0, 0, 0, A, false, 1, true, -1, 1, -1, -1.0f}},
      {"custom IO with A bit 0 and mono content keeps it",
       Status(kSpeaker, 11),
       {{kAdaptiveAnsModeKey, 1}},
       {D, 100, 80, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"custom IO with a forced level keeps it",
       Status(kSpeaker, 11),
       {{kForceSetAgcLevelKey, 0}},
       {D, 100, 80, 0, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"sound card: stereo optimisation",
       Status(kSoundCard),
       {},
       {D, 60, 0, 0, A, true, 0, false, -1, 1, 1, -1.0f}},
      {"sound card opted out: all off",
       Status(kSoundCard),
       {{kDisable3aForSoundCardKey, 1}},
       {D, 0, 0, 0, A, true, 0, false, -1, 1, -1, -1.0f}},
      {"far-field style with ans version 4",
       Status(kSpeaker),
       {{kAiModuleEnabledKey, 1},
        {kAnsVersionKey, 4},
        {kAinsStyleKey, 4},
        {kAinsNearFieldThresholdKey, 30}},
       {D, 100, 80, 100, A, true, 0, true, -1, 4, -1, 0.3f}},
      {"style override needs ans version 4",
       Status(kSpeaker),
       {{kAiModuleEnabledKey, 1}, {kAinsStyleKey, 4}},
       {D, 100, 80, 100, A, true, 0, true, -1, 1, -1, -1.0f}},
      {"beginning mute switched off by the key",
       Status(kSpeaker),
       {{kAecBeginningMuteConfigKey, 1}},
       {D, 100, 80, 100, A, true, 0, false, -1, 1, -1, -1.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.keys)
      Set(key, value);
    // A fresh decider for each row, so that no scene or music result carries over from the row
    // before.
    AudioZelDspConfigDecider decider;
    const ZelDspConfig config = decider.Decide(c.status);
    const Expected& e = c.expected;
    // GetScene reports what the last Decide chose, so it is read after that call. Comparing the
    // text forms makes a failure show the scene's name.
    EXPECT_EQ(SceneToString(static_cast<int32_t>(e.scene)), SceneToString(decider.GetScene()));
    EXPECT_EQ(e.aec, config.aec_level);
    EXPECT_EQ(e.ans, config.ans_level);
    EXPECT_EQ(e.agc, config.agc_level);
    EXPECT_EQ(static_cast<int32_t>(e.agc_mode), config.agc_mode);
    EXPECT_EQ(e.use_32k, config.use_32k_process);
    EXPECT_EQ(e.linear_filter_type, config.linear_filter_type);
    EXPECT_EQ(e.mute, config.enable_aec_beginning_mute);
    EXPECT_EQ(e.model_id, config.model_id);
    EXPECT_EQ(e.ains_style, config.ains_style);
    EXPECT_EQ(e.adaptive_aec_mode, config.adaptive_aec_mode);
    // A tolerance, since 30 hundredths need not come out as exactly the float 0.3f.
    EXPECT_NEAR(e.far_field_threshold, config.far_field_threshold, 1e-6);
    // No row of the table turns on either of these two, so they are expected at -1 throughout.
    EXPECT_EQ(-1, config.asd_mode);
    EXPECT_EQ(-1, config.kws_model_id);
    // Without this the keys of one row would leak into the next. The checks above are EXPECTs so
    // that a failed row still gets here and the remaining rows run.
    ClearConfigKeys();
  }
}

TEST_F(AudioZelDspConfigDeciderTest, SoundCardCaptureWithoutPlayoutClosesTheDsp) {
  AudioDeviceStatus status = Status(kSoundCard);
  // The only difference from the opted-out sound card row of the table, where playout is on: there
  // the levels are also 0 but the scene stays kDefault.
  status.is_playing = false;
  Set(kDisable3aForSoundCardKey, 1);
  AudioZelDspConfigDecider decider;
  const ZelDspConfig config = decider.Decide(status);
  EXPECT_EQ(static_cast<int32_t>(Scene::kClose3A), decider.GetScene());
  // Adding the levels checks all three at once, given that none is negative.
  EXPECT_EQ(0, config.aec_level + config.ans_level + config.agc_level);
}

TEST_F(AudioZelDspConfigDeciderTest, MusicIsReportedOnlyForRoutesInTheFlag) {
  AudioZelDspConfigDecider decider;
  // A result arrives before any Decide, so no route is known yet and nothing may be reported.
  decider.SetMusicDetectResult(1.0f);
  EXPECT_EQ(MusicDetectResult::kUndetermined, decider.GetReportedMusicResult());
  // The route is now known, but the key that lists the reporting routes is still unset.
  decider.Decide(Status(kSpeaker));
  EXPECT_EQ(MusicDetectResult::kUndetermined, decider.GetReportedMusicResult());
  // Takes effect without another Decide: the same decider reports music on the very next call.
  Set(kAdaptiveBitrateByMusicKey, 2);  // speaker and earpiece
  EXPECT_EQ(MusicDetectResult::kMusic, decider.GetReportedMusicResult());
  decider.SetMusicDetectResult(0.0f);
  EXPECT_EQ(MusicDetectResult::kOther, decider.GetReportedMusicResult());
  // The wired headset is not among the flag's routes, so the kOther seen a moment ago is withheld.
  decider.Decide(Status(kWired));
  EXPECT_EQ(MusicDetectResult::kUndetermined, decider.GetReportedMusicResult());
  // The speaker is in the flag, yet VoIP mode withholds the result as well.
  decider.Decide(Status(kSpeaker, 0, true));
  EXPECT_EQ(MusicDetectResult::kUndetermined, decider.GetReportedMusicResult());
}

TEST_F(AudioZelDspConfigDeciderTest, HifiSwitchesToVoiceProtectionWhenNoMusicIsHeard) {
  // 16 selects HiFi and 4 is bit 2, giving a flag of 20.
  Set(kSmart3aStrategyFlagKey, 16 | 4);
  AudioZelDspConfigDecider decider;
  // With no detection result yet HiFi keeps its usual ans level of 80. The same decider must be
  // used for both calls, since it holds the result set in between.
  EXPECT_EQ(80, decider.Decide(Status(kSpeaker)).ans_level);
  decider.SetMusicDetectResult(0.0f);
  const ZelDspConfig config = decider.Decide(Status(kSpeaker));
  EXPECT_EQ(60, config.aec_level);
  EXPECT_EQ(static_cast<int32_t>(AinsStyle::kVoiceProtection), config.ains_style);
}

TEST_F(AudioZelDspConfigDeciderTest, ConfigTextNamesEveryField) {
  ZelDspConfig config;
  // Only this field is set, so the rest of the text shows the defaults of ZelDspConfig, among them
  // filter type 1 and the beginning mute on. The text puts agc before ans, unlike the table above.
  config.aec_level = 100;
  EXPECT_EQ(
      "Zel dsp config, aec level: 100, agc level: 0, ans level: 0, ains style: "
      "kSuperNoiseReduction, adaptive aec mode: ZelAdaptiveAecModeDisabled, use_32k_process: 0, "
      "linear_filter_type: 1, enable_aec_beginning_mute: 1, agc_mode: ZelAgcModeAdaptive, "
      "model_id: -1, far_field_threshold: -1, enable_ains_weak_suppress: 0, asd_mode: -1, "
      "enable_audio_content_detect: 0, kws_model_id: -1",
      AudioZelDspConfigDecider::ConfigToString(config));
  // Values outside the enums must give a fallback text; only the scene's includes the number.
  EXPECT_EQ("Scene::UN_DEF(9)", SceneToString(9));
  EXPECT_EQ("InvalidAgcMode", ZelAgcModeToString(3));
  EXPECT_EQ("Unknown", AdaptiveAnsSceneToString(-1));
}

// 960 samples per channel at 48 kHz make 20 ms, interleaved left then right: 1920 samples, or 3840
// bytes.
std::unique_ptr<AudioFrame> StereoFrame(int16_t left, int16_t right) {
  std::vector<int16_t> pcm(2 * 960);
  for (size_t i = 0; i < pcm.size(); i += 2) {
    pcm[i] = left;
    pcm[i + 1] = right;
  }
  auto frame = AudioFrame::AudioFramePcm(pcm.size() * 2, 48000, 2);
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  return frame;
}

TEST(StereoContentDetectorTest, FlagsAfterMoreThanFiveSecondsOfStereoFrames) {
  StereoContentDetector detector;
  // The limit lies between these two frames: a difference of 501 counts as stereo, one of 500 does
  // not.
  const auto stereo = StereoFrame(1000, 499);  // differ by 501
  const auto close = StereoFrame(1000, 500);   // differ by 500
  for (int i = 0; i < 250; ++i)                // exactly 5 s
    detector.Process(stereo.get());
  EXPECT_FALSE(detector.IsDetected());
  detector.Process(close.get());  // starts the count again
  // 250 * 20 ms is again exactly 5 s. Although 500 stereo frames have now been seen, the close
  // frame split them, so neither run is long enough.
  for (int i = 0; i < 250; ++i)
    detector.Process(stereo.get());
  EXPECT_FALSE(detector.IsDetected());
  // The 251st frame in a row brings the run to 5.02 s, past the limit.
  detector.Process(stereo.get());
  EXPECT_TRUE(detector.IsDetected());
  // Clears a detection that has already been made, not just the running count.
  detector.Reset();
  EXPECT_FALSE(detector.IsDetected());
}

}  // namespace
}  // namespace mirava
