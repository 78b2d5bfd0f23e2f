// FrequencyLimiter: coalesces a stream of items into at most one delivery per
// interval, always delivering the latest item.
#ifndef MIRAVA_BASE_CORE_FREQUENCY_LIMITER_H_
#define MIRAVA_BASE_CORE_FREQUENCY_LIMITER_H_

#include <stdint.h>

#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "base/timer/one_shot_timer.h"
#include "mirava_base/core/internal/current_task_runner.h"

namespace mirava {

// The first item of an interval opens it; items during it only replace the
// latest one; when it ends the latest item is delivered once. With |leading|
// the first item of an interval is also delivered at once (a lone item is
// then delivered only once). With |restart_on_every_call| every item restarts
// the interval, so the delivery comes one interval after the last item.
//
// Item: a copyable value; the limiter keeps a copy of the latest one.
//
// Stop ends an open interval without its trailing delivery and restarts the
// count; the next item opens a new interval as from idle.
//
// Departures from the documented behaviour:
// - Nothing scheduled. Described: the task that PostOn posts always stops
//   and restarts the interval timer, and the timer's end always delivers.
//   Here both do nothing once no interval is open any more. Why: with
//   restart on every call, an interval can end between an item's PostOn and
//   that task (the item is then delivered by that end); the late restart
//   opened an interval no item asked for, and its end delivered the same
//   item a second time. Stop relies on the same check.
// - Empty callback. Described: the leading delivery calls the callback
//   (only the trailing one says "when set"). Here an empty callback is not
//   called on the leading edge either. Why: running an empty callback stops
//   the process.
// - No current runner. Described: construction with use-current-runner
//   takes CurrentDispatchQueue, which stops the process on a thread without
//   a runner. Here the limiter then has no runner and only stores items.
//   Why: a limiter made on such a thread stopped the process.
//
// Threads: Post, PostOn, Request and Stop may be called on any thread.
// Deliveries and the interval timer run on the runner, whose tasks must run
// with a current sequence (every thread of this system has one). Destroy the
// limiter on that runner's sequence; destruction cancels a pending trailing
// delivery. All posts of one limiter should name the same runner: the timer
// belongs to the sequence it was last started on.
template <typename Item>
class FrequencyLimiter {
 public:
  using Callback = base::RepeatableCallback<void(const Item&)>;

  // |callback| may be empty (items are then only counted). Without a runner
  // and with |use_current_runner| the calling thread's runner is used; a
  // limiter without any runner only stores items.
  FrequencyLimiter(int64_t interval_ms,
                   Callback callback,
                   base::scoped_refptr<base::TaskRunner> runner,
                   bool leading,
                   bool restart_on_every_call,
                   bool use_current_runner)
      : interval_ms_(interval_ms),
        callback_(std::move(callback)),
        runner_(runner || !use_current_runner ? std::move(runner)
                                              : core_internal::CurrentTaskRunnerOrNull()),
        leading_(leading),
        restart_on_every_call_(restart_on_every_call) {}

  FrequencyLimiter(const FrequencyLimiter&) = delete;
  FrequencyLimiter& operator=(const FrequencyLimiter&) = delete;

  void Post(const Item& item) { PostOn(item, runner_); }
  // The same as PostOn.
  void Request(const Item& item, const base::scoped_refptr<base::TaskRunner>& runner) {
    PostOn(item, runner);
  }

  // Ends the open interval, if any, without delivering; the latest item
  // stays. A delivery already posted to another runner still runs.
  void Stop() {
    {
      base::AutoLock hold(lock_);
      scheduled_ = false;
      calls_ = 0;
    }
    // The timer belongs to the runner's sequence; elsewhere its expiry is
    // made harmless by |scheduled_| and the timer is stopped there.
    const base::scoped_refptr<base::TaskRunner> current = core_internal::CurrentTaskRunnerOrNull();
    if (current && current == runner_) {
      StopTimerIfIdle();
    } else if (runner_) {
      runner_->PostTask(FROM_HERE,
                        base::BindMethodToWeakReceiver(&FrequencyLimiter::StopTimerIfIdle,
                                                       weak_factory_.GetWeakPtr()));
    }
  }

  void PostOn(const Item& item, const base::scoped_refptr<base::TaskRunner>& runner) {
    bool was_scheduled;
    {
      base::AutoLock hold(lock_);
      ++calls_;
      latest_item_.emplace(item);
      if (!runner || !(restart_on_every_call_ || !scheduled_))
        return;
      was_scheduled = scheduled_;
      scheduled_ = true;
    }

    if (leading_ && !was_scheduled && callback_) {
      const base::scoped_refptr<base::TaskRunner> current =
          core_internal::CurrentTaskRunnerOrNull();
      if (current && current == runner) {
        callback_.Run(item);
      } else {
        runner->PostTask(
            base::Location(kPostedFrom, 91),
            base::BindOnce([](const Callback& callback, const Item& copy) { callback.Run(copy); },
                           callback_, item));
      }
    }

    runner->PostTask(base::Location(kPostedFrom, 95),
                     base::BindMethodToWeakReceiver(&FrequencyLimiter::RestartTimer,
                                                    weak_factory_.GetWeakPtr()));
  }

 private:
  // Where the limiter's tasks say they were posted from: the leading delivery
  // at line 91, the timer restart at 95, the timer itself at 118.
  static constexpr char kPostedFrom[] = "../../mirava_base/frequency_limiter";

  // On the runner.
  void StopTimerIfIdle() {
    base::AutoLock hold(lock_);
    if (!scheduled_ && timer_.IsRunning())
      timer_.Stop();
  }

  // On the runner.
  void RestartTimer() {
    base::AutoLock hold(lock_);
    // The interval ended, or was stopped, since this was posted (see the
    // class comment).
    if (!scheduled_)
      return;
    if (timer_.IsRunning())
      timer_.Stop();
    timer_.Start(
        base::Location(kPostedFrom, 118), base::TimeDelta::FromMilliseconds(interval_ms_),
        base::BindMethodToWeakReceiver(&FrequencyLimiter::OnWindowEnd, weak_factory_.GetWeakPtr()));
  }

  // On the runner, when an interval ends.
  void OnWindowEnd() {
    std::optional<Item> item;
    int32_t calls;
    {
      base::AutoLock hold(lock_);
      // Stopped since the interval opened.
      if (!scheduled_)
        return;
      scheduled_ = false;
      item = latest_item_;
      calls = calls_;
      calls_ = 0;
    }
    // A lone item of a leading interval was delivered when it came.
    if (leading_ && calls == 1)
      return;
    if (callback_)
      callback_.Run(*item);
  }

  const int64_t interval_ms_;
  const Callback callback_;
  const base::scoped_refptr<base::TaskRunner> runner_;

  base::Lock lock_;
  // Guarded by |lock_|.
  base::OneShotTimer timer_;
  std::optional<Item> latest_item_;  // set by the first post
  bool scheduled_ = false;
  int32_t calls_ = 0;  // items given since the last trailing delivery

  const bool leading_;
  const bool restart_on_every_call_;
  base::WeakPtrFactory<FrequencyLimiter> weak_factory_{this};
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_FREQUENCY_LIMITER_H_
