/*
 * Builds one DSP configuration from a device status and a snapshot of the remote keys. Decide
 * fixes the scene first, then passes a single config through the base, sound card and override
 * steps, where a later write beats an earlier one. The setters store detector results (stereo,
 * music, noise scene) that only take effect at the next Decide. The last returned config is kept
 * for two uses: logging changes alone, and as the starting point when the scene switches
 * processing off. Nothing here locks, so the setters, the getters and Decide must not overlap.
 */
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_config_decider.h"

#include <math.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
// Printed for a force key that is absent.
constexpr int32_t kAbsentForcedLevel = 9999;
constexpr int32_t kSoundcardDeviceType = static_cast<int32_t>(AudioDeviceType::kSoundcard);
constexpr int32_t kCustomIoDeviceType = static_cast<int32_t>(AudioDeviceType::kCustomIo);
constexpr int32_t kSoundCardRoute = static_cast<int32_t>(PlayRoute::kSoundCard);
constexpr int32_t kAnsVersionWithAiStyles = 4;
constexpr int32_t kAgcVersionEbuR128 = 6;
// 1 forces the beginning mute off and 2 forces it on; with another value the result of
// Keys::beginning_mute stands.
constexpr int32_t kAecBeginningMuteOff = 1;
constexpr int32_t kAecBeginningMuteOn = 2;

const std::string& Key(AudioCommonConfigKey index) {
  return GetAudioCommonConfigKeys()[index];
}

// The unsigned cast keeps the shift well defined for negative flags; bit must be 0 to 31. Value 10
// (binary 1010) has bits 1 and 3.
bool Bit(int32_t value, int bit) {
  return ((static_cast<uint32_t>(value) >> bit) & 1u) != 0;
}

// Maps value to names[value - first], or nullptr when outside the table, which callers turn into
// their fallback text. The subtraction is done in 64 bits because INT32_MAX minus a first of -1
// would overflow 32.
const char* NameOr(int32_t value, int32_t first, const char* const* names, size_t count) {
  const int64_t index = static_cast<int64_t>(value) - first;
  return index >= 0 && index < static_cast<int64_t>(count) ? names[index] : nullptr;
}

// AI echo model types per scene, indexed by the echo model set (0 to 7; any
// other set counts as 7).
int32_t AiecModelType(Scene scene, int32_t model_set) {
  // Other code compares against these numbers: BaseConfig picks the linear filter from 10, 11 and
  // 15, and ApplyHifiAdjustment tests for 15. Change them together. The default set 4 gives 3 for
  // kHifi, 10 for kKtv and 7 for kAsr.
  static const int32_t kHifi[8] = {3, 3, 3, 3, 3, 11, 15, 15};
  static const int32_t kKtv[8] = {6, 6, 6, 6, 10, 10, 10, 10};
  static const int32_t kAsr[8] = {7, 7, 7, 7, 7, 7, 7, 16};
  const int32_t set = model_set >= 0 && model_set <= 7 ? model_set : 7;
  switch (scene) {
    case Scene::kHifi:
      return kHifi[set];
    case Scene::kKtv:
      return kKtv[set];
    case Scene::kAsr:
      return kAsr[set];
    case Scene::kClose3A:
    case Scene::kDefault:
    case Scene::kSilence:
      break;
  }
  // Same value as the model_id default, so these scenes carry no echo model.
  return -1;
}

// The music report covers a route when the flag has its bit.
int32_t MusicReportRouteBit(int32_t route) {
  // A flag of 3 covers the wired headset (1) and both phone routes (2), but neither Bluetooth (4)
  // nor the sound card (8).
  switch (static_cast<PlayRoute>(route)) {
    case PlayRoute::kSpeakerPhone:
    case PlayRoute::kEarPhone:
      return 2;
    case PlayRoute::kWiredHeadset:
      return 1;
    case PlayRoute::kBluetoothHeadset:
      return 4;
    case PlayRoute::kSoundCard:
      return 8;
    case PlayRoute::kUnknown:
      break;
  }
  // No bit at all: the mask test in GetReportedMusicResult then fails whatever the flag holds.
  return 0;
}

}  // namespace

