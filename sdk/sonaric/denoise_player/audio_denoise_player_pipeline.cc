// The player without its playback engine: the operations run on the main
// dispatch queue as the full player's do, and a start reports the missing
// engine as the full player reports a missing player service.
#include "sdk/sonaric/denoise_player/audio_denoise_player_pipeline.h"

#include <inttypes.h>

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/logger/log_printf.h"

namespace sonaric {

namespace {

// Playback ids start at 1 and are never reused in the process.
std::atomic<int64_t> g_next_bgm_id{1};

int64_t TakeBgmId() {
  return g_next_bgm_id.fetch_add(1);
}

// The first SDK object of the process runs the base initialiser.
base::scoped_refptr<base::TaskRunner> InitializeBaseAndMakeJsRunner() {
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return base::CreateJsThreadTaskRunner();
}

// Runs |method| on the main queue if the player still exists then.
template <typename... Args>
void PostToMainQueue(const base::Location& from_here,
                     std::weak_ptr<AudioDenoisePlayerPipeline> weak_player,
                     void (*task)(AudioDenoisePlayerPipeline*, Args...),
                     Args... args) {
  mirava::PostTaskToMainQueueDirect(
      from_here, base::BindOnce(
                     [](std::weak_ptr<AudioDenoisePlayerPipeline> weak_player,
                        void (*task)(AudioDenoisePlayerPipeline*, Args...), Args... args) {
                       if (auto player = weak_player.lock())
                         task(player.get(), std::move(args)...);
                     },
                     std::move(weak_player), task, std::move(args)...));
}

}  // namespace

AudioDenoisePlayerPipeline::AudioDenoisePlayerPipeline()
    : bgm_id_(TakeBgmId()), js_runner_(InitializeBaseAndMakeJsRunner()) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                         "[sonaric-player] pipeline created, bgm_id=%" PRId64 ", version=%s",
                         bgm_id_, mirava::GetSdkVersion().c_str());
}

AudioDenoisePlayerPipeline::~AudioDenoisePlayerPipeline() = default;

void AudioDenoisePlayerPipeline::SetListener(std::weak_ptr<AudioDenoisePlayerListener> listener) {
  base::AutoLock lock(listener_lock_);
  listener_ = std::move(listener);
}

void AudioDenoisePlayerPipeline::Start(const DenoisePlayerOptions& options) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-player] Start: source=%s denoiserType=%d",
                         options.source.c_str(), options.denoiserType);
  PostToMainQueue(
      FROM_HERE, weak_from_this(),
      +[](AudioDenoisePlayerPipeline* player, DenoisePlayerOptions options) {
        mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                               "[sonaric-player] DoStart on main queue: source=%s",
                               options.source.c_str());
        // No player service in this build: the stored options and the
        // playback id stay as they were. Expected until that service exists,
        // so a warning, not an error.
        mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[sonaric-player] BgmService unavailable");
        player->state_ = kIdle;
        player->NotifyCompleted(kDenoisePlayerEngineUnavailable, "audio bgm service unavailable");
      },
      options);
}

void AudioDenoisePlayerPipeline::Stop() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-player] Stop");
  PostToMainQueue(
      FROM_HERE, weak_from_this(), +[](AudioDenoisePlayerPipeline* player) {
        mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-player] DoStop on main queue");
        if (player->state_ == kIdle)
          return;
        player->state_ = kIdle;
        player->NotifyCompleted(kDenoisePlayerStopped, "");
      });
}

void AudioDenoisePlayerPipeline::Pause() {
  PostToMainQueue(
      FROM_HERE, weak_from_this(), +[](AudioDenoisePlayerPipeline* player) {
        mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-player] DoPause on main queue");
        int32_t playing = kPlaying;
        player->state_.compare_exchange_strong(playing, kPaused);
      });
}

void AudioDenoisePlayerPipeline::Resume() {
  PostToMainQueue(
      FROM_HERE, weak_from_this(), +[](AudioDenoisePlayerPipeline* player) {
        mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[sonaric-player] DoResume on main queue");
        int32_t paused = kPaused;
        player->state_.compare_exchange_strong(paused, kPlaying);
      });
}

void AudioDenoisePlayerPipeline::SetVolume(int32_t volume) {
  PostToMainQueue(
      FROM_HERE, weak_from_this(),
      +[](AudioDenoisePlayerPipeline* player, int32_t volume) {
        player->volume_ = volume < 1 ? kMinVolume : (volume > kMaxVolume ? kMaxVolume : volume);
      },
      volume);
}

void AudioDenoisePlayerPipeline::SeekTo(int64_t position_ms) {
  PostToMainQueue(
      FROM_HERE, weak_from_this(),
      +[](AudioDenoisePlayerPipeline*, int64_t position_ms) {
        mirava::LogPrintfPlain(0, __FILE__, __LINE__,
                               "[sonaric-player] DoSeekTo on main queue: position=%" PRId64,
                               position_ms);
      },
      position_ms);
}

int64_t AudioDenoisePlayerPipeline::GetDuration() {
  const int64_t duration = duration_ms_;
  if (duration > 0)
    return duration;
  // No start reaches an engine in this build, so no source is ever set.
  return -1;
}

std::string AudioDenoisePlayerPipeline::CallExperimentalAPI(const std::string&) {
  return "";
}

void AudioDenoisePlayerPipeline::NotifyCompleted(int32_t code, const std::string& message) {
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
  base::AutoLock lock(listener_lock_);
  return listener_.lock();
}

}  // namespace sonaric
