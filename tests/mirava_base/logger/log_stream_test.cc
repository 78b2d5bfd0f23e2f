/*
 * Checks the text LogStream puts into the log and when filters hold it back. Each stream lives in
 * a scope or function that ends before HilogLines is searched, so the message is complete by then.
 * Repeated calls go through one source position, because the tests expect filter state to carry
 * over from one stream to the next.
 */
#include "mirava_base/logger/log_stream.h"

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/logger/throtter_filter.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using logger_test::HilogLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogStreamTest, TagsAccumulateAndTheModuleFollowsThem) {
  HilogLines lines;
  {
    LogStream stream("src/audio/io.cc", 3, "Run", 0);
    // The empty tag leaves no "[]" behind, and the later tags add to the first one instead of
    // replacing it.
    stream.SetTag({"audio_log", true}).SetTag({"audio-io", true}).SetTag({"", true});
    // The empty and null names leave "module " in place; its own trailing space is what separates
    // it from the text.
    stream.SetModule("module ").SetModule("").SetModule(nullptr);
    stream << "stream text" << static_cast<const char*>(nullptr);
  }
  EXPECT_THAT(lines.TextsWith("stream text"),
              ElementsAre("[audio_log][audio-io]module stream text"));
}

void StreamValues(bool flag, int count, bool change_filter) {
  LogStream stream("values.cc", 20, nullptr, 0);
  stream.SetChangeFilterEnabled(change_filter);
  stream << "flag=" << flag << " count=" << count;
}

TEST(LogStreamTest, StreamedNumbersFilterTheCallSite) {
  HilogLines lines;
  StreamValues(true, 1, true);
  StreamValues(true, 1, true);    // unchanged: held back
  StreamValues(false, 1, true);   // the flag changed
  StreamValues(false, -1, true);  // the count changed
  StreamValues(false, -1, true);
  StreamValues(false, -1, false);  // no descriptions: always emitted
  StreamValues(false, -1, false);
  EXPECT_THAT(lines.TextsWith("flag="),
              ElementsAre("flag=true count=1", "flag=false count=1", "flag=false count=-1",
                          "flag=false count=-1", "flag=false count=-1"));
}

TEST(LogStreamTest, ExplicitFiltersAndDisabledSeverities) {
  HilogLines lines;
  // The interval is 60000 ms, so of three streams made within a minute only the first comes
  // through. The null filter must change nothing.
  for (int i = 0; i < 3; ++i) {
    LogStream stream("explicit.cc", 1, nullptr, 0);
    stream.AddFilter(std::make_shared<ThrotterFilterDescription>(60000)).AddFilter(nullptr);
    stream << "throttled stream";
  }
  EXPECT_EQ(lines.With("throttled stream").size(), 1u);

  { LogStream("explicit.cc", 2, nullptr, -3) << "verbose stream"; }
  EXPECT_THAT(lines.With("verbose stream"), IsEmpty());
}

}  // namespace
}  // namespace mirava
