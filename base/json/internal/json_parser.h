// The recursive-descent parser behind JsonReader. One parser serves one Parse
// call on one thread.
#ifndef BASE_JSON_INTERNAL_JSON_PARSER_H_
#define BASE_JSON_INTERNAL_JSON_PARSER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "base/values.h"

namespace base {
namespace internal {

class JsonStringBuilder;

class JsonParser {
 public:
  // |options| are the kJson* reader bits; containers nested |nesting_limit|
  // deep fail.
  JsonParser(int options, int nesting_limit);
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  std::optional<Value> Parse(const char* input, size_t length);

 private:
  enum class Token {
    kObjectBegin,
    kObjectEnd,
    kArrayBegin,
    kArrayEnd,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kListSeparator,
    kPairSeparator,
    kEndOfInput,
    kInvalid,
  };

  // Skips white space and comments, then classifies the character at the
  // read position without consuming it.
  Token GetNextToken();
  void SkipWhitespaceAndComments();
  bool CanConsume(size_t count) const { return index_ + count <= length_; }

  std::optional<Value> ParseToken(Token token);
  std::optional<Value> ConsumeDictionary();
  std::optional<Value> ConsumeList();
  std::optional<Value> ConsumeString();
  std::optional<Value> ParseNumber();
  std::optional<Value> ConsumeLiteral(const char* literal, Value value);

  // With the read position on the opening quote, reads up to and including
  // the closing quote.
  bool ReadString(JsonStringBuilder* builder);
  // With the read position on the "u" of an escape, reads its four digits
  // (and those of a trail surrogate escape) and leaves the position on the
  // last digit.
  bool DecodeUtf16Escape(JsonStringBuilder* builder);
  // Converts the |count| characters starting at |index_| + 1 with
  // HexStringToInt: hexadecimal digits with an optional sign and "0x" prefix
  // ("\u0x41" is "A"); false when they do not convert.
  bool ReadHexNumber(size_t count, int* value) const;

  const int options_;
  const int nesting_limit_;
  const char* input_ = nullptr;
  size_t length_ = 0;
  size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_JSON_INTERNAL_JSON_PARSER_H_
