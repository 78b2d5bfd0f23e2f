#include "audio/engine2/codec/opus/internal/opus_decoder_state.h"

#include <opus.h>
#include <stdlib.h>

#include <algorithm>

namespace mirava {

namespace {

// 20 ms at 48 kHz: what concealment makes before any packet was decoded.
constexpr int32_t kInitialFrameSize = 960;
// Packets this short carry comfort noise of discontinuous transmission.
constexpr int32_t kLongestDtxPacketBytes = 2;

}  // namespace

OpusDecoderState* OpusDecoderStateCreate(int32_t sample_rate, int32_t channels, int* error) {
  *error = OPUS_ALLOC_FAIL;
  auto* state = static_cast<OpusDecoderState*>(calloc(1, sizeof(OpusDecoderState)));
  if (state == nullptr)
    return nullptr;
  state->handle = opus_decoder_create(sample_rate, channels, error);
  if (*error != OPUS_OK || state->handle == nullptr) {
    if (*error == OPUS_OK)
      *error = OPUS_INTERNAL_ERROR;
    OpusDecoderStateDestroy(state);
    return nullptr;
  }
  opus_decoder_ctl(state->handle, OPUS_RESET_STATE);
  state->last_frame_size = kInitialFrameSize;
  state->sample_rate = sample_rate;
  state->channels = channels;
  state->in_dtx = 0;
  return state;
}

void OpusDecoderStateDestroy(OpusDecoderState* state) {
  if (state == nullptr)
    return;
  if (state->handle != nullptr)
    opus_decoder_destroy(state->handle);
  free(state);
}

int OpusDecoderStateDecode(OpusDecoderState* state,
                           const uint8_t* packet,
                           int32_t bytes,
                           int16_t* pcm,
                           int32_t frame_size_limit) {
  int result;
  if (bytes > 0) {
    result = opus_decode(state->handle, packet, bytes, pcm, frame_size_limit, 0);
    // A concealed packet leaves in_dtx as it was: concealment inside
    // discontinuous transmission goes on making comfort noise.
    state->in_dtx = bytes <= kLongestDtxPacketBytes ? 1 : 0;
  } else {
    result = opus_decode(state->handle, nullptr, 0, pcm,
                         std::min(state->last_frame_size, frame_size_limit), 0);
  }
  if (result >= 0)
    state->last_frame_size = result;
  return result;
}

}  // namespace mirava
