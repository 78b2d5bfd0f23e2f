/*
 * Decodes one Opus packet per call into a 16-bit PCM frame. The libopus decoder is created at the
 * first frame and kept, since each packet builds on the state left by earlier ones; packets must
 * therefore come in stream order. A change of sample rate or channel count starts a new decoder,
 * and a scratch buffer is reused between calls.
 */
#include "sdk/sonaric/ogg_opus_reader/opus_decoder2.h"

#include <opus.h>
#include <string.h>

#include "base/logging.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// The longest Opus packet, 120 ms, in milliseconds.
constexpr int32_t kMaxPacketDurationMs = 120;

}  // namespace

// The state comes from libopus's own allocation, so it must go back through its destroy function,
// not delete.
void OpusDecoder2::StateDeleter::operator()(OpusDecoder* state) const {
  opus_decoder_destroy(state);
}

OpusDecoder2::OpusDecoder2() = default;
OpusDecoder2::~OpusDecoder2() = default;

std::unique_ptr<AudioFrame> OpusDecoder2::Decode(const AudioFrame& input) {
  if (input.data() == nullptr || input.size() == 0)
    return nullptr;

  // The buffer goes too, because it is sized only when empty: mono at 48 kHz needs 5,760 values
  // for 120 ms, stereo 11,520.
  if (state_ && (input.sample_rate() != sample_rate_ || input.channels() != channels_)) {
    state_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (!state_) {
    int error = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(input.sample_rate(), input.channels(), &error);
    if (error != OPUS_OK || state == nullptr) {
      if (state != nullptr)
        opus_decoder_destroy(state);
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "create OpusDecoder2 failed %s",
                     opus_strerror(error));
      return nullptr;
    }
    state_.reset(state);
    opus_decoder_ctl(state, OPUS_RESET_STATE);
    sample_rate_ = input.sample_rate();
    channels_ = input.channels();
  }
  // libopus has accepted the format, so rate and channels are small
  // positive numbers here.
  const int max_samples_per_channel = sample_rate_ * kMaxPacketDurationMs / 1000;
  if (buffer_.empty())
    buffer_.resize(static_cast<size_t>(max_samples_per_channel) * channels_);

  // Capacity and result are both samples per channel; 960 for stereo makes 3,840 bytes below.
  const int result = opus_decode(state_.get(), input.data(), static_cast<opus_int32>(input.size()),
                                 buffer_.data(), max_samples_per_channel, 0);
  last_result_ = result < 0 ? -1 : result;
  if (result < 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "OpusDecoder2 decode failed %s",
                   opus_strerror(result));
    return nullptr;
  }

  const int32_t length = result * channels_ * 2;
  int32_t expected = 0;
  // A frame that states no duration skips this check. At 48 kHz stereo, 20 ms expects 3,840 bytes.
  const float duration_ms = input.duration_ms();
  if (duration_ms > 0.00001f)
    expected = static_cast<int32_t>(duration_ms * sample_rate_) / 1000 * channels_ * 2;
  if (expected > 0 && expected != length) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "invalid decode len: %d, expect: %d",
                   length, expected);
    return nullptr;
  }

  auto output = std::make_unique<AudioFrame>();
  output->CopyPropertiesFrom(input);
  output->set_codec_type(kAudioCodecPcm);
  output->SetData(buffer_.data(), static_cast<size_t>(length));
  // Muted frames are still decoded, so the decoder state stays in step for the next packet.
  if (length > 0 && input.volume() == 0)
    memset(output->MutableData(), 0, static_cast<size_t>(length));
  output->SetCustomDataBuffer(input.custom_data());
  output->SetAuxDataBuffer(input.aux_data());
  return output;
}

}  // namespace mirava
