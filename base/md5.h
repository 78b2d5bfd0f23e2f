// MD5 digests as text. Pure function; any thread.
#ifndef BASE_MD5_H_
#define BASE_MD5_H_

#include <string>

#include "base/strings/string_view.h"

namespace base {

// The MD5 digest (RFC 1321) of the bytes of |text| as 32 lower-case
// hexadecimal digits. Never fails.
std::string Md5HexString(StringView text);

}  // namespace base

#endif  // BASE_MD5_H_
