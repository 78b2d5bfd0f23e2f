// Writing a Value as JSON text.
//
// Compact by default. Doubles and floats are written in fixed notation with
// two decimals (six with kJsonSixDecimals), never with an exponent, so 2.0
// reads back as a double and not as an integer.
//
// Any thread; nothing is shared between calls.
#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <string>

#include "base/json/json_reader.h"
#include "base/values.h"

namespace base {

// Writer options, a bit set.
// Bytes values are left out, with their key or list slot, instead of failing.
constexpr int kJsonOmitBytes = 1 << 0;
// A whole-number double or float in the int64 range is written as an integer.
constexpr int kJsonIntegralDoublesAsIntegers = 1 << 1;
// Line breaks and three-space indents, and a final "\n".
constexpr int kJsonPrettyPrint = 1 << 2;
// Six decimals for doubles and floats instead of two.
constexpr int kJsonSixDecimals = 1 << 3;

class JsonWriter {
 public:
  // WriteWithOptions with options 0.
  static bool Write(const Value& value, std::string* output, int nesting_limit = kJsonNestingLimit);

  // Replaces |output| with the JSON text of |value|. Answers false when a
  // part could not be written: a bytes value (without kJsonOmitBytes) or a
  // value nested |nesting_limit| deep (with 200 the 199th level is the
  // deepest written). Writing goes on past a failing part, so |output| then
  // holds the text without it; it is not valid JSON. Invalid UTF-8 and
  // noncharacters in a string are written as U+FFFD and are no failure (see
  // EscapeJsonString). A nesting limit above kJsonNestingLimit is a
  // programming error that stops the process.
  static bool WriteWithOptions(const Value& value,
                               int options,
                               std::string* output,
                               int nesting_limit = kJsonNestingLimit);

 private:
  JsonWriter(int options, std::string* output, int nesting_limit);

  bool BuildJson(const Value& value, int indent_level);
  void FormatDouble(double number);
  void Indent(int level);

  const int options_;
  std::string* const output_;
  const int nesting_limit_;
  int depth_ = 0;
};

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