// The names are indexed by value, so their order must follow the Scene enum. A value of 7 gives
// "Scene::UN_DEF(7)".
std::string SceneToString(int32_t scene) {
  static const char* const kNames[] = {"kClose3A", "kDefault", "kSilence", "kHifi", "kKtv", "kAsr"};
  const char* name = NameOr(scene, 0, kNames, std::size(kNames));
  return name ? name : "Scene::UN_DEF(" + std::to_string(scene) + ")";
}

std::string ZelAdaptiveAecModeToString(int32_t mode) {
  static const char* const kNames[] = {"ZelAdaptiveAecModeDisabled", "ZelAdaptiveAecModeMono",
                                       "ZelAdaptiveAecModeStereo"};
  // The enum starts at -1, so the table does too: mode -1 reads entry 0 and mode 1 reads entry 2.
  const char* name = NameOr(mode, -1, kNames, std::size(kNames));
  return name ? name : "InvalidAdaptiveAecMode";
}

std::string ZelAgcModeToString(int32_t mode) {
  static const char* const kNames[] = {"ZelAgcModeAdaptive", "ZelAgcModeFixed",
                                       "ZelAgcModeEbuR128"};
  const char* name = NameOr(mode, 0, kNames, std::size(kNames));
  return name ? name : "InvalidAgcMode";
}

// The detector's initial -1, meaning no result yet, prints as "Unknown".
std::string AdaptiveAnsSceneToString(int32_t scene) {
  static const char* const kNames[] = {"QuietIndoor",  "NoisyIndoor", "QuietOutdoor",
                                       "NoisyOutdoor", "Music",       "PureNoise"};
  const char* name = NameOr(scene, 0, kNames, std::size(kNames));
  return name ? name : "Unknown";
}

// Decide logs a config only when this finds a difference, so a field left out here would change
// silently. The threshold is set in steps of 0.01, far above the tolerance, so two different
// percentages do not compare equal.
bool ZelDspConfig::operator==(const ZelDspConfig& other) const {
  return aec_level == other.aec_level && ans_level == other.ans_level &&
         agc_level == other.agc_level && asd_mode == other.asd_mode &&
         adaptive_aec_mode == other.adaptive_aec_mode && ains_style == other.ains_style &&
         use_32k_process == other.use_32k_process &&
         linear_filter_type == other.linear_filter_type &&
         enable_aec_beginning_mute == other.enable_aec_beginning_mute &&
         model_id == other.model_id && agc_mode == other.agc_mode &&
         fabsf(far_field_threshold - other.far_field_threshold) <= 1e-5f &&
         enable_ains_weak_suppress == other.enable_ains_weak_suppress &&
         enable_audio_content_detect == other.enable_audio_content_detect &&
         kws_model_id == other.kws_model_id;
}

