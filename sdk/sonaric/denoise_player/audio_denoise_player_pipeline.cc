/*
 * Plays an audio file or URL through a pair of tracks: the playback service fills a raw track, a
 * frame provider pulls and processes that audio, and a second track carries the result to the
 * speaker's mix. Public controls post weakly bound tasks to the main queue, where the playback
 * record, its tracks and its observers change. Service events carry the playback's id, and
 * handlers drop those of an earlier one. A natural end is held back until the speaker has taken
 * the last audio; a stop or failure tears down at once. Listener calls are then posted to the JS
 * thread.
 */
#include "sdk/sonaric/denoise_player/audio_denoise_player_pipeline.h"

#include <inttypes.h>

#include <utility>

#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/time/time.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/logger/log_printf.h"
#include "sdk/sonaric/denoise_player/denoised_frame_provider.h"

namespace sonaric {

namespace {

// The log front end takes its severity as an int, so the base library's severities are named here
// once for this code.
constexpr int kInfo = base::LOGGING_INFO;
constexpr int kWarning = base::LOGGING_WARNING;
constexpr int kError = base::LOGGING_ERROR;

// The service's events reach the player through this family.
constexpr int32_t kBgmEventFamily = 1;
// Registration and removal both walk this array, which keeps them matched. RegisterObservers sends
// whatever is neither start nor progress to OnPlayEnded, so a new entry here needs its own case
// there.
constexpr int32_t kObservedEvents[] = {mirava::kBgmEventPlayStart, mirava::kBgmEventPlayProgress,
                                       mirava::kBgmEventPlayEnd};

// The playback id is appended to these prefixes, so playback 2 gets "sonaric_denoise_player_raw_2"
// and its denoised counterpart. Ids are not reused, so neither are the track names.
constexpr char kRawTrackPrefix[] = "sonaric_denoise_player_raw_";
constexpr char kDenoisedTrackPrefix[] = "sonaric_denoise_player_denoised_";

// Playback ids start at 1 and are never reused in the process.
std::atomic<int64_t> g_next_bgm_id{1};

// fetch_add returns the value before the addition, and atomically, so players made on different
// threads get different ids. With a single player, the constructor takes 1 and its first DoStart
// takes 2.
int64_t TakeBgmId() {
  return g_next_bgm_id.fetch_add(1);
}

// The first SDK object of the process runs the base initialiser.
base::scoped_refptr<base::TaskRunner> InitializeBaseAndMakeJsRunner() {
  // Called from the constructor's initialiser list, so the base is set up before the runner is
  // made and before the constructor body writes its log line.
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return base::CreateJsThreadTaskRunner();
}

// The match is case-sensitive and must be at the start; a prefix found later in the text gives a
// position above 0 and so false.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.find(prefix) == 0;
}

// Runs |task| on the main queue (always later) if the player still exists
// then.
template <typename... Args>
void PostToMainQueue(const base::Location& from_here,
                     std::weak_ptr<AudioDenoisePlayerPipeline> weak_player,
                     void (*task)(AudioDenoisePlayerPipeline*, Args...),
                     Args... args) {
  // The arguments are moved into the closure, so nothing of the caller's needs to outlive the
  // call. Callers write a plus sign before their lambda to turn it into a function pointer;
  // template deduction of Args fails on the lambda itself.
  mirava::PostTaskToMainQueueDirect(
      from_here, base::BindOnce(
                     [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player,
                        void (*task)(AudioDenoisePlayerPipeline*, Args...), Args... args) {
                       // The locked pointer keeps the player alive for the whole task. If the last
                       // other owner lets go meanwhile, the destructor runs here on the main queue
                       // and can clean up directly.
                       if (auto player = weak_player.lock())
                         task(player.get(), std::move(args)...);
                     },
                     std::move(weak_player), task, std::move(args)...));
}

}  // namespace

