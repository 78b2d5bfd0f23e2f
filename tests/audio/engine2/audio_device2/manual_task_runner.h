// Test helpers for the device layer: a task runner on a fake clock that the
// test drives itself, and a runner on a real thread that can be flushed.
#ifndef TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_MANUAL_TASK_RUNNER_H_
#define TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_MANUAL_TASK_RUNNER_H_

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace audio_test {

// Tasks run only inside RunUntilIdle and AdvanceBy, on the calling thread,
// in order of due time and then of posting. Posting is allowed from any
// thread.
class ManualTaskRunner : public base::SequencedTaskRunner {
 public:
  bool PostDelayedTask(const base::Location&,
                       base::OneShotClosure task,
                       base::TimeDelta delay) override {
    base::AutoLock hold(lock_);
    const int64_t due = now_us_ + std::max<int64_t>(delay.InMicroseconds(), 0);
    tasks_.push_back({due, next_sequence_++, std::move(task)});
    return true;
  }
  bool PostNonNestableDelayedTask(const base::Location& from_here,
                                  base::OneShotClosure task,
                                  base::TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return running_ == std::this_thread::get_id();
  }

  int64_t NowUs() {
    base::AutoLock hold(lock_);
    return now_us_;
  }

  // Runs every task that is due now, including those they post.
  void RunUntilIdle() { AdvanceBy(0); }

  // Moves the clock forward by |delta_us|, running due tasks at their time.
  void AdvanceBy(int64_t delta_us) {
    int64_t end;
    {
      base::AutoLock hold(lock_);
      end = now_us_ + delta_us;
    }
    for (;;) {
      base::OneShotClosure task;
      {
        base::AutoLock hold(lock_);
        auto next =
            std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
              return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
        if (next == tasks_.end() || next->due > end) {
          now_us_ = end;
          return;
        }
        now_us_ = std::max(now_us_, next->due);
        task = std::move(next->task);
        tasks_.erase(next);
      }
      running_ = std::this_thread::get_id();
      std::move(task).Run();
      running_ = std::thread::id();
    }
  }

 private:
  struct Task {
    int64_t due;
    int64_t sequence;
    base::OneShotClosure task;
  };

  base::Lock lock_;
  int64_t now_us_ = 0;
  int64_t next_sequence_ = 0;
  std::vector<Task> tasks_;
  std::thread::id running_;
};

// Hands |function| as one task to |post| (a callable taking a
// base::OneShotClosure) and waits until it has run.
template <typename Post>
void PostAndWait(Post post, std::function<void()> function) {
  base::SyncEvent done;
  post(base::BindOnce(
      [](const std::function<void()>& body, base::SyncEvent* event) {
        body();
        event->Signal();
      },
      std::move(function), &done));
  done.Wait();
}

// Runs |function| on |runner| and waits for it: every task posted there
// before has run by then.
inline void RunOn(base::SequencedTaskRunner* runner, std::function<void()> function) {
  PostAndWait([runner](base::OneShotClosure task) { runner->PostTask(FROM_HERE, std::move(task)); },
              std::move(function));
}

inline void Flush(base::SequencedTaskRunner* runner) {
  RunOn(runner, [] {});
}

}  // namespace audio_test

#endif  // TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_MANUAL_TASK_RUNNER_H_
