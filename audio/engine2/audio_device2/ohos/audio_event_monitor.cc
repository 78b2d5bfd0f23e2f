/*
 * Carries state reports from the script thread to observers on the audio API queue. A report
 * enters through a Notify method, is posted to the runner, and an Apply method there stores it and
 * calls the observers if it differs from the stored value. Telephone reports take an extra step
 * that re-reads the latest report, which lets the end of a call be held back. Starting and
 * stopping only forward to the installed script side.
 */
#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"

namespace mirava {

namespace {

// Runs |method| of the monitor with |value| when the monitor still exists.
template <typename Value>
base::OneShotClosure BindWeak(const std::weak_ptr<AudioEventMonitor>& weak,
                              void (AudioEventMonitor::*method)(Value),
                              Value value) {
  // |Value| is deduced from both the method and the argument, so the two types must match exactly;
  // that is why a caller casts to uint32_t first. The strong pointer taken inside keeps the
  // monitor alive until the method returns.
  return base::BindOnce(
      [](const std::weak_ptr<AudioEventMonitor>& weak, void (AudioEventMonitor::*method)(Value),
         Value value) {
        if (std::shared_ptr<AudioEventMonitor> monitor = weak.lock())
          (monitor.get()->*method)(value);
      },
      weak, method, value);
}

}  // namespace

// static
std::shared_ptr<AudioEventMonitor> AudioEventMonitor::GetInstance() {
  // Never destroyed: posted work and observers may reach it until exit.
  static std::shared_ptr<AudioEventMonitor>* const instance =
      new std::shared_ptr<AudioEventMonitor>(std::make_shared<AudioEventMonitor>(
          GetDispatchQueue(kThreadBizIdAudioApi)->GetTaskRunner()));
  return *instance;
}

// A null runner is accepted: both Notify methods check for it and then post nothing, so the
// applied states stay at 0.
AudioEventMonitor::AudioEventMonitor(
    base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner)
    : audio_api_runner_(std::move(audio_api_runner)) {}

void AudioEventMonitor::SetScriptSide(std::shared_ptr<ScriptSide> script_side) {
  base::AutoLock hold(lock_);
  script_side_ = std::move(script_side);
}

void AudioEventMonitor::StartMonitoring() {
  std::shared_ptr<ScriptSide> script_side;
  {
    // Only the pointer is copied under the lock. The copy keeps the script side alive during the
    // call even if SetScriptSide() replaces it meanwhile, and the call itself runs unlocked.
    base::AutoLock hold(lock_);
    script_side = script_side_;
  }
  if (script_side)
    script_side->StartMonitoring();
}

void AudioEventMonitor::StopMonitoring() {
  std::shared_ptr<ScriptSide> script_side;
  {
    base::AutoLock hold(lock_);
    script_side = script_side_;
  }
  // The applied background and telephone states are left as they were; stopping does not reset
  // them.
  if (script_side)
    script_side->StopMonitoring();
}

void AudioEventMonitor::AddObserver(const std::weak_ptr<AudioEventMonitorObserver>& observer) {
  const std::shared_ptr<AudioEventMonitorObserver> added = observer.lock();
  if (!added)
    return;
  base::AutoLock hold(lock_);
  for (const std::weak_ptr<AudioEventMonitorObserver>& present : observers_) {
    if (present.lock() == added)
      return;
  }
  observers_.push_back(observer);
}

void AudioEventMonitor::RemoveObserver(const std::weak_ptr<AudioEventMonitorObserver>& observer) {
  // If the observer is already gone this is null, and the loop then removes just the dead entries.
  const std::shared_ptr<AudioEventMonitorObserver> removed = observer.lock();
  base::AutoLock hold(lock_);
  for (auto it = observers_.begin(); it != observers_.end();) {
    const std::shared_ptr<AudioEventMonitorObserver> present = it->lock();
    // Entries of observers that are gone leave with it.
    if (!present || present == removed)
      it = observers_.erase(it);
    else
      ++it;
  }
}

// The two states are loaded one after the other, so this is not a single snapshot of both. A new
// monitor answers true, since both start at 0.
bool AudioEventMonitor::IsForegroundAndIdle() const {
  return telephone_state_.load() <= 0 && background_.load() == 0;
}

// The cast keeps any non-zero value non-zero: -1 is stored as 4294967295, counts as background,
// and is cast back to -1 for the observers.
void AudioEventMonitor::NotifyBackgroundStateChange(int32_t state) {
  if (audio_api_runner_) {
    audio_api_runner_->PostTask(FROM_HERE,
                                BindWeak(weak_from_this(), &AudioEventMonitor::ApplyBackgroundState,
                                         static_cast<uint32_t>(state)));
  }
}

void AudioEventMonitor::NotifyTelephoneStateChange(int32_t state) {
  // Stored before the task is posted, because the task carries no state and reads this field when
  // it runs.
  latest_telephone_state_.store(state);
  if (!audio_api_runner_)
    return;
  base::OneShotClosure task = base::BindOnce(
      [](const std::weak_ptr<AudioEventMonitor>& weak) {
        if (std::shared_ptr<AudioEventMonitor> monitor = weak.lock())
          monitor->PostLatestTelephoneState();
      },
      weak_from_this());
  // Earlier delayed steps are not cancelled; they simply find a newer value. With 1 applied, a 0
  // reported at 10.0 s and a 1 at 10.4 s, the steps at 10.4 s and 11.5 s both read 1, and
  // ApplyTelephoneState() ignores both as unchanged.
  const base::TimeDelta delay =
      state <= 0 ? base::TimeDelta::FromMicroseconds(kTelephoneIdleDelayUs) : base::TimeDelta();
  audio_api_runner_->PostDelayedTask(FROM_HERE, std::move(task), delay);
}

void AudioEventMonitor::ApplyBackgroundState(uint32_t state) {
  // The exchange stores the new value and returns the old one, so an observer that asks the
  // monitor during its callback already sees the new state.
  if (background_.exchange(state) == state)
    return;
  for (const std::shared_ptr<AudioEventMonitorObserver>& observer : LiveObservers())
    observer->OnAppBackgroundStateChanged(static_cast<int32_t>(state));
}

// Needs no null check on the runner, because it is reached only from a task that this runner ran.
void AudioEventMonitor::PostLatestTelephoneState() {
  // The state is read now, when the (possibly delayed) step runs.
  audio_api_runner_->PostTask(FROM_HERE,
                              BindWeak(weak_from_this(), &AudioEventMonitor::ApplyTelephoneState,
                                       latest_telephone_state_.load()));
}

void AudioEventMonitor::ApplyTelephoneState(int32_t state) {
  if (telephone_state_.exchange(state) == state)
    return;
  for (const std::shared_ptr<AudioEventMonitorObserver>& observer : LiveObservers())
    observer->OnTelephoneStateChanged(state);
}

std::vector<std::shared_ptr<AudioEventMonitorObserver>> AudioEventMonitor::LiveObservers() {
  std::vector<std::shared_ptr<AudioEventMonitorObserver>> live;
  base::AutoLock hold(lock_);
  for (const std::weak_ptr<AudioEventMonitorObserver>& observer : observers_) {
    if (std::shared_ptr<AudioEventMonitorObserver> strong = observer.lock())
      live.push_back(std::move(strong));
  }
  return live;
}

}  // namespace mirava
