// EnglishTokenizer: splits sanitised English text into word tokens (letters,
// with inner hyphens and apostrophes: don't, e-mail) and punctuation tokens
// (! , : ; ? singly, a run of dots as one token). Everything else only
// separates tokens.
//
//   std::vector<EnglishToken> tokens;
//   if (EnglishTokenizer::Tokenize(clean, &tokens) != 0) ...
//
// Errors: -1 after logging for a null output. Threads: any thread.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TOKENIZER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TOKENIZER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

enum EnglishTokenKind : int32_t {
  kEnglishWordToken = 0,
  kEnglishPunctuationToken = 1,
};

struct EnglishToken {
  int32_t kind = kEnglishWordToken;
  std::string text;   // as written
  std::string lower;  // A-Z lowered
};

class EnglishTokenizer {
 public:
  static int Tokenize(std::string_view text, std::vector<EnglishToken>* tokens);
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TOKENIZER_H_