// static
int32_t AudioDenoisePlayerPipeline::MapBgmCode(int32_t bgm_code, const std::string& source) {
  // The service's codes are folded into the listener's completion codes; whatever has no case of
  // its own becomes kDenoisePlayerPlaybackFailed (6).
  switch (bgm_code) {
    case mirava::kBgmOk:
      return kDenoisePlayerPlayedToEnd;
    // Not found (a missing file, a URL answered 404) and unreachable (a URL
    // that failed or timed out) are one code whatever the source.
    case mirava::kBgmFileNotFound:
    case mirava::kBgmNetworkUnavailable:
      return kDenoisePlayerSourceUnavailable;
    case mirava::kBgmOpenFailed:
      // Only this code depends on the source: a failed open gives 5 for a source with an http or
      // https prefix and 4 for a path such as "/data/a.mp3".
      return StartsWith(source, "http://") || StartsWith(source, "https://")
                 ? kDenoisePlayerUrlOpenFailed
                 : kDenoisePlayerSourceUnavailable;
    default:
      return kDenoisePlayerPlaybackFailed;
  }
}

// The object must be owned by a shared_ptr before a control is called: weak_from_this() is empty
// otherwise, and every posted task would be dropped without a sign. For the same reason no task
// can be posted from this body.
AudioDenoisePlayerPipeline::AudioDenoisePlayerPipeline()
    : js_runner_(InitializeBaseAndMakeJsRunner()) {
  // An id is taken before anything plays, so that a volume or seek arriving before the first Start
  // names an id of this player and not another's. DoStart replaces it.
  playback_.bgm_id = TakeBgmId();
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-player] pipeline created, bgm_id=%" PRId64 ", version=%s",
                         playback_.bgm_id, mirava::GetSdkVersion().c_str());
}

// No completion is reported from here: the weak pointers to this object have expired, so a
// notification could not reach the listener.
AudioDenoisePlayerPipeline::~AudioDenoisePlayerPipeline() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-player] pipeline destroying, bgm_id=%" PRId64, playback_.bgm_id);
  // An idle player with no raw track and no observers has nothing running in the services, which
  // is the usual case after a stop or a finished playback.
  if (state_.load() == kIdle && !playback_.raw_track && !playback_.observer_token)
    return;
  std::shared_ptr<mirava::DispatchQueue> main_queue = mirava::GetMainDispatchQueue();
  // Already on the main queue, the cleanup can run in place while the members still exist. On
  // another thread it must not touch the playback, which the main queue owns.
  if (main_queue && main_queue->RunsTasksOnCurrentThread()) {
    mirava::LogPrintfPlain(kWarning, __FILE__, __LINE__,
                           "[sonaric-player] destroyed without Stop(), cleanup on main queue");
    CleanUp();
    return;
  }
  // The playback still runs in the services: it must end there, or the
  // source would go on decoding and the denoised track stay in the speaker's
  // mix for the rest of the process. Its resources go to the main queue,
  // where every other change to them happens; observers registered for it
  // call into the player weakly and are no longer heard.
  mirava::LogPrintfPlain(kWarning, __FILE__, __LINE__,
                         "[sonaric-player] destroyed without Stop() off main queue, cleanup "
                         "posted to main queue");
  // The playback record is moved into the task because this object is gone when the task runs.
  // That is why the three helpers are static and take a Playback instead of using members. They
  // run in the same order as in CleanUp.
  mirava::PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(
                                                   [](Playback playback) {
                                                     UnregisterObservers(&playback);
                                                     StopAndDestroy(playback);
                                                     ReleaseTracks(&playback);
                                                   },
                                                   std::move(playback_)));
}

// SetListener may run while the JS thread is in GetListener; assigning a weak_ptr while another
// thread locks it is a data race without this lock.
void AudioDenoisePlayerPipeline::SetListener(std::weak_ptr<AudioDenoisePlayerListener> listener) {
  base::AutoLock lock(listener_lock_);
  listener_ = std::move(listener);
}

