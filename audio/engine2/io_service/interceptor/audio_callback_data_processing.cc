/*
 * Delivers audio to an owner in the format it asked for and, unless read-only, returns the owner's
 * changes to the stream. Process fills in the requested format from the input and calls the owner
 * directly when both match. Otherwise a forward adapter converts and regroups the audio, and a
 * second adapter brings the processed frames back to the input format, which replaces the frame's
 * samples in place. The adapters keep leftovers between calls, so frames must arrive in stream
 * order, and one input may lead to no owner call or to several.
 */
#include "audio/engine2/io_service/interceptor/audio_callback_data_processing.h"

#include <string.h>

#include <algorithm>
#include <numeric>

#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kSupportedRates[] = {8000,  16000, 24000, 32000,  44100,
                                       48000, 88200, 96000, 176400, 192000};
constexpr int32_t kMinSamplesPerChannel = 256;
constexpr int32_t kMaxSamplesPerChannel = 8192;

InterceptorFormat FormatOf(const AudioFrame& frame) {
  const int32_t channels = frame.channels();
  return InterceptorFormat{frame.sample_rate(), channels,
                           channels > 0 ? static_cast<int32_t>(frame.size() / channels / 2) : 0};
}

}  // namespace

std::string InterceptorIdToString(InterceptorId id) {
  switch (id) {
    case InterceptorId::kInterceptor_RawCapture:
      return "kInterceptor_RawCapture";
    case InterceptorId::kInterceptor_After3A:
      return "kInterceptor_After3A";
    case InterceptorId::kInterceptor_AfterEffect:
      return "kInterceptor_AfterEffect";
    case InterceptorId::kInterceptor_BeforeEncoded:
      return "kInterceptor_BeforeEncoded";
    case InterceptorId::kInterceptor_RemoteSingleStreamBeforeVolumeAdjust:
      return "kInterceptor_RemoteSingleStreamBeforeVolumeAdjust";
    case InterceptorId::kInterceptor_RemoteSingleStreamAfterVolumeAdjust:
      return "kInterceptor_RemoteSingleStreamAfterVolumeAdjust";
    case InterceptorId::kInterceptor_SingleBgmPlayout:
      return "kInterceptor_SingleBgmPlayout";
    case InterceptorId::kInterceptor_PlayoutMixAll:
      return "kInterceptor_PlayoutMixAll";
    case InterceptorId::kInterceptor_EarMonitoring:
      return "kInterceptor_EarMonitoring";
  }
  // Reached by values outside the enumerators, such as an integer cast to the enum; the number is
  // kept in the text.
  return "InterceptorId::UN_DEF(" + std::to_string(static_cast<int32_t>(id)) + ")";
}

std::string InterceptorFormat::ToString() const {
  return "[sample_rate:" + std::to_string(sample_rate) + " channels:" + std::to_string(channels) +
         " num_samples:" + std::to_string(samples_per_channel) + "]";
}

InterceptorFormatAdapter::InterceptorFormatAdapter(const InterceptorFormat& target)
    : converter_(CreateAudioFormatConverter()), target_(target) {}

void InterceptorFormatAdapter::Push(const AudioFrame& frame) {
  if (frame.codec_type() != kAudioCodecPcm || frame.size() == 0 || frame.channels() <= 0)
    return;
  const InterceptorFormat input = FormatOf(frame);
  // Queued samples of another rate or channel count cannot be joined with the new ones. Audio in
  // output_ stays, as it already has the target format.
  if (input.sample_rate != last_input_.sample_rate || input.channels != last_input_.channels)
    input_.Clear();
  if (input != last_input_ || chunk_samples_ == 0) {
    // A chunk of a whole number of r / gcd(r, t) input samples converts to a
    // whole number of output samples.
    chunk_samples_ = input.samples_per_channel;
    const int32_t r = input.sample_rate;
    const int32_t t = target_.sample_rate;
    const int32_t g = std::gcd(r, t);
    if (r != 0 && chunk_samples_ != 0 && r != t && g > 1) {
      const int32_t step = r / g;
      // Rounds up to a multiple of step. From 48000 to 44100 Hz the gcd is 300 and step is 160, so
      // 512 samples become 640, which convert to exactly 588.
      chunk_samples_ = (chunk_samples_ + step - 1) / step * step;
    }
    last_input_ = input;
  }
  if (chunk_samples_ <= 0)
    return;
  // The queue is bypassed only when it is empty and the frame is exactly one chunk; otherwise new
  // audio would overtake the old. With 512-sample frames and chunks of 640, the first frame waits
  // and the second releases one chunk, leaving 384.
  if (input_.total_bytes() > 0 || input.samples_per_channel != chunk_samples_) {
    input_.PushCopy(frame);
    const int32_t chunk_bytes = chunk_samples_ * input.channels * 2;
    while (input_.total_bytes() >= chunk_bytes) {
      const std::unique_ptr<AudioFrame> chunk = input_.Pop(chunk_bytes);
      if (!chunk)
        break;
      AddChunk(*chunk);
    }
  } else {
    AddChunk(frame);
  }
}

