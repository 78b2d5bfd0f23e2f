/*
 * Plays one background-music item by pull: each read of the playout track asks for some
 * milliseconds, which are fetched from a data provider, run through the effectors and written to
 * the playout track and, if set, the publish track. Control calls, open results and listener
 * events belong to the main queue, while the audio path runs on the reading thread. The two sides
 * meet in atomics, in track_lock_ for the track pointers and in effect_lock_ for the effectors.
 * Audio flows when state_ is kPlaying and load_state_ is kLoaded, so a start may set kPlaying
 * before its open has finished. The reader detects the end and posts it to the main queue, which
 * loops or stops.
 */
#include "audio/engine2/bgm_service/audio_bgm_source.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_lru_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"
#include "audio/engine2/effects_processing/audio_pitch_tempo_effector.h"
#include "audio/engine2/effects_processing/audio_scratch_effector.h"
#include "base/bind.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/statistics/status_center.h"

namespace mirava {

namespace {

// Tolerance within which a speed, scratch rate or pitch counts as neutral, so that no effector is
// created for it.
constexpr float kRateEpsilon = 1e-5f;
// Files longer than this get the loudness equalizer (when enabled).
constexpr int64_t kEqualizeMinDurationMs = 30000;
// The end waits at most this long for the publish track to drain.
constexpr int64_t kEndDrainUs = 1000000;
// The frames into which the tracks cut what is written: 20 ms of the
// service's 48 kHz stereo.
constexpr int64_t kTrackFrameBytes = 20 * kBgmBytesPerMs;
// Replaces a configured cache limit that lies outside 1 to 31 seconds.
constexpr int32_t kDefaultCacheSeconds = 31;

// Counter keys of the status centre.
enum BgmCounterKey : StatusKey {
  kCounterPlayStartFailed = 17001,
  kCounterPlayEndFailed = 17002,
  kCounterUrlStart = 17017,
  kCounterPlayStartOk = 17018,
  kCounterPlayEndOk = 17019,
  kCounterOpenFailed = 17020,
  kCounterFileNotFound = 17021,
  kCounterNetworkUnavailable = 17022,
  kCounterNoAudioStream = 17023,
  kCounterUnsupportedFormat = 17024,
  kCounterPlayCountOverLimit = 17025,
};

// Preload compares with this as it stands; Start first overwrites two fields of its copy so that
// they cannot cause a mismatch.
bool ParamsEqual(const BgmPlayParams& a, const BgmPlayParams& b) {
  return a.path == b.path && a.loop_count == b.loop_count && a.publish == b.publish &&
         a.start_time_ms == b.start_time_ms && a.end_time_ms == b.end_time_ms &&
         a.reserved_flag == b.reserved_flag && a.enable_seek_precisely == b.enable_seek_precisely &&
         a.cache_clean_mode == b.cache_clean_mode;
}

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

// A frame without data or of size 0 counts as silent; otherwise a single non-zero byte makes it
// audible.
bool IsSilent(const AudioFrame& frame) {
  const uint8_t* bytes = frame.data();
  if (!bytes)
    return true;
  return std::all_of(bytes, bytes + frame.size(), [](uint8_t b) { return b == 0; });
}

bool IsCloseTo(float value, float target) {
  return std::fabs(value - target) <= kRateEpsilon;
}

}  // namespace

// An unknown state gives an empty string and not null, because callers pass the result straight to
// a %s format.
const char* BgmSourceStateToString(int32_t state) {
  switch (state) {
    case 0:
      return "kReady";
    case 1:
      return "kPlaying";
    case 2:
      return "kPaused";
    case 3:
      return "kStopped";
  }
  return "";
}

// The deleter, when given, decides how and on which thread the last reference destroys the source.
// Without one it is plainly deleted on the thread that drops that reference.
std::shared_ptr<AudioBgmSource> AudioBgmSource::Create(
    int64_t bgm_id,
    std::weak_ptr<AudioBgmSourceListener> listener,
    std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
    std::shared_ptr<AudioBgmPcmCache> pcm_cache,
    const BgmPlayParams& params,
    Deleter deleter,
    const base::TickClock* clock) {
  AudioBgmSource* raw = new AudioBgmSource(bgm_id, std::move(listener), std::move(equalizer),
                                           std::move(pcm_cache), params, clock);
  std::shared_ptr<AudioBgmSource> source;
  if (deleter)
    source = std::shared_ptr<AudioBgmSource>(raw, std::move(deleter));
  else
    source = std::shared_ptr<AudioBgmSource>(raw);
  // The constructor cannot do this, since no shared_ptr owns the object yet. It must happen before
  // any open, track change or posted task, as those lock weak_self_ to reach the source.
  source->weak_self_ = source;
  return source;
}

// Chooses the provider for the life of the source: PCM already cached for this path if the params
// ask for kCleanByLRU, otherwise a decoder. Cached PCM under another clean mode is left unused.
AudioBgmSource::AudioBgmSource(int64_t bgm_id,
                               std::weak_ptr<AudioBgmSourceListener> listener,
                               std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
                               std::shared_ptr<AudioBgmPcmCache> pcm_cache,
                               const BgmPlayParams& params,
                               const base::TickClock* clock)
    : bgm_id_(bgm_id),
      listener_(std::move(listener)),
      clock_(clock),
      equalizer_(std::move(equalizer)),
      pcm_cache_(std::move(pcm_cache)),
      path_(params.path) {
  char prefix[64];
  // Identifies the object in logs by the low 16 bits of its address with the last three cleared,
  // so an address ending in 5678 prints as [5678].
  snprintf(prefix, sizeof(prefix), "[%04X]id=%ld ",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xfff8),
           static_cast<long>(bgm_id_));
  log_prefix_ = prefix;

  BgmPcmStorage cached = pcm_cache_ ? pcm_cache_->Get(path_) : nullptr;
  if (cached && cached->size() > 0 &&
      params.cache_clean_mode == static_cast<int32_t>(CacheCleanMode::kCleanByLRU)) {
    auto provider = std::make_shared<AudioBgmDataProviderByLruCache>(bgm_id_);
    provider->AttachPcmBuffer(cached);
    provider_ = std::move(provider);
    // The data is in memory, so the source counts as loaded at once. OpenWith still sets kLoading
    // again when a start or preload goes through it.
    load_state_.store(static_cast<int32_t>(BgmLoadState::kLoaded));
    // Makes OnStartOpened report its outcome even if the source has been stopped in the meantime.
    from_cache_ = true;
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sCreated AudioBgmDataProviderByLruCache with cached pcm buffer:0x%04lx for "
                    "id:%ld for path: %s",
                    log_prefix_.c_str(),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cached.get()) & 0xffff),
                    static_cast<long>(bgm_id_), path_.c_str());
    return;
  }
  provider_ = AudioBgmDataProviderByDecode::Create(bgm_id_);
  if (pcm_cache_) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sCreated AudioBgmDataProviderByDecode for path: %s", log_prefix_.c_str(),
                    path_.c_str());
  } else {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%slru_cache is null. Creat AudioBgmDataProviderByDecode for path: %s",
                    log_prefix_.c_str(), path_.c_str());
  }
}

