/*
 * Keeps a per-thread stack of active run loops and hands each one to the thread's delegate, which
 * does the actual running. A loop finds its delegate through a thread-local slot when it is
 * constructed, so the delegate must be registered first. The delegate learns through
 * ShouldQuitWhenIdle that the innermost loop wants to end, and observers hear when loops nest.
 */
#include "base/run_loop.h"

#include <algorithm>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_task_runner_handle.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// The thread's registered delegate; not owned.
ThreadLocalSlot g_current_delegate_slot;

RunLoopDelegate* GetCurrentDelegate() {
  auto* delegate = static_cast<RunLoopDelegate*>(g_current_delegate_slot.Get());
  CHECK(delegate) << "no RunLoopDelegate on this thread";
  return delegate;
}

}  // namespace

RunLoopDelegate::RunLoopDelegate() = default;

RunLoopDelegate::~RunLoopDelegate() {
  // The flags live in the stack frames of NotifyNestingObservers, so a walk whose observer
  // destroyed the delegate can tell without reading a member.
  for (bool* walk_destroyed : live_walks_)
    *walk_destroyed = true;
  if (bound_)
    g_current_delegate_slot.Set(nullptr);
}

void RunLoopDelegate::RegisterForCurrentThread() {
  g_current_delegate_slot.Set(this);
  bound_ = true;
}

bool RunLoopDelegate::ShouldQuitWhenIdle() const {
  // Only the innermost loop counts: an outer loop's request waits until the loops inside it have
  // ended.
  return !active_run_loops_.empty() && active_run_loops_.back()->quit_when_idle_;
}

void RunLoopDelegate::AddNestingObserver(NestingObserver* observer) {
  if (std::find(nesting_observers_.begin(), nesting_observers_.end(), observer) !=
      nesting_observers_.end()) {
    return;
  }
  nesting_observers_.push_back(observer);
}

void RunLoopDelegate::RemoveNestingObserver(NestingObserver* observer) {
  auto it = std::find(nesting_observers_.begin(), nesting_observers_.end(), observer);
  if (it == nesting_observers_.end())
    return;
  // Erasing during a walk would shift the later entries: with A, B, C and A removing itself at
  // index 0, B would move to 0 and the walk, going on at 1, would skip it.
  if (observer_walks_ > 0)
    *it = nullptr;  // compacted when the outermost walk ends
  else
    nesting_observers_.erase(it);
}

void RunLoopDelegate::NotifyNestingObservers(void (NestingObserver::*method)()) {
  bool destroyed = false;
  live_walks_.push_back(&destroyed);
  ++observer_walks_;
  // Indexing, not iterators: observers added during the walk may reallocate.
  for (size_t i = 0; i < nesting_observers_.size(); ++i) {
    if (NestingObserver* observer = nesting_observers_[i])
      (observer->*method)();
    if (destroyed)
      return;  // the delegate is gone; touch nothing of it
  }
  live_walks_.pop_back();
  if (--observer_walks_ == 0) {
    nesting_observers_.erase(
        std::remove(nesting_observers_.begin(), nesting_observers_.end(), nullptr),
        nesting_observers_.end());
  }
}

RunLoop::RunLoop(Type type)
    : delegate_(GetCurrentDelegate()),
      type_(type),
      origin_task_runner_(ThreadTaskRunnerHandle::Get()) {
  // Taken on the loop's own thread, so that other threads copy this pointer instead of using the
  // factory.
  weak_self_ = weak_factory_.GetWeakPtr();
}

RunLoop::~RunLoop() {
  CHECK(!running_) << "RunLoop destroyed while running";
}

void RunLoop::Run() {
  CHECK(origin_task_runner_->RunsTasksInCurrentSequence()) << "RunLoop::Run on a foreign thread";
  CHECK(!running_) << "RunLoop::Run is not reentrant";

  delegate_->active_run_loops_.push_back(this);
  // Counted after the push: the outermost loop sees 1 and is not nested, a loop started inside it
  // sees 2.
  const bool nested = delegate_->active_run_loops_.size() > 1;
  if (nested) {
    delegate_->NotifyNestingObservers(&NestingObserver::OnBeginNestedRunLoop);
    if (type_ == Type::kNestableTasksAllowed)
      delegate_->EnsureWorkScheduled();
  }
  running_ = true;

  // The outermost loop runs tasks whatever its type; a kDefault loop at depth 2 passes false.
  delegate_->Run(!nested || type_ == Type::kNestableTasksAllowed, TimeDelta::Max());

  running_ = false;
  delegate_->active_run_loops_.pop_back();
  // Mirrors the start: going from depth 2 to 1 is told, from 1 to 0 is not.
  if (!delegate_->active_run_loops_.empty())
    delegate_->NotifyNestingObservers(&NestingObserver::OnExitNestedRunLoop);
}

void RunLoop::QuitWhenIdle() {
  if (origin_task_runner_->RunsTasksInCurrentSequence()) {
    // The flag is not atomic, so only the loop's thread writes it. Set before Run, it stays set
    // and takes effect once the loop runs.
    quit_when_idle_ = true;
    return;
  }
  origin_task_runner_->PostTask(Location("../../base/run_loop", 195),
                                BindMethodToWeakReceiver(&RunLoop::QuitWhenIdle, weak_self_));
}

// static
void RunLoop::AddNestingObserver(NestingObserver* observer) {
  GetCurrentDelegate()->AddNestingObserver(observer);
}

// static
void RunLoop::RemoveNestingObserver(NestingObserver* observer) {
  GetCurrentDelegate()->RemoveNestingObserver(observer);
}

}  // namespace base
