/*
 * Checks that Chinese text is cut by taking the longest phrase in the table at each position and
 * falling back to a single character where no phrase starts. The text is decoded to code points
 * first, and ranges and spans are half-open code point indexes, not bytes. The resource pack is
 * handed over as a raw pointer, so each test that loads one keeps it in a local declared before
 * the segmenter.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/max_match_segmenter.h"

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

using Spans = std::vector<std::pair<size_t, size_t>>;

// The builder's Chinese tables (phrases 中国, 中国人, 你好, 银行).
std::unique_ptr<ChineseResourcePack> Resources() {
  auto resources = std::make_unique<ChineseResourcePack>();
  EXPECT_EQ(0,
            resources->Load(*offline_test::LoadedPack("{\"raw\": true, \"chinese\": \"valid\"}")));
  return resources;
}

TEST(MaxMatchSegmenterTest, LongestPhraseFirst) {
  const auto resources = Resources();
  MaxMatchSegmenter segmenter;
  ASSERT_EQ(0, segmenter.Initialize(resources.get()));
  struct Case {
    const char* text;
    size_t begin, end;
    Spans spans;
  };
  const Case kCases[] = {
      {"我是中国人", 0, 5, {{0, 1}, {1, 2}, {2, 5}}},
      {"中国人", 0, 2, {{0, 2}}},  // the range ends inside the longer phrase
      {"你好银行", 0, 4, {{0, 2}, {2, 4}}},
      {"我是他", 0, 3, {{0, 1}, {1, 2}, {2, 3}}},  // no phrase starts anywhere
      {"中国人", 1, 3, {{1, 2}, {2, 3}}},
      {"中国", 2, 2, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<Utf8Codepoint> points;
    ASSERT_EQ(0, DecodeUtf8(c.text, &points));
    // The stale span shows that Segment replaces the output instead of appending: the empty range
    // {2, 2} must leave no spans at all.
    Spans spans = {{9, 9}};
    EXPECT_EQ(0, segmenter.Segment(c.text, points, c.begin, c.end, &spans));
    EXPECT_EQ(c.spans, spans);
  }
}

TEST(MaxMatchSegmenterTest, Failures) {
  offline_test::OfflineLogLines log;
  MaxMatchSegmenter segmenter;
  std::vector<Utf8Codepoint> points;
  ASSERT_EQ(0, DecodeUtf8("中国", &points));
  Spans spans;
  EXPECT_EQ(-1, segmenter.Segment("中国", points, 0, 2, &spans));
  EXPECT_EQ("max-match segmenter is not initialized", log.Last());
  ChineseResourcePack unloaded;
  EXPECT_EQ(-1, segmenter.Initialize(&unloaded));
  EXPECT_EQ("max-match segmenter resources are invalid", log.Last());
  EXPECT_EQ(-1, segmenter.Initialize(nullptr));
  // No Initialize has succeeded on this segmenter, yet the range message is expected, so a bad
  // range is reported ahead of missing initialization. The text has two code points, so 2 is the
  // largest valid end.
  EXPECT_EQ(-1, segmenter.Segment("中国", points, 0, 3, &spans));
  EXPECT_EQ("max-match segmenter input range is invalid", log.Last());
  EXPECT_EQ(-1, segmenter.Segment("中国", points, 2, 1, &spans));
  EXPECT_EQ(-1, segmenter.Segment("中国", points, 0, 1, nullptr));
}

}  // namespace
}  // namespace sonaric
