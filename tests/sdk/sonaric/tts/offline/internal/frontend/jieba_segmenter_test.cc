#include "sdk/sonaric/tts/offline/internal/frontend/jieba_segmenter.h"

#include <math.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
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

using Spans = std::vector<std::pair<size_t, size_t>>;

// Chinese resources from the test builder, one per recipe.
std::vector<std::unique_ptr<ChineseResourcePack>> BuildJieba(
    const std::vector<std::string>& recipes) {
  std::vector<std::unique_ptr<ChineseResourcePack>> out;
  for (const auto& image : offline_test::BuildPackImages(recipes)) {
    CommonResourcePack pack;
    EXPECT_EQ(0, pack.LoadImage(image));
    out.push_back(std::make_unique<ChineseResourcePack>());
    EXPECT_EQ(0, out.back()->Load(pack));
  }
  return out;
}

std::vector<Utf8Codepoint> JiebaPoints(const std::string& text) {
  std::vector<Utf8Codepoint> points;
  EXPECT_EQ(0, DecodeUtf8(text, &points));
  return points;
}

struct CutCase {
  const char* text;
  Spans cut;
};

// The plain cut of each case's whole text.
template <size_t N>
void ExpectCuts(const JiebaSegmenter& segmenter, const CutCase (&cases)[N]) {
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Utf8Codepoint> points = JiebaPoints(c.text);
    Spans spans;
    ASSERT_EQ(0, segmenter.Cut(c.text, points, 0, points.size(), &spans));
    EXPECT_EQ(c.cut, spans);
  }
}

TEST(JiebaSegmenterTest, CutsWithTheBuildersTables) {
  const auto resources = BuildJieba({"{\"raw\": true, \"chinese\": \"valid\"}"});
  JiebaSegmenter segmenter;
  ASSERT_EQ(0, segmenter.Initialize(resources[0].get()));
  const CutCase kCases[] = {
      // 中国 (900) beats 中国人 (80) + nothing: the route's best.
      {"中国人", {{0, 2}, {2, 3}}},
      {"你好", {{0, 2}}},
      {"我在银行", {{0, 1}, {1, 2}, {2, 4}}},
      {"你a好", {{0, 1}, {1, 2}, {2, 3}}},
      {"", {}},
  };
  ExpectCuts(segmenter, kCases);
  // Tags: the lexicon's, "x" for other characters.
  const std::string text = "中国a银行";
  const std::vector<Utf8Codepoint> points = JiebaPoints(text);
  std::vector<PosWord> words;
  ASSERT_EQ(0, segmenter.CutPos(text, points, 0, points.size(), &words));
  ASSERT_EQ(3u, words.size());
  EXPECT_EQ("ns", words[0].tag);
  EXPECT_EQ("x", words[1].tag);
  EXPECT_EQ("n", words[2].tag);
  // The search cut adds the two-character words inside longer ones.
  const std::string long_word = "中国人";
  const std::vector<Utf8Codepoint> long_points = JiebaPoints(long_word);
  Spans spans;
  ASSERT_EQ(0, segmenter.CutForSearch(long_word, long_points, 0, 3, &spans));
  EXPECT_EQ((Spans{{0, 2}, {2, 3}}), spans);
}

// The rules that the builder's plain tables do not reach, on tables with a
// few more words: 甲乙 and 乙丙 as likely as one another, as are 甲 and 丙;
// 甲乙丙丁 with the trigram 乙丙丁 inside; 中 and 国 likelier alone than as
// 中国.
TEST(JiebaSegmenterTest, TiesRunsOfSingleCharactersAndSearchWords) {
  const auto resources =
      BuildJieba({"{\"raw\": true, \"chinese\": \"valid\", \"words\": [[\"甲\", 40, \"n\"], "
                  "[\"丙\", 40, \"n\"], [\"甲乙\", 60, \"n\"], [\"乙丙\", 60, \"n\"], "
                  "[\"甲乙丙丁\", 5000, \"n\"], [\"乙丙丁\", 10, \"n\"], [\"中\", 3000, \"f\"], "
                  "[\"国\", 3000, \"n\"], [\"中国\", 1, \"ns\"]]}"});
  JiebaSegmenter segmenter;
  ASSERT_EQ(0, segmenter.Initialize(resources[0].get()));
  const CutCase kCases[] = {
      // 甲乙 + 丙 and 甲 + 乙丙 score the same: the longer first word wins.
      {"甲乙丙", {{0, 2}, {2, 3}}},
      // Two single steps that together are the word 中国: each character
      // alone, where the four-state model would join them (中 B, 国 E).
      {"中国", {{0, 1}, {1, 2}}},
  };
  ExpectCuts(segmenter, kCases);
  // The tagged cut of 中国: each character with its own tag.
  std::vector<PosWord> words;
  std::vector<Utf8Codepoint> points = JiebaPoints("中国");
  ASSERT_EQ(0, segmenter.CutPos("中国", points, 0, 2, &words));
  ASSERT_EQ(2u, words.size());
  EXPECT_EQ("f", words[0].tag);
  EXPECT_EQ("n", words[1].tag);
  // 国中 goes through the POS model: 国 can only be E, then 中 only B, so
  // the path ends in B and 中 is a word of its own, tagged by its state.
  points = JiebaPoints("国中");
  ASSERT_EQ(0, segmenter.CutPos("国中", points, 0, 2, &words));
  ASSERT_EQ(2u, words.size());
  EXPECT_EQ(0u, words[0].begin);
  EXPECT_EQ(1u, words[0].end);
  EXPECT_EQ(1u, words[1].begin);
  EXPECT_EQ(2u, words[1].end);
  EXPECT_EQ("n", words[1].tag);
  // The search cut of a four-character word: its lexicon bigrams, then its
  // lexicon trigrams, then the word.
  points = JiebaPoints("甲乙丙丁");
  Spans spans;
  ASSERT_EQ(0, segmenter.CutForSearch("甲乙丙丁", points, 0, 4, &spans));
  EXPECT_EQ((Spans{{0, 2}, {1, 3}, {1, 4}, {0, 4}}), spans);
}

