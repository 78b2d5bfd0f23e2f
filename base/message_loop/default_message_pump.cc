/*
 * Alternates between the delegate's work and its idle work, and sleeps on the event only when
 * neither reports more to do.
 */
#include "base/message_loop/default_message_pump.h"

namespace base {

DefaultMessagePump::DefaultMessagePump()
    : event_(SyncEvent::ResetPolicy::kAutomatic, SyncEvent::InitialState::kNotSignaled) {}

DefaultMessagePump::~DefaultMessagePump() = default;

void DefaultMessagePump::Run(MessagePumpDelegate* delegate) {
  // A nested run's Quit() clears the shared flag; restoring this value lets the outer loop go on.
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;

  for (;;) {
    const MessagePumpDelegate::NextWorkInfo next = delegate->DoWork();
    if (!keep_running_)
      break;
    if (next.is_immediate())
      continue;

    const bool more_idle_work = delegate->DoIdleWork();
    if (!keep_running_)
      break;
    if (more_idle_work)
      continue;

    // A ScheduleWork() that came after DoWork() left the event signalled, so the wait returns at
    // once.
    if (next.delayed_run_time.is_max()) {
      event_.Wait();
    } else {
      // A zero or negative wait only consumes a pending signal.
      event_.TimedWait(next.delayed_run_time - next.recent_now);
    }
  }

  keep_running_ = outer_keep_running;
}

void DefaultMessagePump::Quit() {
  keep_running_ = false;
}

void DefaultMessagePump::ScheduleWork() {
  event_.Signal();
}

}  // namespace base