// Stores nothing in the PCM cache; that happens in Destroy, which has to run first if the decoded
// audio is to be kept.
AudioBgmSource::~AudioBgmSource() {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sAudioBgmSource destruct.",
                  log_prefix_.c_str());
  state_.store(static_cast<int32_t>(BgmSourceState::kStopped));
  active_.store(false);
  if (provider_)
    provider_->Release();
  provider_.reset();
}

// Time in microseconds from the clock given to Create, or from the monotonic clock when that was
// null. The drain limit and the progress interval are measured with it.
int64_t AudioBgmSource::NowUs() const {
  return (clock_ ? clock_->NowTicks() : base::MonotonicTime::Now()).ToInternalValue();
}

// Carries work from the reading thread to the main queue, where plain fields such as params_ and
// last_reported_position_ are used. The task holds a weak reference, so it is dropped if the
// source has gone, and the locked pointer keeps the source alive while the body runs.
template <typename Functor>
void AudioBgmSource::PostToMain(Functor functor) {
  PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                     [](std::weak_ptr<AudioBgmSource> weak, Functor body) {
                                       if (std::shared_ptr<AudioBgmSource> self = weak.lock())
                                         body(self.get());
                                     },
                                     weak_self_, std::move(functor)));
}

// Holds the listener and not the source, so an event already posted still arrives after the source
// is deleted. For that reason the bodies must capture copies such as bgm_id_ and never |this|.
template <typename Call>
void AudioBgmSource::PostToListener(Call call) {
  PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioBgmSourceListener> weak, Call body) {
                       if (std::shared_ptr<AudioBgmSourceListener> listener = weak.lock())
                         body(listener.get());
                     },
                     listener_, std::move(call)));
}

// ---------------------------------------------------------------------------
// Control, on the main queue.

void AudioBgmSource::OpenWith(const BgmPlayParams& params,
                              AudioBgmDataProvider::OpenCallback callback) {
  // Shared by preload and start. The counters are cleared first so that the figures reported at
  // the end cover this open alone, and load_time_ms_ at 0 marks that no frame has been delivered
  // yet.
  requested_ms_.store(0);
  block_duration_ms_.store(0);
  load_time_ms_.store(0);
  // Stays true until the first frame with a non-zero byte; the logs use it to tell silent playback
  // from audible playback.
  data_mute_.store(true);
  open_time_ms_.store(NowMs());
  decode_progress_ = -1;
  load_state_.store(static_cast<int32_t>(BgmLoadState::kLoading));
  // Set before the provider is opened and started, so that decode progress and errors have
  // somewhere to go from the beginning.
  provider_->SetListener(std::weak_ptr<AudioBgmDataProviderListener>(weak_self_.lock()));
  provider_->Stop();
  provider_->Open(params.path, params.start_time_ms, params.end_time_ms,
                  params.enable_seek_precisely, std::move(callback));
  provider_->Start(params.enable_seek_precisely ? 1 : 10);
  // A working copy, not a record of the request: OnReachedEnd counts its loop_count down. A later
  // comparison with new params therefore sees the loops that remain.
  params_ = params;
  // Atomic mirror of "no loops left" for the reading thread, which must not read
  // params_.loop_count while the main queue changes it.
  last_loop_.store(params.loop_count == 0);
  enable_seek_precisely_.store(params.enable_seek_precisely);
}

// Opens and decodes ahead of a start without playing. Good progress reaches the listener as
// percentages, while a refusal or a failure arrives through OnPreloadResult.
void AudioBgmSource::Preload(const BgmPlayParams& params) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sPreload params: %s",
                  log_prefix_.c_str(), BgmPlayParamsToString(params).c_str());
  preload_called_ = true;
  // Repeating a preload that is loaded and decoded to 100 answers 100 at once and opens nothing.
  // This shortcut needs precise seeking; without it the file is opened again.
  if (load_state() == BgmLoadState::kLoaded && ParamsEqual(params, params_) &&
      params.enable_seek_precisely && decode_progress_ > 99) {
    PostToListener(
        [id = bgm_id_](AudioBgmSourceListener* listener) { listener->OnPreloadProgress(id, 100); });
    return;
  }
  // Opening here would replace what the provider is playing, so the current playback goes on and
  // the preload is refused.
  if (state() == BgmSourceState::kPlaying || state() == BgmSourceState::kPaused) {
    ReportPreloadError(kBgmPreloadUnderWrongState, "Cannot preload when playing or pausing.");
    return;
  }
  // Each preload takes a new token. Anything that raises load_callback_token_ afterwards makes
  // this result stale, and OnPreloadOpened then ignores it.
  const int64_t token = ++load_callback_token_;
  std::weak_ptr<AudioBgmSource> weak = weak_self_;
  OpenWith(params, base::BindOnce(
                       [](std::weak_ptr<AudioBgmSource> source, int64_t my_token,
                          const std::string& path, int32_t code, const std::string& message) {
                         if (std::shared_ptr<AudioBgmSource> self = source.lock())
                           self->OnPreloadOpened(my_token, path, code, message);
                       },
                       weak, token));
  // Reads of the playout track deliver nothing in kReady, so the decoded audio waits for Start.
  state_.store(static_cast<int32_t>(BgmSourceState::kReady));
  AudioBgmPositionWatcher::GetInstance()->AddBgm(static_cast<int32_t>(bgm_id_));
}

void AudioBgmSource::OnPreloadOpened(int64_t token,
                                     const std::string& /*path*/,
                                     int32_t code,
                                     const std::string& message) {
  // Cancelled by a later preload, a start or Destroy.
  if (token != load_callback_token_)
    return;
  ++load_callback_token_;  // consumed
  load_message_ = message;
  // Success raises no event here; the listener follows it through OnPreloadProgress.
  if (code == 0) {
    load_state_.store(static_cast<int32_t>(BgmLoadState::kLoaded));
    return;
  }
  load_state_.store(static_cast<int32_t>(BgmLoadState::kLoadFailed));
  ReportPreloadError(MapOpenCode(code), message);
}

