// OpusDecoder2: decodes one Opus packet, carried in an AudioFrame, to a PCM
// AudioFrame at the rate and channel count that the packet's frame declares.
//
//   OpusDecoder2 decoder;
//   std::unique_ptr<AudioFrame> pcm = decoder.Decode(packet_frame);  // null on failure
//
// One libopus decoder is kept and made anew whenever an input declares
// another rate or channel count. Every valid Opus packet decodes, up to the
// format's longest duration of 120 ms.
//
// Threads: not synchronised; one thread uses a decoder at a time.
//
// Ownership: the decoder owns its libopus state and output buffer; each
// result is a new frame owned by the caller. The result shares the input's
// custom and aux data (see AudioFrame).
//
// Errors: Decode answers null and logs an error line when the libopus
// decoder cannot be made for the declared format, when libopus refuses the
// packet, or when the decoded length differs from a duration the input
// declares. The libopus state survives a refused packet.
#ifndef SDK_SONARIC_OGG_OPUS_READER_OPUS_DECODER2_H_
#define SDK_SONARIC_OGG_OPUS_READER_OPUS_DECODER2_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"

struct OpusDecoder;

namespace mirava {

// The codec code of a frame that carries one Opus packet.
inline constexpr int32_t kAudioCodecOpus = 11;

class OpusDecoder2 {
 public:
  OpusDecoder2();
  ~OpusDecoder2();
  OpusDecoder2(const OpusDecoder2&) = delete;
  OpusDecoder2& operator=(const OpusDecoder2&) = delete;

  // |input|'s payload is one Opus packet; its sample rate and channel count
  // (1 or 2) choose the output format. The result copies every property of
  // |input|, has the PCM codec and holds the decoded samples, zeroed when
  // |input|'s volume is 0. Null on failure (see Errors) or for an empty
  // payload.
  std::unique_ptr<AudioFrame> Decode(const AudioFrame& input);

  // What libopus answered to the last decode: samples per channel, or -1.
  int32_t last_result() const { return last_result_; }

 private:
  struct StateDeleter {
    void operator()(OpusDecoder* state) const;
  };

  std::unique_ptr<OpusDecoder, StateDeleter> state_;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t last_result_ = 0;
  // Decode output: 120 ms of the current format, the longest an Opus packet
  // can last, so libopus never has to refuse a valid packet for room.
  std::vector<int16_t> buffer_;
};

}  // namespace mirava

#endif  // SDK_SONARIC_OGG_OPUS_READER_OPUS_DECODER2_H_
