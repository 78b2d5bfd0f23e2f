// Test harnesses for the sequence manager: a manual clock, a scheduler
// driven by hand on that clock, and one bound to a real message pump.
// Test-only.
#ifndef TESTS_BASE_TASK_SEQUENCE_MANAGER_TEST_SCHEDULER_H_
#define TESTS_BASE_TASK_SEQUENCE_MANAGER_TEST_SCHEDULER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/message_loop/message_pump.h"
#include "base/task/common/pending_task.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/time/tick_clock.h"
#include "tests/base/time/manual_tick_clock.h"

namespace base {
namespace test {

// A sequence manager bound to the calling thread without a pump, on a
// manual clock; the test plays the thread controller.
class ManualScheduler {
 public:
  ManualScheduler() {
    SequenceManagerSettings settings;
    settings.clock = &clock;
    manager = CreateUnboundSequenceManager(settings);
    manager->BindToCurrentThread();
    queue = manager->CreateTaskQueue(TaskQueueSpec("default_tq"));
  }
  ~ManualScheduler() {
    queue = nullptr;
    manager.reset();
  }

  scoped_refptr<TaskQueue> CreateQueue(const char* name) {
    return manager->CreateTaskQueue(TaskQueueSpec(name));
  }

  // Runs every task that may run at the current time; answers how many ran.
  size_t RunUntilIdle() {
    size_t ran = 0;
    while (PendingTask* task = manager->TakeTask()) {
      task->task.Run();
      manager->DidRunTask();
      ++ran;
    }
    return ran;
  }

  // The scheduler's answer to "how long may the thread sleep".
  TimeDelta DelayTillNextTask() {
    LazyNow lazy_now(&clock);
    return manager->DelayTillNextTask(&lazy_now);
  }

  // Runs everything, jumping the clock to each next delayed task.
  void FastForwardUntilNoTasksRemain() {
    for (;;) {
      RunUntilIdle();
      const TimeDelta delay = DelayTillNextTask();
      if (delay.is_max())
        return;
      clock.Advance(delay);
    }
  }

  ManualTickClock clock;
  std::unique_ptr<SequenceManager> manager;
  scoped_refptr<TaskQueue> queue;
};

// A sequence manager on a real pump (of |type|, or |pump|) on the calling
// thread, with its default queue as the thread's task runner, ready for
// RunLoop.
class PumpedScheduler {
 public:
  explicit PumpedScheduler(MessagePumpType type = MessagePumpType::kDefault)
      : PumpedScheduler(MessagePump::Create(type)) {}
  explicit PumpedScheduler(std::unique_ptr<MessagePump> pump) {
    manager = CreateUnboundSequenceManager();
    queue = manager->CreateTaskQueue(TaskQueueSpec("default_tq"));
    manager->SetDefaultTaskRunner(queue->task_runner());
    manager->BindToMessagePump(std::move(pump));
  }
  ~PumpedScheduler() {
    queue = nullptr;
    manager.reset();
  }

  std::unique_ptr<SequenceManager> manager;
  scoped_refptr<TaskQueue> queue;
};

}  // namespace test
}  // namespace base

#endif  // TESTS_BASE_TASK_SEQUENCE_MANAGER_TEST_SCHEDULER_H_
