// The global order in which tasks became runnable.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_

#include <stdint.h>

namespace base {

// Drawn from the sequence manager's one counter, so values are unique and
// increasing across all queues of a thread. An immediate task gets its value
// when posted, a delayed task when it becomes due; the selector runs the
// lowest front value first.
using EnqueueOrder = uint64_t;

// Not assigned yet.
constexpr EnqueueOrder kNoEnqueueOrder = 0;
// Reserved for a blocking fence (never inserted by this scheduler).
constexpr EnqueueOrder kBlockingFenceEnqueueOrder = 1;
// The first value the counter hands out.
constexpr EnqueueOrder kFirstEnqueueOrder = 2;

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
