#include "mirava_base/core/repeating_timer.h"

#include <utility>

namespace mirava {

// static
std::shared_ptr<RepeatingTimer> RepeatingTimer::Create(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<RepeatingTimer>(new RepeatingTimer(std::move(queue)));
}

// static
std::shared_ptr<DispatchQueue> RepeatingTimer::DefaultDispatchQueue() {
  return GetMainDispatchQueue();
}

RepeatingTimer::RepeatingTimer(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

void RepeatingTimer::Start(const base::Location& posted_from,
                           int64_t interval_us,
                           base::RepeatableClosure task) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true))
    return;
  // The new chain's generation, taken here rather than in the set-up, so
  // that an old tick still waiting in the queue is stale from now on.
  const int32_t generation = generation_.fetch_add(1) + 1;
  std::weak_ptr<RepeatingTimer> weak_self = weak_from_this();
  queue_->PostTask(posted_from,
                   base::BindOnce(
                       [](std::weak_ptr<RepeatingTimer> weak_timer, base::Location site,
                          int64_t interval, base::RepeatableClosure timer_task,
                          int32_t chain) {
                         if (std::shared_ptr<RepeatingTimer> timer = weak_timer.lock())
                           timer->SetUp(site, interval, std::move(timer_task), chain);
                       },
                       std::move(weak_self), posted_from, interval_us, std::move(task),
                       generation));
}

void RepeatingTimer::Stop() {
  running_.store(false);
}

void RepeatingTimer::SetUp(const base::Location& posted_from,
                           int64_t interval_us,
                           base::RepeatableClosure task,
                           int32_t generation) {
  // A set-up overtaken by a later start (stopped and started again off the
  // queue before it ran) leaves the chain to that start's set-up.
  if (generation != generation_.load())
    return;
  posted_from_ = posted_from;
  interval_us_ = interval_us;
  task_ = std::move(task);
  if (interval_us_ <= 0)
    return;
  PostTick(generation);
}

void RepeatingTimer::PostTick(int32_t generation) {
  queue_->PostDelayedTask(
      posted_from_,
      base::BindOnce(
          [](std::weak_ptr<RepeatingTimer> weak_timer, int32_t tick_generation) {
            if (std::shared_ptr<RepeatingTimer> timer = weak_timer.lock())
              timer->Tick(tick_generation);
          },
          weak_from_this(), generation),
      interval_us_);
}

void RepeatingTimer::Tick(int32_t generation) {
  if (!running_.load() || generation != generation_.load())
    return;
  PostTick(generation);
  // A copy: the task may stop the timer or start it again with another task.
  base::RepeatableClosure task = task_;
  task.Run();
}

}  // namespace mirava
