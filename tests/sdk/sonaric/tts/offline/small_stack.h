// Test helper: runs a function on a thread with a stack of a given size, as
// the C libraries with small default thread stacks give one.
#ifndef TESTS_SDK_SONARIC_TTS_OFFLINE_SMALL_STACK_H_
#define TESTS_SDK_SONARIC_TTS_OFFLINE_SMALL_STACK_H_

#include <pthread.h>
#include <stddef.h>

#include <functional>

#include "gtest/gtest.h"

namespace offline_test {

// Runs |body| on a new thread whose stack is |stack_bytes| long and waits
// for it. A body that needs more stack crashes the test program.
inline void RunOnStack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(0, pthread_attr_init(&attributes));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, stack_bytes));
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(0, created);
  ASSERT_EQ(0, pthread_join(thread, nullptr));
}

}  // namespace offline_test

#endif  // TESTS_SDK_SONARIC_TTS_OFFLINE_SMALL_STACK_H_
