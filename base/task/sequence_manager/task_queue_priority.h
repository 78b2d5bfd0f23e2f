// The priorities a task queue may have; lower numbers are served first.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_PRIORITY_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_PRIORITY_H_

#include <stdint.h>

namespace base {

using TaskQueuePriority = uint8_t;

// Control runs before everything and is never counted against others; best
// effort runs only when nothing else is pending. The levels in between share
// the thread by an anti-starvation score (see TaskQueueSelector).
constexpr TaskQueuePriority kControlPriority = 0;
constexpr TaskQueuePriority kHighestPriority = 1;
constexpr TaskQueuePriority kVeryHighPriority = 2;
constexpr TaskQueuePriority kHighPriority = 3;
constexpr TaskQueuePriority kNormalPriority = 4;
constexpr TaskQueuePriority kLowPriority = 5;
constexpr TaskQueuePriority kBestEffortPriority = 6;
constexpr int kQueuePriorityCount = 7;

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_PRIORITY_H_
