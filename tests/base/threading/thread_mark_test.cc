#include "base/threading/thread_mark.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadMarkTest, MarksAreTaggedAndPerThread) {
  const int32_t kMarks[] = {0, 110, 0x1234, 0xffff};
  for (int32_t mark : kMarks) {
    std::thread thread([mark] {
      EXPECT_FALSE(IsCurrentThreadMarked());
      EXPECT_EQ(GetCurrentThreadMark(), -1);
      SetCurrentThreadMark(mark);
      EXPECT_TRUE(IsCurrentThreadMarked()) << mark;
      EXPECT_EQ(GetCurrentThreadMark(), mark);
    });
    thread.join();
  }
  // Only the low 16 bits are kept; the tag is not the caller's to change.
  std::thread thread([] {
    SetCurrentThreadMark(0x7abc0005);
    EXPECT_TRUE(IsCurrentThreadMarked());
    EXPECT_EQ(GetCurrentThreadMark(), 5);
  });
  thread.join();
}

}  // namespace
}  // namespace base
