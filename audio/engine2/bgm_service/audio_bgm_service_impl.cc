/*
 * Routes calls made by playback id to the source of that id, and turns what the sources report as
 * a listener into notifier events. Preload and Start create a source when the id has none; a Stop
 * leaves it in the map, and Destroy takes it out. Settings that arrive before the source exists
 * wait in pending_settings_ and are handed over once, before the source preloads or starts. The
 * maps, the global volume and the equalizer have no lock, so calls have to stay on the main queue.
 */
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_source.h"
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "base/bind.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// 4.5 s, in the microseconds that the decoder factory expects.
constexpr int32_t kDurationOpenTimeoutUs = 4500000;

std::string TrackText(const std::shared_ptr<AudioTrack>& track) {
  if (!track)
    return "track null";
  return "track id:" + track->GetId() + " type:" + AudioTrackTypeToString(track->GetType());
}

// Shortens a pointer for the log: 0x7f12ab34 gives 0xab34. Two objects can share the result, so it
// must not serve as a key.
unsigned long Low16(const void* pointer) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer) & 0xffff);
}

// Takes the event by value, so filling in the id leaves the caller's copy alone. The name is the
// id in decimal: the events of playback 42 go out under "42", while the echoes of commands go out
// under the empty name.
void NotifyPlaybackEvent(int64_t id, BgmEvent event) {
  event.bgm_id = id;
  NotifyBgmEvent(std::to_string(id), event);
}

void NotifyWarning(int32_t code, const std::string& message) {
  BgmWarning warning;
  warning.code = code;
  warning.message = message;
  // Observers get the address of a local, so one that keeps the warning has to copy it.
  EventNotifier::Get(0)->Notify(kBgmWarningEvent, "", reinterpret_cast<uintptr_t>(&warning));
}

}  // namespace

// Playback events use notifier 1; warnings and the clear event use notifier 0. The event travels
// as an address, valid only as long as the caller's object lives, so an observer must copy what it
// wants to keep.
void NotifyBgmEvent(const std::string& name, const BgmEvent& event) {
  EventNotifier::Get(1)->Notify(event.id, name, reinterpret_cast<uintptr_t>(&event));
}

AudioBgmService::AudioBgmService() : pcm_cache_(std::make_shared<AudioBgmPcmCache>()) {}

AudioBgmService::~AudioBgmService() = default;

std::shared_ptr<AudioBgmService> CreateAudioBgmService() {
  return std::make_shared<AudioBgmService>();
}

std::shared_ptr<AudioBgmService> GetAudioBgmService() {
  std::shared_ptr<RegistryService> service = GetSharedServiceMap().GetOrCreate(
      kBackgroundMusicServiceId, base::BindOnce([]() -> std::shared_ptr<RegistryService> {
        std::shared_ptr<AudioBgmService> created = CreateAudioBgmService();
        // Initialize cannot move into the constructor: it takes weak_from_this, which is empty
        // until a shared_ptr owns the object.
        created->Initialize();
        return created;
      }));
  std::shared_ptr<AudioBgmService> bgm = std::dynamic_pointer_cast<AudioBgmService>(service);
  return bgm ? bgm->GetSelf() : nullptr;
}

void AudioBgmService::Initialize() {
  std::weak_ptr<AudioBgmService> weak = weak_from_this();
  // The observer holds the service weakly, so the registration does not keep it alive, and a clear
  // event that comes after its end does nothing.
  EventNotifier::Get(0)->AddObserver(
      kBgmClearEvent, "", weak,
      base::BindRepeating(
          [](std::weak_ptr<AudioBgmService> service, uint64_t) {
            if (std::shared_ptr<AudioBgmService> self = service.lock())
              self->OnClear();
          },
          weak));
}

// Only the service's own references go. The sources stay in the map, and storage or an equalizer
// that something else still holds lives on. GetOrCreateSource makes a new equalizer when one is
// next called for.
void AudioBgmService::OnClear() {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sclear.", "");
  pcm_cache_->Clear();
  equalizer_.reset();
}

std::shared_ptr<AudioBgmSource> AudioBgmService::FindSource(int64_t id) const {
  const auto found = sources_.find(id);
  return found == sources_.end() ? nullptr : found->second;
}

