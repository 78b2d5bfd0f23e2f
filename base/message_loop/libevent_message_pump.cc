#include "base/message_loop/libevent_message_pump.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/logging.h"

namespace base {

namespace {

timeval ToTimeval(TimeDelta delay) {
  const int64_t us = delay.InMicroseconds();
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

}  // namespace

LibeventMessagePump::LibeventMessagePump() : event_base_(event_base_new()) {
  // Without a base nothing can work; it only fails when memory is exhausted.
  CHECK(event_base_) << "event_base_new failed";
  CreateWakeUpPipe();
}

LibeventMessagePump::~LibeventMessagePump() {
  if (wakeup_event_) {
    event_del(wakeup_event_);
    event_free(wakeup_event_);
  }
  if (wakeup_pipe_in_ >= 0)
    close(wakeup_pipe_in_);
  if (wakeup_pipe_out_ >= 0)
    close(wakeup_pipe_out_);
  event_base_free(event_base_);
}

void LibeventMessagePump::CreateWakeUpPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    PLOG(ERROR) << "LibeventMessagePump: no wake-up pipe; polling every "
                << kPollIntervalWithoutWakeUp.InMilliseconds() << " ms";
    return;
  }
  wakeup_pipe_out_ = fds[0];
  wakeup_pipe_in_ = fds[1];
  event* e = event_new(event_base_, wakeup_pipe_out_, EV_READ | EV_PERSIST, &OnWakeUp, this);
  if (!e || event_add(e, nullptr) != 0) {
    LOG(ERROR) << "LibeventMessagePump: no wake-up event; polling every "
               << kPollIntervalWithoutWakeUp.InMilliseconds() << " ms";
    if (e)
      event_free(e);
    return;
  }
  wakeup_event_ = e;
}

void LibeventMessagePump::Run(MessagePumpDelegate* delegate) {
  const bool outer_keep_running = keep_running_;
  const bool outer_in_run = in_run_;
  keep_running_ = true;
  in_run_ = true;

  // One timer per run, set up afresh before every timed sleep.
  event* timer = event_new(event_base_, -1, 0, &OnTimer, event_base_);
  CHECK(timer) << "event_new failed";

  for (;;) {
    const MessagePumpDelegate::NextWorkInfo next = delegate->DoWork();
    if (!keep_running_)
      break;

    // Serve descriptors that are ready without blocking.
    event_base_loop(event_base_, EVLOOP_NONBLOCK);

    const bool did_io = processed_io_events_;
    processed_io_events_ = false;
    if (!keep_running_)
      break;
    if (did_io || next.is_immediate())
      continue;

    const bool more_idle_work = delegate->DoIdleWork();
    if (!keep_running_)
      break;
    if (more_idle_work)
      continue;

    TimeDelta delay = TimeDelta::Max();
    if (!next.delayed_run_time.is_max()) {
      if (next.recent_now >= next.delayed_run_time)
        continue;  // already due
      delay = next.delayed_run_time - next.recent_now;
    }
    if (!wakeup_event_ && delay > kPollIntervalWithoutWakeUp)
      delay = kPollIntervalWithoutWakeUp;

    if (delay.is_max()) {
      event_base_loop(event_base_, EVLOOP_ONCE);
    } else {
      event_assign(timer, event_base_, -1, 0, &OnTimer, event_base_);
      const timeval tv = ToTimeval(delay);
      event_add(timer, &tv);
      event_base_loop(event_base_, EVLOOP_ONCE);
      event_del(timer);
    }
    if (!keep_running_)
      break;
  }

  event_free(timer);
  in_run_ = outer_in_run;
  keep_running_ = outer_keep_running;
}

void LibeventMessagePump::Quit() {
  keep_running_ = false;
  ScheduleWork();
}

void LibeventMessagePump::ScheduleWork() {
  if (wakeup_pipe_in_ < 0)
    return;
  const char byte = 0;
  // A full pipe (EAGAIN) already guarantees a wake-up, so other failures are
  // not worth reporting either.
  while (write(wakeup_pipe_in_, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool LibeventMessagePump::WatchFileDescriptor(int fd,
                                              bool persistent,
                                              int mode,
                                              FdWatcher* controller,
                                              FdWatcherDelegate* delegate) {
  short flags = persistent ? EV_PERSIST : 0;
  if (mode & WATCH_READ)
    flags |= EV_READ;
  if (mode & WATCH_WRITE)
    flags |= EV_WRITE;

  event* e = controller->ReleaseEvent();
  if (e) {
    event_del(e);
    if (event_get_fd(e) != fd) {
      // One controller watches one descriptor. The old registration is gone
      // and so is its event.
      event_free(e);
      controller->pump_ = nullptr;
      controller->delegate_ = nullptr;
      return false;
    }
    flags |= event_get_events(e) & (EV_READ | EV_WRITE | EV_PERSIST);
    if (event_assign(e, event_base_, fd, flags, &OnLibeventNotification, controller) != 0) {
      event_free(e);
      e = nullptr;
    }
  } else {
    e = event_new(event_base_, fd, flags, &OnLibeventNotification, controller);
  }

  if (!e || event_add(e, nullptr) != 0) {
    if (e)
      event_free(e);
    controller->pump_ = nullptr;
    controller->delegate_ = nullptr;
    return false;
  }

  controller->event_ = e;
  controller->delegate_ = delegate;
  controller->pump_ = this;
  return true;
}

// static
void LibeventMessagePump::OnLibeventNotification(int fd, short flags, void* context) {
  FdWatcher* controller = static_cast<FdWatcher*>(context);
  controller->pump_->processed_io_events_ = true;

  // A callback may stop watching (clearing the delegate) or destroy the
  // controller, so both are checked before each call, on either path.
  if ((flags & (EV_READ | EV_WRITE)) == (EV_READ | EV_WRITE)) {
    // The flag is the pump's rather than a local, so a watcher that outlives
    // this call never holds the address of a finished stack frame. libevent
    // does not dispatch re-entrantly on one base, so one flag is enough.
    LibeventMessagePump* const pump = controller->pump_;
    pump->notified_watcher_destroyed_ = false;
    controller->was_destroyed_ = &pump->notified_watcher_destroyed_;
    if (controller->delegate_)
      controller->delegate_->OnFileCanWriteWithoutBlocking(fd);
    if (pump->notified_watcher_destroyed_)
      return;
    if (controller->delegate_)
      controller->delegate_->OnFileCanReadWithoutBlocking(fd);
    if (pump->notified_watcher_destroyed_)
      return;
    controller->was_destroyed_ = nullptr;
  } else if (flags & EV_WRITE) {
    if (controller->delegate_)
      controller->delegate_->OnFileCanWriteWithoutBlocking(fd);
  } else if (flags & EV_READ) {
    if (controller->delegate_)
      controller->delegate_->OnFileCanReadWithoutBlocking(fd);
  }
}

// static
void LibeventMessagePump::OnWakeUp(int fd, short /*flags*/, void* context) {
  LibeventMessagePump* pump = static_cast<LibeventMessagePump*>(context);
  char byte;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  pump->processed_io_events_ = true;
  event_base_loopbreak(pump->event_base_);
}

// static
void LibeventMessagePump::OnTimer(int /*fd*/, short /*flags*/, void* context) {
  event_base_loopbreak(static_cast<event_base*>(context));
}

}  // namespace base
