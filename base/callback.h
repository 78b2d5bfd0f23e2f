// Callbacks: a function with some arguments bound to it (see bind.h), run
// later, possibly on another thread.
//
// OneShotCallback<R(Args...)> can only be moved, and running it consumes it;
// every posted task is one. RepeatableCallback<R(Args...)> can be copied
// (copies share one state) and run any number of times; it converts to a
// OneShotCallback that shares its state.
//
// Threads: a callback object is used by one thread at a time; moving it to
// another thread and running it there is the normal case. The bound arguments
// are destroyed on the thread that drops the last reference. Running an empty
// callback stops the process.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/bind_state.h"
#include "base/callback_forward.h"
#include "base/callback_holder.h"

namespace base {

template <typename R, typename... Args>
class OneShotCallback<R(Args...)> : public CallbackHolder {
 public:
  using RunType = R(Args...);
  using InvokeType = R (*)(BindState*, Args&&...);

  OneShotCallback() = default;
  OneShotCallback(std::nullptr_t) {}
  // Adopts the creator's reference to |state|, whose invoke function must have
  // the type InvokeType. Used by the binders.
  explicit OneShotCallback(BindState* state) : CallbackHolder(state) {}
  // Shares the state of |other|; running it runs |other|'s functor.
  OneShotCallback(RepeatableCallback<R(Args...)> other) : CallbackHolder(std::move(other)) {}

  OneShotCallback(OneShotCallback&&) noexcept = default;
  OneShotCallback& operator=(OneShotCallback&&) noexcept = default;

  // Empties this callback, runs it, then drops its reference (which destroys
  // the bound arguments unless a copy still shares them). Run() is for a
  // callback without run-time arguments, RunWith() for one that takes them.
  template <bool kNoArguments = sizeof...(Args) == 0, typename = std::enable_if_t<kNoArguments>>
  R Run() {
    BindState* state = TakeStateToRun();
    const ScopedRelease release(state);
    return reinterpret_cast<InvokeType>(state->invoke)(state);
  }
  template <bool kHasArguments = sizeof...(Args) != 0, typename = std::enable_if_t<kHasArguments>>
  R RunWith(Args... args) {
    BindState* state = TakeStateToRun();
    const ScopedRelease release(state);
    return reinterpret_cast<InvokeType>(state->invoke)(state, std::forward<Args>(args)...);
  }
};

template <typename R, typename... Args>
class RepeatableCallback<R(Args...)> : public CallbackHolder {
 public:
  using RunType = R(Args...);
  using InvokeType = R (*)(BindState*, Args&&...);

  RepeatableCallback() = default;
  RepeatableCallback(std::nullptr_t) {}
  // Adopts the creator's reference to |state|, whose invoke function must have
  // the type InvokeType and must not consume the bound arguments.
  explicit RepeatableCallback(BindState* state) : CallbackHolder(state) {}

  RepeatableCallback(const RepeatableCallback&) = default;
  RepeatableCallback& operator=(const RepeatableCallback&) = default;
  RepeatableCallback(RepeatableCallback&&) noexcept = default;
  RepeatableCallback& operator=(RepeatableCallback&&) noexcept = default;

  // Leaves the callback intact. The state is kept alive for the duration of
  // the call, so the functor may reset or destroy this object.
  R Run(Args... args) const {
    BindState* state = ReferenceStateToRun();
    const ScopedRelease release(state);
    return reinterpret_cast<InvokeType>(state->invoke)(state, std::forward<Args>(args)...);
  }
};

}  // namespace base

#endif  // BASE_CALLBACK_H_
