// The pump of threads that wait for nothing but tasks.
#ifndef BASE_MESSAGE_LOOP_DEFAULT_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_DEFAULT_MESSAGE_PUMP_H_

#include "base/message_loop/message_pump.h"
#include "base/synchronization/sync_event.h"

namespace base {

// Sleeps on an automatic-reset event between passes. Threads as MessagePump:
// ScheduleWork from any thread, the rest on the running thread.
class DefaultMessagePump : public MessagePump {
 public:
  DefaultMessagePump();
  ~DefaultMessagePump() override;
  DefaultMessagePump(const DefaultMessagePump&) = delete;
  DefaultMessagePump& operator=(const DefaultMessagePump&) = delete;

  void Run(MessagePumpDelegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;

 private:
  // Touched only on the running thread; saved and restored around nested runs.
  bool keep_running_ = true;
  SyncEvent event_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_DEFAULT_MESSAGE_PUMP_H_
