// The pump of threads that also wait for file descriptors.
#ifndef BASE_MESSAGE_LOOP_LIBEVENT_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_LIBEVENT_MESSAGE_PUMP_H_

#include "base/message_loop/fd_watcher.h"
#include "base/message_loop/message_pump.h"

struct event;
struct event_base;

namespace base {

// Sleeps in a libevent loop; other threads wake it by writing a byte to a
// non-blocking pipe that the loop watches.
//
// Threads: ScheduleWork from any thread; Run, Quit and WatchFileDescriptor on
// the thread that runs the pump, where the watchers' delegates are called
// too. Every FdWatcher must stop watching (or be destroyed) before the pump
// is destroyed.
//
// When the wake-up pipe cannot be created (descriptor exhaustion), the
// failure is logged and the pump never sleeps longer than
// kPollIntervalWithoutWakeUp, so posted work is still found.
class LibeventMessagePump : public MessagePump {
 public:
  // Only the two low bits are used.
  enum WatchMode {
    WATCH_READ = 1,
    WATCH_WRITE = 2,
    WATCH_READ_WRITE = WATCH_READ | WATCH_WRITE,
  };

  static constexpr TimeDelta kPollIntervalWithoutWakeUp = TimeDelta::FromMilliseconds(10);

  LibeventMessagePump();
  ~LibeventMessagePump() override;
  LibeventMessagePump(const LibeventMessagePump&) = delete;
  LibeventMessagePump& operator=(const LibeventMessagePump&) = delete;

  void Run(MessagePumpDelegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;

  // Starts calling |delegate| when |fd| becomes readable and/or writable, as
  // |mode| says; with |persistent| false only for the first readiness.
  // |controller| (owned by the caller) then holds the registration. Watching
  // again with the same controller and descriptor adds to what is watched
  // (read, then write, watches both; a persistent watch stays persistent).
  // Answers false, leaving |controller| not watching, when |controller|
  // already watches another descriptor or libevent refuses the descriptor.
  bool WatchFileDescriptor(int fd,
                           bool persistent,
                           int mode,
                           FdWatcher* controller,
                           FdWatcherDelegate* delegate);

  // Whether other threads can wake the pump (false after a pipe failure).
  bool has_wake_up_pipe() const { return wakeup_event_ != nullptr; }

 private:
  friend class FdWatcher;

  // libevent callbacks; |context| is the FdWatcher or this pump.
  static void OnLibeventNotification(int fd, short flags, void* context);
  static void OnWakeUp(int fd, short flags, void* context);
  static void OnTimer(int fd, short flags, void* context);

  void CreateWakeUpPipe();

  // Touched only on the pump's thread.
  bool keep_running_ = true;
  bool in_run_ = false;
  bool processed_io_events_ = false;
  // Set by the destructor of the watcher whose read-and-write notification
  // runs (through its was_destroyed_), so the second callback is skipped.
  bool notified_watcher_destroyed_ = false;

  event_base* event_base_ = nullptr;
  int wakeup_pipe_in_ = -1;   // write end; written by any thread
  int wakeup_pipe_out_ = -1;  // read end
  event* wakeup_event_ = nullptr;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_LIBEVENT_MESSAGE_PUMP_H_
