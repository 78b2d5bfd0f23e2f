/*
 * Checks that the Chinese resource loader refuses malformed tables and that a loaded pack answers
 * lookups with the builder's values. JSON recipes go through the test builder, its images become
 * CommonResourcePack objects, and those are handed to ChineseResourcePack::Load. The first test
 * judges a load by its return code, the last log line and IsLoaded. The second needs its valid
 * load to succeed before the lookups mean anything. Text lookups take the string, its decoded code
 * points and a half-open range of code point positions.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/sdk/sonaric/tts/offline/pack_images.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// Loaded packs, one per recipe, from one run of the test builder.
std::vector<std::unique_ptr<CommonResourcePack>> BuildPacks(
    const std::vector<std::string>& recipes) {
  // Callers pair packs[i] with recipe i, so the order must be kept. A pack is added before its
  // image is loaded, so a failed load does not shift the later positions.
  std::vector<std::unique_ptr<CommonResourcePack>> packs;
  for (const auto& image : offline_test::BuildPackImages(recipes)) {
    packs.push_back(std::make_unique<CommonResourcePack>());
    // EXPECT_EQ and not ASSERT_EQ, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(0, packs.back()->LoadImage(image));
  }
  return packs;
}

// Gives the lookups their positions: a Chinese character counts as one position here, though it
// takes three bytes in the string.
std::vector<Utf8Codepoint> Points(const std::string& text) {
  std::vector<Utf8Codepoint> points;
  EXPECT_EQ(0, DecodeUtf8(text, &points));
  return points;
}

// The images themselves load as a CommonResourcePack; the refusal has to come from the Chinese
// tables being parsed.
TEST(ChineseResourcePackTest, MalformedSections) {
  struct Case {
    // Goes into the recipe as the value of "chinese" and selects the defect that the builder puts
    // in.
    const char* variant;
    // The log text after the common prefix "invalid Chinese resource: ".
    const char* message;
  };
  // Several defects share one message. A repeated phrase, for example, is refused with the same
  // text as an unsorted one, so the variant name in the trace is what tells such rows apart.
  const Case kCases[] = {
      {"manifest", "manifest mismatch"},
      {"characters count", "invalid character dictionary count"},
      {"characters 33 readings", "invalid or unsorted character entry"},
      {"characters surrogate", "invalid or unsorted character entry"},
      {"characters unsorted", "invalid or unsorted character entry"},
      {"reading without tone", "invalid character reading"},
      {"reading tone 6", "invalid character reading"},
      {"reading upper case", "invalid character reading"},
      {"characters trailing", "character dictionary has trailing data"},
      {"phrases count", "invalid phrase dictionary count"},
      {"phrases unsorted", "invalid or unsorted phrase entry"},
      {"phrases twice", "invalid or unsorted phrase entry"},
      {"phrase count mismatch", "phrase character count mismatch"},
      {"phrase reading", "invalid phrase reading"},
      {"phrases trailing", "phrase dictionary has trailing data"},
      {"lexicon header", "invalid Jieba lexicon header"},
      {"lexicon entry", "invalid Jieba lexicon entry"},
      {"lexicon unsorted", "unsorted Jieba lexicon entry"},
      {"lexicon word", "invalid Jieba lexicon word"},
      {"lexicon total below sum", "Jieba lexicon totals mismatch"},
      {"lexicon longest too large", "Jieba lexicon totals mismatch"},
      {"hmm start", "invalid Jieba HMM start probability"},
      {"hmm transition", "invalid Jieba HMM transition probability"},
      {"hmm emission count", "invalid Jieba HMM emission count"},
      {"hmm emission", "invalid Jieba HMM emission"},
      {"hmm trailing", "Jieba HMM has trailing data"},
      {"pos tag count", "invalid Jieba POS tag count"},
      {"pos tag", "invalid Jieba POS tag"},
      {"pos state count", "invalid Jieba POS state count"},
      {"pos state", "invalid Jieba POS state"},
      {"pos transition", "invalid Jieba POS transition"},
      {"pos transitions unsorted", "invalid Jieba POS transition"},
      {"pos transitions count", "invalid Jieba POS transitions"},
      {"pos emissions count", "invalid Jieba POS emissions"},
      {"pos emission", "invalid Jieba POS emission"},
      {"pos characters count", "invalid Jieba POS characters"},
      {"pos character", "invalid Jieba POS character"},
      {"pos candidate", "invalid Jieba POS candidate"},
      {"pos trailing", "Jieba POS has trailing data"},
      {"sandhi count", "invalid tone sandhi word count"},
      {"sandhi word", "invalid tone sandhi word"},
      {"sandhi utf-8", "invalid tone sandhi UTF-8"},
      {"sandhi trailing", "tone sandhi has trailing data"},
      {"polyphone count", "invalid polyphone rule count"},
      {"polyphone field", "invalid polyphone rule field"},
      {"exclude count", "invalid segmentation exclude count"},
      {"exclude entry", "invalid segmentation exclude entry"},
  };
  std::vector<std::string> recipes;
  for (const Case& c : kCases)
    recipes.push_back(std::string("{\"raw\": true, \"chinese\": \"") + c.variant + "\"}");
  // One call builds the packs for the whole table; from here on packs[i], recipes[i] and kCases[i]
  // belong together.
  const auto packs = BuildPacks(recipes);
  for (size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(kCases[i].variant);
    ChineseResourcePack resources;
    // Must exist before Load so that it can catch the message.
    offline_test::OfflineLogLines log;
    EXPECT_EQ(-1, resources.Load(*packs[i]));
    EXPECT_EQ(std::string("invalid Chinese resource: ") + kCases[i].message, log.Last());
    // A refused load has to leave the object unloaded, even when the defect sits in one of the
    // later tables.
    EXPECT_FALSE(resources.IsLoaded());
  }
}

TEST(ChineseResourcePackTest, LookupsAnswerAsTheTables) {
  // Both recipes use the same tables; the second drops one section and serves the check of the
  // optional polyphone rules near the end.
  const auto packs = BuildPacks({"{\"raw\": true, \"chinese\": \"valid\"}",
                                 "{\"raw\": true, \"chinese\": \"valid\", \"drop\": [65544]}"});
  ChineseResourcePack resources;
  offline_test::OfflineLogLines log;
  ASSERT_EQ(0, resources.Load(*packs[0]));
  EXPECT_EQ("Loaded Chinese G2P resources: 11 characters, 4 phrases, 14 Jieba words, 4 POS states",
            log.Last());
  // Loaded: a second load reads nothing.
  EXPECT_EQ(0, resources.Load(CommonResourcePack()));

  // The builder's tables (pack_builder.py).
  ASSERT_NE(nullptr, resources.FindCharacter(0x884C));  // 行
  // The comparison includes the order of the readings, so xing2 has to come first.
  EXPECT_EQ((std::vector<std::string>{"xing2", "hang2"}),
            resources.FindCharacter(0x884C)->readings);
  // A character without an entry gives null, so callers must test the pointer before they read the
  // readings.
  EXPECT_EQ(nullptr, resources.FindCharacter(0x4E8C));  // 二

  // Positions: 我 0, 是 1, 中 2, 国 3, 人 4, 在 5, 银 6, 行 7; the end of the text is 8.
  const std::string text = "我是中国人在银行";
  const std::vector<Utf8Codepoint> points = Points(text);
  std::vector<std::string> readings;
  // Range 2 to 5 covers 中国人, with 5 excluded, and yields one reading per character.
  EXPECT_TRUE(resources.LookupPhraseReadings(text, points, 2, 5, &readings));
  EXPECT_EQ((std::vector<std::string>{"zhong1", "guo2", "ren2"}), readings);
  EXPECT_TRUE(resources.LookupPhraseReadings(text, points, 6, 8, &readings));
  EXPECT_EQ((std::vector<std::string>{"yin2", "hang2"}), readings);
  // 国人 lies inside a phrase but is not one itself, so the range must match a phrase exactly.
  EXPECT_FALSE(resources.LookupPhraseReadings(text, points, 3, 5, &readings));
  // End 9 is past the end of the text and is answered with false.
  EXPECT_FALSE(resources.LookupPhraseReadings(text, points, 6, 9, &readings));
  // The answer is an end position, not a length: 中国人 from 2 ends at 5. With the limit at 4 the
  // shorter phrase 中国 wins and gives 4.
  EXPECT_EQ(5u, resources.LongestPhraseMatch(text, points, 2, 8));
  EXPECT_EQ(4u, resources.LongestPhraseMatch(text, points, 2, 4));
  EXPECT_EQ(0u, resources.LongestPhraseMatch(text, points, 0, 8));  // 我 begins no phrase
  // An empty range gives its start back. The line above fits this too, as its 0 is also the start,
  // so a result equal to the start means no phrase.
  EXPECT_EQ(3u, resources.LongestPhraseMatch(text, points, 3, 3));

  std::vector<std::pair<size_t, uint32_t>> prefixes;
  ASSERT_TRUE(resources.JiebaPrefixWords(text, points, 2, 8, &prefixes));
  // Here the first number is a length in characters, unlike the end position of
  // LongestPhraseMatch: 中, 中国 and 中国人 give 1, 2 and 3, shortest first.
  EXPECT_EQ((std::vector<std::pair<size_t, uint32_t>>{{1, 50}, {2, 900}, {3, 80}}), prefixes);
  // Nothing can start at the end of the text, so the answer is false.
  EXPECT_FALSE(resources.JiebaPrefixWords(text, points, 8, 8, &prefixes));
  EXPECT_TRUE(resources.IsJiebaWord(text, points, 6, 8));
  // 在银 straddles two words and is not a word.
  EXPECT_FALSE(resources.IsJiebaWord(text, points, 5, 7));
  std::string tag;
  ASSERT_TRUE(resources.JiebaWordTag(text, points, 2, 4, &tag));
  EXPECT_EQ("ns", tag);
  EXPECT_EQ(5520u, resources.JiebaTotalFrequency());  // the frequencies plus 10

  EXPECT_DOUBLE_EQ(-0.26, resources.HmmStartLogProb(0));
  // The Jieba HMM has four states, 0 to 3. State 4 is out of range and gives 0, while the emission
  // lookup below reports it with false.
  EXPECT_EQ(0, resources.HmmStartLogProb(4));
  EXPECT_DOUBLE_EQ(-0.51, resources.HmmTransitionLogProb(0, 1));
  double value = 0;
  EXPECT_TRUE(resources.HmmEmissionLogProb(1, 0x56FD, &value));  // 国 as E
  EXPECT_DOUBLE_EQ(-4.0, value);
  // 人 has no emission in state 1; the false return is the only sign of that, so the value must not
  // be used without checking it.
  EXPECT_FALSE(resources.HmmEmissionLogProb(1, 0x4EBA, &value));
  EXPECT_FALSE(resources.HmmEmissionLogProb(4, 0x56FD, &value));

  // Fatal on a mismatch, since the next lines index into the vector.
  ASSERT_EQ(4u, resources.PosStates().size());
  EXPECT_EQ("v", resources.PosStates()[3].tag);
  ASSERT_EQ(1u, resources.PosStates()[0].transitions.size());
  // A transition names its target by index into PosStates, not by tag.
  EXPECT_EQ(1, resources.PosStates()[0].transitions[0].to);
  uint32_t first = 0;
  uint16_t count = 0;
  // Candidates of all characters share one array; first is the offset of this character's part and
  // count its length. For 行 the two entries are the state indexes 2 and 3, and state 3 is the one
  // tagged v.
  ASSERT_TRUE(resources.PosCandidates(0x884C, &first, &count));  // 行
  EXPECT_EQ(2, count);
  EXPECT_EQ(2, resources.pos_candidates()[first]);
  EXPECT_EQ(3, resources.pos_candidates()[first + 1]);
  EXPECT_FALSE(resources.PosCandidates(0x4E00, &first, &count));
  // The count was 2 from the lookup before, so this shows that a miss resets it to 0.
  EXPECT_EQ(0, count);

  EXPECT_TRUE(resources.IsNeutralToneWord("奶奶"));
  // The neutral-tone and keep-tone words are separate lists: 所有 is in the second only.
  EXPECT_FALSE(resources.IsNeutralToneWord("所有"));
  EXPECT_TRUE(resources.IsKeepToneWord("所有"));
  EXPECT_TRUE(resources.IsSegmentationExclude("的"));
  ASSERT_EQ(2u, resources.PolyphoneRules().size());
  EXPECT_EQ("hang2", resources.PolyphoneRules()[0].reading);

  // Without the optional section: a warning, no rules, no exclusions.
  ChineseResourcePack without;
  ASSERT_EQ(0, without.Load(*packs[1]));
  EXPECT_TRUE(log.Logged("common_resources.pack has no polyphone rule section"));
  EXPECT_TRUE(without.PolyphoneRules().empty());
  EXPECT_FALSE(without.IsSegmentationExclude("的"));

  // A pack without the Chinese sections (an unloaded one here: a loaded
  // pack always has them).
  ChineseResourcePack missing;
  EXPECT_EQ(-1, missing.Load(CommonResourcePack()));
  EXPECT_EQ("invalid common_resources.pack: Chinese section is absent", log.Last());
}

}  // namespace
}  // namespace sonaric
