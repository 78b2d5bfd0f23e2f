/*
 * Fills the device's playout buffer with the sum of the remote tracks, read either during the
 * render call or ahead of it on a cache thread. In the read-ahead path a render call takes one
 * queue entry and kicks the cache task, which reads on until the queue passes a limit derived from
 * the gaps between requests. Track list, queue and render waiters share the mixer lock, which
 * comes before the task lock where both are held. Mixes are numbered as they begin, so a caller
 * can learn when those begun so far have been played or dropped.
 */
#include "audio/engine2/io_service/remote_audio_mixer.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// The render path gives up on the mixer lock after this long: the device
// then plays silence rather than stalling.
constexpr std::chrono::microseconds kRenderLockTimeout(10000);
constexpr int32_t kInitialQueueLimit = 3;
constexpr int32_t kMaxQueueLimit = 15;
constexpr int32_t kLatencyWindow = 100;  // mixes per average
constexpr int64_t kUnderrunCheckIntervalUs = 2000000;
// Added per failed check whatever the window's real length, so three bad windows in a row are
// reported as 6 seconds.
constexpr int32_t kUnderrunSecondsPerCheck = 2;
constexpr int64_t kUnderrunReportIntervalMs = 10000;
constexpr int64_t kStopWaitUs = 2000000;
constexpr int64_t kJitterDecayIntervalUs = 10000000;
constexpr int32_t kCacheThreadPriority = 3;  // real-time audio

// Polls the lock until |timeout|: the render thread must not wait longer.
// (try_lock_for of a timed mutex would do, but the thread sanitizer of our
// toolchain does not follow pthread_mutex_clocklock.)
bool TryLockFor(std::unique_lock<std::mutex>* lock, std::chrono::microseconds timeout) {
  // The lock is tried at least once, even with a zero timeout, and on true the caller's
  // unique_lock owns the mutex. With 10 ms and naps of 200 us there are about 50 tries at most.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!lock->try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// CheckUnderrunLocked posts this to the main queue, so the observers are called without the mixer
// lock.
void NotifyUnderrun(const std::string& text) {
  AudioDeviceEvent event;
  event.id = kAudioEventPlayoutUnderrun;
  event.error = AudioDeviceError(text);
  // Observers get the payload's address for the duration of their call.
  for (const EventNotifier::Entry& entry :
       EventNotifier::Get(kAudioEngineEventFamily)->GetObservers(event.id, "")) {
    // The strong reference keeps the observer alive through its callback; one that has expired is
    // skipped.
    std::shared_ptr<void> alive = entry.observer.lock();
    if (alive && entry.callback)
      entry.callback.Run(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event)));
  }
}

}  // namespace

// Keeps a histogram of the gaps between render requests, with bins one request wide, and takes its
// 99 % point as the number of entries to hold. The first call merely starts the clocks, as there
// is no gap yet.
void RemoteAudioMixer::JitterEstimator::Update(int64_t now_us) {
  if (last_decay_us_ == 0 || now_us - last_decay_us_ >= kJitterDecayIntervalUs) {
    if (last_decay_us_ != 0) {
      // Old gaps fade rather than vanish, so the level can follow a change: a bin of 100 becomes
      // 20, and one below 5 becomes 0 by truncation.
      for (int32_t& bin : bins_)
        bin = static_cast<int32_t>(bin * 0.2);
    }
    last_decay_us_ = now_us;
  }
  if (last_request_us_ != 0 && bin_width_ms_ > 0) {
    const int64_t interval_ms = (now_us - last_request_us_) / 1000;
    // With 20 ms bins a gap of 47 ms falls into bin 2. The clamp puts longer gaps than the
    // histogram covers into the last bin and keeps a negative one from indexing before the first.
    const int64_t bin = std::min<int64_t>(std::max<int64_t>(interval_ms / bin_width_ms_, 0),
                                          static_cast<int64_t>(bins_.size()) - 1);
    ++bins_[static_cast<size_t>(bin)];
    int64_t count = 0;
    for (int32_t value : bins_)
      count += value;
    // About 2 s of requests before the histogram is trusted.
    if (count * bin_width_ms_ > 1999) {
      // With 20 ms bins, 100 gaps are just enough (2000 > 1999) and the target is 99. If 95 lie in
      // bin 1 and 5 in bin 2, the running sums are 95 and 100, so bin 2 meets the target and the
      // level is 3. With too few gaps, also after a decay, the previous level stays.
      const int64_t target = static_cast<int64_t>(count * 0.99);
      int32_t level = static_cast<int32_t>(bins_.size());
      int64_t cumulative = 0;
      for (size_t i = 0; i < bins_.size(); ++i) {
        cumulative += bins_[i];
        if (cumulative >= target) {
          level = static_cast<int32_t>(i) + 1;
          break;
        }
      }
      level_ = level;
    }
  }
  last_request_us_ = now_us;
}