// Brute force: the best admissible segmentation by the route's score; of
// equal scores the one whose first differing word is longer, as the route
// takes the longer word on a tie.
struct Best {
  double score = -INFINITY;
  Spans spans;
};

void BestSegmentation(const ChineseResourcePack& r,
                      const std::string& text,
                      const std::vector<Utf8Codepoint>& points,
                      size_t i,
                      double score,
                      Spans* current,
                      Best* best) {
  const size_t n = points.size();
  if (i == n) {
    bool longer = false;
    if (score == best->score) {
      size_t k = 0;
      while (k < current->size() && k < best->spans.size() &&
             (*current)[k].second == best->spans[k].second)
        ++k;
      longer = k < current->size() && k < best->spans.size() &&
               (*current)[k].second > best->spans[k].second;
    }
    if (score > best->score || longer) {
      best->score = score;
      best->spans = *current;
    }
    return;
  }
  const double log_total = log(static_cast<double>(r.JiebaTotalFrequency()));
  std::vector<std::pair<size_t, uint32_t>> candidates;
  ASSERT_TRUE(r.JiebaPrefixWords(text, points, i, n, &candidates));
  if (candidates.empty())
    candidates.push_back({1, 0});
  for (const auto& candidate : candidates) {
    current->push_back({i, i + candidate.first});
    BestSegmentation(r, text, points, i + candidate.first,
                     score + log(candidate.second ? candidate.second : 1.0) - log_total, current,
                     best);
    current->pop_back();
  }
}

