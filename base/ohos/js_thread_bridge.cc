#include "base/ohos/js_thread_bridge.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/ohos/internal/script_context.h"
#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_threadsafe_function.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

namespace {

// Ids restart at 1 once they reach this and nothing is pending.
constexpr int32_t kTaskIdWrap = 1 << 30;

// Closures posted from any thread run on the JS thread, one at a time, in id
// order. The engine's threadsafe function carries one drain request at a
// time (|drain_scheduled_|); the drain runs every closure posted before it
// started, and closures posted meanwhile wait for the drain their poster
// requested.
//
// Owned through shared pointers: the registry holds the current bridge;
// a drain and a cancelling thread hold it while they use it, so dropping it
// from the registry never frees it under them. Drain requests still queued
// in the engine hold it weakly.
//
// Lock order: the registry lock, then |lock_|. Neither is held while a
// closure runs or is destroyed.
class JsThreadBridge : public std::enable_shared_from_this<JsThreadBridge> {
 public:
  // JS thread of |env|. Null when the engine refuses the threadsafe
  // function (a script exception is then pending).
  static std::shared_ptr<JsThreadBridge> Create(napi_env env);

  explicit JsThreadBridge(napi_env env) : env_(env) {}
  JsThreadBridge(const JsThreadBridge&) = delete;
  JsThreadBridge& operator=(const JsThreadBridge&) = delete;

  napi_env env() const { return env_; }

  // Any thread, under the registry lock (so never after Shutdown).
  int32_t AddPendingTask(OneShotClosure task);
  // Any thread. Takes |task_id| out of the pending map; answers its closure
  // (empty when it was not pending) for the caller to destroy outside every
  // lock.
  OneShotClosure TakePendingTask(int32_t task_id);
  // Any thread but the JS thread: returns once the drain is no longer
  // running |task_id|.
  void WaitWhileRunning(int32_t task_id) const;
  // Any thread: the id the next post takes.
  void SetNextTaskId(int32_t task_id) {
    AutoLock hold(lock_);
    next_task_id_.store(task_id);
  }
  // Once, after the bridge left the registry: releases the threadsafe
  // function and answers the closures still pending, to be destroyed unrun
  // by the caller.
  std::map<int32_t, OneShotClosure> Shutdown();

 private:
  // JS thread, from the threadsafe function.
  void DrainPendingTasks();
  // Queues one drain request; on failure the next post tries again.
  void ScheduleDrain();

  const napi_env env_;
  script::NapiThreadsafeFunction function_;
  // True from requesting a drain until that drain starts.
  std::atomic<bool> drain_scheduled_{false};
  // The id whose closure the drain took last; 0 while the drain is idle.
  std::atomic<int32_t> running_task_id_{0};
  // Bumped under |lock_|.
  std::atomic<int32_t> next_task_id_{1};
  // Set on the JS thread once the engine finalised |function_|.
  std::atomic<bool> function_torn_down_{false};

  mutable Lock lock_;
  std::map<int32_t, OneShotClosure> pending_;  // guarded by |lock_|
  bool shut_down_ = false;                     // guarded by |lock_|
};

// The registry: the current bridge, if any.
struct BridgeRegistry {
  Lock lock;
  std::shared_ptr<JsThreadBridge> bridge;  // guarded by |lock|
  // Whether a bridge was ever made (napiOnLoad ran), and whether the post
  // that found none since the last bridge went was reported; guarded by
  // |lock|.
  bool had_bridge = false;
  bool unset_reported = false;
};

// Never destroyed: releasing the bridge from a static destructor at process
// exit would call into an engine that may be gone.
BridgeRegistry& Registry() {
  static BridgeRegistry* const registry = new BridgeRegistry();
  return *registry;
}

napi_value DoNothing(napi_env /*env*/, napi_callback_info /*info*/) {
  return nullptr;
}

// False once the env is being torn down (a worker being terminated): the
// engine then refuses to enter script. Asked by calling a native no-op
// function, which costs one call per drain.
bool CanRunScript(napi_env env) {
  napi_value probe = nullptr;
  napi_value receiver = nullptr;
  bool can_run = napi_create_function(env, "", 0, &DoNothing, nullptr, &probe) == napi_ok &&
                 napi_get_undefined(env, &receiver) == napi_ok &&
                 napi_call_function(env, receiver, probe, 0, nullptr, nullptr) == napi_ok;
  // A refused call may leave the termination behind as the pending
  // exception; it is not the closures' to see.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    can_run = false;
  }
  return can_run;
}

