// AudioRoutingManager: the platform's audio scene and output route, as the
// host application's ArkTS object MiravaAudioRoutingManager reports them;
// the engine's voice-call mode and user-preferred route; and the stream
// usages that the engine's players hold, which that object asks for.
//
//   AudioRoutingManager::GetInstance()->AddObserver(weak_player);
//   bool voip = AudioRoutingManager::GetInstance()->IsVoipMode();
//   AudioRoutingManager::GetInstance()->SetTrackedAudioUsage(this, granted_usage);
//
// StartMonitoring makes an instance of the ArkTS class found on the
// napiOnLoad bridge object under "MiravaAudioRoutingManager", defines on it
// nativeNotifyAudioSceneChange(), nativeNotifyPreferredOutputDeviceChange()
// and nativeGetTrackedAudioUsage(), and calls its nativeStartMonitoring().
// The object answers nativeGetAudioScene() (3: voice chat) and
// nativeGetCurrentOutputDevice() (a platform device type) when the engine
// asks after a notification, and is told through nativeCheckAudioSceneUpdate()
// and nativeNotifyTrackedAudioUsageChange() when the tracked usages change.
// The script module installs the ScriptSide that does this (a napiOnLoad
// hook); without one, starting and stopping change only the routes.
//
// Threads: every method may be called from any thread; the Notify methods
// and GetTrackedAudioUsage come from the JS thread. Scene and system-route
// observers are called on the audio API queue (purpose 100); voice-call mode
// and user-preferred route observers on the thread that changed them. The
// mode and the routes are atomics; the observers and the usages share the
// manager's lock, and observers are called outside it on a copy.
//
// Ownership: GetInstance's manager lives for the process; observers are held
// weakly; posted work holds the manager weakly.
//
// Errors: none reported.
//
// Departures from the documented behaviour:
// - StopMonitoring. Described: it resets the system route and the
//   user-preferred route to kUnknown in its JS-thread task, after
//   nativeStopMonitoring. Here they are reset at once, on the calling
//   thread, whatever the script side does (and without one). Why: until
//   the JS thread ran the task, a player restarted on the audio API queue
//   still read the routes of the monitoring that had ended, and without a
//   JS thread (the engine's environment ending) they were never reset.
// - A missing MiravaAudioRoutingManager. Described: the script error of the
//   NAPI wrapper. Here one warning per process says what will not work,
//   and starting goes on without the object. Why: the platform: this
//   module's hosts (Node programs, the examples, the tests) mostly have no
//   such class, and the error was two uncaught exceptions at every start
//   of the audio engine. A class that is there but unusable still throws
//   (a TypeError naming it).
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_ROUTING_MANAGER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_ROUTING_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"

namespace mirava {

class AudioRoutingObserver {
 public:
  virtual ~AudioRoutingObserver() = default;
  // On the audio API queue.
  virtual void OnAudioSceneChanged(bool voice_chat) = 0;
  // On the audio API queue. |reserved| is always 0; routes are PlayRoute.
  virtual void OnSystemRouteChanged(int32_t reserved, int32_t from, int32_t to) = 0;
  // On the thread that called SetVoipMode.
  virtual void OnVoipModeChanged() = 0;
  // On the thread that called SetUserPreferredRoute.
  virtual void OnUserPreferredRouteChanged() = 0;
};

class AudioRoutingManager : public std::enable_shared_from_this<AudioRoutingManager> {
 public:
  // The audio scene of a voice chat.
  static constexpr int32_t kAudioSceneVoiceChat = 3;
  // Stream usages: voice and video communication, and the answer when no
  // player is tracked (music).
  static constexpr int32_t kUsageVoiceCommunication = 2;
  static constexpr int32_t kUsageVideoCommunication = 17;
  static constexpr int32_t kUsageNone = 10;

  // The ArkTS side. Every call returns at once (the work is queued on the
  // JS thread).
  class ScriptSide {
   public:
    virtual ~ScriptSide() = default;
    virtual void StartMonitoring() = 0;
    virtual void StopMonitoring() = 0;
    // Calls nativeCheckAudioSceneUpdate(), then
    // nativeNotifyTrackedAudioUsageChange().
    virtual void NotifyTrackedAudioUsageChanged() = 0;
  };

  // The process's manager, posting to the audio API queue.
  static std::shared_ptr<AudioRoutingManager> GetInstance();

  // The PlayRoute of a platform output device type: 1 earpiece kEarPhone,
  // 2 speaker kSpeakerPhone, 3, 4 and 22 (wired and USB headsets)
  // kWiredHeadset, 7 and 8 (Bluetooth SCO and A2DP) kBluetoothHeadset,
  // anything else -1.
  static int32_t RouteOfDeviceType(int32_t device_type);

  // A manager posting to |audio_api_runner| (tests pass their own).
  explicit AudioRoutingManager(base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner);
  AudioRoutingManager(const AudioRoutingManager&) = delete;
  AudioRoutingManager& operator=(const AudioRoutingManager&) = delete;

  void SetScriptSide(std::shared_ptr<ScriptSide> script_side);

  void StartMonitoring();
  // Also forgets the system and user-preferred routes (-1).
  void StopMonitoring();

  // Observers of OnVoipModeChanged only when the mode changed.
  void SetVoipMode(bool voip);
  bool IsVoipMode() const { return voip_mode_.load() != 0; }

  // Stores kSpeakerPhone (0) and kEarPhone (1); anything else stores -1.
  // When the stored value changed, logs "SetUserPreferredRoute[<name>]" and
  // calls OnUserPreferredRouteChanged.
  void SetUserPreferredRoute(int32_t route);
  int32_t GetUserPreferredRoute() const { return user_preferred_route_.load(); }
  // The route the platform reported last; -1 until known.
  int32_t GetSystemRoute() const { return system_route_.load(); }

  // Tracks |usage| for |player| (any identity; 0 forgets it) and tells the
  // script side.
  void SetTrackedAudioUsage(const void* player, int32_t usage);

  // Ignored when the observer is registered already or gone.
  void AddObserver(const std::weak_ptr<AudioRoutingObserver>& observer);
  void RemoveObserver(const std::weak_ptr<AudioRoutingObserver>& observer);

  // JS thread: what the script object answered after its notifications.
  void NotifyAudioSceneChange(int32_t audio_scene);
  void NotifyPreferredOutputDeviceChange(int32_t device_type);
  // JS thread: the first tracked voice or video communication usage in
  // player order, else the last player's usage, else kUsageNone.
  int32_t GetTrackedAudioUsage();

 private:
  std::vector<std::shared_ptr<AudioRoutingObserver>> LiveObservers();
  std::shared_ptr<ScriptSide> script_side();

  const base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner_;

  std::atomic<int32_t> voip_mode_{0};
  std::atomic<int32_t> user_preferred_route_{-1};
  std::atomic<int32_t> system_route_{-1};

  base::Lock lock_;
  // Guarded by |lock_|.
  std::shared_ptr<ScriptSide> script_side_;
  std::map<const void*, int32_t> tracked_usages_;
  std::vector<std::weak_ptr<AudioRoutingObserver>> observers_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_ROUTING_MANAGER_H_
