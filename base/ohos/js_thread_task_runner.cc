#include "base/ohos/js_thread_task_runner.h"

#include <utility>

#include "base/ohos/js_thread_bridge.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Hands every task to the JS-thread bridge, which keeps the order and runs
// each once; the runner itself keeps nothing.
class JsThreadTaskRunner : public TaskRunner {
 public:
  JsThreadTaskRunner() = default;

  bool PostDelayedTask(const Location& /*from_here*/,
                       OneShotClosure task,
                       TimeDelta delay) override {
    // An empty task is ignored, a delayed one refused: the bridge has no
    // timers.
    if (task.is_null() || delay > TimeDelta())
      return false;
    // Serialises the hand-over only; the task runs later.
    AutoLock hold(lock_);
    return AddPendingTaskStatic(std::move(task)) > 0;
  }

  bool RunsTasksInCurrentSequence() const override { return IsOnJSThread(); }

 private:
  ~JsThreadTaskRunner() override = default;

  Lock lock_;
};

}  // namespace

scoped_refptr<TaskRunner> CreateJsThreadTaskRunner() {
  return MakeRefCounted<JsThreadTaskRunner>();
}

}  // namespace base
