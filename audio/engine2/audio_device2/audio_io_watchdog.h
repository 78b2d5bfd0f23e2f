// AudioIOWatchdog: watches one playout or capture stream and reports it as
// abnormal when it persistently delivers too little or too much audio for
// the time that passed (or nothing), and a microphone whose level stays
// constant above silence.
//
//   watchdog_ = std::make_shared<AudioIOWatchdog>(weak_from_this());
//   watchdog_->Start(params);                              // audio API queue
//   watchdog_->OnAudioData(buffer, bytes, 48000, 2);       // callback thread
//   watchdog_->Stop();
//
// Every second a tick runs; every second tick (2 s) checks the window since
// the last check: verdict 2 when the audio received is off by more than
// 20 % (or none came), 1 when off by more than 8 %, else 0. The first check
// after a start is skipped. Once eight verdicts are held they are evaluated
// (while in the foreground): all 2 gives 2, at least five non-zero give 1;
// a non-zero result drops the verdicts. When the results add up to 2, the
// observer's OnAudioIOAbnormal runs on the main queue, asking for a restart
// at most once every 5 s (never within 5 s of Start) when bit 0 of
// "Mirava.Audio.common.restart.unhealthy.device.enabled" (default 1) is set.
// A background switch restarts the window and drops the verdicts.
//
// For capture (source type Recorder), 500 buffers in a row with the same
// peak above 20 log "audio io energy constant" and, at most every 120 s,
// report OnAudioIOEnergyConstant(params, false) on the main queue when the
// I/O properties' slot 21 is false and slot 5 above 10.
//
// Threads: Start, Stop and the ticks run on the sequence current at
// construction (the audio API queue); destroy the watchdog there, or after
// Stop. OnAudioData runs on the platform's callback thread and touches only
// atomics and state of its own. Reports run on the report runner, bound to
// the observer's weak reference and a copy of the params: a report posted
// before the watchdog is dropped still reaches a living observer.
//
// Ownership: devices share it; the observer is held weakly.
//
// Errors: none returned; findings are logged and reported.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_IO_WATCHDOG_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_IO_WATCHDOG_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"
#include "base/timer/periodic_timer.h"

namespace mirava {

class AudioIOWatchdogObserver {
 public:
  // On the report runner (the main queue).
  virtual void OnAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) = 0;
  // On the report runner; |value| is always false.
  virtual void OnAudioIOEnergyConstant(const AudioDeviceParams& params, bool value) = 0;
  virtual ~AudioIOWatchdogObserver() = default;
};

class AudioIOWatchdog {
 public:
  // What the watchdog reads from its surroundings; tests replace them.
  struct Environment {
    // Monotonic milliseconds.
    std::function<int64_t()> now_ms;
    // The application is in the background (SystemInfo's state 1).
    std::function<bool()> is_app_background;
    // The configured restart switch; bit 0 allows restart requests.
    std::function<int32_t()> restart_switch;
    // Where reports run: the main queue.
    base::scoped_refptr<base::TaskRunner> report_runner;
    // Where the 1 s tick runs: the sequence current at construction. Null:
    // no timer (a test calls OnTimerTick itself).
    base::scoped_refptr<base::SequencedTaskRunner> timer_runner;
  };

  static constexpr int64_t kTickIntervalUs = 1000000;
  static constexpr size_t kWindowSize = 8;

  // The system's surroundings, with the timer on the current sequence.
  static Environment DefaultEnvironment();

  explicit AudioIOWatchdog(std::weak_ptr<AudioIOWatchdogObserver> observer);
  AudioIOWatchdog(std::weak_ptr<AudioIOWatchdogObserver> observer, Environment environment);
  AudioIOWatchdog(const AudioIOWatchdog&) = delete;
  AudioIOWatchdog& operator=(const AudioIOWatchdog&) = delete;
  ~AudioIOWatchdog();

  // Starts watching a stream of |params|; nothing for source type
  // AppRecorder, for device type Custom IO, or while running.
  void Start(const AudioDeviceParams& params);
  void Stop();
  bool IsRunning() const { return running_.load(); }

  // One buffer of interleaved 16-bit PCM from the device.
  void OnAudioData(const void* buffer, int32_t byte_length, int32_t sample_rate, int32_t channels);

  // The 1 s tick; public so that a test can drive it with its own clock.
  void OnTimerTick();

 private:
  void ResetWindow();
  // 0, 1 or 2 for the window that ends now.
  int32_t ComputeVerdict();
  // True when the window's audio is off by more than |tolerance|.
  bool RateCheckFails(double tolerance);
  int32_t Evaluate() const;
  bool DecideRestart();
  void DetectConstantEnergy(int16_t peak);
  AudioDeviceParams params();

  // On the report runner, for the observer while it lives (the watchdog
  // may be gone by then); |params| are those of the Start that found it.
  static void ReportAbnormal(const std::weak_ptr<AudioIOWatchdogObserver>& weak_observer,
                             const AudioDeviceParams& params,
                             bool need_restart);
  static void ReportEnergyConstant(const std::weak_ptr<AudioIOWatchdogObserver>& weak_observer,
                                   const AudioDeviceParams& params);

  const std::weak_ptr<AudioIOWatchdogObserver> observer_;
  const Environment environment_;
  base::PeriodicTimer timer_;

  // Read by the callback thread, written on the watchdog's sequence.
  std::atomic<bool> running_{false};
  std::atomic<int32_t> source_type_{0};
  // The window: shared with the callback thread.
  std::atomic<int32_t> received_bytes_{0};
  std::atomic<int64_t> window_start_ms_{0};
  std::atomic<int32_t> sample_rate_{0};
  std::atomic<int32_t> channels_{0};
  // Ticks since the window started; a format change on the callback thread
  // restarts it.
  std::atomic<int32_t> tick_count_{0};

  // The watchdog's sequence only.
  int32_t abnormal_total_ = 0;
  std::deque<int32_t> verdicts_;
  bool skip_next_check_ = true;
  bool background_ = false;
  int64_t last_restart_request_ms_ = 0;

  // The callback thread only.
  PeakLevelMeter peak_meter_;
  int16_t last_peak_ = 0;
  int32_t equal_peak_count_ = 0;
  std::optional<int64_t> last_energy_report_ms_;

  // Written by Start, copied into the reports it posts.
  base::Lock params_lock_;
  AudioDeviceParams params_;  // guarded by |params_lock_|
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_IO_WATCHDOG_H_
