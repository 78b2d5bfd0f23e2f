// A closure that can be cancelled after it was handed out (posted).
#ifndef BASE_CANCELABLE_CLOSURE_H_
#define BASE_CANCELABLE_CLOSURE_H_

#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace base {

// Holds one closure and hands out wrappers of it:
//
//   timeout_.Reset(BindOnce(&Session::OnTimeout, this));
//   runner->PostDelayedTask(FROM_HERE, timeout_.callback(), delay);
//   ...
//   timeout_.Cancel();  // The posted wrapper now does nothing.
//
// The first wrapper to run while the holder is alive and not cancelled runs
// the closure (which is consumed) and disables the others; every wrapper does
// nothing after Cancel(), Reset() or destruction of the holder.
//
// Threads: the holder and its wrappers belong to one sequence; post the
// wrappers only to the holder's own sequence.
class CancelableClosure {
 public:
  CancelableClosure() = default;
  // Disables the wrappers (the factory is destroyed first) and drops the closure.
  ~CancelableClosure() = default;

  CancelableClosure(const CancelableClosure&) = delete;
  CancelableClosure& operator=(const CancelableClosure&) = delete;

  // Cancels the current closure and stores |callback| in its place.
  void Reset(OneShotClosure callback);

  // Disables every wrapper handed out and drops the stored closure.
  void Cancel();

  // A new wrapper of the stored closure, or an empty closure when nothing is
  // stored (never set, cancelled, or already run).
  OneShotClosure callback() const;

 private:
  void Run();

  OneShotClosure callback_;
  WeakPtrFactory<CancelableClosure> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_CANCELABLE_CLOSURE_H_
