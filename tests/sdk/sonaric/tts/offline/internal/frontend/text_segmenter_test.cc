/*
 * Checks how text is cut into slices and how clauses are packed into groups for synthesis.
 * Splitting must keep every byte, so joined slices give the text back, while grouping may drop
 * white space around clauses. Fixed cases pin down the marks that do and do not end a slice, and
 * the size limits of a group. A last test builds random texts from awkward pieces and checks the
 * same rules with helpers that count characters independently of the segmenter.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

using Groups = std::vector<std::vector<std::string>>;

// Uses the default limits. A failed call is recorded against the running test, but the slices are
// still returned, so the caller's comparison is reported as well.
std::vector<std::string> Split(const std::string& text, int mode) {
  std::vector<std::string> slices;
  EXPECT_EQ(0, TextSegmenter::SplitSentences(text, mode, TextSegmenterLimits(), &slices));
  return slices;
}

Groups GroupsOf(const std::string& text) {
  Groups groups;
  EXPECT_EQ(0, TextSegmenter::BuildSynthesisGroups(TextSegmenterLimits(), text, &groups));
  return groups;
}

std::string Repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

TEST(TextSegmenterTest, Sentences) {
  struct Case {
    const char* name;
    std::string text;
    int mode;
    std::vector<std::string> slices;
  };
  const Case kCases[] = {
      {"no cut after an abbreviation; slices keep their spaces",
       "Mr. Smith went home. He slept.",
       0,
       {"Mr. Smith went home.", " He slept."}},
      {"a web address keeps its dots and question mark",
       "Visit https://example.com/path?q=1.5&x=2. Then go.",
       0,
       {"Visit https://example.com/path?q=1.5&x=2.", " Then go."}},
      {"a closing quote stays with its sentence",
       "他说：“你好。”然后走了。",
       0,
       {"他说：“你好。”", "然后走了。"}},
      {"decimals and thousands separators are not clause ends",
       "价格3.14元，数量1,234个，重量１，２３４克，好的。",
       1,
       {"价格3.14元，数量1,234个，重量１，２３４克，", "好的。"}},
      {"a single capital is an abbreviation", "J. Doe left. Bye", 0, {"J. Doe left.", " Bye"}},
      {"dots between letters are no end",
       "e.g. the U.S. team won.",
       0,
       {"e.g. the U.S. team won."}},
      {"an ellipsis run ends once", "等等……好", 0, {"等等……", "好"}},
      {"only spaces stay one slice", "   ", 1, {"   "}},
      {"blank slices join their neighbours", "好。  \n", 0, {"好。  \n"}},
      {"empty text", "", 1, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slices, Split(c.text, c.mode));
  }
}

TEST(TextSegmenterTest, Groups) {
  const std::string hundred = Repeat("字", 100);
  // Han characters alone fill a group at 80, so 100 of them without any mark to cut at give 80 and
  // 20.
  EXPECT_EQ((Groups{{Repeat("字", 80)}, {Repeat("字", 20)}}), GroupsOf(hundred));
  // A group holds at most three clauses, however short they are, so the fourth opens a new one.
  EXPECT_EQ((Groups{{"一，", "二，", "三，"}, {"四，"}}), GroupsOf("一，二，三，四，"));
  // The sentence end closes the first group although there is room left, and the spaces around
  // both clauses are dropped.
  EXPECT_EQ((Groups{{"好的。"}, {"走吧"}}), GroupsOf("  好的。 走吧  "));
  // A long clause is cut at its last clause mark or space within the limits.
  const std::string words = Repeat("word ", 61);  // 244 letters
  const Groups cut = GroupsOf(words);
  ASSERT_EQ(2u, cut.size());
  // The space at the cut and the one at the end are dropped, so joining the two pieces with one
  // space gives 61 words again. A cut inside a word would put a space in the wrong place and fail
  // here.
  EXPECT_EQ(Repeat("word ", 60) + "word", cut[0][0] + " " + cut[1][0]);
  EXPECT_TRUE(GroupsOf("   ").empty());
}

// Runs of characters that are neither Han nor Latin letters (marks, other
// scripts, emoji) count toward the limits too: a long run is cut into
// groups of 240 at most, as 240 Latin letters are.
TEST(TextSegmenterTest, EveryVisibleCharacterCountsTowardTheLimits) {
  const struct {
    const char* name;
    std::string piece;
  } kRuns[] = {{"hyphens", "-"}, {"full-width commas", "，"}, {"kana", "あ"},
               {"hangul", "한"}, {"cyrillic", "ж"},           {"emoji", "\U0001F600"}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.name);
    const Groups groups = GroupsOf(Repeat(run.piece, 1000) + "。");
    // With the full stop there are 1001 characters. Four groups of 240 hold only 960, so at least
    // five are needed.
    ASSERT_GE(groups.size(), 5u);
    for (const std::vector<std::string>& group : groups) {
      std::vector<Utf8Codepoint> points;
      size_t count = 0;
      for (const std::string& clause : group) {
        ASSERT_EQ(0, DecodeUtf8(clause, &points));
        // Code points are counted, not bytes: an emoji is four bytes in UTF-8 but adds one here.
        count += points.size();
      }
      EXPECT_LE(count, 241u);  // 240, and the full stop after the last piece
    }
  }
  // Spaces of any kind count for nothing.
  EXPECT_EQ(1u, GroupsOf("好" + Repeat("\u3000", 500) + "好").size());
}

TEST(TextSegmenterTest, Failures) {
  offline_test::OfflineLogLines log;
  std::vector<std::string> slices;
  Groups groups;
  EXPECT_EQ(-1, TextSegmenter::SplitSentences("a", 0, TextSegmenterLimits(), nullptr));
  EXPECT_TRUE(log.Logged("sentences must not be null"));
  EXPECT_EQ(-1, TextSegmenter::SplitSentences("a", 2, TextSegmenterLimits(), &slices));
  EXPECT_TRUE(log.Logged("invalid text segmenter mode"));
  TextSegmenterLimits zero;
  // One zero field is enough to make the whole set of limits invalid, for splitting and grouping
  // alike.
  zero.clause_latin_max = 0;
  EXPECT_EQ(-1, TextSegmenter::SplitSentences("a", 0, zero, &slices));
  EXPECT_TRUE(log.Logged("invalid text segmenter limits"));
  EXPECT_EQ(-1, TextSegmenter::BuildSynthesisGroups(zero, "a", &groups));
  EXPECT_EQ(-1, TextSegmenter::BuildSynthesisGroups(TextSegmenterLimits(), "a", nullptr));
  EXPECT_TRUE(log.Logged("synthesis groups must not be null"));
  // The stale group shows that the output is cleared even when the call fails. The text is a UTF-8
  // lead byte without its continuation byte, so it cannot be decoded.
  groups.push_back({"stale"});
  EXPECT_EQ(-1, TextSegmenter::BuildSynthesisGroups(TextSegmenterLimits(), "\xC3", &groups));
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(-1, TextSegmenter::SplitSentences("\xC3", 1, TextSegmenterLimits(), &slices));
}

// Latin weight as the segmenter counts it: every code point but white space
// and Han characters.
bool IsLatin(uint32_t c) {
  return !IsHan(c) && !IsUnicodeSpace(c);
}

// Han and Latin share one budget: cjk / cjk_max + latin / latin_max must not exceed 1. Multiplying
// out keeps the test in exact integers. If the limits were 80 and 240, 40 Han and 120 Latin
// characters would give 40 * 240 + 120 * 80 = 19200 = 80 * 240, which just fits.
bool WithinSentenceLimits(const std::vector<std::string>& group) {
  const TextSegmenterLimits limits;
  uint64_t cjk = 0, latin = 0;
  for (const std::string& clause : group) {
    std::vector<Utf8Codepoint> points;
    EXPECT_EQ(0, DecodeUtf8(clause, &points));
    for (const Utf8Codepoint& point : points) {
      cjk += IsHan(point.codepoint);
      latin += IsLatin(point.codepoint);
    }
  }
  return cjk * limits.sentence_latin_max + latin * limits.sentence_cjk_max <=
         limits.sentence_cjk_max * limits.sentence_latin_max;
}

// Working byte by byte is sound because the bytes of a multi-byte UTF-8 character are all 0x80 or
// above and so never look like ASCII space. The cast keeps those bytes from turning negative where
// char is signed.
std::string WithoutAsciiSpace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!IsAsciiWhitespace(static_cast<unsigned char>(c)))
      out.push_back(c);
  }
  return out;
}

TEST(TextSegmenterTest, GeneratedTextsLoseNothingAndKeepTheLimits) {
  const std::vector<std::string> kPieces = {
      "今天",
      "天气很好",
      "我们",
      "去公园散步",
      "Hello",
      "world",
      "the",
      "quick",
      "brown",
      "https://example.com/a?b=1&c=2.5",
      "www.test.org",
      "3.14",
      "1,234,567",
      "１，２３４",
      "“",
      "”",
      "\"",
      "'",
      "Mr.",
      "e.g.",
      "U.S.",
      "，",
      "。",
      "！",
      "？",
      ",",
      ".",
      "!",
      "?",
      "、",
      "；",
      ":",
      "…",
      " ",
      " ",
      "\n",
      "（注）",
      "x2",
      "ÉCOLE",
      "12:30",
      Repeat("长", 30),
  };
  const size_t kPieceCount = kPieces.size();
  // The fixed seed repeats the same texts on every run with one standard library. The
  // distributions may map the generator's numbers differently in another library, so a failing
  // text is best taken from the trace.
  std::mt19937 random(140);
  std::uniform_int_distribution<size_t> piece(0, kPieceCount - 1);
  // A length of 0 is included, so empty texts pass through both calls too.
  std::uniform_int_distribution<int> length(0, 60);
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    for (int count = length(random); count > 0; --count)
      text += kPieces[piece(random)];
    SCOPED_TRACE(text);
    for (int mode : {0, 1}) {
      std::string joined;
      for (const std::string& slice : Split(text, mode))
        joined += slice;
      // Compared exactly, white space included: a slice may not lose, repeat or reorder anything.
      ASSERT_EQ(text, joined) << "mode " << mode;
    }
    std::string grouped;
    for (const std::vector<std::string>& group : GroupsOf(text)) {
      ASSERT_FALSE(group.empty());
      ASSERT_LE(group.size(), 3u);
      ASSERT_TRUE(WithinSentenceLimits(group));
      for (const std::string& clause : group)
        grouped += clause;
    }
    // Grouping may trim spaces, so ASCII white space is removed from both sides before comparing.
    // All other characters must survive in their order.
    ASSERT_EQ(WithoutAsciiSpace(text), WithoutAsciiSpace(grouped));
  }
}

}  // namespace
}  // namespace sonaric