RemoteAudioMixer::RemoteAudioMixer(std::weak_ptr<PlayoutMixerObserver> observer,
                                   const base::TickClock* clock)
    : report_limiter_(kUnderrunReportIntervalMs, clock),
      observer_(std::move(observer)),
      clock_(clock) {}

RemoteAudioMixer::~RemoteAudioMixer() {
  // A posted run holds the mixer, so no run is left; the queue's handle may
  // be released here even on its own thread.
  running_.store(false);
}

int64_t RemoteAudioMixer::NowUs() const {
  // An injected clock drives the jitter, underrun and latency timing; the wait for the mixer lock
  // uses the steady clock regardless.
  return (clock_ ? clock_->NowTicks() : base::MonotonicTime::Now()).ToInternalValue();
}

int32_t RemoteAudioMixer::RequestMs(int64_t bytes, int32_t sample_rate, int32_t channels) {
  if (sample_rate <= 0 || channels <= 0)
    return 0;
  // Samples are 16 bits wide, hence the shift: 1920 bytes of 48 kHz stereo are 480 samples per
  // channel, or 10 ms. Part milliseconds are cut off, so 1024 samples at 48 kHz count as 21 ms.
  const int64_t samples = (bytes / channels) >> 1;
  return static_cast<int32_t>(static_cast<double>(samples * 1000) / sample_rate);
}

void RemoteAudioMixer::AddTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  if (!track)
    return;
  std::lock_guard<std::mutex> hold(mixer_lock_);
  // A track listed twice would be read twice per mix, and the second read would take the audio
  // meant for the next one.
  if (std::find(input_tracks_.begin(), input_tracks_.end(), track) == input_tracks_.end())
    input_tracks_.push_back(track);
}

void RemoteAudioMixer::RemoveTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  bool none_left = false;
  {
    std::lock_guard<std::mutex> hold(mixer_lock_);
    input_tracks_.erase(std::remove(input_tracks_.begin(), input_tracks_.end(), track),
                        input_tracks_.end());
    none_left = input_tracks_.empty();
  }
  // Must happen after the mixer lock is released: StopCacheTask takes that lock itself and waits
  // for a cache task that may need it too.
  if (none_left)
    StopCacheTask();
}

int32_t RemoteAudioMixer::GetTrackCount() {
  std::lock_guard<std::mutex> hold(mixer_lock_);
  return static_cast<int32_t>(input_tracks_.size());
}

int32_t RemoteAudioMixer::GetTrackCountOfType(AudioTrackType type) {
  std::lock_guard<std::mutex> hold(mixer_lock_);
  return static_cast<int32_t>(std::count_if(
      input_tracks_.begin(), input_tracks_.end(),
      [type](const std::shared_ptr<AudioTrackHandle>& track) { return track->GetType() == type; }));
}

int32_t RemoteAudioMixer::cache_queue_limit() {
  std::lock_guard<std::mutex> hold(mixer_lock_);
  return cache_queue_limit_;
}

int32_t RemoteAudioMixer::cache_queue_size() {
  std::lock_guard<std::mutex> hold(mixer_lock_);
  return static_cast<int32_t>(cache_queue_.size());
}

int32_t RemoteAudioMixer::jitter_level() {
  std::lock_guard<std::mutex> hold(mixer_lock_);
  // Stays 0 until a request repeats the cached format, and returns to 0 when the format changes,
  // because the estimator exists only in between.
  return jitter_estimator_ ? jitter_estimator_->level() : 0;
}

