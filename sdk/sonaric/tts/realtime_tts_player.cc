#include "sdk/sonaric/tts/realtime_tts_player.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/process/process_wind_down.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace sonaric {

namespace {

constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;

constexpr char kTrackNamePrefix[] = "sonaric_tts_player_track_";
// The track keeps its audio as frames of this length.
constexpr size_t kFrameMs = 20;

// The bytes of one track frame of 16-bit PCM.
size_t TrackFrameBytes(int32_t sample_rate, int32_t channels) {
  return static_cast<size_t>(sample_rate) * kFrameMs / 1000 * static_cast<size_t>(channels) *
         sizeof(int16_t);
}

// Numbers the tracks of the process; names are never reused.
std::atomic<int64_t> g_track_counter{0};

// How many track pulls the current thread is inside (the playout thread,
// while a track asks a frame provider for audio).
thread_local int t_pull_depth = 0;

class PullScope {
 public:
  PullScope() { ++t_pull_depth; }
  ~PullScope() { --t_pull_depth; }
  PullScope(const PullScope&) = delete;
  PullScope& operator=(const PullScope&) = delete;
};

// Signals its event when destroyed: after the task it is bound to ran, or
// when a queue that no longer runs tasks drops the task unrun. Either way
// the waiter is released.
class SignalOnDestroy {
 public:
  explicit SignalOnDestroy(std::shared_ptr<base::SyncEvent> event) : event_(std::move(event)) {}
  SignalOnDestroy(SignalOnDestroy&& other) noexcept = default;
  SignalOnDestroy& operator=(SignalOnDestroy&&) = delete;
  SignalOnDestroy(const SignalOnDestroy&) = delete;
  SignalOnDestroy& operator=(const SignalOnDestroy&) = delete;
  ~SignalOnDestroy() {
    if (event_)
      event_->Signal();
  }

 private:
  std::shared_ptr<base::SyncEvent> event_;
};

// Runs |task| on the main queue's thread and returns once it ran. Inline when
// called there, and once the process winds down: the main queue's thread is
// then parked for good and would never run it.
void RunOnMainQueueAndWait(base::OneShotClosure task) {
  std::shared_ptr<mirava::DispatchQueue> main_queue = mirava::GetMainDispatchQueue();
  if (main_queue->RunsTasksOnCurrentThread() || base::ProcessWindDown::IsWindingDown()) {
    std::move(task).Run();
    return;
  }
  auto done = std::make_shared<base::SyncEvent>(base::SyncEvent::ResetPolicy::kManual,
                                                base::SyncEvent::InitialState::kNotSignaled);
  main_queue->PostTask(FROM_HERE, base::BindOnce([](base::OneShotClosure work,
                                                    SignalOnDestroy) { std::move(work).Run(); },
                                                 std::move(task), SignalOnDestroy(done)));
  done->Wait();
}

}  // namespace

// The track's data provider: forwards each request for audio to the player
// while the player exists.
class TtsPlayerFrameProvider : public mirava::AudioTrackDataRequestObserver {
 public:
  explicit TtsPlayerFrameProvider(std::weak_ptr<RealtimeTTSPlayer> player)
      : player_(std::move(player)) {}

  void OnTrackDataRequested(const std::string& /*track_id*/, int32_t requested_ms) override {
    // Outlives |player| below: when this call holds the player's (or its
    // listener's) last reference, the player is released inside the scope
    // and knows not to wait for its teardown.
    const PullScope scope;
    if (std::shared_ptr<RealtimeTTSPlayer> player = player_.lock())
      player->OnProvideFrames(requested_ms);
  }

 private:
  const std::weak_ptr<RealtimeTTSPlayer> player_;
};

RealtimeTTSPlayer::RealtimeTTSPlayer(IoServiceGetter io_service)
    : io_service_(io_service ? std::move(io_service)
                             : IoServiceGetter(&mirava::GetAudioIOService)) {}

