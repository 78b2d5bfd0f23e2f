// JiebaSegmenter: splits runs of Chinese characters into words: the route of
// largest total log probability through every lexicon word starting at each
// character, a four-state hidden Markov model for stretches of single
// characters the lexicon does not join, and, in the tagged cut, a
// part-of-speech model that tags each word.
//
//   JiebaSegmenter segmenter;
//   segmenter.Initialize(&resources);
//   std::vector<PosWord> words;
//   segmenter.CutPos(text, points, 0, points.size(), &words);
//
// Positions are code-point indices; spans are [begin, end). Characters
// outside U+4E00-U+9FD5 are spans of their own (tag "x").
//
// Threads: one thread at a time. Ownership: the resources outlive the
// segmenter. Errors: -1 after one error line (none when the POS model finds
// no finite path); a failed call leaves its output empty.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_JIEBA_SEGMENTER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_JIEBA_SEGMENTER_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"

namespace sonaric {

struct PosWord {
  size_t begin = 0;
  size_t end = 0;
  std::string tag;
};

class JiebaSegmenter {
 public:
  using Span = std::pair<size_t, size_t>;

  int Initialize(const ChineseResourcePack* resources);
  int Cut(const std::string& text,
          const std::vector<Utf8Codepoint>& code_points,
          size_t begin,
          size_t end,
          std::vector<Span>* spans) const;
  int CutPos(const std::string& text,
             const std::vector<Utf8Codepoint>& code_points,
             size_t begin,
             size_t end,
             std::vector<PosWord>* words) const;
  int CutForSearch(const std::string& text,
                   const std::vector<Utf8Codepoint>& code_points,
                   size_t begin,
                   size_t end,
                   std::vector<Span>* spans) const;

  // The steps, for tests: the route's next indices (relative to |a|) over
  // [a, b), and the two Viterbi cuts.
  int Route(const std::string& text,
            const std::vector<Utf8Codepoint>& code_points,
            size_t a,
            size_t b,
            std::vector<size_t>* next) const;
  void HmmCut(const std::vector<Utf8Codepoint>& code_points,
              size_t a,
              size_t b,
              std::vector<Span>* spans) const;
  int PosHmmCut(const std::vector<Utf8Codepoint>& code_points,
                size_t a,
                size_t b,
                std::vector<PosWord>* words) const;

 private:
  int CutRun(const std::string& text,
             const std::vector<Utf8Codepoint>& code_points,
             size_t a,
             size_t b,
             bool tagged,
             std::vector<Span>* spans,
             std::vector<PosWord>* words) const;
  std::string TagOf(const std::string& text,
                    const std::vector<Utf8Codepoint>& code_points,
                    size_t begin,
                    size_t end) const;

  const ChineseResourcePack* resources_ = nullptr;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_JIEBA_SEGMENTER_H_
