// AudioTrackHealthMonitor: shadows one track's queue to measure underruns
// ("hunger"), overflows and the delay between writing and reading a frame.
//
//   AudioTrackHealthMonitor monitor(AudioTrackType::kExternalPlayout, "tts");
//   monitor.OnWrite(frame);         // every frame appended to the track
//   monitor.OnRead(frame_or_null, 20);  // every 20 ms pop attempt
//
// While the track is unhealthy (hungry, overflowing, or once any frame was
// read 60 ms or more past the minimum cache) the health text is logged at
// most once per 10 s; destruction logs it once more in any case.
//
// Threads: no lock of its own; the owning track calls it under its lock.
// Ownership: owned by the track; it keeps a reference to each queued frame
// until that frame is read, dropped or reset.
// Errors: none.
#ifndef AUDIO_ENGINE2_AUDIO_TRACK_HEALTH_MONITOR_H_
#define AUDIO_ENGINE2_AUDIO_TRACK_HEALTH_MONITOR_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "audio/engine2/audio_track.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"

namespace mirava {

class AudioTrackHealthMonitor {
 public:
  enum class State : int32_t { kHungry = 0, kNormal = 1, kOverflowing = 2 };

  // |clock| (not owned, outlives the monitor) replaces the monotonic clock
  // in tests; null uses the real one.
  AudioTrackHealthMonitor(AudioTrackType type,
                          const std::string& track_id,
                          const base::TickClock* clock = nullptr);
  AudioTrackHealthMonitor(const AudioTrackHealthMonitor&) = delete;
  AudioTrackHealthMonitor& operator=(const AudioTrackHealthMonitor&) = delete;
  ~AudioTrackHealthMonitor();

  void OnWrite(const std::shared_ptr<AudioFrame>& frame);
  // |frame| null: the read found nothing. The track always passes 20 ms.
  void OnRead(const std::shared_ptr<AudioFrame>& frame, int32_t read_ms);
  void SetMaxCacheMs(int32_t max_cache_ms) { max_cache_ms_ = max_cache_ms; }
  void SetMinCacheMs(int32_t min_cache_ms) { min_cache_ms_ = min_cache_ms; }
  // Forgets the queue; totals and maxima stay for the monitor's life.
  void Reset();

  // "AudioTrack(<type>) track id(<id>) track health:..." as logged.
  std::string HealthText() const;

  State state() const { return state_; }
  // 0 while normal; minus one per hungry read, plus one per dropped frame.
  int32_t health() const { return health_; }
  int32_t total_hunger_ms() const { return total_hunger_ms_; }
  int32_t max_hunger_ms() const { return max_hunger_ms_; }
  int32_t total_overflow_ms() const { return total_overflow_ms_; }
  int32_t abnormal_read_delay_count() const { return abnormal_read_delay_count_; }
  int32_t max_frame_read_delay_ms() const { return max_frame_read_delay_ms_; }
  int32_t current_cache_ms() const { return current_cache_ms_; }

 private:
  struct Entry {
    std::shared_ptr<AudioFrame> frame;
    int64_t write_time_us;
  };

  int64_t NowUs() const;
  void ReturnToNormal();
  void CountHunger(int32_t ms);
  void CountOverflow(int32_t ms);
  void CountReadDelay(int32_t delay_ms);
  void CheckHealth();

  const std::string track_id_;
  const AudioTrackType type_;
  const base::TickClock* const clock_;
  State state_ = State::kNormal;
  bool first_frame_ = false;
  int32_t health_ = 0;
  int32_t max_cache_ms_ = 0;
  int32_t min_cache_ms_ = 0;
  int32_t current_cache_ms_ = 0;
  int32_t abnormal_read_delay_count_ = 0;
  // Length of the current hungry or overflowing stretch.
  int32_t current_run_ms_ = 0;
  int32_t total_work_ms_ = 0;
  int32_t max_hunger_ms_ = 0;
  int32_t total_hunger_ms_ = 0;
  int32_t max_overflow_ms_ = 0;
  int32_t total_overflow_ms_ = 0;
  int32_t max_frame_read_delay_ms_ = 0;
  IntervalLimiter report_limiter_;
  std::deque<Entry> queue_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_TRACK_HEALTH_MONITOR_H_