RealtimeTTSPlayer::~RealtimeTTSPlayer() {
  if (inited_.load()) {
    mirava::LogPrintfPlain(kWarning, __FILE__, __LINE__,
                           "[sonaric-tts]RealtimeTTSPlayer destroyed without Uninit, do it now");
    Uninit();
  }
}

int32_t RealtimeTTSPlayer::Init() {
  if (inited_.exchange(true)) {
    mirava::LogPrintfPlain(kWarning, __FILE__, __LINE__,
                           "[sonaric-tts]RealtimeTTSPlayer already inited");
    return 0;
  }
  int32_t result = kInitFailed;
  // |this| and |result| outlive the task: the caller waits for it.
  RunOnMainQueueAndWait(base::BindOnce([this, &result] { result = DoInit(); }));
  if (result != 0)
    inited_.store(false);
  return result;
}

void RealtimeTTSPlayer::Uninit() {
  if (!inited_.exchange(false))
    return;
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-tts]RealtimeTTSPlayer Uninit");
  if (t_pull_depth > 0) {
    // Released on the thread that pulls the track: removing the last track
    // stops that thread and waits for it, so the teardown must not be waited
    // for here.
    mirava::PostTaskToMainQueueDirect(
        FROM_HERE, base::BindOnce(&RealtimeTTSPlayer::TearDown, TakeTrackState(), io_service_));
    return;
  }
  RunOnMainQueueAndWait(base::BindOnce([this] { DoUninit(); }));
}

void RealtimeTTSPlayer::SetVolume(int32_t volume) {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts]RealtimeTTSPlayer SetVolume volume=%d", volume);
  volume_.store(volume);
  mirava::PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<RealtimeTTSPlayer> weak_player, int32_t new_volume) {
                       std::shared_ptr<RealtimeTTSPlayer> player = weak_player.lock();
                       if (!player)
                         return;
                       std::shared_ptr<mirava::AudioTrack> track = player->GetTrack();
                       if (!track) {
                         mirava::LogPrintfPlain(
                             kInfo, __FILE__, __LINE__,
                             "[sonaric-tts]RealtimeTTSPlayer DoSetVolume cached, track not ready");
                         return;
                       }
                       track->SetVolume(new_volume);
                     },
                     weak_from_this(), volume));
}

void RealtimeTTSPlayer::SetListener(std::weak_ptr<RealtimeTTSPlayerListener> listener) {
  base::AutoLock hold(lock_);
  listener_ = std::move(listener);
}

void RealtimeTTSPlayer::Clear() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-tts]RealtimeTTSPlayer Clear");
  mirava::PostTaskToMainQueue(FROM_HERE,
                              base::BindOnce(
                                  [](std::weak_ptr<RealtimeTTSPlayer> weak_player) {
                                    std::shared_ptr<RealtimeTTSPlayer> player = weak_player.lock();
                                    if (!player)
                                      return;
                                    std::shared_ptr<mirava::AudioTrack> track = player->GetTrack();
                                    if (!track)
                                      return;
                                    base::AutoLock fill(player->fill_lock_);
                                    track->Clear();
                                    player->partial_frame_bytes_ = 0;
                                  },
                                  weak_from_this()));
}

