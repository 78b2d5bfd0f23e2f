#include "base/synchronization/read_write_lock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ReadWriteLockTest, ReadersShareWritersExclude) {
  ReadWriteLock lock;
  // A second reader gets in while the first holds the lock.
  lock.ReadAcquire();
  std::thread([&] { AutoReadLock hold(lock); }).join();

  // A writer waits for the reader.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    AutoWriteLock hold(lock);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written);
  lock.Release();
  writer.join();
  EXPECT_TRUE(written);
}

TEST(ReadWriteLockTest, WritersDoNotLoseUpdatesUnderReaders) {
  ReadWriteLock lock;
  int64_t value = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        AutoWriteLock hold(lock);
        // Writers keep the value even; readers must never see it odd.
        ++value;
        ++value;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        AutoReadLock hold(lock);
        if (value % 2 != 0)
          torn = true;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(value, 40000);
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace base
