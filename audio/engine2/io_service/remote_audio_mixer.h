// RemoteAudioMixer: sums one buffer of every playout track for the device.
//
//   auto mixer = std::make_shared<RemoteAudioMixer>(observer);
//   mixer->AddTrack(track->GetSharedHandle());
//   mixer->MixPlayout(48000, 2, buffer, 1920, /*asynchronous_wanted=*/true);  // render thread
//
// Synchronous mode reads every input track on the render thread. In
// asynchronous mode a cache task on the "CacheAudioData" thread reads the
// tracks ahead into a short queue whose length follows the measured jitter
// of the render calls; the render call then only takes the oldest prepared
// entry and sums it. The first asynchronous request of a format only
// records the format and starts the task (it mixes nothing).
//
// Mixing adds int16 samples with saturation (two loud tones clip at full
// scale, never wrap); there is no scaling.
//
// Threads: MixPlayout from one render thread at a time; AddTrack,
// RemoveTrack, the counts and StopCacheTask from any thread. Lock order:
// the mixer lock before a track's lock and before the task lock; the
// asynchronous render path waits at most 10 ms for the mixer lock. Track
// reads run outside the mixer lock. The observer is called on the thread
// that reads the tracks (render or cache task), without the mixer lock.
// Ownership: the mixer shares ownership of its input tracks; a posted cache
// task keeps the mixer alive until it ends. Create it with make_shared.
// Errors: MixPlayout answers false (buffer untouched) when no track
// delivered, the lock could not be taken in time or the queue was empty.
// A buffer stall of the cache task raises engine event 34 (family 1), at
// most once per 10 s, with the text of the log line as the event's error
// message.
//
// Departures from the documented behaviour:
// - StopCacheTask. Described: it waits up to 2 s for the task under the
//   task lock. Here it waits after releasing that lock, drops the queue only
//   if no render call restarted the task meanwhile, and does not wait on the
//   cache thread itself. Why: a render call holding the mixer lock blocked
//   on the task lock while the task waited for the mixer lock, so the render
//   thread stalled up to 2 s and the stop timed out.
// - NotifyWhenRendered. Described: nothing. Here mixes are numbered and a
//   closure runs once a later render call came or the queue was dropped.
//   Why: the synthesis player's end follows the played-out notice of the
//   I/O service (its row), which rests on this.
#ifndef AUDIO_ENGINE2_IO_SERVICE_REMOTE_AUDIO_MIXER_H_
#define AUDIO_ENGINE2_IO_SERVICE_REMOTE_AUDIO_MIXER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_track.h"
#include "base/callback.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"

namespace mirava {

class AudioFrame;
class DispatchQueue;

// Engine event (family 1) raised when the playout cache task falls behind.
inline constexpr int32_t kAudioEventPlayoutUnderrun = 34;

// Implemented by the I/O service. Calls come from the thread that reads the
// tracks.
class PlayoutMixerObserver {
 public:
  virtual ~PlayoutMixerObserver() = default;
  // Serve input tracks of type RemoteAudioJitterBuffer only, which the
  // track factory never makes.
  virtual void OnRemoteStreamBeforeVolumeAdjust(const std::shared_ptr<AudioFrame>& frame,
                                                const std::string& track_id) = 0;
  virtual void OnRemoteStreamAfterVolumeAdjust(const std::shared_ptr<AudioFrame>& frame,
                                               const std::string& track_id) = 0;
  // Every frame read from a BgmSourcePlayout track, before it is mixed.
  virtual void OnSingleBgmPlayout(const std::shared_ptr<AudioFrame>& frame,
                                  const std::string& track_id) = 0;
};

class RemoteAudioMixer : public std::enable_shared_from_this<RemoteAudioMixer> {
 public:
  // |clock| (not owned, outlives the mixer) replaces the monotonic clock of
  // the jitter and underrun measurements in tests; null uses the real one.
  explicit RemoteAudioMixer(std::weak_ptr<PlayoutMixerObserver> observer,
                            const base::TickClock* clock = nullptr);
  RemoteAudioMixer(const RemoteAudioMixer&) = delete;
  RemoteAudioMixer& operator=(const RemoteAudioMixer&) = delete;
  ~RemoteAudioMixer();

  // Adds |track| unless it is already an input.
  void AddTrack(const std::shared_ptr<AudioTrackHandle>& track);
  // Removes |track|; the last removal stops the cache task.
  void RemoveTrack(const std::shared_ptr<AudioTrackHandle>& track);
  int32_t GetTrackCount();
  int32_t GetTrackCountOfType(AudioTrackType type);

  // Fills |byte_count| bytes of |output| with the mix of |sample_rate| and
  // |channels|; true when at least one track delivered. The configuration
  // key "Mirava.Audio.common.disable.read.playout.data.async" turns the
  // asynchronous mode off.
  bool MixPlayout(int32_t sample_rate,
                  int32_t channels,
                  void* output,
                  size_t byte_count,
                  bool asynchronous_wanted);

  // Mix time plus the audio cached ahead, averaged over 100 mixes.
  int64_t GetAverageLatencyMs() const { return average_latency_us_.load() / 1000; }

  // Ends the cache task (waiting up to 2 s) and empties its queue.
  void StopCacheTask();

