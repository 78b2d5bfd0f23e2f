// The decoder record behind OpusDecoder2: one libopus decoder with what the
// wrapper remembers of the packets it decoded.
//
// Threads: none inside; the owning OpusDecoder2's thread uses it.
//
// Ownership: made by OpusDecoderStateCreate (calloc) and released with
// OpusDecoderStateDestroy (free), which also destroys the libopus decoder.
#ifndef AUDIO_ENGINE2_CODEC_OPUS_INTERNAL_OPUS_DECODER_STATE_H_
#define AUDIO_ENGINE2_CODEC_OPUS_INTERNAL_OPUS_DECODER_STATE_H_

#include <stdint.h>

struct OpusDecoder;

namespace mirava {

struct OpusDecoderState {
  OpusDecoder* handle;
  // Samples per channel of the last successful decode; 960 (20 ms at
  // 48 kHz) before any. Lost-packet concealment makes this much audio.
  int32_t last_frame_size;
  int32_t sample_rate;
  int64_t channels;
  // 1 while the last packet was 1 or 2 bytes long: the encoder is in
  // discontinuous transmission and the packets carry comfort noise.
  int32_t in_dtx;
};

// A reset libopus decoder for |sample_rate| and |channels|. Null on failure,
// with libopus's error code in |*error| (OPUS_OK on success); nothing is
// left allocated then.
OpusDecoderState* OpusDecoderStateCreate(int32_t sample_rate, int32_t channels, int* error);

// Destroys the libopus decoder and frees the record; null is allowed.
void OpusDecoderStateDestroy(OpusDecoderState* state);

// Decodes the |bytes| bytes of |packet| into |pcm| (interleaved, room for
// |frame_size_limit| samples per channel), without forward error
// correction. An empty packet (|bytes| 0) stands for a lost one: libopus
// conceals it with min(last_frame_size, |frame_size_limit|) samples per
// channel. Answers the samples per channel, which become last_frame_size,
// or libopus's negative error code.
int OpusDecoderStateDecode(OpusDecoderState* state,
                           const uint8_t* packet,
                           int32_t bytes,
                           int16_t* pcm,
                           int32_t frame_size_limit);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_CODEC_OPUS_INTERNAL_OPUS_DECODER_STATE_H_
