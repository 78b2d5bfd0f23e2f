// AudioSlicingBuffer: up to 40 ms of one format's PCM, from which reads of
// any duration are cut.
//
// Threads: no lock; the owning track calls it under its lock.
// Ownership: copies the bytes of pushed frames; reads return new frames.
// Errors: a null or empty push is ignored; a read that the buffer cannot
// fill returns null.
#ifndef AUDIO_ENGINE2_AUDIO_SLICING_BUFFER_H_
#define AUDIO_ENGINE2_AUDIO_SLICING_BUFFER_H_

#include <stdint.h>

#include <memory>
#include <vector>

namespace mirava {

class AudioFrame;

class AudioSlicingBuffer {
 public:
  // 0 without a format; else the whole milliseconds buffered.
  int32_t BufferedMs() const;
  bool empty() const { return bytes_.empty(); }
  // A frame of another rate or channel count discards what was buffered.
  // Beyond 40 ms the oldest bytes are dropped.
  void Push(const std::shared_ptr<AudioFrame>& frame);
  // A new frame with the first |ms| of audio (timestamp 0), or null when
  // fewer bytes are buffered.
  std::shared_ptr<AudioFrame> Read(int32_t ms);
  // Format 0/0, no bytes.
  void Reset();

 private:
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int64_t limit_bytes_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_SLICING_BUFFER_H_
