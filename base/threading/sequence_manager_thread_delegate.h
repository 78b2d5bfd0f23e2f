// What a Thread runs: a sequence manager with the one task queue
// "default_tq", bound on the thread to a message pump made there.
#ifndef BASE_THREADING_SEQUENCE_MANAGER_THREAD_DELEGATE_H_
#define BASE_THREADING_SEQUENCE_MANAGER_THREAD_DELEGATE_H_

#include <stdint.h>

#include <memory>

#include "base/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"

namespace base {

class SequenceManager;
class SequencedTaskRunner;
class TaskQueue;
class ThreadTaskExecutor;

// Made on the creating thread: the sequence manager is created unbound there,
// so the default task runner accepts posts at once (they run once the thread
// binds). BindToCurrentThread and destruction then happen on the thread that
// runs the manager; a delegate that was never bound may be destroyed on its
// creating thread. GetDefaultTaskRunner may be called from any thread.
//
// Owns the sequence manager (and through it the pump and the queues).
class SequenceManagerThreadDelegate {
 public:
  using MessagePumpFactory = OneShotCallback<std::unique_ptr<MessagePump>()>;

  // |message_pump_factory| makes the pump on the thread, when it binds.
  SequenceManagerThreadDelegate(MessagePumpType message_pump_type,
                                MessagePumpFactory message_pump_factory);
  // Removes the thread's task executor (restoring the one before), drops the
  // default queue and destroys the sequence manager: tasks still queued are
  // destroyed unrun.
  virtual ~SequenceManagerThreadDelegate();

  SequenceManagerThreadDelegate(const SequenceManagerThreadDelegate&) = delete;
  SequenceManagerThreadDelegate& operator=(const SequenceManagerThreadDelegate&) = delete;

  // The runner of "default_tq" (a new reference).
  virtual scoped_refptr<SequencedTaskRunner> GetDefaultTaskRunner();

  // On the new thread: makes the pump (a factory that makes none is a
  // programming error that stops the process), binds the sequence manager to
  // it, which also makes the default runner the thread's current runner,
  // passes the timer slack and installs the thread's task executor.
  virtual void BindToCurrentThread(int32_t timer_slack);

 protected:
  // For delegates that make the sequence manager themselves (to configure or
  // observe its queue before the thread starts): adopts |sequence_manager|,
  // still unbound, and |default_task_queue|, one of its queues, whose runner
  // becomes the manager's default.
  SequenceManagerThreadDelegate(std::unique_ptr<SequenceManager> sequence_manager,
                                scoped_refptr<TaskQueue> default_task_queue,
                                MessagePumpFactory message_pump_factory);

 private:
  std::unique_ptr<SequenceManager> sequence_manager_;
  scoped_refptr<TaskQueue> default_task_queue_;
  MessagePumpFactory message_pump_factory_;
  std::unique_ptr<ThreadTaskExecutor> task_executor_;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCE_MANAGER_THREAD_DELEGATE_H_
