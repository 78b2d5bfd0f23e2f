// AudioBgmService: the audio engine's background-music player. Each playback
// (a local file or an http(s) URL, chosen by a caller-given 64-bit id) is an
// AudioBgmSource that decodes to 48 kHz stereo PCM and writes it into the
// playout track (type 4) and optional publish track (type 3) that the caller
// made and set; whoever reads the playout track drives the playback. The
// service never registers tracks with the I/O service itself.
//
//   std::shared_ptr<AudioBgmService> bgm = GetAudioBgmService();  // id 6
//   bgm->SetPlayoutTrack(id, track);
//   bgm->Start(id, params);          // outcome: event 0 of family 1, name id
//   ...read |track| (e.g. register it with AudioIOService)...
//   bgm->Stop(id);
//   bgm->Destroy(id);
//
// Events: see audio_bgm_types.h (family 1, events 0 to 10; warnings 10015 to
// 10017 as event 2 of family 0). Observers are called synchronously on the
// raising thread, which is the main dispatch queue.
//
// Threads: the service has no lock; call every operation on the main
// dispatch queue (purpose 0). GetDurationByPath may be called anywhere and
// blocks for the open (at most 4.5 s).
// Ownership: one per process, in the shared service map under id 6. Sources
// are shared and always deleted on the main queue.
// Errors: a start refused by the limit raises event 0 with -4009, a preload
// refused raises event 5 with -4003; operations on an unknown id do nothing
// (getters answer -1, 0 or "").
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_IMPL_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_IMPL_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "mirava_base/core/shared_service_map.h"

namespace mirava {

class AudioBgmPcmCache;
class AudioBgmSource;
class AudioBgmVolumeEqualizer;
class AudioTrack;

class AudioBgmService : public RegistryService,
                        public AudioBgmSourceListener,
                        public std::enable_shared_from_this<AudioBgmService> {
 public:
  // Limits of concurrent playbacks.
  static constexpr size_t kMaxSources = 12;
  static constexpr int32_t kMaxPreloadedSources = 2;

  AudioBgmService();
  ~AudioBgmService() override;
  AudioBgmService(const AudioBgmService&) = delete;
  AudioBgmService& operator=(const AudioBgmService&) = delete;

  std::shared_ptr<AudioBgmService> GetSelf() { return shared_from_this(); }
  // Registers the observer of the clear event (family 0, event 8).
  void Initialize();
  void AddListener(std::weak_ptr<void>) {}
  void RemoveListener() {}

  void Preload(int64_t id, const BgmPlayParams& params);
  void Start(int64_t id, const BgmPlayParams& params);
  void Stop(int64_t id);
  void Pause(int64_t id);
  void Resume(int64_t id);
  // |request_time_ms|: the caller's MonotonicTime::NowInMilliseconds when it
  // asked, 0 for none. Negative positions seek to 0.
  void Seek(int64_t id, int64_t position_ms, int64_t request_time_ms);
  void SetPitch(int64_t id, float pitch);
  void SetSpeedRate(int64_t id, float rate);
  void SetScratchSpeedRate(int64_t id, float rate);
  void SetActiveChannel(int64_t id, int32_t channel);
  void SetPlayoutVolume(int64_t id, int32_t volume);
  void SetPublishVolume(int64_t id, int32_t volume);
  void SetGlobalVolume(int32_t volume);
  void SetTrackIndex(int64_t id, int32_t index);
  // Clamped to [100, 1000]; every source reads it.
  void SetProgressCallbackInterval(int32_t interval_ms);
  int32_t GetTrackCount(int64_t id);  // -1 without a source
  int64_t GetDuration(int64_t id);    // 0 without a source
  int64_t GetPosition(int64_t id);    // 0 without a source
  std::string GetTrackInfo(int64_t id, int32_t index);
  // Type 4 only; null clears. Kept for an id without a source.
  void SetPlayoutTrack(int64_t id, const std::shared_ptr<AudioTrack>& track);
  // Type 3 only; null clears.
  void SetPublishTrack(int64_t id, const std::shared_ptr<AudioTrack>& track);
  // Stops and releases the source (its PCM may stay in the cache) and drops
  // the pending settings of |id|.
  void Destroy(int64_t id);

  // The duration of |path| in ms, or -1 when it cannot be opened. Any thread;
  // blocks for the open.
  static int64_t GetDurationByPath(const std::string& path);

  // AudioBgmSourceListener (main queue):
  void OnPlayStart(const BgmStartResult& result) override;
  void OnPlayProgress(int64_t bgm_id, int64_t position_ms, int64_t duration_ms) override;
  void OnPlayEnd(int64_t bgm_id,
                 int32_t code,
                 const std::string& message,
                 const BgmProgress& progress) override;
  void OnLoopRemain(int64_t bgm_id, int64_t remaining) override;
  void OnPreloadProgress(int64_t bgm_id, int32_t percent) override;
  void OnPreloadResult(int64_t bgm_id, int32_t code, const std::string& message) override;

  // For tests and diagnostics.
  size_t source_count() const { return sources_.size(); }
  const std::shared_ptr<AudioBgmPcmCache>& pcm_cache() const { return pcm_cache_; }
  bool volume_equalizer_enabled() const { return equalizer_ != nullptr; }

 private:
  std::shared_ptr<AudioBgmSource> FindSource(int64_t id) const;
  std::shared_ptr<AudioBgmSource> GetOrCreateSource(int64_t id, const BgmPlayParams& params);
  void ApplyPendingSettings(int64_t id, const std::shared_ptr<AudioBgmSource>& source);
  std::shared_ptr<BgmSourceParams> PendingFor(int64_t id);
  void OnClear();

  std::map<int64_t, std::shared_ptr<AudioBgmSource>> sources_;
  std::map<int64_t, std::shared_ptr<BgmSourceParams>> pending_settings_;
  std::shared_ptr<AudioBgmPcmCache> pcm_cache_;
  std::shared_ptr<AudioBgmVolumeEqualizer> equalizer_;
  int32_t global_volume_ = 60;
};

// Makes a service (not yet initialised).
std::shared_ptr<AudioBgmService> CreateAudioBgmService();

// The process's service from the shared service map (id 6), made and
// initialised by the first caller.
std::shared_ptr<AudioBgmService> GetAudioBgmService();

// Raises |event| (family 1) under |name| with |event| as payload.
void NotifyBgmEvent(const std::string& name, const BgmEvent& event);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_IMPL_H_
