/*
 * Answers time questions from the tick clock of the sequence manager it is registered with, so
 * registration must come before CreateLazyNow or Now. The delay until the next task comes from the
 * run time that the TimeDomain base reports.
 */
#include "base/task/sequence_manager/real_time_domain.h"

#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/time/tick_clock.h"

namespace base {

RealTimeDomain::RealTimeDomain() = default;
RealTimeDomain::~RealTimeDomain() = default;

void RealTimeDomain::OnRegisterWithSequenceManager(SequenceManager* sequence_manager) {
  TimeDomain::OnRegisterWithSequenceManager(sequence_manager);
  clock_ = sequence_manager->GetTickClock();
}

LazyNow RealTimeDomain::CreateLazyNow() const {
  DCHECK(clock_);
  return LazyNow(clock_);
}

MonotonicTime RealTimeDomain::Now() const {
  DCHECK(clock_);
  return clock_->NowTicks();
}

std::optional<TimeDelta> RealTimeDomain::DelayTillNextTask(LazyNow* lazy_now) {
  const std::optional<MonotonicTime> next_run_time = NextScheduledRunTime();
  if (!next_run_time)
    return std::nullopt;
  const MonotonicTime now = lazy_now->Now();
  // An overdue task gives zero, not a negative delay: with now at 130 ms, a run time of 100 ms
  // answers 0 and one of 150 ms answers 20 ms.
  if (now >= *next_run_time)
    return TimeDelta();
  return *next_run_time - now;
}

bool RealTimeDomain::MaybeFastForwardToNextTask(bool /*quit_when_idle_requested*/) {
  return false;
}

const char* RealTimeDomain::GetName() const {
  return "RealTimeDomain";
}

}  // namespace base