// The keys are read once per Decide; the derived conditions follow from
// them and the status being decided.
struct AudioZelDspConfigDecider::Keys {
  // Reading every key up front gives all steps of one Decide the same values, even if a remote
  // change arrives midway. The forced levels are optional so that an absent key differs from one
  // set to 0.
  explicit Keys(const AudioDeviceStatus& status)
      : status(status),
        forced_aec(GetConfigOptionalInt(Key(kForceSetAecLevelKey))),
        forced_ans(GetConfigOptionalInt(Key(kForceSetAnsLevelKey))),
        forced_agc(GetConfigOptionalInt(Key(kForceSetAgcLevelKey))),
        ai(GetConfigBool(Key(kAiModuleEnabledKey), false)),
        ai_echo(GetConfigBool(Key(kEnableAiEcModuleKey), false)),
        echo_model_set(GetConfigInt(Key(kAiEcModelTypeKey), 4)),
        agc_version(GetConfigInt(Key(kAgcVersionKey), 2)),
        ans_version(GetConfigInt(Key(kAnsVersionKey), 2)),
        style_override(GetConfigInt(Key(kAinsStyleKey), 0)),
        near_field_threshold(GetConfigInt(Key(kAinsNearFieldThresholdKey), 50)),
        smart_3a(GetSmart3aStrategyFlag()),
        adaptive_ans(GetConfigInt(Key(kAdaptiveAnsModeKey), 0)),
        sound_card_opt_out(GetConfigBool(Key(kDisable3aForSoundCardKey), false)),
        mute_config(GetConfigInt(Key(kAecBeginningMuteConfigKey), 0)),
        delay_estimate_mode(GetConfigInt(Key(kZelDelayEstimateModeKey), 0)),
        disable_stereo_3a(GetConfigInt(Key(kDisableStereo3aProcessingKey), 5)) {}

  // S bits 1, 2, 4, 5, 6 and A bits 0, 2 count only outside VoIP.
  bool S(int bit) const {
    // Bit 3 selects kSilence and still counts in VoIP. With smart_3a 24 (bits 3 and 4) in VoIP,
    // S(3) is true and S(4) false, so kHifi, kKtv and kAsr cannot be chosen there.
    const bool voip_independent = bit == 3;
    return Bit(smart_3a, bit) && (voip_independent || !status.is_VOIP_mode);
  }
  bool A(int bit) const {
    // Bit 1 asks for audio content detection and holds in VoIP too: adaptive_ans 3 gives A(1) true
    // but A(0) false.
    const bool voip_independent = bit == 1;
    return Bit(adaptive_ans, bit) && (voip_independent || !status.is_VOIP_mode);
  }
  // Presence alone counts, whatever the value; the range is checked later, in ApplyOverrides. Any
  // forced key keeps DecideScene from choosing kClose3A.
  bool forced() const {
    return forced_aec.has_value() || forced_ans.has_value() || forced_agc.has_value();
  }
  // Echo level 120 needs both switches; ApplyOverrides lowers it to 60 otherwise.
  bool ai_echo_ready() const { return ai && ai_echo; }
  bool ans_version_4() const { return ai && ans_version == kAnsVersionWithAiStyles; }
  bool headset_route() const { return IsHeadsetOrSoundCardRoute(status.play_route); }
  bool sound_card_device() const {
    return status.play_route == kSoundCardRoute ||
           status.capture_device_type == kSoundcardDeviceType;
  }
  // False in VoIP even with a sound card present, which sends ApplySoundCardStep to the branch
  // that turns the levels off.
  bool sound_card_optimisation() const {
    return !sound_card_opt_out && !status.is_VOIP_mode && sound_card_device();
  }
  bool beginning_mute() const {
    return !status.is_VOIP_mode && status.capture_device_type != kSoundcardDeviceType &&
           status.play_route != kSoundCardRoute;
  }
  // All three conditions must hold for 1. A delay_estimate_mode of 4 has bit 2 set and gives 0,
  // while 3 leaves the choice to the other two.
  int32_t filter_type() const {
    return !status.is_VOIP_mode && !headset_route() && !Bit(delay_estimate_mode, 2) ? 1 : 0;
  }

  // A reference, not a copy: the status given to the constructor must outlive the Keys object, as
  // it does within Decide.
  const AudioDeviceStatus& status;
  const std::optional<int32_t> forced_aec;
  const std::optional<int32_t> forced_ans;
  const std::optional<int32_t> forced_agc;
  const bool ai;
  const bool ai_echo;
  const int32_t echo_model_set;
  const int32_t agc_version;
  const int32_t ans_version;
  const int32_t style_override;
  const int32_t near_field_threshold;
  const int32_t smart_3a;
  const int32_t adaptive_ans;
  const bool sound_card_opt_out;
  const int32_t mute_config;
  const int32_t delay_estimate_mode;
  const int32_t disable_stereo_3a;
};

