// ChineseToneSandhi: rewrites the dictionary tones of a run of Chinese
// syllables into the spoken ones: 不 and 一 change with the following tone,
// particles, suffixes, repeats and listed words take the neutral tone, and
// runs of third tones change to second tones.
//
//   ChineseToneSandhi sandhi;
//   sandhi.Initialize(&resources, &jieba);
//   sandhi.Apply(text, points, begin, end, &syllables);  // one per character
//
// The run is cut into tagged words, the words are merged so that each sandhi
// domain is one word, and four rules (不, 一, neutral tone, third tone) are
// applied to each word in turn. Only the tones change.
//
// Threads: one thread at a time. Ownership: the resources and the segmenter
// outlive the object. Errors: -1 (or the tagged cut's code) after one error
// line; words already processed keep their new tones.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TONE_SANDHI_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TONE_SANDHI_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/frontend/jieba_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/frontend/pinyin_syllable.h"

namespace sonaric {

class ChineseToneSandhi {
 public:
  int Initialize(const ChineseResourcePack* resources, const JiebaSegmenter* segmenter);
  int Apply(const std::string& text,
            const std::vector<Utf8Codepoint>& code_points,
            size_t begin,
            size_t end,
            std::vector<PinyinSyllable>* syllables) const;

 private:
  struct Context;
  // The word [begin, end) split in two by the search cut; false when it
  // cannot be.
  bool Split(const Context& context, size_t begin, size_t end, size_t* middle) const;
  void RuleBu(Context* context, const PosWord& word) const;
  void RuleYi(Context* context, const PosWord& word) const;
  void RuleNeutral(Context* context, const PosWord& word) const;
  void RuleThird(Context* context, const PosWord& word) const;

  const ChineseResourcePack* resources_ = nullptr;
  const JiebaSegmenter* segmenter_ = nullptr;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TONE_SANDHI_H_
