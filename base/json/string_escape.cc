/*
 * Walks UTF-8 text one code point at a time: undecodable or disallowed input is first swapped for
 * U+FFFD, then AppendSpecialEscape gets the code point, and what it declines is written back as
 * UTF-8.
 */
#include "base/json/string_escape.h"

#include <stdint.h>

#include "base/json/internal/allowed_code_point.h"
#include "base/strings/stringprintf.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

// Appends the escape of |code_point| when it has one and answers whether it
// did.
bool AppendSpecialEscape(uint32_t code_point, std::string* output) {
  switch (code_point) {
    case '\b':
      output->append("\\b");
      return true;
    case '\t':
      output->append("\\t");
      return true;
    case '\n':
      output->append("\\n");
      return true;
    case '\f':
      output->append("\\f");
      return true;
    case '\r':
      output->append("\\r");
      return true;
    case '"':
      output->append("\\\"");
      return true;
    case '\\':
      output->append("\\\\");
      return true;
    // "<" keeps "</script>" out of embedded text; U+2028 and U+2029 end lines
    // in script source.
    case '<':
      output->append("\\u003C");
      return true;
    case 0x2028:
      output->append("\\u2028");
      return true;
    case 0x2029:
      output->append("\\u2029");
      return true;
    default:
      if (code_point < 0x20) {
        StringAppendF(output, "\\u%04X", code_point);
        return true;
      }
      return false;
  }
}

}  // namespace

bool EscapeJsonString(StringView text, bool put_in_quotes, std::string* output) {
  bool all_valid = true;
  // Room for text that needs no escapes; each "<" takes six bytes instead of one and may make the
  // string grow again.
  output->reserve(output->size() + text.size() + (put_in_quotes ? 2 : 0));
  if (put_in_quotes)
    output->push_back('"');
  for (size_t index = 0; index < text.size(); ++index) {
    const unsigned char byte = static_cast<unsigned char>(text[index]);
    uint32_t code_point = byte;
    // ASCII bytes skip the decoder. For the rest, ReadUnicodeCharacter gets |index| itself and has
    // to leave it on the last byte it used, since the loop then adds one.
    if (byte >= 0x80 && (!ReadUnicodeCharacter(text.data(), text.size(), &index, &code_point) ||
                         !internal::IsAllowedCodePoint(code_point))) {
      code_point = kUnicodeReplacementCharacter;
      all_valid = false;
    }
    if (!AppendSpecialEscape(code_point, output))
      WriteUnicodeCharacter(code_point, output);
  }
  if (put_in_quotes)
    output->push_back('"');
  return all_valid;
}

}  // namespace base
