#include "base/cancelable_closure.h"

#include <utility>

#include "base/bind.h"

namespace base {

void CancelableClosure::Reset(OneShotClosure callback) {
  Cancel();
  callback_ = std::move(callback);
}

void CancelableClosure::Cancel() {
  weak_factory_.InvalidateWeakPtrs();
  callback_.Reset();
}

OneShotClosure CancelableClosure::callback() const {
  if (callback_.is_null())
    return OneShotClosure();
  return BindMethodToWeakReceiver(&CancelableClosure::Run, weak_factory_.GetWeakPtr());
}

void CancelableClosure::Run() {
  weak_factory_.InvalidateWeakPtrs();
  // Move the closure out first: running it may destroy or reset this holder.
  OneShotClosure callback = std::move(callback_);
  if (!callback.is_null())
    callback.Run();
}

}  // namespace base
