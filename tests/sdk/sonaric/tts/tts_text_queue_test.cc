// Where appended synthesis text is cut into requests, and how the offline
// backend's text ids carry the run's turn.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/tts_text_queue.h"

namespace sonaric {
namespace {

struct CutCase {
  const char* text;
  std::vector<std::string> extra;
  const char* complete;  // the prefix that forms a request
};

TEST(TtsSentenceSplitterTest, CutsAfterTheLastCompleteSentence) {
  const CutCase kCases[] = {
      {"Hello wor", {}, ""},
      {"Hello world. How", {}, "Hello world."},
      {"It costs 3.5 dollars", {}, ""},
      {"Version 3. Next", {}, "Version 3."},
      {"Ends with 3.", {}, "Ends with 3."},
      {".5 is a number", {}, "."},
      // Runs of delimiters end one sentence, closing characters stay with it.
      {"Really?!\" She left", {}, "Really?!\""},
      {"Wait... what", {}, "Wait..."},
      {"(Yes.) No", {}, "(Yes.)"},
      {"One; two! three? four", {}, "One; two! three?"},
      // Chinese and mixed text: ideographic and fullwidth marks, closing
      // corner brackets and quotes.
      {"你好。我很好！", {}, "你好。我很好！"},
      {"他说：「走吧。」然后", {}, "他说：「走吧。」"},
      {"“好的！”她说", {}, "“好的！”"},
      {"等等…什么", {}, "等等…"},
      {"真的？是的；好", {}, "真的？是的；"},
      {"Mixed 中文。and English. more", {}, "Mixed 中文。and English."},
      {"你好，世界", {}, ""},
      // Commas, colons and line breaks cut only when added.
      {"a, b: c\nd", {}, ""},
      {"a, b, c", {","}, "a, b,"},
      {"你好，世界，再见", {"，"}, "你好，世界，"},
      {"a. b", {"."}, "a."},
      {"x|y|z", {"", "|"}, "x|y|"},
      // A truncated wide mark is no delimiter.
      {"abc\xE3\x80", {}, ""},
  };
  for (const CutCase& c : kCases) {
    const std::string text = c.text;
    EXPECT_EQ(text.substr(0, CompleteSentencesLength(text, c.extra)), c.complete) << text;
  }
}

TEST(TtsSentenceSplitterTest, ExtraDelimitersComeFirstAndWholeStringsMatch) {
  // "..." as one extra delimiter is matched before the single full stop.
  EXPECT_EQ(IsSentenceDelimiter("a...b", 1, {"..."}), 3u);
  EXPECT_EQ(IsSentenceDelimiter("a..b", 1, {"..."}), 1u);
  // A decimal point is a delimiter only when the application says so.
  EXPECT_EQ(IsSentenceDelimiter("3.5", 1, {}), 0u);
  EXPECT_EQ(IsSentenceDelimiter("3.5", 1, {"."}), 1u);
  EXPECT_EQ(IsSentenceDelimiter("abc", 3, {}), 0u);
}

TEST(TtsOfflineTextIdTest, DecodesTheTurnAndKeepsTheCallersId) {
  int64_t round_trip_turn = 0;
  std::string round_trip_id;
  ASSERT_TRUE(DecodeOfflineTextId(EncodeOfflineTextId(4000000000u, "a#1"), &round_trip_turn,
                                  &round_trip_id));
  EXPECT_EQ(round_trip_turn, 4000000000);
  EXPECT_EQ(round_trip_id, "a#1");

  struct Case {
    const char* encoded;
    bool ok;
    int64_t turn;
    const char* text_id;
  };
  const Case kCases[] = {
      {"7#a#b", true, 7, "a#b"}, {"12#", true, 12, ""},  {" -3#x", true, -3, "x"},
      {"x7#a", false, 0, ""},    {"7a", false, 0, ""},   {"#a", false, 0, ""},
      {"", false, 0, ""},        {"7 #a", false, 0, ""}, {"+#a", false, 0, ""},
  };
  for (const Case& c : kCases) {
    int64_t turn = 0;
    std::string text_id;
    ASSERT_EQ(DecodeOfflineTextId(c.encoded, &turn, &text_id), c.ok) << c.encoded;
    if (c.ok) {
      EXPECT_EQ(turn, c.turn) << c.encoded;
      EXPECT_EQ(text_id, c.text_id) << c.encoded;
    }
  }
}

}  // namespace
}  // namespace sonaric