// Returns before anything is opened. Success arrives later as onStarted and a failure as
// onCompleted, so there is no result to check here.
void AudioDenoisePlayerPipeline::Start(const DenoisePlayerOptions& options) {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-player] Start: source=%s denoiserType=%d",
                         options.source.c_str(), options.denoiserType);
  PostToMainQueue(
      FROM_HERE, weak_from_this(),
      +[](AudioDenoisePlayerPipeline* player, DenoisePlayerOptions options) {
        player->DoStart(options);
      },
      options);
}

void AudioDenoisePlayerPipeline::Stop() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-player] Stop");
  PostToMainQueue(
      FROM_HERE, weak_from_this(), +[](AudioDenoisePlayerPipeline* player) { player->DoStop(); });
}

void AudioDenoisePlayerPipeline::Pause() {
  PostToMainQueue(
      FROM_HERE, weak_from_this(), +[](AudioDenoisePlayerPipeline* player) { player->DoPause(); });
}

void AudioDenoisePlayerPipeline::Resume() {
  PostToMainQueue(
      FROM_HERE, weak_from_this(), +[](AudioDenoisePlayerPipeline* player) { player->DoResume(); });
}

void AudioDenoisePlayerPipeline::SetVolume(int32_t volume) {
  PostToMainQueue(
      FROM_HERE, weak_from_this(),
      +[](AudioDenoisePlayerPipeline* player, int32_t volume) { player->DoSetVolume(volume); },
      volume);
}

void AudioDenoisePlayerPipeline::SeekTo(int64_t position_ms) {
  PostToMainQueue(
      FROM_HERE, weak_from_this(),
      +[](AudioDenoisePlayerPipeline* player, int64_t position_ms) {
        player->DoSeekTo(position_ms);
      },
      position_ms);
}

// Runs on the caller's thread, not on the main queue, hence the atomic duration and the separately
// locked source. A stored value of 0 or below counts as unknown.
int64_t AudioDenoisePlayerPipeline::GetDuration() {
  const int64_t duration = duration_ms_.load();
  if (duration > 0)
    return duration;
  // The source is copied so that the lock is not held during the lookup by path; DoStart takes the
  // same lock on the main queue and would wait for it. Before the first Start the source is empty
  // and the answer is -1.
  std::string source;
  {
    base::AutoLock hold(source_lock_);
    source = source_;
  }
  if (source.empty())
    return -1;
  return mirava::AudioBgmService::GetDurationByPath(source);
}

std::string AudioDenoisePlayerPipeline::CallExperimentalAPI(const std::string&) {
  return "";
}

// Starting also replaces: whatever this player was doing is torn down first, so Start needs no
// Stop before it.
void AudioDenoisePlayerPipeline::DoStart(const DenoisePlayerOptions& options) {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-player] DoStart on main queue: source=%s",
                         options.source.c_str());
  std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService();
  // Without the service there is nothing to stop or destroy, so only the observers and tracks of
  // an earlier playback are dropped. The source and the duration stay those of the earlier
  // playback.
  if (!bgm) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__, "[sonaric-player] BgmService unavailable");
    UnregisterObservers(&playback_);
    ReleaseTracks(&playback_);
    state_.store(kIdle);
    NotifyCompleted(kDenoisePlayerEngineUnavailable, "audio bgm service unavailable");
    return;
  }

  // Kept for MakeTracks and for mapping error codes, both on the main queue. The source is stored
  // a second time under its lock because GetDuration reads it from other threads.
  options_ = options;
  {
    base::AutoLock hold(source_lock_);
    source_ = options.source;
  }
  // Without this reset GetDuration would go on answering with the previous source's length until
  // the new one is known.
  duration_ms_.store(-1);
  // The earlier playback ends here without a report of its own.
  UnregisterObservers(&playback_);
  // Observers are removed before this stop, so an end event it causes is not taken for a
  // completion. All three steps use the old id and must come before the new one is assigned.
  StopAndDestroy(playback_);
  ReleaseTracks(&playback_);
  // From here on, events and posted calls that still carry the old id fail the comparison in the
  // handlers and are dropped.
  playback_.bgm_id = TakeBgmId();
  playback_.ended = false;
  playback_.end_message.clear();
  // While starting, pause and resume are ignored but a stop is honoured; OnPlayStarted moves the
  // state on to kPlaying.
  state_.store(kStarting);

  // Observers are not registered and the service is not started yet, so releasing the tracks
  // undoes all that was done for this id.
  if (!MakeTracks()) {
    ReleaseTracks(&playback_);
    state_.store(kIdle);
    NotifyCompleted(kDenoisePlayerEngineUnavailable, "create playout track failed");
    return;
  }
  if (options.denoiserType != 0)
    playback_.provider->SetEnabled(true);
  // Registered before the service starts, so that neither the start event nor an early failure can
  // be missed.
  RegisterObservers();

  mirava::BgmPlayParams params;
  params.path = options.source;
  params.loop_count = 0;
  params.publish = false;
  params.reserved_int64 = playback_.bgm_id;
  // The service takes the volume per playback id, so the stored one is handed over for each new
  // id, before its first audio is played.
  bgm->SetPlayoutVolume(playback_.bgm_id, volume_.load());
  bgm->Start(playback_.bgm_id, params);
}

