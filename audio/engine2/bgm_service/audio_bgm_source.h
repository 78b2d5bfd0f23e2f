// AudioBgmSource: one background-music playback of the service. It picks a
// data provider (cached PCM or decoding), opens and preloads the file, and
// answers the playout track's data requests with processed 48 kHz stereo PCM
// written into the playout track (and a copy into the publish track). It
// reports start, progress, loops, end and preload results to its listener.
//
//   auto source = AudioBgmSource::Create(id, listener, equalizer, cache, params, deleter);
//   source->SetPlayoutTrack(track);  // type 4
//   source->Start(params);           // then read |track| to drive playback
//
// Threads: every operation except OnTrackDataRequested runs on the main
// dispatch queue (the service calls it there; the provider reports there).
// OnTrackDataRequested runs on whatever thread reads the playout track; it
// reads the state, volumes, rates and flags as atomics, copies the tracks
// under |track_lock_| and touches the effectors under |effect_lock_|. The
// first-frame log, progress and end handling are posted to the main queue.
// Listener calls are posted to the main queue too, bound to the listener's
// weak reference.
// Ownership: shared; made by the service, which deletes it on the main queue.
// Tracks and the equalizer are shared; the listener is weak. The clock
// handed to Create (tests' fake; null: the monotonic clock) is not owned and
// must outlive the source.
// Errors: reported through the listener (BgmResultCode values).
//
// Departures from the documented behaviour:
// - The effectors' lock. Described: the effectors are touched only on the
//   playout thread, which makes them on first need, while a seek resets
//   them on the main queue. Here both take |effect_lock_|. Why: the making
//   and the reset raced.
// - The end of the file. Described: the last read needs a whole 20 ms, and
//   the end is seen when the publish track's cache is 0. Here the last,
//   shorter read is played (the providers', below), the tracks' partial
//   20 ms frame is completed at the end, and the end is seen once the cache
//   holds no more than that partial frame. Why: up to 19 ms at the end of
//   every file were never played, and the end waited for a frame that could
//   never fill.
// - The first frame's time. Described: load_time_ms is the milliseconds
//   since the open. Here it is at least 1. Why: 0 also means "no first
//   frame yet", so a first frame in the open's own millisecond logged "Play
//   first frame" and reset the equaliser at every later frame.
// - A loop clears the end seen. Described: the reached-end keeps it. Why:
//   the next pass found an end time over 1 s old and ended at once, before
//   the publish track drained.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SOURCE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SOURCE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"

namespace mirava {

class AudioBgmPcmCache;
class AudioBgmVolumeEqualizer;
class AudioFormatConverter;
class AudioFrame;
class AudioPitchTempoEffector;
class AudioScratchEffector;

enum class BgmSourceState : int32_t { kReady = 0, kPlaying = 1, kPaused = 2, kStopped = 3 };
enum class BgmLoadState : int32_t { kLoadNone = 0, kLoading = 1, kLoaded = 2, kLoadFailed = 3 };

// "kReady", "kPlaying", "kPaused", "kStopped"; "" for other values.
const char* BgmSourceStateToString(int32_t state);

class AudioBgmSource : public AudioTrackDataRequestObserver, public AudioBgmDataProviderListener {
 public:
  // Called with the source when its last reference goes (the service posts
  // the deletion to the main queue); null deletes in place.
  using Deleter = std::function<void(AudioBgmSource*)>;

  static std::shared_ptr<AudioBgmSource> Create(int64_t bgm_id,
                                                std::weak_ptr<AudioBgmSourceListener> listener,
                                                std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
                                                std::shared_ptr<AudioBgmPcmCache> pcm_cache,
                                                const BgmPlayParams& params,
                                                Deleter deleter,
                                                const base::TickClock* clock = nullptr);

  ~AudioBgmSource() override;
  AudioBgmSource(const AudioBgmSource&) = delete;
  AudioBgmSource& operator=(const AudioBgmSource&) = delete;

  // AudioTrackDataRequestObserver (the playout track's reading thread):
  void OnTrackDataRequested(const std::string& track_id, int32_t requested_ms) override;

  // Control (main queue).
  void Preload(const BgmPlayParams& params);
  void Start(const BgmPlayParams& params);
  void Stop();
  void Pause();
  void Resume();
  void Seek(int64_t position_ms, int64_t request_time_ms);
  void SetPitch(float pitch);
  void SetSpeedRate(float rate);  // clamped to [0.5, 2.0]
  void SetScratchSpeedRate(float rate);
  void SetActiveChannel(int32_t channel);
  void SetPlayoutVolume(int32_t volume);
  void SetPublishVolume(int32_t volume);
  void SetBgmSourceParams(const std::shared_ptr<BgmSourceParams>& params);
  void SetPlayoutTrack(const std::shared_ptr<AudioTrack>& track);  // type 4 only
  void SetPublishTrack(const std::shared_ptr<AudioTrack>& track);  // type 3 only
  void SetTrackIndex(int32_t index);
  int32_t GetTrackCount();
  int64_t GetDuration();
  int64_t GetPosition();
  std::string GetTrackInfo(int32_t index);
  void Destroy();

  // AudioBgmDataProviderListener (main queue):
  void OnDecodeProgress(const std::string& path,
                        int64_t position_ms,
                        int64_t start_ms,
                        int64_t end_ms) override;
  void OnDecodeError(int32_t code, const std::string& message) override;

  int64_t bgm_id() const { return bgm_id_; }
  const std::string& path() const { return path_; }
  // The parameters of the last open (main queue).
  const BgmPlayParams& params() const { return params_; }
  BgmSourceState state() const { return static_cast<BgmSourceState>(state_.load()); }
  BgmLoadState load_state() const { return static_cast<BgmLoadState>(load_state_.load()); }
  int32_t playout_volume() const { return playout_volume_.load(); }
  float speed_rate() const { return speed_rate_.load(); }

