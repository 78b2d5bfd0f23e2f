/*
 * Checks where the detector reports an overlong pause inside a lexicon word. Token lists are
 * written by hand, Output spreads them over the parallel arrays of a FrontendOutput, and Durations
 * gives the tokens 2 frames apart from the indices it is told to change. A tone and the inner PAD
 * after it are measured together, and the answer is the index of the word's first token, where a
 * break can be inserted, not that of the pause.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/dp_pause_anomaly_detector.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace dp_detector_test {

constexpr int32_t kPad = 0;
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;
constexpr int32_t kComma = 3;
constexpr int32_t kPhone = 10;
constexpr int32_t kTone = 20;

struct Token {
  int32_t id;
  uint8_t pad_within_word;
  uint8_t is_tone;
  int32_t word;
};

// One syllable of word |w|: initial, final, tone and its PAD (within the
// word unless it is the word's last).
void Syllable(std::vector<Token>* tokens, int32_t w, bool last_of_word) {
  tokens->push_back({kPhone, 0, 0, w});
  tokens->push_back({kPhone + 1, 0, 0, w});
  tokens->push_back({kTone, 0, 1, w});
  tokens->push_back({kPad, static_cast<uint8_t>(last_of_word ? 0 : 1), 0, w});
}

// The word numbers in |tokens| index |in_lexicon|, so it needs one entry per word; -1 refers to
// none.
FrontendOutput Output(const std::vector<Token>& tokens, std::vector<uint8_t> in_lexicon) {
  FrontendOutput out;
  for (const Token& t : tokens) {
    out.token_ids.push_back(t.id);
    out.pad_within_word.push_back(t.pad_within_word);
    out.is_tone.push_back(t.is_tone);
    out.word_index.push_back(t.word);
  }
  for (uint8_t lexicon : in_lexicon) {
    FrontendWord word;
    word.text = "词";
    word.in_lexicon = lexicon;
    out.words.push_back(word);
  }
  return out;
}

// BOS, a one-syllable word 0, a two-syllable word 1 (its inner PAD at 8,
// after the tone at 7), EOS. Word 1 starts at token 5.
std::vector<Token> TwoWords() {
  std::vector<Token> tokens = {{kBos, 0, 0, -1}};
  Syllable(&tokens, 0, true);
  Syllable(&tokens, 1, false);
  Syllable(&tokens, 1, true);
  tokens.push_back({kEos, 0, 0, -1});
  return tokens;
}

std::vector<int32_t> Durations(size_t count, std::vector<std::pair<size_t, int32_t>> set) {
  // An untouched tone and PAD make 2 + 2 = 4 frames, well under the threshold of 18 used in the
  // cases.
  std::vector<int32_t> durations(count, 2);
  for (const auto& [index, value] : set)
    durations[index] = value;
  return durations;
}

TEST(DpPauseAnomalyDetectorTest, Positions) {
  struct Case {
    const char* name;
    std::vector<Token> tokens;
    std::vector<uint8_t> in_lexicon;
    std::vector<std::pair<size_t, int32_t>> durations;
    std::vector<size_t> expected;
  };
  // The word starts at 3, right after the comma and its PAD, which puts its first tone at 5 and
  // its inner PAD at 6.
  std::vector<Token> after_comma = {{kBos, 0, 0, -1}, {kComma, 0, 0, -1}, {kPad, 0, 0, -1}};
  Syllable(&after_comma, 0, false);
  Syllable(&after_comma, 0, true);
  after_comma.push_back({kEos, 0, 0, -1});
  // Word 1 starts at 5 and has two inner PADs, at 8 and 12.
  std::vector<Token> three_syllables = {{kBos, 0, 0, -1}};
  Syllable(&three_syllables, 0, true);
  Syllable(&three_syllables, 1, false);
  Syllable(&three_syllables, 1, false);
  Syllable(&three_syllables, 1, true);
  three_syllables.push_back({kEos, 0, 0, -1});

  // The sum decides, and reaching 18 is enough: 10 + 8 and 9 + 9 are reported, 9 + 8 = 17 is not.
  // A word right after a comma gets no position. Two long pauses in one word give a single
  // position; InsertPauses would refuse a repeated one.
  const Case kCases[] = {
      {"inner pause of a lexicon word", TwoWords(), {1, 1}, {{7, 10}, {8, 8}}, {5}},
      {"exactly the threshold", TwoWords(), {1, 1}, {{7, 9}, {8, 9}}, {5}},
      {"one frame short", TwoWords(), {1, 1}, {{7, 9}, {8, 8}}, {}},
      {"not a lexicon word", TwoWords(), {1, 0}, {{7, 10}, {8, 8}}, {}},
      {"word-final PAD", TwoWords(), {1, 1}, {{11, 10}, {12, 8}}, {}},
      {"after the leading comma", after_comma, {1}, {{5, 10}, {6, 8}}, {}},
      {"two pauses, one word", three_syllables, {1, 1}, {{7, 10}, {8, 8}, {11, 10}, {12, 8}}, {5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const FrontendOutput input = Output(c.tokens, c.in_lexicon);
    // A leftover value, which has to be gone even when nothing is found.
    std::vector<size_t> positions = {99};
    ASSERT_EQ(DpPauseAnomalyDetector::Detect(input, Durations(c.tokens.size(), c.durations), 18,
                                             kPad, &positions),
              0);
    EXPECT_EQ(positions, c.expected);
  }
}

TEST(DpPauseAnomalyDetectorTest, Refusals) {
  const FrontendOutput input = Output(TwoWords(), {1, 1});
  const size_t count = input.token_ids.size();
  std::vector<size_t> positions;
  struct Case {
    const char* name;
    size_t durations;
    int32_t min_pause;
    int32_t separator;
    std::vector<size_t>* out;
    const char* message;
  };
  // The last row gives 13 durations for 14 tokens.
  const Case kCases[] = {
      {"min pause 0", count, 0, kPad, &positions, "DP pause anomaly detector options are invalid"},
      {"negative separator", count, 18, -1, &positions,
       "DP pause anomaly detector options are invalid"},
      {"no output", count, 18, kPad, nullptr, "DP pause anomaly detector options are invalid"},
      {"one duration short", count - 1, 18, kPad, &positions,
       "DP pause anomaly token metadata is misaligned"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    // At 30 frames a token the inner pause of word 1 would be 60, so without the argument checks
    // these calls would find an anomaly and not return -1.
    EXPECT_EQ(DpPauseAnomalyDetector::Detect(input, std::vector<int32_t>(c.durations, 30),
                                             c.min_pause, c.separator, c.out),
              -1);
    EXPECT_EQ(log.Last(), c.message);
  }
}

}  // namespace dp_detector_test
}  // namespace sonaric
