/*
 * Follows the cache level of one audio track by mirroring its writes and reads in a queue of
 * time-stamped frames. A write adds to the cache and drops the oldest frames past the maximum; a
 * read takes the front entry and measures how long it waited, or counts as hunger when it found
 * nothing. Both calls end in a health check that may log the figures. Hungry and overflowing
 * stretches share one run length and one signed score, both cleared when the track returns to
 * normal.
 */
#include "audio/engine2/audio_track_health_monitor.h"

#include <algorithm>
#include <sstream>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// An unhealthy track logs its health text at most this often.
constexpr int64_t kReportIntervalMs = 10000;
// A frame read this much later than the minimum cache explains is abnormal.
constexpr int32_t kAbnormalReadDelayMarginMs = 60;

}  // namespace

AudioTrackHealthMonitor::AudioTrackHealthMonitor(AudioTrackType type,
                                                 const std::string& track_id,
                                                 const base::TickClock* clock)
    : track_id_(track_id), type_(type), clock_(clock), report_limiter_(kReportIntervalMs, clock) {}

AudioTrackHealthMonitor::~AudioTrackHealthMonitor() {
  // Goes past the limiter, so the closing totals are logged even just after a periodic report.
  LogPrintfPlain(0, "audio/engine2/audio_track_health_monitor", __LINE__, "%s",
                 HealthText().c_str());
}

int64_t AudioTrackHealthMonitor::NowUs() const {
  return (clock_ ? clock_->NowTicks() : base::MonotonicTime::Now()).ToInternalValue();
}

void AudioTrackHealthMonitor::OnWrite(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame)
    return;
  first_frame_ = true;
  queue_.push_back(Entry{frame, NowUs()});
  current_cache_ms_ = static_cast<int32_t>(current_cache_ms_ + frame->duration_ms());
  if (current_cache_ms_ > max_cache_ms_) {
    // With a maximum of 100 ms and five 20 ms frames cached, a sixth makes 120: the oldest goes,
    // the cache is back at 100, and 20 ms count both as overflow and as work.
    while (current_cache_ms_ > max_cache_ms_ && !queue_.empty()) {
      const int32_t dropped_ms = static_cast<int32_t>(queue_.front().frame->duration_ms());
      total_work_ms_ += dropped_ms;
      current_cache_ms_ -= dropped_ms;
      queue_.pop_front();
      CountOverflow(dropped_ms);
    }
  } else if (state_ != State::kNormal) {
    ReturnToNormal();
  }
  CheckHealth();
}

void AudioTrackHealthMonitor::OnRead(const std::shared_ptr<AudioFrame>& frame, int32_t read_ms) {
  total_work_ms_ += read_ms;
  if (frame) {
    current_cache_ms_ = static_cast<int32_t>(current_cache_ms_ - frame->duration_ms());
    // The track appends one entry per list frame and this queue drops only
    // past the same maximum, so a delivered frame always has its entry; the
    // check keeps a misuse from reading an empty deque.
    if (!queue_.empty()) {
      // Frames leave in write order, so the front entry stands for the delivered frame; its age in
      // microseconds is cut to whole milliseconds.
      const int32_t delay_ms =
          static_cast<int32_t>((NowUs() - queue_.front().write_time_us) / 1000);
      if (state_ != State::kNormal)
        ReturnToNormal();
      CountReadDelay(delay_ms);
      queue_.pop_front();
    }
  } else {
    CountHunger(read_ms);
  }
  CheckHealth();
}

void AudioTrackHealthMonitor::Reset() {
  queue_.clear();
  current_cache_ms_ = 0;
  first_frame_ = false;
  if (state_ != State::kNormal)
    ReturnToNormal();
}

void AudioTrackHealthMonitor::ReturnToNormal() {
  state_ = State::kNormal;
  health_ = 0;
  current_run_ms_ = 0;
}

void AudioTrackHealthMonitor::CountHunger(int32_t ms) {
  total_hunger_ms_ += ms;
  --health_;
  // Entering the state starts a new run and staying in it extends the run: three 20 ms misses in a
  // row give 20, 40 and 60, and the maximum keeps 60 afterwards.
  if (state_ != State::kHungry) {
    current_run_ms_ = ms;
    state_ = State::kHungry;
  } else {
    current_run_ms_ += ms;
  }
  max_hunger_ms_ = std::max(max_hunger_ms_, current_run_ms_);
}

void AudioTrackHealthMonitor::CountOverflow(int32_t ms) {
  total_overflow_ms_ += ms;
  ++health_;
  if (state_ == State::kOverflowing) {
    current_run_ms_ += ms;
  } else {
    current_run_ms_ = ms;
    state_ = State::kOverflowing;
  }
  max_overflow_ms_ = std::max(max_overflow_ms_, current_run_ms_);
}

void AudioTrackHealthMonitor::CountReadDelay(int32_t delay_ms) {
  // With a minimum cache of 100 ms, a delay of 160 counts and 159 does not. Neither Reset nor
  // ReturnToNormal clears the count.
  if (delay_ms >= min_cache_ms_ + kAbnormalReadDelayMarginMs)
    ++abnormal_read_delay_count_;
  max_frame_read_delay_ms_ = std::max(max_frame_read_delay_ms_, delay_ms);
}

void AudioTrackHealthMonitor::CheckHealth() {
  const bool healthy = state_ == State::kNormal && abnormal_read_delay_count_ == 0;
  // The limiter is asked only when the track is unhealthy, so healthy calls leave its interval
  // untouched.
  if (healthy || !report_limiter_.Check())
    return;
  LogPrintfPlain(0, "audio/engine2/audio_track_health_monitor", __LINE__, "%s",
                 HealthText().c_str());
}

std::string AudioTrackHealthMonitor::HealthText() const {
  std::ostringstream text;
  text << "AudioTrack(" << AudioTrackTypeToString(type_) << ") track id(" << track_id_
       << ") track health:" << health_ << ", total work duration(ms):" << total_work_ms_
       << ", total hunger duration(ms):" << total_hunger_ms_
       << ", max hunger duration(ms):" << max_hunger_ms_
       << ", total overflow duration(ms):" << total_overflow_ms_
       << ", max overflow duration(ms):" << max_overflow_ms_
       << ", max cache size(ms):" << max_cache_ms_
       << ", max frame read delay(ms):" << max_frame_read_delay_ms_
       << ", current cache size(ms):" << current_cache_ms_
       << ", abnormal frame read delay counts:" << abnormal_read_delay_count_;
  return text.str();
}

}  // namespace mirava
