/*
 * Checks the input, makes the libopus state match its format, decodes into a reused buffer, checks
 * the length and wraps the samples in a new frame. State and buffer belong to one format and are
 * dropped together when it changes. Successive packets run through the same state, so they must
 * arrive in stream order.
 */
#include "audio/engine2/codec/opus/opus_decoder2.h"

#include <opus.h>
#include <stdint.h>
#include <string.h>

#include "audio/engine2/codec/opus/internal/opus_decoder_state.h"
#include "base/logging.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// The longest Opus packet, 120 ms: the output buffer's length.
constexpr int32_t kOpusBufferDurationMs = 120;

}  // namespace

// The record comes from calloc and owns a libopus decoder, so unique_ptr's default delete would
// not do.
void OpusDecoder2::StateDeleter::operator()(OpusDecoderState* state) const {
  OpusDecoderStateDestroy(state);
}

OpusDecoder2::OpusDecoder2() = default;
OpusDecoder2::~OpusDecoder2() = default;

std::shared_ptr<AudioFrame> OpusDecoder2::Decode(const std::shared_ptr<AudioFrame>& input) {
  // An empty payload must stop here: OpusDecoderStateDecode would take zero bytes for a lost
  // packet and conceal it.
  if (!input || input->data() == nullptr || input->size() == 0)
    return nullptr;

  if (state_ && (input->sample_rate() != sample_rate_ || input->channels() != channels_)) {
    state_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (!state_) {
    int error = OPUS_OK;
    OpusDecoderState* state =
        OpusDecoderStateCreate(input->sample_rate(), input->channels(), &error);
    if (state == nullptr) {
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "create OpusDecoder2 failed %s",
                     opus_strerror(error));
      return nullptr;
    }
    state_.reset(state);
    sample_rate_ = input->sample_rate();
    channels_ = input->channels();
  }
  // libopus has accepted the format, so rate and channels are small
  // positive numbers here.
  const int32_t frame_size_limit = sample_rate_ * kOpusBufferDurationMs / 1000;
  // Empty only for the first format or after a change; 48 kHz stereo needs 5760 * 2 = 11520
  // samples.
  if (buffer_.empty())
    buffer_.resize(static_cast<size_t>(frame_size_limit) * channels_);

  // libopus counts packet bytes in an int32; a longer payload is no Opus
  // packet (at most 61,296 bytes) and fails as a malformed one.
  const int result =
      input->size() > static_cast<size_t>(INT32_MAX)
          ? OPUS_INVALID_PACKET
          : OpusDecoderStateDecode(state_.get(), input->data(), static_cast<int32_t>(input->size()),
                                   buffer_.data(), frame_size_limit);
  last_result_ = result < 0 ? -1 : result;
  if (result < 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "OpusDecoder2 decode failed %s",
                   opus_strerror(result));
    return nullptr;
  }

  // Both lengths are in bytes: 960 samples in stereo give 960 * 2 * 2 = 3840, as does a declared
  // 20 ms at 48 kHz. A frame without a duration leaves expected at 0, which skips the comparison.
  const int32_t length = result * channels_ * 2;
  int32_t expected = 0;
  const float duration_ms = input->duration_ms();
  if (duration_ms > 0.00001f)
    expected = static_cast<int32_t>(duration_ms * sample_rate_) / 1000 * channels_ * 2;
  const size_t buffer_bytes = buffer_.size() * sizeof(int16_t);
  if (static_cast<size_t>(length) > buffer_bytes || (expected > 0 && expected != length)) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "invalid decode len: %d, expect: %d",
                   length, expected);
    return nullptr;
  }

  auto output = std::make_shared<AudioFrame>();
  output->CopyPropertiesFrom(*input);
  output->set_codec_type(kAudioCodecPcm);
  output->SetData(buffer_.data(), static_cast<size_t>(length));
  // A muted packet is still decoded, so the decoder's state stays continuous for when the volume
  // returns.
  if (length > 0 && input->volume() == 0)
    memset(output->MutableData(), 0, static_cast<size_t>(length));
  output->SetCustomDataBuffer(input->custom_data());
  output->SetAuxDataBuffer(input->aux_data());
  return output;
}

}  // namespace mirava
