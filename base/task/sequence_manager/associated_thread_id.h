// The identity of the thread that a sequence manager, its thread controller,
// its task queues and its time domains are bound to.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
#define BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_

#include <pthread.h>

#include <atomic>

#include "base/logging.h"
#include "base/memory/ref_counted.h"

namespace base {

// Shared (reference-counted) by everything that belongs to one scheduler, so
// that binding the scheduler to its thread binds all of them at once. Created
// unbound on any thread; bound once, on the thread that will run the tasks.
// The queries may be asked on any thread: a thread that is not the bound one
// reads "not bound to me" whether or not the binding is visible to it yet.
class AssociatedThreadId : public RefCountedThreadSafe<AssociatedThreadId> {
 public:
  static scoped_refptr<AssociatedThreadId> CreateUnbound() {
    return scoped_refptr<AssociatedThreadId>(new AssociatedThreadId());
  }
  static scoped_refptr<AssociatedThreadId> CreateBound() {
    scoped_refptr<AssociatedThreadId> id = CreateUnbound();
    id->BindToCurrentThread();
    return id;
  }

  AssociatedThreadId(const AssociatedThreadId&) = delete;
  AssociatedThreadId& operator=(const AssociatedThreadId&) = delete;

  // Records the calling thread. A scheduler runs on one thread for its whole
  // life: binding again from the same thread does nothing, from another one
  // stops the process.
  void BindToCurrentThread() {
    if (IsBound()) {
      CHECK(IsBoundToCurrentThread()) << "scheduler bound to a second thread";
      return;
    }
    thread_ = pthread_self();
    bound_.store(true, std::memory_order_release);
  }

  bool IsBound() const { return bound_.load(std::memory_order_acquire); }

  bool IsBoundToCurrentThread() const {
    return IsBound() && pthread_equal(thread_, pthread_self()) != 0;
  }

 private:
  friend class RefCountedThreadSafe<AssociatedThreadId>;
  AssociatedThreadId() = default;
  ~AssociatedThreadId() = default;

  // Written before |bound_| is published; read only after |bound_| is seen.
  pthread_t thread_{};
  std::atomic<bool> bound_{false};
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
