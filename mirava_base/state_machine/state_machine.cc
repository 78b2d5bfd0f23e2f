/*
 * Runs one start, restart or stop at a time for a delegate and decides what happens to requests
 * that arrive meanwhile. Start, Restart and Stop act on state_ when nothing is queued; otherwise
 * HandleRequestWhilePending merges the request with the queued one. The Do functions begin a
 * transition and call the delegate, whose report comes back through the static On...Completed
 * functions to the Handle functions. These post the answers, settle state_ and replay the queued
 * request through the public functions. Each begun operation needs its matching report, since
 * state_ otherwise stays in transition.
 */
#include "mirava_base/state_machine/state_machine.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

StateMachine::StateMachine(ThreadBizId biz_id) : biz_id_(biz_id) {}

StateMachine::~StateMachine() = default;

// A start on a component that is starting or running also asks for a restart. Start(A) then
// Start(B) keeps A in start_callback_, puts B among the waiters and queues a restart; a successful
// report answers both, and the queued restart then runs. If the start fails, the replayed restart
// finds the machine idle and does nothing.
StateMachine::Answer StateMachine::Start(StartCallback callback) {
  if (!pending_.empty()) {
    HandleRequestWhilePending(kOperationStart, std::move(callback), StopCallback());
    return kDeferred;
  }
  switch (state_) {
    case kIdle:
      DoStart(std::move(callback));
      return kActed;
    case kStarting:
      if (callback)
        start_waiters_.push_back(std::move(callback));
      Restart();
      return kDeferred;
    case kStarted:
      // The component already runs, so the caller gets the result of the last completed start
      // without waiting for the restart that follows.
      PostStartCallback(std::move(callback));
      Restart();
      return kActed;
    case kRestarting:
      PostStartCallback(std::move(callback));
      Restart();
      return kDeferred;
    case kStopping:
      pending_.push_back({kOperationStart, std::move(callback), StopCallback()});
      return kDeferred;
  }
  return kNothingToDo;
}

// Needs a component that runs or is about to; when idle or stopping, the request is dropped rather
// than remembered.
StateMachine::Answer StateMachine::Restart() {
  if (!pending_.empty()) {
    HandleRequestWhilePending(kOperationRestart, StartCallback(), StopCallback());
    return kDeferred;
  }
  switch (state_) {
    case kStarted:
      DoRestart();
      return kActed;
    case kStarting:
    case kRestarting:
      pending_.push_back({kOperationRestart, StartCallback(), StopCallback()});
      return kDeferred;
    case kIdle:
    case kStopping:
      break;
  }
  return kNothingToDo;
}

StateMachine::Answer StateMachine::Stop(StopCallback callback) {
  if (!pending_.empty()) {
    HandleRequestWhilePending(kOperationStop, StartCallback(), std::move(callback));
    return kDeferred;
  }
  switch (state_) {
    case kIdle:
      PostStopCallback(std::move(callback));
      return kNothingToDo;
    case kStarting:
    case kRestarting:
      // A running start or restart is not interrupted; the stop waits for its report.
      pending_.push_back({kOperationStop, StartCallback(), std::move(callback)});
      return kDeferred;
    case kStarted:
      DoStop(std::move(callback));
      return kActed;
    case kStopping:
      if (callback)
        stop_waiters_.push_back(std::move(callback));
      return kNothingToDo;
  }
  return kNothingToDo;
}

void StateMachine::SetDelegate(std::weak_ptr<StateMachineDelegate> delegate) {
  delegate_.swap(delegate);
}

// static
void StateMachine::OnStartCompleted(base::WeakPtr<StateMachine> machine,
                                    bool succeeded,
                                    int32_t result) {
  if (machine)
    machine->HandleStartCompleted(succeeded, result);
}

// static
void StateMachine::OnStopCompleted(base::WeakPtr<StateMachine> machine, bool succeeded) {
  if (machine)
    machine->HandleStopCompleted(succeeded);
}

// static
void StateMachine::OnRestartCompleted(base::WeakPtr<StateMachine> machine) {
  if (machine)
    machine->HandleRestartCompleted();
}

// The delegate may report completion inside its OnStart/OnRestart/OnStop
// (PostTaskToMainQueue runs at once on the main thread), so each transition
// finishes its own bookkeeping before calling the delegate.
void StateMachine::DoStart(StartCallback callback) {
  if (callback)
    start_callback_ = std::move(callback);
  state_ = kStarting;
  // Taken before OnStart, so the purpose's queue is already held when the delegate begins its
  // work.
  queue_ = GetDispatchQueue(biz_id_);
  if (std::shared_ptr<StateMachineDelegate> delegate = LiveDelegate())
    delegate->OnStart();
}

void StateMachine::DoRestart() {
  state_ = kRestarting;
  if (std::shared_ptr<StateMachineDelegate> delegate = LiveDelegate())
    delegate->OnRestart();
}

void StateMachine::DoStop(StopCallback callback) {
  stop_callback_ = std::move(callback);
  state_ = kStopping;
  // Released after OnStop, yet from a local: a stop completed inside OnStop
  // may already have started again and taken a new queue, which must stay.
  std::shared_ptr<DispatchQueue> queue = std::move(queue_);
  if (std::shared_ptr<StateMachineDelegate> delegate = LiveDelegate())
    delegate->OnStop();
}

void StateMachine::HandleStartCompleted(bool succeeded, int32_t result) {
  // Set before the answers are posted, because PostStartCallback binds this value into each of
  // them.
  last_result_ = result;
  PostStartCallback(std::move(start_callback_));
  start_callback_.Reset();
  RunStartWaiters();
  state_ = succeeded ? kStarted : kIdle;
  // Comes last, since the replayed request may begin a new transition and change state_ again.
  // After a failed start, a queued stop finds the machine idle and is answered without calling the
  // delegate.
  RunPendingRequest();
}

