/*
 * Keeps a heap with one entry per queue that has a delayed wake-up, and turns a change of the
 * earliest time into a request to the sequence manager. Queues report through
 * SetNextWakeUpForQueue, and the heap writes each entry's position back into its queue, so an
 * entry can later be re-keyed or erased without a search. Once time has passed,
 * MoveReadyDelayedTasksToWorkQueues calls the due queues, whose new wake-ups come back the same
 * way. Registration must come first, because requests go through the manager pointer, which is
 * null until then.
 */
#include "base/task/sequence_manager/time_domain.h"

#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base {

using sequence_manager_internal::kNotInHeap;

bool TimeDomain::WakeUpLess::operator()(const ScheduledWakeUp& a, const ScheduledWakeUp& b) const {
  if (a.wake_up.time != b.wake_up.time)
    return a.wake_up.time < b.wake_up.time;
  if (a.wake_up.sequence_num != b.wake_up.sequence_num)
    return a.wake_up.sequence_num < b.wake_up.sequence_num;
  return static_cast<int32_t>(a.resolution) < static_cast<int32_t>(b.resolution);
}

void TimeDomain::SetPosition::operator()(const ScheduledWakeUp& entry, int64_t position) const {
  entry.queue->set_wake_up_heap_position(position);
}

TimeDomain::TimeDomain() : associated_thread_(AssociatedThreadId::CreateUnbound()) {
  delayed_wake_up_queue_.reserve(4);
}

TimeDomain::~TimeDomain() = default;

void TimeDomain::OnRegisterWithSequenceManager(SequenceManager* sequence_manager) {
  DCHECK(sequence_manager);
  DCHECK(!sequence_manager_);
  sequence_manager_ = sequence_manager;
  associated_thread_ = sequence_manager->associated_thread();
}

void TimeDomain::SetNextWakeUpForQueue(TaskQueueImpl* queue,
                                       std::optional<DelayedWakeUp> wake_up,
                                       WakeUpResolution resolution,
                                       LazyNow* lazy_now) {
  DCHECK(queue->GetTimeDomain() == this);
  const int64_t position = queue->wake_up_heap_position();
  const std::optional<MonotonicTime> previous_time = NextScheduledRunTime();

  // Read the old resolution now: the heap change below overwrites or removes the entry that holds
  // it.
  std::optional<WakeUpResolution> previous_resolution;
  if (position != kNotInHeap)
    previous_resolution = delayed_wake_up_queue_.at(static_cast<size_t>(position)).resolution;

  if (wake_up) {
    const ScheduledWakeUp entry{*wake_up, resolution, queue};
    if (position != kNotInHeap)
      delayed_wake_up_queue_.ChangeKey(static_cast<size_t>(position), entry);
    else
      delayed_wake_up_queue_.insert(entry);
  } else if (position != kNotInHeap) {
    delayed_wake_up_queue_.erase(static_cast<size_t>(position));
  }

  const std::optional<MonotonicTime> next_time = NextScheduledRunTime();

  // Taking the old entry out of the count and then adding the new one covers every case: high to
  // high nets zero, low to high adds one, removing a high entry subtracts one.
  if (previous_resolution == WakeUpResolution::kHigh)
    --pending_high_res_wake_up_count_;
  if (wake_up && resolution == WakeUpResolution::kHigh)
    ++pending_high_res_wake_up_count_;
  DCHECK(pending_high_res_wake_up_count_ >= 0);

  // With queues due at 10 and 20, moving the second to 30 leaves the earliest at 10 and asks for
  // nothing; moving the first to 25 instead makes it 20 and asks again.
  if (next_time == previous_time)
    return;
  if (!next_time) {
    // Cancels the wake-up asked for earlier.
    SetNextDelayedDoWork(lazy_now, MonotonicTime::Max());
    return;
  }
  if (*next_time <= lazy_now->Now())
    RequestDoWork();
  else
    SetNextDelayedDoWork(lazy_now, *next_time);
}

// The resolution passed here has no effect, since it is only used along with a wake-up. A queue
// without an entry changes nothing and causes no request.
void TimeDomain::UnregisterQueue(TaskQueueImpl* queue) {
  LazyNow lazy_now = CreateLazyNow();
  SetNextWakeUpForQueue(queue, std::nullopt, WakeUpResolution::kLow, &lazy_now);
}

void TimeDomain::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  // Each queue re-keys or erases its own entry while moving its tasks, so
  // the loop ends once the top is in the future.
  while (!delayed_wake_up_queue_.empty() &&
         delayed_wake_up_queue_.top().wake_up.time <= lazy_now->Now()) {
    // Copy the pointer out first, because the call changes the heap and with it the top entry.
    TaskQueueImpl* queue = delayed_wake_up_queue_.top().queue;
    queue->MoveReadyDelayedTasksToWorkQueue(lazy_now);
  }
}

std::optional<MonotonicTime> TimeDomain::NextScheduledRunTime() const {
  if (delayed_wake_up_queue_.empty())
    return std::nullopt;
  return delayed_wake_up_queue_.top().wake_up.time;
}

void TimeDomain::SetNextDelayedDoWork(LazyNow* lazy_now, MonotonicTime run_time) {
  sequence_manager_->SetNextDelayedDoWork(lazy_now, run_time);
}

void TimeDomain::RequestDoWork() {
  sequence_manager_->ScheduleWork();
}

}  // namespace base
