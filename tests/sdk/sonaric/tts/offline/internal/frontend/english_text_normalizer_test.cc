/*
 * Checks how English text is prepared before it becomes phonemes: the normalizer spells out
 * numbers, money and pack entries, the sanitizer reduces text to letters and a few marks, and the
 * tokenizer cuts it into words and punctuation. Most checks are tables of input and expected
 * output run through one loop; the rest cover return codes, log lines and the number helpers.
 * Resources() supplies one small pack for the normalizer and sanitizer tests, while a null pack
 * runs the normalizer without entries. The stages are tested apart, so no test feeds one into the
 * next.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_input_sanitizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_tokenizer.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

// One row of a table: name goes into the failure trace, and normalized is the expected output, of
// the sanitizer as well as the normalizer. The text owns its bytes because one row builds its 36
// digits at run time.
struct EnglishCase {
  const char* name;
  std::string text;
  const char* normalized;
};

// Entries of the three kinds as a pack would hold them (by kind, then key).
EnglishG2pResources Resources() {
  EnglishG2pResources resources;
  // An object left as constructed is refused with "not initialized", as Failures checks, so the
  // fixture has to mark itself loaded.
  resources.loaded = true;
  resources.text_normalization = {
      {kEnglishAbbreviation, ". ", "stop"},  // matches no byte
      {kEnglishAbbreviation, "dr", "doctor"},
      {kEnglishAbbreviation, "e.g", "for example"},
      {kEnglishAbbreviation, "u. s", "united states"},
      {kEnglishWordWithPlural, "NASA", "N A S A"},
      {kEnglishWordWithPlural, "km", "kilometer"},
      {kEnglishWordWithPlural, "kmh", "kilometers per hour"},
      {kEnglishExactWord, "iOS", "eye o s"},
  };
  // U+00E9 and U+2122 map to plain letters. The value for U+263A ends in a digit, which the
  // sanitizer does not let through, so that entry is there to make it fail.
  resources.unicode_map = {{0xE9, "e"}, {0x2122, "trademark"}, {0x263A, "smile1"}};
  return resources;
}

std::string Normalized(const std::string& text, const EnglishG2pResources* resources = nullptr) {
  std::string out;
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(0, EnglishTextNormalizer::Normalize(text, resources, &out));
  return out;
}

TEST(EnglishTextNormalizerTest, Steps) {
  // Each row runs through the whole chain, so an expected text can show a later step's work on
  // what an earlier one left. In "$1.505" the money step takes two fraction digits, giving fifty
  // cents, and the last 5 is then spelled and stuck on as "centsfive". "1,234" loses its comma and
  // is read as the pairs 12 and 34. Four digits are not read alike: 1905 goes by pairs, 2005 and
  // 3005 as cardinals. The comma after "thousand" appears in 5234 but not in 3005, whose last
  // group is just 5.
  const EnglishCase kCases[] = {
      {"1 web address", "see https://example.com/a?b=1 now", "see   now"},
      {"1 the marks after an address stay", "www.example.com, then", " , then"},
      {"1 a query's semicolon stays", "https://example.com/path?q=1; it", " ; it"},
      {"1 a closing run of marks stays", "see www.example.com?!", "see  ?!"},
      {"1 a full stop stays", "at www.a.org.", "at  ."},
      {"2 thousands commas, read as a year", "1,234", "twelve thirty-four"},
      {"3 number sign", "No. 5", "number five"},
      {"4 dollars and cents", "$1.50", "one dollar, fifty cents"},
      {"4 a cent", "$0.01", "one cent"},
      {"4 zero", "$0", "zero dollars"},
      {"4 a lone sign", "a $ sign", "a $ sign"},
      {"4 a single fraction digit is tenths", "$1.5", "one dollar, fifty cents"},
      {"4 a third fraction digit stays", "$1.505", "one dollar, fifty centsfive"},
      {"4 one pound is plural", "£1", "one pounds"},
      {"4 pounds read as a year", "£1999", "nineteen ninety-nine pounds"},
      {"4 one pence", "£2.01", "two pounds, one pence"},
      {"4 pence take an s", "£0.50", "fifty pences"},
      {"4 yen take an s", "¥5", "five yens"},
      {"4 zero won", "₩0", "zero wons"},
      {"4 baht", "฿2.50", "two bahts, fifty satangs"},
      {"4 euro", "€ 3", "three euros"},
      {"4 krone in any case", "KR 3", "three krones"},
      {"4 kr inside a word", "Skr3", "Skrthree"},
      {"4 two-byte signs before a word", "£5m ¥100k $5m",
       "five poundsm one hundred yensk five dollarsm"},
      {"5 named fraction", "3/4", "three quarters"},
      {"5 fraction", "3/7", "three sevenths"},
      {"5 one over", "1/7", "one seventh"},
      {"5 leading zeros", "01/02", "a half"},
      {"6 range", "5 - 7", "five to seven"},
      {"7 ordinals", "21st 12th 3rd 20th 2nd", "twenty-first twelfth third twentieth second"},
      {"8 percent", "50 %", "fifty percent"},
      {"9 decimal digit by digit", "1.05", "one point zero five"},
      {"9 pi", "3.14", "three point one four"},
      {"9 negative decimal", "-2.5", "minus two point five"},
      {"10 negative", "-7", "minus seven"},
      {"11 grouped", "5234", "five thousand, two hundred thirty-four"},
      {"11 small last group", "3005", "three thousand five"},
      {"11 a year-like number", "1005", "ten oh five"},
      {"11 year with oh", "1905", "nineteen oh five"},
      {"11 two thousand", "2000", "two thousand"},
      {"11 two thousand five", "2005", "two thousand five"},
      {"11 hundreds", "1900", "nineteen hundred"},
      {"11 one thousand", "1000", "one thousand"},
      {"11 zero", "0", "zero"},
      {"11 a million and five", "1000005", "one million five"},
      {"11 twelve thousand", "12345", "twelve thousand, three hundred forty-five"},
      {"11 36 digits", std::string("1") + std::string(35, '0'), "one hundred decillion"},
      {"12 capitals", "BOSS ERROR Boss", "boss error Boss"},
      {"15 e-mail", "write to john.doe@mail.example.com",
       "write to john.doe at mail dot example dot com"},
      {"17 digits inside words", "mp3", "mpthree"},
  };
  for (const EnglishCase& c : kCases) {
    // The rows share one EXPECT, so without the trace a failure would not tell which row broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normalized, Normalized(c.text));
  }
}

TEST(EnglishTextNormalizerTest, PackEntries) {
  const EnglishG2pResources resources = Resources();
  // "Dr." loses its dot with the match, while "drive" is left alone since a letter follows "dr".
  // The NASA rows give the key back and not "N A S A"; compare BOSS in Steps, which has no entry
  // and comes out in small letters. With km and kmh both present, "kmh" has to take the longer
  // key.
  const EnglishCase kCases[] = {
      {"kind 1 with its dot", "Dr. Who", "doctor Who"},
      {"kind 1 any case, no dot", "DR Who", "doctor Who"},
      {"kind 1 dots inside", "e.g. this", "for example this"},
      {"kind 1 space as any white space", "the U.S, and", "the united states, and"},
      {"kind 1 needs a break after it", "drive", "drive"},
      {"kind 1 of marks only matches no byte", "a ,b", "a ,b"},
      {"kind 2 longest match", "kmh", "kilometers per hour"},
      {"kind 2 plural s dropped", "5 kms", "five kilometer"},
      {"kind 2 spelled capitals keep the key", "NASA and NASAs", "NASA and NASA"},
      {"kind 2 inside a word", "NASAX", "NASAX"},
      {"kind 3 exact", "iOS, ios", "eye o s, ios"},
  };
  for (const EnglishCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normalized, Normalized(c.text, &resources));
  }
}

TEST(EnglishTextNormalizerTest, Failures) {
  offline_test::OfflineLogLines log;
  // Filled beforehand so that the check for "" below proves a failed call clears the output.
  std::string out = "stale";
  // 37 digits, one more than the 36 that Steps reads as "one hundred decillion".
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize("1" + std::string(36, '0'), nullptr, &out));
  EXPECT_EQ("English number exceeds g2p-en normalization range", log.Last());
  EXPECT_EQ("", out);
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize("a", nullptr, nullptr));
  EXPECT_EQ("normalized English text must not be null", log.Last());
  const EnglishG2pResources empty;
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize("a", &empty, &out));
  EXPECT_EQ("English normalization resources are not initialized", log.Last());
  // A two-byte UTF-8 lead byte with nothing after it, so the text ends in the middle of a
  // character.
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize("\xC3", nullptr, &out));
}

TEST(EnglishTextNormalizerTest, Readings) {
  // Starts out true and has to stay so through both NumberWords calls.
  bool in_range = true;
  EXPECT_EQ("nineteen ninety-nine", NumberWords("1999", &in_range));
  EXPECT_EQ("twenty ten", NumberWords("2010", &in_range));
  // NumberWords reads 1999 as a year, DigitsToCardinal as a count, and the leading zero changes
  // nothing. At 10^12 the cardinal comes back as digits, and the ordinal just adds "th" to them.
  EXPECT_EQ("one thousand nine hundred ninety-nine", DigitsToCardinal("01999"));
  EXPECT_EQ("1000000000000", DigitsToCardinal("1000000000000"));
  EXPECT_EQ("1000000000000th", OrdinalWords("1000000000000"));
  EXPECT_EQ("eighteenth", OrdinalWords("18"));
  EXPECT_EQ("ninetieth", OrdinalWords("90"));
  EXPECT_EQ("zeroth", OrdinalWords("0"));
  EXPECT_TRUE(in_range);
}

TEST(EnglishInputSanitizerTest, KeepsLettersAndMarks) {
  const EnglishG2pResources resources = Resources();
  const EnglishCase kCases[] = {
      {"curly quotes vanish", "ab\u201Cc\u201Dd\"", "abcd"},
      {"a non-breaking space", "a\u00A0b", "a b"},
      {"white space folds and trims at the start", "  a \t\n b ", "a b"},
      {"spelled through the map", "caf\u00E9\u2122", "cafetrademark"},
      {"unmapped characters separate", "a\u2603b1c", "a b c"},
      {"marks stay", "it's - ok: yes; no? !.", "it's - ok: yes; no? !."},
      {"empty", "", ""},
  };
  for (const EnglishCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(0, EnglishInputSanitizer::Sanitize(&resources, c.text, &out));
    EXPECT_EQ(c.normalized, out);
  }
  offline_test::OfflineLogLines log;
  std::string out;
  // U+263A maps to "smile1"; the digit makes the call fail instead of being dropped.
  EXPECT_EQ(-1, EnglishInputSanitizer::Sanitize(&resources, "\u263A", &out));
  EXPECT_EQ("Unicode mapping contains a disallowed character", log.Last());
  EXPECT_EQ(-1, EnglishInputSanitizer::Sanitize(nullptr, "a", &out));
  EXPECT_EQ("English G2P resources are not initialized", log.Last());
  EXPECT_EQ(-1, EnglishInputSanitizer::Sanitize(&resources, "a", nullptr));
  EXPECT_EQ("sanitized text must not be null", log.Last());
}

TEST(EnglishTokenizerTest, WordsAndPunctuation) {
  std::vector<EnglishToken> tokens;
  // Hyphens are kept inside e-mail but dropped when doubled or leading, so a--b gives two words
  // and -z gives z. Three full stops make one token.
  ASSERT_EQ(0, EnglishTokenizer::Tokenize("Don't e-mail a--b... Hi! x,y -z", &tokens));
  // A prefix for the kind lets one comparison check kind, spelling and order together.
  std::vector<std::string> texts;
  for (const EnglishToken& token : tokens)
    texts.push_back((token.kind == kEnglishWordToken ? "w:" : "p:") + token.lower);
  EXPECT_EQ((std::vector<std::string>{"w:don't", "w:e-mail", "w:a", "w:b", "p:...", "w:hi", "p:!",
                                      "w:x", "p:,", "w:y", "w:z"}),
            texts);
  // text keeps the capital that lower has lost.
  EXPECT_EQ("Don't", tokens[0].text);
  offline_test::OfflineLogLines log;
  EXPECT_EQ(-1, EnglishTokenizer::Tokenize("a", nullptr));
  EXPECT_EQ("English tokens must not be null", log.Last());
}

}  // namespace
}  // namespace sonaric
