/*
 * Parses dotted version text into a list of unsigned numbers, part by part, giving up at the first
 * bad part.
 */
#include "base/version_number.h"

#include <string>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"

namespace base {

VersionNumber::VersionNumber(StringView text) {
  const std::vector<std::string> parts =
      SplitString(text, ".", WhitespaceHandling::kKeep, SplitResult::kAll);
  std::vector<uint32_t> components;
  components.reserve(parts.size());
  for (const std::string& part : parts) {
    // The conversion would take a "+" sign; a version never has one.
    if (StartsWith(part, "+", CompareCase::kSensitive))
      return;
    unsigned number = 0;
    if (!StringToUint(part, &number))
      return;
    // Only the first component must be in plain form: "01.2" is refused, while "1.02" gives 1 and
    // 2.
    if (components.empty() && NumberToString(number) != part)
      return;
    components.push_back(number);
  }
  // Reached only when each part converted; an early return stores nothing.
  components_ = std::move(components);
}

}  // namespace base
