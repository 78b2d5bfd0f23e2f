// A task that has been posted but has not run yet.
//
// Departures from the documented behaviour:
// - Sequence order across the wrap. Described: for equal run times the task
//   with the smaller sequence number runs first (A after B when A's number is
//   greater). Here the numbers are compared modulo 2^32: their difference read
//   as a signed 32-bit value. Why: the numbers are the low 32 bits of a 64-bit
//   counter; once it passes 2^31 a plain comparison reversed same-time tasks
//   (INT32_MAX before INT32_MIN).
#ifndef BASE_TASK_COMMON_PENDING_TASK_H_
#define BASE_TASK_COMMON_PENDING_TASK_H_

#include <stdint.h>

#include <array>

#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"

namespace base {

// The callback, where it was posted from, when it may run and the bookkeeping
// that orders it. The task queue derives its own record from it and fills the
// queue-owned fields (sequence number, queue time, high resolution).
//
// Threads: a plain record; it belongs to whichever thread holds it. Moving it
// moves the callback and copies every other field.
struct PendingTask {
  // Entries of the posting chain that are kept: the parent's posting site
  // first, then the grandparent's, and so on.
  static constexpr size_t kTaskBacktraceLength = 4;

  PendingTask();
  // |delayed_run_time| null means "as soon as possible". |nestable| false
  // keeps the task out of nested run loops.
  PendingTask(const Location& posted_from,
              OneShotClosure task,
              MonotonicTime delayed_run_time = MonotonicTime(),
              bool nestable = true);
  PendingTask(PendingTask&& other) noexcept;
  PendingTask& operator=(PendingTask&& other) noexcept;
  ~PendingTask();

  // Heap order of the delayed queue (a max-heap takes the greatest first):
  // this task sorts below |other| when it is due later, or when both are due
  // at the same time and it was posted later. Sequence numbers are compared
  // so that the order survives their 32-bit wrap.
  bool operator<(const PendingTask& other) const;

  OneShotClosure task;
  Location posted_from;
  // Earliest run time; null for immediate tasks.
  MonotonicTime delayed_run_time;
  // When the task was queued; null unless the queue stamps queue times.
  MonotonicTime queue_time;
  // Program counters of the posting sites of the parent task, the
  // grandparent and so on; null where the chain is shorter.
  std::array<const void*, kTaskBacktraceLength> task_backtrace = {};
  // Context hash inherited from the parent task.
  uint32_t hash = 0;
  // Posting order within the queue; set by the task queue.
  int32_t sequence_num = 0;
  // True when the posting chain was longer than the entries kept.
  bool task_backtrace_overflow = false;
  bool nestable = true;
  bool is_high_res = false;
};

}  // namespace base

#endif  // BASE_TASK_COMMON_PENDING_TASK_H_