std::shared_ptr<BgmSourceParams> AudioBgmService::PendingFor(int64_t id) {
  // A reference to the map's slot, so the object made below is stored as well as returned.
  std::shared_ptr<BgmSourceParams>& pending = pending_settings_[id];
  if (!pending) {
    pending = std::make_shared<BgmSourceParams>();
    pending->bgm_id = id;
    // The source later receives this object as a whole, volumes included. With a global volume of
    // 60, an id that only had its pitch set must still carry 60 and not the default of the struct.
    pending->playout_volume = global_volume_;
    pending->publish_volume = global_volume_;
  }
  return pending;
}

std::shared_ptr<AudioBgmSource> AudioBgmService::GetOrCreateSource(int64_t id,
                                                                   const BgmPlayParams& params) {
  // An existing source comes back unchanged, without |params| being applied; Preload and Start
  // pass them on themselves.
  if (std::shared_ptr<AudioBgmSource> existing = FindSource(id))
    return existing;

  // The 3A mode the capture preprocessor published (0 custom 3A, 2 the DSP
  // of version 2, else 1), the configured version while none is.
  const int32_t dsp_version = GetAudioIOProperties()->three_a_mode.GetOr(GetDspVersion());
  const int32_t equalize_mode = GetBgmVolumeEqualizeMode();
  const int32_t strategy = GetSmart3aStrategyFlag();
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%szel_dsp_used:%d volume_equalize:%d ktv_mode:%d", "", dsp_version,
                  equalize_mode, strategy);
  // All three conditions must hold: version 2, bit 0 of the mode and bit 5 of the strategy. Mode 3
  // with strategy 0x21 turns it on; strategy 0x1f turns it off, as bit 5 is clear.
  const bool equalize = dsp_version == 2 && (equalize_mode & 1) != 0 && (strategy & 0x20) != 0;
  // This is decided only when a source is created. Sources made while it stays on are given the
  // same equalizer, and switching it off drops the service's reference without telling the sources
  // that exist.
  if (equalize && !equalizer_) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%senable volume equalize.", "");
    equalizer_ = std::make_shared<AudioBgmVolumeEqualizer>();
  } else if (!equalize && equalizer_) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sdisable volume equalize.", "");
    equalizer_.reset();
  }

  // The last reference may go on a playout or decoding thread; the source is
  // deleted on the main queue all the same.
  std::shared_ptr<AudioBgmSource> source = AudioBgmSource::Create(
      id, std::weak_ptr<AudioBgmSourceListener>(GetSelf()), equalizer_, pcm_cache_, params,
      [](AudioBgmSource* doomed) {
        // On the main queue the plain post runs at once, so the source is deleted right there;
        // from another thread the deletion waits for its turn on that queue.
        PostTaskToMainQueue(FROM_HERE, base::BindOnce([](AudioBgmSource* s) { delete s; }, doomed));
      });
  // The global volume goes in first, so that a volume set for this id in advance, applied
  // afterwards by ApplyPendingSettings, wins over it.
  source->SetPlayoutVolume(global_volume_);
  source->SetPublishVolume(global_volume_);
  sources_[id] = source;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sCreate bgm source:0x%04lx for id:%ld path:%s", "", Low16(source.get()),
                  static_cast<long>(id), params.path.c_str());
  return source;
}

void AudioBgmService::ApplyPendingSettings(int64_t id,
                                           const std::shared_ptr<AudioBgmSource>& source) {
  const auto found = pending_settings_.find(id);
  if (found == pending_settings_.end())
    return;
  source->SetBgmSourceParams(found->second);
  // Erased so that a later Start of the same id cannot put these old values over newer ones, which
  // go straight to the source once it exists.
  pending_settings_.erase(found);
}