// Builds the chain from raw track through provider to denoised track and connects it at both ends.
// On false the caller releases what was made.
bool AudioDenoisePlayerPipeline::MakeTracks() {
  std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService();
  if (!bgm)
    return false;
  std::shared_ptr<mirava::AudioIOService> io = mirava::GetAudioIOService();
  if (!io) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-player] audio io service unavailable");
    return false;
  }
  const std::string id = std::to_string(playback_.bgm_id);
  playback_.raw_track =
      mirava::CreateAudioTrack(mirava::AudioTrackType::kBgmSourcePlayout, kRawTrackPrefix + id);
  if (!playback_.raw_track) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-player] create raw playout track failed");
    return false;
  }
  playback_.denoised_track = mirava::CreateAudioTrack(mirava::AudioTrackType::kBgmSourcePlayout,
                                                      kDenoisedTrackPrefix + id);
  if (!playback_.denoised_track) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-player] create denoised playout track failed");
    playback_.raw_track.reset();
    return false;
  }

  // The provider gets its strategy, source, sink and drained callback before it is attached to the
  // sink and the sink joins the mix. Audio may be requested on the playout thread from then on,
  // and would otherwise meet a half-configured provider.
  playback_.provider = std::make_shared<DenoisedFrameProvider>();
  playback_.provider->SetStrategyFromDenoiserType(options_.denoiserType);
  playback_.provider->SetSource(playback_.raw_track);
  std::shared_ptr<mirava::AudioTrackHandle> sink = playback_.denoised_track->GetSharedHandle();
  playback_.provider->SetSink(sink);
  // On the playout thread, once the denoised track gave out its last audio:
  // the end is reported when the speaker's mix has taken that audio too.
  playback_.provider->SetDrainedCallback(base::BindOnce(
      [](std::weak_ptr<mirava::AudioIOService> weak_io,
         std::weak_ptr<AudioDenoisePlayerPipeline> weak_player, int64_t bgm_id) {
        // The end passes through two waits: the provider has drained, then the mix has played out.
        // The closure finally hops to the main queue. The player is bound weakly because it owns
        // the provider, which holds this callback; a strong reference would keep both alive
        // forever.
        base::OneShotClosure played_out = base::BindOnce(
            [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player, int64_t bgm_id) {
              PostToMainQueue(
                  FROM_HERE, std::move(weak_player),
                  +[](AudioDenoisePlayerPipeline* player, int64_t bgm_id) {
                    player->OnPlayedOut(bgm_id);
                  },
                  bgm_id);
            },
            std::move(weak_player), bgm_id);
        mirava::NotifyWhenPlayedOut(weak_io, std::move(played_out));
      },
      std::weak_ptr<mirava::AudioIOService>(io), weak_from_this(), playback_.bgm_id));
  sink->SetDataRequestObserver(playback_.provider);

  bgm->SetPlayoutTrack(playback_.bgm_id, playback_.raw_track);
  // Only the denoised track is mixed to the speaker.
  io->AddInputTrack(sink);
  return true;
}

