// The pump of threads that also wait for file descriptors.
//
// Departures from the documented behaviour:
// - Callbacks that destroy or stop their watcher. Described: for read and write
//   the handler calls the write callback, then (unless the controller was
//   destroyed) the read callback and clears the destroyed pointer; the
//   write-only case calls the delegate unchecked. Here the delegate is checked
//   before every call and the destroyed flag after the read call too. Why: a
//   read callback that destroys its controller was followed by a write into the
//   freed controller, and one that stops watching (or a watch without a
//   delegate) by a call through a null delegate.
// - Destroyed flag. Described: the controller's destroyed pointer is set to a
//   local flag of the handler. Here the flag is a member of the pump. Why: a
//   watcher that survives the call must not keep the address of a dead stack
//   frame; within one event base dispatch is not re-entrant, so one flag
//   serves.
// - Refused controller. Described: a controller refused for another descriptor
//   has its event taken out and answers false. Here its event is also freed and
//   its pump and delegate cleared. Why: the event was leaked.
// - Setup stops. Described: event_base_new and event_new failures are not
//   described. Here both stop the process. Why: they fail only without memory,
//   which the piece treats as fatal.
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
