/*
 * Runs tasks on one owned thread and lets the queue be released without a hook even from that
 * thread. The constructor starts the thread and keeps its runner; posting goes through that
 * runner, and a null runner is the sign that tasks are dropped. The destructor moves the thread
 * out and gives it to the destroy hook or to StopOnStopperThread, which joins it from a detached
 * thread where it can.
 */
#include "mirava_base/core/default_dispatch_queue.h"

#include <utility>

#include "base/threading/platform_thread.h"
#include "base/threading/thread_mark.h"
#include "base/time/time.h"
#include "mirava_base/core/internal/memory_figures.h"
#include "mirava_base/core/queue_task_runner.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Stops and destroys a thread on a detached thread of its own, so that the
// thread releasing a queue never joins itself. Deletes itself when done.
class ThreadStopper : public base::PlatformThread::Delegate {
 public:
  explicit ThreadStopper(std::unique_ptr<base::Thread> thread) : thread_(std::move(thread)) {}

  // Stops the thread before destroying it, then frees this object, which has no other owner by
  // now; no member may be touched after the delete.
  void ThreadMain() override {
    base::SetCurrentThreadMark(base::kDefaultThreadMark);
    thread_->Stop();
    thread_.reset();
    delete this;
  }

  // For the case where the detached thread could not be created and ThreadMain will not run; it
  // leaves the stopper empty, so its destructor has no thread to join.
  std::unique_ptr<base::Thread> TakeThread() { return std::move(thread_); }

 private:
  std::unique_ptr<base::Thread> thread_;
};

void StopOnStopperThread(std::unique_ptr<base::Thread> thread) {
  auto stopper = std::make_unique<ThreadStopper>(std::move(thread));
  if (base::PlatformThread::CreateNonJoinable(0, stopper.get(), base::kDefaultThreadPriority)) {
    // The stopper may already have deleted itself by now, so the pointer is only given up here and
    // the object is not touched.
    stopper.release();  // deletes itself on its thread
    return;
  }
  // Without a stopper the thread is stopped here, unless this is the thread
  // itself, which cannot join itself: it is then only asked to quit.
  thread = stopper->TakeThread();
  // Returning destroys |thread|, which stops and joins it on the calling thread.
  if (thread->GetThreadId() != base::PlatformThread::CurrentId())
    return;
  LogPrintf(2, __FILE__, __LINE__, "Thread %s quits unjoined: no stopper thread",
            thread->thread_name().c_str());
  // The thread object is then deliberately left undeleted, because its destructor would join the
  // thread that is running this code.
  thread->StopSoon();
  (void)thread.release();
}

}  // namespace

DefaultDispatchQueue::DefaultDispatchQueue(const std::string& name,
                                           DestroyHook destroy_hook,
                                           base::ThreadStartOptions options,
                                           std::shared_ptr<TaskRunnerHolder> holder)
    : thread_(std::make_unique<base::Thread>(name)),
      holder_(std::move(holder)),
      destroy_hook_(std::move(destroy_hook)) {
  // After a failed start thread_ stays set while task_runner_ stays null, so tasks are dropped but
  // destruction takes its usual path, hook included.
  if (!thread_->StartWithOptions(std::move(options))) {
    const core_internal::MemoryFigures figures = core_internal::CurrentMemoryFigures();
    LogPrintf(2, __FILE__, __LINE__,
              "Create thread failed. app total thread size:%d, sys total memory:%dMB, sys memory "
              "usage:%dMB, app memory usage:%dMB",
              figures.app_thread_count, figures.system_total_mb, figures.system_used_mb,
              figures.app_memory_mb);
    return;
  }
  task_runner_ = thread_->task_runner();
}

// static
std::unique_ptr<DefaultDispatchQueue> DefaultDispatchQueue::CreateWithoutThread() {
  return std::unique_ptr<DefaultDispatchQueue>(new DefaultDispatchQueue());
}

// Leaves every member empty, so the destructor has neither a hook to run nor a thread to stop.
DefaultDispatchQueue::DefaultDispatchQueue() = default;

DefaultDispatchQueue::DefaultDispatchQueue(const std::string& name,
                                           base::ThreadStartOptions options,
                                           std::shared_ptr<TaskRunnerHolder> holder)
    : DefaultDispatchQueue(name, DestroyHook(), std::move(options), std::move(holder)) {}

DefaultDispatchQueue::~DefaultDispatchQueue() {
  // Moved to a local first, so the hook receives a pointer to this variable and the queue no
  // longer owns the thread while it runs.
  std::unique_ptr<base::Thread> thread = std::move(thread_);
  if (destroy_hook_) {
    std::move(destroy_hook_).RunWith(&thread);
    // A thread the hook left is stopped and joined here.
    thread.reset();
  } else if (thread) {
    StopOnStopperThread(std::move(thread));
  }
  holder_.reset();
  task_runner_ = nullptr;
}

void DefaultDispatchQueue::PostTask(const base::Location& from_here, base::OneShotClosure task) {
  // Running inline overtakes waiting tasks: with A and B queued, a C posted from the queue's own
  // thread runs before both.
  if (task_runner_ && task_runner_->RunsTasksInCurrentSequence()) {
    std::move(task).Run();
    return;
  }
  PostTaskDirect(from_here, std::move(task));
}

void DefaultDispatchQueue::PostTaskDirect(const base::Location& from_here,
                                          base::OneShotClosure task) {
  // Without a runner the task is destroyed unrun when this call ends, along with its bound state,
  // on the calling thread.
  if (task_runner_)
    task_runner_->PostTask(from_here, std::move(task));
}

void DefaultDispatchQueue::PostDelayedTask(const base::Location& from_here,
                                           base::OneShotClosure task,
                                           int64_t delay_us) {
  if (task_runner_)
    task_runner_->PostDelayedTask(from_here, std::move(task),
                                  base::TimeDelta::FromMicroseconds(delay_us));
}

bool DefaultDispatchQueue::RunsTasksOnCurrentThread() const {
  return task_runner_ && task_runner_->RunsTasksInCurrentSequence();
}

base::scoped_refptr<base::SequencedTaskRunner> DefaultDispatchQueue::GetTaskRunner() {
  // The holder wins even when the queue has a runner of its own, so that callers get the pooled
  // runner that CurrentDispatchQueue gives on the worker thread.
  if (holder_)
    return holder_->runner();
  return task_runner_;
}

}  // namespace mirava