void AudioDenoisePlayerPipeline::RegisterObservers() {
  // The token doubles as the mark that observers are registered, so a second call does not add
  // them twice.
  if (playback_.observer_token)
    return;
  // The stored 0 means nothing; only the pointer's identity is used, to name this registration
  // when it is removed.
  playback_.observer_token = std::make_shared<int>(0);
  mirava::EventNotifier* events = mirava::EventNotifier::Get(kBgmEventFamily);
  const std::string name = std::to_string(playback_.bgm_id);
  using Handler = void (AudioDenoisePlayerPipeline::*)(const mirava::BgmEvent&);
  for (const int32_t event : kObservedEvents) {
    const Handler handler =
        event == mirava::kBgmEventPlayStart      ? &AudioDenoisePlayerPipeline::OnPlayStarted
        : event == mirava::kBgmEventPlayProgress ? &AudioDenoisePlayerPipeline::OnPlayProgress
                                                 : &AudioDenoisePlayerPipeline::OnPlayEnded;
    events->AddObserver(
        event, name, playback_.observer_token,
        base::BindRepeating(
            [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player, Handler handler,
               uint64_t value) {
              // The event is valid only during this call; the handlers copy
              // what they keep.
              if (auto player = weak_player.lock())
                (player.get()->*handler)(*reinterpret_cast<const mirava::BgmEvent*>(value));
            },
            weak_from_this(), handler));
  }
  // Nothing pulls the denoised track while the speaker does not run.
  mirava::ObservePlayoutFailures(
      playback_.observer_token, base::BindRepeating(
                                    [](const std::weak_ptr<AudioDenoisePlayerPipeline>& weak_player,
                                       int64_t bgm_id, const std::string& message) {
                                      // The id is bound at registration, so a failure delivered
                                      // after a newer Start still names the old playback and is
                                      // ignored by OnSpeakerFailed.
                                      if (auto player = weak_player.lock())
                                        player->OnSpeakerFailed(bgm_id, message);
                                    },
                                    weak_from_this(), playback_.bgm_id));
}

// static
void AudioDenoisePlayerPipeline::UnregisterObservers(Playback* playback) {
  // No token means nothing is registered, so repeated calls do nothing. The observer name is
  // rebuilt from bgm_id and must equal the one used at registration; changing the id first would
  // leave the observers in place.
  if (!playback->observer_token)
    return;
  const std::string name = std::to_string(playback->bgm_id);
  for (const int32_t event : kObservedEvents) {
    mirava::EventNotifier::RemoveObserver(kBgmEventFamily, event, name, playback->observer_token);
  }
  mirava::StopObservingPlayoutFailures(playback->observer_token);
  playback->observer_token.reset();
}

// static
void AudioDenoisePlayerPipeline::StopAndDestroy(const Playback& playback) {
  // The id may never have been started: the first DoStart passes the constructor's id here.
  if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService()) {
    bgm->Stop(playback.bgm_id);
    bgm->Destroy(playback.bgm_id);
  }
}

// static
void AudioDenoisePlayerPipeline::ReleaseTracks(Playback* playback) {
  if (!playback->raw_track && !playback->denoised_track)
    return;
  // The track leaves the speaker's mix before its provider is detached, and the references are
  // dropped last. Dropping the provider first would leave a track in the mix with nothing to fill
  // it.
  if (playback->denoised_track) {
    std::shared_ptr<mirava::AudioTrackHandle> sink = playback->denoised_track->GetSharedHandle();
    if (std::shared_ptr<mirava::AudioIOService> io = mirava::GetAudioIOService())
      io->RemoveInputTrack(sink);
    sink->SetDataRequestObserver(std::weak_ptr<mirava::AudioTrackDataRequestObserver>());
  }
  // The service is told to let go of the raw track too; resetting only the pointer below would
  // leave it set there under this id.
  if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService())
    bgm->SetPlayoutTrack(playback->bgm_id, nullptr);
  playback->provider.reset();
  playback->raw_track.reset();
  playback->denoised_track.reset();
}

