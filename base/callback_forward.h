// Forward declarations of the callback types, for headers that only name them.
#ifndef BASE_CALLBACK_FORWARD_H_
#define BASE_CALLBACK_FORWARD_H_

namespace base {

template <typename Signature>
class OneShotCallback;

template <typename Signature>
class RepeatableCallback;

using OneShotClosure = OneShotCallback<void()>;
using RepeatableClosure = RepeatableCallback<void()>;

}  // namespace base

#endif  // BASE_CALLBACK_FORWARD_H_
