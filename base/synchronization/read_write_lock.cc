/*
 * Forwards to one pthread read-write lock; Release takes no mode because pthread_rwlock_unlock
 * ends whichever hold the calling thread has.
 */
#include "base/synchronization/read_write_lock.h"

namespace base {

ReadWriteLock::~ReadWriteLock() {
  pthread_rwlock_destroy(&lock_);
}

void ReadWriteLock::ReadAcquire() {
  pthread_rwlock_rdlock(&lock_);
}

void ReadWriteLock::WriteAcquire() {
  pthread_rwlock_wrlock(&lock_);
}

void ReadWriteLock::Release() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace base
