/*
 * Checks how mixed text is cut into Chinese and English runs, and how a unit of measure is found
 * at a byte position. RunsOf turns the runs into short strings, so each case can list its text and
 * the expected cuts side by side. Bad input is told by a result of -1 and a logged message.
 */
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

// Runs written as "text|language" for readable failures.
std::vector<std::string> RunsOf(const std::string& text) {
  std::vector<LanguageRun> runs;
  // EXPECT and not ASSERT, which works only in functions that return void.
  EXPECT_EQ(0, BuildLanguageRuns(text, &runs));
  std::vector<std::string> out;
  for (const LanguageRun& run : runs)
    out.push_back(run.text + "|" + (run.language == kLanguageEnglish ? "en" : "zh"));
  return out;
}

TEST(LanguageRunsTest, SplitsChineseAndEnglish) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> runs;
  };
  // Joined together, the runs give back the whole text with full-width letters, digits and spaces
  // folded; the full-width comma stays as it is. Digits follow what comes after them: the 3 of
  // "mp3播放器" goes to the Chinese run, that of "mp3s" stays in the word.
  const Case kCases[] = {
      {"a date with Han stays Chinese", "今天是2024年3月5日", {"今天是2024年3月5日|zh"}},
      {"digits no letter follows leave the word", "mp3播放器", {"mp|en", "3播放器|zh"}},
      {"digits inside a word", "mp3s好", {"mp3s|en", "好|zh"}},
      {"e-mail inside Chinese",
       "请发邮件到abc.de@example.com谢谢",
       {"请发邮件到|zh", "abc.de@example.com|en", "谢谢|zh"}},
      {"full-width letters fold to ASCII", "ＡＢＣ是", {"ABC|en", "是|zh"}},
      {"full-width space and digits fold", "第１２　页", {"第12 页|zh"}},
      {"a number and unit after an English word", "I ran 5 km/h today", {"I ran 5 km/h today|en"}},
      {"a decimal between Chinese", "价格是12.5元", {"价格是12.5元|zh"}},
      {"a web address up to Chinese punctuation",
       "访问www.example.com/a?b=1，谢谢",
       {"访问|zh", "www.example.com/a?b=1|en", "，谢谢|zh"}},
      {"hyphen and apostrophe inside words", "don't e-mail 我", {"don't e-mail|en", " 我|zh"}},
      {"a clause break lets the side before decide", "OK! 好", {"OK! |en", "好|zh"}},
      {"a number after the span decides its language", "OK! 5个", {"OK|en", "! 5个|zh"}},
      {"a temperature with Chinese around", "气温-3℃左右", {"气温-3℃左右|zh"}},
      {"nothing but punctuation", "…", {"…|zh"}},
      {"empty", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.runs, RunsOf(c.text));
  }
}

TEST(LanguageRunsTest, Failures) {
  offline_test::OfflineLogLines log;
  EXPECT_EQ(-1, BuildLanguageRuns("a", nullptr));
  EXPECT_TRUE(log.Logged("runs must not be null"));
  std::vector<LanguageRun> runs;
  // Offsets count from 0, so the bad byte after "ab" is byte 2.
  EXPECT_EQ(-1, BuildLanguageRuns("ab\xFF", &runs));
  EXPECT_TRUE(log.Logged("invalid UTF-8 at byte 2: invalid leading byte"));
}

TEST(LanguageRunsTest, MatchUnitTakesTheLongestWholeUnit) {
  struct Case {
    const char* text;
    size_t position;
    const char* unit;  // null: none
    size_t end;
  };
  // The end is a byte offset into the text: "cm²" starts at 1 and takes four bytes, two of them
  // for "²", so it ends at 5. In "3msg" both "m" and "ms" fit, but a letter follows, so there is
  // no unit.
  const Case kCases[] = {
      {"5km/h", 1, "km/h", 5}, {"5km", 1, "km", 3},     {"3msg", 1, nullptr, 0},
      {"3ms", 1, "ms", 3},     {"3m/x", 1, nullptr, 0}, {"9cm²", 1, "cm²", 5},
      {"2mAh!", 1, "mAh", 4},  {"1 h", 2, "h", 3},      {"x", 5, nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    size_t end = 0;
    const UnitEntry* unit = MatchUnit(c.text, c.position, &end);
    if (!c.unit) {
      EXPECT_EQ(nullptr, unit);
      // There is no entry to read, and end is not checked.
      continue;
    }
    ASSERT_NE(nullptr, unit);
    EXPECT_STREQ(c.unit, unit->text);
    EXPECT_EQ(c.end, end);
  }
  size_t end = 0;
  EXPECT_STREQ("千米每小时", MatchUnit("km/h", 0, &end)->reading);
}

}  // namespace
}  // namespace sonaric
