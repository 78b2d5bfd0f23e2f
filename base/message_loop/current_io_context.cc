/*
 * Forwards descriptor watching and queue-time stamping to the sequence manager bound to the
 * calling thread, which Get() looks up afresh on each call and the context holds only as a raw
 * pointer.
 */
#include "base/message_loop/current_io_context.h"

#include "base/logging.h"
#include "base/message_loop/libevent_message_pump.h"
#include "base/task/sequence_manager/sequence_manager.h"

namespace base {

// static
CurrentIoContext CurrentIoContext::Get() {
  SequenceManager* sequence_manager = SequenceManager::GetCurrent();
  CHECK(sequence_manager) << "no sequence manager runs on this thread";
  return CurrentIoContext(sequence_manager);
}

// static
bool CurrentIoContext::IsSet() {
  return SequenceManager::GetCurrent() != nullptr;
}

bool CurrentIoContext::WatchFileDescriptor(int fd,
                                           bool persistent,
                                           int mode,
                                           FdWatcher* controller,
                                           FdWatcherDelegate* delegate) {
  // The cast yields null for a null pump as well as for a pump of another type, so the one check
  // below covers both before the call through it.
  auto* pump = dynamic_cast<LibeventMessagePump*>(sequence_manager_->GetMessagePump());
  CHECK(pump) << "watching a descriptor needs a thread with the libevent pump";
  return pump->WatchFileDescriptor(fd, persistent, mode, controller, delegate);
}

void CurrentIoContext::SetAddQueueTimeToTasks(bool enable) {
  sequence_manager_->SetAddQueueTimeToTasks(enable);
}

}  // namespace base
