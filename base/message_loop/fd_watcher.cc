/*
 * Tears down a descriptor's libevent registration, on request or from the destructor.
 */
#include "base/message_loop/fd_watcher.h"

#include <event2/event.h>

#include "base/logging.h"

namespace base {

FdWatcher::FdWatcher(const Location& from_here) : created_from_(from_here) {}

FdWatcher::~FdWatcher() {
  if (event_)
    CHECK(StopWatchingFileDescriptor())
        << "could not stop watching, watcher made at " << created_from_.ToString();
  if (was_destroyed_)
    *was_destroyed_ = true;
}

bool FdWatcher::StopWatchingFileDescriptor() {
  // Taking the event out first leaves event_ null, so a repeated call returns true and cannot free
  // it twice.
  event* e = ReleaseEvent();
  if (!e)
    return true;
  const int rv = event_del(e);
  pump_ = nullptr;
  delegate_ = nullptr;
  event_free(e);
  return rv == 0;
}

event* FdWatcher::ReleaseEvent() {
  event* e = event_;
  event_ = nullptr;
  return e;
}

}  // namespace base
