/*
 * Converts 16-bit PCM frames between sample rates and channel counts in up to two steps: a channel
 * remix or downmix at the source rate, then resampling. Convert picks the steps from the format
 * that Configure stored, so Configure has to run first. When both steps are needed, scratch_
 * carries the result of the first into Resample. The resampler and the downmix state live on
 * between calls, so one converter should serve one stream.
 */
#include "audio/engine2/audio_format_converter.h"

#include <stdint.h>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "src/common/zel_resampler.h"

namespace mirava {
namespace {

// The resampler is a library handle and has to be released through the library's own function, not
// with delete.
struct ResamplerDeleter {
  void operator()(ZelResampler* resampler) const { ZelResampler_Free(resampler); }
};

class AudioFormatConverterImpl final : public AudioFormatConverter {
 public:
  AudioFormatConverterImpl() = default;
  AudioFormatConverterImpl(const AudioFormatConverterImpl&) = delete;
  AudioFormatConverterImpl& operator=(const AudioFormatConverterImpl&) = delete;

  void Configure(int32_t source_rate,
                 int32_t source_channels,
                 int32_t target_rate,
                 int32_t target_channels) override;
  void Convert(const AudioFrame& source, AudioFrame* target) override;

 private:
  // Rate conversion of |input| (|in_channels| channels at the source rate)
  // into |target|.
  void Resample(const AudioFrame& input, int32_t in_channels, AudioFrame* target);

  int32_t source_rate_ = 0;
  int32_t source_channels_ = 0;
  int32_t target_rate_ = 0;
  int32_t target_channels_ = 0;
  // Intermediate remix or downmix at the source rate.
  AudioFrame scratch_;
  // Created on the first conversion between different rates.
  std::unique_ptr<ZelResampler, ResamplerDeleter> resampler_;
  AntiPhaseDetector downmix_state_;
};

void AudioFormatConverterImpl::Configure(int32_t source_rate,
                                         int32_t source_channels,
                                         int32_t target_rate,
                                         int32_t target_channels) {
  // ReadFrameInFormat configures before each conversion, so only a real change may drop the
  // history; resetting on every call would break the filter's continuity at each frame boundary.
  if (source_rate != source_rate_ || source_channels != source_channels_ ||
      target_rate != target_rate_ || target_channels != target_channels_) {
    resampler_.reset();
    downmix_state_ = AntiPhaseDetector();
  }
  source_rate_ = source_rate;
  source_channels_ = source_channels;
  target_rate_ = target_rate;
  target_channels_ = target_channels;
}

void AudioFormatConverterImpl::Convert(const AudioFrame& source, AudioFrame* target) {
  const AudioFrame* input = &source;
  int32_t in_channels = source_channels_;
  if (source.size() == 0) {
    target->SetSize(0);
  } else {
    if (in_channels >= 3) {
      // Nothing from the previous frame may survive a remix that has too
      // few bytes to produce a frame.
      scratch_.SetSize(0);
      RemixChannels(source, in_channels, &scratch_, target_channels_);
      scratch_.set_sample_rate(source_rate_);
      input = &scratch_;
      // From here on only a copy or a pure rate change is left: 6 channels at 48000 Hz going to 2
      // at 16000 Hz are first averaged to stereo, then resampled as stereo.
      in_channels = target_channels_;
    }
    if (source_rate_ == target_rate_) {
      if (in_channels == target_channels_)
        target->SetData(input->data(), input->size());
      else if (in_channels == 2 && target_channels_ == 1)
        DownmixStereoToMono(*input, target, &downmix_state_);
      else if (in_channels == 1 && target_channels_ == 2)
        UpmixMonoToStereo(*input, target);
    } else if (in_channels == 2 && target_channels_ == 1) {
      // The input is still the source here, because a remix would have made in_channels equal to
      // target_channels_, so scratch_ is not read and overwritten at once.
      scratch_.set_sample_rate(source_rate_);
      DownmixStereoToMono(*input, &scratch_, &downmix_state_);
      Resample(scratch_, 1, target);
    } else {
      Resample(*input, in_channels, target);
    }
  }
  // Runs for an empty source too, so the target carries the configured format even without
  // samples.
  target->set_timestamp_ms(source.timestamp_ms());
  target->set_sample_rate(target_rate_);
  target->set_channels(target_channels_);
}

void AudioFormatConverterImpl::Resample(const AudioFrame& input,
                                        int32_t in_channels,
                                        AudioFrame* target) {
  if (in_channels <= 0 || target_channels_ <= 0) {
    target->SetSize(0);
    return;
  }
  if (!resampler_)
    resampler_.reset(ZelResampler_Create());
  // Converts bytes to samples per channel: 3840 bytes of stereo are 960 frames. From 48000 to
  // 16000 Hz the capacity is then 960 * 16000 / 48000 + 1 = 321 frames.
  const int64_t frames = static_cast<int64_t>(input.size()) / in_channels / 2;
  // The resampler may write frames * R_out / R_in + 1 frames, also when the
  // division leaves no remainder. With R_in 0 it converts nothing.
  const int64_t capacity_frames = source_rate_ > 0 ? frames * target_rate_ / source_rate_ + 1 : 0;
  if (!resampler_ || frames == 0 || frames > INT32_MAX || capacity_frames < 0) {
    target->SetSize(0);
    return;
  }
  target->SetSize(static_cast<size_t>(capacity_frames) * target_channels_ * 2);
  int16_t* out = reinterpret_cast<int16_t*>(target->MutableData());
  const int32_t produced = ZelResampler_Process(
      resampler_.get(), reinterpret_cast<const int16_t*>(input.data()), source_rate_, in_channels,
      static_cast<int32_t>(frames), target_rate_, target_channels_, out);
  // Cuts off the room that was not filled: 320 mono frames produced out of 321 leave 640 bytes.
  target->SetSize(static_cast<size_t>(produced) * target_channels_ * 2);
}

}  // namespace

std::unique_ptr<AudioFormatConverter> CreateAudioFormatConverter(bool /*unused_option*/) {
  return std::make_unique<AudioFormatConverterImpl>();
}

}  // namespace mirava
