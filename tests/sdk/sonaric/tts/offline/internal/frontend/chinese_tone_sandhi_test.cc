#include "sdk/sonaric/tts/offline/internal/frontend/chinese_tone_sandhi.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/sdk/sonaric/tts/offline/pack_images.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// The builder's tables with the words that give the cases their cuts.
std::unique_ptr<ChineseResourcePack> SandhiResources() {
  auto resources = std::make_unique<ChineseResourcePack>();
  EXPECT_EQ(0,
            resources->Load(*offline_test::LoadedPack("{\"raw\": true, \"chinese\": \"sandhi\"}")));
  return resources;
}

// Tones as a string of digits, one per character.
std::vector<PinyinSyllable> Syllables(const std::string& tones) {
  std::vector<PinyinSyllable> out;
  for (char t : tones)
    out.push_back({"x", "a", t - '0'});
  return out;
}

std::string Tones(const std::vector<PinyinSyllable>& syllables) {
  std::string out;
  for (const PinyinSyllable& s : syllables)
    out.push_back(static_cast<char>('0' + s.tone));
  return out;
}

struct ToneCase {
  const char* text;
  const char* dictionary;
  const char* spoken;
};

// Applies |sandhi| to each case's text with its dictionary tones.
template <size_t N>
void ExpectSpokenTones(const ChineseToneSandhi& sandhi, const ToneCase (&cases)[N]) {
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Utf8Codepoint> points;
    ASSERT_EQ(0, DecodeUtf8(c.text, &points));
    std::vector<PinyinSyllable> syllables = Syllables(c.dictionary);
    ASSERT_EQ(0, sandhi.Apply(c.text, points, 0, points.size(), &syllables));
    EXPECT_EQ(c.spoken, Tones(syllables));
  }
}

TEST(ChineseToneSandhiTest, Cases) {
  const auto resources = SandhiResources();
  JiebaSegmenter jieba;
  ASSERT_EQ(0, jieba.Initialize(resources.get()));
  ChineseToneSandhi sandhi;
  ASSERT_EQ(0, sandhi.Initialize(resources.get(), &jieba));
  const ToneCase kCases[] = {
      {"不怕", "44", "24"},
      {"看不懂", "443", "453"},
      {"我不", "34", "34"},  // 不 ending a run keeps its tone
      {"一段", "14", "24"},
      {"一个", "14", "25"},  // and 个 after a number is neutral
      {"一天", "11", "41"},
      {"一零零", "122", "122"},  // numbers keep 一
      {"一月", "14", "14"},
      {"看一看", "414", "454"},
      {"第一次", "414", "414"},
      {"奶奶", "33", "35"},
      {"试试", "44", "45"},
      {"蒙古包", "333", "223"},  // split 蒙古/包
      {"纸老虎", "333", "323"},  // split 纸/老虎
      {"所有人", "332", "232"},
      {"好喜欢", "331", "231"},
      {"我也好", "333", "323"},  // three single words join into one
      {"好吧", "31", "31"},      // a keep-tone word keeps its particle's tone
      {"", "", ""},
  };
  ExpectSpokenTones(sandhi, kCases);
}

// The neutral-tone rules by tag and last character, the split check, merge
// passes 3 and 6, the noun-then-verb exception of passes 4 and 5 and the
// third-tone rule on four characters, on the tone-sandhi tables with words
// that give these cuts and tags. A two-character word of frequency 1 makes
// its characters single words that keep their lexicon tags.
TEST(ChineseToneSandhiTest, NeutralTonesMergesAndFourCharacters) {
  auto resources = std::make_unique<ChineseResourcePack>();
  ASSERT_EQ(0, resources->Load(*offline_test::LoadedPack(
                   "{\"raw\": true, \"chinese\": \"sandhi\", \"words\": ["
                   "[\"好吗\", 500, \"y\"], [\"的\", 800, \"uj\"], [\"我的\", 1, \"r\"], "
                   "[\"看了\", 1, \"v\"], [\"我们\", 900, \"r\"], [\"桌上\", 500, \"s\"], "
                   "[\"上来\", 500, \"v\"], [\"奶奶家\", 500, \"a\"], [\"看\", 3000, \"v\"], "
                   "[\"看看看\", 1, \"v\"], [\"鸟\", 300, \"n\"], [\"儿\", 300, \"v\"], "
                   "[\"鸟儿\", 1, \"n\"], [\"马\", 300, \"n\"], [\"跑\", 300, \"v\"], "
                   "[\"马跑\", 1, \"n\"], [\"甲乙丙丁\", 500, \"a\"]]}")));
  JiebaSegmenter jieba;
  ASSERT_EQ(0, jieba.Initialize(resources.get()));
  ChineseToneSandhi sandhi;
  ASSERT_EQ(0, sandhi.Initialize(resources.get(), &jieba));
  const ToneCase kCases[] = {
      {"好吗", "31", "35"},          // tag y, a modal particle last
      {"我的", "34", "35"},          // 的 tagged uj
      {"看了", "41", "45"},          // 了 alone, tagged ul
      {"我们", "32", "35"},          // 们 last, tagged r
      {"桌上", "14", "15"},          // 上 last, tagged s
      {"上来", "42", "45"},          // 来 after a direction prefix
      {"奶奶家", "111", "151"},      // split 奶奶/家, 奶奶 in the neutral list
      {"看看看", "444", "454"},      // 看看 and 看
      {"鸟儿", "33", "23"},          // 儿 joins 鸟, then two third tones
      {"马跑", "33", "33"},          // a noun and then a verb stay apart
      {"甲乙丙丁", "3333", "2323"},  // each half's first tone
      {"一个", "15", "25"},          // 一 before a neutral tone
  };
  ExpectSpokenTones(sandhi, kCases);
}

TEST(ChineseToneSandhiTest, Failures) {
  offline_test::OfflineLogLines log;
  ChineseToneSandhi sandhi;
  std::vector<Utf8Codepoint> points;
  ASSERT_EQ(0, DecodeUtf8("不怕", &points));
  std::vector<PinyinSyllable> syllables = Syllables("44");
  EXPECT_EQ(-1, sandhi.Apply("不怕", points, 0, 2, &syllables));
  EXPECT_EQ("Chinese tone sandhi input is invalid", log.Last());
  ChineseResourcePack unloaded;
  JiebaSegmenter jieba;
  EXPECT_EQ(-1, sandhi.Initialize(&unloaded, &jieba));
  EXPECT_EQ("Chinese tone sandhi resources are invalid", log.Last());
  const auto resources = SandhiResources();
  ASSERT_EQ(0, jieba.Initialize(resources.get()));
  ASSERT_EQ(0, sandhi.Initialize(resources.get(), &jieba));
  std::vector<PinyinSyllable> short_list = Syllables("4");
  EXPECT_EQ(-1, sandhi.Apply("不怕", points, 0, 2, &short_list));
  EXPECT_EQ(-1, sandhi.Apply("不怕", points, 0, 3, &syllables));
  EXPECT_EQ(-1, sandhi.Apply("不怕", points, 0, 2, nullptr));
  EXPECT_EQ("44", Tones(syllables));
}

}  // namespace
}  // namespace sonaric
