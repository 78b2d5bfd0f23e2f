/*
 * Checks the UTF-8 decoder and encoder in three ways: tables of known byte sequences, a round trip
 * through code points, and a comparison with Python's strict decoder on random input. A failed
 * decode must return -1 and log exactly one message giving the offset where the bad sequence
 * starts, so the tests read both the result and the captured log. The encoder also serves the
 * random generator, which relies on its empty result for values that have no encoding. The last
 * test pins edges of the character classes.
 */
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

struct ByteCase {
  const char* name;
  std::string bytes;
  const char* message;  // "" when the text decodes
};

TEST(Utf8TextTest, BadSequencesNameTheirFirstByte) {
  // The offset is that of the sequence's first byte, not of the byte where decoding stopped: in
  // "ab\xE4\xB8" the lead byte E4 calls for three bytes and only two are left, so the error is at
  // 2, not 4. F4 90 80 80 has a permitted lead byte but works out to 0x110000, one past the last
  // code point, while F5 is refused as a lead byte at once.
  const ByteCase kCases[] = {
      {"overlong two-byte", std::string("\xC0\x80", 2),
       "invalid UTF-8 at byte 0: invalid leading byte"},
      {"overlong three-byte", "a\xE0\x80\x80",
       "invalid UTF-8 at byte 1: overlong sequence or UTF-16 surrogate"},
      {"surrogate", "\xED\xA0\x80",
       "invalid UTF-8 at byte 0: overlong sequence or UTF-16 surrogate"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "invalid UTF-8 at byte 0: codepoint outside Unicode range"},
      {"truncated at the end", "ab\xE4\xB8",
       "invalid UTF-8 at byte 2: truncated three-byte sequence"},
      {"truncated two-byte", "\xC3", "invalid UTF-8 at byte 0: truncated two-byte sequence"},
      {"truncated four-byte", "\xF0\x9F\x98",
       "invalid UTF-8 at byte 0: truncated four-byte sequence"},
      {"bad continuation", "\xC3\x41", "invalid UTF-8 at byte 0: invalid continuation byte"},
      {"lone continuation", "x\x80", "invalid UTF-8 at byte 1: invalid leading byte"},
      {"F5", "\xF5\x80\x80\x80", "invalid UTF-8 at byte 0: invalid leading byte"},
      {"highest code point", "\xF4\x8F\xBF\xBF", ""},
      {"mixed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", ""},
  };
  for (const ByteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the messages of earlier cases out of the comparison.
    offline_test::OfflineLogLines log;
    std::vector<Utf8Codepoint> points;
    const int result = DecodeUtf8(c.bytes, &points);
    if (*c.message == '\0') {
      EXPECT_EQ(0, result);
      EXPECT_TRUE(log.Messages().empty());
    } else {
      EXPECT_EQ(-1, result);
      // Comparing the whole list also fails on a second message for the same input.
      EXPECT_EQ(std::vector<std::string>{c.message}, log.Messages());
    }
  }
  offline_test::OfflineLogLines log;
  EXPECT_EQ(-1, DecodeUtf8("a", nullptr));
  EXPECT_TRUE(log.Logged("codepoints must not be null"));
}

TEST(Utf8TextTest, DecodesWithOffsetsAndEncodesBack) {
  std::vector<Utf8Codepoint> points;
  ASSERT_EQ(0, DecodeUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", &points));
  ASSERT_EQ(4u, points.size());
  const uint32_t kValues[] = {0x61, 0xE9, 0x4E2D, 0x1F600};
  const size_t kOffsets[] = {0, 1, 3, 6};
  // Entry i takes i + 1 bytes, so the offsets are running sums of the lengths: 0, 1, 1 + 2 = 3, 3
  // + 3 = 6.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kValues[i], points[i].codepoint);
    EXPECT_EQ(kOffsets[i], points[i].byte_offset);
    EXPECT_EQ(i + 1, points[i].byte_length);
    EXPECT_EQ(i + 1, EncodeUtf8(kValues[i]).size());
  }
  // Surrogates and values above 0x10FFFF encode to nothing; RandomBytes tests for this.
  EXPECT_EQ("", EncodeUtf8(0xD800));
  EXPECT_EQ("", EncodeUtf8(0xDFFF));
  EXPECT_EQ("", EncodeUtf8(0x110000));
  EXPECT_EQ("\xF4\x8F\xBF\xBF", EncodeUtf8(0x10FFFF));
}

