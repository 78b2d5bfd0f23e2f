// ReplaceMatches: the regular-expression rewrite loop of the text
// normalisers.
//
//   text = ReplaceMatches(text, Rule(), [](const RegexMatch& m) { ... });
//
// Each search starts afresh at the cursor, which the remainder's subject
// begins with: "^" matches there and "\b" there sees no character before it.
// The callback's text replaces each match. Every pattern used with it
// matches at least one character; an empty match copies one byte so that
// the loop always moves on. The patterns are TextPatterns, whose stack use
// does not grow with the text (text_pattern.h).
//
// Threads: any thread.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_REPLACE_MATCHES_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_REPLACE_MATCHES_H_

#include <stddef.h>

#include <functional>
#include <string>

#include "sdk/sonaric/tts/offline/internal/text/text_pattern.h"

namespace sonaric {

// One match with its place in the whole text.
struct RegexMatch {
  const std::string& text;  // the whole subject
  const TextMatch& groups;  // offsets from |cursor|
  size_t cursor;            // where the search started in |text|
  size_t begin;             // byte offset of the match in |text|

  // Group |index| as written, or empty when it did not take part.
  std::string Group(size_t index) const {
    return groups.Matched(index) ? text.substr(cursor + groups.Begin(index), groups.Length(index))
                                 : std::string();
  }
  // Byte offset of group |index| in |text| (of a group that took part).
  size_t GroupBegin(size_t index) const { return cursor + groups.Begin(index); }
};

using MatchRewrite = std::function<std::string(const RegexMatch&)>;

std::string ReplaceMatches(const std::string& text,
                           const TextPattern& pattern,
                           const MatchRewrite& rewrite);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_REPLACE_MATCHES_H_