// The error is logged in any case but reaches the listener only if a preload was asked for and no
// differing start has cleared the flag since. This keeps OnDecodeError from raising a preload
// event for a plain start.
void AudioBgmSource::ReportPreloadError(int32_t code, const std::string& message) {
  LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sPreload error. %s code=%s preload_called=%d", log_prefix_.c_str(),
                  message.c_str(), BgmErrorCodeToString(code).c_str(), preload_called_ ? 1 : 0);
  if (!preload_called_)
    return;
  PostToListener([id = bgm_id_, code, message](AudioBgmSourceListener* listener) {
    listener->OnPreloadResult(id, code, message);
  });
}

// Turns the decoder's position within the played range into a percentage. With start 10000, end
// 30000 and position 15000 it is 5000 * 100 / 20000 = 25. Once 100 is reached, further calls are
// ignored until OpenWith or Destroy sets decode_progress_ back to -1.
void AudioBgmSource::OnDecodeProgress(const std::string& /*path*/,
                                      int64_t position_ms,
                                      int64_t start_ms,
                                      int64_t end_ms) {
  if (decode_progress_ >= 100)
    return;
  int32_t percent;
  // Tested before the division, so an empty range gives 100 once its end is reached and 0 before
  // that, and never divides by zero.
  if (position_ms >= end_ms) {
    percent = 100;
  } else if (end_ms - start_ms < 1) {
    percent = 0;
  } else {
    const double ratio = static_cast<double>(position_ms - start_ms) * 100.0 /
                         static_cast<double>(end_ms - start_ms);
    // The cast cuts off the fraction: 19999 of 20000 ms is 99.995 and yields 99, so 100 is kept
    // for reaching the end.
    percent = std::clamp(static_cast<int32_t>(ratio), 0, 100);
  }
  if (percent == decode_progress_)
    return;
  // Limits logging to 0, 100 and the first value in each new band of 20. Going from 19 to 25 is
  // logged (25 / 20 = 1 against 0), going from 25 to 39 is not.
  if (percent == 0 || percent == 100 || percent / 20 > std::max(decode_progress_, 0) / 20) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sPreload progress=%d%% preload_called=%d", log_prefix_.c_str(), percent,
                    preload_called_ ? 1 : 0);
  }
  if (decode_progress_ <= 99) {
    if (preload_called_) {
      PostToListener([id = bgm_id_, percent](AudioBgmSourceListener* listener) {
        listener->OnPreloadProgress(id, percent);
      });
    }
    decode_progress_ = percent;
  }
}

// Takes one of three routes: play what a matching preload has loaded, open afresh when that
// preload has not loaded, or stop the present playback and open when there was no preload or the
// params differ.
void AudioBgmSource::Start(const BgmPlayParams& params) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sStart params: %s",
                  log_prefix_.c_str(), BgmPlayParamsToString(params).c_str());
  BgmPlayParams compared = params;
  // A start that differs from the preload only in these two fields still counts as a match. When
  // the preload is loaded, its own values for them stay in force.
  compared.enable_seek_precisely = params_.enable_seek_precisely;
  compared.cache_clean_mode = params_.cache_clean_mode;
  if (preload_called_ && ParamsEqual(compared, params_)) {
    if (load_state() == BgmLoadState::kLoaded) {
      ReportPlayStart(0, "Start after successful preloading");
      // Nothing is reopened on this route; playback starts from the preload's start time, and
      // SeekTo returns early if the provider is already there.
      SeekTo(params_.start_time_ms, 0);
      // Set before state_ because the reader tests state_ first and active_ later in the same
      // read, so a read that sees kPlaying also runs the progress and end check.
      active_.store(true);
      state_.store(static_cast<int32_t>(BgmSourceState::kPlaying));
    } else {
      ++load_callback_token_;  // cancels the pending preload result
      StartAndOpen(params);
    }
  } else {
    // From here on decode progress and errors belong to a playback, so they must no longer be sent
    // as preload events.
    preload_called_ = false;
    StopPlayback();
    StartAndOpen(params);
  }
  AudioBgmPositionWatcher::GetInstance()->AddBgm(static_cast<int32_t>(bgm_id_));
}

void AudioBgmSource::StartAndOpen(const BgmPlayParams& params) {
  // Numbers the open so that OnStartOpened can tell whether a later start has overtaken it.
  const int64_t count = ++load_request_count_;
  // The result keeps the source alive until it has run.
  std::shared_ptr<AudioBgmSource> self = weak_self_.lock();
  OpenWith(params, base::BindOnce(
                       [](std::shared_ptr<AudioBgmSource> source, int64_t my_count,
                          const std::string& path, int32_t code, const std::string& message) {
                         source->OnStartOpened(my_count, path, code, message);
                       },
                       std::move(self), count));
  SeekTo(params.start_time_ms, 0);
  active_.store(true);
  // The file is usually still opening here. Reads are turned away until OnStartOpened sets
  // kLoaded, so no blocked time is counted for them.
  state_.store(static_cast<int32_t>(BgmSourceState::kPlaying));
}

void AudioBgmSource::OnStartOpened(int64_t count,
                                   const std::string& /*path*/,
                                   int32_t code,
                                   const std::string& message) {
  // Stored before any report, because ReportPlayStart copies it into the result beside the mapped
  // code.
  open_error_code_ = code;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sLoad file %s %s duration=%ld index=%ld count=%ld state=%s",
                  log_prefix_.c_str(), code == 0 ? "OK" : std::to_string(code).c_str(),
                  message.c_str(), static_cast<long>(provider_->GetDuration()),
                  static_cast<long>(count), static_cast<long>(load_request_count_),
                  BgmSourceStateToString(state_.load()));
  const int32_t mapped = MapOpenCode(code);
  // A later start has taken over: this one still reports its own outcome, but it must not touch
  // the load state or play state that now belong to the newer open.
  if (count != load_request_count_) {
    ReportPlayStart(mapped, message);
    return;
  }
  // If Stop came while the file was opening, the result is normally kept quiet; from_cache_
  // overrides this below.
  const bool playing_or_paused =
      state() == BgmSourceState::kPaused || state() == BgmSourceState::kPlaying;
  if (mapped != 0) {
    load_state_.store(static_cast<int32_t>(BgmLoadState::kLoadFailed));
    load_message_ = message;
    if (playing_or_paused || from_cache_)
      ReportPlayStart(mapped, message);
    state_.store(static_cast<int32_t>(BgmSourceState::kStopped));
    active_.store(false);
    return;
  }
  // Opens the gate in OnTrackDataRequested: from this store on, reads of the playout track deliver
  // audio.
  load_state_.store(static_cast<int32_t>(BgmLoadState::kLoaded));
  load_message_.clear();
  if (playing_or_paused || from_cache_)
    ReportPlayStart(0, std::string());
}