ZelDspConfig AudioZelDspConfigDecider::Decide(const AudioDeviceStatus& status) {
  // Decide runs for every capture frame, so the status is logged only when it changes.
  if (status != last_status_) {
    LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "%s", AudioDeviceStatusToString(status).c_str());
  }
  last_status_ = status;
  const Keys keys(status);

  const int32_t scene = DecideScene(keys);
  if (scene != scene_) {
    LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "old scene: %s, new scene: %s",
                   SceneToString(scene_).c_str(), SceneToString(scene).c_str());
    // Must be stored before BaseConfig and the sound card check below, which read scene_ rather
    // than a parameter.
    scene_ = scene;
  }

  ZelDspConfig config = BaseConfig(keys);
  // Skipped for kClose3A, whose levels are already 0 and whose other fields are meant to stay as
  // they were; this step would reset the adaptive echo mode and the filter type.
  if (scene_ != static_cast<int32_t>(Scene::kClose3A))
    ApplySoundCardStep(keys, &config);
  // Runs for each scene. In kClose3A no level can be forced, because that scene is chosen only
  // without forced keys, so just the style and mute keys act there.
  ApplyOverrides(keys, &config);

  // The music report follows the decided status.
  music_gate_ready_ = true;
  music_gate_status_ = status;

  // Final for every scene, whatever BaseConfig put there. Set before the comparison so that
  // last_config_ equals what the caller receives.
  config.asd_mode = -1;
  config.kws_model_id = -1;
  if (config != last_config_)
    LogConfig(keys, config);
  // Includes the overrides, so a later kClose3A starts from the settings really in use.
  last_config_ = config;
  return config;
}

// The first match wins, so the order of the tests is the priority of the scenes.
int32_t AudioZelDspConfigDecider::DecideScene(const Keys& keys) const {
  const AudioDeviceStatus& status = keys.status;
  // Custom input turns processing off unless a level is forced, or adaptive bit 0 is set while the
  // capture is not stereo. A(0) is false in VoIP, so only a forced key keeps processing on there.
  if (status.capture_device_type == kCustomIoDeviceType && !keys.forced() &&
      !(keys.A(0) && !stereo_status_)) {
    return static_cast<int32_t>(Scene::kClose3A);
  }
  // Applies to capture without playback. Once something plays, a scene is chosen as usual and
  // ApplySoundCardStep sets the levels to 0 instead.
  if (keys.sound_card_device() && !keys.forced() && !keys.sound_card_optimisation() &&
      status.is_capturing && !status.is_playing) {
    return static_cast<int32_t>(Scene::kClose3A);
  }
  // Needs the AI module because the scene uses noise level 120, which would be cut to 100 without
  // it. With smart_3a 24 outside VoIP, AI on gives kSilence and AI off falls through to kHifi.
  if (keys.ai && keys.S(3))
    return static_cast<int32_t>(Scene::kSilence);
  if (keys.S(4))
    return static_cast<int32_t>(Scene::kHifi);
  // The AI module is enough here; without the AI echo module the scene still runs, with echo level
  // 60.
  if (keys.S(5) && keys.ai)
    return static_cast<int32_t>(Scene::kKtv);
  // Stricter than kKtv, since BaseConfig takes the AI echo level for this scene without checking
  // the modules again.
  if (keys.S(6) && keys.ai_echo_ready())
    return static_cast<int32_t>(Scene::kAsr);
  return static_cast<int32_t>(Scene::kDefault);
}

