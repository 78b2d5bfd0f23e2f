/*
 * Checks the UTF-8 and UTF-16 conversions against Python's decoder and the single-character
 * helpers against fixed answers. For the conversions, fixed and pseudo-random inputs go to Python
 * as one hex line each, and the reply lines are matched to the inputs by position. A reply line
 * holds a validity digit, a colon and the converted text in hex, and the test builds the same
 * string from its own result. The helper tests then cover how far a read advances, and a write and
 * read of the code points one by one.
 */
#include "base/strings/utf_string_conversions.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversion_utils.h"
#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

// Writes the low byte first whatever the host's byte order, to match Python's utf-16-le: 0x20AC
// becomes "AC20".
std::string UnitsToHex(const std::u16string& units) {
  std::string little_endian;
  for (char16_t unit : units) {
    little_endian.push_back(static_cast<char>(unit & 0xFF));
    little_endian.push_back(static_cast<char>(unit >> 8));
  }
  return HexEncode(little_endian);
}

// Byte strings dense in sequence boundaries: every kind of lead byte, the
// edges of the trail ranges that E0, ED, F0 and F4 narrow, and random bytes.
std::vector<std::string> MakeUTF8Inputs() {
  std::vector<std::string> inputs = {
      "",
      "plain ascii",
      "\xC3\x28",
      "a\xC3\xA9z",
      "\xE2\x82\xAC",
      "\xE2\x28\xA1",
      "\xE2\x82\x28",
      "\xE2\x82",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98",
      "\xF0\x28\x8C\xBC",
      "\xF0\x90\x28\xBC",
      "\xED\xA0\x80",  // A surrogate.
      "\xED\x9F\xBF",  // U+D7FF, the last before them.
      "\xEE\x80\x80",  // U+E000, the first after them.
      "\xC0\x80",      // Overlong forms.
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x8F\xBF\xBF",  // U+10FFFF.
      "\xF4\x90\x80\x80",  // Above it.
      "\xF5\x80\x80\x80",
      "\xFF\xFE",
      "\xEF\xBF\xBF",  // Noncharacters are valid scalar values.
      "\xEF\xB7\x90",
      "\x80\xBF\x80",
      std::string("\0\xC3", 2),
      // The edges of the narrowed second-byte ranges, each side.
      "\xE0\xA0\x80",  // U+0800, the first three-byte character.
      "\xE0\xBF\xBF",
      "\xE0\xC0\x80",
      "\xED\x80\x80",
      "\xED\xBF\xBF",
      "\xF0\x90\x80\x80",  // U+10000, the first four-byte character.
      "\xF0\xC0\x80\x80",
      "\xF1\x80\x80\x80",
      "\xF3\xBF\xBF\xBF",
      "\xF4\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",  // Five- and six-byte forms of old.
      "\xFC\x84\x80\x80\x80\x80",
      // Sequences cut short, at the end and before a valid character.
      "\xC2",
      "\xC2\x41",
      "\xE0\xA0",
      "\xE1\x80\x41",
      "\xED\x9F",
      "\xF0\x90\x80",
      "\xF0\x9F\x98x",
      "\xF4\x8F\xBF",
      "\xF1\x80\xE2\x82\xAC",
  };
  // The entries are single bytes, so sizeof(kPool) is also the number of entries.
  static const uint8_t kPool[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                  0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF,
                                  0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (int n = 0; n < 3000; ++n) {
    std::string bytes;
    const int length = static_cast<int>(random() % 13);
    for (int i = 0; i < length; ++i) {
      // One byte in four is drawn from the full range and the rest from the pool; uniform bytes
      // would seldom line up into long or nearly valid sequences.
      bytes.push_back(random() % 4 == 0 ? static_cast<char>(random() & 0xFF)
                                        : static_cast<char>(kPool[random() % sizeof(kPool)]));
    }
    inputs.push_back(bytes);
  }
  return inputs;
}

// Python's "replace" decoding substitutes U+FFFD for each maximal ill-formed
// subpart, which is the behaviour wanted here.
TEST(UTFStringConversionsTest, UTF8ToUTF16MatchesPythonReplace) {
  const std::vector<std::string> inputs = MakeUTF8Inputs();
  std::string request;
  // Hex keeps NUL and newline bytes inside an input from breaking the line framing. The empty
  // input becomes a blank line, which the script keeps, as its [:-1] drops just the piece after
  // the final newline.
  for (const std::string& input : inputs)
    request += HexEncode(input) + "\n";
  // Each input is decoded twice: strictly for the validity digit, then with replacement for the
  // text. The upper() call matches the digits of HexEncode.
  const std::string reply = test_support::RunPython(
      "import sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    data = bytes.fromhex(line)\n"
      "    try:\n"
      "        data.decode('utf-8')\n"
      "        ok = '1'\n"
      "    except UnicodeDecodeError:\n"
      "        ok = '0'\n"
      "    print(ok + ':' + data.decode('utf-8', 'replace').encode('utf-16-le').hex().upper())\n",
      request);
  // Dropping empty pieces removes the one after the last newline but no answer, since even the
  // empty input is answered with "1:".
  const std::vector<std::string> lines =
      SplitString(reply, "\n", WhitespaceHandling::kKeep, SplitResult::kNonEmpty);
  // Fatal on a mismatch, because the loop below indexes lines by the input's position.
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::u16string units = u"stale";
    const bool ok = UTF8ToUTF16(inputs[i].data(), inputs[i].size(), &units);
    // The text is compared even when the conversion reports failure. For C3 28 both sides give
    // "0:FDFF2800": U+FFFD, then the "(" that was kept.
    EXPECT_EQ((ok ? "1:" : "0:") + UnitsToHex(units), lines[i]) << "input " << HexEncode(inputs[i]);
  }
}

