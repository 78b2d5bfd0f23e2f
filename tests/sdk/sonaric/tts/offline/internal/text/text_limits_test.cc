#include "sdk/sonaric/tts/offline/internal/text/text_limits.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

// Every entry point that runs regular expressions over the text.
const std::vector<std::pair<const char*, std::function<int(const std::string&)>>> kEntryPoints = {
    {"language runs",
     [](const std::string& text) {
       std::vector<LanguageRun> runs;
       return BuildLanguageRuns(text, &runs);
     }},
    {"Chinese document",
     [](const std::string& text) {
       std::string out;
       return ChineseTextNormalizer::NormalizeDocument(text, &out);
     }},
    {"Chinese run",
     [](const std::string& text) {
       std::string out;
       return ChineseTextNormalizer::NormalizeRun(text, false, &out);
     }},
    {"English",
     [](const std::string& text) {
       std::string out;
       return EnglishTextNormalizer::Normalize(text, nullptr, &out);
     }},
};

// Runs long enough to overflow the stack inside the regular-expression
// engine fail with an error instead; shorter ones and long texts with breaks
// are read.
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
      const int result = entry.second(c.text);
      EXPECT_EQ(c.accepted ? 0 : -1, result);
      if (!c.accepted) {
        EXPECT_EQ("text has a run of more than 512 characters without a break", log.Last());
      }
    }
  }
}

}  // namespace
}  // namespace sonaric
