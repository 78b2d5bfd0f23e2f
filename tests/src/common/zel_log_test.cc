/*
 * Checks both places a ZEL_LOG line can go: the installed delegate, or standard output when none
 * is set. Collect is the delegate, and it appends each line to the vector passed as its context.
 * The first test compares text, event and line count; the second captures standard output, where a
 * line ends with a newline.
 */
#include "src/common/zel_log.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct Line {
  int32_t event;
  std::string text;
};

void Collect(void* context, int32_t event, const char* text) {
  static_cast<std::vector<Line>*>(context)->push_back({event, text});
}

class ZelLogTest : public ::testing::Test {
 protected:
  // The context points to a vector local to the test body, so the delegate must be removed before
  // later code logs through it.
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }
};

TEST_F(ZelLogTest, TheDelegateGetsEveryLineWholeWithItsEvent) {
  std::vector<Line> lines;
  ZelSetLogDelegate(&Collect, &lines);
  // 2047 characters fit the first buffer with its terminator; 2048 and 3000
  // need the enlarged one.
  for (size_t length : {size_t{0}, size_t{2047}, size_t{2048}, size_t{3000}}) {
    const std::string body(length, 'x');
    ZEL_LOG(kZelLogAgcGainChanged, "%s", body.c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, body);
    EXPECT_EQ(lines.back().event, kZelLogAgcGainChanged);
  }
  ZEL_LOG(kZelLogPlain, "agc: pts %d ms, gain changed to %d db", 20, -3);
  EXPECT_EQ(lines.back().text, "agc: pts 20 ms, gain changed to -3 db");
  EXPECT_EQ(lines.back().event, -1);
  // Four lengths plus one formatted line: one delegate call per ZEL_LOG.
  EXPECT_EQ(lines.size(), 5u);
}

TEST_F(ZelLogTest, WithoutADelegateLinesGoToStandardOutput) {
  std::vector<Line> lines;
  for (bool keep_context : {false, true}) {
    // A null callback removes the delegate whatever the context.
    ZelSetLogDelegate(nullptr, keep_context ? &lines : nullptr);
    testing::internal::CaptureStdout();
    ZEL_LOG(kZelLogPlain, "[addr=%p] ringbuffer: data overrun state %d -> %d", nullptr, 0, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[addr=(nil)] ringbuffer: data overrun state 0 -> 1\n");
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
