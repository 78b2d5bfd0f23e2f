// Escaping text as the body of a JSON string.
//
// Pure function; any thread.
#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <string>

#include "base/strings/string_view.h"

namespace base {

// Appends |text| (UTF-8) to |output| as a JSON string body, between double
// quotes when |put_in_quotes|. Quote, backslash and the control characters
// with a short form get it ("\n", "\t", ...); other control characters,
// "<", U+2028 and U+2029 become "\uXXXX" (upper-case hex), so the output can
// be embedded in HTML and script source. Everything else is copied as UTF-8.
// Bytes that are not valid UTF-8, and noncharacters (U+FDD0 to U+FDEF and
// the last two code points of every plane, U+FFFE and U+FFFF among them), are
// written as U+FFFD and make the answer false; the output is complete either
// way.
bool EscapeJsonString(StringView text, bool put_in_quotes, std::string* output);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
