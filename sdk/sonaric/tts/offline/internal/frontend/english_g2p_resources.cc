/*
 * Finds a code point's spelling by binary search, which needs unicode_map in ascending order.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p_resources.h"

#include <algorithm>

namespace sonaric {

const std::string* EnglishG2pResources::FindUnicodeMapping(uint32_t code_point) const {
  const auto found = std::lower_bound(
      unicode_map.begin(), unicode_map.end(), code_point,
      [](const EnglishUnicodeMapping& entry, uint32_t value) { return entry.code_point < value; });
  // The search stops at the first entry not below |code_point|, so a miss may land on a larger
  // one.
  if (found == unicode_map.end() || found->code_point != code_point)
    return nullptr;
  return &found->replacement;
}

}  // namespace sonaric
