// AudioZelDspConfigDecider: turns the engine's device status and the audio
// configuration keys into one ZelDspConfig (levels, modes, AI models and
// processing options of the DSP). It first classifies the situation into a
// Scene, builds that scene's base configuration, adapts it to sound cards,
// then applies the remote overrides and the availability of the AI modules.
//
//   AudioZelDspConfigDecider decider;
//   ZelDspConfig config = decider.Decide(status);   // before every capture frame
//   decider.SetStereoStatus(detector.IsDetected());
//
// Threads: one thread at a time (the engine filter's, purpose 101).
// Configuration keys are read through the config centre on every Decide, so
// a remote change applies at the next frame.
// Errors: none; forced levels and style overrides out of range are ignored.
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_AUDIO_ZEL_DSP_CONFIG_DECIDER_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_AUDIO_ZEL_DSP_CONFIG_DECIDER_H_

#include <stdint.h>

#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"

namespace mirava {

enum class Scene : int32_t {
  kClose3A = 0,
  kDefault = 1,
  kSilence = 2,
  kHifi = 3,
  kKtv = 4,
  kAsr = 5,
};

// The DSP's soundcard (stereo echo cancellation) mode.
enum class ZelAdaptiveAecMode : int32_t {
  kDisabled = -1,
  kMono = 0,
  kStereo = 1,
};

enum class ZelAgcMode : int32_t {
  kAdaptive = 0,
  kFixed = 1,
  kEbuR128 = 2,
};

// Results of the DSP's adaptive noise-suppression scene detection.
enum class AdaptiveAnsScene : int32_t {
  kQuietIndoor = 0,
  kNoisyIndoor = 1,
  kQuietOutdoor = 2,
  kNoisyOutdoor = 3,
  kMusic = 4,
  kPureNoise = 5,
};

std::string SceneToString(int32_t scene);
std::string ZelAdaptiveAecModeToString(int32_t mode);
std::string ZelAgcModeToString(int32_t mode);
std::string AdaptiveAnsSceneToString(int32_t scene);

// One configuration of the engine's DSP. Levels: echo 0 off, 40 to 100
// classic, 120 AI; noise 0 off, 10 to 100 classic, 120 AI; gain 0 off, 100,
// 120.
struct ZelDspConfig {
  int32_t aec_level = 0;
  int32_t ans_level = 0;
  int32_t agc_level = 0;
  int32_t asd_mode = -1;           // music detection; -1 off
  int32_t adaptive_aec_mode = -1;  // ZelAdaptiveAecMode
  int32_t ains_style = 1;          // AinsStyle: which AI suppression model
  bool use_32k_process = false;    // cores at 32 kHz instead of 48 kHz
  int32_t linear_filter_type = 1;  // 0, 1 or 2
  bool enable_aec_beginning_mute = true;
  int32_t model_id = -1;  // AI echo model type
  int32_t agc_mode = 0;   // ZelAgcMode
  float far_field_threshold = -1.0f;
  bool enable_ains_weak_suppress = false;
  bool enable_audio_content_detect = false;  // adaptive suppression scenes
  int32_t kws_model_id = -1;                 // keyword spotting; -1 off

  // Every field equal, far_field_threshold within 1e-5.
  bool operator==(const ZelDspConfig& other) const;
  bool operator!=(const ZelDspConfig& other) const { return !(*this == other); }
};

class AudioZelDspConfigDecider {
 public:
  AudioZelDspConfigDecider() = default;
  AudioZelDspConfigDecider(const AudioZelDspConfigDecider&) = delete;
  AudioZelDspConfigDecider& operator=(const AudioZelDspConfigDecider&) = delete;

  ZelDspConfig Decide(const AudioDeviceStatus& status);
  // A Scene value: the scene of the last Decide (kDefault before).
  int32_t GetScene() const { return scene_; }
  // Whether the capture carries real stereo content.
  void SetStereoStatus(bool stereo);
  // The DSP's music result: 1 music, 0 other, anything else undetermined.
  void SetMusicDetectResult(float value);
  // The music result when the music report flag covers the decided route
  // (outside VoIP), else kUndetermined.
  MusicDetectResult GetReportedMusicResult() const;
  // An AdaptiveAnsScene value.
  void SetAdaptiveAnsSceneResult(int32_t result);

  static std::string ConfigToString(const ZelDspConfig& config);

 private:
  // The configuration keys of one Decide.
  struct Keys;

  int32_t DecideScene(const Keys& keys) const;
  ZelDspConfig BaseConfig(const Keys& keys) const;
  void ApplyHifiAdjustment(const Keys& keys, ZelDspConfig* config) const;
  void ApplySoundCardStep(const Keys& keys, ZelDspConfig* config) const;
  void ApplyOverrides(const Keys& keys, ZelDspConfig* config) const;
  void LogConfig(const Keys& keys, const ZelDspConfig& config) const;

  ZelDspConfig last_config_;
  AudioDeviceStatus last_status_;
  // The status the music report follows: the last decided one, once the
  // first Decide has run.
  bool music_gate_ready_ = false;
  AudioDeviceStatus music_gate_status_;
  int32_t scene_ = static_cast<int32_t>(Scene::kDefault);
  bool stereo_status_ = false;
  MusicDetectResult music_result_ = MusicDetectResult::kUndetermined;
  int32_t adaptive_ans_scene_ = -1;
};

}  // namespace mirava

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_AUDIO_ZEL_DSP_CONFIG_DECIDER_H_
