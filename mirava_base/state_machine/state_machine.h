// StateMachine: serialises asynchronous start, restart and stop requests for
// a component whose operations complete later (its StateMachineDelegate).
//
//   machine_ = std::make_unique<StateMachine>(kThreadBizIdAudioPlayer);
//   machine_->SetDelegate(weak_from_this());
//   machine_->Start(base::BindOnce(&Player::OnStarted, weak_player));
//   ...
//   // in the delegate, once the device has started:
//   PostTaskToMainQueue(FROM_HERE, base::BindOnce(&StateMachine::OnStartCompleted,
//                                                 machine_->GetWeakPtr(), true, 0));
//
// A request that arrives while a transition runs is answered at once, merged
// into the running transition, or queued and applied when it ends. From a
// start until the next stop begins, the machine holds the dispatch queue of
// its purpose, which keeps that worker thread in use.
//
// Threads: none of its own and no lock. Every operation and every report must
// run on the main thread (the main dispatch queue). Answers to callers are
// always posted to the main queue, never run inside the call.
//
// Ownership: the owner holds the machine; the machine holds its delegate
// weakly. A delegate that is gone is not called, so the machine then waits
// for a report that never comes: keep the delegate alive as long as the
// machine. Reports posted for a machine that is gone do nothing.
//
// Errors: a failed start returns the machine to idle and answers every
// waiting start with the failing result code. A failed stop is answered,
// logged as an error and also returns the machine to idle (below).
//
// Departures from the documented behaviour:
// - a failed stop. Described: OnStopCompleted(false) answers the stop and its
//   waiters but leaves the machine stopping. Here it also logs
//   "StateMachine(<biz id>): stop failed; machine is idle again" (an error) and
//   the machine is idle; its queue was released when the stop began. Why: no
//   second stop report ever comes, so every later start was queued behind that
//   stop for good and the component could not run again.
// - Queue released from a copy. Described: DoStop calls OnStop when the
//   delegate lives, then releases the queue. Here the queue is released from a
//   local copy taken before OnStop. Why: a delegate that reports at once
//   (inline on the main queue) and starts again from that call got a new queue
//   in DoStart, which the documented release then dropped: the running
//   component lost its thread.
#ifndef MIRAVA_BASE_STATE_MACHINE_STATE_MACHINE_H_
#define MIRAVA_BASE_STATE_MACHINE_STATE_MACHINE_H_

#include <stdint.h>

#include <list>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/state_machine/state_machine_delegate.h"

namespace mirava {

class StateMachine {
 public:
  enum State : int32_t {
    kIdle = 0,
    kStarting = 1,
    kStarted = 2,
    kRestarting = 3,
    kStopping = 4,
  };

  enum Operation : int32_t {
    kOperationStart = 0,
    kOperationStop = 1,
    kOperationRestart = 2,
  };

  // What Start, Restart and Stop answer.
  enum Answer : int32_t {
    // A transition began, or the request was answered at once as part of one.
    kActed = 1,
    // Nothing to do: the callback, if any, is answered or joins a running stop.
    kNothingToDo = 2,
    // Queued, or merged with a queued request.
    kDeferred = 3,
  };

  // Receives the result code of the last completed start.
  using StartCallback = base::OneShotCallback<void(int32_t)>;
  using StopCallback = base::OneShotClosure;

  // Idle, without delegate or queue. |biz_id| names the purpose whose queue
  // is held while the component runs.
  explicit StateMachine(ThreadBizId biz_id);
  ~StateMachine();
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // |callback| may be empty.
  Answer Start(StartCallback callback);
  Answer Restart();
  Answer Stop(StopCallback callback);

  // Replaces the stored delegate.
  void SetDelegate(std::weak_ptr<StateMachineDelegate> delegate);

  // Reports from the delegate's side, posted to the main queue when its
  // operation has finished. Nothing happens when |machine| is gone.
  static void OnStartCompleted(base::WeakPtr<StateMachine> machine, bool succeeded, int32_t result);
  static void OnStopCompleted(base::WeakPtr<StateMachine> machine, bool succeeded);
  static void OnRestartCompleted(base::WeakPtr<StateMachine> machine);

  // For the reports above; read it on the main thread.
  base::WeakPtr<StateMachine> GetWeakPtr() const { return weak_factory_.GetWeakPtr(); }

  State state() const { return state_; }
  int32_t last_result() const { return last_result_; }

 private:
  struct PendingRequest {
    Operation operation;
    StartCallback start_callback;
    StopCallback stop_callback;
  };

  void DoStart(StartCallback callback);
  void DoRestart();
  void DoStop(StopCallback callback);

  void HandleStartCompleted(bool succeeded, int32_t result);
  void HandleStopCompleted(bool succeeded);
  void HandleRestartCompleted();

  void CompleteStartRequest(StartCallback callback);
  void CompleteStopRequest(StopCallback callback);
  void HandleRequestWhilePending(Operation operation,
                                 StartCallback start_callback,
                                 StopCallback stop_callback);
  void RunPendingRequest();

  // Post answers to the main queue; empty callbacks are skipped.
  void PostStartCallback(StartCallback callback) const;
  static void PostStopCallback(StopCallback callback);
  void RunStartWaiters();
  void RunStopWaiters();

  std::shared_ptr<StateMachineDelegate> LiveDelegate() const { return delegate_.lock(); }

  const ThreadBizId biz_id_;
  std::shared_ptr<DispatchQueue> queue_;
  std::weak_ptr<StateMachineDelegate> delegate_;
  State state_ = kIdle;
  int32_t last_result_ = 0;
  StartCallback start_callback_;
  std::vector<StartCallback> start_waiters_;
  std::vector<StopCallback> stop_waiters_;
  StopCallback stop_callback_;
  // First in, first out; the request rules keep at most one.
  std::list<PendingRequest> pending_;

  base::WeakPtrFactory<StateMachine> weak_factory_{this};
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STATE_MACHINE_STATE_MACHINE_H_
