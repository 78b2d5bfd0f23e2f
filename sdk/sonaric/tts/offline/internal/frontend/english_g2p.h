// EnglishG2p: converts one English language run into ARPAbet phonemes with
// the prefix "EN:", the symbols of the voice's phoneme table.
//
//   auto g2p = std::make_unique<EnglishG2p>();
//   if (g2p->Initialize(pack, phonemes) != 0) ...
//   frontend.Initialize(phonemes, std::move(chinese), std::move(g2p));
//
// A run is normalised, sanitised and tokenised; each word is pronounced from
// the user dictionary, spelled when it is an acronym, then looked up in the
// main dictionary, the homographs (chosen by the neighbouring words), the
// CMU and extra dictionaries, given a regular plural or past suffix, or
// predicted by the out-of-vocabulary model; a word nothing can pronounce is
// dropped. Tokens are separated by "EN: ".
//
// Threads: one thread at a time (the engine's synthesis thread). Errors: -1
// (or a callee's code) after one error line.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_H_

#include <string>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_oov_model.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_tokenizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/g2p.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"

namespace sonaric {

class EnglishG2p : public G2p {
 public:
  // 0 at once when already initialized.
  int Initialize(const CommonResourcePack& pack, const PhonemeIdTable& phonemes);
  int Convert(const std::string& text, G2pResult* out) override;
  // The symbols without prefix: ARPAbet, punctuation and " " between tokens.
  int TextToArpabet(const std::string& text, std::vector<std::string>* symbols);

  const EnglishG2pResources& resources() const { return resources_; }

 private:
  int LookupWord(const std::vector<EnglishToken>& tokens, size_t index, EnglishPronunciation* ids);
  bool SpellLetters(const std::string& word, EnglishPronunciation* ids) const;
  bool SuffixRule(const std::string& word, EnglishPronunciation* ids) const;
  int OutOfVocabulary(const std::string& word, EnglishPronunciation* ids);
  const EnglishPronunciation& ChooseHomograph(const EnglishHomographEntry& entry,
                                              const std::vector<EnglishToken>& tokens,
                                              size_t index) const;
  int AppendPronunciation(const EnglishPronunciation& ids, std::vector<std::string>* symbols) const;
  uint16_t PhonemeId(const char* symbol) const;

  EnglishG2pResources resources_;
  EnglishOovModel oov_model_;
  bool initialized_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_H_
