#include "base/strings/stringprintf.h"

#include <errno.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringPrintfTest, FormatsSmallTexts) {
  EXPECT_EQ(StringFormat("%d-%s-%.2f", -5, "x", 1.5), "-5-x-1.50");
  EXPECT_EQ(StringFormatLocal("%04x", 0xAB), "00ab");
  EXPECT_EQ(StringFormat("%s", ""), "");
  std::string text = "a";
  StringAppendF(&text, "%c%d", 'b', 7);
  EXPECT_EQ(text, "ab7");
}

// The first pass formats into 1024 bytes; longer texts take the second pass.
TEST(StringPrintfTest, LongTextsComeOutWhole) {
  for (size_t length : {1022u, 1023u, 1024u, 1025u, 4096u, 300000u}) {
    const std::string payload(length, 'q');
    EXPECT_EQ(StringFormat("%s", payload.c_str()), payload) << length;
    std::string appended = "<";
    StringAppendF(&appended, "%s>", payload.c_str());
    EXPECT_EQ(appended, "<" + payload + ">") << length;
  }
  // Width-generated text, with no long argument at all.
  EXPECT_EQ(StringFormat("%5000d", 1), std::string(4999, ' ') + "1");
}

TEST(StringPrintfTest, ArgumentsMayPointIntoTheTarget) {
  for (size_t length : {10u, 2000u}) {
    std::string text(length, 'z');
    StringAppendF(&text, "|%s", text.c_str());
    EXPECT_EQ(text, std::string(length, 'z') + "|" + std::string(length, 'z'));
  }
}

TEST(StringPrintfTest, KeepsErrnoAndFailsWhole) {
  errno = ENOENT;
  EXPECT_EQ(StringFormat("%s", std::string(5000, 'e').c_str()).size(), 5000u);
  EXPECT_EQ(errno, ENOENT);

  // A wide character that the C locale cannot encode makes formatting fail;
  // neither the short nor the long path appends anything.
  for (size_t prefix_length : {0u, 3000u}) {
    const std::string prefix(prefix_length, 'p');
    std::string text = "keep";
    errno = EINTR;
    StringAppendF(&text, "%s%ls", prefix.c_str(), L"\u00e9");
    EXPECT_EQ(text, "keep") << prefix_length;
    EXPECT_EQ(errno, EINTR);
  }
}

// Formats through a va_list, as a caller's own printf-style wrapper would.
std::string FormatThroughV(const char* format, ...) BASE_PRINTF_FORMAT(1, 2);
std::string FormatThroughV(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = StringFormatV(format, args);
  va_end(args);
  return result;
}

TEST(StringPrintfTest, VaListFormsReuseTheirArguments) {
  // The long path formats the same va_list twice.
  const std::string long_text(2000, 'v');
  EXPECT_EQ(FormatThroughV("%s/%d", long_text.c_str(), 9), long_text + "/9");
}

}  // namespace
}  // namespace base