// On false the output has not been written, so the caller cannot take it for silence. That happens
// with unusable arguments and whenever no track gave an audible frame.
bool RemoteAudioMixer::MixPlayout(int32_t sample_rate,
                                  int32_t channels,
                                  void* output,
                                  size_t byte_count,
                                  bool asynchronous_wanted) {
  if (!output || byte_count == 0 || sample_rate <= 0 || channels <= 0)
    return false;
  const int64_t start_us = NowUs();
  const int32_t ms = RequestMs(static_cast<int64_t>(byte_count), sample_rate, channels);
  int32_t max_cached_ms = 0;
  // The configuration is read on each request that wants the asynchronous path, so a change takes
  // effect at the next render call.
  const bool asynchronous =
      asynchronous_wanted &&
      !GetConfigBool(GetAudioCommonConfigKeys()[kDisableReadPlayoutAsyncKey], false);
  const FrameList frames =
      asynchronous
          ? ReadAsync(sample_rate, channels, static_cast<int64_t>(byte_count), ms, &max_cached_ms)
          : ReadSync(sample_rate, channels, ms, &max_cached_ms);
  if (frames.empty())
    return false;

  int16_t* mixed = static_cast<int16_t*>(output);
  // The frames are added onto this zeroed buffer. A frame shorter than the request leaves silence
  // behind it, and a longer one is cut at the buffer's end.
  memset(mixed, 0, byte_count);
  for (const std::shared_ptr<AudioFrame>& frame : frames) {
    MixSaturating(reinterpret_cast<const int16_t*>(frame->data()),
                  std::min(frame->size(), byte_count), mixed);
  }

  // Time spent in this call plus the deepest backlog: 2 ms of work with 60 ms cached counts as
  // 62000 us. The sum saturates instead of overflowing.
  const int64_t latency_us = (NowUs() - start_us) + static_cast<int64_t>(max_cached_ms) * 1000;
  latency_sum_us_ =
      latency_sum_us_ > INT64_MAX - latency_us ? INT64_MAX : latency_sum_us_ + latency_us;
  // Calls that returned false above are not counted, so the published average covers 100 mixes
  // with sound and holds until the next 100 are done.
  if (++latency_count_ >= kLatencyWindow) {
    average_latency_us_.store(latency_sum_us_ / kLatencyWindow);
    latency_sum_us_ = 0;
    latency_count_ = 0;
  }
  return true;
}

// Both paths call this without the mixer lock, on a copy of the track list, so a slow track does
// not block render calls or track changes.
RemoteAudioMixer::FrameList RemoteAudioMixer::ReadTracks(
    const std::vector<std::shared_ptr<AudioTrackHandle>>& tracks,
    const AudioFormat& format,
    int32_t ms,
    int64_t* cost_us) {
  FrameList frames;
  std::shared_ptr<PlayoutMixerObserver> observer = observer_.lock();
  *cost_us = 0;
  for (const std::shared_ptr<AudioTrackHandle>& track : tracks) {
    // The clock stops before the observer is told, so time spent in its callback is not charged to
    // the tracks.
    const int64_t before_us = NowUs();
    std::shared_ptr<AudioFrame> frame = track->ReadFrameInFormat(format, ms);
    *cost_us += NowUs() - before_us;
    // Frames without sound are left out; if none remain, the empty list makes MixPlayout return
    // false.
    if (!frame || !frame->data() || frame->is_muted() || frame->size() == 0)
      continue;
    if (observer && track->GetType() == AudioTrackType::kBgmSourcePlayout)
      observer->OnSingleBgmPlayout(frame, track->GetId());
    frames.push_back(std::move(frame));
  }
  return frames;
}

void RemoteAudioMixer::PrintReadFrameTimeCost(int64_t cost_us, int32_t ms, size_t track_count) {
  const int64_t cost_ms = cost_us / 1000;
  // Reading slower than real time is what gets logged. Whole milliseconds are compared, so 9999 us
  // for a 10 ms request passes unlogged.
  if (cost_ms < ms)
    return;
  std::ostringstream text;
  text << "Read frame from sync-buffer cost: " << cost_ms << " request ms " << ms
       << ", input track num: " << track_count
       << " async task enabled:" << (running_.load() ? 1 : 0);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.str().c_str());
}

