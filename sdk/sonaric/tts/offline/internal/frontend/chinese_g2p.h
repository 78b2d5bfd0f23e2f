// ChineseG2p: converts a run of Chinese text into initials and finals with
// their tones, for the frontend.
//
//   auto g2p = std::make_unique<ChineseG2p>();
//   g2p->set_segmentation_mode(2);
//   if (g2p->LoadResources(pack) != 0) ...
//   G2pResult result;
//   g2p->Convert("你好，世界", &result);
//
// Phrase readings come from the phrase dictionary by maximum matching,
// guided by the tagged word cut (mode 2 keeps maximum matching except inside
// words where it would leave a lone character); single characters with
// several readings follow the polyphone rules by their tag; the tone sandhi
// then adjusts the tones. Other visible characters (punctuation, letters,
// digits, emoji, unknown Han characters) become one token each, which the
// frontend maps to punctuation or a silent PAD; white space, quotes and
// brackets are dropped.
//
// Threads: one thread at a time. Errors: -1 (or a callee's code) after one
// error line.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_G2P_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_G2P_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_tone_sandhi.h"
#include "sdk/sonaric/tts/offline/internal/frontend/g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/jieba_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/frontend/max_match_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/frontend/pinyin_syllable.h"

namespace sonaric {

class CommonResourcePack;

// zhong1 -> {zh, ong, 1}; an4 -> {Ø, an, 4}; m2 -> {Ø, m, 2}; er -> {Ø, er, 5}.
PinyinSyllable ParsePinyinSyllable(const std::string& reading);

class ChineseG2p : public G2p {
 public:
  using Span = std::pair<size_t, size_t>;

  // 0, 1 or 2 (the engine uses 2); set before LoadResources.
  void set_segmentation_mode(int32_t mode) { segmentation_mode_ = mode; }
  int LoadResources(const CommonResourcePack& pack);
  int Convert(const std::string& text, G2pResult* out) override;

 private:
  int ConvertRun(const std::string& text,
                 const std::vector<Utf8Codepoint>& points,
                 size_t begin,
                 size_t end,
                 G2pResult* out);
  int SegmentPhrases(const std::string& text,
                     const std::vector<Utf8Codepoint>& points,
                     size_t begin,
                     size_t end,
                     const std::vector<PosWord>& words,
                     std::vector<Span>* spans) const;
  int ConvertPhrases(const std::string& text,
                     const std::vector<Utf8Codepoint>& points,
                     size_t begin,
                     size_t end,
                     const std::vector<Span>& spans,
                     const std::vector<std::string>& tags,
                     std::vector<PinyinSyllable>* syllables,
                     std::vector<uint8_t>* flags) const;

  ChineseResourcePack resources_;
  MaxMatchSegmenter max_match_;
  JiebaSegmenter jieba_;
  ChineseToneSandhi tone_sandhi_;
  int32_t segmentation_mode_ = 0;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_G2P_H_