// static
std::shared_ptr<JsThreadBridge> JsThreadBridge::Create(napi_env env) {
  auto bridge = std::make_shared<JsThreadBridge>(env);
  // The engine may tear the function down on its own when the env goes
  // away before the bridge does; it must not be released after that.
  bridge->function_ = script::NapiThreadsafeFunction::New(
      env, nullptr, "JsThreadBridge", 0, 1,
      BindOnce(
          [](std::weak_ptr<JsThreadBridge> weak_bridge) {
            if (std::shared_ptr<JsThreadBridge> torn_down = weak_bridge.lock())
              torn_down->function_torn_down_.store(true);
          },
          std::weak_ptr<JsThreadBridge>(bridge)));
  if (bridge->function_.IsEmpty())
    return nullptr;
  // The bridge lives as long as the env; it must not keep the process
  // running on its own.
  bridge->function_.Unref(env);
  return bridge;
}

int32_t JsThreadBridge::AddPendingTask(OneShotClosure task) {
  int32_t task_id;
  {
    AutoLock hold(lock_);
    task_id = next_task_id_.fetch_add(1);
    pending_.emplace(task_id, std::move(task));
  }
  if (!drain_scheduled_.exchange(true))
    ScheduleDrain();
  return task_id;
}

void JsThreadBridge::ScheduleDrain() {
  const napi_status status =
      function_.Call(BindOnce(
                         [](std::weak_ptr<JsThreadBridge> weak_bridge, napi_env, napi_value) {
                           if (std::shared_ptr<JsThreadBridge> bridge = weak_bridge.lock())
                             bridge->DrainPendingTasks();
                         },
                         weak_from_this()),
                     napi_tsfn_nonblocking);
  if (status != napi_ok) {
    // Off the JS thread nothing can be thrown; the closures stay pending
    // and the next post asks again.
    drain_scheduled_.store(false);
    LOG(ERROR) << "JsThreadBridge: queueing the drain failed, status " << status;
  }
}

OneShotClosure JsThreadBridge::TakePendingTask(int32_t task_id) {
  AutoLock hold(lock_);
  auto it = pending_.find(task_id);
  if (it == pending_.end())
    return OneShotClosure();
  OneShotClosure task = std::move(it->second);
  pending_.erase(it);
  return task;
}

void JsThreadBridge::WaitWhileRunning(int32_t task_id) const {
  // Closures are short as a rule: yield first, then sleep briefly.
  for (int round = 0; running_task_id_.load() == task_id; ++round) {
    if (round < 100)
      sched_yield();
    else
      usleep(200);
  }
}

std::map<int32_t, OneShotClosure> JsThreadBridge::Shutdown() {
  std::map<int32_t, OneShotClosure> dropped;
  {
    AutoLock hold(lock_);
    shut_down_ = true;
    dropped.swap(pending_);
  }
  if (!function_torn_down_.load())
    function_.Release();
  return dropped;
}

void JsThreadBridge::DrainPendingTasks() {
  drain_scheduled_.store(false);
  // A drain that comes after a worker's termination began would run the
  // closures against an env that can no longer enter script; they are left
  // for the env clean-up hook, which drops them unrun.
  if (!CanRunScript(env_))
    return;
  const int32_t limit = next_task_id_.load();
  for (;;) {
    OneShotClosure task;
    {
      AutoLock hold(lock_);
      if (shut_down_ || pending_.empty() || pending_.begin()->first >= limit)
        break;
      running_task_id_.store(pending_.begin()->first);
      task = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    script::HandleScope scope(env_);
    std::move(task).Run();
    // A throwing closure (a listener, say) must not stop the ones after it.
    script::LogPendingException(env_, "JS thread task");
  }
  running_task_id_.store(0);

  if (next_task_id_.load() >= kTaskIdWrap) {
    AutoLock hold(lock_);
    if (next_task_id_.load() >= kTaskIdWrap && pending_.empty())
      next_task_id_.store(1);
  }
}

// A strong reference to the current bridge, taken under the registry lock.
std::shared_ptr<JsThreadBridge> CurrentBridge() {
  BridgeRegistry& registry = Registry();
  AutoLock hold(registry.lock);
  return registry.bridge;
}

}  // namespace