// Observers go first so that the stop is not heard as an end. bgm_id and the ended flag keep their
// values, so the id alone cannot tell a cleaned-up playback from a live one; late callbacks must
// test for kIdle too.
void AudioDenoisePlayerPipeline::CleanUp() {
  UnregisterObservers(&playback_);
  StopAndDestroy(playback_);
  ReleaseTracks(&playback_);
  state_.store(kIdle);
}

void AudioDenoisePlayerPipeline::DoStop() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-player] DoStop on main queue");
  // A playback that already ended or failed has had its completion, so a late Stop does not
  // produce a second one.
  if (state_.load() == kIdle)
    return;
  CleanUp();
  NotifyCompleted(kDenoisePlayerStopped, "");
}

void AudioDenoisePlayerPipeline::DoPause() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-player] DoPause on main queue");
  // A pause that arrives before the start event is dropped, not remembered: the playback then
  // starts unpaused.
  if (state_.load() != kPlaying)
    return;
  if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService())
    bgm->Pause(playback_.bgm_id);
  state_.store(kPaused);
}

void AudioDenoisePlayerPipeline::DoResume() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-player] DoResume on main queue");
  // Only a paused playback resumes; in the other states the service is not called.
  if (state_.load() != kPaused)
    return;
  if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService())
    bgm->Resume(playback_.bgm_id);
  state_.store(kPlaying);
}

void AudioDenoisePlayerPipeline::DoSetVolume(int32_t volume) {
  const int32_t clamped = volume < 1 ? kMinVolume : (volume > kMaxVolume ? kMaxVolume : volume);
  // Stored even when nothing plays, so that DoStart can apply it to later playbacks.
  volume_.store(clamped);
  if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService())
    bgm->SetPlayoutVolume(playback_.bgm_id, clamped);
}

void AudioDenoisePlayerPipeline::DoSeekTo(int64_t position_ms) {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-player] DoSeekTo on main queue: position=%" PRId64, position_ms);
  // The position is passed on as given, in any state, together with the current monotonic time in
  // milliseconds.
  if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService())
    bgm->Seek(playback_.bgm_id, position_ms, base::MonotonicTime::NowInMilliseconds());
}

void AudioDenoisePlayerPipeline::OnPlayStarted(const mirava::BgmEvent& event) {
  const mirava::BgmStartResult& result = event.start_result;
  // For a start event the id is read from start_result; the other handlers read the event's own
  // bgm_id.
  if (result.bgm_id != playback_.bgm_id)
    return;
  if (result.code == mirava::kBgmOk) {
    mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                           "[sonaric-player] bgm play started, bgm_id=%" PRId64, playback_.bgm_id);
    // The duration is stored before onStarted is posted, so a listener calling GetDuration from
    // that callback gets it when the service knows it.
    if (std::shared_ptr<mirava::AudioBgmService> bgm = mirava::GetAudioBgmService())
      duration_ms_.store(bgm->GetDuration(playback_.bgm_id));
    state_.store(kPlaying);
    NotifyStarted();
    return;
  }
  mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                         "[sonaric-player] bgm play start failed, code=%d msg=%s", result.code,
                         result.message.c_str());
  // Code and message are taken before CleanUp, which destroys this playback in the service; the
  // event is not read after that.
  const int32_t code = MapBgmCode(result.code, options_.source);
  const std::string message = result.message;
  CleanUp();
  NotifyCompleted(code, message);
}

void AudioDenoisePlayerPipeline::OnPlayProgress(const mirava::BgmEvent& event) {
  if (event.bgm_id != playback_.bgm_id)
    return;
  // An event without a duration does not erase a known one. The listener still receives the
  // event's own value, even 0 or less.
  if (event.duration_ms > 0)
    duration_ms_.store(event.duration_ms);
  NotifyProgress(event.position_ms, event.duration_ms);
}