  // Runs |done| once the render calls are past every mix begun so far (the
  // render call after the last of them came, so the one that took it has
  // returned) or those mixes were dropped with the cache queue: whatever
  // the input tracks gave up to now has then gone to the device, or is
  // gone. At once, on this thread, when every mix begun was rendered;
  // otherwise on the render thread or the one that empties the queue,
  // without the mixer lock. It waits as long as no render call comes and
  // the queue keeps its entries.
  void NotifyWhenRendered(base::OneShotClosure done);

  // For tests and statistics.
  int32_t cache_queue_limit();
  int32_t cache_queue_size();
  int32_t jitter_level();
  bool cache_task_running() const { return running_.load(); }

 private:
  using FrameList = std::vector<std::shared_ptr<AudioFrame>>;

  // A mix prepared by the cache task, numbered as it was begun.
  struct CacheEntry {
    int64_t mix = 0;
    FrameList frames;
  };
  // A NotifyWhenRendered call waiting for the render of mix |mix|.
  struct RenderWaiter {
    int64_t mix = 0;
    base::OneShotClosure done;
  };

  // Histogram of the intervals between render requests; its 99th
  // percentile, in request durations, is the cache queue's length.
  class JitterEstimator {
   public:
    explicit JitterEstimator(int32_t bin_width_ms) : bin_width_ms_(bin_width_ms) {}
    void Update(int64_t now_us);
    int32_t level() const { return level_; }

   private:
    std::array<int32_t, 16> bins_{};
    const int32_t bin_width_ms_;
    int64_t last_request_us_ = 0;
    int64_t last_decay_us_ = 0;
    int32_t level_ = 3;
  };

  struct CacheFormat {
    int64_t bytes = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    bool operator==(const CacheFormat& other) const {
      return bytes == other.bytes && sample_rate == other.sample_rate && channels == other.channels;
    }
    bool known() const { return bytes != 0 && sample_rate != 0 && channels != 0; }
  };

  int64_t NowUs() const;
  static int32_t RequestMs(int64_t bytes, int32_t sample_rate, int32_t channels);
  FrameList ReadSync(int32_t sample_rate, int32_t channels, int32_t ms, int32_t* max_cached_ms);
  FrameList ReadAsync(int32_t sample_rate,
                      int32_t channels,
                      int64_t bytes,
                      int32_t ms,
                      int32_t* max_cached_ms);
  // Reads one frame of every track in |tracks|; |cost_ms| gets the time taken.
  FrameList ReadTracks(const std::vector<std::shared_ptr<AudioTrackHandle>>& tracks,
                       const AudioFormat& format,
                       int32_t ms,
                       int64_t* cost_us);
  void PrintReadFrameTimeCost(int64_t cost_us, int32_t ms, size_t track_count);
  // Under |mixer_lock_|.
  void UpdateQueueLimitLocked(int64_t now_us);
  void CheckUnderrunLocked(int64_t now_us);
  void KickCacheTaskLocked();
  void RunCacheTask();
  // Mix |mix| went to a render call; every earlier one is then played out.
  // The waiters this satisfies go to |ready|, to run once the lock is
  // released.
  void MarkRenderedLocked(int64_t mix, std::vector<base::OneShotClosure>* ready);
  // The queued mixes, and one being read, were dropped.
  void DropQueuedLocked(std::vector<base::OneShotClosure>* ready);
  // Moves the waiters for mixes up to |through_mix| into |ready|.
  void TakeWaitersLocked(int64_t through_mix, std::vector<base::OneShotClosure>* ready);
  static void RunAll(std::vector<base::OneShotClosure> closures);

  // Guards everything below up to |task_lock_|, except the atomics.
  std::mutex mixer_lock_;
  std::vector<std::shared_ptr<AudioTrackHandle>> input_tracks_;
  std::deque<CacheEntry> cache_queue_;
  // Mixes are numbered from 1 as they begin reading the tracks; every mix
  // up to |rendered_mix_| was handed to a render call or dropped, and
  // |render_waiters_| wait for the render call after their mix.
  int64_t begun_mix_ = 0;
  int64_t rendered_mix_ = 0;
  std::vector<RenderWaiter> render_waiters_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> render_request_ms_{0};
  CacheFormat cache_format_;
  int32_t cache_queue_limit_ = 3;
  int32_t logged_jitter_level_ = 0;
  int32_t underrun_seconds_ = 0;
  std::unique_ptr<JitterEstimator> jitter_estimator_;
  int32_t delivered_ms_ = 0;
  int32_t slow_task_ms_ = 0;
  int32_t produced_ms_ = 0;
  int64_t last_underrun_check_us_ = 0;
  IntervalLimiter report_limiter_;

  // Guards the cache task's queue.
  base::Lock task_lock_;
  std::shared_ptr<DispatchQueue> task_queue_;

  // Render thread only.
  int64_t latency_sum_us_ = 0;
  int32_t latency_count_ = 0;
  std::atomic<int64_t> average_latency_us_{0};

  const std::weak_ptr<PlayoutMixerObserver> observer_;
  const base::TickClock* const clock_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_REMOTE_AUDIO_MIXER_H_
