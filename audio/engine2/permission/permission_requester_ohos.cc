/*
 * Pairs microphone permission answers with waiting callbacks through one locked queue. A request
 * appends its callback, then asks the script side; an answer hops to the audio API runner, where
 * the front callback is popped and run. Answers carry no request identity, so queue position alone
 * pairs them.
 */
#include "audio/engine2/permission/permission_requester_ohos.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

PermissionRequesterOhos::PermissionRequesterOhos(
    base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner)
    : audio_api_runner_(std::move(audio_api_runner)) {}

// Callbacks already pending stay queued but are not requested again from the new object.
void PermissionRequesterOhos::SetScriptSide(std::shared_ptr<ScriptSide> script_side) {
  base::AutoLock hold(lock_);
  script_side_ = std::move(script_side);
}

void PermissionRequesterOhos::RequestMicPermission(Callback callback) {
  base::AutoLock hold(lock_);
  pending_.push_back(std::move(callback));
  // Under the lock, so that script requests go out in the order of the
  // queue they will be answered from.
  if (script_side_)
    script_side_->RequestMicPermission();
}

void PermissionRequesterOhos::OnMicPermissionGranted(bool granted) {
  // |this| lives for the process (or, in tests, beyond the runner's tasks).
  audio_api_runner_->PostTask(FROM_HERE,
                              base::BindOnce(&PermissionRequesterOhos::DoAnswer, this, granted));
}

size_t PermissionRequesterOhos::pending_count() {
  base::AutoLock hold(lock_);
  return pending_.size();
}

void PermissionRequesterOhos::DoAnswer(bool granted) {
  // Run only after the lock is released, so a callback may call RequestMicPermission again without
  // deadlocking.
  Callback callback;
  {
    base::AutoLock hold(lock_);
    if (pending_.empty()) {
      LogPrintfPlainTagged(1, __FILE__, __LINE__, &kAudioDeviceLogTag,
                           "%sMic permission answer %s without a pending request", "",
                           granted ? "true" : "false");
      return;
    }
    callback = std::move(pending_.front());
    pending_.pop_front();
  }
  // A null callback still uses up an answer: with A, null, B queued, the second answer runs
  // nothing.
  if (callback)
    std::move(callback).RunWith(granted);
}

PermissionRequesterOhos* GetPermissionRequester() {
  // Concurrent first calls build one requester, since a local static is initialised once.
  static PermissionRequesterOhos* const requester =
      new PermissionRequesterOhos(GetDispatchQueue(kThreadBizIdAudioApi)->GetTaskRunner());
  return requester;
}

}  // namespace mirava
