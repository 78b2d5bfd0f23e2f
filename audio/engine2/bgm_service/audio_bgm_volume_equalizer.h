// AudioBgmVolumeEqualizer: the optional loudness equaliser of background
// music. It runs the DSP library's adaptive gain control at strength 0 on
// long music files (a ZelAudioEnhance instance, src/zel_audio_enhance.h), so
// that their loudest passages settle between -12 and -9 dBFS within the
// controller's reach of +4 to -6 dB; the gain rises only while the
// instance's classic voice detector hears a voice-like signal, and falls
// whenever the peaks pass the target. The service makes one while
// equalisation is enabled and hands it, shared, to every source; all sources
// of a service therefore share one instance and one gain state.
//
//   auto equalizer = std::make_shared<AudioBgmVolumeEqualizer>();
//   equalizer->ResetState();      // when a source hands its first frame out
//   equalizer->Process(frame);    // every 20 ms frame written, in place
//
// Threads: the playout thread that serves the sources; the instance is made
// there on first use. Calls are serialised by a lock.
// Ownership: the instance lives until the last reference to the equaliser
// goes.
// Errors: none; frames the instance does not take (other than 20 ms, mono
// or stereo at 16, 32, 44.1 or 48 kHz) pass unchanged.
//
// Departures from the documented behaviour:
// - A lock. Described: the instance is used on the playout thread that
//   serves the source, without a lock. Here every call takes the
//   equaliser's lock, and frames that are not PCM or hold no data pass
//   unchanged. Why: all sources of a service share the instance, and
//   different sources are read by different threads (the mixer's render
//   and cache threads, the denoise player's reader): one DSP instance was
//   used from two threads at once.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_VOLUME_EQUALIZER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_VOLUME_EQUALIZER_H_

#include <memory>
#include <mutex>

#include "audio/engine2/audio_device2/audio_frame.h"

struct ZelAudioEnhance;

namespace mirava {

class AudioBgmVolumeEqualizer {
 public:
  AudioBgmVolumeEqualizer();
  ~AudioBgmVolumeEqualizer();
  AudioBgmVolumeEqualizer(const AudioBgmVolumeEqualizer&) = delete;
  AudioBgmVolumeEqualizer& operator=(const AudioBgmVolumeEqualizer&) = delete;

  // Nothing for null. The first frame makes the instance ("create dsp
  // handle.") and sets its gain control; then the frame's samples are
  // equalised in place.
  void Process(const std::shared_ptr<AudioFrame>& frame);
  // With an instance: "reset state." and the gain starts over; else nothing.
  void ResetState();

 private:
  std::mutex lock_;
  // Empty until the first frame; freed with ZelAudioEnhance_Free.
  std::shared_ptr<ZelAudioEnhance> handle_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_VOLUME_EQUALIZER_H_
