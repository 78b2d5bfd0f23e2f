// SpeakerVerificationEngine: decides, for a stream of 16 kHz mono audio,
// whether the current speaker is the target speaker.
//
//   std::shared_ptr<SpeakerVerificationEngine> engine =
//       SpeakerVerificationEngine::Create();   // asks for the speaker model
//   engine->SetConfig(config);
//   engine->StartDetection();
//   for each 20 ms piece: engine->Switch(samples, count); engine->is_target();
//   engine->StopDetection();
//
// A window of the latest infer_window_size_ms of audio is turned into a
// speaker embedding every infer_frame_counter pieces and compared with the
// enrolled voiceprints (cosine similarity); the decision switches with
// hysteresis (MatchState). Voiceprints come from the WAV files named in the
// settings, or, when none are named, from the first stretch of speech heard
// (auto-enrolment, voiced 20 ms frames only); a second voiceprint is learned
// from high-confidence speech. Until a voiceprint exists the decision is
// target (fail-open), and so it stays when the model cannot be had.
//
// Threads: SetConfig, GetConfig, StartDetection, StopDetection, Switch and
// the readers run on one sequence (the recognizer's main queue);
// OnModelFileCompleted arrives on the model file manager's thread.
// Ownership: shared; the model file manager holds it weakly.
// Errors: none are returned; failures are logged and leave the decision as
// it was (see Switch).
//
// Departures from the documented behaviour:
// - Setting limits. Described: SetConfig clamps only the auto-enrolment
//   length; the config centre's window is value x 100 ms. Here SetConfig
//   also holds infer_frame_counter to 1..500, and a window from either
//   source above 10000 ms is held there (the centre's value saturated
//   before the multiplication, its hold logged once per value). Why: a
//   counter below 1 never inferred, value x 100 overflowed int32, and the
//   window's ring (32 bytes per ms) cannot be had beyond a few minutes.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_VERIFICATION_ENGINE_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_VERIFICATION_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

namespace mirava {
class RingBuffer;
}  // namespace mirava

struct WebRtcVadInst;

namespace sonaric {

class SpeakerEmbeddingExtractor;

// The decision with hysteresis: a switch needs |to_target| (|to_non_target|)
// candidates in a row for the other side; entering the target needs a
// similarity of |enter|, staying needs |exit|.
struct MatchState {
  bool is_target = false;
  int32_t direction = 0;
  int32_t count = 0;

  bool Update(int32_t to_target, int32_t to_non_target, float sim, float enter, float exit);
};

// -1 when the lengths differ or |a| is empty; 0 when a norm product is
// below 1e-8.
float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
// |v| over its norm; empty when |v| is empty or its norm is below 1e-8.
std::vector<float> L2Normalize(const std::vector<float>& v);

class SpeakerVerificationEngine : public ModelFileListener {
 public:
  // A new engine that has asked the model file manager for the speaker
  // model (kModelAiSpeakerVerification); while model files are off it asks
  // for none and never has a model.
  static std::shared_ptr<SpeakerVerificationEngine> Create();

  SpeakerVerificationEngine();
  ~SpeakerVerificationEngine() override;
  SpeakerVerificationEngine(const SpeakerVerificationEngine&) = delete;
  SpeakerVerificationEngine& operator=(const SpeakerVerificationEngine&) = delete;

  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& folder,
                            const std::string& version) override;

  // Stores |config| with auto_enroll_duration_ms held to 8000..20000,
  // infer_window_size_ms to 10000 at most and infer_frame_counter to
  // 1..500 (a window below 1 stores "no processing").
  void SetConfig(const VoiceprintDenoiseConfig& config);
  // The stored settings with the config centre's window and threshold keys
  // applied (window value x 100 ms, threshold value / 100). A window beyond
  // 10000 ms is held there; a window below 100 ms (a value below 1) and a
  // threshold outside -1..1 are refused, the stored setting stays. Each
  // such value is logged once.
  VoiceprintDenoiseConfig GetConfig();

  void StartDetection();
  void StopDetection();
  // Feeds 16 kHz mono audio; true when an embedding was computed.
  bool Switch(const int16_t* samples, size_t count);

  bool is_target() const { return is_target_; }
  float last_similarity() const { return last_similarity_; }
  // 1 while detecting, else 0.
  int32_t state() const { return state_; }
  // Primary voiceprints, and whether a second one exists.
  size_t voiceprint_count();
  bool has_second_voiceprint();

 private:
  void LazyInit(const VoiceprintDenoiseConfig& config);
  void ResetDetection(const VoiceprintDenoiseConfig& config);
  // True when an embedding was computed.
  bool Infer(const VoiceprintDenoiseConfig& config, size_t count);
  void LoadVoiceprints(const VoiceprintDenoiseConfig& config);
  void StartAutoEnroll(const VoiceprintDenoiseConfig& config);
  void ResetAutoEnroll();
  void CollectAutoEnroll(const int16_t* samples, size_t count);
  void AutoEnroll();
  void CollectSecondEnroll(const VoiceprintDenoiseConfig& config,
                           const std::vector<int16_t>& window,
                           size_t count,
                           float best);
  void SecondEnroll();
  void FreeVad();

  std::mutex paths_lock_;
  std::string param_path_;
  std::string bin_path_;
  std::atomic<bool> model_ready_{false};

  bool window_ready_ = false;
  bool extractor_init_tried_ = false;
  bool extractor_ready_ = false;
  bool voiceprints_loaded_ = false;

  int32_t state_ = 0;
  std::atomic<bool> reset_pending_{false};

  std::mutex config_lock_;
  VoiceprintDenoiseConfig config_;
  // The config centre's window value last logged as held.
  std::optional<int64_t> window_logged_;

  std::unique_ptr<SpeakerEmbeddingExtractor> extractor_;

  std::unique_ptr<mirava::RingBuffer> window_;
  int32_t window_samples_ = 0;
  int32_t piece_index_ = 0;

  bool is_target_ = true;
  float last_similarity_ = -1.0f;
  MatchState match_state_;

  std::mutex voiceprint_lock_;
  std::vector<std::vector<float>> voiceprints_;
  std::vector<float> second_voiceprint_;

  // Auto-enrolment.
  bool collecting_ = false;
  int32_t target_ms_ = 0;
  int32_t collected_ms_ = 0;
  std::vector<int16_t> pcm_;
  WebRtcVadInst* vad_ = nullptr;
  std::vector<int16_t> vad_pending_;

  // Second enrolment.
  int32_t second_ms_ = 0;
  std::vector<int16_t> second_pcm_;
};

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_VERIFICATION_ENGINE_H_
