/*
 * Cuts text into words and punctuation in one pass over its bytes. Letters gather in a buffer that
 * is emitted at the first byte that cannot continue the word, so tokens keep the order of the
 * text.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_tokenizer.h"

#include <utility>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

bool IsLetterByte(std::string_view text, size_t i) {
  return i < text.size() && IsAsciiLetter(static_cast<unsigned char>(text[i]));
}

void AddToken(int32_t kind, std::string text, std::vector<EnglishToken>* tokens) {
  EnglishToken token;
  token.kind = kind;
  // The lowered copy must be taken before the next line moves the text away.
  token.lower = ToLowerAscii(text);
  token.text = std::move(text);
  tokens->push_back(std::move(token));
}

}  // namespace

int EnglishTokenizer::Tokenize(std::string_view text, std::vector<EnglishToken>* tokens) {
  if (!tokens) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English tokens must not be null");
    return -1;
  }
  tokens->clear();
  std::string word;
  auto flush = [&]() {
    if (!word.empty())
      AddToken(kEnglishWordToken, std::move(word), tokens);
    // A moved-from string has no specified content, so it is cleared before reuse.
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The mark needs a letter on both sides: "rock 'n' roll" loses both apostrophes and yields the
    // word n.
    const bool inner_mark =
        (c == '-' || c == '\'') && i > 0 && IsLetterByte(text, i - 1) && IsLetterByte(text, i + 1);
    if (IsLetterByte(text, i) || inner_mark) {
      word.push_back(c);
      ++i;
      continue;
    }
    flush();
    if (c == '.') {
      size_t end = i;
      while (end < text.size() && text[end] == '.')
        ++end;
      AddToken(kEnglishPunctuationToken, std::string(text.substr(i, end - i)), tokens);
      i = end;
      continue;
    }
    if (c == '!' || c == ',' || c == ':' || c == ';' || c == '?')
      AddToken(kEnglishPunctuationToken, std::string(1, c), tokens);
    ++i;
  }
  // A word that reaches the end of the text has no later byte to flush it.
  flush();
  return 0;
}

}  // namespace sonaric
