// VoiceprintDenoiseTimelineProcessor (any mode but 0): leaves the audio
// alone, records a timeline of target and non-target stretches, and removes
// from each result the words spoken outside the target stretches. It needs
// the service's word timing ("word_info=1").
//
//   auto processor = VoiceprintDenoiseTimelineProcessor::Create();
//   processor->Start();
//   processor->Process(&frame, total_fed_ms);        // every frame
//   processor->FilterText(word_list, start, end, offset, stable, text, out);
//
// Threads: the recognizer's main queue; the timeline has its own lock.
// Ownership: the processor owns its engine.
// Errors: none. A result without words gives an empty text; one that no
// stretch of the timeline overlaps keeps its text (FilterText answers false).
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_DENOISE_TIMELINE_PROCESSOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_DENOISE_TIMELINE_PROCESSOR_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "sdk/extensions/voiceprint_denoise/impl/timeline_word_filter.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

namespace mirava {
class AudioFormatConverter;
}  // namespace mirava

namespace sonaric {

class SpeakerVerificationEngine;

class VoiceprintDenoiseTimelineProcessor : public VoiceprintDenoiseProcessor {
 public:
  static std::shared_ptr<VoiceprintDenoiseTimelineProcessor> Create();

  // Creates the engine, which asks for the speaker model at once.
  VoiceprintDenoiseTimelineProcessor();
  ~VoiceprintDenoiseTimelineProcessor() override;

  void Start() override;
  void Stop() override;
  void SetConfig(const VoiceprintDenoiseConfig& config) override;
  bool NeedsWordInfo() override { return true; }
  void Process(mirava::AudioFrame* frame, int64_t time_ms) override;
  // Holds no audio: |frame| is emptied.
  void Drain(mirava::AudioFrame* frame) override;
  bool FilterText(const base::Value* word_list,
                  int32_t seg_start_ms,
                  int32_t seg_end_ms,
                  int32_t time_offset_ms,
                  bool stable,
                  const std::string& text,
                  std::string& out) override;

  // Records the engine's current decision for the audio at |t| ms of
  // input (the decision applies |t| less the engine's delay).
  void Label(int64_t t);
  // Label's second half: |is_target| from the timeline's end to |label_t|,
  // then the stretches more than 120 s older than that are dropped.
  void Record(int64_t label_t, bool is_target, float sim);

  SpeakerVerificationEngine* engine() const { return engine_.get(); }
  std::vector<TargetSegment> timeline();

 private:
  void Prune();

  std::shared_ptr<SpeakerVerificationEngine> engine_;
  std::unique_ptr<mirava::AudioFormatConverter> converter_;
  mirava::AudioFrame scratch_;
  std::mutex timeline_lock_;
  std::vector<TargetSegment> timeline_;
};

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_DENOISE_TIMELINE_PROCESSOR_H_
