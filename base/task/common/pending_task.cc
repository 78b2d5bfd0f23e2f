/*
 * Constructs and moves the task record and defines the order by which a max-heap surfaces the task
 * due first and, on a tie, the one posted first.
 */
#include "base/task/common/pending_task.h"

#include <utility>

namespace base {

PendingTask::PendingTask() = default;

PendingTask::PendingTask(const Location& posted_from,
                         OneShotClosure task,
                         MonotonicTime delayed_run_time,
                         bool nestable)
    : task(std::move(task)),
      posted_from(posted_from),
      delayed_run_time(delayed_run_time),
      nestable(nestable) {}

PendingTask::PendingTask(PendingTask&& other) noexcept = default;
PendingTask& PendingTask::operator=(PendingTask&& other) noexcept = default;
PendingTask::~PendingTask() = default;

bool PendingTask::operator<(const PendingTask& other) const {
  if (delayed_run_time != other.delayed_run_time)
    return delayed_run_time > other.delayed_run_time;
  // The difference, read as signed, tells which number came later even after
  // the counter wrapped.
  const uint32_t difference =
      static_cast<uint32_t>(sequence_num) - static_cast<uint32_t>(other.sequence_num);
  // With this number at INT32_MIN and the other at INT32_MAX, the difference is 0x80000000 -
  // 0x7fffffff = 1, so this task sorts below.
  return static_cast<int32_t>(difference) > 0;
}

}  // namespace base