ZelDspConfig AudioZelDspConfigDecider::BaseConfig(const Keys& keys) const {
  const Scene scene = static_cast<Scene>(scene_);
  // Starts from the struct's defaults, so a field that a case does not write keeps its default,
  // such as model_id -1.
  ZelDspConfig config;
  // Gain-control pair of the scene.
  auto set_agc = [&config](ZelAgcMode mode, int32_t level) {
    config.agc_mode = static_cast<int32_t>(mode);
    config.agc_level = level;
  };
  // A(1) brings its own suppression style with it. kSilence and kAsr do not call this because they
  // set a style themselves.
  auto content_detect_if_asked = [&keys, &config] {
    if (keys.A(1)) {
      config.enable_audio_content_detect = true;
      config.ains_style = static_cast<int32_t>(AinsStyle::kVoiceProtection);
    }
  };
  switch (scene) {
    case Scene::kClose3A:
      // Copies the last result so that only the levels drop to 0, while model, filter, style, rate
      // and adaptive echo mode carry over. Before any other Decide this is the default config.
      config = last_config_;
      config.aec_level = 0;
      config.ans_level = 0;
      config.agc_level = 0;
      config.asd_mode = 0;
      break;
    case Scene::kSilence:
      config.aec_level = 60;
      config.ans_level = 120;
      set_agc(ZelAgcMode::kFixed, 100);
      config.ains_style =
          static_cast<int32_t>(keys.ans_version_4() ? AinsStyle::kMeeting : AinsStyle::kNull);
      config.use_32k_process = true;
      config.linear_filter_type = keys.filter_type();
      break;
    case Scene::kHifi: {
      // The AI echo model is used only away from headset and sound card routes. Otherwise model_id
      // stays -1, which also rules out the model 15 case in ApplyHifiAdjustment.
      if (keys.ai_echo_ready() && !keys.headset_route()) {
        config.aec_level = 120;
        config.model_id = AiecModelType(scene, keys.echo_model_set);
        // Set 4 gives model 3 and filter 1; set 5 gives model 11 and filter 0; set 6 gives model
        // 15 and filter 0.
        config.linear_filter_type = config.model_id == 11 || config.model_id == 15 ? 0 : 1;
      } else {
        config.aec_level = 60;
        config.linear_filter_type = keys.filter_type();
      }
      config.use_32k_process = true;
      set_agc(keys.agc_version == kAgcVersionEbuR128 ? ZelAgcMode::kEbuR128 : ZelAgcMode::kAdaptive,
              100);
      config.ans_level = 80;
      content_detect_if_asked();
      // Must follow the content detection step, because the styles and levels chosen here are to
      // win over the ones set above.
      ApplyHifiAdjustment(keys, &config);
      break;
    }
    case Scene::kKtv:
      if (keys.ai_echo_ready() && !keys.headset_route()) {
        config.aec_level = 120;
        config.model_id = AiecModelType(scene, keys.echo_model_set);
      } else {
        config.aec_level = 60;
      }
      config.use_32k_process = true;
      // Read after model_id is settled: model 10 (sets 4 to 7) gives 2, while model 6 and the
      // no-model value -1 give 0.
      config.linear_filter_type = config.model_id == 10 ? 2 : 0;
      set_agc(ZelAgcMode::kAdaptive, 120);
      config.ans_level = 80;
      content_detect_if_asked();
      break;
    case Scene::kAsr:
      // On a headset or sound card route only the level drops to 60; the model type is set either
      // way.
      config.aec_level = keys.headset_route() ? 60 : 120;
      config.model_id = AiecModelType(scene, keys.echo_model_set);
      config.use_32k_process = true;
      config.linear_filter_type = 0;
      set_agc(ZelAgcMode::kAdaptive, 0);
      config.ans_level = 120;
      config.ains_style = static_cast<int32_t>(AinsStyle::kAsrFriendly);
      break;
    case Scene::kDefault:
      config.aec_level = 100;
      set_agc(ZelAgcMode::kAdaptive, 100);
      config.ans_level = 80;
      content_detect_if_asked();
      config.use_32k_process = true;
      config.linear_filter_type = 0;
      break;
  }
  // Derived anew from the status for each scene, replacing the value kClose3A copied from the last
  // config.
  config.enable_aec_beginning_mute = keys.beginning_mute();
  return config;
}

