// PermissionRequester: asks the application for the microphone permission
// through the ArkTS object MiravaAudioPermissionRequester on the napiOnLoad
// bridge object, and hands the answer to the native caller.
//
//   GetPermissionRequester()->RequestMicPermission(
//       base::BindOnce(&Recorder::OnMicPermission, strong_recorder));
//
// Each request calls
//   MiravaAudioPermissionRequester.nativeRequestMicPermission(uiAbilityContext,
//                                                             nativeOnMicPermissionGranted)
// once; the application calls the function it received once with the
// answer, which is coerced to a boolean (1 counts as granted; 0, false and
// undefined as refused). Answers complete the pending requests first in,
// first out, whichever function object delivers them; an answer while none
// is pending is dropped (and logged).
//
// Threads: RequestMicPermission may be called from any thread; the answer
// runs on the audio API queue (purpose 100), never on the JS thread.
//
// Ownership: GetPermissionRequester's requester lives for the process; it
// owns the pending callbacks until they run.
//
// Errors: without a recorded script env, or when the bridge object lacks the
// object or its function, no answer comes and the request stays pending
// (the script side throws a TypeError naming the missing or unusable part).
#ifndef AUDIO_ENGINE2_PERMISSION_PERMISSION_REQUESTER_OHOS_H_
#define AUDIO_ENGINE2_PERMISSION_PERMISSION_REQUESTER_OHOS_H_

#include <stddef.h>

#include <deque>
#include <memory>

#include "base/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"

namespace mirava {

class PermissionRequester {
 public:
  using Callback = base::OneShotCallback<void(bool granted)>;

  virtual ~PermissionRequester() = default;
  // Queues |callback| and starts one script request. Returns at once.
  virtual void RequestMicPermission(Callback callback) = 0;
};

class PermissionRequesterOhos : public PermissionRequester {
 public:
  // The ArkTS side: one script request per call, queued on the JS thread.
  class ScriptSide {
   public:
    virtual ~ScriptSide() = default;
    virtual void RequestMicPermission() = 0;
  };

  // Answers go to |audio_api_runner| (tests pass their own).
  explicit PermissionRequesterOhos(base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner);
  PermissionRequesterOhos(const PermissionRequesterOhos&) = delete;
  PermissionRequesterOhos& operator=(const PermissionRequesterOhos&) = delete;

  void SetScriptSide(std::shared_ptr<ScriptSide> script_side);

  void RequestMicPermission(Callback callback) override;

  // JS thread: the script answered; completes the oldest pending request on
  // the audio API queue.
  void OnMicPermissionGranted(bool granted);

  size_t pending_count();

 private:
  // On the audio API queue.
  void DoAnswer(bool granted);

  const base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner_;

  base::Lock lock_;
  // Guarded by |lock_|.
  std::shared_ptr<ScriptSide> script_side_;
  std::deque<Callback> pending_;
};

// The process's requester (answers on the audio API queue), made on first
// use and never destroyed.
PermissionRequesterOhos* GetPermissionRequester();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_PERMISSION_PERMISSION_REQUESTER_OHOS_H_
