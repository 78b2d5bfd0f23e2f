// Frontend: turns normalised text into the token stream that the offline
// acoustic model reads.
//
//   Frontend frontend;
//   frontend.Initialize(phonemes, std::move(chinese_g2p), std::move(english_g2p));
//   std::string text;
//   frontend.NormalizeText(request_text, &text);      // once per request
//   FrontendOutput out;
//   frontend.ConvertSentences(group_clauses, &out);  // once per synthesis group
//
// A group of clauses becomes BOS, an optional leading Chinese comma and PAD,
// for each clause the tokens of its language runs (a Chinese syllable gives
// initial, final, tone and PAD; an English phoneme or a punctuation mark gives
// the symbol and PAD), and EOS. Every clause but the last must end with a
// separator token followed by PAD; clause_ends records where.
//
// Threads: one thread at a time (the engine's synthesis thread). Ownership:
// the frontend owns both converters and keeps its own copy of the phoneme
// table. Errors: -1 (or a callee's code) after one logged error line; a
// failed call leaves its output empty. A symbol the voice lacks is not an
// error: it becomes a silent PAD (with a warning).
//
// Departures from the described conversion, each mending a fault:
//   - A character that the Chinese converter passes on as itself (tone 0:
//     punctuation, a letter or digit left in a Chinese run, an unknown
//     character) was described as taking its id from the voice's table
//     whenever the table has it. So "^" became BOS, "$" EOS, "_" PAD, and
//     the "k" of "元/kg" or the "min" of "10:30min" became pinyin phonemes.
//     Here such a character keeps its id only when it is punctuation: an
//     ASCII letter or digit, or a symbol whose id is BOS, EOS or PAD, becomes
//     a silent PAD (with the warning of a missing symbol).
//   - Only the thirteen separators were described as ending a clause. A
//     voice whose table holds the ASCII marks keeps "," as "," in a Chinese
//     run, and its clause then failed. Here "," ";" "." "!" "?" ":" count as
//     the separators they stand for.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_FRONTEND_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_FRONTEND_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/common_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/g2p.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"

namespace sonaric {

struct FrontendWord {
  std::string text;  // as the converter returned it
  uint8_t in_lexicon = 0;
  // The word's bytes in the concatenated clause texts; -1, -1 when the word
  // could not be located there (for example after normalisation changed it).
  int64_t byte_begin = -1;
  int64_t byte_end = -1;
};

struct FrontendOutput {
  // Four per-token vectors of equal length.
  std::vector<int32_t> token_ids;
  // 1 on a PAD after a phoneme or syllable that is not the last of its word.
  std::vector<uint8_t> pad_within_word;
  std::vector<uint8_t> is_tone;
  // Index into |words|; -1 for BOS, EOS, the leading comma and its PAD, and
  // every token of an English run.
  std::vector<int32_t> word_index;
  std::vector<FrontendWord> words;  // the words of the Chinese runs
  // For each clause but the last, the index of the separator token ending it.
  std::vector<size_t> clause_ends;

  void Clear();
};

class Frontend {
 public:
  Frontend();
  ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // |english_g2p| may be null: English runs are then skipped with a warning.
  int Initialize(const PhonemeIdTable& phonemes,
                 std::unique_ptr<G2p> chinese_g2p,
                 std::unique_ptr<G2p> english_g2p);

  // The common normaliser, then the Chinese document normaliser.
  int NormalizeText(const std::string& text, std::string* out) const;

  // |count| clause texts starting at |segments|, each non-empty.
  int Convert(const std::string* segments, size_t count, FrontendOutput* out);
  int ConvertSentences(const std::vector<std::string>& segments, FrontendOutput* out);

 private:
  int ConvertClauses(const std::string* segments, size_t count, FrontendOutput* out);
  int AppendG2pResult(const G2pResult& result, int64_t first_word, FrontendOutput* out) const;

  PhonemeIdTable phonemes_;
  std::unique_ptr<G2p> chinese_g2p_;
  std::unique_ptr<G2p> english_g2p_;
  CommonTextNormalizer common_normalizer_;
  ChineseTextNormalizer chinese_normalizer_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_FRONTEND_H_
