// Binding a function, method or lambda to arguments, making a callback.
//
//   OneShotClosure task = BindOnce(&Upload, std::move(buffer), url);
//   RepeatableCallback<void(int)> on_level = BindRepeating(&Meter::OnLevel, meter);
//   runner->PostTask(FROM_HERE, BindMethodToWeakReceiver(&Player::DoStop, weak_player));
//
// Bound arguments are stored by value (decayed): moved in when passed as
// rvalues, copied otherwise. A raw pointer (also a method's receiver) is not
// owned and must outlive the callback; bind a scoped_refptr or a
// std::unique_ptr to share or pass ownership. A method whose receiver is a
// WeakPtr does nothing once the receiver is gone, and must return void.
// Binding is allowed on any thread; see callback.h for running.
#ifndef BASE_BIND_H_
#define BASE_BIND_H_

#include <type_traits>
#include <utility>

#include "base/bind_internal.h"
#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace base {

// A callback that runs once and may consume its bound arguments (so they may
// be move-only).
template <typename Functor, typename... Bound>
auto BindOnce(Functor&& functor, Bound&&... bound) {
  using RunType = bind_internal::UnboundRunType<std::decay_t<Functor>, sizeof...(Bound)>;
  return OneShotCallback<RunType>(bind_internal::MakeBindState</*kConsume=*/true>(
      std::forward<Functor>(functor), std::forward<Bound>(bound)...));
}

// A callback that can be copied and run many times; the bound arguments are
// passed to each run as lvalues.
template <typename Functor, typename... Bound>
auto BindRepeating(Functor&& functor, Bound&&... bound) {
  using RunType = bind_internal::UnboundRunType<std::decay_t<Functor>, sizeof...(Bound)>;
  return RepeatableCallback<RunType>(bind_internal::MakeBindState</*kConsume=*/false>(
      std::forward<Functor>(functor), std::forward<Bound>(bound)...));
}

// The one-shot form for work that may outlive its receiver: runs |method| on
// the receiver if it still exists, else nothing. Post it to the receiver's own
// sequence (weak pointers are read there). The callback answers IsCancelled()
// true once the receiver is gone.
template <typename Method, typename T, typename... Bound>
auto BindMethodToWeakReceiver(Method method, WeakPtr<T> receiver, Bound&&... bound) {
  static_assert(std::is_member_function_pointer_v<Method>, "needs a member-function pointer");
  return BindOnce(method, std::move(receiver), std::forward<Bound>(bound)...);
}

}  // namespace base

#endif  // BASE_BIND_H_
