/*
 * Checks that a ThreadChecker accepts calls from the thread that built it and turns down those
 * from a second thread.
 */
#include "base/threading/thread_checker.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadCheckerTest, BoundToTheCreatingThread) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  bool on_other_thread = true;
  std::thread([&] { on_other_thread = checker.CalledOnValidThread(); }).join();
  EXPECT_FALSE(on_other_thread);
}

}  // namespace
}  // namespace base
