// StereoContentDetector: tells whether a two-channel capture carries real
// stereo content, i.e. more than 5 s of consecutive frames each holding a
// sample pair whose channels differ by at least 501.
//
//   StereoContentDetector detector;
//   detector.Process(frame);               // every capture frame
//   decider.SetStereoStatus(detector.IsDetected());
//
// Threads: one thread at a time (the engine filter's). Errors: none; frames
// that are not 2-channel PCM are ignored.
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_STEREO_CONTENT_DETECTOR_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_STEREO_CONTENT_DETECTOR_H_

#include <stdint.h>

namespace mirava {

class AudioFrame;

class StereoContentDetector {
 public:
  void Process(const AudioFrame* frame);
  bool IsDetected() const { return detected_; }
  // Forgets both the detection and the running count (a new play route).
  void Reset();

 private:
  int64_t accumulated_us_ = 0;
  bool detected_ = false;
};

}  // namespace mirava

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_STEREO_CONTENT_DETECTOR_H_
