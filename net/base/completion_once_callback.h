// The completion callbacks of asynchronous socket operations.
#ifndef NET_BASE_COMPLETION_ONCE_CALLBACK_H_
#define NET_BASE_COMPLETION_ONCE_CALLBACK_H_

#include "base/callback.h"

namespace net {

// Runs once with a net error or a byte count (never ERR_IO_PENDING).
using CompletionOnceCallback = base::OneShotCallback<void(int)>;
// Answers a net error; used before a connect may proceed.
using CompletionRepeatingResultCallback = base::RepeatableCallback<int()>;

}  // namespace net

#endif  // NET_BASE_COMPLETION_ONCE_CALLBACK_H_
