/*
 * Walks the range from left to right and asks the phrase dictionary at each stop for the longest
 * match, so earlier phrases take precedence and no choice is revised.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/max_match_segmenter.h"

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

int MaxMatchSegmenter::Initialize(const ChineseResourcePack* resources) {
  if (!resources || !resources->IsLoaded()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "max-match segmenter resources are invalid");
    return -1;
  }
  resources_ = resources;
  return 0;
}

int MaxMatchSegmenter::Segment(const std::string& text,
                               const std::vector<Utf8Codepoint>& code_points,
                               size_t begin,
                               size_t end,
                               std::vector<std::pair<size_t, size_t>>* spans) const {
  if (end < begin || !spans || end > code_points.size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "max-match segmenter input range is invalid");
    return -1;
  }
  spans->clear();
  if (!resources_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "max-match segmenter is not initialized");
    return -1;
  }
  for (size_t a = begin; a < end;) {
    const size_t c = resources_->LongestPhraseMatch(text, code_points, a, end);
    // The match is an end index, and one not beyond a means no phrase. At a = 3 a result of 6
    // gives {3, 6}, while 3 gives {3, 4}; the minimum of one character keeps the loop moving.
    const size_t stop = c > a ? c : a + 1;
    spans->push_back({a, stop});
    a = stop;
  }
  return 0;
}

}  // namespace sonaric
