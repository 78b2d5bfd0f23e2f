/*
 * Turns a post as the caller made it into the record a queue stores. The callback and the runner
 * are moved out of the PostedTask, the plain fields are copied, and the run time and ordering
 * numbers come from the queue.
 */
#include "base/task/sequence_manager/task.h"

#include <utility>

namespace base {

PostedTask::PostedTask(scoped_refptr<SequencedTaskRunner> task_runner,
                       OneShotClosure callback,
                       const Location& location,
                       TimeDelta delay,
                       bool nestable,
                       uint8_t task_type)
    : callback(std::move(callback)),
      location(location),
      delay(delay),
      nestable(nestable),
      task_type(task_type),
      task_runner(std::move(task_runner)) {}

PostedTask::PostedTask(PostedTask&& other) noexcept = default;
PostedTask& PostedTask::operator=(PostedTask&& other) noexcept = default;
PostedTask::~PostedTask() = default;

Task::Task(PostedTask posted_task,
           MonotonicTime delayed_run_time,
           EnqueueOrder sequence_number,
           EnqueueOrder enqueue_order)
    : PendingTask(posted_task.location,
                  std::move(posted_task.callback),
                  delayed_run_time,
                  posted_task.nestable),
      task_type(posted_task.task_type),
      task_runner(std::move(posted_task.task_runner)),
      enqueue_order_(enqueue_order) {
  // Going through uint32_t keeps the low 32 bits, so the value wraps: 0x100000005 is stored as 5,
  // and 0x80000000 comes out negative.
  sequence_num = static_cast<int32_t>(static_cast<uint32_t>(sequence_number));
  queue_time = posted_task.queue_time;
}

Task::Task(Task&& other) noexcept = default;
Task& Task::operator=(Task&& other) noexcept = default;
Task::~Task() = default;

}  // namespace base
