// OHAudioPlayer: the engine's playout device on OpenHarmony. It owns one
// OHAudio renderer stream at a time (48 kHz, 16-bit, 960 frames = 20 ms per
// callback, stereo, mono in voice-call mode), pulls PCM from its data source
// on the platform's render thread, and rebuilds or resumes the stream after
// interruptions, voice-mode and preferred-route changes and watchdog alarms.
//
//   auto player = std::make_shared<OHAudioPlayer>();   // on the audio API queue
//   player->SetDataSource(weak_source);
//   player->SetListener(weak_listener);
//   player->StartPlayout();
//   ...
//   player->StopPlayout();
//
// Threads: every control operation, and its destruction, on the audio API
// queue (purpose 100). Interruptions, monitor and routing notifications and
// watchdog reports are moved there, bound weakly: work for a player that is
// gone is dropped. The render callback and the error callback run on
// platform threads; they read atomics and, under |data_lock_|, the weak
// source and listener and the watchdog. A render callback that has nothing
// to play writes silence.
//
// Ownership: the player owns its renderer and watchdog; it holds its source
// and listener weakly. Destruction releases the renderer, which waits for a
// running render callback to return: never drop the last reference on the
// render thread.
//
// Errors: to the listener (see audio_device.h): -16 when a stream cannot be
// built or started (the player stays started, so later restarts retry), -4
// for the platform's error callback.
//
// Departures from the documented behaviour:
// - Nothing to play. Described: without a live data source, or once
//   stopped, the render callback leaves the buffer unwritten. Here it
//   writes silence. Why: the platform plays whatever the buffer held, the
//   last callback's audio or memory never written.
// - The render callback's reads. Described: it reads the data source, the
//   listener and the watchdog without a lock. Here it copies them under
//   |data_lock_|, which SetDataSource, SetListener and the watchdog's
//   replacement at each start take too. Why: they are shared pointers that
//   the audio API queue replaces while the render thread reads them; an
//   unguarded read of one being replaced is a data race and may use a freed
//   object.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_OHAUDIO_PLAYER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_OHAUDIO_PLAYER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_io_watchdog.h"
#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"
#include "audio/engine2/audio_device2/ohos/internal/ohaudio_device_base.h"
#include "audio/engine2/permission/permission_requester_ohos.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "ohaudio/native_audiorenderer.h"
#include "ohaudio/native_audiostreambuilder.h"

namespace mirava {

// What an OHAudio device works with; tests replace parts of it.
struct OHAudioDeviceEnvironment {
  using WatchdogFactory =
      std::function<std::shared_ptr<AudioIOWatchdog>(std::weak_ptr<AudioIOWatchdogObserver>)>;

  // The process's monitor, routing manager and audio API queue, and
  // watchdogs over the system's surroundings.
  static OHAudioDeviceEnvironment Default();

  std::shared_ptr<AudioEventMonitor> event_monitor;
  std::shared_ptr<AudioRoutingManager> routing_manager;
  // Called on the audio API queue at every start.
  WatchdogFactory watchdog_factory;
  base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner;
  // The recorder's: the microphone permission state (2 granted) and the
  // requester it asks when the permission is asked for on demand (not
  // owned; lives for the process).
  std::function<int32_t()> mic_permission;
  PermissionRequester* permission_requester = nullptr;
};

// "Invalid", "New", "Prepared", "Running", "Stopped", "Released", "Paused",
// else "Unknown(<n>)".
std::string OHAudioStreamStateName(int32_t state);
// "system_force" for 0, else "application_share".
std::string OHAudioInterruptForceName(int32_t force);
// "None", "Resume", "Pause", "Stop", "Duck", "Unduck", else "Unknown(<n>)".
std::string OHAudioInterruptHintName(int32_t hint);

class OHAudioPlayer : public AudioPlayoutDevice,
                      public AudioEventMonitorObserver,
                      public AudioRoutingObserver,
                      public AudioIOWatchdogObserver,
                      public std::enable_shared_from_this<OHAudioPlayer>,
                      private internal::OHAudioDeviceBase {
 public:
  static constexpr int32_t kSampleRate = internal::kOHAudioSampleRate;
  static constexpr int32_t kFramesPerCallback = 960;  // 20 ms at 48 kHz

  OHAudioPlayer();
  explicit OHAudioPlayer(OHAudioDeviceEnvironment environment);
  OHAudioPlayer(const OHAudioPlayer&) = delete;
  OHAudioPlayer& operator=(const OHAudioPlayer&) = delete;
  ~OHAudioPlayer() override;

  // AudioPlayoutDevice (audio API queue):
  void StartPlayout() override;
  void StopPlayout() override;
  bool IsPlaying() override { return started_.load(); }
  void SetDataSource(std::weak_ptr<AudioPlayoutDataSource> source) override;
  void SetListener(std::weak_ptr<AudioDeviceEventListener> listener) override;
  void SetDeviceParams(const AudioDeviceParams& /*params*/) override {}
  int32_t GetBufferLengthMs() override { return buffer_length_ms_.load(); }

  // AudioEventMonitorObserver (audio API queue):
  void OnAppBackgroundStateChanged(int32_t state) override;
  void OnTelephoneStateChanged(int32_t state) override;
  // AudioRoutingObserver:
  void OnAudioSceneChanged(bool /*voice_chat*/) override {}
  void OnSystemRouteChanged(int32_t /*reserved*/, int32_t /*from*/, int32_t /*to*/) override {}
  void OnVoipModeChanged() override;
  void OnUserPreferredRouteChanged() override;
  // AudioIOWatchdogObserver (any thread; moved to the audio API queue):
  void OnAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) override;
  void OnAudioIOEnergyConstant(const AudioDeviceParams& /*params*/, bool /*value*/) override {}

  // The parameters the watchdog and the listener see.
  AudioDeviceParams GetDeviceParams() const;

 private:
  static int32_t OnWriteData(OH_AudioRenderer* renderer, void* user, void* buffer, int32_t length);
  static int32_t OnStreamEvent(OH_AudioRenderer* renderer, void* user, OH_AudioStream_Event event);
  static int32_t OnInterruptEvent(OH_AudioRenderer* renderer,
                                  void* user,
                                  OH_AudioInterrupt_ForceType type,
                                  OH_AudioInterrupt_Hint hint);
  static int32_t OnError(OH_AudioRenderer* renderer, void* user, OH_AudioStream_Result error);

  // Audio API queue.
  AudioSystemError BuildAndStartStream();
  void ReleaseRenderer();
  int32_t GrantedUsage();
  void DoResumePlayout(const std::string& reason);
  void DoRestartPlayout(const std::string& reason, std::function<void()> before_start);
  void HandleInterrupt(int32_t hint);
  // Back in the foreground with no call: a changed voip mode restarts the
  // stream, an interrupted one resumes unless recovery is disabled (|name|
  // is the reason and the log line's).
  void ResumeInForeground(const char* name);
  void OnAppForeground();
  void OnTelephoneStateIdle();
  void OnDecidedVolumeTypeChanged();
  void HandleAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart);
  void PostToAudioApi(std::function<void(OHAudioPlayer*)> work);

  // Render thread.
  void RenderData(OH_AudioRenderer* renderer, void* buffer, int32_t length);

  const OHAudioDeviceEnvironment environment_;

  // Read by the platform threads.
  std::atomic<int32_t> buffer_length_ms_{0};

  // Audio API queue only.
  OH_AudioRenderer* renderer_ = nullptr;

  std::weak_ptr<AudioPlayoutDataSource> data_source_;  // guarded by |data_lock_|
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_OHAUDIO_PLAYER_H_
