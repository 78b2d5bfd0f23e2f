/*
 * Moves a counted reference between holders, or adds one for a copy. A replaced or reset pointer
 * leaves the holder before its Release, which may destroy bound arguments that reach this holder
 * again. The run helpers pass a reference to the caller, who must release it.
 */
#include "base/callback_holder.h"

#include <utility>

#include "base/logging.h"

namespace base {

CallbackHolder::CallbackHolder(CallbackHolder&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

CallbackHolder& CallbackHolder::operator=(CallbackHolder&& other) noexcept {
  Assign(std::move(other));
  return *this;
}

void CallbackHolder::Assign(CallbackHolder&& other) noexcept {
  // Take the new state before releasing the old one: releasing may destroy
  // bound arguments that own |other|.
  BindState* old = std::exchange(state_, std::exchange(other.state_, nullptr));
  // On self-move the inner exchange has already nulled state_, so old is null and the state is
  // kept.
  if (old)
    old->Release();
}

CallbackHolder::CallbackHolder(const CallbackHolder& other) : state_(other.state_) {
  if (state_)
    state_->AddRef();
}

CallbackHolder& CallbackHolder::operator=(const CallbackHolder& other) {
  // Counting up first matters on self-assignment: a count of 1 goes to 2 and back, never to 0.
  if (other.state_)
    other.state_->AddRef();
  BindState* old = std::exchange(state_, other.state_);
  if (old)
    old->Release();
  return *this;
}

CallbackHolder::~CallbackHolder() {
  if (state_)
    state_->Release();
}

void CallbackHolder::Reset() {
  if (BindState* old = std::exchange(state_, nullptr))
    old->Release();
}

bool CallbackHolder::IsCancelled() const {
  CHECK(state_) << "IsCancelled on an empty callback";
  return state_->query(state_, CancellationQuery::kIsCancelled);
}

bool CallbackHolder::MaybeValid() const {
  CHECK(state_) << "MaybeValid on an empty callback";
  return state_->query(state_, CancellationQuery::kMaybeValid);
}

BindState* CallbackHolder::TakeState() {
  return std::exchange(state_, nullptr);
}

BindState* CallbackHolder::TakeStateToRun() {
  CHECK(state_) << "running an empty callback";
  // The holder is empty before the functor runs, so the functor may destroy or refill it.
  return TakeState();
}

BindState* CallbackHolder::ReferenceStateToRun() const {
  CHECK(state_) << "running an empty callback";
  state_->AddRef();
  return state_;
}

}  // namespace base
