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

namespace base {
class Value;
}

namespace mirava {
class AudioFrame;
}

namespace sonaric {

// Settings of the speaker verification behind the filter, each with the
// range in which it keeps its meaning (the bounds below). The recognizer
// holds an application's value outside its range at the nearest bound, or
// refuses it and keeps the value before, as each field says, with a
// warning; the engine's SetConfig holds the window, the period and the
// enrolment length for any other caller.
struct VoiceprintDenoiseConfig {
  // Similarity at or above which an inference speaks for the target. A
  // cosine similarity, -1 to 1: beyond 1 nothing would ever be the target,
  // below -1 everything; such a value is refused.
  float target_threshold = 0.4f;
  // Inferences in a row needed to switch to / away from the target; 1 at
  // least (fewer act as 1 and are held there).
  int32_t confirm_frames_to_target = 1;
  int32_t confirm_frames_to_non_target = 6;
  // Audio window per inference: 25 to 10000 ms. Longer is held at 10000;
  // shorter gives no embedding at all, and is refused.
  int32_t infer_window_size_ms = 1000;
  // One inference every this many 20 ms pieces: 1 to 500 (held).
  int32_t infer_frame_counter = 5;
  // Enrolment WAV files separated by ';'; empty: auto-enrolment.
  std::string voiceprint_file_path;
  // Speech to collect for auto-enrolment: 8000 to 20000 ms (held).
  int32_t auto_enroll_duration_ms = 10000;
};

inline constexpr float kMinTargetThreshold = -1.0f;
inline constexpr float kMaxTargetThreshold = 1.0f;
inline constexpr int32_t kMinConfirmFrames = 1;
// One filterbank frame (25 ms, 400 samples at 16 kHz): the extractor makes
// no embedding of less.
inline constexpr int32_t kMinInferWindowSizeMs = 25;
// The window sizes the window ring (32 bytes per ms) and the delay line: a
// stray value must not allocate gigabytes.
inline constexpr int32_t kMaxInferWindowSizeMs = 10000;
// The inference period divides the piece counter: 1 at least.
inline constexpr int32_t kMinInferFrameCounter = 1;
// 10 s, the longest window: the delay line (half a window plus one period,
// 15 s at most) then holds its whole delay at any rate and layout the
// converter gives (its ring takes 10 MiB, 54 s of 48 kHz stereo).
inline constexpr int32_t kMaxInferFrameCounter = 500;
inline constexpr int32_t kMinAutoEnrollDurationMs = 8000;
inline constexpr int32_t kMaxAutoEnrollDurationMs = 20000;

// Called on the recognizer's queue only.
class VoiceprintDenoiseProcessor {
 public:
  virtual ~VoiceprintDenoiseProcessor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void SetConfig(const VoiceprintDenoiseConfig& config) = 0;
  // True when results need the service's word timing ("word_info=1").
  virtual bool NeedsWordInfo() = 0;
  // |time_ms|: milliseconds of audio processed before this frame.
  virtual void Process(mirava::AudioFrame* frame, int64_t time_ms) = 0;
  // May change a result's text: |word_list| is the result's "word_list"
  // list or null; |seg_start_ms| and |seg_end_ms| are already on the
  // recognition's timeline; |out| arrives as a copy of |text|.
  virtual bool FilterText(const base::Value* word_list,
                          int32_t seg_start_ms,
                          int32_t seg_end_ms,
                          int32_t time_offset_ms,
                          bool stable,
                          const std::string& text,
                          std::string& out) = 0;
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
