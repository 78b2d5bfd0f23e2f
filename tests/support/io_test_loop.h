// Test helper: the test thread as an I/O thread, running a sequence manager
// over the libevent pump so that real sockets complete on it. Test-only.
#ifndef TESTS_SUPPORT_IO_TEST_LOOP_H_
#define TESTS_SUPPORT_IO_TEST_LOOP_H_

#include <functional>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "net/base/completion_once_callback.h"
#include "net/base/net_errors.h"

namespace test_support {

// Create, use and destroy on one thread.
class IoTestLoop {
 public:
  IoTestLoop() {
    manager_ = base::CreateUnboundSequenceManager();
    queue_ = manager_->CreateTaskQueue(base::TaskQueueSpec("default_tq"));
    manager_->SetDefaultTaskRunner(queue_->task_runner());
    manager_->BindToMessagePump(base::MessagePump::Create(base::MessagePumpType::kLibevent));
  }
  ~IoTestLoop() {
    queue_ = nullptr;
    manager_.reset();
  }
  IoTestLoop(const IoTestLoop&) = delete;
  IoTestLoop& operator=(const IoTestLoop&) = delete;

  // Runs the thread's tasks and socket events until |done| answers true;
  // false when it did not within a bound that only catches hangs.
  bool RunUntil(const std::function<bool()>& done) {
    const base::MonotonicTime give_up =
        base::MonotonicTime::Now() + base::TimeDelta::FromSeconds(15);
    while (!done()) {
      if (base::MonotonicTime::Now() > give_up)
        return false;
      base::RunLoop run_loop;
      queue_->task_runner()->PostDelayedTask(
          FROM_HERE, base::BindOnce([](base::RunLoop* loop) { loop->QuitWhenIdle(); }, &run_loop),
          base::TimeDelta::FromMilliseconds(2));
      run_loop.Run();
    }
    return true;
  }

  // The result of an operation that |start| begins with the callback it is
  // given, waiting for it when it is pending.
  int Complete(const std::function<int(net::CompletionOnceCallback)>& start) {
    int result = net::ERR_IO_PENDING;
    const int rv = start(base::BindOnce([](int* out, int value) { *out = value; }, &result));
    if (rv != net::ERR_IO_PENDING)
      return rv;
    EXPECT_TRUE(RunUntil([&] { return result != net::ERR_IO_PENDING; }));
    return result;
  }

 private:
  std::unique_ptr<base::SequenceManager> manager_;
  base::scoped_refptr<base::TaskQueue> queue_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_IO_TEST_LOOP_H_
