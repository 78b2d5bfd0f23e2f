// AudioDecoder: the audio engine's interface to a decoder that turns one
// encoded AudioFrame into a PCM AudioFrame.
//
//   std::unique_ptr<AudioDecoder> decoder = std::make_unique<OpusDecoder2>();
//   std::shared_ptr<AudioFrame> pcm = decoder->Decode(encoded);  // empty on failure
//
// Threads: an implementation is not synchronised unless it says so; one
// thread uses a decoder at a time.
//
// Ownership: Decode leaves its input to the caller and returns a new frame
// that nobody else holds.
//
// Errors: Decode answers an empty pointer on failure; the implementation
// logs why.
#ifndef AUDIO_ENGINE2_CODEC_AUDIO_DECODER_H_
#define AUDIO_ENGINE2_CODEC_AUDIO_DECODER_H_

#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

// Which decoder an AudioDecoder is.
enum class AudioDecoderKind : int32_t {
  kOpus = 2,
};

// Virtual operations in this slot order: destructor, Decode, kind.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;

  // Decodes |input| (one encoded payload with the format to decode to) into
  // a new PCM frame; empty on failure.
  virtual std::shared_ptr<AudioFrame> Decode(const std::shared_ptr<AudioFrame>& input) = 0;

  virtual AudioDecoderKind kind() const = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_CODEC_AUDIO_DECODER_H_
