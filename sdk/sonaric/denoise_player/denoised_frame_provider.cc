#include "sdk/sonaric/denoise_player/denoised_frame_provider.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace sonaric {

void DenoisedFrameProvider::SetStrategyFromDenoiserType(int32_t denoiser_type) {
  strategy_.store(denoiser_type == 1 ? 1 : 0);
}

void DenoisedFrameProvider::SetSource(std::shared_ptr<mirava::AudioTrack> raw_track) {
  source_ = std::move(raw_track);
}

void DenoisedFrameProvider::SetSink(std::shared_ptr<mirava::AudioTrackHandle> denoised_sink) {
  sink_ = std::move(denoised_sink);
}

void DenoisedFrameProvider::OnTrackDataRequested(const std::string& /*track_id*/,
                                                 int32_t requested_ms) {
  if (!source_ || !sink_)
    return;
  int64_t produced_ms = 0;
  do {
    std::shared_ptr<mirava::AudioFrame> frame = source_->ReadFrame(kFrameMs);
    if (!frame)
      return;
    const int32_t sample_rate = frame->sample_rate();
    const int32_t channels = frame->channels();
    const size_t bytes = frame->size();
    const int32_t samples_per_channel =
        channels < 1 || bytes < sizeof(int16_t)
            ? 0
            : static_cast<int32_t>(bytes / sizeof(int16_t) / static_cast<size_t>(channels));

    const int32_t strategy = strategy_.load();
    if (enabled_.load() && strategy != 0) {
      if (!initialised_ || sample_rate != sample_rate_ || channels != channels_) {
        processor_ready_ = processor_.SetStrategy(strategy, sample_rate, channels);
        initialised_ = true;
        sample_rate_ = sample_rate;
        channels_ = channels;
      }
      // A processor that could not be set up leaves the frame as it is.
      if (processor_ready_ && samples_per_channel > 0) {
        processor_.Process(reinterpret_cast<int16_t*>(frame->MutableData()), sample_rate, channels,
                           samples_per_channel);
      }
    }
    sink_->WriteFrame(frame);

    // A frame that holds no time cannot count toward the request.
    if (sample_rate < 1 || samples_per_channel < 1)
      return;
    produced_ms += static_cast<int64_t>(samples_per_channel) * 1000 / sample_rate;
  } while (produced_ms < requested_ms);
}

}  // namespace sonaric