TEST(JiebaSegmenterTest, RouteAndViterbiAgreeWithBruteForce) {
  std::vector<std::string> recipes;
  for (int seed = 1; seed <= 4; ++seed)
    recipes.push_back("{\"raw\": true, \"chinese\": \"random\", \"seed\": " + std::to_string(seed) +
                      "}");
  const auto tables = BuildJieba(recipes);
  std::mt19937 random(122);
  for (const auto& resources : tables) {
    JiebaSegmenter segmenter;
    ASSERT_EQ(0, segmenter.Initialize(resources.get()));
    for (int round = 0; round < 40; ++round) {
      std::string text;
      const size_t n = 1 + random() % 8;
      for (size_t i = 0; i < n; ++i)
        text += EncodeUtf8(0x4E00 + random() % 6);
      SCOPED_TRACE(text);
      const std::vector<Utf8Codepoint> points = JiebaPoints(text);

      // The route.
      std::vector<size_t> next;
      ASSERT_EQ(0, segmenter.Route(text, points, 0, n, &next));
      Spans route;
      for (size_t k = 0; k < n; k = next[k])
        route.push_back({k, next[k]});
      Best best;
      Spans current;
      BestSegmentation(*resources, text, points, 0, 0, &current, &best);
      EXPECT_EQ(best.spans, route);

      // The four-state model: every path that keeps the predecessor rules
      // (B after E or S, E after B or M, M after M or B, S after S or E) and
      // ends in E or S.
      static const int kAllowed[4][2] = {{1, 3}, {0, 2}, {2, 0}, {3, 1}};
      auto emission = [&](int y, size_t t) -> double {
        double value = 0;
        return resources->HmmEmissionLogProb(y, points[t].codepoint, &value) ? value : -3.14e100;
      };
      double best_score = -INFINITY;
      std::vector<int> best_path;
      std::vector<int> path(n);
      std::function<void(size_t, double)> walk = [&](size_t t, double score) {
        if (t == n) {
          if ((path[n - 1] == 1 || path[n - 1] == 3) && score > best_score) {
            best_score = score;
            best_path = path;
          }
          return;
        }
        for (int y = 0; y < 4; ++y) {
          if (t > 0 && kAllowed[y][0] != path[t - 1] && kAllowed[y][1] != path[t - 1])
            continue;
          path[t] = y;
          const double step = t == 0 ? resources->HmmStartLogProb(y)
                                     : resources->HmmTransitionLogProb(path[t - 1], y);
          walk(t + 1, score + step + emission(y, t));
        }
      };
      walk(0, 0);
      Spans expected;
      size_t start = 0, emitted = 0;
      for (size_t t = 0; t < n; ++t) {
        if (best_path[t] == 0)
          start = t;
        if (best_path[t] == 1 || best_path[t] == 3) {
          expected.push_back({best_path[t] == 1 ? start : t, t + 1});
          emitted = t + 1;
        }
      }
      if (emitted < n)
        expected.push_back({emitted, n});
      Spans hmm;
      segmenter.HmmCut(points, 0, n, &hmm);
      EXPECT_EQ(expected, hmm);

      // The part-of-speech model: every character has candidates and every
      // transition exists, so the paths are the candidates' products.
      const std::vector<JiebaPosState>& states = resources->PosStates();
      auto pos_emission = [&](size_t y, size_t t) -> double {
        for (const HmmEmission& e : states[y].emissions) {
          if (e.code_point == points[t].codepoint)
            return e.log_prob;
        }
        return -3.14e100;
      };
      auto transition = [&](size_t from, size_t to) -> double {
        for (const PosTransition& p : states[from].transitions) {
          if (p.to == to)
            return p.log_prob;
        }
        return -INFINITY;
      };
      best_score = -INFINITY;
      std::vector<int> pos_path(n), best_pos;
      std::function<void(size_t, double)> pos_walk = [&](size_t t, double score) {
        if (t == n) {
          if (score > best_score) {
            best_score = score;
            best_pos = pos_path;
          }
          return;
        }
        uint32_t first = 0;
        uint16_t count = 0;
        ASSERT_TRUE(resources->PosCandidates(points[t].codepoint, &first, &count));
        for (uint16_t i = 0; i < count; ++i) {
          const int y = resources->pos_candidates()[first + i];
          pos_path[t] = y;
          const double step = t == 0 ? states[y].start_log_prob : transition(pos_path[t - 1], y);
          pos_walk(t + 1, score + step + pos_emission(y, t));
        }
      };
      pos_walk(0, 0);
      std::vector<PosWord> words;
      ASSERT_EQ(0, segmenter.PosHmmCut(points, 0, n, &words));
      std::vector<PosWord> expected_words;
      start = 0;
      emitted = 0;
      for (size_t t = 0; t < n; ++t) {
        const JiebaPosState& state = states[best_pos[t]];
        if (state.position == 0)
          start = t;
        if (state.position == 1 || state.position == 3) {
          expected_words.push_back({state.position == 1 ? start : t, t + 1, state.tag});
          emitted = t + 1;
        }
      }
      if (emitted < n)
        expected_words.push_back({emitted, n, states[best_pos[emitted]].tag});
      ASSERT_EQ(expected_words.size(), words.size());
      for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(expected_words[i].begin, words[i].begin);
        EXPECT_EQ(expected_words[i].end, words[i].end);
        EXPECT_EQ(expected_words[i].tag, words[i].tag);
      }
    }
  }
}

TEST(JiebaSegmenterTest, Failures) {
  offline_test::OfflineLogLines log;
  JiebaSegmenter segmenter;
  const std::vector<Utf8Codepoint> points = JiebaPoints("中国");
  Spans spans;
  std::vector<PosWord> words;
  EXPECT_EQ(-1, segmenter.Cut("中国", points, 0, 2, &spans));
  EXPECT_EQ("Jieba segmenter is not initialized", log.Last());
  EXPECT_EQ(-1, segmenter.CutPos("中国", points, 0, 2, &words));
  EXPECT_EQ("Jieba POS segmenter is not initialized", log.Last());
  EXPECT_EQ(-1, segmenter.Initialize(nullptr));
  EXPECT_EQ("Jieba segmenter resources are invalid", log.Last());
  EXPECT_EQ(-1, segmenter.Cut("中国", points, 0, 3, &spans));
  EXPECT_EQ("Jieba segmenter input range is invalid", log.Last());
  EXPECT_EQ(-1, segmenter.CutPos("中国", points, 1, 0, &words));
  EXPECT_EQ("Jieba POS segmenter input range is invalid", log.Last());
  EXPECT_EQ(-1, segmenter.CutForSearch("中国", points, 0, 2, nullptr));
}

}  // namespace
}  // namespace sonaric
