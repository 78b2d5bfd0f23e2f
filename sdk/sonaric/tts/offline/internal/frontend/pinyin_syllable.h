// PinyinSyllable: one parsed pinyin reading (zhong1 -> zh, ong, 1).
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_PINYIN_SYLLABLE_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_PINYIN_SYLLABLE_H_

#include <stdint.h>

#include <string>

namespace sonaric {

struct PinyinSyllable {
  std::string initial;  // "Ø" when the syllable has none
  std::string final;
  int32_t tone = 5;  // 1 to 5, 5 the neutral tone
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_PINYIN_SYLLABLE_H_
