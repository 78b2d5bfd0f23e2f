#include "sdk/extensions/audio_zel_dsp/impl/stereo_content_detector.h"

#include <stdlib.h>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

namespace {

// Channels that differ by this much in one pair make a frame "stereo".
constexpr int32_t kStereoDifference = 501;
// Stereo frames in a row must last longer than this.
constexpr int64_t kStereoDurationUs = 5000000;

}  // namespace

void StereoContentDetector::Process(const AudioFrame* frame) {
  if (frame == nullptr || frame->channels() != 2 || frame->data() == nullptr ||
      frame->size() == 0 || detected_) {
    return;
  }
  const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
  const size_t pairs = frame->size() / (2 * sizeof(int16_t));
  for (size_t i = 0; i < pairs; ++i) {
    if (abs(samples[2 * i] - samples[2 * i + 1]) >= kStereoDifference) {
      accumulated_us_ += static_cast<int64_t>(frame->duration_ms()) * 1000;
      if (accumulated_us_ > kStereoDurationUs) {
        detected_ = true;
        accumulated_us_ = 0;
      }
      return;
    }
  }
  accumulated_us_ = 0;
}

void StereoContentDetector::Reset() {
  accumulated_us_ = 0;
  detected_ = false;
}

}  // namespace mirava