RemoteAudioMixer::FrameList RemoteAudioMixer::ReadSync(int32_t sample_rate,
                                                       int32_t channels,
                                                       int32_t ms,
                                                       int32_t* max_cached_ms) {
  // Both paths draw from the same tracks, so read-ahead has to end first or it would take audio
  // this call is about to read.
  if (running_.load())
    StopCacheTask();
  std::vector<std::shared_ptr<AudioTrackHandle>> tracks;
  int64_t mix = 0;
  {
    std::lock_guard<std::mutex> hold(mixer_lock_);
    tracks = input_tracks_;
    mix = ++begun_mix_;
  }
  for (const std::shared_ptr<AudioTrackHandle>& track : tracks)
    *max_cached_ms = std::max(*max_cached_ms, track->GetCachedMs());
  int64_t cost_us = 0;
  FrameList frames =
      ReadTracks(tracks, AudioFormat{sample_rate, channels, kAudioCodecPcm}, ms, &cost_us);
  PrintReadFrameTimeCost(cost_us, ms, tracks.size());
  // This mix goes to the render call that asked for it.
  std::vector<base::OneShotClosure> ready;
  {
    std::lock_guard<std::mutex> hold(mixer_lock_);
    MarkRenderedLocked(mix, &ready);
  }
  RunAll(std::move(ready));
  return frames;
}

RemoteAudioMixer::FrameList RemoteAudioMixer::ReadAsync(int32_t sample_rate,
                                                        int32_t channels,
                                                        int64_t bytes,
                                                        int32_t ms,
                                                        int32_t* max_cached_ms) {
  // Counted before trying the lock, so a call that gives up still shows as demand in the underrun
  // check.
  render_request_ms_.fetch_add(ms);
  std::unique_lock<std::mutex> hold(mixer_lock_, std::defer_lock);
  if (!TryLockFor(&hold, kRenderLockTimeout))
    return FrameList();
  const CacheFormat requested{bytes, sample_rate, channels};
  FrameList frames;
  std::vector<base::OneShotClosure> ready;
  // The first request in a format gets no audio: it records the format for the cache task and
  // starts afresh. The estimator goes too, since its bins are as wide as the old request.
  if (requested == cache_format_) {
    const int64_t now_us = NowUs();
    if (!jitter_estimator_)
      jitter_estimator_ = std::make_unique<JitterEstimator>(ms);
    jitter_estimator_->Update(now_us);
    UpdateQueueLimitLocked(now_us);
    for (const std::shared_ptr<AudioTrackHandle>& track : input_tracks_)
      *max_cached_ms = std::max(*max_cached_ms, track->GetCachedMs());
    *max_cached_ms += static_cast<int32_t>(cache_queue_.size()) * ms;
    CheckUnderrunLocked(now_us);
    if (!cache_queue_.empty()) {
      // An entry without frames is used up like any other: MixPlayout returns false for it, and
      // the queue moves on by one request.
      delivered_ms_ += ms;
      frames = std::move(cache_queue_.front().frames);
      MarkRenderedLocked(cache_queue_.front().mix, &ready);
      cache_queue_.pop_front();
    }
  } else {
    cache_format_ = requested;
    jitter_estimator_.reset();
    cache_queue_.clear();
    // Dropped, as is a mix being read now in the old format.
    DropQueuedLocked(&ready);
  }
  KickCacheTaskLocked();
  hold.unlock();
  RunAll(std::move(ready));
  return frames;
}

// Level 4 gives a limit of 4, or 5 while the current check window holds a slow read. The result
// stays within 1 to 15, so a slow read at level 15 adds nothing.
void RemoteAudioMixer::UpdateQueueLimitLocked(int64_t /*now_us*/) {
  const int32_t level = jitter_estimator_ ? jitter_estimator_->level() : kInitialQueueLimit;
  if (level != logged_jitter_level_) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sJitter change from %d to %d", "",
                    logged_jitter_level_, level);
    logged_jitter_level_ = level;
  }
  // A cache task that already read too slowly gets one entry more.
  const int32_t limit =
      std::min(std::max(slow_task_ms_ > 0 ? level + 1 : level, 1), kMaxQueueLimit);
  if (limit != cache_queue_limit_) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                    "%sUpdate cache queue max size from %d to %d", "", cache_queue_limit_, limit);
    cache_queue_limit_ = limit;
  }
}

