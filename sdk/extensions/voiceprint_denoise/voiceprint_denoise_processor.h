// The voiceprint filter's interface as the recognizer sees it: a processor
// that keeps recognition to one target speaker, either by silencing other
// speakers' audio (mode 0, impl/voiceprint_denoise_realtime_processor.h) or
// by dropping their words from results (any other mode,
// impl/voiceprint_denoise_timeline_processor.h).
//
//   std::shared_ptr<VoiceprintDenoiseProcessor> processor =
//       CreateVoiceprintDenoiseProcessor(mode);   // asks for the speaker model
//   processor->SetConfig(config); processor->Start();
//   per frame: processor->Process(&frame, total_fed_ms);
//   per result: processor->FilterText(...);
//   at the end of the stream: processor->Drain(&tail);  // send it too
//   processor->Stop();
//
// Drain is an addition to the interface as first described (start, stop,
// settings, word timing, frames, text): the realtime processor holds back
// the last half window and period of audio (600 ms with the defaults), and
// without a drain a stop lost that end of the user's speech.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "sdk/sonaric/asr/realtime_asr_result_assembler.h"

namespace mirava {
class AudioFrame;
}

namespace sonaric {

// Settings of the speaker verification behind the filter.
struct VoiceprintDenoiseConfig {
  // Similarity at or above which an inference speaks for the target.
  float target_threshold = 0.4f;
  // Inferences in a row needed to switch to / away from the target.
  int32_t confirm_frames_to_target = 1;
  int32_t confirm_frames_to_non_target = 6;
  // Audio window per inference, and one inference every this many 20 ms.
  int32_t infer_window_size_ms = 1000;
  int32_t infer_frame_counter = 5;
  // Enrolment WAV files separated by ';'; empty: auto-enrolment.
  std::string voiceprint_file_path;
  int32_t auto_enroll_duration_ms = 10000;
};

// Called on the recognizer's queue only. FilterText (from ResultTextFilter)
// may change a result's text.
class VoiceprintDenoiseProcessor : public ResultTextFilter {
 public:
  ~VoiceprintDenoiseProcessor() override = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void SetConfig(const VoiceprintDenoiseConfig& config) = 0;
  // True when results need the service's word timing ("word_info=1").
  virtual bool NeedsWordInfo() = 0;
  // |time_ms|: milliseconds of audio processed before this frame.
  virtual void Process(mirava::AudioFrame* frame, int64_t time_ms) = 0;
  // At the end of the stream (before Stop): the audio still held back,
  // through the current decision, into |frame| in the format of the frames
  // processed; nothing held then. An empty |frame| when nothing is held (the
  // timeline processor never holds any; neither does a processor not
  // started). A frame processed after a drain begins a new stream.
  virtual void Drain(mirava::AudioFrame* frame) = 0;
};

// The realtime processor for |mode| 0, the timeline processor otherwise.
std::shared_ptr<VoiceprintDenoiseProcessor> CreateVoiceprintDenoiseProcessor(int32_t mode);

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_