// Works in two steps: the provider's code picks an error, then a plain kBgmOpenFailed is refined
// by the file extension. For code -1 with an existing "song.xyz" the first step gives
// kBgmOpenFailed and the second kBgmUnsupportedFormat, while "song.MP3" stays kBgmOpenFailed.
int32_t AudioBgmSource::MapOpenCode(int32_t code) const {
  int32_t mapped;
  switch (code) {
    case 0:
      return kBgmOk;
    case 2:
      mapped = kBgmFileNotFound;
      break;
    case 5:
    case 110:
      mapped = kBgmNetworkUnavailable;
      break;
    case 1381258232:
      mapped = kBgmNoAudioStream;
      break;
    case -1:
      // URLs cannot be checked with access, so they are kept from being reported as missing files.
      if (access(path_.c_str(), F_OK) == 0 || IsBgmUrlPath(path_))
        mapped = kBgmOpenFailed;
      else
        mapped = kBgmFileNotFound;
      break;
    default:
      mapped = kBgmOpenFailed;
      break;
  }
  if (mapped == kBgmOpenFailed) {
    std::string lower = path_;
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // of a UTF-8 path can be when char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    static const char* const kExtensions[] = {".mp3", ".aac", ".m4a", ".wav",
                                              ".ogg", ".mp4", ".mkv"};
    // Looks for the extension anywhere in the path and not just at its end, so a URL with a query
    // after ".mp3" still counts as known.
    const bool known =
        std::any_of(std::begin(kExtensions), std::end(kExtensions),
                    [&lower](const char* ext) { return lower.find(ext) != std::string::npos; });
    if (!known)
      mapped = kBgmUnsupportedFormat;
  }
  return mapped;
}

// Updates the statistics and posts the result. Each report adds to the success or failure total
// and, for a URL, to the URL count; the causes listed in the switch also have a counter of their
// own.
void AudioBgmSource::ReportPlayStart(int32_t code, const std::string& message) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sPlay start.  %s  code= %s",
                  log_prefix_.c_str(), message.c_str(), BgmErrorCodeToString(code).c_str());
  StatusCenter::AddToSum(code == 0 ? kCounterPlayStartOk : kCounterPlayStartFailed, 1);
  if (IsBgmUrlPath(path_))
    StatusCenter::AddToSum(kCounterUrlStart, 1);
  switch (code) {
    case kBgmPlayCountOverLimit:
      StatusCenter::AddToSum(kCounterPlayCountOverLimit, 1);
      break;
    case kBgmUnsupportedFormat:
      StatusCenter::AddToSum(kCounterUnsupportedFormat, 1);
      break;
    case kBgmNoAudioStream:
      StatusCenter::AddToSum(kCounterNoAudioStream, 1);
      break;
    case kBgmNetworkUnavailable:
      StatusCenter::AddToSum(kCounterNetworkUnavailable, 1);
      break;
    case kBgmFileNotFound:
      StatusCenter::AddToSum(kCounterFileNotFound, 1);
      break;
    case kBgmOpenFailed:
      StatusCenter::AddToSum(kCounterOpenFailed, 1);
      break;
    default:
      break;
  }
  BgmStartResult result;
  result.bgm_id = bgm_id_;
  result.code = code;
  result.open_error_code = open_error_code_;
  result.message = message;
  PostToListener([result](AudioBgmSourceListener* listener) { listener->OnPlayStart(result); });
}

// Collects the playback's figures on the main queue and posts them with the outcome. It can run
// after StopPlayback because that leaves the counters alone, whereas Destroy clears them.
void AudioBgmSource::ReportPlayEnd(int32_t code, const std::string& message) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sPlay end.  %s  code= %s",
                  log_prefix_.c_str(), message.c_str(), BgmErrorCodeToString(code).c_str());
  BgmProgress progress;
  progress.load_time_ms = load_time_ms_.load();
  progress.requested_ms = requested_ms_.load();
  // Up to 200 ms of the initial load is not held against the playback. Blocked 500 with load 300
  // gives 500 - 200 = 300; blocked 150 with load 180 would be -30 and is reported as 0.
  progress.block_duration_ms = std::max<int64_t>(
      0, block_duration_ms_.load() - std::min<int64_t>(progress.load_time_ms, 200));
  const BgmDecodeStatistics statistics = provider_->GetStatistics();
  progress.total_kb = static_cast<float>(statistics.first) / 1024.0f;
  // Averages over the requested time, with 0 when nothing was requested, to avoid dividing by
  // zero. A second statistic of 3840000 over 20000 ms gives 3840000 / 20 / 1024 = 187.5.
  progress.rate_kb_per_second = progress.requested_ms == 0
                                    ? 0.0
                                    : static_cast<float>(statistics.second) /
                                          (static_cast<float>(progress.requested_ms) / 1000.0f) /
                                          1024.0f;
  StatusCenter::AddToSum(code == 0 ? kCounterPlayEndOk : kCounterPlayEndFailed, 1);
  PostToListener([id = bgm_id_, code, message, progress](AudioBgmSourceListener* listener) {
    listener->OnPlayEnd(id, code, message, progress);
  });
}

// Ends the playback and passes the code on as it came, without MapOpenCode. The listener gets a
// play end and, if a preload was asked for, a preload error before it.
void AudioBgmSource::OnDecodeError(int32_t code, const std::string& message) {
  StopPlayback();
  ReportPreloadError(code, message);
  ReportPlayEnd(code, message);
}

void AudioBgmSource::StopPlayback() {
  // Comes before the provider is stopped, so that new reads are already turned away by the state
  // check.
  state_.store(static_cast<int32_t>(BgmSourceState::kStopped));
  provider_->Stop();
  active_.store(false);
  // In kNonClean mode a stopped source ends in kReady. Seek is therefore still accepted, and a
  // second Stop runs the whole sequence again.
  if (params_.cache_clean_mode == static_cast<int32_t>(CacheCleanMode::kNonClean))
    state_.store(static_cast<int32_t>(BgmSourceState::kReady));
  last_reported_position_ = -1;
  // Without this the next playback would keep the old end time and could treat its own drain limit
  // as already passed.
  end_seen_.store(false);
}