TEST(UTFStringConversionsTest, UTF16ToUTF8MatchesPythonReplace) {
  std::vector<std::u16string> inputs = {u"", u"ascii", u"\u00e9\u20ac", u"\U0001F600"};
  // Holds both ends of the lead range (D800, DBFF) and of the trail range (DC00, DFFF), with their
  // neighbours D7FF and E000, so random strings mix pairs, lone halves and reversed halves.
  static const char16_t kPool[] = {u'a',   0x00E9, 0x20AC, 0xD7FF, 0xD800, 0xDBFF,
                                   0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  std::mt19937 random(7);
  for (int n = 0; n < 2000; ++n) {
    std::u16string units;
    const int length = static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i)
      units.push_back(kPool[random() % (sizeof(kPool) / sizeof(kPool[0]))]);
    inputs.push_back(units);
  }
  std::string request;
  for (const std::u16string& input : inputs)
    request += UnitsToHex(input) + "\n";
  // The same exchange in the other direction. The request holds whole 16-bit units, so the
  // ill-formed input Python sees comes from unpaired surrogates, not from an odd byte count.
  const std::string reply = test_support::RunPython(
      "import sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    data = bytes.fromhex(line)\n"
      "    try:\n"
      "        data.decode('utf-16-le')\n"
      "        ok = '1'\n"
      "    except UnicodeDecodeError:\n"
      "        ok = '0'\n"
      "    print(ok + ':' + data.decode('utf-16-le', 'replace').encode('utf-8').hex().upper())\n",
      request);
  const std::vector<std::string> lines =
      SplitString(reply, "\n", WhitespaceHandling::kKeep, SplitResult::kNonEmpty);
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string bytes = "stale";
    // A lone 0xD800 has to come out as "0:EFBFBD", the three bytes of U+FFFD.
    const bool ok = UTF16ToUTF8(inputs[i].data(), inputs[i].size(), &bytes);
    EXPECT_EQ((ok ? "1:" : "0:") + HexEncode(bytes), lines[i]) << "input " << UnitsToHex(inputs[i]);
  }
}

