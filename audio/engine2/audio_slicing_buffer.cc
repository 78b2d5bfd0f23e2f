/*
 * Collects pushed PCM in one byte vector and cuts reads of a requested length from its front. The
 * first frame pushed sets the format, from which the byte limit and the read sizes follow.
 */
#include "audio/engine2/audio_slicing_buffer.h"

#include "audio/engine2/audio_device2/audio_frame.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

int32_t AudioSlicingBuffer::BufferedMs() const {
  if (sample_rate_ == 0 || channels_ == 0)
    return 0;
  // Samples per channel: 640 bytes of 16000 Hz mono are 320 samples, hence 20 ms.
  const int64_t samples = static_cast<int64_t>(bytes_.size()) / channels_ / 2;
  return static_cast<int32_t>(static_cast<double>(samples * 1000) / sample_rate_);
}

void AudioSlicingBuffer::Push(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame || frame->duration_ms() == 0)
    return;
  if (frame->sample_rate() != sample_rate_ || frame->channels() != channels_) {
    bytes_.clear();
    sample_rate_ = frame->sample_rate();
    channels_ = frame->channels();
    // 40 ms: a read of up to 20 ms plus the rest of the frame it refilled.
    limit_bytes_ = static_cast<int64_t>(channels_) * (sample_rate_ / 25) * 2;
  }
  bytes_.insert(bytes_.end(), frame->data(), frame->data() + frame->size());
  // At 48000 Hz stereo the limit is 2 * 1920 * 2 = 7680 bytes.
  if (static_cast<int64_t>(bytes_.size()) > limit_bytes_) {
    const size_t excess = bytes_.size() - static_cast<size_t>(limit_bytes_);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(excess));
    LogPrintf(0, "audio/engine2/audio_slicing_buffer", __LINE__,
              "Slicing buffer is full, need shrink(bytes) %zu", excess);
  }
}

std::shared_ptr<AudioFrame> AudioSlicingBuffer::Read(int32_t ms) {
  if (sample_rate_ == 0 || channels_ == 0 || ms <= 0)
    return nullptr;
  // Multiplies before dividing to keep precision: 10 ms at 44100 Hz are 441 samples per channel,
  // or 1764 bytes in stereo.
  const size_t size = static_cast<size_t>(channels_) *
                      static_cast<size_t>(static_cast<int64_t>(ms) * sample_rate_ / 1000) * 2;
  if (size == 0 || bytes_.size() < size)
    return nullptr;
  std::shared_ptr<AudioFrame> frame = AudioFrame::AudioFramePcm(size, sample_rate_, channels_);
  frame->SetData(bytes_.data(), size);
  // Consumed only after a successful copy; a read that falls short leaves the bytes for later.
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size));
  return frame;
}

void AudioSlicingBuffer::Reset() {
  sample_rate_ = 0;
  channels_ = 0;
  limit_bytes_ = 0;
  bytes_.clear();
}

}  // namespace mirava