void RealtimeTTSPlayer::OnProvideFrames(int32_t duration_ms) {
  if (!inited_.load())
    return;
  std::shared_ptr<mirava::AudioTrack> track;
  std::shared_ptr<RealtimeTTSPlayerListener> listener;
  {
    base::AutoLock hold(lock_);
    track = track_;
    listener = listener_.lock();
  }
  if (!track || !listener)
    return;

  base::AutoLock fill(fill_lock_);
  const int64_t wanted_us = static_cast<int64_t>(duration_ms) * 1000;
  int64_t pushed_us = 0;
  while (pushed_us < wanted_us) {
    const int32_t ask_ms = static_cast<int32_t>((wanted_us - pushed_us + 999) / 1000);
    TtsPlayoutSlice slice = listener->PullAudio(ask_ms);
    if (slice.pcm.empty() || slice.sample_rate < 1 || slice.channels < 1) {
      if (partial_frame_bytes_ > 0) {
        // The queue ran dry inside a frame: complete it with silence so its
        // audio plays now.
        const std::vector<uint8_t> silence(
            TrackFrameBytes(last_sample_rate_, last_channels_) - partial_frame_bytes_, 0);
        PushLocked(track.get(), silence.data(), silence.size(), last_sample_rate_, last_channels_);
        return;
      }
      // Nothing to play. Playback has ended once nothing more will come and
      // the track is down to less than one 20 ms frame, and what it gave
      // up has been played.
      if (pushed_us == 0 && slice.all_synthesized && track->GetCachedMs() <= kDrainedCacheMs)
        RequestPlayedOutNotice();
      return;
    }
    PushLocked(track.get(), slice.pcm.data(), slice.pcm.size(), slice.sample_rate, slice.channels);
    const int64_t frame_bytes = static_cast<int64_t>(slice.channels) * sizeof(int16_t);
    pushed_us += static_cast<int64_t>(slice.pcm.size()) / frame_bytes * 1000000 / slice.sample_rate;
    // A slice too short to count still moves the pull on.
    pushed_us = std::max<int64_t>(pushed_us, 1);
  }
}

void RealtimeTTSPlayer::RequestPlayedOutNotice() {
  if (played_out_pending_.exchange(true))
    return;
  std::weak_ptr<mirava::AudioIOService> service;
  {
    base::AutoLock hold(lock_);
    service = registered_service_;
  }
  // The notice comes on the playout side; the player, which it holds only
  // weakly, hears it on the main queue, so it is never released there.
  mirava::NotifyWhenPlayedOut(
      service, base::BindOnce(
                   [](std::weak_ptr<RealtimeTTSPlayer> weak_player, uint64_t pushes) {
                     mirava::PostTaskToMainQueueDirect(
                         FROM_HERE,
                         base::BindOnce(
                             [](std::weak_ptr<RealtimeTTSPlayer> weak_player, uint64_t pushes) {
                               if (auto player = weak_player.lock())
                                 player->OnPlayedOut(pushes);
                             },
                             std::move(weak_player), pushes));
                   },
                   weak_from_this(), pushes_.load()));
}

void RealtimeTTSPlayer::OnPlayedOut(uint64_t pushes) {
  played_out_pending_.store(false);
  // Audio pushed after the end was decided has yet to play: a later pull
  // decides again.
  if (!inited_.load() || pushes != pushes_.load())
    return;
  std::shared_ptr<RealtimeTTSPlayerListener> listener;
  {
    base::AutoLock hold(lock_);
    listener = listener_.lock();
  }
  if (!listener)
    return;
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts]RealtimeTTSPlayer playback completed, notify listener");
  listener->OnPlaybackCompleted();
}

void RealtimeTTSPlayer::OnSpeakerFailed(const std::string& message) {
  if (!inited_.load())
    return;
  std::shared_ptr<RealtimeTTSPlayerListener> listener;
  {
    base::AutoLock hold(lock_);
    listener = listener_.lock();
  }
  mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                         "[sonaric-tts]RealtimeTTSPlayer speaker failed: %s", message.c_str());
  // The track goes, so that the next Init adds a new one, which starts the
  // speaker again (also between runs, while the track would sit silent).
  Uninit();
  if (listener)
    listener->OnPlaybackFailed(message);
}

void RealtimeTTSPlayer::PushLocked(mirava::AudioTrack* track,
                                   const uint8_t* pcm,
                                   size_t bytes,
                                   int32_t sample_rate,
                                   int32_t channels) {
  if (sample_rate != last_sample_rate_ || channels != last_channels_) {
    // The track starts over on a new format.
    partial_frame_bytes_ = 0;
    last_sample_rate_ = sample_rate;
    last_channels_ = channels;
  }
  std::shared_ptr<mirava::AudioFrame> frame =
      mirava::AudioFrame::AudioFramePcm(bytes, sample_rate, channels);
  frame->SetData(pcm, bytes);
  track->WriteFrame(frame);
  pushes_.fetch_add(1);
  const size_t frame_bytes = TrackFrameBytes(sample_rate, channels);
  if (frame_bytes > 0)
    partial_frame_bytes_ = (partial_frame_bytes_ + bytes) % frame_bytes;
}

