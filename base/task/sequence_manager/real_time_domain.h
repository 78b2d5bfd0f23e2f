// The time domain that reads the sequence manager's clock.
#ifndef BASE_TASK_SEQUENCE_MANAGER_REAL_TIME_DOMAIN_H_
#define BASE_TASK_SEQUENCE_MANAGER_REAL_TIME_DOMAIN_H_

#include "base/task/sequence_manager/time_domain.h"

namespace base {

class TickClock;

// Each sequence manager creates, owns and registers one; every task queue of
// this system uses it. Threads as TimeDomain; the clock is taken from the
// manager at registration and must be callable from any thread.
class RealTimeDomain : public TimeDomain {
 public:
  RealTimeDomain();
  ~RealTimeDomain() override;

  LazyNow CreateLazyNow() const override;
  MonotonicTime Now() const override;
  std::optional<TimeDelta> DelayTillNextTask(LazyNow* lazy_now) override;
  // Real time never jumps: always false.
  bool MaybeFastForwardToNextTask(bool quit_when_idle_requested) override;
  const char* GetName() const override;
  // Also takes the manager's clock.
  void OnRegisterWithSequenceManager(SequenceManager* sequence_manager) override;

 private:
  const TickClock* clock_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_REAL_TIME_DOMAIN_H_
