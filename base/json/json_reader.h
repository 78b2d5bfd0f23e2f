// Reading JSON text into a Value.
//
// The reader is a little more lenient than strict JSON: it skips "//" and
// "/* */" comments and a leading UTF-8 byte-order mark, takes the escapes
// "\v" and "\x" plus two hexadecimal digits, and keeps raw control
// characters inside strings. It is also stricter in one point: strings hold
// Unicode scalar values other than noncharacters (U+FDD0 to U+FDEF and the
// last two code points of every plane, such as U+FFFF), whether written raw
// or escaped, so that none reaches a value. Surrogate escapes must pair up.
// Numbers keep the narrowest kind that holds them: int32, then uint32, int64,
// uint64, and double for everything else.
//
// Any thread; nothing is shared between calls.
#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <stddef.h>

#include <optional>

#include "base/values.h"

namespace base {

// Reader options, a bit set.
// A "," directly before "}" or "]" is accepted.
constexpr int kJsonAllowTrailingCommas = 1 << 0;
// Invalid UTF-8 and noncharacters inside strings become U+FFFD instead of
// failing the read.
constexpr int kJsonReplaceInvalidCharacters = 1 << 1;

// The deepest nesting limit the reader and the writer take; callers pass it.
constexpr int kJsonNestingLimit = 200;

class JsonReader {
 public:
  JsonReader() = delete;

  // Parses |length| bytes at |text| as one JSON value. Containers nested
  // |nesting_limit| deep fail (with the limit 200, 199 levels parse); a limit
  // above kJsonNestingLimit is a programming error that stops the process.
  // Answers nothing on any failure: malformed text, anything after the root
  // value, invalid UTF-8, a noncharacter or a lone surrogate escape (a
  // noncharacter reads as U+FFFD with kJsonReplaceInvalidCharacters; a lone
  // surrogate fails whatever the options), a non-finite number, or a text
  // of 2^31 bytes or more. No position or message is kept.
  static std::optional<Value> Read(const char* text,
                                   size_t length,
                                   int options = 0,
                                   int nesting_limit = kJsonNestingLimit);
};

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
