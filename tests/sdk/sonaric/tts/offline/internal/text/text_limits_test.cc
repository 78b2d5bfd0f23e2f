#include "sdk/sonaric/tts/offline/internal/text/text_limits.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/sdk/sonaric/tts/offline/small_stack.h"

namespace sonaric {
namespace {

// Every entry point that runs regular expressions over the text, with what
// it gives back: its result and its text (the runs as language:text|...).
const std::vector<std::pair<const char*, std::function<int(const std::string&, std::string*)>>>
    kEntryPoints = {
        {"language runs",
         [](const std::string& text, std::string* out) {
           std::vector<LanguageRun> runs;
           const int result = BuildLanguageRuns(text, &runs);
           for (const LanguageRun& run : runs)
             *out += std::to_string(run.language) + ":" + run.text + "|";
           return result;
         }},
        {"Chinese document",
         [](const std::string& text, std::string* out) {
           return ChineseTextNormalizer::NormalizeDocument(text, out);
         }},
        {"Chinese run",
         [](const std::string& text, std::string* out) {
           return ChineseTextNormalizer::NormalizeRun(text, false, out);
         }},
        {"English",
         [](const std::string& text, std::string* out) {
           return EnglishTextNormalizer::Normalize(text, nullptr, out);
         }},
};

// Runs longer than the limit fail with an error; shorter ones and long
// texts with breaks are read.
TEST(TextLimitsTest, LongUnbrokenRunsFailCleanly) {
  std::string paragraph;
  for (int i = 0; i < 100; ++i)
    paragraph += "word 123 ";
  std::string mixed;
  for (int i = 0; i < 4; ++i)
    mixed += std::string(500, 'x') + "字";
  std::string full_width = "价";
  for (int i = 0; i < 600; ++i)
    full_width += "１";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    // Only the language runs fold full-width forms (the common normaliser
    // does it before the others see the text).
    bool runs_only = false;
  };
  const Case kCases[] = {
      {"512 letters", "价" + std::string(512, 'x'), true},
      {"513 digits", "价" + std::string(513, '1'), false},
      {"20,000 digits", std::string(20000, '1'), false},
      {"20,000 letters of an address", std::string(20000, 'a') + "@b.com", false},
      {"20,000 spaces", "密码" + std::string(20000, ' ') + "1", false},
      {"full-width digits fold to a long ASCII run", full_width, false, true},
      {"a long English paragraph", paragraph, true},
      {"long letter runs between Han characters", mixed, true},
  };
  for (const Case& c : kCases) {
    for (const auto& entry : kEntryPoints) {
      if (c.runs_only && std::string(entry.first) != "language runs")
        continue;
      SCOPED_TRACE(std::string(c.name) + " in " + entry.first);
      offline_test::OfflineLogLines log;
      std::string out;
      const int result = entry.second(c.text, &out);
      EXPECT_EQ(c.accepted ? 0 : -1, result);
      if (!c.accepted) {
        EXPECT_EQ("text has a run of more than 512 characters without a break", log.Last());
      }
    }
  }
}

// The longest runs of each kind that the limit lets through, in the shapes
// the patterns repeat over, and a long text with something for most rules,
// read on a thread with a 128 KiB stack (the default thread stack of the
// target's C library): the results are those of the main thread. The
// sanitizer build's larger frames need no more: these texts took under
// 20 KiB of stack there when measured.
TEST(TextLimitsTest, LongestAcceptedRunsOnASmallStack) {
  constexpr size_t kLongest = kMaxUnbrokenAsciiRun;
  const std::string digits(kLongest, '7');
  const std::string letters(kLongest, 'x');
  std::string dotted;  // 1.1.1 ... 1
  while (dotted.size() + 2 < kLongest)
    dotted += "1.";
  dotted += "1";
  std::string sentences;
  for (int i = 0; i < 12; ++i) {
    sentences +=
        "今天是2024年3月5日，气温-3~5℃，湿度45%，电话13812345678或010-12345678，价格¥1,234.50，"
        "No.12房间，HP 100/200，剩余时间01:02:03，第03号，-1/2，mp3播放器，3+个，12km/h。"
        "The 21st of May costs $1.50 for 1,999 people, 5 - 7 of 3/4, see www.example.com or "
        "mail a.b@example.com now. ";
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"digits", "价" + digits + "元"},
      {"a dotted number", "版本" + dotted},
      {"a range", digits.substr(0, kLongest / 2) + "-" + digits.substr(0, kLongest / 2 - 1)},
      {"letters", "字" + letters},
      {"a web address", "www." + letters.substr(4)},
      {"an e-mail address", letters.substr(6) + "@b.com"},
      {"spaces", "密码" + std::string(kLongest, ' ') + "1"},
      {"a long text", sentences},
  };
  for (const Case& c : kCases) {
    for (const auto& entry : kEntryPoints) {
      SCOPED_TRACE(std::string(c.name) + " in " + entry.first);
      std::string expected;
      const int expected_result = entry.second(c.text, &expected);
      std::string out;
      int result = 1;
      offline_test::RunOnStack(128 * 1024, [&] { result = entry.second(c.text, &out); });
      EXPECT_EQ(expected_result, result);
      EXPECT_EQ(expected, out);
    }
  }
}

}  // namespace
}  // namespace sonaric
