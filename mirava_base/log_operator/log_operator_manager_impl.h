// LogOperatorManagerImpl: hands each log-operator item to the LogOperator of
// its name (log_operator.h), which decides whether the consumer's callback
// gets it.
//
//   LogOperatorManagerImpl::GetInstance()->Submit(
//       "upload", /*level=*/3, /*coalesce=*/false, item, consumer,
//       base::BindRepeating(&Consumer::OnItem));
//
// InitializeLogging gives the manager the logging thread's runner; from then
// on every submission runs there (submissions from other threads are posted
// with copies of their arguments). Before that, submissions run on the
// caller's thread and the operators made then never coalesce.
//
// Names: at most 2000 operators are kept, least recently used evicted first;
// a name that comes back after eviction starts with fresh counters.
//
// Threads: any thread. The manager lock covers only the name lookup; each
// operator has its own lock (see LogOperator for what the callback must not
// do). Ownership: GetInstance's manager lives for the process; the manager
// shares its operators with the submissions running on them.
//
// Errors: none come back; dropped items leave no trace.
#ifndef MIRAVA_BASE_LOG_OPERATOR_LOG_OPERATOR_MANAGER_IMPL_H_
#define MIRAVA_BASE_LOG_OPERATOR_LOG_OPERATOR_MANAGER_IMPL_H_

#include <stddef.h>

#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "mirava_base/core/ref_ptr.h"
#include "mirava_base/log_operator/log_operator.h"
#include "mirava_base/logger/lru_map.h"

namespace mirava {

class LogOperatorManagerImpl {
 public:
  static constexpr size_t kMaxOperators = 2000;

  // Created on first call (thread-safe), never destroyed.
  static LogOperatorManagerImpl* GetInstance();

  // A manager of its own, for tests: |timing| is handed to every operator.
  // Its posted submissions refer to it, and its coalescing operators belong
  // to its runner: destroy it on that runner once they have run.
  explicit LogOperatorManagerImpl(const LogOperatorTiming& timing = LogOperatorTiming());
  virtual ~LogOperatorManagerImpl();

  LogOperatorManagerImpl(const LogOperatorManagerImpl&) = delete;
  LogOperatorManagerImpl& operator=(const LogOperatorManagerImpl&) = delete;

  // Gives |item| to the operator of |name| (made when missing); its callback
  // receives the items that pass, on the runner when one is set.
  virtual void Submit(const std::string& name,
                      int level,
                      bool coalesce,
                      const LogOperatorItem& item,
                      const LogOperatorTarget& target,
                      const LogOperatorCallback& callback);

  // Replaces the runner that submissions move to and that new operators
  // coalesce on; null makes submissions run on the caller's thread again.
  // Operators keep the runner they were made with, so set it once.
  virtual void SetTaskRunner(base::scoped_refptr<base::SequencedTaskRunner> runner);

 private:
  const LogOperatorTiming timing_;

  base::Lock lock_;
  // Guarded by |lock_|.
  LruMap<std::string, RefPtr<LogOperator>> operators_{kMaxOperators};
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOG_OPERATOR_LOG_OPERATOR_MANAGER_IMPL_H_
