// DefaultDispatchQueue: the DispatchQueue over one base::Thread.
#ifndef MIRAVA_BASE_CORE_DEFAULT_DISPATCH_QUEUE_H_
#define MIRAVA_BASE_CORE_DEFAULT_DISPATCH_QUEUE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "mirava_base/core/dispatch_queue.h"

namespace mirava {

class TaskRunnerHolder;

// Owns its thread, which the constructor starts (mark 0xffff; the queue's
// users set the purpose mark from a task) and which runs until the queue is
// destroyed; there is no separate stop. Threads: as DispatchQueue; the
// destructor may run on any thread, its own included.
//
// Destruction takes the thread out of the queue. With a destroy hook, the
// hook gets the thread and may take it (a pooled worker stops it on the
// thread manager's watchdog thread); a thread the hook leaves is destroyed
// in place, which stops and joins it. Without a hook, a detached stopper
// thread stops and destroys it. So a dedicated queue may be released from a
// task running on it. When no stopper thread can be made, the thread is
// stopped in place, or, released on its own thread, asked to quit with an
// error line.
//
// Errors: when the thread fails to start, the failure is logged with the
// memory figures, and the queue drops every task (GetTaskRunner still gives
// the holder's runner when there is one).
class DefaultDispatchQueue : public DispatchQueue {
 public:
  // A queue that never has a thread: it drops every task, as one whose
  // thread failed to start (without the log line). The thread manager makes
  // these once the process is ending.
  static std::unique_ptr<DefaultDispatchQueue> CreateWithoutThread();

  // Called with the thread at destruction; may move it out.
  using DestroyHook = base::OneShotCallback<void(std::unique_ptr<base::Thread>*)>;

  // |holder| (may be null) is the pooled worker's runner holder.
  DefaultDispatchQueue(const std::string& name,
                       DestroyHook destroy_hook,
                       base::ThreadStartOptions options,
                       std::shared_ptr<TaskRunnerHolder> holder);
  // The same without a destroy hook.
  DefaultDispatchQueue(const std::string& name,
                       base::ThreadStartOptions options,
                       std::shared_ptr<TaskRunnerHolder> holder);
  ~DefaultDispatchQueue() override;

  DefaultDispatchQueue(const DefaultDispatchQueue&) = delete;
  DefaultDispatchQueue& operator=(const DefaultDispatchQueue&) = delete;

  void PostTask(const base::Location& from_here, base::OneShotClosure task) override;
  void PostTaskDirect(const base::Location& from_here, base::OneShotClosure task) override;
  void PostDelayedTask(const base::Location& from_here,
                       base::OneShotClosure task,
                       int64_t delay_us) override;
  bool RunsTasksOnCurrentThread() const override;
  base::scoped_refptr<base::SequencedTaskRunner> GetTaskRunner() override;

 private:
  DefaultDispatchQueue();

  std::unique_ptr<base::Thread> thread_;
  // The thread's runner; null when the thread failed to start. Set once in
  // the constructor, so it is read without a lock.
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::shared_ptr<TaskRunnerHolder> holder_;
  DestroyHook destroy_hook_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_DEFAULT_DISPATCH_QUEUE_H_
