/*
 * Forwards Lock's operations to a pthread mutex that lives as long as the object and must be
 * unlocked when it is destroyed.
 */
#include "base/synchronization/lock.h"

namespace base {

Lock::Lock() {
  pthread_mutex_init(&mutex_, nullptr);
}

Lock::~Lock() {
  pthread_mutex_destroy(&mutex_);
}

void Lock::Acquire() {
  pthread_mutex_lock(&mutex_);
}

void Lock::Release() {
  pthread_mutex_unlock(&mutex_);
}

}  // namespace base
