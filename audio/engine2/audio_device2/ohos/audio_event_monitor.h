// AudioEventMonitor: the application's background state and the telephone
// call state, as the host application's ArkTS object MiravaAudioEventMonitor
// reports them, for the OHAudio player and recorder.
//
//   AudioEventMonitor::GetInstance()->AddObserver(weak_player);
//   if (AudioEventMonitor::GetInstance()->IsForegroundAndIdle()) ...
//
// StartMonitoring makes an instance of the ArkTS class found on the
// napiOnLoad bridge object under "MiravaAudioEventMonitor" and calls its
// nativeStartMonitoring(applicationContext); that object then reports
// through nativeNotifyBackgroundStateChange(state) and
// nativeNotifyTelephoneStateChange(state), which the engine defines on it.
// The script module installs the ScriptSide that does this (a napiOnLoad
// hook); without one, starting and stopping do nothing.
//
// A change is applied on the audio API queue (purpose 100) and observers
// are called there, only when the applied value changed. A call that starts
// (state above 0) is applied at once; the end of a call (0 or below) 1.5 s
// later, with whatever state was reported last by then, so a short drop
// between two calls is never seen.
//
// Threads: every method may be called from any thread; the Notify methods
// come from the JS thread. The states are atomics; the observer list has its
// lock, and observers are called outside it on a copy.
//
// Ownership: GetInstance's monitor lives for the process. Observers are held
// weakly; posted work holds the monitor weakly.
//
// Errors: none reported; script failures are the script side's (see
// audio_bridges_script.cc).
//
// Departures from the documented behaviour:
// - A missing MiravaAudioEventMonitor. Described: the script error of the
//   NAPI wrapper. Here one warning per process says what will not work,
//   and starting goes on without the object. Why: the platform: this
//   module's hosts (Node programs, the examples, the tests) mostly have no
//   such class, and the error was two uncaught exceptions at every start
//   of the audio engine. A class that is there but unusable still throws
//   (a TypeError naming it).
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_EVENT_MONITOR_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_EVENT_MONITOR_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"

namespace mirava {

class AudioEventMonitorObserver {
 public:
  virtual ~AudioEventMonitorObserver() = default;
  // On the audio API queue. |state|: 1 background, 0 foreground.
  virtual void OnAppBackgroundStateChanged(int32_t state) = 0;
  // On the audio API queue. |state| above 0: a call is active or ringing.
  virtual void OnTelephoneStateChanged(int32_t state) = 0;
};

class AudioEventMonitor : public std::enable_shared_from_this<AudioEventMonitor> {
 public:
  // How long the end of a call waits before it is applied.
  static constexpr int64_t kTelephoneIdleDelayUs = 1500000;

  // The ArkTS side: creating, starting and stopping the script object. Both
  // calls return at once (the work is queued on the JS thread).
  class ScriptSide {
   public:
    virtual ~ScriptSide() = default;
    virtual void StartMonitoring() = 0;
    virtual void StopMonitoring() = 0;
  };

  // The process's monitor, applying changes on the audio API queue.
  static std::shared_ptr<AudioEventMonitor> GetInstance();

  // A monitor that applies changes on |audio_api_runner| (tests pass their
  // own; the system uses GetInstance).
  explicit AudioEventMonitor(base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner);
  AudioEventMonitor(const AudioEventMonitor&) = delete;
  AudioEventMonitor& operator=(const AudioEventMonitor&) = delete;

  // Replaces the script side (null: none).
  void SetScriptSide(std::shared_ptr<ScriptSide> script_side);

  void StartMonitoring();
  void StopMonitoring();

  // Ignored when the observer is registered already or gone.
  void AddObserver(const std::weak_ptr<AudioEventMonitorObserver>& observer);
  void RemoveObserver(const std::weak_ptr<AudioEventMonitorObserver>& observer);

  // The applied states.
  int32_t GetTelephoneState() const { return telephone_state_.load(); }
  bool IsAppBackground() const { return background_.load() != 0; }
  // No call (telephone state 0 or below) and in the foreground.
  bool IsForegroundAndIdle() const;

  // What the ArkTS object reports (JS thread).
  void NotifyBackgroundStateChange(int32_t state);
  void NotifyTelephoneStateChange(int32_t state);

 private:
  // On the audio API queue.
  void ApplyBackgroundState(uint32_t state);
  void PostLatestTelephoneState();
  void ApplyTelephoneState(int32_t state);

  std::vector<std::shared_ptr<AudioEventMonitorObserver>> LiveObservers();

  const base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner_;

  std::atomic<uint32_t> background_{0};
  std::atomic<int32_t> telephone_state_{0};
  // The last state the script reported, applied later.
  std::atomic<int32_t> latest_telephone_state_{0};

  base::Lock lock_;
  // Guarded by |lock_|.
  std::shared_ptr<ScriptSide> script_side_;
  std::vector<std::weak_ptr<AudioEventMonitorObserver>> observers_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_EVENT_MONITOR_H_
