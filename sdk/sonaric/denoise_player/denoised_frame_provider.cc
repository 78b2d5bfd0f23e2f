/*
 * Fills the denoised track on demand. Each request pulls frames from the raw track, runs them
 * through the processor in place when denoising is on, and writes them to the sink until the
 * requested time is covered. Once the end of the source is announced and the raw track is empty,
 * the tail is flushed and the drained callback waits for the sink to empty. Source, sink and
 * callback are set without a lock, so they belong before the first request.
 */
#include "sdk/sonaric/denoise_player/denoised_frame_provider.h"

#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace sonaric {

namespace {

// The bytes of one of the tracks' 20 ms frames; 0 for no format.
size_t TrackFrameBytes(int32_t sample_rate, int32_t channels) {
  if (sample_rate < 1 || channels < 1)
    return 0;
  // 48000 Hz stereo gives 960 * 2 * 2 = 3840 bytes.
  return static_cast<size_t>(sample_rate / 50) * static_cast<size_t>(channels) * sizeof(int16_t);
}

// The count covers the samples of all channels together, not those of one channel.
std::shared_ptr<mirava::AudioFrame> PcmFrame(const int16_t* samples,
                                             size_t count,
                                             int32_t sample_rate,
                                             int32_t channels) {
  auto frame = std::make_shared<mirava::AudioFrame>();
  frame->set_sample_rate(sample_rate);
  frame->set_channels(channels);
  frame->SetData(samples, count * sizeof(int16_t));
  return frame;
}

}  // namespace

void DenoisedFrameProvider::SetStrategyFromDenoiserType(int32_t denoiser_type) {
  // Any type other than 1 becomes 0, which passes frames through unprocessed.
  strategy_.store(denoiser_type == 1 ? 1 : 0);
}

void DenoisedFrameProvider::SetSource(std::shared_ptr<mirava::AudioTrack> raw_track) {
  source_ = std::move(raw_track);
}

void DenoisedFrameProvider::SetSink(std::shared_ptr<mirava::AudioTrackHandle> denoised_sink) {
  sink_ = std::move(denoised_sink);
}

void DenoisedFrameProvider::SetDrainedCallback(base::OneShotClosure on_drained) {
  on_drained_ = std::move(on_drained);
}

void DenoisedFrameProvider::OnTrackDataRequested(const std::string& /*track_id*/,
                                                 int32_t requested_ms) {
  if (!source_ || !sink_)
    return;
  // Read before the source: whatever was written before the end was
  // announced is then found below.
  const bool source_ended = source_ended_.load();
  int64_t produced_ms = 0;
  bool source_dry = false;
  do {
    std::shared_ptr<mirava::AudioFrame> frame = source_->ReadFrame(kFrameMs);
    if (!frame) {
      source_dry = true;
      break;
    }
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
        // Set even when the setup failed, so a failure is not retried on every frame, only after a
        // format change.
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
    Push(frame);

    // A frame that holds no time cannot count toward the request.
    if (sample_rate < 1 || samples_per_channel < 1)
      return;
    // 960 samples at 48000 Hz count as 20 ms, so a request for 50 ms takes three such frames.
    produced_ms += static_cast<int64_t>(samples_per_channel) * 1000 / sample_rate;
  } while (produced_ms < requested_ms);

  // An empty source alone may only be running late, and an announced end may still have frames
  // queued, so both are needed.
  if (!source_ended || !source_dry)
    return;
  if (!finished_) {
    finished_ = true;
    Finish();
  }
  // Everything pushed has left the track once a request finds it empty.
  if (on_drained_ && sink_->GetCachedMs() == 0)
    on_drained_.Run();
}

// Keeps the number of bytes by which the pushed audio overruns whole 20 ms frames; Finish pads
// from it.
void DenoisedFrameProvider::Push(const std::shared_ptr<mirava::AudioFrame>& frame) {
  if (frame->sample_rate() != pushed_rate_ || frame->channels() != pushed_channels_) {
    // The track starts over on a new format.
    pushed_rate_ = frame->sample_rate();
    pushed_channels_ = frame->channels();
    partial_bytes_ = 0;
  }
  sink_->WriteFrame(frame);
  const size_t frame_bytes = TrackFrameBytes(pushed_rate_, pushed_channels_);
  if (frame_bytes > 0)
    partial_bytes_ = (partial_bytes_ + frame->size()) % frame_bytes;
}

void DenoisedFrameProvider::Finish() {
  // The processor's held samples go first, since they change the remainder padded below.
  if (initialised_ && processor_ready_ && enabled_.load() && strategy_.load() != 0) {
    std::vector<int16_t> held;
    processor_.Drain(&held);
    if (!held.empty())
      Push(PcmFrame(held.data(), held.size(), sample_rate_, channels_));
  }
  const size_t frame_bytes = TrackFrameBytes(pushed_rate_, pushed_channels_);
  // At 48000 Hz mono a frame is 1920 bytes; with 480 left over, 1440 bytes or 720 zero samples
  // complete it.
  if (partial_bytes_ > 0 && frame_bytes > partial_bytes_) {
    const std::vector<int16_t> silence((frame_bytes - partial_bytes_) / sizeof(int16_t), 0);
    Push(PcmFrame(silence.data(), silence.size(), pushed_rate_, pushed_channels_));
  }
}

}  // namespace sonaric
