// What a thread watchdog reports about a pooled worker thread, and the
// interface of whoever receives the reports.
#ifndef MIRAVA_BASE_CORE_THREAD_EXCEPTION_OBSERVER_H_
#define MIRAVA_BASE_CORE_THREAD_EXCEPTION_OBSERVER_H_

#include <stdint.h>

#include "base/location.h"

namespace mirava {

class DispatchQueue;

// The kinds of trouble. A report carries the value as a byte.
enum ThreadExceptionType : int32_t {
  kThreadExceptionNone = 0,
  kThreadExceptionAnr = 1,  // a task has run too long
  kThreadExceptionLoadRate = 2,
  kThreadExceptionAvgTaskDelay = 16,
  kThreadExceptionMaxTaskCost = 32,
  kThreadExceptionAvgTaskCost = 64,
  kThreadExceptionMaxTaskDelay = 128,
};

// "Unknown", "Anr", "Avg task delay", "Max task cost", "Avg task cost",
// "Max task delay"; "Load rate overload" for 2 and every other value.
const char* ThreadExceptionTypeName(int32_t type);

struct ThreadExceptionInfo {
  uint32_t value = 0;
  base::Location site;  // empty for the kinds without one
};

// Receives the reports of every watchdog. The queue is the watched worker's
// queue, used as its identity only.
//
// Threads: called on the thread manager's watchdog thread.
class ThreadExceptionObserver {
 public:
  virtual ~ThreadExceptionObserver() = default;

  virtual void OnException(ThreadExceptionType type,
                           DispatchQueue* queue,
                           const ThreadExceptionInfo& info) = 0;
  virtual void OnRecovered(ThreadExceptionType type, DispatchQueue* queue) = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_THREAD_EXCEPTION_OBSERVER_H_
