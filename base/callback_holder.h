// The common part of OneShotCallback and RepeatableCallback (callback.h).
#ifndef BASE_CALLBACK_HOLDER_H_
#define BASE_CALLBACK_HOLDER_H_

#include "base/bind_state.h"

namespace base {

// One pointer to a BindState, holding one reference; null means empty. A holder
// is not thread-safe itself; move it to the thread that runs it.
class CallbackHolder {
 public:
  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // Drops the reference and becomes empty.
  void Reset();

  // Whether running would certainly do nothing (a method bound to a receiver
  // that is gone). Must not be called on an empty holder. Read it on the
  // sequence that will run the callback.
  bool IsCancelled() const;
  // False when running would certainly do nothing. Unlike IsCancelled() it may
  // be asked on any thread; a true answer may be stale.
  bool MaybeValid() const;

 protected:
  CallbackHolder() = default;
  // Adopts the creator's reference to |state|.
  explicit CallbackHolder(BindState* state) : state_(state) {}
  CallbackHolder(CallbackHolder&& other) noexcept;
  // Move assignment: takes |other|'s state, empties |other|, then releases
  // the old state.
  CallbackHolder& operator=(CallbackHolder&& other) noexcept;
  void Assign(CallbackHolder&& other) noexcept;
  // Copies share the state (RepeatableCallback only).
  CallbackHolder(const CallbackHolder& other);
  CallbackHolder& operator=(const CallbackHolder& other);
  ~CallbackHolder();

  // Drops a reference when the scope ends, also when a call returns a value.
  class ScopedRelease {
   public:
    explicit ScopedRelease(BindState* state) : state_(state) {}
    ~ScopedRelease() { state_->Release(); }
    ScopedRelease(const ScopedRelease&) = delete;
    ScopedRelease& operator=(const ScopedRelease&) = delete;

   private:
    BindState* const state_;
  };

  BindState* state() const { return state_; }
  // Empties the holder and hands its reference to the caller.
  BindState* TakeState();
  // For running: TakeState(), or a new reference to the state; an empty
  // holder stops the process.
  BindState* TakeStateToRun();
  BindState* ReferenceStateToRun() const;

 private:
  BindState* state_ = nullptr;
};

}  // namespace base

#endif  // BASE_CALLBACK_HOLDER_H_
