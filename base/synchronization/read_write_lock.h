// A reader-writer lock: many readers or one writer.
#ifndef BASE_SYNCHRONIZATION_READ_WRITE_LOCK_H_
#define BASE_SYNCHRONIZATION_READ_WRITE_LOCK_H_

#include <pthread.h>

namespace base {

// Any thread may use it. Not recursive: a thread holding it (in either mode)
// must not acquire it again. Release ends either mode. Errors of the
// underlying calls are not reported (they only signal misuse).
class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ~ReadWriteLock();

  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void ReadAcquire();
  void WriteAcquire();
  void Release();

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Holds |lock| for reading for the lifetime of the scope.
class AutoReadLock {
 public:
  explicit AutoReadLock(ReadWriteLock& lock) : lock_(lock) { lock_.ReadAcquire(); }
  ~AutoReadLock() { lock_.Release(); }
  AutoReadLock(const AutoReadLock&) = delete;
  AutoReadLock& operator=(const AutoReadLock&) = delete;

 private:
  ReadWriteLock& lock_;
};

// Holds |lock| for writing for the lifetime of the scope.
class AutoWriteLock {
 public:
  explicit AutoWriteLock(ReadWriteLock& lock) : lock_(lock) { lock_.WriteAcquire(); }
  ~AutoWriteLock() { lock_.Release(); }
  AutoWriteLock(const AutoWriteLock&) = delete;
  AutoWriteLock& operator=(const AutoWriteLock&) = delete;

 private:
  ReadWriteLock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_READ_WRITE_LOCK_H_
