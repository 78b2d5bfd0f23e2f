// MaxMatchSegmenter: cuts a stretch of Chinese text into phrases of the
// phrase dictionary by forward maximum matching: from each character the
// longest phrase that starts there, or the character alone.
//
//   MaxMatchSegmenter segmenter;
//   segmenter.Initialize(&resources);
//   std::vector<std::pair<size_t, size_t>> spans;
//   segmenter.Segment(text, points, 0, points.size(), &spans);
//
// Spans are code-point index pairs {begin, end}, in order, covering the
// range without gaps. Threads: one thread at a time. Ownership: the
// resources outlive the segmenter. Errors: -1 after one error line.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_MAX_MATCH_SEGMENTER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_MAX_MATCH_SEGMENTER_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"

namespace sonaric {

class MaxMatchSegmenter {
 public:
  int Initialize(const ChineseResourcePack* resources);
  int Segment(const std::string& text,
              const std::vector<Utf8Codepoint>& code_points,
              size_t begin,
              size_t end,
              std::vector<std::pair<size_t, size_t>>* spans) const;

 private:
  const ChineseResourcePack* resources_ = nullptr;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_MAX_MATCH_SEGMENTER_H_
