// VoiceprintDenoiseRealtimeProcessor (mode 0): delays the recognizer's audio
// by half an inference window plus one inference period (600 ms with the
// defaults) and silences it wherever the target speaker is not detected, so
// that each decision applies to the audio in the middle of the window that
// produced it.
//
//   auto processor = std::make_shared<VoiceprintDenoiseRealtimeProcessor>();
//   processor->SetConfig(config);
//   processor->Start();
//   processor->Process(&frame, total_fed_ms);   // every frame, in place
//   processor->Drain(&tail);                     // at the end: the last 600 ms
//   processor->Stop();
//
// Threads: the recognizer's main queue; the engine's model report arrives on
// the model file manager's thread (speaker_verification_engine.h).
// Ownership: the processor owns its engine (shared with the model file
// manager's weak reference) and its delay line.
// Errors: none; without a model the audio passes delayed and unchanged.
//
// Departure from the documented behaviour: the delay line was rebuilt only
// when the sample rate changes. Here a channel change at the same rate
// rebuilds it too. Why: stereo bytes were otherwise read out as mono, or
// the reverse.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_DENOISE_REALTIME_PROCESSOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_DENOISE_REALTIME_PROCESSOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

namespace mirava {
class AudioFormatConverter;
class RingBuffer;
}  // namespace mirava

namespace sonaric {

class SpeakerVerificationEngine;

class VoiceprintDenoiseRealtimeProcessor : public VoiceprintDenoiseProcessor {
 public:
  // Creates the engine, which asks for the speaker model at once.
  VoiceprintDenoiseRealtimeProcessor();
  ~VoiceprintDenoiseRealtimeProcessor() override;

  void Start() override;
  void Stop() override;
  void SetConfig(const VoiceprintDenoiseConfig& config) override;
  bool NeedsWordInfo() override { return false; }
  void Process(mirava::AudioFrame* frame, int64_t time_ms) override;
  // The delay line's content (the zeros it started with, while the stream
  // was shorter than the delay), as it is or silenced, by the current
  // decision; the line is dropped.
  void Drain(mirava::AudioFrame* frame) override;
  // The text stays as it is.
  bool FilterText(const base::Value* word_list,
                  int32_t seg_start_ms,
                  int32_t seg_end_ms,
                  int32_t time_offset_ms,
                  bool stable,
                  const std::string& text,
                  std::string& out) override;

  SpeakerVerificationEngine* engine() const { return engine_.get(); }

 private:
  std::shared_ptr<SpeakerVerificationEngine> engine_;
  std::unique_ptr<mirava::RingBuffer> delay_;
  int32_t delay_samples_ = 0;
  int32_t last_rate_ = 0;
  int32_t last_channels_ = 0;
  std::unique_ptr<mirava::AudioFormatConverter> converter_;
  mirava::AudioFrame scratch_;
  bool last_is_target_ = true;
};

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_DENOISE_REALTIME_PROCESSOR_H_