TEST(UTFStringConversionsTest, ConvenienceForms) {
  // 0x28 cannot follow C3, so C3 alone is replaced and 0x28 is read again as "(".
  EXPECT_EQ(UTF8ToUTF16("\xC3\x28"), u"\uFFFD(");
  EXPECT_EQ(UTF16ToUTF8(u"x\U0001F600"), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(UTF16ToUTF8(StringView16(u"\xD800", 1)), "\xEF\xBF\xBD");
}

TEST(UTFStringConversionUtilsTest, ReadLeavesTheIndexOnTheLastUnit) {
  struct Case {
    std::string text;
    size_t start;
    uint32_t code_point;
    bool valid;
    // Index of the last unit consumed, not one past it, so a caller's loop can step on with its
    // own ++index. The character at 1 to 3 in the first row ends at 3.
    size_t end;
  };
  const Case kCases[] = {
      {"a\xE2\x82\xAC", 1, 0x20AC, true, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, true, 3},
      {"\xE2\x82(", 0, 0xFFFD, false, 1},     // The valid prefix is consumed.
      {"\xED\xA0\x80", 0, 0xFFFD, false, 0},  // ED A0 is no valid prefix.
      {"\xC3", 0, 0xFFFD, false, 0},
      {"\xF0\x9F\x98(", 0, 0xFFFD, false, 2},  // Four-byte prefixes too.
      {"\xF4\x90\x80\x80", 0, 0xFFFD, false, 0},
      {"ab", 2, 0xFFFD, false, 2},  // At the end: nothing read.
  };
  for (const Case& c : kCases) {
    size_t index = c.start;
    // Starts at a value that no row expects, so a failed read that leaves it unset is noticed.
    uint32_t code_point = 1;
    EXPECT_EQ(ReadUnicodeCharacter(c.text.data(), c.text.size(), &index, &code_point), c.valid)
        << HexEncode(c.text);
    EXPECT_EQ(code_point, c.code_point) << HexEncode(c.text);
    EXPECT_EQ(index, c.end) << HexEncode(c.text);
  }

  const char16_t units[] = {0xD83D, 0xDE00, 0xD800, u'x'};
  size_t index = 0;
  uint32_t code_point = 0;
  // 0xD83D carries 0x3D and 0xDE00 carries 0x200: 0x10000 + (0x3D << 10) + 0x200 is 0x1F600.
  EXPECT_TRUE(ReadUnicodeCharacter(units, 4, &index, &code_point));
  EXPECT_EQ(code_point, 0x1F600u);
  EXPECT_EQ(index, 1u);
  index = 2;
  // The index stays on the lead, so the "x" after it is not swallowed.
  EXPECT_FALSE(ReadUnicodeCharacter(units, 4, &index, &code_point));  // Lone lead.
  EXPECT_EQ(index, 2u);
  index = 0;
  EXPECT_FALSE(ReadUnicodeCharacter(units, 1, &index, &code_point));  // Pair cut by the length.
  EXPECT_EQ(index, 0u);
}

// Every scalar value survives a write and a read in both encodings, with the
// right length; values that are not scalar values are written as U+FFFD.
TEST(UTFStringConversionUtilsTest, WriteThenReadEveryCodePoint) {
  for (uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    // Surrogates cannot make the round trip; the loop at the end checks what is written for them.
    if (!IsValidCodepoint(code_point))
      continue;
    std::string bytes;
    const size_t byte_count = WriteUnicodeCharacter(code_point, &bytes);
    const size_t expected_bytes = code_point < 0x80      ? 1
                                  : code_point < 0x800   ? 2
                                  : code_point < 0x10000 ? 3
                                                         : 4;
    std::u16string units;
    const size_t unit_count = WriteUnicodeCharacter(code_point, &units);
    size_t index = 0;
    uint32_t read_back = 0;
    const bool read_ok = ReadUnicodeCharacter(bytes.data(), bytes.size(), &index, &read_back);
    size_t index16 = 0;
    uint32_t read_back16 = 0;
    const bool read16_ok = ReadUnicodeCharacter(units.data(), units.size(), &index16, &read_back16);
    // One combined condition replaces separate expectations in a loop of over a million rounds,
    // and FAIL ends the test at the first bad code point. The index must rest on the last unit,
    // hence the minus one.
    if (byte_count != expected_bytes || bytes.size() != byte_count || !read_ok ||
        read_back != code_point || index != byte_count - 1 || unit_count != units.size() ||
        unit_count != (code_point < 0x10000 ? 1u : 2u) || !read16_ok || read_back16 != code_point ||
        index16 != unit_count - 1) {
      FAIL() << "code point " << code_point;
    }
  }
  // The two ends of the surrogate range, the first value above U+10FFFF and the largest 32-bit
  // value.
  for (uint32_t invalid : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    std::string bytes;
    EXPECT_EQ(WriteUnicodeCharacter(invalid, &bytes), 3u);
    EXPECT_EQ(bytes, "\xEF\xBF\xBD");
    std::u16string units;
    EXPECT_EQ(WriteUnicodeCharacter(invalid, &units), 1u);
    EXPECT_EQ(units, u"\uFFFD");
  }
}

}  // namespace
}  // namespace base
