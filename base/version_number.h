// Dotted version numbers such as "13.6.0.243". Immutable after construction;
// any thread may read one.
#ifndef BASE_VERSION_NUMBER_H_
#define BASE_VERSION_NUMBER_H_

#include <stdint.h>

#include <vector>

#include "base/strings/string_view.h"

namespace base {

class VersionNumber {
 public:
  // Parses |text|: one or more unsigned 32-bit decimal numbers separated by
  // "."; no signs, spaces or empty parts, and no leading zero in the first
  // part ("01.2" is invalid, "1.02" is 1.2). Invalid text gives no
  // components.
  explicit VersionNumber(StringView text);

  bool IsValid() const { return !components_.empty(); }
  // Empty when invalid.
  const std::vector<uint32_t>& components() const { return components_; }

 private:
  std::vector<uint32_t> components_;
};

}  // namespace base

#endif  // BASE_VERSION_NUMBER_H_
