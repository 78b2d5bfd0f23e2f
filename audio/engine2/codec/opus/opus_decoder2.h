// OpusDecoder2: the audio engine's Opus decoder. It decodes one Opus packet,
// carried in an AudioFrame, to a PCM AudioFrame at the rate and channel
// count that the packet's frame declares.
//
//   OpusDecoder2 decoder;
//   std::shared_ptr<AudioFrame> pcm = decoder.Decode(packet_frame);  // empty on failure
//
// One libopus decoder is kept and made anew whenever an input declares
// another rate or channel count; one output buffer is kept with it.
//
// Threads: not synchronised; one thread uses a decoder at a time.
//
// Ownership: the decoder owns its libopus state and output buffer; each
// result is a new frame that only the caller holds. The result shares the
// input's custom and aux data (see AudioFrame).
//
// Errors: Decode answers an empty pointer and logs an error line (no module
// tag) when the libopus decoder cannot be made for the declared format
// ("create OpusDecoder2 failed %s"), when libopus refuses the packet
// ("OpusDecoder2 decode failed %s"), or when the decoded length differs from
// a duration the input declares ("invalid decode len: %d, expect: %d"). The
// libopus state survives a refused packet; after a failed creation the next
// input tries again.
//
// Departure from the documented behaviour: the output buffer was described
// as 60 ms of the format (2880 samples per channel at 48 kHz), which is also
// the most one decode may write, so that a longer packet fails. It holds
// 120 ms here (5760 samples per channel at 48 kHz), and that is the limit
// handed to libopus. Why: an Opus packet may carry up to 120 ms (RFC 6716,
// several frames in one packet), and encoders and servers send such
// packets; with 60 ms every valid packet of 80 to 120 ms failed and took the
// stream down with it. libopus still never writes past the buffer.
#ifndef AUDIO_ENGINE2_CODEC_OPUS_OPUS_DECODER2_H_
#define AUDIO_ENGINE2_CODEC_OPUS_OPUS_DECODER2_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/codec/audio_decoder.h"

namespace mirava {

struct OpusDecoderState;

// The codec code of a frame that carries one Opus packet.
inline constexpr int32_t kAudioCodecOpus = 11;

class OpusDecoder2 final : public AudioDecoder {
 public:
  OpusDecoder2();
  ~OpusDecoder2() override;
  OpusDecoder2(const OpusDecoder2&) = delete;
  OpusDecoder2& operator=(const OpusDecoder2&) = delete;

  // |input|'s payload is one Opus packet; its sample rate and channel count
  // (1 or 2) choose the output format. The result copies every property of
  // |input|, has the PCM codec and holds the decoded samples, zeroed when
  // |input|'s volume is 0. Empty on failure (see Errors), for no input and
  // for an empty payload.
  std::shared_ptr<AudioFrame> Decode(const std::shared_ptr<AudioFrame>& input) override;

  // AudioDecoderKind::kOpus.
  AudioDecoderKind kind() const override { return AudioDecoderKind::kOpus; }

  // What libopus answered to the last decode: samples per channel, or -1.
  int32_t last_result() const { return last_result_; }

 private:
  struct StateDeleter {
    void operator()(OpusDecoderState* state) const;
  };

  std::unique_ptr<OpusDecoderState, StateDeleter> state_;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t last_result_ = 0;
  // Decode output: 120 ms of the current format (see the departure above).
  std::vector<int16_t> buffer_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_CODEC_OPUS_OPUS_DECODER2_H_
