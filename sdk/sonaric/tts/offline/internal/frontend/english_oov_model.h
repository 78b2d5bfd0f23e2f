// EnglishOovModel: predicts the phonemes of an English word that no
// dictionary holds, with a character-level GRU encoder and decoder whose
// weights come from the common resource pack.
//
//   EnglishOovModel model;
//   model.Initialize(resources);  // after the pack's English sections loaded
//   std::vector<uint16_t> ids;  bool produced;
//   model.Predict("zorbly", &ids, &produced);
//
// Ids index the resources' OOV phoneme vocabulary (4 to 73). A word the
// model cannot pronounce (longer than 64 bytes, or a decode that yields a
// special symbol or a non-finite value) produces nothing without an error.
//
// Threads: one thread at a time. Ownership: the model refers to the
// resources, which outlive it. Errors: -1 after one error line.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_OOV_MODEL_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_OOV_MODEL_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"

namespace sonaric {

class EnglishOovModel {
 public:
  static constexpr size_t kHidden = 256;
  static constexpr size_t kMaxWordBytes = 64;
  static constexpr size_t kMaxSteps = 20;

  int Initialize(const EnglishG2pResources& resources);
  int Predict(const std::string& word, std::vector<uint16_t>* ids, bool* produced) const;

 private:
  const EnglishG2pResources* resources_ = nullptr;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_OOV_MODEL_H_
