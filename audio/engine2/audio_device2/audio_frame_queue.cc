/*
 * Accepts frames of varying size and hands out frames of the byte count the caller asks for, in
 * arrival order. Push appends to a ring that grows and shrinks with the load; Pop passes the head
 * frame through whole when it fits exactly, and otherwise copies bytes from one or more heads.
 * Between calls total_bytes_ equals head_unread_ plus the full sizes of the frames behind the
 * head, and Pop relies on that total before it reads.
 */
#include "audio/engine2/audio_device2/audio_frame_queue.h"

#include <algorithm>
#include <utility>

namespace mirava {
namespace {

constexpr size_t kMinRingSlots = 3;
// Timestamps of popped frames that lag the previous one by at most this much
// are treated as slicing jitter and moved past it.
constexpr int64_t kTimestampRepairWindowMs = 99;

// Milliseconds of |bytes| of int16 audio, as the queue's totals count them.
float BytesToMs(int64_t bytes, int32_t channels, int32_t sample_rate) {
  if (channels <= 0 || sample_rate <= 0)
    return 0.0f;
  return static_cast<float>(((bytes / channels) >> 1) * 1000) / static_cast<float>(sample_rate);
}

}  // namespace

AudioFrameQueue::AudioFrameQueue() = default;
AudioFrameQueue::~AudioFrameQueue() = default;

int32_t AudioFrameQueue::Push(std::unique_ptr<AudioFrame> frame) {
  if (!frame || frame->sample_rate() == 0 || frame->channels() == 0)
    return 0;
  // Kept in 64 bits so that the limit check below cannot overflow for a very large frame.
  const int64_t size = static_cast<int64_t>(frame->size());
  if (total_bytes_ + size > kMaxQueuedBytes)
    return 0;

  // Grows by a quarter, by one slot at least.
  if (count_ == ring_.size())
    Resize(std::max(kMinRingSlots, ring_.size() + std::max<size_t>(1, ring_.size() / 4)));
  AudioFrame* pushed = frame.get();
  // The modulus is never 0: an empty ring has count_ equal to its size, so the growth step above
  // has already made 3 slots. With 4 slots, head 2 and 2 frames queued, the new frame goes to slot
  // 0.
  ring_[(head_index_ + count_) % ring_.size()] = std::move(frame);
  ++count_;

  if (count_ == 1) {
    head_unread_ = static_cast<int32_t>(size);
    sample_rate_ = pushed->sample_rate();
    channels_ = pushed->channels();
    codec_type_ = pushed->codec_type();
  }
  total_duration_ms_ += BytesToMs(size, pushed->channels(), pushed->sample_rate());
  total_bytes_ += static_cast<int32_t>(size);
  return static_cast<int32_t>(size);
}

int32_t AudioFrameQueue::PushCopy(const AudioFrame& frame) {
  return Push(std::make_unique<AudioFrame>(frame));
}

std::unique_ptr<AudioFrame> AudioFrameQueue::Pop(int32_t n_bytes) {
  // Enough queued bytes also means that a head frame exists, and that the gathering loop below can
  // end with the full amount.
  if (n_bytes <= 0 || total_bytes_ < n_bytes || sample_rate_ == 0 || channels_ == 0)
    return nullptr;

  std::unique_ptr<AudioFrame> out;
  AudioFrame* first = head();
  const int32_t first_size = static_cast<int32_t>(first->size());
  // Only an untouched head may leave whole. It keeps its own properties, side infos and custom
  // data, which a re-sliced frame does not receive.
  if (first_size == n_bytes && head_unread_ == first_size) {
    out = RemoveHead();
    head_unread_ = count_ > 0 ? static_cast<int32_t>(head()->size()) : 0;
  } else {
    out = AudioFrame::AudioFramePcm(0, sample_rate_, channels_);
    out->set_volume(65535);
    const int32_t already_read = first_size - head_unread_;
    // A stamp of 0 counts as unset and gets no offset. Otherwise the stamp advances by what was
    // already read: 1920 bytes of 48 kHz stereo are 480 samples, so a head stamped 1000 yields
    // 1010.
    if (first->timestamp_ms() != 0) {
      const int32_t offset_ms =
          first->channels() > 0 && first->sample_rate() > 0
              ? static_cast<int32_t>(static_cast<int64_t>((already_read / first->channels()) >> 1) *
                                     1000 / first->sample_rate())
              : 0;
      out->set_timestamp_ms(first->timestamp_ms() + offset_ms);
    }
    // Strictly less, so that a request which uses up the head goes through the loop, where the
    // head is removed.
    if (n_bytes < head_unread_) {
      out->SetData(first->data() + already_read, static_cast<size_t>(n_bytes));
      head_unread_ -= n_bytes;
    } else {
      int32_t needed = n_bytes;
      // A request for 3000 bytes with 1000 unread in the head and 3840 in the next frame takes
      // 1000, drops the head, then takes 2000 and leaves 1840 unread.
      while (needed > 0 && count_ > 0) {
        AudioFrame* current = head();
        const int32_t take = std::min(needed, head_unread_);
        const size_t read = current->size() - static_cast<size_t>(head_unread_);
        if (take > 0)
          scratch_.AppendData(current->data() + read, static_cast<size_t>(take));
        needed -= take;
        head_unread_ -= take;
        // Also true for a frame queued with no payload, which is dropped here so that the loop
        // moves on.
        if (head_unread_ == 0) {
          RemoveHead();
          head_unread_ = count_ > 0 ? static_cast<int32_t>(head()->size()) : 0;
        }
      }
      out->SetData(scratch_.data(), scratch_.size());
      scratch_.Clear();
    }
  }

  total_duration_ms_ -= BytesToMs(n_bytes, channels_, sample_rate_);
  total_bytes_ -= n_bytes;

  // Compared in 64 bits. After 1010, a stamp of 1005 becomes 1011, while 900 lies 110 ms back,
  // stays as it is and becomes the new reference.
  const int64_t last = last_timestamp_ms_;
  const int64_t stamp = out->timestamp_ms();
  if (last >= stamp && last - stamp <= kTimestampRepairWindowMs)
    out->set_timestamp_ms(static_cast<int32_t>(last + 1));
  last_timestamp_ms_ = static_cast<uint32_t>(out->timestamp_ms());
  return out;
}

// The format, the last timestamp and the ring's slots survive; the next accepted push sets the
// format again.
void AudioFrameQueue::Clear() {
  for (size_t i = 0; i < count_; ++i)
    ring_[(head_index_ + i) % ring_.size()].reset();
  head_index_ = 0;
  count_ = 0;
  head_unread_ = 0;
  total_bytes_ = 0;
  total_duration_ms_ = 0.0f;
}

// Needs a queued frame. The caller must then update head_unread_ and the totals. The ring halves
// once it is less than half full: 8 slots with 3 frames left become 4.
std::unique_ptr<AudioFrame> AudioFrameQueue::RemoveHead() {
  std::unique_ptr<AudioFrame> frame = std::move(ring_[head_index_]);
  head_index_ = (head_index_ + 1) % ring_.size();
  --count_;
  if (ring_.size() > kMinRingSlots && count_ < ring_.size() / 2)
    Resize(std::max(kMinRingSlots, ring_.size() / 2));
  return frame;
}

// |slots| must be at least count_. Frames are moved in queue order to the front, hence the head
// index of 0; only the owning pointers move, so raw pointers to frames stay valid.
void AudioFrameQueue::Resize(size_t slots) {
  std::vector<std::unique_ptr<AudioFrame>> resized(slots);
  for (size_t i = 0; i < count_; ++i)
    resized[i] = std::move(ring_[(head_index_ + i) % ring_.size()]);
  ring_.swap(resized);
  head_index_ = 0;
}

}  // namespace mirava
