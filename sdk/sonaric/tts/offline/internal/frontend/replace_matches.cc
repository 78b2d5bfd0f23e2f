/*
 * Copies the text between matches unchanged and puts the callback's result in place of each match;
 * replaced text is not searched again.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/replace_matches.h"

#include <string_view>

namespace sonaric {

std::string ReplaceMatches(const std::string& text,
                           const TextPattern& pattern,
                           const MatchRewrite& rewrite) {
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  TextMatch match;
  while (cursor < text.size() && pattern.Search(std::string_view(text).substr(cursor), &match)) {
    // Match offsets count from the cursor: with cursor 4 and Begin(0) 2 the match starts at byte 6
    // of the text.
    const size_t begin = cursor + match.Begin(0);
    out.append(text, cursor, begin - cursor);
    if (match.Length(0) == 0) {
      // No byte is left to copy at the end.
      if (begin == text.size()) {
        cursor = begin;
        break;
      }
      out.push_back(text[begin]);
      cursor = begin + 1;
      continue;
    }
    out += rewrite(RegexMatch{text, match, cursor, begin});
    cursor = begin + match.Length(0);
  }
  out.append(text, cursor, std::string::npos);
  return out;
}

}  // namespace sonaric