// Refines kHifi from the detector results. Without smart_3a bit 1 or 2 the base values stand.
void AudioZelDspConfigDecider::ApplyHifiAdjustment(const Keys& keys, ZelDspConfig* config) const {
  if (!keys.S(1) && !keys.S(2))
    return;
  // Only a definite "other" counts; an undetermined result is treated like music here.
  const bool other_than_music = music_result_ == MusicDetectResult::kOther;
  // Returns early, so with both bits set and no music, bit 2 wins and the bit 1 levels below are
  // not applied.
  if (other_than_music && keys.S(2)) {
    config->aec_level = 60;
    config->use_32k_process = true;
    config->ans_level = keys.ans_version_4() ? 120 : 80;
    config->ains_style = static_cast<int32_t>(AinsStyle::kVoiceProtection);
    return;
  }
  // Lowers the base noise level from 80 to 40, or to 20 with A(0). With model 15 during playback
  // it goes up to 120 instead, which is not capped later because that model implies the AI module.
  if (keys.S(1)) {
    config->ans_level = keys.A(0) ? 20 : 40;
    if (config->model_id == 15 && keys.status.is_playing) {
      config->ans_level = 120;
      config->ains_style = static_cast<int32_t>(AinsStyle::kMeeting);
      config->enable_ains_weak_suppress = true;
    }
  }
  // Reached with a result of "other" only when bit 2 is clear, hence only with S(1). Level 120
  // overrides the 20 or 40 above, and ApplyOverrides cuts it to 100 when the AI module is off.
  if (keys.A(2) && adaptive_ans_scene_ == static_cast<int32_t>(AdaptiveAnsScene::kNoisyOutdoor) &&
      other_than_music) {
    config->ans_level = 120;
    config->enable_ains_weak_suppress = true;
  }
}

void AudioZelDspConfigDecider::ApplySoundCardStep(const Keys& keys, ZelDspConfig* config) const {
  // Replaces the scene's levels, including an AI echo level of 120, with fixed ones. Noise
  // suppression stays on, at 40, only with S(1) set and A(0) clear.
  if (keys.sound_card_optimisation()) {
    config->aec_level = 60;
    config->ans_level = keys.S(1) && !keys.A(0) ? 40 : 0;
    config->agc_level = 0;
    config->adaptive_aec_mode = static_cast<int32_t>(ZelAdaptiveAecMode::kStereo);
    config->use_32k_process = true;
    config->linear_filter_type = 0;
  } else if (keys.sound_card_device()) {
    // A sound card without the optimisation, by opt-out or in VoIP: all three levels go to 0, and
    // only a forced level can raise them again.
    config->adaptive_aec_mode = static_cast<int32_t>(ZelAdaptiveAecMode::kDisabled);
    config->aec_level = 0;
    config->ans_level = 0;
    config->agc_level = 0;
    config->linear_filter_type = 0;
  } else {
    config->adaptive_aec_mode = static_cast<int32_t>(ZelAdaptiveAecMode::kDisabled);
  }
}

