/*
 * Regroups PCM input of arbitrary length into queued frames of one fixed duration. Both push
 * methods end in Push, which first tops up the partial frame left by earlier input, then cuts
 * whole chunks straight from the caller's buffer and keeps the remainder as the new partial.
 * Properties are merged by duration where inputs share a frame and copied where a chunk comes from
 * one input. Pop hands out completed frames only, so a tail shorter than a chunk stays until more
 * audio arrives or Clear drops it.
 */
#include "audio/engine2/io_service/frame_slicer.h"

#include <string.h>

#include <utility>

namespace mirava {
namespace {

// Milliseconds of |bytes| of int16 audio.
float BytesToMs(size_t bytes, int32_t sample_rate, int32_t channels) {
  if (sample_rate <= 0 || channels <= 0)
    return 0.0f;
  // For 1920 bytes of stereo at 48000 Hz: 1920 / 2 = 960, halved to 480 samples per channel, and
  // 480 * 1000 / 48000 = 10 ms.
  return static_cast<float>(((bytes / static_cast<size_t>(channels)) >> 1) * 1000) /
         static_cast<float>(sample_rate);
}

FrameProps PropsOf(const AudioFrame& frame) {
  FrameProps props;
  props.voice_probability = frame.voice_probability(nullptr);
  props.volume = static_cast<int16_t>(frame.volume());
  props.muted = frame.is_muted();
  props.pts_ms = frame.pts_ms();
  props.music_detect_result = frame.music_detect_result();
  props.custom_data = frame.custom_data();
  return props;
}

// |a| covers |da| ms, |b| the following |db| ms.
FrameProps MergeProps(const FrameProps& a, float da, const FrameProps& b, float db) {
  FrameProps merged;
  const float dt = da + db;
  // With no duration there is nothing to weight by, so the later input decides.
  if (dt <= 0.0f) {
    merged.volume = b.volume;
    merged.voice_probability = b.voice_probability;
    merged.muted = b.muted;
    return merged;
  }
  // For 10 ms at volume 100 followed by 30 ms at 200: 200 * 30 / 40 + 100 * 10 / 40 = 175. An
  // empty partial has da = 0 and so adds nothing.
  merged.volume = static_cast<int16_t>(b.volume * db / dt + a.volume * da / dt);
  merged.voice_probability = db * b.voice_probability / dt + da * a.voice_probability / dt;
  // Differing flags give true, so one muted part mutes the whole frame.
  merged.muted = a.muted == b.muted ? a.muted : true;
  return merged;
}

// Call it after the samples have been placed in the frame, because muting works on the bytes that
// are there.
void ApplyProps(const FrameProps& props, AudioFrame* frame) {
  frame->set_volume(props.volume);
  if (props.muted) {
    // Mute acts once per frame; bytes appended after it would stay audible
    // in a frame marked muted.
    if (frame->is_muted() && frame->size() > 0)
      memset(frame->MutableData(), 0, frame->size());
    frame->Mute();
  }
  frame->set_voice_probability(props.voice_probability);
  frame->set_pts_ms(props.pts_ms);
  frame->set_music_detect_result(props.music_detect_result);
  if (!props.custom_data.empty())
    frame->SetCustomData(props.custom_data.data(), props.custom_data.size());
}

}  // namespace

FrameSlicer::FrameSlicer(int32_t chunk_ms, AudioTimestampCorrectionTool::Clock clock)
    : chunk_ms_(chunk_ms),
      timestamp_tool_(AudioTimestampCorrectionTool::kDataLengthCorrectedByPts, std::move(clock)) {}

FrameSlicer::~FrameSlicer() = default;

void FrameSlicer::PushPcm(const uint8_t* data,
                          size_t length,
                          int32_t sample_rate,
                          int32_t channels,
                          uint32_t timestamp_ms) {
  Push(data, length, sample_rate, channels, timestamp_ms, FrameProps());
}

void FrameSlicer::PushFrame(const AudioFrame& frame) {
  Push(frame.data(), frame.size(), frame.sample_rate(), frame.channels(),
       static_cast<uint32_t>(frame.timestamp_ms()), PropsOf(frame));
}

std::shared_ptr<AudioFrame> FrameSlicer::Pop() {
  if (frames_.empty())
    return nullptr;
  std::shared_ptr<AudioFrame> frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

// Two queued frames of 20 ms and a 5 ms partial give 45; a fraction of a millisecond is cut off.
int32_t FrameSlicer::GetBufferedMs() const {
  float buffered = static_cast<float>(chunk_ms_) * static_cast<float>(frames_.size());
  if (partial_)
    buffered += partial_->duration_ms();
  return static_cast<int32_t>(buffered);
}

void FrameSlicer::Clear() {
  if (partial_)
    partial_->Clear();
  frames_.clear();
  timestamp_tool_.Reset();
}

// A nonzero timestamp is used unchanged, so all frames completed by one push share it. Zero asks
// the tool, once per completed frame, passing the size of a full chunk.
uint32_t FrameSlicer::StampFor(uint32_t timestamp_ms, size_t chunk_bytes) {
  return timestamp_ms != 0 ? timestamp_ms
                           : timestamp_tool_.NextTimestamp(static_cast<int32_t>(chunk_bytes));
}

void FrameSlicer::CutChunks(const uint8_t* data,
                            size_t count,
                            size_t chunk_bytes,
                            int32_t sample_rate,
                            int32_t channels,
                            uint32_t timestamp_ms,
                            const FrameProps& props) {
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<AudioFrame> frame =
        AudioFrame::AudioFramePcm(chunk_bytes, sample_rate, channels);
    frame->set_timestamp_ms(static_cast<int32_t>(StampFor(timestamp_ms, chunk_bytes)));
    frame->SetData(data + i * chunk_bytes, chunk_bytes);
    ApplyProps(props, frame.get());
    frames_.push_back(std::move(frame));
  }
}

void FrameSlicer::Push(const uint8_t* data,
                       size_t length,
                       int32_t sample_rate,
                       int32_t channels,
                       uint32_t timestamp_ms,
                       const FrameProps& props) {
  if (sample_rate <= 0 || channels <= 0 || chunk_ms_ <= 0)
    return;
  // Whole sample frames per chunk, whatever the rate and channel count.
  const int64_t frames_per_chunk = static_cast<int64_t>(sample_rate) * chunk_ms_ / 1000;
  // Samples per channel are truncated before the multiplication, so a chunk ends on a sample frame
  // boundary: 20 ms at 44100 Hz stereo is 882 * 2 * 2 = 3528 bytes, and at 11025 Hz mono 220 * 2 =
  // 440.
  const size_t chunk_bytes = static_cast<size_t>(frames_per_chunk * channels * 2);
  if (chunk_bytes == 0)
    return;
  timestamp_tool_.SetFormat(sample_rate, channels, static_cast<int32_t>(chunk_bytes));
  if (length > 0 && !data)
    return;

  const bool partial_empty = !partial_ || partial_->size() == 0;
  // With nothing held and only whole chunks in the input, no partial frame is needed. A length of
  // zero also comes here when nothing is held, and cuts no frames.
  if (partial_empty && length % chunk_bytes == 0) {
    CutChunks(data, length / chunk_bytes, chunk_bytes, sample_rate, channels, timestamp_ms, props);
    return;
  }
  // An emptied partial frame (after Clear or a fast-path push) starts over,
  // so that no property of earlier audio carries into new frames.
  if (partial_empty || partial_->sample_rate() != sample_rate || partial_->channels() != channels) {
    // Bytes held in another format are dropped here, as one frame cannot carry two formats.
    partial_ = AudioFrame::AudioFramePcm(chunk_bytes, sample_rate, channels);
  }

  const size_t held = partial_->size();
  // Read before appending; afterwards the duration would include the new bytes and skew the
  // weights.
  const float held_ms = partial_->duration_ms();
  if (held + length < chunk_bytes) {
    partial_->mutable_data_buffer().AppendData(data, length);
    const FrameProps merged =
        MergeProps(PropsOf(*partial_), held_ms, props, BytesToMs(length, sample_rate, channels));
    ApplyProps(merged, partial_.get());
    // Provisional: the push that completes the chunk replaces it through StampFor.
    partial_->set_timestamp_ms(static_cast<int32_t>(timestamp_ms));
    return;
  }

  // With 3840-byte chunks, 1000 bytes held and 9000 arriving, fill is 2840; of the remaining 6160
  // bytes one chunk is cut and 2320 become the new partial.
  const size_t fill = chunk_bytes - held;
  partial_->mutable_data_buffer().AppendData(data, fill);
  partial_->set_timestamp_ms(static_cast<int32_t>(StampFor(timestamp_ms, chunk_bytes)));
  const FrameProps merged =
      MergeProps(PropsOf(*partial_), held_ms, props, BytesToMs(fill, sample_rate, channels));
  ApplyProps(merged, partial_.get());
  // Moving leaves partial_ null, so when there is no remainder the next push begins without held
  // audio.
  frames_.push_back(std::move(partial_));

  const uint8_t* rest = data + fill;
  const size_t rest_length = length - fill;
  CutChunks(rest, rest_length / chunk_bytes, chunk_bytes, sample_rate, channels, timestamp_ms,
            props);
  const size_t remainder = rest_length % chunk_bytes;
  if (remainder > 0) {
    partial_ = AudioFrame::AudioFramePcm(chunk_bytes, sample_rate, channels);
    partial_->SetData(rest + rest_length - remainder, remainder);
    ApplyProps(props, partial_.get());
  }
}

std::shared_ptr<FrameSlicer> CreateFrameSlicer(int32_t chunk_ms) {
  return std::make_shared<FrameSlicer>(chunk_ms);
}

}  // namespace mirava
