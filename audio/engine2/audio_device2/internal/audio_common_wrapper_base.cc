/*
 * Holds the state and the thread hops that a device wrapper builds on: its parameters, its
 * listener and its delayed restart. A restart request from any thread is posted to the main queue,
 * waits in the limiter and comes back through OnRestartRequest. The parameters and the listener
 * are guarded by lock_, while the limiter is created and used on the main queue and needs no lock.
 */
#include "audio/engine2/audio_device2/internal/audio_common_wrapper_base.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_player_common_wrapper.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"

namespace mirava {
namespace internal {

AudioCommonWrapperBase::AudioCommonWrapperBase(const AudioCommonWrapperEnvironment& environment,
                                               AudioSourceType source_type)
    : current_device_(environment.current_device),
      add_manager_observer_(environment.add_manager_observer),
      volume_type_manager_(environment.volume_type_manager),
      audio_api_runner_(environment.audio_api_runner),
      main_runner_(environment.main_runner),
      restart_window_ms_(environment.restart_window_ms),
      machine_(std::make_unique<StateMachine>(kThreadBizIdAudioApi)),
      source_type_(source_type) {
  // Lets params() report the right source type even before the first SetParams.
  params_.source_type = static_cast<int32_t>(source_type);
}

AudioCommonWrapperBase::~AudioCommonWrapperBase() {
  // The limiter's timer and the machine's weak pointers belong to the main
  // queue.
  if (restart_limiter_) {
    // The empty task only carries ownership: the reference is dropped on the main queue, not on
    // the destroying thread. The limiter is null if no restart was ever scheduled.
    main_runner_->PostTask(
        FROM_HERE, base::BindOnce([](std::shared_ptr<FrequencyLimiter<AudioDeviceParams>>) {},
                                  std::move(restart_limiter_)));
  }
  if (machine_) {
    main_runner_->PostTask(
        FROM_HERE, base::BindOnce([](std::unique_ptr<StateMachine>) {}, std::move(machine_)));
  }
}

AudioDeviceParams AudioCommonWrapperBase::params() {
  base::AutoLock hold(lock_);
  return params_;
}

// Replaces the whole struct, source type included, so |params| must be complete, as BuildParams
// makes it.
void AudioCommonWrapperBase::SetParams(const AudioDeviceParams& params) {
  base::AutoLock hold(lock_);
  params_ = params;
}

// Only builds the value; storing it takes SetParams. The volume type is a snapshot that a later
// decision does not update.
AudioDeviceParams AudioCommonWrapperBase::BuildParams(const AudioDeviceInfo& device) {
  AudioDeviceParams params;
  params.source_type = static_cast<int32_t>(source_type_);
  params.device = device;
  params.volume_type = static_cast<int32_t>(volume_type_manager_->GetDecidedVolumeType());
  return params;
}

// Posts even when already on the main queue, so |task| runs later and never inside this call.
void AudioCommonWrapperBase::PostToMain(std::function<void()> task) {
  main_runner_->PostTask(FROM_HERE, base::BindOnce(std::move(task)));
}

void AudioCommonWrapperBase::PostToAudioApi(std::function<void()> task) {
  audio_api_runner_->PostTask(FROM_HERE, base::BindOnce(std::move(task)));
}

void AudioCommonWrapperBase::SetListenerAndRegister(
    std::weak_ptr<AudioDeviceEventListener> listener,
    std::weak_ptr<AudioDeviceManagerObserver> self) {
  {
    base::AutoLock hold(lock_);
    // Neither owner ordering before the other means both share one owner, which can be told
    // without locking them. An expired listener fails the last test, so it is replaced and |self|
    // registered again.
    if (!listener_.owner_before(listener) && !listener.owner_before(listener_) &&
        !listener_.expired())
      return;
    listener_ = std::move(listener);
  }
  // Called after lock_ is released, so the manager may call back into methods that take it.
  if (add_manager_observer_)
    add_manager_observer_(std::move(self));
}

// Null once the listener is gone; otherwise the result keeps it alive while the caller uses it.
std::shared_ptr<AudioDeviceEventListener> AudioCommonWrapperBase::listener() {
  base::AutoLock hold(lock_);
  return listener_.lock();
}

void AudioCommonWrapperBase::ScheduleRestart(std::weak_ptr<void> alive,
                                             const AudioDeviceParams& params) {
  // |alive| is the wrapper itself: locked, it keeps this base alive too.
  PostToMain([this, alive, params] {
    // Held to the end of the task, so |this| stays valid throughout.
    std::shared_ptr<void> keep = alive.lock();
    if (!keep)
      return;
    if (!restart_limiter_) {
      // The callback holds the wrapper weakly; a strong reference would form a cycle through the
      // limiter and keep the wrapper alive for good.
      restart_limiter_ = std::make_shared<FrequencyLimiter<AudioDeviceParams>>(
          restart_window_ms_,
          base::BindRepeating(
              [](AudioCommonWrapperBase* self, const std::weak_ptr<void>& alive,
                 const AudioDeviceParams& params) {
                // Checked again because the wrapper may go away during the window; |self| is
                // touched only after this succeeds.
                if (std::shared_ptr<void> keep = alive.lock())
                  self->OnRestartRequest(params);
              },
              this, alive),
          main_runner_, /*leading=*/false, /*restart_on_every_call=*/true,
          /*use_current_runner=*/false);
    }
    // With a window of 300 ms, requests at 0 and 200 ms lead to one OnRestartRequest at about 500
    // ms.
    restart_limiter_->Post(params);
  });
}

}  // namespace internal
}  // namespace mirava
