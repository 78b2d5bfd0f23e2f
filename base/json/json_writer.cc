/*
 * Turns a Value tree into JSON text by recursion. WriteWithOptions empties the caller's string and
 * sets up one writer for the call; BuildJson then appends each value straight to that string and
 * calls itself for the members of dictionaries and lists. The calls share the options, the output
 * and the depth count through the writer. A failure travels up as a false result while the
 * remaining siblings are still written.
 */
#include "base/json/json_writer.h"

#include <stdint.h>

#include <charconv>
#include <cmath>

#include "base/json/string_escape.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

constexpr size_t kReservedOutput = 1024;
constexpr int kIndentWidth = 3;
// 2^63, the first double above the int64 range.
constexpr double kTwoToThe63 = 9223372036854775808.0;

}  // namespace

// static
bool JsonWriter::Write(const Value& value, std::string* output, int nesting_limit) {
  return WriteWithOptions(value, 0, output, nesting_limit);
}

// static
bool JsonWriter::WriteWithOptions(const Value& value,
                                  int options,
                                  std::string* output,
                                  int nesting_limit) {
  // BuildJson recurses once for each level, so this bound also caps the stack it uses.
  CHECK(nesting_limit <= kJsonNestingLimit) << "nesting limit " << nesting_limit;
  output->clear();
  output->reserve(kReservedOutput);
  JsonWriter writer(options, output, nesting_limit);
  const bool written = writer.BuildJson(value, 0);
  if (options & kJsonPrettyPrint)
    output->push_back('\n');
  return written;
}

JsonWriter::JsonWriter(int options, std::string* output, int nesting_limit)
    : options_(options), output_(output), nesting_limit_(nesting_limit) {}

void JsonWriter::Indent(int level) {
  output_->append(static_cast<size_t>(level) * kIndentWidth, ' ');
}

void JsonWriter::FormatDouble(double number) {
  // Fixed notation, correctly rounded, independent of the process locale.
  // 309 integer digits, a sign, a point and six decimals fit.
  char buffer[400];
  const int precision = (options_ & kJsonSixDecimals) ? 6 : 2;
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed, precision);
  DCHECK(result.ec == std::errc());
  output_->append(buffer, result.ptr);
}

bool JsonWriter::BuildJson(const Value& value, int indent_level) {
  // Counts this call on entry and uncounts it on every return below, so siblings start from the
  // same depth. The root runs at depth 1, so a limit of 1 refuses even a lone number.
  struct DepthScope {
    explicit DepthScope(int* depth) : depth(depth) { ++*depth; }
    ~DepthScope() { --*depth; }
    int* depth;
  } depth_scope(&depth_);
  if (depth_ >= nesting_limit_)
    return false;

  const bool pretty = options_ & kJsonPrettyPrint;
  const bool omit_bytes = options_ & kJsonOmitBytes;
  switch (value.type()) {
    case Value::Type::kNone:
      output_->append("null");
      return true;
    case Value::Type::kBoolean:
      output_->append(value.GetBool() ? "true" : "false");
      return true;
    case Value::Type::kInt32:
      output_->append(NumberToString(value.GetInt()));
      return true;
    case Value::Type::kUint32:
      output_->append(NumberToString(value.GetUint()));
      return true;
    case Value::Type::kInt64:
      output_->append(NumberToString(value.GetInt64()));
      return true;
    case Value::Type::kUint64:
      output_->append(NumberToString(value.GetUint64()));
      return true;
    case Value::Type::kFloat:
    case Value::Type::kDouble: {
      const double number = value.GetDouble();
      // The upper bound is exclusive because 2^63 itself does not fit int64_t, while -2^63 does; a
      // cast outside the range would be undefined. With the option, 2.0 becomes "2" and 2.5 still
      // goes to FormatDouble.
      if ((options_ & kJsonIntegralDoublesAsIntegers) && std::trunc(number) == number &&
          number >= -kTwoToThe63 && number < kTwoToThe63) {
        output_->append(NumberToString(static_cast<int64_t>(number)));
      } else {
        FormatDouble(number);
      }
      return true;
    }
    case Value::Type::kString:
      // Invalid UTF-8 and noncharacters are written as U+FFFD; the text stays
      // valid JSON that the reader takes back.
      EscapeJsonString(value.GetString(), true, output_);
      return true;
    case Value::Type::kBytes:
      // Containers drop bytes entries before recursing when the option is set, so a true answer
      // arises here just for a root value, which leaves no text of its own.
      return omit_bytes;
    case Value::Type::kDictionary: {
      bool written = true;
      bool first = true;
      output_->push_back('{');
      if (pretty)
        output_->push_back('\n');
      for (const ValueDict::Entry& entry : value.DictItems()) {
        // Skipped ahead of the comma logic, so |first| stays true and no stray comma appears: a
        // bytes entry followed by "b": 1 gives {"b":1}.
        if (omit_bytes && entry.value->type() == Value::Type::kBytes)
          continue;
        if (!first) {
          output_->push_back(',');
          if (pretty)
            output_->push_back('\n');
        }
        first = false;
        if (pretty)
          Indent(indent_level + 1);
        EscapeJsonString(entry.key, true, output_);
        output_->push_back(':');
        if (pretty)
          output_->push_back(' ');
        if (!BuildJson(*entry.value, indent_level + 1))
          written = false;
      }
      if (pretty) {
        output_->push_back('\n');
        Indent(indent_level);
      }
      output_->push_back('}');
      return written;
    }
    case Value::Type::kList: {
      bool written = true;
      bool first = true;
      output_->push_back('[');
      if (pretty)
        output_->push_back(' ');
      for (const Value& element : value.GetList()) {
        if (omit_bytes && element.type() == Value::Type::kBytes)
          continue;
        if (!first) {
          output_->push_back(',');
          if (pretty)
            output_->push_back(' ');
        }
        first = false;
        // A list adds no line breaks of its own, as in "[ 1, 2 ]", so the level is passed on
        // unchanged and a dictionary inside indents from the enclosing level.
        if (!BuildJson(element, indent_level))
          written = false;
      }
      if (pretty)
        output_->push_back(' ');
      output_->push_back(']');
      return written;
    }
  }
  return false;
}

}  // namespace base