void InterceptorFormatAdapter::AddChunk(const AudioFrame& chunk) {
  if (chunk.sample_rate() != target_.sample_rate || chunk.channels() != target_.channels) {
    converter_->Configure(chunk.sample_rate(), chunk.channels(), target_.sample_rate,
                          target_.channels);
    converter_->Convert(chunk, &scratch_);
    output_.PushCopy(scratch_);
  } else {
    output_.PushCopy(chunk);
  }
}

int32_t InterceptorFormatAdapter::FrameBytes() const {
  // Negative fields count as 0, and ReadyCount tests for a zero result before dividing by it.
  return std::max(target_.samples_per_channel, 0) * std::max(target_.channels, 0) * 2;
}

int32_t InterceptorFormatAdapter::ReadyCount() const {
  const int32_t frame_bytes = FrameBytes();
  return frame_bytes == 0 ? 0 : output_.total_bytes() / frame_bytes;
}

bool InterceptorFormatAdapter::Pop(AudioFrame* frame) {
  if (ReadyCount() == 0)
    return false;
  std::unique_ptr<AudioFrame> cut = output_.Pop(FrameBytes());
  if (!cut)
    return false;
  *frame = std::move(*cut);
  return true;
}

AudioCallbackDataProcessing::AudioCallbackDataProcessing(Owner* owner, bool read_only)
    : owner_(owner), read_only_(read_only) {}

AudioCallbackDataProcessing::~AudioCallbackDataProcessing() = default;

// A field of 0 means "as the input" and passes each check. A rejected format leaves the previous
// one in force; an accepted one is applied by the next Process call.
bool AudioCallbackDataProcessing::SetCallbackFormat(const InterceptorFormat& format) {
  if (format == wanted_)
    return true;
  const bool rate_ok =
      format.sample_rate == 0 || std::find(std::begin(kSupportedRates), std::end(kSupportedRates),
                                           format.sample_rate) != std::end(kSupportedRates);
  const bool channels_ok = format.channels == 0 || format.channels == 1 || format.channels == 2;
  const bool samples_ok =
      format.samples_per_channel == 0 || (format.samples_per_channel >= kMinSamplesPerChannel &&
                                          format.samples_per_channel <= kMaxSamplesPerChannel);
  if (!rate_ok || !channels_ok || !samples_ok) {
    LogPrintf(0, __FILE__, __LINE__, "SetCallbackFormat invalid format. %s",
              format.ToString().c_str());
    return false;
  }
  wanted_ = format;
  return true;
}

void AudioCallbackDataProcessing::Process(AudioFrame* frame) {
  if (!frame || frame->size() == 0)
    return;
  const InterceptorFormat input = FormatOf(*frame);
  // A request for one channel with the other fields 0, on 48000 Hz stereo input of 480 samples,
  // becomes 48000 Hz mono with 480 samples.
  const InterceptorFormat wanted{
      wanted_.sample_rate ? wanted_.sample_rate : input.sample_rate,
      wanted_.channels ? wanted_.channels : input.channels,
      wanted_.samples_per_channel ? wanted_.samples_per_channel : input.samples_per_channel};
  if (wanted == input) {
    if (read_only_) {
      // The owner receives a mutable frame, so read-only mode hands out a copy to keep its writes
      // out of the stream.
      copy_ = *frame;
      owner_->OnAdaptedFrame(&copy_);
      copy_.Clear();
    } else {
      owner_->OnAdaptedFrame(frame);
    }
    return;
  }
  // A new adapter starts empty, so audio waiting in the old one is dropped. When fields follow the
  // input, a change of input format also leads here.
  if (!forward_ || wanted != last_wanted_) {
    forward_ = std::make_unique<InterceptorFormatAdapter>(wanted);
    last_wanted_ = wanted;
  }
  if (read_only_) {
    forward_->Push(*frame);
    while (forward_->Pop(&adapted_))
      owner_->OnAdaptedFrame(&adapted_);
    return;
  }
  // The way back targets the input format, so a frame popped from it normally has the size of the
  // one being replaced.
  if (!back_ || input != last_input_) {
    back_ = std::make_unique<InterceptorFormatAdapter>(input);
    last_input_ = input;
  }
  forward_->Push(*frame);
  // For 480-sample input and 1024 requested at the same rate, the first two calls produce nothing;
  // the third reaches 1440 samples, hands over 1024 and keeps 416.
  while (forward_->Pop(&adapted_)) {
    owner_->OnAdaptedFrame(&adapted_);
    back_->Push(adapted_);
  }
  // At most one frame is taken per call, and the rest waits in back_. In the example above the
  // third call returns 480 of the 1024 processed samples and leaves 544. The size comparison keeps
  // memcpy within both buffers.
  if (back_->Pop(&adapted_) && adapted_.size() == frame->size()) {
    memcpy(frame->MutableData(), adapted_.data(), frame->size());
  } else {
    // The listeners' first output is still on its way back: silence rather
    // than the unprocessed audio.
    memset(frame->MutableData(), 0, frame->size());
  }
}

}  // namespace mirava