// Called under the mixer lock from the render path and the cache task, whichever first finds the
// window over. The very first call just opens the window.
void RemoteAudioMixer::CheckUnderrunLocked(int64_t now_us) {
  if (last_underrun_check_us_ == 0) {
    last_underrun_check_us_ = now_us;
    return;
  }
  const int64_t elapsed_us = now_us - last_underrun_check_us_;
  if (elapsed_us < kUnderrunCheckIntervalUs)
    return;
  const int64_t elapsed_ms = elapsed_us / 1000;
  const int32_t expected_ms = static_cast<int32_t>(elapsed_ms * 0.95);
  const int32_t requested_ms = render_request_ms_.load();
  // For a window of 2000 ms the bar is 1900 ms. An underrun needs the device to have asked for
  // that much and the cache task to have read less; a device that asks for little does not count
  // as one.
  if (requested_ms >= expected_ms && produced_ms_ < expected_ms) {
    underrun_seconds_ += kUnderrunSecondsPerCheck;
    std::ostringstream text;
    text << "Player async read underrun, interval: " << elapsed_ms
         << " underrun duration seconds: " << underrun_seconds_
         << " io_thread_read_data_size_in_ms:" << requested_ms
         << " io_thread_read_success_size_in_ms:" << delivered_ms_
         << " async_thread_read_timeout_size_in_ms:" << slow_task_ms_
         << " async_thread_read_data_size_in_ms:" << produced_ms_;
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.str().c_str());
    if (report_limiter_.Check()) {
      PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(&NotifyUnderrun, text.str()));
    }
  } else {
    underrun_seconds_ = 0;
  }
  render_request_ms_.store(0);
  delivered_ms_ = 0;
  // Clearing this also takes back the extra queue entry at the next limit update, unless another
  // slow read comes first.
  slow_task_ms_ = 0;
  produced_ms_ = 0;
  last_underrun_check_us_ = now_us;
}

// The caller holds the mixer lock, and the task lock is taken inside it. Code that holds the task
// lock must therefore not ask for the mixer lock.
void RemoteAudioMixer::KickCacheTaskLocked() {
  if (!running_.load()) {
    running_.store(true);
    base::AutoLock hold(task_lock_);
    // A queue can still be here after a stop, when the wait timed out or the stop came from the
    // cache thread itself; it is then used again.
    if (!task_queue_) {
      base::ThreadStartOptions options;
      options.priority = kCacheThreadPriority;
      task_queue_ = CreateDispatchQueueWithOptions(kThreadBizIdAudioPlayer, "CacheAudioData",
                                                   std::move(options));
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sStart player async task", "");
    } else {
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sPrevious task is living, reuse it",
                      "");
    }
  }
  std::shared_ptr<DispatchQueue> queue;
  {
    base::AutoLock hold(task_lock_);
    queue = task_queue_;
  }
  if (!queue)
    return;
  // One run per kick. The runs take turns on the one cache thread, and a
  // run that finds the queue full (or the task stopped) ends at once, so
  // the runs posted while another fills the queue add no entry of their own.
  queue->PostTask(
      FROM_HERE,
      base::BindOnce([](const std::shared_ptr<RemoteAudioMixer>& mixer) { mixer->RunCacheTask(); },
                     shared_from_this()));
}

void RemoteAudioMixer::RunCacheTask() {
  while (running_.load()) {
    std::vector<std::shared_ptr<AudioTrackHandle>> tracks;
    CacheFormat format;
    int64_t mix = 0;
    {
      std::lock_guard<std::mutex> hold(mixer_lock_);
      // The running flag is checked again because a stop may have come while this run waited for
      // the lock. Reading goes on while the size is at most the limit, so with a limit of 3 the
      // run ends at 4 entries.
      if (!running_.load() || !cache_format_.known() ||
          cache_queue_limit_ < static_cast<int32_t>(cache_queue_.size())) {
        // The queue is full: the next render request that takes an entry
        // posts the next run.
        return;
      }
      tracks = input_tracks_;
      format = cache_format_;
      // Numbered in the same locked step that copies the track list, so a mix begun after a track
      // was removed cannot contain it.
      mix = ++begun_mix_;
    }
    const int32_t ms = RequestMs(format.bytes, format.sample_rate, format.channels);
    int64_t cost_us = 0;
    FrameList frames = ReadTracks(
        tracks, AudioFormat{format.sample_rate, format.channels, kAudioCodecPcm}, ms, &cost_us);
    PrintReadFrameTimeCost(cost_us, ms, tracks.size());

    std::lock_guard<std::mutex> hold(mixer_lock_);
    // The format may have changed during the unlocked read; samples in the old one must not reach
    // a buffer of the new one.
    if (!(format == cache_format_))
      frames.clear();
    // An empty entry plays as silence and keeps the queue's timing.
    cache_queue_.push_back(CacheEntry{mix, std::move(frames)});
    // Counts time asked for, not audio found, so tracks with nothing to play do not look like an
    // underrun.
    produced_ms_ += ms;
    if (cost_us / 1000 >= ms)
      slow_task_ms_ += ms;
    CheckUnderrunLocked(NowUs());
  }
}

