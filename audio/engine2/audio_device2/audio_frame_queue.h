// AudioFrameQueue: re-slices a stream of frames into frames of a requested
// byte size.
//
// The stream format (rate, channels, codec) is taken from the head frame
// whenever a push leaves exactly one frame queued. Popped frames carry
// rising timestamps: a frame stamped at most 99 ms at or below the previous
// one handed out is re-stamped previous + 1.
//
// Ownership: the queue owns the frames pushed into it and hands out owned
// frames. Threads: not synchronised; one thread uses it at a time.
// Errors: Push answers 0 when it rejects a frame, Pop answers null when it
// cannot give the requested bytes.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_QUEUE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/memory/byte_buffer.h"

namespace mirava {

class AudioFrameQueue {
 public:
  // Ten seconds of 48 kHz stereo int16.
  static constexpr int32_t kMaxQueuedBytes = 1920000;

  AudioFrameQueue();
  AudioFrameQueue(const AudioFrameQueue&) = delete;
  AudioFrameQueue& operator=(const AudioFrameQueue&) = delete;
  ~AudioFrameQueue();

  // Takes |frame| and answers its size, or answers 0 and drops it when it is
  // missing, has no rate or channel count, or would take the queue past
  // kMaxQueuedBytes.
  int32_t Push(std::unique_ptr<AudioFrame> frame);
  // The same with a copy of |frame|.
  int32_t PushCopy(const AudioFrame& frame);
  // A frame of exactly |n_bytes|, or null when |n_bytes| is 0, fewer bytes
  // are queued or no format is known.
  std::unique_ptr<AudioFrame> Pop(int32_t n_bytes);
  // Drops every frame and zeroes the totals.
  void Clear();

  int32_t total_bytes() const { return total_bytes_; }
  float total_duration_ms() const { return total_duration_ms_; }
  int32_t sample_rate() const { return sample_rate_; }
  int32_t channels() const { return channels_; }
  int32_t codec_type() const { return codec_type_; }
  size_t frame_count() const { return count_; }

 private:
  AudioFrame* head() const { return ring_[head_index_].get(); }
  std::unique_ptr<AudioFrame> RemoveHead();
  void Resize(size_t slots);

  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t codec_type_ = kAudioCodecPcm;
  // Bytes of the head frame not yet handed out.
  int32_t head_unread_ = 0;
  base::ByteBuffer scratch_;
  float total_duration_ms_ = 0.0f;
  int32_t total_bytes_ = 0;
  // Circular: |count_| frames from |head_index_|.
  std::vector<std::unique_ptr<AudioFrame>> ring_;
  size_t head_index_ = 0;
  size_t count_ = 0;
  uint32_t last_timestamp_ms_ = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_QUEUE_H_
