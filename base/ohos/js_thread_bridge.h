// The one road from native threads back to the JS thread.
//
//   PostJsThreadTask(base::BindOnce(&Holder::OnStarted, holder, voice_id));
//
// Any thread hands over a closure; it runs later on the JS thread inside a
// handle scope, one at a time, in posting order, never nested. A closure
// that leaves a script exception pending (a throwing listener, say) has it
// caught and logged; the closures after it still run.
//
// The bridge exists from napiOnLoad until the env goes away (or napiOnLoad
// runs with another env); closures still pending then are destroyed unrun.
// Once a worker's env is being torn down no closure starts any more; the
// env clean-up hook drops what is left.
//
// Threads: every function may be called from any thread. A closure must not
// cancel itself. Closures run and are destroyed on the JS thread, except
// that one dropped by a cancel (or refused for want of an env) is destroyed
// on the calling thread.
//
// Departures from the documented behaviour:
// - How the JS thread is reached. Described: one NAPI async work, queued
//   again from the posting thread whenever closures arrive and no drain is
//   pending, whose completion drains them; a failed queueing raises a script
//   exception. Here a drain request goes through a NAPI threadsafe function
//   (napi_tsfn_nonblocking) made at napiOnLoad; a failed call is logged and
//   the next post asks again. Why: the engine this module runs on allows
//   async work to be queued from the JS thread only (threadsafe functions
//   are its one entry from other threads), and off the JS thread there is
//   no script to throw to.
// - Posting without an env. Described: an error line "AddPendingTask failed
//   since env unset" for every refused post. We log it once per stretch
//   without an env (before the first napiOnLoad, and again after an env
//   went away), followed by what is wrong: napiOnLoad was not called, or its
//   env went away. Why: every event of every object is refused then, and
//   the same line hundreds of times hid the one cause an application must
//   mend.
// - Closure exceptions. Described: a closure's exception is not described
//   (listener exceptions stay pending on the JS thread). Here a drain takes and
//   logs an exception a closure left pending, and the next closure runs. Why:
//   this engine raises an exception left pending by a threadsafe-function call
//   as uncaught, which ends the process.
// - Script that can no longer run. Described: every drain runs its closures,
//   and a cancel on the JS thread waits like any other. Here each drain first
//   checks that script can run (a native no-op call) and otherwise leaves the
//   closures to the clean-up hook; a cancel on the JS thread does not wait.
//   Why: a terminating Worker's env refuses every call, and the JS thread
//   waiting for its own drain would never wake.
#ifndef BASE_OHOS_JS_THREAD_BRIDGE_H_
#define BASE_OHOS_JS_THREAD_BRIDGE_H_

#include <stdint.h>

#include "base/callback.h"

namespace base {

// Queues |task|; answers its id (positive), or -1 when no env is recorded
// (the task is destroyed unrun; the first such post since the last env
// logs "AddPendingTask failed since env unset" with the cause).
int32_t AddPendingTaskStatic(OneShotClosure task);
// The same; the entry other subsystems call.
int32_t PostJsThreadTask(OneShotClosure task);
// For tests: the id the next post takes (ids wrap to 1 once they reached
// 2^30 with nothing pending). False without an env.
bool SetNextPendingTaskIdForTesting(int32_t task_id);

// On return the task with |task_id| has either run to completion or will
// never run. A task that is running is waited for without holding any lock
// that posting needs, so it may still post. Without an env, logs
// "CancelPendingTask failed since env unset".
void CancelPendingTaskStatic(int32_t task_id);

// Runs |task| on the JS thread (at once when called there) and waits at most
// |timeout_ms| for it; a task that did not start in time never runs, and
// "SyncCallOnJSThreadWithTimeout timeout =<timeout_ms>" is logged. Without
// an env the call waits out its time-out too.
void SyncCallOnJSThreadWithTimeout(OneShotClosure task, int32_t timeout_ms);

// True on the recorded JS thread.
bool IsOnJSThread();

}  // namespace base

#endif  // BASE_OHOS_JS_THREAD_BRIDGE_H_
