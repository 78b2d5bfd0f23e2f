// One level of running a thread's scheduler.
//
//   RunLoop run_loop;
//   runner->PostTask(FROM_HERE, BindOnce(&DoWork));
//   run_loop.QuitWhenIdle();   // may also come from another thread
//   run_loop.Run();            // returns once the queued work is done
//
// Departures from the documented behaviour:
// - Weak quit requests. Described: a QuitWhenIdle from another thread is a
//   task bound to the run loop's raw pointer. Here the task holds a weak
//   pointer to it, and a request that arrives after the RunLoop was
//   destroyed is dropped. Why: a RunLoop lives on its thread's stack; a
//   request still queued when the frame that held it returned (the loop
//   ended for another reason) would write into that freed stack.
// - Misuse stops. Described: the destructor only releases the origin task
//   runner, and Run has no precondition. Here destroying a running loop,
//   Run on another thread than the loop's and a second Run of a running loop
//   stop the process. Why: each would leave the delegate a pointer to a
//   loop that is gone from its stack, or push the same loop twice.
#ifndef BASE_RUN_LOOP_H_
#define BASE_RUN_LOOP_H_

#include <stdint.h>

#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"

namespace base {

class RunLoop;
class SequencedTaskRunner;

// Told when a run loop starts or ends inside another one on its thread.
// Called on that thread.
class NestingObserver {
 public:
  virtual void OnBeginNestedRunLoop() = 0;
  virtual void OnExitNestedRunLoop() = 0;

 protected:
  virtual ~NestingObserver() = default;
};

// The per-thread scheduler that RunLoop::Run drives (the thread controller).
// One per thread at a time, registered on that thread and used only there.
class RunLoopDelegate {
 public:
  RunLoopDelegate();
  // Clears the thread's registration when this delegate holds it, and ends
  // any observer walk in progress.
  virtual ~RunLoopDelegate();
  RunLoopDelegate(const RunLoopDelegate&) = delete;
  RunLoopDelegate& operator=(const RunLoopDelegate&) = delete;

  // Runs tasks until Quit(). |application_tasks_allowed| is false for a
  // nested loop that must not run tasks; a non-max |timeout| ends the run
  // once it has passed and the thread is idle.
  virtual void Run(bool application_tasks_allowed, TimeDelta timeout) = 0;
  // Ends the innermost Run after the current task.
  virtual void Quit() = 0;
  // Makes sure the pump calls for work soon.
  virtual void EnsureWorkScheduled() = 0;

  // Makes this the calling thread's delegate.
  void RegisterForCurrentThread();
  bool bound() const { return bound_; }

  // Whether the innermost active run loop asked to quit once idle; false
  // when none is active.
  bool ShouldQuitWhenIdle() const;

 protected:
  // The thread's nesting observers (RunLoop::AddNestingObserver reaches them
  // through the thread's delegate). An observer is added at most once.
  void AddNestingObserver(NestingObserver* observer);
  void RemoveNestingObserver(NestingObserver* observer);

 private:
  friend class RunLoop;

  // Calls |method| on every observer. Observers may be added or removed
  // during the walk: removed ones are nulled and compacted out once the
  // outermost walk ends; added ones may or may not be told this time.
  void NotifyNestingObservers(void (NestingObserver::*method)());

  // Innermost last.
  std::vector<RunLoop*> active_run_loops_;
  std::vector<NestingObserver*> nesting_observers_;
  int observer_walks_ = 0;
  // Flags of walks in progress; set when this delegate is destroyed.
  std::vector<bool*> live_walks_;
  bool bound_ = false;
};

// Runs the calling thread's scheduler (its RunLoopDelegate) until this level
// is told to quit. Created, run and destroyed on one thread, which must have
// a RunLoopDelegate and a ThreadTaskRunnerHandle (else the process stops).
// QuitWhenIdle is the only method another thread may call.
class RunLoop {
 public:
  enum class Type : int32_t {
    kDefault = 0,
    // A nested loop of this type runs application tasks too.
    kNestableTasksAllowed = 1,
  };

  explicit RunLoop(Type type = Type::kDefault);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs until QuitWhenIdle took effect and the immediate work ran out. A
  // run inside a task (nested) runs no tasks unless the type allows it; its
  // start and end are told to the thread's nesting observers.
  void Run();

  // On the loop's thread: quit once the thread has no immediate work left.
  // From another thread: the request is posted to the loop's thread and takes
  // effect when it runs there, so work posted before it still runs. A request
  // that arrives after the RunLoop was destroyed is dropped.
  void QuitWhenIdle();

  bool running() const { return running_; }

  // Add or remove an observer on the calling thread's RunLoopDelegate (which
  // must exist). An observer is added at most once.
  static void AddNestingObserver(NestingObserver* observer);
  static void RemoveNestingObserver(NestingObserver* observer);

 private:
  friend class RunLoopDelegate;

  RunLoopDelegate* const delegate_;
  const Type type_;
  bool running_ = false;
  bool quit_when_idle_ = false;
  const scoped_refptr<SequencedTaskRunner> origin_task_runner_;
  // Handed to requests from other threads, which are read on this thread.
  WeakPtr<RunLoop> weak_self_;
  WeakPtrFactory<RunLoop> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_RUN_LOOP_H_