// Raises a warning if the provider had to retry and the playback still got this far. The warning
// lives on the task's stack and is passed by address, so an observer has to copy whatever it wants
// to keep.
void AudioBgmSource::RaiseRecoveryWarning() {
  if (provider_->GetRetryCount() <= 0)
    return;
  PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce([] {
                              BgmWarning warning;
                              warning.code = kBgmWarningRecoveredFromError;
                              warning.message = "Bgm resume from error and complete playing.";
                              EventNotifier::Get(0)->Notify(kBgmWarningEvent, "",
                                                            reinterpret_cast<uintptr_t>(&warning));
                            }));
}

// Raises no play-end event; the listener hears of an end when the music runs out or decoding
// fails.
void AudioBgmSource::Stop() {
  if (state() == BgmSourceState::kStopped)
    return;
  StopPlayback();
  RaiseRecoveryWarning();
}

void AudioBgmSource::Pause() {
  LogStatus("Before Pause");
  int32_t expected = static_cast<int32_t>(BgmSourceState::kPlaying);
  // Tests and changes the state in one step, so any state other than kPlaying is left as it was.
  // The provider is not told: a pause works by making OnTrackDataRequested turn reads away.
  if (state_.compare_exchange_strong(expected, static_cast<int32_t>(BgmSourceState::kPaused))) {
    active_.store(false);
    return;
  }
  LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sFailed to pause. The current state is not kPlaying.", log_prefix_.c_str());
}

void AudioBgmSource::Resume() {
  if (state() == BgmSourceState::kPaused) {
    active_.store(true);
    state_.store(static_cast<int32_t>(BgmSourceState::kPlaying));
    return;
  }
  LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%sFailed to resume. The current state is not kPaused.", log_prefix_.c_str());
}

// A stopped source refuses to seek. The request time is passed on only while playing, since a
// paused position does not move between the request and this call.
void AudioBgmSource::Seek(int64_t position_ms, int64_t request_time_ms) {
  if (state() == BgmSourceState::kStopped) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sFailed to seek. The current state is kStopped.", log_prefix_.c_str());
    return;
  }
  SeekTo(position_ms, state() == BgmSourceState::kPlaying ? request_time_ms : 0);
}

// Shared by user seeks, starts and loops; the last two pass 0 as request time. When the provider
// is already at the position, nothing is done and the effectors keep their contents.
void AudioBgmSource::SeekTo(int64_t position_ms, int64_t request_time_ms) {
  if (provider_->GetPosition() == position_ms)
    return;
  // ReadProcessedFrame holds the same lock for its whole run, so the provider's jump and the
  // clearing of the effectors fall between two reads and not in the middle of one.
  base::AutoLock hold(effect_lock_);
  // The request time is used only when playback advances at normal speed and exact positions were
  // not asked for. Otherwise the elapsed clock time would not match the music played, or would
  // shift an exact target.
  const bool compensate =
      state() == BgmSourceState::kPlaying && IsCloseTo(scratch_speed_rate_.load(), 1.0f) &&
      (!pitch_tempo_ || !pitch_tempo_->IsSpeedActive()) && !params_.enable_seek_precisely;
  provider_->Seek(position_ms, compensate ? request_time_ms : 0);
  // The effectors are read before new input is fetched, so audio from before the jump would be
  // heard after it unless they were cleared.
  if (pitch_tempo_)
    pitch_tempo_->Reset();
  if (scratch_)
    scratch_->Restart();
  AudioBgmPositionWatcher::GetInstance()->SetCurrentPosition(static_cast<int32_t>(bgm_id_),
                                                             provider_->GetPosition());
}

// The played figure is requested minus blocked time: 5000 ms requested with 300 ms blocked logs
// 4700.
void AudioBgmSource::LogStatus(const char* reason) {
  const int64_t requested = requested_ms_.load();
  const int64_t blocked = block_duration_ms_.load();
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                  "%s%s state=%s played=%ld block_duration=%ld progress=%ld file_duration=%ld "
                  "decode_progress=%d%% data_mute=%s play_volume=%d publish_volume=%d",
                  log_prefix_.c_str(), reason, BgmSourceStateToString(state_.load()),
                  static_cast<long>(requested - blocked), static_cast<long>(blocked),
                  static_cast<long>(provider_->GetPosition()),
                  static_cast<long>(provider_->GetDuration()), decode_progress_,
                  BoolText(data_mute_.load()), playout_volume_.load(), publish_volume_.load());
}

// Like the setters after it, this only stores an atomic; the reading thread picks the value up on
// its next read, so no lock is needed. A pitch of 0 is neutral.
void AudioBgmSource::SetPitch(float pitch) {
  pitch_.store(pitch);
}

void AudioBgmSource::SetSpeedRate(float rate) {
  // Limits the rate to half and double speed, so 0.1 becomes 0.5 and 3 becomes 2.
  speed_rate_.store(std::clamp(rate, 0.5f, 2.0f));
}

void AudioBgmSource::SetScratchSpeedRate(float rate) {
  // Stored without a limit on purpose of direction: a value of zero or below selects backward
  // reading when precise seeking is on.
  scratch_speed_rate_.store(rate);
}

void AudioBgmSource::SetActiveChannel(int32_t channel) {
  active_channel_.store(channel);
}

void AudioBgmSource::SetPlayoutVolume(int32_t volume) {
  playout_volume_.store(volume);
}

void AudioBgmSource::SetPublishVolume(int32_t volume) {
  publish_volume_.store(volume);
}

// Replaces all these settings at once, tracks included, so a null track in |params| clears the one
// set before. Null |params| changes nothing.
void AudioBgmSource::SetBgmSourceParams(const std::shared_ptr<BgmSourceParams>& params) {
  if (!params)
    return;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sSetBgmSourceParams  %s",
                  log_prefix_.c_str(), BgmSourceParamsToString(*params).c_str());
  pitch_.store(params->pitch);
  speed_rate_.store(params->speed_rate);
  scratch_speed_rate_.store(params->scratch_speed_rate);
  playout_volume_.store(params->playout_volume);
  publish_volume_.store(params->publish_volume);
  active_channel_.store(params->active_channel);
  SetPlayoutTrack(params->playout_track);
  SetPublishTrack(params->publish_track);
}

void AudioBgmSource::SetPlayoutTrack(const std::shared_ptr<AudioTrack>& track) {
  // A track of the wrong type is ignored and the present one stays; null passes this test and
  // clears the track.
  if (track && track->GetType() != AudioTrackType::kBgmSourcePlayout)
    return;
  std::shared_ptr<AudioTrack> old;
  {
    base::AutoLock hold(track_lock_);
    old = std::move(playout_track_);
    playout_track_ = track;
  }
  // The count describes the unfinished last frame in the old track. Setting the same track again
  // keeps it, since that frame is still there.
  if (old != track)
    playout_partial_bytes_.store(0);
  // Outside the lock: the track takes its own lock, and a read in progress
  // may be calling us with it released.
  if (old && old != track)
    old->SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver>());
  if (track) {
    // This is what drives the playback: each read of the track now calls OnTrackDataRequested on
    // this source.
    track->SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver>(weak_self_.lock()));
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sSet driver_track= %s",
                    log_prefix_.c_str(), track->GetId().c_str());
  }
}