void AudioBgmService::Preload(int64_t id, const BgmPlayParams& params) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%spreload id:%ld %s", "",
                  static_cast<long>(id), BgmPlayParamsToString(params).c_str());
  // The limit concerns new ids only; an id that already has a source can be preloaded again when
  // the limit is reached.
  if (!FindSource(id)) {
    // Counts the sources that have both precise seeking and the non-clean cache mode; others do
    // not use up the limit. Such a source counts until Destroy removes it, even when it is
    // stopped.
    const int32_t preloaded =
        static_cast<int32_t>(std::count_if(sources_.begin(), sources_.end(), [](const auto& entry) {
          const BgmPlayParams& kept = entry.second->params();
          return kept.enable_seek_precisely &&
                 kept.cache_clean_mode == static_cast<int32_t>(CacheCleanMode::kNonClean);
        }));
    if (preloaded >= kMaxPreloadedSources) {
      static const char kMessage[] = "Preload bgm count over max.";
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%s%s id:%ld", "", kMessage,
                      static_cast<long>(id));
      BgmEvent event;
      event.id = kBgmEventPreloadResult;
      event.code = kBgmNumberOverLimit;
      event.message = kMessage;
      // The refusal arrives as an ordinary preload result, so the caller needs no second way to
      // learn of it. No source has been made, and settings pending for the id are kept.
      NotifyPlaybackEvent(id, event);
      return;
    }
  }
  std::shared_ptr<AudioBgmSource> source = GetOrCreateSource(id, params);
  ApplyPendingSettings(id, source);
  source->Preload(params);
}

void AudioBgmService::Start(int64_t id, const BgmPlayParams& params) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sstart id:%ld %s", "",
                  static_cast<long>(id), BgmPlayParamsToString(params).c_str());
  BgmEvent echo;
  echo.id = kBgmEventStart;
  echo.bgm_id = id;
  echo.params = params;
  // Sent before the limit is checked, so observers also see a start that is then refused.
  NotifyBgmEvent("", echo);
  // A start is refused only for a new id whose file is not in the PCM cache; cached files may take
  // the number of sources past kMaxSources. The cache is asked last because a lookup also makes
  // the path the most recent, which should not happen while there is room. A path whose storage
  // was removed reads as not cached.
  if (sources_.size() >= kMaxSources && !FindSource(id) && !pcm_cache_->Get(params.path)) {
    static const char kMessage[] = "Play BGM count over max.";
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%s%s id:%ld", "", kMessage,
                    static_cast<long>(id));
    BgmStartResult result;
    result.bgm_id = id;
    result.code = kBgmPlayCountOverLimit;
    result.message = kMessage;
    // Goes through the listener method that the sources use, so a refusal looks like any other
    // failed start.
    OnPlayStart(result);
    return;
  }
  std::shared_ptr<AudioBgmSource> source = GetOrCreateSource(id, params);
  // The settings have to be in place before Start, or the playback could begin with the wrong
  // volume or pitch.
  ApplyPendingSettings(id, source);
  source->Start(params);
}

void AudioBgmService::Stop(int64_t id) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sstop id:%ld", "",
                  static_cast<long>(id));
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  // An unknown id returns before the echo, so observers see only the stops that reach a source.
  if (!source)
    return;
  BgmEvent echo;
  echo.id = kBgmEventStop;
  echo.bgm_id = id;
  NotifyBgmEvent("", echo);
  // The source stays in the map with its settings, and a later Start of the id uses it again.
  source->Stop();
}

void AudioBgmService::Pause(int64_t id) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%spause id:%ld", "",
                  static_cast<long>(id));
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  if (!source)
    return;
  BgmEvent echo;
  echo.id = kBgmEventPause;
  echo.bgm_id = id;
  // The echo precedes the call, so observers hear of the command before any event that it causes.
  NotifyBgmEvent("", echo);
  source->Pause();
}

void AudioBgmService::Resume(int64_t id) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sresume id:%ld", "",
                  static_cast<long>(id));
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  if (!source)
    return;
  BgmEvent echo;
  echo.id = kBgmEventResume;
  echo.bgm_id = id;
  NotifyBgmEvent("", echo);
  source->Resume();
}

void AudioBgmService::Seek(int64_t id, int64_t position_ms, int64_t request_time_ms) {
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  if (!source)
    return;
  BgmEvent echo;
  echo.id = kBgmEventSeek;
  echo.bgm_id = id;
  // The echo carries the position as asked, while the source gets it clamped: -500 is echoed as
  // -500 and sought as 0.
  echo.position_ms = position_ms;
  NotifyBgmEvent("", echo);
  source->Seek(std::max<int64_t>(position_ms, 0), request_time_ms);
}

