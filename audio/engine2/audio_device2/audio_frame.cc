/*
 * Holds one block of audio together with its format, timing and analysis results, and defines what
 * a copy, a move, a mute and a clear do to each part. Buffers and plain properties are handled
 * apart: the copy and move members treat the buffers themselves and leave the rest to
 * CopyPropertiesFrom. Duration and sample count are derived from the payload size on each call for
 * PCM, so they follow a resize without any update.
 */
#include "audio/engine2/audio_device2/audio_frame.h"

#include <string.h>

#include <utility>

namespace mirava {

AudioFrame::AudioFrame() = default;

AudioFrame::AudioFrame(size_t capacity) {
  EnsureCapacity(capacity);
}

// static
std::unique_ptr<AudioFrame> AudioFrame::AudioFrameWithFormat(size_t capacity,
                                                             int32_t sample_rate,
                                                             int32_t channels,
                                                             int32_t codec_type) {
  auto frame = std::make_unique<AudioFrame>(capacity);
  frame->sample_rate_ = sample_rate;
  frame->channels_ = channels;
  frame->codec_type_ = codec_type;
  return frame;
}

// static
std::unique_ptr<AudioFrame> AudioFrame::AudioFramePcm(size_t capacity,
                                                      int32_t sample_rate,
                                                      int32_t channels) {
  return AudioFrameWithFormat(capacity, sample_rate, channels, kAudioCodecPcm);
}

// An empty source leaves the payload default-constructed, so room that was only reserved in the
// source is not carried over.
AudioFrame::AudioFrame(const AudioFrame& other)
    : custom_data_(other.custom_data_), aux_data_(other.aux_data_), side_infos_(other.side_infos_) {
  CopyPropertiesFrom(other);
  // The samples get storage of their own: the copy is usually processed in
  // place right away, and sharing would only defer the same copy.
  if (other.size() > 0)
    data_.SetData(other.data(), other.size());
}

AudioFrame& AudioFrame::operator=(const AudioFrame& other) {
  if (this == &other)
    return *this;
  CopyPropertiesFrom(other);
  custom_data_ = other.custom_data_;
  aux_data_ = other.aux_data_;
  side_infos_ = other.side_infos_;
  if (other.size() > 0)
    data_ = base::ByteBuffer(other.data(), other.size());
  else
    data_ = base::ByteBuffer();
  return *this;
}

AudioFrame::AudioFrame(AudioFrame&& other) noexcept
    : data_(std::move(other.data_)),
      custom_data_(std::move(other.custom_data_)),
      aux_data_(std::move(other.aux_data_)),
      side_infos_(std::move(other.side_infos_)) {
  // The properties are copied, not moved, so the emptied source still reports its old rate,
  // channels and muted flag.
  other.side_infos_.clear();
  CopyPropertiesFrom(other);
}

AudioFrame& AudioFrame::operator=(AudioFrame&& other) noexcept {
  // Without this check a self-move would reach the clear() below and lose the frame's own side
  // infos.
  if (this == &other)
    return *this;
  data_ = std::move(other.data_);
  custom_data_ = std::move(other.custom_data_);
  aux_data_ = std::move(other.aux_data_);
  side_infos_ = std::move(other.side_infos_);
  // The standard leaves a vector that was move-assigned from in an unspecified state; clearing it
  // makes the source's list certainly empty.
  other.side_infos_.clear();
  CopyPropertiesFrom(other);
  return *this;
}

AudioFrame::~AudioFrame() = default;

// A new property field must be added here, or copies and moves will silently drop it. The stored
// volume_ is copied rather than volume(), which would read 0 for a muted source.
void AudioFrame::CopyPropertiesFrom(const AudioFrame& other) {
  if (this == &other)
    return;
  reserved_flag_ = other.reserved_flag_;
  is_muted_ = other.is_muted_;
  codec_type_ = other.codec_type_;
  reserved_int_ = other.reserved_int_;
  volume_ = other.volume_;
  sample_rate_ = other.sample_rate_;
  channels_ = other.channels_;
  duration_ms_ = other.duration_ms_;
  timestamp_ms_ = other.timestamp_ms_;
  pts_ms_ = other.pts_ms_;
  voice_probability_ = other.voice_probability_;
  music_detect_result_ = other.music_detect_result_;
  reserved_flag2_ = other.reserved_flag2_;
}

void AudioFrame::SetData(const void* bytes, size_t n) {
  data_.SetData(bytes, n);
}

void AudioFrame::SetSize(size_t n) {
  data_.Resize(n);
}

void AudioFrame::EnsureCapacity(size_t n) {
  if (n > 0)
    data_.Reserve(n);
}

void AudioFrame::SetCustomData(const void* bytes, size_t n) {
  custom_data_ = base::ByteBuffer(static_cast<const uint8_t*>(bytes), n);
}

void AudioFrame::SetCustomDataBuffer(const base::ByteBuffer& buffer) {
  custom_data_ = buffer;
}

void AudioFrame::SetAuxDataBuffer(const base::ByteBuffer& buffer) {
  aux_data_ = buffer;
}

// The unmeasured value of -1 gives false, and a probability of 0.7 gives true.
float AudioFrame::voice_probability(bool* is_voice) const {
  if (is_voice)
    *is_voice = voice_probability_ > 0.69999f;
  return voice_probability_;
}

// For PCM the stored duration_ms_ is ignored. For example, 3840 bytes of stereo at 48000 Hz are
// 960 samples per channel, which gives 20 ms. The product is taken in 64 bits because a sample
// count above about 2.1 million times 1000 would overflow int32.
float AudioFrame::duration_ms() const {
  if (codec_type_ != kAudioCodecPcm)
    return duration_ms_;
  if (sample_rate_ <= 0)
    return 0.0f;
  return static_cast<float>(static_cast<int64_t>(samples_per_channel()) * 1000) /
         static_cast<float>(sample_rate_);
}

int32_t AudioFrame::samples_per_channel() const {
  // Guards the division, and keeps a negative count from turning into a huge size_t.
  if (channels_ <= 0)
    return 0;
  return static_cast<int32_t>((size() / static_cast<size_t>(channels_)) >> 1);
}

void AudioFrame::Mute() {
  if (is_muted_)
    return;
  if (size() > 0)
    memset(data_.MutableData(), 0, size());
  is_muted_ = true;
  volume_ = 0;
  voice_probability_ = kVoiceProbabilityUnmeasured;
}

void AudioFrame::Clear() {
  data_.Clear();
  custom_data_.Clear();
  side_infos_.clear();
}

}  // namespace mirava