std::shared_ptr<mirava::AudioTrack> RealtimeTTSPlayer::GetTrackForTesting() {
  return GetTrack();
}

std::shared_ptr<mirava::AudioTrack> RealtimeTTSPlayer::GetTrack() {
  base::AutoLock hold(lock_);
  return track_;
}

int32_t RealtimeTTSPlayer::DoInit() {
  {
    // A new track starts on a frame boundary.
    base::AutoLock fill(fill_lock_);
    partial_frame_bytes_ = 0;
  }
  const std::string track_name =
      kTrackNamePrefix + std::to_string(g_track_counter.fetch_add(1) + 1);
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-tts]DoInit track_name=%s",
                         track_name.c_str());
  std::shared_ptr<mirava::AudioTrack> track =
      mirava::CreateAudioTrack(mirava::AudioTrackType::kExternalPlayout, track_name);
  if (!track) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__, "[sonaric-tts]DoInit create track failed");
    return kInitFailed;
  }
  auto frame_provider = std::make_shared<TtsPlayerFrameProvider>(weak_from_this());
  track->SetDataRequestObserver(frame_provider);
  track->SetVolume(volume_.load());

  std::shared_ptr<mirava::AudioIOService> io_service = io_service_();
  if (!io_service) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-tts]DoInit get audio io service failed");
    track->SetDataRequestObserver(std::weak_ptr<mirava::AudioTrackDataRequestObserver>());
    return kInitFailed;
  }
  // Observed before the track starts the speaker; its failure is reported
  // on this queue, after this task.
  auto failure_observer = std::make_shared<int>(0);
  mirava::ObservePlayoutFailures(
      failure_observer,
      base::BindRepeating(
          [](const std::weak_ptr<RealtimeTTSPlayer>& weak_player, const std::string& message) {
            if (auto player = weak_player.lock())
              player->OnSpeakerFailed(message);
          },
          weak_from_this()));
  played_out_pending_.store(false);
  {
    // In place before the service's first pull.
    base::AutoLock hold(lock_);
    track_ = track;
    registered_service_ = io_service;
    frame_provider_ = std::move(frame_provider);
    failure_observer_ = std::move(failure_observer);
  }
  io_service->AddInputTrack(track->GetSharedHandle());
  track_registered_.store(true);
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-tts]DoInit success");
  return 0;
}

void RealtimeTTSPlayer::DoUninit() {
  TearDown(TakeTrackState(), io_service_);
}

RealtimeTTSPlayer::TrackState RealtimeTTSPlayer::TakeTrackState() {
  TrackState state;
  base::AutoLock hold(lock_);
  state.track = std::move(track_);
  state.frame_provider = std::move(frame_provider_);
  state.failure_observer = std::move(failure_observer_);
  state.registered = track_registered_.exchange(false);
  registered_service_.reset();
  return state;
}

// static
void RealtimeTTSPlayer::TearDown(TrackState state, const IoServiceGetter& io_service) {
  if (state.failure_observer)
    mirava::StopObservingPlayoutFailures(state.failure_observer);
  if (!state.track)
    return;
  if (state.registered) {
    if (std::shared_ptr<mirava::AudioIOService> service = io_service())
      service->RemoveInputTrack(state.track->GetSharedHandle());
    else
      mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                             "[sonaric-tts]DoUninit get audio io service failed");
  }
  state.track->SetDataRequestObserver(std::weak_ptr<mirava::AudioTrackDataRequestObserver>());
  state.frame_provider.reset();
  state.track.reset();
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__, "[sonaric-tts]DoUninit success");
}

}  // namespace sonaric