// This setter and those below pass the value to the source, or keep it for the id when there is
// none; the last value kept wins. They do not create a source, so an id that is never played keeps
// its entry until Destroy.
void AudioBgmService::SetPitch(int64_t id, float pitch) {
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetPitch(pitch);
  else
    PendingFor(id)->pitch = pitch;
}

void AudioBgmService::SetSpeedRate(int64_t id, float rate) {
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetSpeedRate(rate);
  else
    PendingFor(id)->speed_rate = rate;
}

void AudioBgmService::SetScratchSpeedRate(int64_t id, float rate) {
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetScratchSpeedRate(rate);
  else
    PendingFor(id)->scratch_speed_rate = rate;
}

void AudioBgmService::SetActiveChannel(int64_t id, int32_t channel) {
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetActiveChannel(channel);
  else
    PendingFor(id)->active_channel = channel;
}

void AudioBgmService::SetPlayoutVolume(int64_t id, int32_t volume) {
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetPlayoutVolume(volume);
  else
    PendingFor(id)->playout_volume = volume;
}

void AudioBgmService::SetPublishVolume(int64_t id, int32_t volume) {
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetPublishVolume(volume);
  else
    PendingFor(id)->publish_volume = volume;
}

// Overrides the volumes of single ids, pending ones included: after SetPlayoutVolume(7, 30), a
// global 80 leaves playback 7 at 80. Ids that first appear later start from the stored value, and
// a volume set for one id afterwards applies again.
void AudioBgmService::SetGlobalVolume(int32_t volume) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sglobal volume=%d", "", volume);
  global_volume_ = volume;
  for (const auto& entry : sources_) {
    entry.second->SetPlayoutVolume(volume);
    entry.second->SetPublishVolume(volume);
  }
  for (const auto& entry : pending_settings_) {
    entry.second->playout_volume = volume;
    entry.second->publish_volume = volume;
  }
}

void AudioBgmService::SetTrackIndex(int64_t id, int32_t index) {
  // Without a source the index is dropped, unlike the pitch or the volumes, so it has to be set
  // again after the source is created.
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetTrackIndex(index);
}

void AudioBgmService::SetProgressCallbackInterval(int32_t interval_ms) {
  // The log shows the value that the setter returns, not the argument.
  const int32_t stored = SetBgmProgressIntervalMs(interval_ms);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sset progress callback interval:%d",
                  "", stored);
}

int32_t AudioBgmService::GetTrackCount(int64_t id) {
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  // An unknown id gives -1 here, but 0 for the duration and the position below, where it cannot be
  // told from a playback standing at 0.
  return source ? source->GetTrackCount() : -1;
}

int64_t AudioBgmService::GetDuration(int64_t id) {
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  return source ? source->GetDuration() : 0;
}

int64_t AudioBgmService::GetPosition(int64_t id) {
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  return source ? source->GetPosition() : 0;
}

std::string AudioBgmService::GetTrackInfo(int64_t id, int32_t index) {
  std::shared_ptr<AudioBgmSource> source = FindSource(id);
  return source ? source->GetTrackInfo(index) : std::string();
}

void AudioBgmService::SetPlayoutTrack(int64_t id, const std::shared_ptr<AudioTrack>& track) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sid:%ld add %s", "",
                  static_cast<long>(id), TrackText(track).c_str());
  // Null passes this check and is handed on like a track, so it also replaces a pending one. A
  // track of another type changes nothing.
  if (track && track->GetType() != AudioTrackType::kBgmSourcePlayout) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sset wrong playout track", "");
    return;
  }
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetPlayoutTrack(track);
  else
    PendingFor(id)->playout_track = track;
}

void AudioBgmService::SetPublishTrack(int64_t id, const std::shared_ptr<AudioTrack>& track) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sid:%ld add %s", "",
                  static_cast<long>(id), TrackText(track).c_str());
  if (track && track->GetType() != AudioTrackType::kBgmSourcePublish) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sset wrong publish track", "");
    return;
  }
  if (std::shared_ptr<AudioBgmSource> source = FindSource(id))
    source->SetPublishTrack(track);
  else
    PendingFor(id)->publish_track = track;
}