void AudioDenoisePlayerPipeline::OnPlayEnded(const mirava::BgmEvent& event) {
  if (event.bgm_id != playback_.bgm_id)
    return;
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-player] bgm play end, bgm_id=%" PRId64 " code=%d",
                         playback_.bgm_id, event.code);
  const int32_t code = MapBgmCode(event.code, options_.source);
  // A natural end only starts the drain. The state is left alone, so a Stop during the drain still
  // cleans up and reports kDenoisePlayerStopped (1). Any other code ends the playback at once,
  // dropping audio not yet played.
  if (code == kDenoisePlayerPlayedToEnd && playback_.provider) {
    // The music is all in the raw track; it still has to pass the denoised
    // track and the speaker's mix before the end is reported.
    if (!playback_.ended) {
      // The flag makes a repeated end event harmless and lets OnPlayedOut accept the call that
      // follows. The message is kept because the event does not outlive this handler.
      playback_.ended = true;
      playback_.end_message = event.message;
      playback_.provider->SetSourceEnded();
    }
    return;
  }
  const std::string message = event.message;
  CleanUp();
  NotifyCompleted(code, message);
}

void AudioDenoisePlayerPipeline::OnPlayedOut(int64_t bgm_id) {
  // Each test drops a late call: if playback 2 drains while a new Start takes id 3, the ids
  // differ; after a Stop the id still matches but the state is kIdle.
  if (bgm_id != playback_.bgm_id || !playback_.ended || state_.load() == kIdle)
    return;
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-player] played out, bgm_id=%" PRId64,
                         playback_.bgm_id);
  const std::string message = playback_.end_message;
  CleanUp();
  NotifyCompleted(kDenoisePlayerPlayedToEnd, message);
}

void AudioDenoisePlayerPipeline::OnSpeakerFailed(int64_t bgm_id, const std::string& message) {
  // With the speaker down the drain would never finish, so the playback ends here even when its
  // source had already ended.
  if (bgm_id != playback_.bgm_id || state_.load() == kIdle)
    return;
  mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                         "[sonaric-player] speaker failed, bgm_id=%" PRId64 ": %s",
                         playback_.bgm_id, message.c_str());
  // Resources are released and the state is idle before the completion is posted, so a Start made
  // from onCompleted finds nothing left over.
  CleanUp();
  NotifyCompleted(kDenoisePlayerEngineUnavailable, message);
}

void AudioDenoisePlayerPipeline::NotifyStarted() {
  // Both the player and the listener are looked up when the task runs. A listener replaced in the
  // meantime gets the call in place of the old one, and a destroyed player makes no call.
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player) {
                                        // This reference may turn out to be the last one; the
                                        // destructor then runs on the JS thread and posts its
                                        // cleanup to the main queue.
                                        auto player = weak_player.lock();
                                        if (!player)
                                          return;
                                        if (auto listener = player->GetListener())
                                          listener->onStarted();
                                      },
                                      weak_from_this()));
}

void AudioDenoisePlayerPipeline::NotifyProgress(int64_t position_ms, int64_t duration_ms) {
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player,
                                         int64_t position_ms, int64_t duration_ms) {
                                        auto player = weak_player.lock();
                                        if (!player)
                                          return;
                                        if (auto listener = player->GetListener())
                                          listener->onProgress(position_ms, duration_ms);
                                      },
                                      weak_from_this(), position_ms, duration_ms));
}

void AudioDenoisePlayerPipeline::NotifyCompleted(int32_t code, const std::string& message) {
  // The message is copied into the task, because callers pass strings local to their handlers.
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player,
                                         int32_t code, std::string message) {
                                        auto player = weak_player.lock();
                                        if (!player)
                                          return;
                                        if (auto listener = player->GetListener())
                                          listener->onCompleted(code, message);
                                      },
                                      weak_from_this(), code, message));
}

std::shared_ptr<AudioDenoisePlayerListener> AudioDenoisePlayerPipeline::GetListener() {
  // The lock covers only the lookup. The caller gets a strong reference and calls the listener
  // without the lock, so a listener may call SetListener from its callback without a deadlock.
  // Null when none is set or it is gone.
  base::AutoLock lock(listener_lock_);
  return listener_.lock();
}

}  // namespace sonaric