// The publish track gets no observer: it receives the audio that reads of the playout track pull,
// but never asks for any itself.
void AudioBgmSource::SetPublishTrack(const std::shared_ptr<AudioTrack>& track) {
  if (track && track->GetType() != AudioTrackType::kBgmSourcePublish)
    return;
  base::AutoLock hold(track_lock_);
  publish_track_ = track;
}

void AudioBgmSource::SetTrackIndex(int32_t index) {
  provider_->SetTrackIndex(index);
  // The cache is keyed by path alone, so PCM decoded from the previously chosen track has to go,
  // or a later source for this path would play the wrong one.
  if (pcm_cache_ && !path_.empty() && pcm_cache_->Get(path_)) {
    pcm_cache_->Remove(path_);
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sRemove pcm buffer, path: %s",
                    log_prefix_.c_str(), path_.c_str());
  }
}

int32_t AudioBgmSource::GetTrackCount() {
  return provider_->GetTrackCount();
}

int64_t AudioBgmSource::GetDuration() {
  return provider_->GetDuration();
}

int64_t AudioBgmSource::GetPosition() {
  return provider_->GetPosition();
}

std::string AudioBgmSource::GetTrackInfo(int32_t index) {
  return provider_->GetTrackInfo(index);
}

// Decides whether the decoded PCM may serve later playbacks of the path. The range must be the
// whole file, because a cached part would pass for all of it. The position must also be within the
// limit: a configured 40 is out of range and becomes 31, which allows up to 31000 ms.
bool AudioBgmSource::CachingApplies() {
  int32_t seconds = GetBgmMemoryCacheSeconds();
  if (seconds < 1 || seconds > 31) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sInvalid cloud config value, bgm_memory_cache_duration_in_seconds:%u",
                    log_prefix_.c_str(), static_cast<unsigned>(seconds));
    seconds = kDefaultCacheSeconds;
  }
  return provider_->GetStartTime() == 0 && provider_->GetEndTime() == provider_->GetDuration() &&
         provider_->GetPosition() <= static_cast<int64_t>(seconds) * 1000 &&
         params_.cache_clean_mode == static_cast<int32_t>(CacheCleanMode::kCleanByLRU) &&
         provider_->IsFullyCached();
}

void AudioBgmSource::Destroy() {
  // Must precede Release, which gives up the provider's data. An entry that already exists for the
  // path is kept and not replaced.
  if (pcm_cache_ && !path_.empty() && CachingApplies() && !pcm_cache_->Get(path_)) {
    BgmPcmStorage storage = provider_->TakePcmBuffer();
    if (storage && storage->size() > 0) {
      LogPrintfTagged(
          0, __FILE__, __LINE__, &kAudioBgmLogTag,
          "%sCached PCM buffer: %04lx for path: %s, buffer size: %zu bytes", log_prefix_.c_str(),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(storage.get()) & 0xffff),
          path_.c_str(), storage->size());
      pcm_cache_->Put(path_, std::move(storage));
    }
  }
  // Logged before the counters below are set to zero, so that the line still shows what was
  // played.
  LogStatus("Before destroy");
  active_.store(false);
  state_.store(static_cast<int32_t>(BgmSourceState::kStopped));
  preload_called_ = false;
  load_state_.store(static_cast<int32_t>(BgmLoadState::kLoadNone));
  // Makes the result of a preload that is still opening stale, so it cannot bring back a load
  // state after this.
  ++load_callback_token_;
  open_error_code_ = 0;
  // provider_ itself stays set until the destructor, because the getters call it without a null
  // check.
  provider_->Release();
  requested_ms_.store(0);
  block_duration_ms_.store(0);
  load_time_ms_.store(0);
  decode_progress_ = -1;
  last_reported_position_ = -1;
  end_seen_.store(false);
  std::shared_ptr<AudioTrack> playout;
  std::shared_ptr<AudioTrack> publish;
  {
    base::AutoLock hold(track_lock_);
    // Taken out under the lock but used and released after it, so that no track code runs while
    // track_lock_ is held.
    playout = std::move(playout_track_);
    publish = std::move(publish_track_);
  }
  if (playout)
    playout->SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver>());
  AudioBgmPositionWatcher::GetInstance()->RemoveBgm(static_cast<int32_t>(bgm_id_));
}

// ---------------------------------------------------------------------------
// The playout path, on the thread that reads the playout track.

void AudioBgmSource::OnTrackDataRequested(const std::string& track_id, int32_t requested_ms) {
  // The gate of the audio path: while paused, stopped or still opening, the request is dropped and
  // counts neither as requested nor as blocked time.
  if (state() != BgmSourceState::kPlaying || load_state() != BgmLoadState::kLoaded)
    return;
  std::shared_ptr<AudioTrack> playout;
  std::shared_ptr<AudioTrack> publish;
  {
    base::AutoLock hold(track_lock_);
    playout = playout_track_;
    publish = publish_track_;
  }
  // A request from a track that has just been replaced is ignored. The local copies keep both
  // tracks alive through the writes without holding track_lock_.
  if (!playout || playout->GetId() != track_id)
    return;

  // Counted whether or not audio follows, so blocked time is a part of requested time.
  requested_ms_.fetch_add(requested_ms);
  std::shared_ptr<AudioFrame> frame = ReadProcessedFrame(requested_ms);
  const bool equalize = equalizer_ && provider_->GetDuration() > kEqualizeMinDurationMs;
  if (frame) {
    // Zero means that no frame has come since the open. The stored value is at least 1, so a frame
    // arriving within the same millisecond does not leave the marker at 0.
    if (load_time_ms_.load() == 0) {
      const int32_t load_time =
          static_cast<int32_t>(std::max<int64_t>(1, NowMs() - open_time_ms_.load()));
      load_time_ms_.store(load_time);
      PostToMain([load_time](AudioBgmSource* self) {
        LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                        "%sPlay first frame. load_time=%d data_mute=%s play_volume=%d "
                        "publish_volume=%d",
                        self->log_prefix_.c_str(), load_time, BoolText(self->data_mute_.load()),
                        self->playout_volume_.load(), self->publish_volume_.load());
      });
      // Clears what the equalizer remembers from earlier audio before the first frame of this
      // playback goes through it.
      if (equalize)
        equalizer_->ResetState();
    }
    if (data_mute_.load() && !IsSilent(*frame))
      data_mute_.store(false);
    if (equalize)
      equalizer_->Process(frame);
    WriteToTrack(playout, frame, playout_volume_.load());
    // Tracks how far the last 20 ms frame in the track is filled. Reads of 10 ms add 1920 bytes,
    // so the value goes 0, 1920, then 3840 % 3840 = 0. CompleteLastTrackFrame pads by what is
    // missing.
    playout_partial_bytes_.store(
        (playout_partial_bytes_.load() + static_cast<int64_t>(frame->size())) % kTrackFrameBytes);
    // The publish track gets a frame of its own, so nothing done to the data in one track shows in
    // the other.
    if (publish)
      WriteToTrack(publish, std::make_shared<AudioFrame>(*frame), publish_volume_.load());
  } else if (!provider_->IsEnd()) {
    // Having no data before the end is a stall; having none at the end is normal and is not
    // counted.
    block_duration_ms_.fetch_add(requested_ms);
  }
  // Runs after the write, so the read that takes the last samples also finds the end.
  CheckProgressAndEnd();
}