int32_t AddPendingTaskStatic(OneShotClosure task) {
  DCHECK(!task.is_null());
  BridgeRegistry& registry = Registry();
  bool report = false;
  bool had_bridge = false;
  {
    AutoLock hold(registry.lock);
    if (registry.bridge)
      return registry.bridge->AddPendingTask(std::move(task));
    report = !std::exchange(registry.unset_reported, true);
    had_bridge = registry.had_bridge;
  }
  // Once per stretch without an env: every event of every object fails
  // here, and a line per event would bury the one thing to say.
  if (report && !had_bridge) {
    MIRAVA_NAPI_OHOS_LOG(LOGGING_ERROR, 91, "AddPendingTaskStatic")
        << "AddPendingTask failed since env unset: napiOnLoad has not been called, so no event "
           "of the SDK's objects reaches the script; call napiOnLoad(abilityContext, "
           "bridgeObject) before using them (later events are dropped without a line)";
  } else if (report) {
    MIRAVA_NAPI_OHOS_LOG(LOGGING_ERROR, 91, "AddPendingTaskStatic")
        << "AddPendingTask failed since env unset: the env that napiOnLoad recorded went away, "
           "so no event reaches the script until napiOnLoad is called again (later events are "
           "dropped without a line)";
  }
  // |task| is destroyed unrun on return, outside the lock: its bound
  // arguments may post in turn.
  return -1;
}

bool SetNextPendingTaskIdForTesting(int32_t task_id) {
  const std::shared_ptr<JsThreadBridge> bridge = CurrentBridge();
  if (!bridge)
    return false;
  bridge->SetNextTaskId(task_id);
  return true;
}

int32_t PostJsThreadTask(OneShotClosure task) {
  return AddPendingTaskStatic(std::move(task));
}

void CancelPendingTaskStatic(int32_t task_id) {
  const std::shared_ptr<JsThreadBridge> bridge = CurrentBridge();
  if (!bridge) {
    MIRAVA_NAPI_OHOS_LOG(LOGGING_ERROR, 101, "CancelPendingTaskStatic")
        << "CancelPendingTask failed since env unset";
    return;
  }
  // Destroyed here, unrun, outside every lock.
  OneShotClosure cancelled = bridge->TakePendingTask(task_id);
  // On the JS thread the running closure is the caller itself (a closure
  // never cancels itself) or none; waiting could only deadlock. Elsewhere
  // the wait holds no lock, so the running closure may still post.
  if (!IsOnJSThread())
    bridge->WaitWhileRunning(task_id);
}

void SyncCallOnJSThreadWithTimeout(OneShotClosure task, int32_t timeout_ms) {
  if (IsOnJSThread()) {
    std::move(task).Run();
    return;
  }
  auto done = std::make_shared<SyncEvent>(SyncEvent::ResetPolicy::kManual,
                                          SyncEvent::InitialState::kNotSignaled);
  const int32_t task_id = AddPendingTaskStatic(BindOnce(
      [](std::shared_ptr<SyncEvent> done, OneShotClosure task) {
        std::move(task).Run();
        done->Signal();
      },
      done, std::move(task)));
  if (done->TimedWait(TimeDelta::FromMilliseconds(timeout_ms)))
    return;
  MIRAVA_NAPI_OHOS_LOG(LOGGING_ERROR, 259, "SyncCallOnJSThreadWithTimeout")
      << "SyncCallOnJSThreadWithTimeout timeout =" << timeout_ms;
  // It either never runs now, or it is running and is waited for.
  CancelPendingTaskStatic(task_id);
}

bool IsOnJSThread() {
  const int32_t js_thread_id = ohos_internal::GetJsThreadId();
  return js_thread_id != 0 && js_thread_id == PlatformThread::CurrentId();
}

namespace ohos_internal {

void CreateJsThreadBridge(napi_env env) {
  BridgeRegistry& registry = Registry();
  AutoLock hold(registry.lock);
  if (registry.bridge)
    return;
  registry.bridge = JsThreadBridge::Create(env);
  if (registry.bridge) {
    registry.had_bridge = true;
    registry.unset_reported = false;
  }
}

void DestroyJsThreadBridge(napi_env env) {
  std::shared_ptr<JsThreadBridge> bridge;
  {
    BridgeRegistry& registry = Registry();
    AutoLock hold(registry.lock);
    if (!registry.bridge || registry.bridge->env() != env)
      return;
    bridge = std::move(registry.bridge);
  }
  // Pending closures are destroyed here, unrun and outside every lock.
  bridge->Shutdown();
}

}  // namespace ohos_internal
}  // namespace base
