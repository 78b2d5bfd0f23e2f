/*
 * Masks secrets in a copy of the text, one pass per name: each whole-name match has its value, up
 * to a delimiter or the end, replaced.
 */
#include "sdk/vek/ptt/websockets/internal/secret_redaction.h"

#include <ctype.h>

namespace vek {

namespace {

const char* const kSecretNames[] = {"signature", "secret"};

// Characters that end a parameter's value inside a log line.
bool EndsValue(char c) {
  return c == '&' || c == ' ' || c == '#' || c == '"' || c == '\'' || c == '\r' || c == '\n';
}

// Rejects a match inside a longer name: in "mysecret=1" the 'y' before "secret" fails the test,
// while '&' or '?' passes.
bool StartsName(const std::string& text, size_t pos) {
  if (pos == 0)
    return true;
  const char before = text[pos - 1];
  return !isalnum(static_cast<unsigned char>(before)) && before != '_';
}

}  // namespace

std::string RedactSecrets(const std::string& text) {
  std::string out = text;
  for (const char* name : kSecretNames) {
    const std::string key = std::string(name) + "=";
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
      const size_t value_begin = pos + key.size();
      if (!StartsName(out, pos)) {
        pos = value_begin;
        continue;
      }
      size_t value_end = value_begin;
      while (value_end < out.size() && !EndsValue(out[value_end]))
        ++value_end;
      out.replace(value_begin, value_end - value_begin, "***");
      // 3 is the length of "***"; resuming after it moves the search forward even when the value
      // was empty.
      pos = value_begin + 3;
    }
  }
  return out;
}

}  // namespace vek
