#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hilog/log.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/sdk/sonaric/tts/offline/pack_images.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// A pack with the builder's Chinese tables (the tone-sandhi set).
std::unique_ptr<CommonResourcePack> G2pPack() {
  return offline_test::LoadedPack("{\"raw\": true, \"chinese\": \"sandhi\"}");
}

// "n2 i2 h3 ao3" style: phoneme and tone; word ends as "0001"; words as
// "你好:1 a:0".
struct Expected {
  const char* phonemes;
  const char* word_ends;
  const char* words;
};

void ExpectResult(const G2pResult& result, const Expected& expected) {
  std::string phonemes, ends, words;
  for (size_t i = 0; i < result.phonemes.size(); ++i) {
    phonemes += (i ? " " : "") + result.phonemes[i] + std::to_string(result.tones[i]);
    EXPECT_EQ(0, result.languages[i]);
  }
  for (uint8_t flag : result.word_ends)
    ends += static_cast<char>('0' + flag);
  for (const G2pWord& word : result.words)
    words += (words.empty() ? "" : " ") + word.text + ":" + std::to_string(word.in_lexicon);
  EXPECT_EQ(expected.phonemes, phonemes);
  EXPECT_EQ(expected.word_ends, ends);
  EXPECT_EQ(expected.words, words);
}

TEST(ChineseG2pTest, Texts) {
  const auto pack = G2pPack();
  ChineseG2p g2p;
  g2p.set_segmentation_mode(2);
  ASSERT_EQ(0, g2p.LoadResources(*pack));
  struct Case {
    const char* text;
    Expected expected;
  };
  const Case kCases[] = {
      {"   ", {"", "", ""}},
      // Quotes dropped; the lexicon word 你好 read 2-3 by the third-tone rule.
      {"“你好”", {"n2 i2 h3 ao3", "0001", "你好:1"}},
      // A letter splits the text into two runs and is a token of its own.
      {"你a好", {"n3 i3 a0 h3 ao3", "01101", "你:0 a:0 好:0"}},
      {"好\U0001F600", {"h3 ao3 \U0001F6000", "011", "好:0 \U0001F600:0"}},
      {"你二", {"n3 i3 二0", "011", "你:0 二:0"}},  // 二 is not in the dictionary
      {"安", {"Ø1 an1", "01", "安:0"}},             // zero initial
      {"长", {"zh3 ang3", "01", "长:0"}},           // tag v: the rule's zhang3
      {"行", {"x2 ing2", "01", "行:0"}},            // tag v matches no rule: first reading
      // Jieba's 好了/解 guides the phrases; 了 is excluded from that guidance
      // and keeps the plain phrase reading of 了解.
      {"好了解", {"h2 ao2 l3 iao3 j3 ie3", "010101", "好:0 了:0 解:0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    G2pResult result;
    ASSERT_EQ(0, g2p.Convert(c.text, &result));
    ExpectResult(result, c.expected);
  }

  // Mode 0: plain maximum matching, 了解 one phrase.
  ChineseG2p plain;
  ASSERT_EQ(0, plain.LoadResources(*pack));
  G2pResult result;
  ASSERT_EQ(0, plain.Convert("好了解", &result));
  ExpectResult(result, {"h2 ao2 l3 iao3 j3 ie3", "010001", "好:0 了解:0"});
}

// Mode 0 takes maximum matching as it is; mode 1 cuts it at the edge of
// every tagged word; mode 2 only at the words where it would leave a lone
// character. Jieba cuts 了解 into 了/解 and 你好了解 into 你/好了/解, and
// maximum matching reads the phrases 你好 and 了解 (了 keeps the phrase's
// liao3 in modes 1 and 2: it is on the exclusion list).
TEST(ChineseG2pTest, SegmentationModes) {
  const auto pack = G2pPack();
  struct Case {
    const char* text;
    int32_t mode;
    Expected expected;
  };
  const Case kCases[] = {
      {"了解", 0, {"l3 iao3 j3 ie3", "0001", "了解:0"}},
      {"了解", 1, {"l3 iao3 j3 ie3", "0101", "了:0 解:0"}},
      {"了解", 2, {"l3 iao3 j3 ie3", "0001", "了解:0"}},
      {"你好了解", 0, {"n3 i3 h2 ao2 l3 iao3 j3 ie3", "00010001", "你好:1 了解:0"}},
      {"你好了解", 1, {"n3 i3 h2 ao2 l3 iao3 j3 ie3", "01010101", "你:0 好:0 了:0 解:0"}},
      {"你好了解", 2, {"n3 i3 h2 ao2 l3 iao3 j3 ie3", "00010001", "你好:1 了解:0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(c.mode));
    ChineseG2p g2p;
    g2p.set_segmentation_mode(c.mode);
    ASSERT_EQ(0, g2p.LoadResources(*pack));
    G2pResult result;
    ASSERT_EQ(0, g2p.Convert(c.text, &result));
    ExpectResult(result, c.expected);
  }
}

TEST(ChineseG2pTest, Syllables) {
  struct Case {
    const char* reading;
    const char* initial;
    const char* final;
    int32_t tone;
  };
  const Case kCases[] = {{"zhong1", "zh", "ong", 1}, {"an4", "Ø", "an", 4},  {"m2", "Ø", "m", 2},
                         {"er", "Ø", "er", 5},       {"shi4", "sh", "i", 4}, {"", "Ø", "", 5}};
  for (const Case& c : kCases) {
    const PinyinSyllable syllable = ParsePinyinSyllable(c.reading);
    EXPECT_EQ(c.initial, syllable.initial) << c.reading;
    EXPECT_EQ(c.final, syllable.final) << c.reading;
    EXPECT_EQ(c.tone, syllable.tone) << c.reading;
  }
}

// The failures a caller can meet. The other rows of the converter's failure
// handling (empty finals, unknown phrases, misaligned syllables) guard
// against tables that the resource loader already refuses.
TEST(ChineseG2pTest, Failures) {
  const auto pack = G2pPack();
  struct Case {
    const char* name;
    bool loaded;
    bool with_result;
    const char* text;
    int code;
    const char* message;
    int level;
  };
  const Case kCases[] = {
      {"output missing", true, false, "你好", -1, "Chinese G2P result must not be null", LOG_ERROR},
      {"resources not loaded", false, true, "你好", -1, "Chinese G2P is not initialized",
       LOG_ERROR},
      {"invalid UTF-8", true, true, "\xFF", -1, "invalid UTF-8 at byte 0: invalid leading byte",
       LOG_ERROR},
      {"emoji", true, true, "\U0001F600", 0, "map unsupported emoji to silent token: U+1F600",
       LOG_WARN},
      {"Han character unknown", true, true, "你二", 0,
       "map unknown Chinese character to silent token: U+4E8C", LOG_WARN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChineseG2p g2p;
    g2p.set_segmentation_mode(2);
    if (c.loaded) {
      ASSERT_EQ(0, g2p.LoadResources(*pack));
    }
    offline_test::OfflineLogLines log;
    G2pResult result;
    EXPECT_EQ(c.code, g2p.Convert(c.text, c.with_result ? &result : nullptr));
    EXPECT_EQ(c.message, log.Last());
    EXPECT_EQ(c.level, log.LastLevel());
  }

  offline_test::OfflineLogLines log;
  ChineseG2p g2p;
  EXPECT_EQ(-1, g2p.LoadResources(CommonResourcePack()));
}

}  // namespace
}  // namespace sonaric
