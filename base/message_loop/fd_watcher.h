// The registration of one watched file descriptor with the libevent pump.
#ifndef BASE_MESSAGE_LOOP_FD_WATCHER_H_
#define BASE_MESSAGE_LOOP_FD_WATCHER_H_

#include "base/location.h"

struct event;

namespace base {

class LibeventMessagePump;

// Told when a watched descriptor is ready; called on the pump's thread. A
// callback may stop watching, watch again, or destroy the FdWatcher.
class FdWatcherDelegate {
 public:
  virtual void OnFileCanReadWithoutBlocking(int fd) = 0;
  virtual void OnFileCanWriteWithoutBlocking(int fd) = 0;

 protected:
  virtual ~FdWatcherDelegate() = default;
};

// Owned by the object that watches the descriptor; it neither owns the
// descriptor nor the delegate. Used on the pump's thread only. Destroying it
// stops watching (a failure to remove the event then stops the process); it
// may be destroyed inside its own delegate's callback.
class FdWatcher {
 public:
  explicit FdWatcher(const Location& from_here);
  virtual ~FdWatcher();
  FdWatcher(const FdWatcher&) = delete;
  FdWatcher& operator=(const FdWatcher&) = delete;

  // Removes the registration. Answers false when libevent failed to remove
  // the event (it is freed all the same); true otherwise, also when nothing
  // was watched.
  virtual bool StopWatchingFileDescriptor();

  bool is_watching() const { return event_ != nullptr; }
  const Location& created_from() const { return created_from_; }

 private:
  friend class LibeventMessagePump;

  // Takes the libevent event out of this watcher; the caller owns it.
  event* ReleaseEvent();

  const Location created_from_;
  event* event_ = nullptr;  // owned
  LibeventMessagePump* pump_ = nullptr;
  FdWatcherDelegate* delegate_ = nullptr;
  // Set while a read-and-write notification runs, so that the second
  // callback is skipped when the first one destroyed this watcher.
  bool* was_destroyed_ = nullptr;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_FD_WATCHER_H_
