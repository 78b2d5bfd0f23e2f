// The I/O side of the current thread's scheduler: descriptor watching on a
// thread that runs the libevent pump.
//
// Departures from the documented behaviour:
// - Misuse stops. Described: Get without a sequence manager and
//   WatchFileDescriptor on a thread without a libevent pump are preconditions.
//   Here both stop the process. Why: they are programming errors that would
//   otherwise crash on a null pump.
#ifndef BASE_MESSAGE_LOOP_CURRENT_IO_CONTEXT_H_
#define BASE_MESSAGE_LOOP_CURRENT_IO_CONTEXT_H_

#include "base/message_loop/fd_watcher.h"

namespace base {

class SequenceManager;

// A view of the calling thread's sequence manager; obtain it with Get() on
// the thread that runs the manager, use it there and do not keep it beyond
// the manager's life.
class CurrentIoContext {
 public:
  // The calling thread's context. A thread without a bound sequence manager
  // has none: calling Get() there is a programming error that stops the
  // process (ask IsSet() first when unsure).
  static CurrentIoContext Get();
  static bool IsSet();

  // LibeventMessagePump::WatchFileDescriptor on the thread's pump, with the
  // same arguments and answer. The thread must run the libevent pump
  // (MessagePumpType::kLibevent); otherwise the process stops.
  bool WatchFileDescriptor(int fd,
                           bool persistent,
                           int mode,
                           FdWatcher* controller,
                           FdWatcherDelegate* delegate);

  // From now on the sequence manager stamps every task it queues with its
  // queue time.
  void SetAddQueueTimeToTasks(bool enable);

 private:
  explicit CurrentIoContext(SequenceManager* sequence_manager)
      : sequence_manager_(sequence_manager) {}

  SequenceManager* const sequence_manager_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_CURRENT_IO_CONTEXT_H_
