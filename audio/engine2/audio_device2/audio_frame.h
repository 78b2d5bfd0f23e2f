// AudioFrame: the one unit of audio that the engine passes around.
//
// The payload is interleaved signed 16-bit little-endian PCM when the codec
// is kAudioCodecPcm (99); any other codec marks an encoded payload whose
// duration is stored rather than computed.
//
// Ownership: a frame has exactly one holder at a time, through
// std::unique_ptr<AudioFrame>. Copies are explicit (copy construction or
// assignment): they duplicate the samples, share |custom_data| and |aux_data|
// (reference-counted, copy-on-write), and copy the side-info list element by
// element (each element's bytes shared).
//
// Threads: not synchronised; one thread uses a frame at a time. Frames that
// share buffers may live on different threads, since every write to shared
// bytes copies them first (base::ByteBuffer).
//
// Errors: none are reported. A frame whose channel count or sample rate is 0
// has a duration and a per-channel sample count of 0.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "base/memory/byte_buffer.h"

namespace mirava {

// The codec code of interleaved int16 PCM.
inline constexpr int32_t kAudioCodecPcm = 99;

// voice_probability() before anything was measured.
inline constexpr float kVoiceProbabilityUnmeasured = -1.0f;

// Tagged side information. The type codes belong to the producers that
// attach it; the frame only carries it.
struct AudioSideInfo {
  int32_t type = 0;
  base::ByteBuffer data;
};

class AudioFrame {
 public:
  // Every property at its default: PCM codec, no format, no samples.
  AudioFrame();
  // The same with room for |capacity| payload bytes reserved (size stays 0).
  explicit AudioFrame(size_t capacity);

  // A frame of the given format with room for |capacity| bytes.
  static std::unique_ptr<AudioFrame> AudioFrameWithFormat(size_t capacity,
                                                          int32_t sample_rate,
                                                          int32_t channels,
                                                          int32_t codec_type);
  // The same with the PCM codec.
  static std::unique_ptr<AudioFrame> AudioFramePcm(size_t capacity,
                                                   int32_t sample_rate,
                                                   int32_t channels);

  // See the file comment for what a copy shares.
  AudioFrame(const AudioFrame& other);
  AudioFrame& operator=(const AudioFrame& other);
  // The buffers and side infos move (the source keeps empty ones); the
  // properties are copied.
  AudioFrame(AudioFrame&& other) noexcept;
  AudioFrame& operator=(AudioFrame&& other) noexcept;
  ~AudioFrame();

  // Copies every property (format, flags, timestamps, analysis results),
  // none of the buffers. Copying from itself does nothing.
  void CopyPropertiesFrom(const AudioFrame& other);

  // Payload. data() is null when the frame has no storage. MutableData()
  // makes shared storage the frame's own first (copy on write); null without
  // storage.
  const uint8_t* data() const { return data_.data(); }
  uint8_t* MutableData() { return data_.MutableData(); }
  const base::ByteBuffer& data_buffer() const { return data_; }
  base::ByteBuffer& mutable_data_buffer() { return data_; }
  size_t size() const { return data_.size(); }
  // Replaces the payload with a copy of |n| bytes.
  void SetData(const void* bytes, size_t n);
  // Sets the payload length, growing storage when needed. New bytes are not
  // cleared.
  void SetSize(size_t n);
  // Room for |n| payload bytes; the length is unchanged.
  void EnsureCapacity(size_t n);

  // Bytes a producer attaches for its consumer.
  const base::ByteBuffer& custom_data() const { return custom_data_; }
  void SetCustomData(const void* bytes, size_t n);           // copies
  void SetCustomDataBuffer(const base::ByteBuffer& buffer);  // shares

  // Auxiliary bytes; the returned buffer shares the frame's storage.
  base::ByteBuffer aux_data() const { return aux_data_; }
  void SetAuxDataBuffer(const base::ByteBuffer& buffer);  // shares

  const std::vector<AudioSideInfo>& side_infos() const { return side_infos_; }
  std::vector<AudioSideInfo>& mutable_side_infos() { return side_infos_; }

  int32_t sample_rate() const { return sample_rate_; }
  void set_sample_rate(int32_t sample_rate) { sample_rate_ = sample_rate; }
  int32_t channels() const { return channels_; }
  void set_channels(int32_t channels) { channels_ = channels; }
  int32_t codec_type() const { return codec_type_; }
  void set_codec_type(int32_t codec_type) { codec_type_ = codec_type; }
  // Media timestamp, milliseconds.
  int32_t timestamp_ms() const { return timestamp_ms_; }
  void set_timestamp_ms(int32_t timestamp_ms) { timestamp_ms_ = timestamp_ms; }
  // Presentation timestamp, milliseconds, stamped by the capture path.
  int32_t pts_ms() const { return pts_ms_; }
  void set_pts_ms(int32_t pts_ms) { pts_ms_ = pts_ms; }
  // A MusicDetectResult value.
  int32_t music_detect_result() const { return music_detect_result_; }
  void set_music_detect_result(int32_t result) { music_detect_result_ = result; }

  // Peak absolute sample value measured by the producer (0 to 32767); 65535
  // on frames assembled by AudioFrameQueue. Stores the low 16 bits.
  void set_volume(int32_t volume) { volume_ = static_cast<uint16_t>(volume); }
  // 0 while muted, else the stored value.
  uint16_t volume() const { return is_muted_ ? 0 : volume_; }

  // Probability that the frame holds voice; kVoiceProbabilityUnmeasured
  // when not measured.
  void set_voice_probability(float probability) { voice_probability_ = probability; }
  // Answers the probability; |is_voice| (may be null) becomes true exactly
  // when it is above 0.69999.
  float voice_probability(bool* is_voice) const;

  // PCM: ((size / channels) >> 1) * 1000 / sample_rate. Other codecs: the
  // stored duration.
  float duration_ms() const;
  void set_duration_ms(float duration_ms) { duration_ms_ = duration_ms; }
  // (size / channels) >> 1.
  int32_t samples_per_channel() const;

  bool is_muted() const { return is_muted_; }
  // Zeroes the payload once (detaching shared storage first), sets the muted
  // flag, volume 0 and an unmeasured voice probability. Nothing happens when
  // already muted.
  void Mute();
  // Empties the payload and the custom data and drops the side infos; the
  // aux data and the properties stay.
  void Clear();

 private:
  base::ByteBuffer data_;
  base::ByteBuffer custom_data_;
  base::ByteBuffer aux_data_;
  std::vector<AudioSideInfo> side_infos_;

  // Properties: everything below is copied by CopyPropertiesFrom.
  bool reserved_flag_ = false;  // carried and copied, read by nobody
  bool is_muted_ = false;
  int32_t codec_type_ = kAudioCodecPcm;
  int32_t reserved_int_ = 0;  // carried and copied, read by nobody
  uint16_t volume_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  float duration_ms_ = 0.0f;
  int32_t timestamp_ms_ = 0;
  int32_t pts_ms_ = 0;
  float voice_probability_ = kVoiceProbabilityUnmeasured;
  int32_t music_detect_result_ = 0;
  bool reserved_flag2_ = false;  // carried and copied, read by nobody
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_H_
