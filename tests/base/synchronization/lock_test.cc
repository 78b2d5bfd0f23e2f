#include "base/synchronization/lock.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(LockTest, AutoLockExcludesOtherThreads) {
  Lock lock;
  // Read-modify-write in two steps, so a missing exclusion loses updates.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AutoLock hold(lock);
        const int64_t seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(counter, 80000);

  lock.Acquire();
  lock.Release();
}

}  // namespace
}  // namespace base
