// AudioPowerSaveController: switches costly capture processing off, one
// feature at a time, while the capture preprocessor falls behind, and the AI
// echo canceller and noise suppressor back on once it has caught up. It only
// keeps the list of downgraded features; the preprocessor tells the record
// filters about every change of the list.
//
//   AudioPowerSaveController controller;
//   std::vector<int32_t> features = controller.Check(backlog_ms, {1, 4});
//
// Threads: used only on the preprocessing queue; no lock of its own.
// Ownership: owned by the capture preprocessor, made on its first capture
// frame and dropped by its Reset.
// Errors: none; with bit 1 of "Mirava.Audio.common.restart.unhealthy.device.enabled"
// clear, Check always answers an empty list.
#ifndef AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_POWER_SAVE_CONTROLLER_H_
#define AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_POWER_SAVE_CONTROLLER_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_properties.h"

namespace mirava {

enum class PowerSaveFeature : int32_t {
  kHowlingProcess = 0,
  kDspAiec = 1,
  kSceneDetect = 2,
  kMusicDetect = 3,
  kDspAins = 4,
  kAIVoiceChanger = 5,
  kVoiceBeauty = 6,
};

// "kHowlingProcess" ...; other values "PowerSaveFeature::UN_DEF(<n>)".
std::string PowerSaveFeatureToString(int32_t feature);

// "Mirava.Audio.common.adaptive.ans.mode" (default 0).
int32_t GetAdaptiveAnsMode();
// Bit 1 (value 2) of the adaptive ANS mode.
bool IsAdaptiveAnsSceneDetectEnabled();

class AudioPowerSaveController : public AudioPropertiesHolder {
 public:
  // Record-filter positions the controller knows.
  static constexpr int32_t kDspFilterPosition = 1;
  static constexpr int32_t kHowlingFilterPosition = 4;
  static constexpr int32_t kVoiceBeautyPosition = 7;
  static constexpr int32_t kAiVoiceChangerPosition = 8;
  // The DSP's AEC and ANS level at which the AI variants run.
  static constexpr int32_t kAiLevel = 120;

  struct Environment {
    std::function<int64_t()> now_ms;
    // "Mirava.Audio.common.restart.unhealthy.device.enabled", default 1.
    std::function<int32_t()> restart_switch;
    std::function<int32_t()> adaptive_ans_mode;
    // AEC and ANS levels (I/O slots 1 and 2); absent reads as 0.
    std::function<int32_t()> aec_level;
    std::function<int32_t()> ans_level;
  };
  static Environment DefaultEnvironment(AudioPropertiesHolder* holder);

  AudioPowerSaveController();
  explicit AudioPowerSaveController(Environment environment);
  AudioPowerSaveController(const AudioPowerSaveController&) = delete;
  AudioPowerSaveController& operator=(const AudioPowerSaveController&) = delete;

  // |backlog_ms|: raw capture queued in the capture track; |positions|: the
  // record filters present. Returns the features to treat as downgraded.
  std::vector<int32_t> Check(int32_t backlog_ms, const std::vector<int32_t>& positions);

 private:
  bool IsListed(PowerSaveFeature feature) const;
  void Downgrade(int64_t now, const std::vector<int32_t>& positions);
  void Recover(int64_t now);
  void Append(PowerSaveFeature feature);
  void RemoveAll(PowerSaveFeature feature);

  Environment environment_;
  // Downgraded features, in the order they were downgraded.
  std::vector<int32_t> features_;
  bool check_started_ = false;
  int64_t last_check_ms_ = 0;
  const int64_t created_ms_;
  bool downgrade_started_ = false;
  int64_t last_downgrade_attempt_ms_ = 0;
  // Set by the first downgrade of kDspAiec or kDspAins.
  bool downgraded_ = false;
  int64_t last_downgrade_ms_ = 0;
  int32_t recoveries_ = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_POWER_SAVE_CONTROLLER_H_
