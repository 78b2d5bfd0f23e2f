// TextSegmenter: cuts mixed Chinese and Latin text into sentence slices and
// synthesis groups small enough for one model run.
//
//   std::vector<std::string> slices;
//   TextSegmenter::SplitSentences(text, 1, TextSegmenterLimits(), &slices);
//   std::vector<std::vector<std::string>> groups;
//   TextSegmenter::BuildSynthesisGroups(TextSegmenterLimits(), normalized, &groups);
//
// Slices are byte ranges of the input: concatenated they give the input back
// byte for byte. Groups hold one to three clauses, trimmed of ASCII white
// space at the group's ends. Length is a weighted count: a piece with |cjk|
// Chinese and |latin| Latin characters exceeds the pair (C, L) when
// cjk / C + latin / L > 1.
//
// Errors: -1 after logging (null output, a zero limit, an unknown mode,
// invalid UTF-8); the output is then empty.
//
// Departure from the described count, mending a fault: only Han characters
// and Latin letters and digits were described as counting toward the
// limits. A long run of anything else (kana, Hangul, Cyrillic, emoji, "-",
// "，") then made one group without bound, whose audio passed the
// synthesizer's cap on one group and failed the slice. Here every code point
// but white space counts: Han characters as Chinese, the rest as Latin.
//
// Threads: any thread; no state.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_TEXT_SEGMENTER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_TEXT_SEGMENTER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

// All four must be non-zero; the engine and the pipeline use these values.
struct TextSegmenterLimits {
  uint64_t sentence_cjk_max = 80;
  uint64_t sentence_latin_max = 240;
  uint64_t clause_cjk_max = 24;
  uint64_t clause_latin_max = 72;
};

class TextSegmenter {
 public:
  // Mode 0: sentences cut at sentence ends or, past the sentence limits, at
  // the last clause mark (the Chinese normaliser's money rule). Mode 1:
  // clauses joined three at a time or up to a sentence end (the offline
  // pipeline's requests).
  static int SplitSentences(std::string_view text,
                            int mode,
                            const TextSegmenterLimits& limits,
                            std::vector<std::string>* sentences);

  static int BuildSynthesisGroups(const TextSegmenterLimits& limits,
                                  std::string_view text,
                                  std::vector<std::vector<std::string>>* groups);
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_TEXT_SEGMENTER_H_