// The order matters: forced echo, then forced noise, which may lower the echo level again, then
// the style, and last the caps for absent AI modules.
void AudioZelDspConfigDecider::ApplyOverrides(const Keys& keys, ZelDspConfig* config) const {
  if (keys.forced_aec && IsValidForcedAecLevel(*keys.forced_aec)) {
    config->aec_level = *keys.forced_aec;
    // A forced 120 without the AI echo modules becomes 60. It is handled here as well as at the
    // end because the filter type has to change with it.
    if (config->aec_level == 120 && !keys.ai_echo_ready()) {
      config->aec_level = 60;
      config->linear_filter_type = 0;
    }
  }
  if (keys.forced_agc && IsValidForcedAgcLevel(*keys.forced_agc))
    config->agc_level = *keys.forced_agc;
  if (keys.forced_ans && IsValidForcedAnsLevel(*keys.forced_ans)) {
    // Forced AI suppression takes over the whole noise path and clears the adaptive extras.
    // Version 4 keeps the scene's style; other versions go to kNull.
    if (*keys.forced_ans == 120 && keys.ai) {
      config->use_32k_process = true;
      config->ans_level = 120;
      config->enable_ains_weak_suppress = false;
      config->enable_audio_content_detect = false;
      if (!keys.ans_version_4())
        config->ains_style = static_cast<int32_t>(AinsStyle::kNull);
      // Echo and noise are not both left at 120 unless the model is 9. AiecModelType never returns
      // 9, so an echo level of 120 drops to 60 here, even a forced one.
      if (config->aec_level == 120 && config->model_id != 9)
        config->aec_level = 60;
    } else {
      // May store 120 while the AI module is off; the last check of this method turns that into
      // 100.
      config->ans_level = *keys.forced_ans;
    }
  }
  const int32_t style = keys.style_override;
  // The override needs version 4 with the AI module; otherwise, or out of range, the style chosen
  // so far stays.
  if (style >= static_cast<int32_t>(AinsStyle::kSuperNoiseReduction) &&
      style <= static_cast<int32_t>(AinsStyle::kMeeting) && keys.ans_version_4()) {
    config->ains_style = style;
    if (style == static_cast<int32_t>(AinsStyle::kFarFieldReduction)) {
      // Percent, read as unsigned: a negative value counts as above 100.
      const uint32_t percent = static_cast<uint32_t>(keys.near_field_threshold);
      // Clamping before the division keeps the result within 0 to 1: 50 gives 0.5 and 250 gives
      // 1.0.
      config->far_field_threshold = static_cast<float>(std::min<uint32_t>(percent, 100)) / 100.0f;
    }
  }
  // Has to come after the style override, since kMeeting can come from the scene or from the key.
  if (config->ains_style == static_cast<int32_t>(AinsStyle::kMeeting))
    config->enable_audio_content_detect = false;
  if (keys.mute_config == kAecBeginningMuteOff)
    config->enable_aec_beginning_mute = false;
  else if (keys.mute_config == kAecBeginningMuteOn)
    config->enable_aec_beginning_mute = true;
  // These caps come after every write to the levels, so neither a scene nor a forced key can
  // return level 120 without its AI module.
  if (config->aec_level == 120 && !keys.ai_echo_ready())
    config->aec_level = 60;
  if (config->ans_level == 120 && !keys.ai)
    config->ans_level = 100;
}

// The arguments must match the format string in order and type. Keys printed with %u are cast, so
// a negative one shows as a large number: -1 as 4294967295.
void AudioZelDspConfigDecider::LogConfig(const Keys& keys, const ZelDspConfig& config) const {
  LogPrintfPlain(
      kLogInfo, __FILE__, __LINE__,
      "%s. cloud config, force_aec_level: %d, force_ans_level: %d, force_agc_level: %d, "
      "ains_style: %d, aec_beginning_mute_config: %u, smart_3a_strategy_flag: %u, "
      "is_enable_ai_ec_module: %d, is_ai_module_enabled: %d, "
      "disable_3a_optimization_for_sound_card: %d, ai_ec_model_type: %d, "
      "ains_near_field_probability_threshold: %u, ans_version: %u, "
      "disable_stereo_3a_processing: %u, zel_delay_estimate_mode: %u, adaptive_ans_mode: %u",
      ConfigToString(config).c_str(), keys.forced_aec.value_or(kAbsentForcedLevel),
      keys.forced_ans.value_or(kAbsentForcedLevel), keys.forced_agc.value_or(kAbsentForcedLevel),
      keys.style_override, static_cast<uint32_t>(keys.mute_config),
      static_cast<uint32_t>(keys.smart_3a), keys.ai_echo ? 1 : 0, keys.ai ? 1 : 0,
      keys.sound_card_opt_out ? 1 : 0, keys.echo_model_set,
      static_cast<uint32_t>(keys.near_field_threshold), static_cast<uint32_t>(keys.ans_version),
      static_cast<uint32_t>(keys.disable_stereo_3a),
      static_cast<uint32_t>(keys.delay_estimate_mode), static_cast<uint32_t>(keys.adaptive_ans));
}