 private:
  using OpenResult = std::function<void(const std::string&, int32_t, const std::string&)>;

  AudioBgmSource(int64_t bgm_id,
                 std::weak_ptr<AudioBgmSourceListener> listener,
                 std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
                 std::shared_ptr<AudioBgmPcmCache> pcm_cache,
                 const BgmPlayParams& params,
                 const base::TickClock* clock);

  // The source's clock: the open and first-frame times, the progress
  // interval and the end's drain wait.
  int64_t NowUs() const;
  int64_t NowMs() const { return NowUs() / 1000; }

  // Main queue.
  void OpenWith(const BgmPlayParams& params, AudioBgmDataProvider::OpenCallback callback);
  void StartAndOpen(const BgmPlayParams& params);
  void OnPreloadOpened(int64_t token,
                       const std::string& path,
                       int32_t code,
                       const std::string& message);
  void OnStartOpened(int64_t count,
                     const std::string& path,
                     int32_t code,
                     const std::string& message);
  int32_t MapOpenCode(int32_t code) const;
  void ReportPreloadError(int32_t code, const std::string& message);
  void ReportPlayStart(int32_t code, const std::string& message);
  void ReportPlayEnd(int32_t code, const std::string& message);
  void StopPlayback();
  void RaiseRecoveryWarning();
  void SeekTo(int64_t position_ms, int64_t request_time_ms);
  void LogStatus(const char* reason);
  void OnProgress(int64_t position_ms, int64_t duration_ms);
  void OnReachedEnd(int64_t position_ms, int64_t duration_ms);
  bool CachingApplies();
  template <typename Call>
  void PostToListener(Call call);
  // Posts |method| to the main queue bound to a weak reference.
  template <typename Functor>
  void PostToMain(Functor functor);

  // Playout thread.
  std::shared_ptr<AudioFrame> ReadProcessedFrame(int32_t ms);
  std::shared_ptr<AudioFrame> ReadRawFrame(int32_t ms);
  void ApplyActiveChannel(AudioFrame* frame);
  void WriteToTrack(const std::shared_ptr<AudioTrack>& track,
                    const std::shared_ptr<AudioFrame>& frame,
                    int32_t volume);
  // At the end of the music (the playout thread once the provider ran out
  // on the last loop, else the main queue): completes the tracks' last
  // 20 ms frame with silence, since a track holds back a partial frame
  // until it is whole. Once: the partial count is taken.
  void CompleteLastTrackFrame();
  void CheckProgressAndEnd();

  std::weak_ptr<AudioBgmSource> weak_self_;
  const int64_t bgm_id_;
  const std::weak_ptr<AudioBgmSourceListener> listener_;
  const base::TickClock* const clock_;  // not owned; null: the monotonic clock
  const std::shared_ptr<AudioBgmVolumeEqualizer> equalizer_;
  BgmPlayParams params_;
  std::shared_ptr<AudioBgmDataProvider> provider_;
  const std::shared_ptr<AudioBgmPcmCache> pcm_cache_;
  const std::string path_;
  std::atomic<int32_t> load_state_{static_cast<int32_t>(BgmLoadState::kLoadNone)};
  std::string load_message_;
  int32_t open_error_code_ = 0;
  int64_t load_request_count_ = 0;
  // The pending preload result runs only while its token is current.
  int64_t load_callback_token_ = 0;
  bool preload_called_ = false;
  bool from_cache_ = false;
  // Effectors and the channel mixer: made and used on the playout thread;
  // Seek resets them from the main queue, hence the lock.
  base::Lock effect_lock_;
  std::unique_ptr<AudioPitchTempoEffector> pitch_tempo_;
  std::unique_ptr<AudioScratchEffector> scratch_;
  std::unique_ptr<AudioFormatConverter> channel_mixer_;
  std::atomic<int32_t> state_{static_cast<int32_t>(BgmSourceState::kStopped)};
  std::atomic<int32_t> playout_volume_{60};
  std::atomic<int32_t> publish_volume_{60};
  std::atomic<bool> data_mute_{true};
  std::atomic<float> scratch_speed_rate_{1.0f};
  std::atomic<float> pitch_{0.0f};
  std::atomic<float> speed_rate_{1.0f};
  std::atomic<int32_t> active_channel_{0};
  std::atomic<bool> active_{false};
  std::atomic<bool> enable_seek_precisely_{false};
  int32_t decode_progress_ = -1;
  int64_t last_reported_position_ = -1;
  std::atomic<int64_t> last_progress_report_us_{0};
  std::atomic<int64_t> open_time_ms_{0};
  // Statistics: written on the playout thread, zeroed and read on main.
  std::atomic<int32_t> load_time_ms_{0};
  std::atomic<int64_t> requested_ms_{0};
  std::atomic<int64_t> block_duration_ms_{0};
  base::Lock track_lock_;
  std::shared_ptr<AudioTrack> publish_track_;  // guarded by |track_lock_|
  std::shared_ptr<AudioTrack> playout_track_;  // guarded by |track_lock_|
  // Bytes written into the playout track beyond its last whole 20 ms frame
  // (the publish track gets the same frames). Written on the playout thread,
  // taken when the music ended and nothing more is written.
  std::atomic<int64_t> playout_partial_bytes_{0};
  std::atomic<bool> end_seen_{false};
  std::atomic<int64_t> end_seen_time_us_{0};
  // No loop follows the current pass (|params_.loop_count| is 0), for the
  // playout thread.
  std::atomic<bool> last_loop_{true};
  std::string log_prefix_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SOURCE_H_