void StateMachine::HandleStopCompleted(bool succeeded) {
  PostStopCallback(std::move(stop_callback_));
  stop_callback_.Reset();
  RunStopWaiters();
  if (!succeeded) {
    // Staying in "stopping" would queue every later start forever. The
    // component reported its stop as finished, only not cleanly.
    LogPrintfPlain(2, __FILE__, __LINE__, "StateMachine(%d): stop failed; machine is idle again",
                   biz_id_);
  }
  state_ = kIdle;
  RunPendingRequest();
}

// A restart report carries no success flag: the machine counts as started, and last_result_ keeps
// the result of the last start.
void StateMachine::HandleRestartCompleted() {
  state_ = kStarted;
  RunPendingRequest();
}

// Settles a start that needs no operation of its own. While a start runs, the callback waits for
// that result; in other states it is posted with last_result_, after the callbacks already
// waiting.
void StateMachine::CompleteStartRequest(StartCallback callback) {
  if (state_ == kStarting) {
    if (callback)
      start_waiters_.push_back(std::move(callback));
    return;
  }
  RunStartWaiters();
  PostStartCallback(std::move(callback));
}

// The counterpart for stops: joins a stop that is running, otherwise answers at once, even though
// no stop took place.
void StateMachine::CompleteStopRequest(StopCallback callback) {
  if (state_ == kStopping) {
    if (callback)
      stop_waiters_.push_back(std::move(callback));
    return;
  }
  RunStopWaiters();
  PostStopCallback(std::move(callback));
}

// Keeps the queue at one entry by merging. Pairs without a branch below need no action: a restart
// adds nothing to a queued start or restart, and is pointless before a queued stop.
void StateMachine::HandleRequestWhilePending(Operation operation,
                                             StartCallback start_callback,
                                             StopCallback stop_callback) {
  if (pending_.size() > 1)
    LogPrintf(2, __FILE__, __LINE__, "Pending task size > 1");

  PendingRequest& first = pending_.front();
  switch (first.operation) {
    case kOperationStart:
      if (operation == kOperationStart) {
        if (start_callback)
          start_waiters_.push_back(std::move(start_callback));
      } else if (operation == kOperationStop) {
        // Moved out before pop_front, which destroys the entry that |first| refers to. Example:
        // during a stop, Start(B) is queued and Stop(C) follows; B is answered with last_result_,
        // C joins the running stop, and the machine ends idle.
        StartCallback dropped = std::move(first.start_callback);
        pending_.pop_front();
        CompleteStartRequest(std::move(dropped));
        if (state_ == kStopping)
          CompleteStopRequest(std::move(stop_callback));
        else
          pending_.push_back({kOperationStop, StartCallback(), std::move(stop_callback)});
      }
      break;
    case kOperationStop:
      if (operation == kOperationStart) {
        StopCallback dropped = std::move(first.stop_callback);
        pending_.pop_front();
        CompleteStopRequest(std::move(dropped));
        // A stop and a start that follow a running start cancel out: the stop is answered, the new
        // start shares the running one's result, and nothing stays queued. During a restart the
        // new start is queued instead.
        if (state_ == kStarting) {
          if (start_callback)
            start_waiters_.push_back(std::move(start_callback));
        } else {
          pending_.push_back({kOperationStart, std::move(start_callback), StopCallback()});
        }
      } else if (operation == kOperationStop) {
        if (stop_callback)
          stop_waiters_.push_back(std::move(stop_callback));
      }
      break;
    case kOperationRestart:
      if (operation == kOperationStart) {
        // The queued restart stays in place and also serves this start.
        CompleteStartRequest(std::move(start_callback));
      } else if (operation == kOperationStop) {
        // A component about to stop need not restart first, so the stop takes the restart's place.
        pending_.pop_front();
        pending_.push_back({kOperationStop, StartCallback(), std::move(stop_callback)});
      }
      break;
  }
}

void StateMachine::RunPendingRequest() {
  if (pending_.empty())
    return;
  PendingRequest request = std::move(pending_.front());
  // Removed before the replay: the public functions look at pending_ first and would otherwise
  // merge the request with itself instead of acting on it.
  pending_.pop_front();
  switch (request.operation) {
    case kOperationRestart:
      Restart();
      break;
    case kOperationStop:
      Stop(std::move(request.stop_callback));
      break;
    case kOperationStart:
      Start(std::move(request.start_callback));
      break;
  }
}

void StateMachine::PostStartCallback(StartCallback callback) const {
  if (!callback)
    return;
  // last_result_ is copied into the task, so a start that completes before the task runs cannot
  // change this answer.
  PostTaskToMainQueueDirect(
      FROM_HERE,
      base::BindOnce([](StartCallback answer, int32_t result) { answer.RunWith(result); },
                     std::move(callback), last_result_));
}

// static
void StateMachine::PostStopCallback(StopCallback callback) {
  if (callback)
    PostTaskToMainQueueDirect(FROM_HERE, std::move(callback));
}

void StateMachine::RunStartWaiters() {
  // The list is moved to a local and cleared, as a moved-from vector has no guaranteed content;
  // the waiters are then posted in order of arrival.
  std::vector<StartCallback> waiters = std::move(start_waiters_);
  start_waiters_.clear();
  for (StartCallback& waiter : waiters)
    PostStartCallback(std::move(waiter));
}

void StateMachine::RunStopWaiters() {
  std::vector<StopCallback> waiters = std::move(stop_waiters_);
  stop_waiters_.clear();
  for (StopCallback& waiter : waiters)
    PostStopCallback(std::move(waiter));
}

}  // namespace mirava
