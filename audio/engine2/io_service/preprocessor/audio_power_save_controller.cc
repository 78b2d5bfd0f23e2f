/*
 * Decides from the capture backlog which processing features count as switched off. Check is the
 * entry point: at most once a second it sends a backlog under 100 ms to Recover and one over 1500
 * ms to Downgrade; between the two the list stays as it is. Downgrade appends at most one feature
 * per attempt, in a fixed order of preference, and Recover takes back at most one. They share
 * features_ and last_downgrade_ms_, the time of the last AI downgrade, from which the recovery
 * wait is counted.
 */
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Log severities of LogPrintf.
constexpr int kLogInfo = 0;

constexpr int32_t kPowerSaveBit = 2;
constexpr int32_t kSceneDetectBit = 2;
constexpr int64_t kCheckIntervalMs = 1000;
constexpr int64_t kWarmUpMs = 20000;
constexpr int64_t kDowngradeIntervalMs = 5000;
constexpr int32_t kRecoverBelowMs = 100;
constexpr int32_t kDowngradeAboveMs = 1500;
// Compared with recoveries_, which counts from 0, so five recoveries are possible; the fifth waits
// 4 * 40 + 40 = 200 s after the last downgrade.
constexpr int32_t kMaxRecoveryIndex = 4;
// The n-th recovery (from 0) waits n * 40 + 40 s after the last downgrade.
constexpr int64_t kRecoveryStepMs = 40000;

bool Contains(const std::vector<int32_t>& positions, int32_t position) {
  return std::find(positions.begin(), positions.end(), position) != positions.end();
}

}  // namespace

std::string PowerSaveFeatureToString(int32_t feature) {
  switch (static_cast<PowerSaveFeature>(feature)) {
    case PowerSaveFeature::kHowlingProcess:
      return "kHowlingProcess";
    case PowerSaveFeature::kDspAiec:
      return "kDspAiec";
    case PowerSaveFeature::kSceneDetect:
      return "kSceneDetect";
    case PowerSaveFeature::kMusicDetect:
      return "kMusicDetect";
    case PowerSaveFeature::kDspAins:
      return "kDspAins";
    case PowerSaveFeature::kAIVoiceChanger:
      return "kAIVoiceChanger";
    case PowerSaveFeature::kVoiceBeauty:
      return "kVoiceBeauty";
  }
  return "PowerSaveFeature::UN_DEF(" + std::to_string(feature) + ")";
}

int32_t GetAdaptiveAnsMode() {
  return GetConfigInt(GetAudioCommonConfigKeys()[kAdaptiveAnsModeKey], 0);
}

bool IsAdaptiveAnsSceneDetectEnabled() {
  return (GetAdaptiveAnsMode() & kSceneDetectBit) != 0;
}

// static
AudioPowerSaveController::Environment AudioPowerSaveController::DefaultEnvironment(
    AudioPropertiesHolder* holder) {
  Environment environment;
  environment.now_ms = [] { return base::MonotonicTime::NowInMilliseconds(); };
  environment.restart_switch = [] {
    return GetConfigInt(GetAudioCommonConfigKeys()[kRestartUnhealthyDeviceKey], 1);
  };
  environment.adaptive_ans_mode = [] { return GetAdaptiveAnsMode(); };
  // The level readers keep the raw holder pointer, so the environment must not outlive the holder;
  // the controller passes itself and cannot be copied.
  environment.aec_level = [holder] { return holder->GetIOProperties()->aec_level.GetOr(0); };
  environment.ans_level = [holder] { return holder->GetIOProperties()->ans_level.GetOr(0); };
  return environment;
}

AudioPowerSaveController::AudioPowerSaveController()
    : AudioPowerSaveController(DefaultEnvironment(this)) {}

// created_ms_ reads the clock through the member, as the parameter is already moved from; this
// works because environment_ is declared first.
AudioPowerSaveController::AudioPowerSaveController(Environment environment)
    : environment_(std::move(environment)), created_ms_(environment_.now_ms()) {}

