#include "base/threading/thread_mark.h"

#include <thread>
#include <type_traits>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadMarkTest, MarksAreTaggedAndPerThread) {
  const uint16_t kMarks[] = {0, 110, 0x1234, 0xffff};
  for (uint16_t mark : kMarks) {
    std::thread thread([mark] {
      EXPECT_FALSE(IsCurrentThreadMarked());
      EXPECT_EQ(GetCurrentThreadMark(), -1);
      SetCurrentThreadMark(mark);
      EXPECT_TRUE(IsCurrentThreadMarked()) << mark;
      EXPECT_EQ(GetCurrentThreadMark(), mark);
    });
    thread.join();
  }
  // A mark is 16 bits wide, so a caller cannot reach the tag bits.
  static_assert(std::is_same_v<decltype(&SetCurrentThreadMark), void (*)(uint16_t)>);
}

}  // namespace
}  // namespace base