// The volume is set on the track's handle and the samples are left as they are. A track without a
// handle drops the frame.
void AudioBgmSource::WriteToTrack(const std::shared_ptr<AudioTrack>& track,
                                  const std::shared_ptr<AudioFrame>& frame,
                                  int32_t volume) {
  std::shared_ptr<AudioTrackHandle> handle = track->GetSharedHandle();
  if (!handle)
    return;
  if (handle->GetVolume() != volume)
    handle->SetVolume(volume);
  handle->WriteFrame(frame);
}

// Pulls from the end of the chain: pitch and tempo take from scratch, and scratch takes from the
// provider. Each pass first asks for output already held and fetches raw audio only when there is
// none, so one frame may need several raw reads, for example at a raised speed.
std::shared_ptr<AudioFrame> AudioBgmSource::ReadProcessedFrame(int32_t ms) {
  base::AutoLock hold(effect_lock_);
  const float scratch_rate = scratch_speed_rate_.load();
  const float speed = speed_rate_.load();
  const float pitch = pitch_.load();
  // Effectors are made on first need and then stay in the chain, even after the values return to
  // neutral. Plain playback thus never goes through one.
  if (!scratch_ && !IsCloseTo(scratch_rate, 1.0f)) {
    scratch_ = CreateScratchEffector();
    scratch_->SetEnabled(true);
  }
  if (!pitch_tempo_ && (!IsCloseTo(speed, 1.0f) || !IsCloseTo(pitch, 0.0f)))
    pitch_tempo_ = CreatePitchTempoEffector();

  std::shared_ptr<AudioFrame> raw;
  std::shared_ptr<AudioFrame> frame;
  for (;;) {
    std::shared_ptr<AudioFrame> scratched;
    if (scratch_) {
      scratch_->SetScratchSpeed(scratch_rate);
      if (raw)
        scratch_->PutFrame(*raw);
      scratched = scratch_->ReadFrame(ms);
    } else {
      scratched = raw;
    }
    std::shared_ptr<AudioFrame> shifted;
    if (pitch_tempo_) {
      pitch_tempo_->SetPitch(pitch);
      pitch_tempo_->SetSpeed(speed);
      if (scratched)
        pitch_tempo_->PutFrame(*scratched);
      shifted = pitch_tempo_->ReadFrame(ms);
    } else {
      shifted = scratched;
    }
    if (shifted) {
      frame = std::move(shifted);
      break;
    }
    // Reached with both effectors present, when pitch and tempo want more than the scratch output
    // just given. The raw frame is dropped so that it is not put in twice, and scratch is emptied
    // before more is read.
    if (scratch_ && scratched) {
      raw.reset();
      continue;
    }
    // When the provider has nothing, the read ends without a frame; what the effectors have
    // gathered stays in them for the next one.
    raw = ReadRawFrame(ms);
    if (!raw)
      return nullptr;
  }
  ApplyActiveChannel(frame.get());
  return frame;
}

std::shared_ptr<AudioFrame> AudioBgmSource::ReadRawFrame(int32_t ms) {
  // Checked again because the main queue may pause or stop the source while the caller's loop is
  // running.
  if (state() != BgmSourceState::kPlaying)
    return nullptr;
  // Backward reading needs precise seeking and a scratch rate of zero or below, give or take the
  // tolerance.
  const bool backward = enable_seek_precisely_.load() && scratch_speed_rate_.load() <= 1e-5f &&
                        (!scratch_ || scratch_->IsEnabled());
  std::shared_ptr<AudioFrame> frame =
      backward ? provider_->ReadBackward(ms) : provider_->ReadForward(ms);
  if (frame && backward) {
    // Reverse the order of the sample frames (4 bytes each).
    uint32_t* samples = reinterpret_cast<uint32_t*>(frame->MutableData());
    // Swapping whole 32-bit units turns L1 R1 L2 R2 into L2 R2 L1 R1, so time runs backward but
    // left and right keep their sides.
    std::reverse(samples, samples + frame->size() / sizeof(uint32_t));
  }
  AudioBgmPositionWatcher::GetInstance()->SetCurrentPosition(static_cast<int32_t>(bgm_id_),
                                                             provider_->GetPosition());
  return frame;
}

// Works in place on 16-bit stereo: left or right is copied over the other side, or both get the
// mono mix. Other channel counts and unknown modes leave the frame as it is.
void AudioBgmSource::ApplyActiveChannel(AudioFrame* frame) {
  if (!frame || frame->channels() != 2)
    return;
  int16_t* samples = reinterpret_cast<int16_t*>(frame->MutableData());
  // Number of left and right pairs: a 10 ms frame of 1920 bytes holds 480.
  const size_t count = frame->size() / sizeof(int16_t) / 2;
  switch (active_channel_.load()) {
    case static_cast<int32_t>(ActiveChannel::kLeft):
      for (size_t i = 0; i < count; ++i)
        samples[2 * i + 1] = samples[2 * i];
      break;
    case static_cast<int32_t>(ActiveChannel::kRight):
      for (size_t i = 0; i < count; ++i)
        samples[2 * i] = samples[2 * i + 1];
      break;
    case static_cast<int32_t>(ActiveChannel::kMix): {
      // Configured once with the rate of the first mixed frame and then reused, which relies on
      // later frames having the same rate.
      if (!channel_mixer_) {
        channel_mixer_ = CreateAudioFormatConverter();
        channel_mixer_->Configure(frame->sample_rate(), 2, frame->sample_rate(), 1);
      }
      std::unique_ptr<AudioFrame> mono =
          AudioFrame::AudioFramePcm(count * sizeof(int16_t), frame->sample_rate(), 1);
      channel_mixer_->Convert(*frame, mono.get());
      const int16_t* mixed = reinterpret_cast<const int16_t*>(mono->data());
      // If the converter gives fewer samples than expected, the remaining pairs keep their stereo
      // content.
      const size_t mixed_count = std::min(count, mono->size() / sizeof(int16_t));
      for (size_t i = 0; i < mixed_count; ++i) {
        samples[2 * i] = mixed[i];
        samples[2 * i + 1] = mixed[i];
      }
      break;
    }
    default:
      break;
  }
}