void AudioBgmService::Destroy(int64_t id) {
  std::shared_ptr<AudioBgmSource> source;
  const auto found = sources_.find(id);
  if (found != sources_.end()) {
    // Taken out of the map before Stop and Destroy, so a call back into the service meanwhile
    // finds no source under this id. The local reference keeps the object alive until the log line
    // below has used its address.
    source = std::move(found->second);
    sources_.erase(found);
    source->Stop();
    source->Destroy();
  }
  // Done for ids without a source as well; otherwise an id used again would take over settings
  // meant for its earlier playback.
  pending_settings_.erase(id);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sDestroyed bgm. bgm_id:%ld bgm_source:0x%04lx", "", static_cast<long>(id),
                  source ? Low16(source.get()) : 0UL);
}

// Opens a decoder of its own on the caller's thread, so the caller waits while the file or URL is
// opened. It touches no source, and a failed open gives -1.
int64_t AudioBgmService::GetDurationByPath(const std::string& path) {
  int32_t error = 0;
  std::unique_ptr<MusicResourceDecoder> decoder =
      CreateMusicResourceDecoder(path, &error, kDurationOpenTimeoutUs);
  if (!decoder) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "GetDurationByPath open failed. path=%s Error Code:%d", path.c_str(), error);
    return -1;
  }
  const int64_t duration = decoder->GetDuration();
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "GetDurationByPath opened, duration=%ld",
                  static_cast<long>(duration));
  decoder->Close();
  return duration;
}

void AudioBgmService::OnPlayStart(const BgmStartResult& result) {
  BgmEvent event;
  event.id = kBgmEventPlayStart;
  event.code = result.code;
  event.message = result.message;
  // The code and message are copied into the common fields too, so an observer can check them
  // without knowing the start result.
  event.start_result = result;
  NotifyPlaybackEvent(result.bgm_id, event);
}

void AudioBgmService::OnPlayProgress(int64_t bgm_id, int64_t position_ms, int64_t duration_ms) {
  BgmEvent event;
  event.id = kBgmEventPlayProgress;
  event.position_ms = position_ms;
  event.duration_ms = duration_ms;
  NotifyPlaybackEvent(bgm_id, event);
}

void AudioBgmService::OnPlayEnd(int64_t bgm_id,
                                int32_t code,
                                const std::string& message,
                                const BgmProgress& progress) {
  BgmEvent event;
  event.id = kBgmEventPlayEnd;
  event.code = code;
  event.message = message;
  event.progress = progress;
  NotifyPlaybackEvent(bgm_id, event);
  // A decode failure is also sent as a warning, after the end event; other codes give the event
  // alone.
  if (code == kBgmDecodeFailed)
    NotifyWarning(kBgmWarningDecodeFailed, message);
}

void AudioBgmService::OnLoopRemain(int64_t bgm_id, int64_t remaining) {
  BgmEvent event;
  event.id = kBgmEventLoopRemain;
  event.remaining = remaining;
  NotifyPlaybackEvent(bgm_id, event);
}

void AudioBgmService::OnPreloadProgress(int64_t bgm_id, int32_t percent) {
  BgmEvent event;
  event.id = kBgmEventPreloadProgress;
  event.percent = percent;
  NotifyPlaybackEvent(bgm_id, event);
}

void AudioBgmService::OnPreloadResult(int64_t bgm_id, int32_t code, const std::string& message) {
  BgmEvent event;
  event.id = kBgmEventPreloadResult;
  event.code = code;
  event.message = message;
  NotifyPlaybackEvent(bgm_id, event);
  // Open and decode failures each have a warning of their own. A preload refused for the limit
  // does not pass through here and raises none.
  if (code == kBgmOpenFailed)
    NotifyWarning(kBgmWarningPreloadOpenFailed, message);
  else if (code == kBgmDecodeFailed)
    NotifyWarning(kBgmWarningDecodeFailed, message);
}

}  // namespace mirava