// The exchange lets one caller through per running period; calls made while nothing runs return at
// once.
void RemoteAudioMixer::StopCacheTask() {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false))
    return;
  std::shared_ptr<DispatchQueue> queue;
  {
    base::AutoLock hold(task_lock_);
    queue = task_queue_;
  }
  // The cache thread cannot wait for a task queued behind the one it is running, so a stop from
  // there skips the wait and keeps the queue.
  if (queue && !queue->RunsTasksOnCurrentThread()) {
    // The wait happens without the task lock: a render call kicking the
    // task must not block behind it while the cache task waits for the
    // mixer lock that render call holds.
    auto stopped = std::make_shared<base::SyncEvent>(base::SyncEvent::ResetPolicy::kManual,
                                                     base::SyncEvent::InitialState::kNotSignaled);
    // Posted behind the runs already queued, so the signal means they have ended. The event is
    // shared because after a timeout this call returns while the task may still signal it.
    queue->PostTask(FROM_HERE, base::BindOnce(
                                   [](const std::shared_ptr<base::SyncEvent>& event) {
                                     LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                                                     "%sStop cache data", "");
                                     event->Signal();
                                   },
                                   stopped));
    if (stopped->TimedWait(base::TimeDelta::FromMicroseconds(kStopWaitUs))) {
      {
        base::AutoLock hold(task_lock_);
        // A render call may have restarted the task meanwhile; it keeps the
        // queue then.
        if (!running_.load() && task_queue_ == queue)
          task_queue_.reset();
      }
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sStop player async task", "");
    } else {
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sWait stop cache task timeout", "");
    }
  }
  std::vector<base::OneShotClosure> ready;
  {
    std::lock_guard<std::mutex> hold(mixer_lock_);
    // The queued mixes will not be played now, so those waiting for them are released rather than
    // left hanging.
    cache_queue_.clear();
    underrun_seconds_ = 0;
    DropQueuedLocked(&ready);
  }
  RunAll(std::move(ready));
}

// Runs the closure once the mixes begun before this call have been played or dropped. With none
// outstanding it runs at once on the calling thread, after the lock is released.
void RemoteAudioMixer::NotifyWhenRendered(base::OneShotClosure done) {
  if (!done)
    return;
  {
    std::lock_guard<std::mutex> hold(mixer_lock_);
    if (rendered_mix_ < begun_mix_) {
      render_waiters_.push_back(RenderWaiter{begun_mix_, std::move(done)});
      return;
    }
  }
  done.Run();
}

void RemoteAudioMixer::MarkRenderedLocked(int64_t mix, std::vector<base::OneShotClosure>* ready) {
  // Taking mix 8 releases those waiting for mix 7 or lower; a waiter for 8 stays until the next
  // one is taken. The maximum keeps the mark from falling back when a mix begun before a drop is
  // taken later.
  rendered_mix_ = std::max(rendered_mix_, mix);
  // A mix has reached the device once the render call after it came: the
  // call that took it has returned by then.
  TakeWaitersLocked(rendered_mix_ - 1, ready);
}

void RemoteAudioMixer::DropQueuedLocked(std::vector<base::OneShotClosure>* ready) {
  // Moving the mark up to the newest begun mix counts a read still under way as dropped too, so no
  // waiter depends on it.
  rendered_mix_ = begun_mix_;
  TakeWaitersLocked(begun_mix_, ready);
}

void RemoteAudioMixer::TakeWaitersLocked(int64_t through_mix,
                                         std::vector<base::OneShotClosure>* ready) {
  if (render_waiters_.empty())
    return;
  // Those still waiting move to the front and the satisfied ones to the back, both in their old
  // order, so closures run in the order they were registered.
  auto satisfied = std::stable_partition(
      render_waiters_.begin(), render_waiters_.end(),
      [through_mix](const RenderWaiter& waiter) { return waiter.mix > through_mix; });
  for (auto it = satisfied; it != render_waiters_.end(); ++it)
    ready->push_back(std::move(it->done));
  render_waiters_.erase(satisfied, render_waiters_.end());
}

// static
void RemoteAudioMixer::RunAll(std::vector<base::OneShotClosure> closures) {
  // Call this with the mixer lock released: a closure may call back into the mixer, and a
  // std::mutex cannot be locked twice by one thread.
  for (base::OneShotClosure& closure : closures)
    closure.Run();
}

}  // namespace mirava
