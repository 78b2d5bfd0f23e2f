/*
 * Runs one repeating timer for a list of weakly held sources and, on each tick, calls those that
 * are due. AddSource starts the timer when none exists, and RemoveSource stops it when the list
 * becomes empty. OnTick copies the list under the lock and then makes two passes over the copy, so
 * OnDataProcessing has run on the due sources before OnDataProcessed is called on the first of
 * them.
 */
#include "mirava_base/statistics/status_center_data_processing_timer.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/location.h"

namespace mirava {
namespace {

bool IsDue(int64_t tick, int32_t interval_ms) {
  // Counted in units of 500 ms, rounded down: 2000 gives step 4 and so ticks 4, 8 and 12; 1300
  // gives step 2; 300 gives 0, raised to 1, which also keeps the modulo from dividing by zero.
  const int64_t step = std::max<int64_t>(1, interval_ms / 500);
  return tick % step == 0;
}

// The repeating callback holds only a weak reference, so it does not keep the object alive; the
// shared one taken here does so until OnTick returns.
void TickIfAlive(std::weak_ptr<StatusCenterDataProcessingTimer> timer) {
  if (std::shared_ptr<StatusCenterDataProcessingTimer> alive = timer.lock())
    alive->OnTick();
}

}  // namespace

// static
StatusCenterDataProcessingTimer* StatusCenterDataProcessingTimer::GetInstance() {
  static std::shared_ptr<StatusCenterDataProcessingTimer>* const instance =
      new std::shared_ptr<StatusCenterDataProcessingTimer>(Create());
  return instance->get();
}

// static
std::shared_ptr<StatusCenterDataProcessingTimer> StatusCenterDataProcessingTimer::Create(
    int64_t tick_interval_us) {
  // AddSource uses weak_from_this, which needs a shared owner, so the private constructor is
  // reached only through here.
  return std::shared_ptr<StatusCenterDataProcessingTimer>(
      new StatusCenterDataProcessingTimer(tick_interval_us));
}

StatusCenterDataProcessingTimer::StatusCenterDataProcessingTimer(int64_t tick_interval_us)
    : tick_interval_us_(tick_interval_us) {}

StatusCenterDataProcessingTimer::~StatusCenterDataProcessingTimer() {
  if (timer_)
    timer_->Stop();
}

void StatusCenterDataProcessingTimer::AddSource(std::weak_ptr<StatusSource> source,
                                                int32_t interval_ms) {
  const std::shared_ptr<StatusSource> added = source.lock();
  if (!added)
    return;
  // See RemoveSource.
  std::vector<std::shared_ptr<StatusSource>> references;
  base::AutoLock hold(lock_);
  if (!timer_) {
    timer_ = RepeatingTimer::Create(RepeatingTimer::DefaultDispatchQueue());
    timer_->Start(base::Location("status_center_data_processing_timer", 67), tick_interval_us_,
                  base::BindRepeating(&TickIfAlive, weak_from_this()));
  }
  // Compares source and interval together, so one source may be listed at both 1000 and 2000. The
  // references taken for the comparison are kept in |references|, so none of them is released
  // under the lock.
  const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    references.push_back(entry.source.lock());
    return entry.interval_ms == interval_ms && references.back() == added;
  });
  if (!known)
    entries_.push_back({std::move(source), interval_ms});
}

void StatusCenterDataProcessingTimer::RemoveSource(const StatusSource* source) {
  if (!source)
    return;
  // Declared before the lock is taken, so released after it: a source whose
  // last reference is one of these dies outside the lock (its destructor may
  // call RemoveSource).
  std::vector<std::shared_ptr<StatusSource>> references;
  base::AutoLock hold(lock_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& entry) {
                                  std::shared_ptr<StatusSource> alive = entry.source.lock();
                                  const bool remove = !alive || alive.get() == source;
                                  references.push_back(std::move(alive));
                                  return remove;
                                }),
                 entries_.end());
  if (entries_.empty() && timer_) {
    timer_->Stop();
    timer_.reset();
    tick_count_ = 0;
  }
}

void StatusCenterDataProcessingTimer::OnTick() {
  int64_t tick = 0;
  std::vector<Entry> entries;
  {
    base::AutoLock hold(lock_);
    tick = ++tick_count_;
    // Entries added or removed during the calls change entries_, not this copy, and so count from
    // the next tick.
    entries = entries_;
  }
  // The calls run without the lock: sources may add or remove sources. Each
  // pass asks again whether a source still exists, so one released during
  // another's call is not called any more.
  for (const Entry& entry : entries) {
    if (!IsDue(tick, entry.interval_ms))
      continue;
    if (std::shared_ptr<StatusSource> source = entry.source.lock())
      source->OnDataProcessing(entry.interval_ms);
  }
  for (const Entry& entry : entries) {
    if (!IsDue(tick, entry.interval_ms))
      continue;
    if (std::shared_ptr<StatusSource> source = entry.source.lock())
      source->OnDataProcessed();
  }
}

bool StatusCenterDataProcessingTimer::HasTimer() const {
  base::AutoLock hold(lock_);
  return timer_ != nullptr;
}

}  // namespace mirava
