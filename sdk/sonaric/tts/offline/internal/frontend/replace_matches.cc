#include "sdk/sonaric/tts/offline/internal/frontend/replace_matches.h"

namespace sonaric {

std::string ReplaceMatches(const std::string& text,
                           const std::regex& re,
                           const MatchRewrite& rewrite) {
  std::string out;
  out.reserve(text.size());
  auto cursor = text.begin();
  std::smatch match;
  while (cursor != text.end() && std::regex_search(cursor, text.end(), match, re)) {
    out.append(cursor, match[0].first);
    const size_t begin = static_cast<size_t>(match[0].first - text.begin());
    if (match[0].length() == 0) {
      if (match[0].first == text.end())
        break;
      out.push_back(*match[0].first);
      cursor = match[0].first + 1;
      continue;
    }
    out += rewrite(RegexMatch{text, match, begin});
    cursor = match[0].second;
  }
  out.append(cursor, text.end());
  return out;
}

}  // namespace sonaric
