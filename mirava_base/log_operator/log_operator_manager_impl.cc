/*
 * Routes a submission in two stages: it first moves to the runner's sequence if it is elsewhere,
 * then finds or creates the operator of its name and submits to that. A posted submission enters
 * Submit again from the top. The lock guards the runner and the operator map, and is released
 * before posting and before the operator runs.
 */
#include "mirava_base/log_operator/log_operator_manager_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"

namespace mirava {

// static
LogOperatorManagerImpl* LogOperatorManagerImpl::GetInstance() {
  static LogOperatorManagerImpl* const instance = new LogOperatorManagerImpl();  // never freed
  return instance;
}

LogOperatorManagerImpl::LogOperatorManagerImpl(const LogOperatorTiming& timing) : timing_(timing) {}

LogOperatorManagerImpl::~LogOperatorManagerImpl() = default;

void LogOperatorManagerImpl::SetTaskRunner(base::scoped_refptr<base::SequencedTaskRunner> runner) {
  base::AutoLock hold(lock_);
  runner_ = std::move(runner);
}

void LogOperatorManagerImpl::Submit(const std::string& name,
                                    int level,
                                    bool coalesce,
                                    const LogOperatorItem& item,
                                    const LogOperatorTarget& target,
                                    const LogOperatorCallback& callback) {
  // This reference keeps the runner usable after the lock is released, even if SetTaskRunner
  // replaces it meanwhile.
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  {
    base::AutoLock hold(lock_);
    runner = runner_;
  }
  if (runner && !runner->RunsTasksInCurrentSequence()) {
    // A fixed site, as the log setting's are: the same in every build.
    runner->PostTask(base::Location("log_operator_manager_impl", 188),
                     base::BindOnce(&LogOperatorManagerImpl::Submit, this, name, level, coalesce,
                                    item, target, callback));
    return;
  }

  // Holding a reference keeps the operator alive through its Submit, even if another name's
  // insertion evicts it.
  RefPtr<LogOperator> log_operator;
  {
    base::AutoLock hold(lock_);
    if (RefPtr<LogOperator>* found = operators_.Get(name)) {
      log_operator = *found;
    } else {
      // Evicting here, on the runner, keeps coalescing operators on the
      // sequence they belong to.
      log_operator = operators_.Insert(name, base::MakeRefCounted<LogOperator>(runner_, timing_));
    }
  }
  // Called without the manager lock because a direct delivery runs the callback right here, and
  // that callback may submit under another name.
  log_operator->Submit(level, coalesce, item, target, callback);
}

}  // namespace mirava
