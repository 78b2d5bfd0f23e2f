// Frames of 16-bit samples for the audio engine's tests. Test-only.
#ifndef TESTS_AUDIO_ENGINE2_AUDIO_FRAME_TEST_SUPPORT_H_
#define TESTS_AUDIO_ENGINE2_AUDIO_FRAME_TEST_SUPPORT_H_

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {
namespace audio_test {

// The frame's payload read as interleaved 16-bit samples.
inline std::vector<int16_t> SamplesOf(const AudioFrame& frame) {
  std::vector<int16_t> samples(frame.size() / sizeof(int16_t));
  if (!samples.empty())
    memcpy(samples.data(), frame.data(), samples.size() * sizeof(int16_t));
  return samples;
}

// A PCM frame holding |samples| at |rate| with |channels|.
inline std::unique_ptr<AudioFrame> FrameWith(const std::vector<int16_t>& samples,
                                             int32_t rate,
                                             int32_t channels) {
  auto frame = AudioFrame::AudioFramePcm(samples.size() * sizeof(int16_t), rate, channels);
  frame->SetData(samples.data(), samples.size() * sizeof(int16_t));
  return frame;
}

}  // namespace audio_test
}  // namespace mirava

#endif  // TESTS_AUDIO_ENGINE2_AUDIO_FRAME_TEST_SUPPORT_H_