// Consulted only in DecideScene, for the custom input device.
void AudioZelDspConfigDecider::SetStereoStatus(bool stereo) {
  if (stereo == stereo_status_)
    return;
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "old stereo status: %d, new status: %d",
                 stereo_status_ ? 1 : 0, stereo ? 1 : 0);
  stereo_status_ = stereo;
}

// Values within 1e-5 of 1 or 0 are definite. Anything else, such as 0.5 or NaN, is undetermined
// and so withdraws an earlier result.
void AudioZelDspConfigDecider::SetMusicDetectResult(float value) {
  MusicDetectResult result = MusicDetectResult::kUndetermined;
  if (fabsf(1.0f - value) <= 1e-5f)
    result = MusicDetectResult::kMusic;
  else if (fabsf(value) <= 1e-5f)
    result = MusicDetectResult::kOther;
  if (result == music_result_)
    return;
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "set music detect result: %s",
                 MusicDetectResultToString(result).c_str());
  music_result_ = result;
}

// Undetermined until the first Decide. The flag is read on each call, while route and VoIP state
// come from the last decided status.
MusicDetectResult AudioZelDspConfigDecider::GetReportedMusicResult() const {
  if (!music_gate_ready_ || music_gate_status_.is_VOIP_mode)
    return MusicDetectResult::kUndetermined;
  const int32_t flag = GetAdaptiveBitrateByMusicFlag();
  return (flag & MusicReportRouteBit(music_gate_status_.play_route)) != 0
             ? music_result_
             : MusicDetectResult::kUndetermined;
}

// Stores any value unchecked; only kNoisyOutdoor influences a decision, in ApplyHifiAdjustment.
void AudioZelDspConfigDecider::SetAdaptiveAnsSceneResult(int32_t result) {
  if (result == adaptive_ans_scene_)
    return;
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "set adaptive ans scene detect result: %s",
                 AdaptiveAnsSceneToString(result).c_str());
  adaptive_ans_scene_ = result;
}

// The scene is not part of the text because the config does not hold it; Decide logs scene changes
// on their own line.
std::string AudioZelDspConfigDecider::ConfigToString(const ZelDspConfig& config) {
  std::ostringstream text;
  text << "Zel dsp config, aec level: " << config.aec_level << ", agc level: " << config.agc_level
       << ", ans level: " << config.ans_level
       << ", ains style: " << AinsStyleToString(config.ains_style)
       << ", adaptive aec mode: " << ZelAdaptiveAecModeToString(config.adaptive_aec_mode)
       << ", use_32k_process: " << (config.use_32k_process ? 1 : 0)
       << ", linear_filter_type: " << config.linear_filter_type
       << ", enable_aec_beginning_mute: " << (config.enable_aec_beginning_mute ? 1 : 0)
       << ", agc_mode: " << ZelAgcModeToString(config.agc_mode) << ", model_id: " << config.model_id
       << ", far_field_threshold: " << config.far_field_threshold
       << ", enable_ains_weak_suppress: " << (config.enable_ains_weak_suppress ? 1 : 0)
       << ", asd_mode: " << config.asd_mode
       << ", enable_audio_content_detect: " << (config.enable_audio_content_detect ? 1 : 0)
       << ", kws_model_id: " << config.kws_model_id;
  return text.str();
}

}  // namespace mirava