// Random byte strings built from valid sequences, cut sequences and stray
// bytes, so that every branch of the decoder is hit often.
std::string RandomBytes(std::mt19937* random) {
  // Zero pieces give an empty text, which has to decode as well.
  std::uniform_int_distribution<int> pieces(0, 6);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  const int count = pieces(*random);
  for (int i = 0; i < count; ++i) {
    const int k = kind(*random);
    if (k < 3) {
      out.push_back(static_cast<char>(byte(*random)));
    } else if (k < 5) {
      out.push_back(static_cast<char>(byte(*random) & 0x7F));
    } else {
      // A code point near a boundary of the encoding, sometimes cut short
      // or with a changed byte.
      static const uint32_t kEdges[] = {0x80,   0x7FF,  0x800,   0xFFFF,   0xD7FF, 0xD800,
                                        0xDFFF, 0xE000, 0x10000, 0x10FFFF, 0x4E2D, 0x1F600};
      // Gives the edge itself or a direct neighbour: 0x7FF becomes 0x7FE, 0x7FF or 0x800, which
      // covers both sides of the step from two to three bytes.
      uint32_t value = kEdges[byte(*random) % 12] + (byte(*random) % 3) - 1;
      std::string encoded = EncodeUtf8(value);
      // Surrogates and 0x110000 arrive here; the bytes of U+D800 stand in, so the piece is still
      // an invalid sequence.
      if (encoded.empty())
        encoded = "\xED\xA0\x80";
      if (k == 8 && encoded.size() > 1)
        encoded.pop_back();
      // The new byte can equal the old one or still fit, so the text may stay valid; Python
      // decides which it is.
      if (k == 9)
        encoded[byte(*random) % encoded.size()] = static_cast<char>(byte(*random));
      out += encoded;
    }
  }
  return out;
}

TEST(Utf8TextTest, AgreesWithPythonsStrictDecoder) {
  std::mt19937 random(62);
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 100000; ++i) {
    texts.push_back(RandomBytes(&random));
    static const char kHex[] = "0123456789abcdef";
    // With a signed char, bytes from 0x80 up would be negative and c >> 4 would index before kHex.
    // As unsigned, 0xC3 gives 12 and 3, "c3".
    for (unsigned char c : texts.back()) {
      input.push_back(kHex[c >> 4]);
      input.push_back(kHex[c & 15]);
    }
    // Every text ends its own line, even an empty one, so the script drops just the piece after
    // the last newline and answers line for line.
    input.push_back('\n');
  }
  // Python prints "ok" or the offset of the first byte it could not decode.
  const std::string output = test_support::RunPython(
      "import sys\n"
      "out = []\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        bytes.fromhex(line).decode('utf-8')\n"
      "        out.append('ok')\n"
      "    except UnicodeDecodeError as e:\n"
      "        out.append(str(e.start))\n"
      "print('\\n'.join(out))\n",
      input);
  std::istringstream lines(output);
  size_t rejected = 0;
  for (const std::string& text : texts) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    offline_test::OfflineLogLines log;
    std::vector<Utf8Codepoint> points;
    const int result = DecodeUtf8(text, &points);
    if (expected == "ok") {
      ASSERT_EQ(0, result) << testing::PrintToString(text);
      std::string encoded;
      for (const Utf8Codepoint& point : points)
        encoded += EncodeUtf8(point.codepoint);
      ASSERT_EQ(text, encoded);
    } else {
      ++rejected;
      ASSERT_EQ(-1, result) << testing::PrintToString(text);
      // The colon closes the number, so an expected offset of 1 does not match "byte 12:".
      const std::string prefix = "invalid UTF-8 at byte " + expected + ":";
      ASSERT_EQ(1u, log.Messages().size());
      ASSERT_NE(std::string::npos, log.Last().find(prefix)) << testing::PrintToString(text);
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(rejected, 20000u);
  EXPECT_LT(rejected, 80000u);
}

TEST(Utf8TextTest, CharacterClasses) {
  EXPECT_TRUE(IsAsciiWhitespace('\v'));
  EXPECT_FALSE(IsAsciiWhitespace(0xA0));
  EXPECT_TRUE(IsUnicodeSpace(0xA0));
  EXPECT_TRUE(IsUnicodeSpace(0x3000));
  EXPECT_FALSE(IsUnicodeSpace(0x200B));
  EXPECT_TRUE(IsHan(0x3007));
  EXPECT_TRUE(IsHan(0x20000));
  // 0x3006 lies directly below 0x3007, which counts as Han.
  EXPECT_FALSE(IsHan(0x3006));
  EXPECT_TRUE(IsEmoji(0xFE0F));
  EXPECT_TRUE(IsChinesePunctuation(0xB7));
  EXPECT_FALSE(IsChinesePunctuation(','));
  EXPECT_TRUE(IsClauseBreakPunctuation('?'));
  EXPECT_FALSE(IsClauseBreakPunctuation(0xFF0C));
  EXPECT_TRUE(IsWordChar('_'));
  // C3 89 is "É"; its bytes must come through unchanged, as only A to Z are lowered.
  EXPECT_EQ("abc\xC3\x89z", ToLowerAscii("ABc\xC3\x89Z"));
}

}  // namespace
}  // namespace sonaric
