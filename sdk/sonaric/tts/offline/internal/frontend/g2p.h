// G2p: the grapheme-to-phoneme converter interface of the offline text
// frontend, and the result every converter returns.
//
//   G2pResult result;
//   if (g2p->Convert(run_text, &result) != 0) return -1;  // logged by g2p
//
// A result is aligned when phonemes, tones and languages have one entry per
// phoneme, word_ends is empty or has one flag per phoneme, and words is empty
// or has one record per set flag. ValidateG2pResult checks exactly that.
//
// Threads: a converter is used by one thread at a time.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_G2P_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_G2P_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace sonaric {

struct G2pWord {
  std::string text;
  // 1 when the Chinese converter found the word, two or more characters
  // long, as one lexicon entry.
  uint8_t in_lexicon = 0;
};

struct G2pResult {
  // One symbol per phoneme: a Chinese initial or final, a punctuation mark,
  // or an English symbol with the prefix "EN:".
  std::vector<std::string> phonemes;
  std::vector<int32_t> tones;      // 1-5 on a Chinese initial or final, else 0
  std::vector<int32_t> languages;  // 0 Chinese, 1 English
  std::vector<uint8_t> word_ends;  // empty, or 1 on the last phoneme of a word
  std::vector<G2pWord> words;      // empty, or one per set word_ends flag

  void Clear() {
    phonemes.clear();
    tones.clear();
    languages.clear();
    word_ends.clear();
    words.clear();
  }
};

class G2p {
 public:
  virtual ~G2p() = default;
  // Clears |out| first. 0, or -1 (or a callee's code) after logging.
  virtual int Convert(const std::string& text, G2pResult* out) = 0;
};

// 0 when |result| is aligned; otherwise logs one error line that starts with
// |label| ("frontend G2P returned unaligned output: ...") and returns -1.
int ValidateG2pResult(const G2pResult& result, const std::string& label);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_G2P_H_