// Runs on the reading thread after each handled read and posts to the main queue at most one
// thing: the end or a progress report.
void AudioBgmSource::CheckProgressAndEnd() {
  if (!active_.load() || load_state() != BgmLoadState::kLoaded ||
      state() != BgmSourceState::kPlaying) {
    return;
  }
  const int64_t position = provider_->GetPosition();
  const int64_t duration = provider_->GetDuration();
  const int64_t now_us = NowUs();
  bool ended = false;
  if (provider_->IsEnd()) {
    // Only the first read that finds the end stamps the time, so the drain limit runs from there.
    // StopPlayback and a new loop clear the flag.
    if (!end_seen_.exchange(true))
      end_seen_time_us_.store(now_us);
    // The music's last samples follow the frame before them at once: the
    // tracks' partial last frame is completed here, in the read that took
    // them, not after the end went through the main queue (the reader
    // would meanwhile find nothing and play silence before them). A loop
    // still to come goes on from the partial frame instead.
    if (last_loop_.load())
      CompleteLastTrackFrame();
    std::shared_ptr<AudioTrack> publish;
    {
      base::AutoLock hold(track_lock_);
      publish = publish_track_;
    }
    // A partial last frame stays in the track until the end completes it.
    const int64_t partial_ms = playout_partial_bytes_.load() / kBgmBytesPerMs;
    // The end is due when there is no publish track, when that track holds no more than the
    // unfinished frame, or after one second. With 1920 bytes pending partial_ms is 10, so 10 ms
    // still cached counts as drained.
    ended = !publish || publish->GetCachedMs() <= partial_ms ||
            now_us - end_seen_time_us_.load() >= kEndDrainUs;
  }
  if (ended) {
    // Cleared before posting, so that further reads cannot post a second end before the main queue
    // has handled this one. A loop sets it again.
    active_.store(false);
    const int64_t end_time = provider_->GetEndTime();
    // Reports the nominal end of the range, or the duration if no end time is set, and not the
    // position the last read happened to reach.
    const int64_t end_position = end_time > 0 ? end_time : duration;
    PostToMain([end_position, duration](AudioBgmSource* self) {
      self->OnReachedEnd(end_position, duration);
    });
    return;
  }
  const int64_t interval_us = static_cast<int64_t>(GetBgmProgressIntervalMs()) * 1000;
  if (now_us - last_progress_report_us_.load() >= interval_us) {
    last_progress_report_us_.store(now_us);
    PostToMain(
        [position, duration](AudioBgmSource* self) { self->OnProgress(position, duration); });
  }
}

void AudioBgmSource::OnProgress(int64_t position_ms, int64_t duration_ms) {
  // Drops reports without a known duration and repeats of the last position, such as those from a
  // stalled playback.
  if (duration_ms < 1 || position_ms == last_reported_position_)
    return;
  // Logs only when no loops remain, and then just near the start and at the very end. With start
  // 10000, the first condition holds from 10001 to 10599.
  if (params_.loop_count == 0 &&
      (std::abs(position_ms - params_.start_time_ms - 300) < 300 || position_ms == duration_ms)) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sPlay progress=%ld duration=%ld data_mute=%s", log_prefix_.c_str(),
                    static_cast<long>(position_ms), static_cast<long>(duration_ms),
                    BoolText(data_mute_.load()));
  }
  PostToListener([id = bgm_id_, position_ms, duration_ms](AudioBgmSourceListener* listener) {
    listener->OnPlayProgress(id, position_ms, duration_ms);
  });
  last_reported_position_ = position_ms;
}

// Handles the end on the main queue, with the final position reported first. A positive loop_count
// is the number of repeats: 2 plays the range three times and reports 1, then 0. A negative count
// moves away from 0, so it repeats until stopped.
void AudioBgmSource::OnReachedEnd(int64_t position_ms, int64_t duration_ms) {
  OnProgress(position_ms, duration_ms);
  if (params_.loop_count != 0) {
    const int64_t remaining = --params_.loop_count;
    last_loop_.store(remaining == 0);
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sPlay loop remain count: %ld",
                    log_prefix_.c_str(), static_cast<long>(remaining));
    PostToListener([id = bgm_id_, remaining](AudioBgmSourceListener* listener) {
      listener->OnLoopRemain(id, remaining);
    });
    end_seen_.store(false);
    SeekTo(params_.start_time_ms, 0);
    // Set last, so the reader's end check resumes only after the flag is cleared and the provider
    // is back at the start.
    active_.store(true);
    return;
  }
  // Does nothing if the reader has already padded the frame, because the count is then 0.
  CompleteLastTrackFrame();
  StopPlayback();
  RaiseRecoveryWarning();
  ReportPlayEnd(0, std::string());
}

void AudioBgmSource::CompleteLastTrackFrame() {
  // Taking the count and clearing it in one step means that the reader and the main queue cannot
  // both pad the same frame.
  const int64_t partial = playout_partial_bytes_.exchange(0);
  if (partial == 0)
    return;
  std::shared_ptr<AudioTrack> playout;
  std::shared_ptr<AudioTrack> publish;
  {
    base::AutoLock hold(track_lock_);
    playout = playout_track_;
    publish = publish_track_;
  }
  // Fills the frame up to 20 ms: with 1920 of 3840 bytes present, 1920 zero bytes are added. Both
  // tracks get the same amount, as they are fed the same frames.
  const std::vector<uint8_t> zeros(static_cast<size_t>(kTrackFrameBytes - partial), 0);
  auto silence = std::make_shared<AudioFrame>();
  silence->set_sample_rate(kBgmSampleRate);
  silence->set_channels(kBgmChannels);
  silence->SetData(zeros.data(), zeros.size());
  if (playout)
    WriteToTrack(playout, silence, playout_volume_.load());
  if (publish)
    WriteToTrack(publish, std::make_shared<AudioFrame>(*silence), publish_volume_.load());
}

}  // namespace mirava
