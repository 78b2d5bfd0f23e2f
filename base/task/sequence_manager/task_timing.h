// The measured times of one task.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_TIMING_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_TIMING_H_

#include <stdint.h>

#include "base/time/time.h"

namespace base {

// Filled on the scheduler's thread while a task runs, when something asked
// for timing (a task-time observer, or a task queue's started or completed
// handler). Times stay null unless recorded; thread times only for sampled
// tasks.
struct TaskTiming {
  enum class State : int32_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  TaskTiming(bool has_wall_time, bool has_thread_time)
      : has_wall_time(has_wall_time), has_thread_time(has_thread_time) {}

  TimeDelta wall_duration() const { return end_time - start_time; }

  State state = State::kNotStarted;
  bool has_wall_time;
  bool has_thread_time;
  MonotonicTime start_time;
  MonotonicTime end_time;
  ThreadCpuTime start_thread_time;
  ThreadCpuTime end_thread_time;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_TIMING_H_