std::vector<int32_t> AudioPowerSaveController::Check(int32_t backlog_ms,
                                                     const std::vector<int32_t>& positions) {
  // With the default switch value 1, 1 & 2 is 0 and the answer is empty. features_ is left
  // untouched, so a list built earlier comes back if the bit is set again.
  if ((environment_.restart_switch() & kPowerSaveBit) == 0)
    return {};
  const int64_t now = environment_.now_ms();
  if (check_started_ && now - last_check_ms_ < kCheckIntervalMs)
    return features_;
  check_started_ = true;
  last_check_ms_ = now;
  // The warm-up holds back downgrades alone: 19 s after creation a backlog of 1600 ms changes
  // nothing, at 20 s it downgrades.
  if (backlog_ms < kRecoverBelowMs)
    Recover(now);
  else if (backlog_ms > kDowngradeAboveMs && now - created_ms_ >= kWarmUpMs)
    Downgrade(now, positions);
  return features_;
}

bool AudioPowerSaveController::IsListed(PowerSaveFeature feature) const {
  return Contains(features_, static_cast<int32_t>(feature));
}

void AudioPowerSaveController::Append(PowerSaveFeature feature) {
  features_.push_back(static_cast<int32_t>(feature));
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sPowerSaveFeature downgraded: %s", "",
                       PowerSaveFeatureToString(static_cast<int32_t>(feature)).c_str());
}

void AudioPowerSaveController::RemoveAll(PowerSaveFeature feature) {
  features_.erase(std::remove(features_.begin(), features_.end(), static_cast<int32_t>(feature)),
                  features_.end());
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sPowerSaveFeature recovered: %s", "",
                       PowerSaveFeatureToString(static_cast<int32_t>(feature)).c_str());
  ++recoveries_;
}

void AudioPowerSaveController::Downgrade(int64_t now, const std::vector<int32_t>& positions) {
  if (downgrade_started_ && now - last_downgrade_attempt_ms_ < kDowngradeIntervalMs)
    return;
  // The attempt is noted before a candidate is found, so one that appends nothing also blocks the
  // next for 5 s.
  downgrade_started_ = true;
  last_downgrade_attempt_ms_ = now;
  const bool has_dsp = Contains(positions, kDspFilterPosition);
  // The first match wins. With filters 1 and 4 present and the AEC level at 120, the first attempt
  // lists kHowlingProcess and the next, at least 5 s later, kDspAiec.
  if (Contains(positions, kHowlingFilterPosition) && !IsListed(PowerSaveFeature::kHowlingProcess)) {
    Append(PowerSaveFeature::kHowlingProcess);
  } else if (has_dsp && !IsListed(PowerSaveFeature::kDspAiec) &&
             environment_.aec_level() == kAiLevel) {
    Append(PowerSaveFeature::kDspAiec);
    // The AI downgrades alone start the recovery clock; Recover does not take the other features
    // back.
    downgraded_ = true;
    last_downgrade_ms_ = now;
  } else if (has_dsp && !IsListed(PowerSaveFeature::kSceneDetect) &&
             (environment_.adaptive_ans_mode() & kSceneDetectBit) != 0) {
    Append(PowerSaveFeature::kSceneDetect);
  } else if (has_dsp && !IsListed(PowerSaveFeature::kDspAins) &&
             environment_.ans_level() == kAiLevel) {
    Append(PowerSaveFeature::kDspAins);
    downgraded_ = true;
    last_downgrade_ms_ = now;
  } else if (Contains(positions, kAiVoiceChangerPosition) &&
             !IsListed(PowerSaveFeature::kAIVoiceChanger)) {
    Append(PowerSaveFeature::kAIVoiceChanger);
  } else if (Contains(positions, kVoiceBeautyPosition) &&
             !IsListed(PowerSaveFeature::kVoiceBeauty)) {
    Append(PowerSaveFeature::kVoiceBeauty);
  }
}

void AudioPowerSaveController::Recover(int64_t now) {
  // The wait is measured from the last AI downgrade, not from the last recovery: 40 s for the
  // first recovery, 80 s for the second. recoveries_ is not reset, so waits lengthen for the life
  // of the controller.
  if (!downgraded_ || recoveries_ > kMaxRecoveryIndex ||
      now - last_downgrade_ms_ < recoveries_ * kRecoveryStepMs + kRecoveryStepMs) {
    return;
  }
  if (IsListed(PowerSaveFeature::kDspAins)) {
    if (environment_.ans_level() != kAiLevel)
      RemoveAll(PowerSaveFeature::kDspAins);
  } else if (IsListed(PowerSaveFeature::kDspAiec)) {
    if (environment_.aec_level() != kAiLevel)
      RemoveAll(PowerSaveFeature::kDspAiec);
  }
}

}  // namespace mirava
