/*
 * Fans the service's events out to per-stream health monitors and status printers, and sums up
 * render callback cost. Each delivered block goes to its stream's monitor; raw capture and playout
 * also feed a printer, while preprocessed capture has none. Render callbacks take a separate path
 * through two sums under render_lock_, which end in a device property.
 */
#include "audio/engine2/statistics/audio_io_statistics.h"

#include "audio/engine2/audio_device2/audio_properties.h"

namespace mirava {

AudioIOStatistics::AudioIOStatistics()
    : capture_monitor_(std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kCapture)),
      playout_monitor_(std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kPlayout)),
      preprocessor_monitor_(
          std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kPreprocessor)),
      capture_printer_(std::make_shared<IoWorkingStatusPrinter>(IOType::kCapture)),
      playout_printer_(std::make_shared<IoWorkingStatusPrinter>(IOType::kPlayout)) {}

void AudioIOStatistics::Start(int32_t side) {
  // The preprocessor monitor follows the capture side. A side other than these two is ignored.
  if (side == kCaptureSide) {
    capture_monitor_->Start();
    capture_printer_->Start();
    preprocessor_monitor_->Start();
  } else if (side == kPlayoutSide) {
    playout_monitor_->Start();
    playout_printer_->Start();
  }
}

void AudioIOStatistics::Stop(int32_t side) {
  if (side == kCaptureSide) {
    capture_monitor_->Stop();
    capture_printer_->Stop();
    preprocessor_monitor_->Stop();
    base::AutoLock hold(render_lock_);
    render_audio_ms_ = 0;
    render_cost_ms_ = 0;
  } else if (side == kPlayoutSide) {
    playout_monitor_->Stop();
    playout_printer_->Stop();
  }
}

void AudioIOStatistics::OnData(int32_t stream, int32_t duration_ms) {
  switch (stream) {
    case kRawCapture:
      capture_monitor_->OnData(duration_ms);
      capture_printer_->OnData(duration_ms);
      break;
    case kPreprocessedCapture:
      preprocessor_monitor_->OnData(duration_ms);
      break;
    case kPlayout:
      playout_monitor_->OnData(duration_ms);
      playout_printer_->OnData(duration_ms);
      break;
    default:
      break;
  }
}

void AudioIOStatistics::OnDeviceStarted(const AudioDeviceParams& params) {
  if (params.source_type == static_cast<int32_t>(AudioSourceType::kRecorder))
    capture_printer_->SetDeviceProperties(params);
  else if (params.source_type == static_cast<int32_t>(AudioSourceType::kPlayer))
    playout_printer_->SetDeviceProperties(params);
}

void AudioIOStatistics::OnRenderCallback(int32_t cost_ms, float delivered_ms) {
  // -1 stands for nothing to publish, since a cost of 0 is a valid result.
  int32_t publish = -1;
  {
    base::AutoLock hold(render_lock_);
    render_audio_ms_ += delivered_ms;
    render_cost_ms_ += cost_ms;
    // The surplus is kept, so the periods do not drift. With 10 ms callbacks the 200th reaches
    // exactly 2000, which is not enough; the 201st makes 2010, publishes the cost of all 201 and
    // leaves 10 ms for the next period.
    if (render_audio_ms_ > kRenderReportMs) {
      render_audio_ms_ -= kRenderReportMs;
      publish = render_cost_ms_;
      render_cost_ms_ = 0;
    }
  }
  // Set runs after the lock is released, so whatever it triggers cannot block on render_lock_.
  if (publish >= 0)
    GetAudioDeviceProperties()->render_callback_time.Set(publish);
}

float AudioIOStatistics::render_audio_ms() const {
  base::AutoLock hold(render_lock_);
  return render_audio_ms_;
}

int32_t AudioIOStatistics::render_cost_ms() const {
  base::AutoLock hold(render_lock_);
  return render_cost_ms_;
}

}  // namespace mirava
