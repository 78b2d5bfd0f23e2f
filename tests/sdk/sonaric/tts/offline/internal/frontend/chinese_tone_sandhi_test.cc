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

TEST(ChineseToneSandhiTest, Cases) {
  const auto resources = SandhiResources();
  JiebaSegmenter jieba;
  ASSERT_EQ(0, jieba.Initialize(resources.get()));
  ChineseToneSandhi sandhi;
  ASSERT_EQ(0, sandhi.Initialize(resources.get(), &jieba));
  struct Case {
    const char* text;
    const char* dictionary;
    const char* spoken;
  };
  const Case kCases[] = {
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
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<Utf8Codepoint> points;
    ASSERT_EQ(0, DecodeUtf8(c.text, &points));
    std::vector<PinyinSyllable> syllables = Syllables(c.dictionary);
    ASSERT_EQ(0, sandhi.Apply(c.text, points, 0, points.size(), &syllables));
    EXPECT_EQ(c.spoken, Tones(syllables));
  }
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
