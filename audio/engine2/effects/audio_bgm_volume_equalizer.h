// AudioBgmVolumeEqualizer: the optional loudness equaliser of background
// music. It brings long music files toward one loudness, -14 LUFS (gain
// limited to -10..+30 dB, smoothed, followed by a peak limiter), so that
// quiet and loud files play alike. The service makes one while equalisation
// is enabled and hands it, shared, to every source; all sources of a service
// therefore share one gain state.
//
//   auto equalizer = std::make_shared<AudioBgmVolumeEqualizer>();
//   equalizer->ResetState();      // when a source hands its first frame out
//   equalizer->Process(frame);    // every 20 ms frame written, in place
//
// Threads: the playout thread that serves the sources; the gain state is
// made there on first use. Calls are serialised by a lock.
// Errors: none; frames of other than 20 ms, or not mono or stereo, or of a
// rate outside 8000..48000 Hz pass unchanged.
#ifndef AUDIO_ENGINE2_EFFECTS_AUDIO_BGM_VOLUME_EQUALIZER_H_
#define AUDIO_ENGINE2_EFFECTS_AUDIO_BGM_VOLUME_EQUALIZER_H_

#include <memory>
#include <mutex>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

namespace internal {
class LoudnessGainControl;
}  // namespace internal

class AudioBgmVolumeEqualizer {
 public:
  AudioBgmVolumeEqualizer();
  ~AudioBgmVolumeEqualizer();
  AudioBgmVolumeEqualizer(const AudioBgmVolumeEqualizer&) = delete;
  AudioBgmVolumeEqualizer& operator=(const AudioBgmVolumeEqualizer&) = delete;

  // Nothing for null. The first frame makes the gain state ("create dsp
  // handle."); then the frame's samples are equalised in place.
  void Process(const std::shared_ptr<AudioFrame>& frame);
  // With a gain state: "reset state." and the gain starts over; else nothing.
  void ResetState();

 private:
  std::mutex lock_;
  // Empty until the first frame.
  std::shared_ptr<internal::LoudnessGainControl> handle_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_EFFECTS_AUDIO_BGM_VOLUME_EQUALIZER_H_
