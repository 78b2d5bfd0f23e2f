/*
 * Turns JSON text into a Value in one pass, without building a token list. GetNextToken only
 * classifies the next significant character; ParseToken picks the method for it, and that method
 * moves index_ past the value, coming back to ParseToken for nested ones. The methods share index_
 * and depth_, and a value's method relies on being entered with index_ on the value's first
 * character. A failure is an empty optional, or false from the string helpers, and is passed
 * straight up to Parse without restoring index_.
 */
#include "base/json/internal/json_parser.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/json/internal/allowed_code_point.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace internal {

namespace {

// Parse refuses this length as well, so the longest accepted input has 2147483647 bytes.
constexpr size_t kMaxInputLength = size_t{1} << 31;

// Unlike isdigit, this does not depend on the locale and is defined for negative char values too.
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// strtod in the "C" locale whatever the process locale is.
double StringToDoubleInCLocale(const std::string& text, bool* finite) {
  // Created on the first call and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  CHECK(c_locale) << "no C locale";
  // No end pointer is requested: ParseNumber has already checked the syntax of the text.
  const double number = strtod_l(text.c_str(), nullptr, c_locale);
  // Overflow gives an infinity; underflow gives 0 or a subnormal, which is
  // kept as the closest double.
  *finite = std::isfinite(number);
  return number;
}

// Counts one container level while it lives, so the early returns of ConsumeDictionary and
// ConsumeList give the level back too.
class DepthScope {
 public:
  explicit DepthScope(int* depth) : depth_(depth) { ++*depth_; }
  ~DepthScope() { --*depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int* depth_;
};

}  // namespace

// A string being read: a view of the input while its text equals the input
// bytes, and its own copy from the first escape or replaced character on.
class JsonStringBuilder {
 public:
  // The start is the byte after the opening quote. The input must outlive the builder, which may
  // still point into it when TakeString runs.
  explicit JsonStringBuilder(const char* start) : start_(start) {}
  JsonStringBuilder(const JsonStringBuilder&) = delete;
  JsonStringBuilder& operator=(const JsonStringBuilder&) = delete;

  // Appends input bytes that are taken unchanged. While no copy exists they
  // directly follow the view.
  void AppendInput(const char* at, size_t count) {
    if (owned_) {
      owned_->append(at, count);
    } else {
      // The view is just a start and a length, so a skipped byte would silently shift its
      // contents.
      DCHECK(at == start_ + length_);
      length_ += count;
    }
  }

  // Turns the view into a copy first, because the text now departs from the input bytes. In a\nb
  // the view holds "a"; the escape copies it and adds the line feed, and "b" is then appended to
  // the copy.
  void AppendCodePoint(uint32_t code_point) {
    if (!owned_)
      owned_.emplace(start_, length_);
    WriteUnicodeCharacter(code_point, &*owned_);
  }

  // Moves the copy out, so it is to be called once, after reading has ended.
  std::string TakeString() { return owned_ ? std::move(*owned_) : std::string(start_, length_); }

 private:
  const char* const start_;
  size_t length_ = 0;
  // Being engaged marks that a copy exists, even an empty one; a string that begins with an escape
  // starts from an empty copy.
  std::optional<std::string> owned_;
};

JsonParser::JsonParser(int options, int nesting_limit)
    : options_(options), nesting_limit_(nesting_limit) {}

std::optional<Value> JsonParser::Parse(const char* input, size_t length) {
  // A null input of length 0 passes this test and then fails as empty input, since the end of
  // input cannot start a value.
  if (length >= kMaxInputLength || (!input && length != 0))
    return std::nullopt;
  input_ = input;
  length_ = length;
  index_ = 0;
  depth_ = 0;
  // A UTF-8 byte order mark is skipped at the very start; the length test keeps memcmp within the
  // input.
  if (length_ >= 3 && memcmp(input_, "\xEF\xBB\xBF", 3) == 0)
    index_ = 3;

  std::optional<Value> root = ParseToken(GetNextToken());
  // White space and comments may follow the root value, but another token fails the parse, as in
  // "{} 1".
  if (!root || GetNextToken() != Token::kEndOfInput)
    return std::nullopt;
  return root;
}

void JsonParser::SkipWhitespaceAndComments() {
  while (index_ < length_) {
    const char c = input_[index_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++index_;
      continue;
    }
    // A slash that opens no comment is left in place, and GetNextToken then classifies it as
    // invalid.
    if (c != '/' || !CanConsume(2))
      return;
    const char next = input_[index_ + 1];
    if (next == '/') {
      index_ += 2;
      while (index_ < length_ && input_[index_] != '\n' && input_[index_] != '\r')
        ++index_;
    } else if (next == '*') {
      // An unterminated block comment runs to the end of the input.
      const char* end =
          static_cast<const char*>(memmem(input_ + index_ + 2, length_ - index_ - 2, "*/", 2));
      // The search started behind the opening marker, so that marker's own star cannot serve as
      // part of the closing one. The 2 steps over the closing marker.
      index_ = end ? static_cast<size_t>(end - input_) + 2 : length_;
    } else {
      return;
    }
  }
}

JsonParser::Token JsonParser::GetNextToken() {
  SkipWhitespaceAndComments();
  if (index_ >= length_)
    return Token::kEndOfInput;
  // One character decides the token. A "t" is taken for true here, and ConsumeLiteral checks the
  // remaining letters; "+" and "." start no number and are invalid.
  switch (input_[index_]) {
    case '{':
      return Token::kObjectBegin;
    case '}':
      return Token::kObjectEnd;
    case '[':
      return Token::kArrayBegin;
    case ']':
      return Token::kArrayEnd;
    case '"':
      return Token::kString;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Token::kNumber;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case 'n':
      return Token::kNull;
    case ',':
      return Token::kListSeparator;
    case ':':
      return Token::kPairSeparator;
    default:
      return Token::kInvalid;
  }
}

std::optional<Value> JsonParser::ParseToken(Token token) {
  switch (token) {
    case Token::kObjectBegin:
      return ConsumeDictionary();
    case Token::kArrayBegin:
      return ConsumeList();
    case Token::kString:
      return ConsumeString();
    case Token::kNumber:
      return ParseNumber();
    case Token::kTrue:
      return ConsumeLiteral("true", Value(true));
    case Token::kFalse:
      return ConsumeLiteral("false", Value(false));
    case Token::kNull:
      return ConsumeLiteral("null", Value());
    // Separators, closing brackets, the end of the input and invalid characters cannot begin a
    // value. This is what rejects "[,1]" and an empty input.
    default:
      return std::nullopt;
  }
}

std::optional<Value> JsonParser::ConsumeDictionary() {
  ++index_;  // "{"
  DepthScope depth(&depth_);
  // The level is counted before the test, so a limit of 3 admits two nested containers and fails
  // the third.
  if (depth_ >= nesting_limit_)
    return std::nullopt;

  std::vector<ValueDict::Entry> entries;
  Token token = GetNextToken();
  while (token != Token::kObjectEnd) {
    if (token != Token::kString)
      return std::nullopt;
    // The builder starts after the quote while index_ stays on it, because ReadString steps over
    // the quote itself.
    JsonStringBuilder key(input_ + index_ + 1);
    if (!ReadString(&key))
      return std::nullopt;
    if (GetNextToken() != Token::kPairSeparator)
      return std::nullopt;
    // GetNextToken left index_ on the colon.
    ++index_;
    std::optional<Value> value = ParseToken(GetNextToken());
    if (!value)
      return std::nullopt;
    entries.push_back({key.TakeString(), std::make_unique<Value>(std::move(*value))});

    token = GetNextToken();
    // After a comma the loop goes round with the token behind it, so a second comma fails the test
    // for a string key. A closing brace directly after a comma needs the option.
    if (token == Token::kListSeparator) {
      ++index_;
      token = GetNextToken();
      if (token == Token::kObjectEnd && !(options_ & kJsonAllowTrailingCommas))
        return std::nullopt;
    } else if (token != Token::kObjectEnd) {
      return std::nullopt;
    }
  }
  ++index_;  // "}"

  // Building keeps the first of equal keys; reversed, the last one in the
  // text wins.
  std::reverse(entries.begin(), entries.end());
  // For {"a":1,"a":2} the reversed order puts the entry with 2 first, so 2 is kept.
  return Value(ValueDict::FromUnsortedEntries(std::move(entries)));
}

std::optional<Value> JsonParser::ConsumeList() {
  ++index_;  // "["
  DepthScope depth(&depth_);
  if (depth_ >= nesting_limit_)
    return std::nullopt;

  ValueList list;
  Token token = GetNextToken();
  // An empty list skips the loop. "[1,]" depends on the trailing comma option, whereas "[,]" fails
  // with or without it because a comma is no value.
  while (token != Token::kArrayEnd) {
    std::optional<Value> element = ParseToken(token);
    if (!element)
      return std::nullopt;
    list.push_back(std::move(*element));

    token = GetNextToken();
    if (token == Token::kListSeparator) {
      ++index_;
      token = GetNextToken();
      if (token == Token::kArrayEnd && !(options_ & kJsonAllowTrailingCommas))
        return std::nullopt;
    } else if (token != Token::kArrayEnd) {
      return std::nullopt;
    }
  }
  ++index_;  // "]"
  return Value(std::move(list));
}

std::optional<Value> JsonParser::ConsumeString() {
  JsonStringBuilder builder(input_ + index_ + 1);
  if (!ReadString(&builder))
    return std::nullopt;
  return Value(builder.TakeString());
}

// Each kind of character leaves index_ on its last byte, and a shared increment then moves past
// it. A branch that stopped elsewhere would skip or repeat input.
bool JsonParser::ReadString(JsonStringBuilder* builder) {
  ++index_;  // Opening quote.
  while (index_ < length_) {
    const char c = input_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c == '\\') {
      // A backslash as the last byte of the input has no character to escape.
      if (!CanConsume(2))
        return false;
      ++index_;
      switch (input_[index_]) {
        case '"':
        case '/':
        case '\\':
          builder->AppendCodePoint(static_cast<unsigned char>(input_[index_]));
          break;
        case 'b':
          builder->AppendCodePoint('\b');
          break;
        case 'f':
          builder->AppendCodePoint('\f');
          break;
        case 'n':
          builder->AppendCodePoint('\n');
          break;
        case 'r':
          builder->AppendCodePoint('\r');
          break;
        case 't':
          builder->AppendCodePoint('\t');
          break;
        case 'v':
          builder->AppendCodePoint('\v');
          break;
        case 'x': {
          int code_point;
          // A sign is taken ("\x+f" is U+000F); a negative number is no
          // code point.
          if (!ReadHexNumber(2, &code_point) || code_point < 0 ||
              !IsAllowedCodePoint(static_cast<uint32_t>(code_point)))
            return false;
          // Moves to the second digit; the increment after the switch steps past it. The number is
          // a code point, not a raw byte: \xFF appends U+00FF, which takes two bytes in UTF-8.
          index_ += 2;
          builder->AppendCodePoint(static_cast<uint32_t>(code_point));
          break;
        }
        case 'u':
          if (!DecodeUtf16Escape(builder))
            return false;
          break;
        default:
          return false;
      }
      ++index_;
      continue;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // ASCII.
    if (static_cast<unsigned char>(c) < 0x80) {
      // Raw control characters are kept as they are.
      builder->AppendInput(input_ + index_, 1);
      ++index_;
      continue;
    }
    // ReadUnicodeCharacter moves index_ to the last byte of the character, so the start is kept
    // for the length. A three-byte character at 10 leaves index_ at 12, and 12 - 10 + 1 = 3 bytes
    // are appended.
    const size_t start = index_;
    uint32_t code_point;
    if (ReadUnicodeCharacter(input_, length_, &index_, &code_point) &&
        IsAllowedCodePoint(code_point)) {
      builder->AppendInput(input_ + start, index_ - start + 1);
    } else if (options_ & kJsonReplaceInvalidCharacters) {
      // One replacement character stands for whatever the read covered, be it malformed bytes or a
      // well-formed noncharacter.
      builder->AppendCodePoint(kUnicodeReplacementCharacter);
    } else {
      return false;
    }
    ++index_;
  }
  return false;  // Unterminated.
}

bool JsonParser::ReadHexNumber(size_t count, int* value) const {
  // The extra 1 is the "x" or "u" under index_. The position is not moved here; callers add the
  // digit count after a success.
  if (!CanConsume(1 + count))
    return false;
  return HexStringToInt(StringView(input_ + index_ + 1, count), value);
}

bool JsonParser::DecodeUtf16Escape(JsonStringBuilder* builder) {
  int unit;
  if (!ReadHexNumber(4, &unit))
    return false;
  index_ += 4;
  if (unit < 0xD800 || unit > 0xDFFF) {
    // A negative number ("\u-041") is not allowed either.
    if (unit >= 0 && IsAllowedCodePoint(static_cast<uint32_t>(unit))) {
      builder->AppendCodePoint(static_cast<uint32_t>(unit));
    } else if (options_ & kJsonReplaceInvalidCharacters) {
      builder->AppendCodePoint(kUnicodeReplacementCharacter);
    } else {
      return false;
    }
    return true;
  }
  // Surrogates must come as a lead followed directly by a trail escape,
  // whatever the options.
  if (unit >= 0xDC00 || !CanConsume(3) || input_[index_ + 1] != '\\' || input_[index_ + 2] != 'u')
    return false;
  // Puts index_ on the second "u", where ReadHexNumber expects it.
  index_ += 2;
  int trail;
  if (!ReadHexNumber(4, &trail) || trail < 0xDC00 || trail > 0xDFFF)
    return false;
  index_ += 4;
  const uint32_t code_point = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<uint32_t>(trail) - 0xDC00);
  if (IsAllowedCodePoint(code_point)) {
    builder->AppendCodePoint(code_point);
  } else if (options_ & kJsonReplaceInvalidCharacters) {
    builder->AppendCodePoint(kUnicodeReplacementCharacter);  // A noncharacter such as U+1FFFE.
  } else {
    return false;
  }
  return true;
}

std::optional<Value> JsonParser::ParseNumber() {
  const size_t start = index_;
  // Answers how many digits it passed, so that 0 shows a missing digit, as in "1." or "1e".
  auto read_digits = [this] {
    const size_t first = index_;
    while (index_ < length_ && IsAsciiDigit(input_[index_]))
      ++index_;
    return index_ - first;
  };

  if (input_[index_] == '-')
    ++index_;
  const size_t integer_start = index_;
  const size_t integer_digits = read_digits();
  // A zero may only stand alone before the fraction or exponent: "0" and "-0.5" pass, "01" and a
  // bare "-" fail.
  if (integer_digits == 0 || (integer_digits > 1 && input_[integer_start] == '0'))
    return std::nullopt;
  if (index_ < length_ && input_[index_] == '.') {
    ++index_;
    if (read_digits() == 0)
      return std::nullopt;
  }
  if (index_ < length_ && (input_[index_] == 'e' || input_[index_] == 'E')) {
    ++index_;
    if (index_ < length_ && (input_[index_] == '+' || input_[index_] == '-'))
      ++index_;
    if (read_digits() == 0)
      return std::nullopt;
  }
  const size_t end = index_;

  // A number must be followed by the end of its container or of the input.
  const Token next = GetNextToken();
  // Looking ahead may have skipped white space and comments; the position returns to just behind
  // the number, and the caller skips them again.
  index_ = end;
  if (next != Token::kObjectEnd && next != Token::kArrayEnd && next != Token::kListSeparator &&
      next != Token::kEndOfInput) {
    return std::nullopt;
  }

  const StringView text(input_ + start, end - start);
  int32_t int32_number;
  // The conversions run from narrow to wide and the first that fits sets the type: 5 becomes an
  // int32_t, 3000000000 a uint32_t, 5000000000 an int64_t and 10000000000000000000 a uint64_t.
  // Fractions, exponents and larger integers are left for the double.
  if (StringToInt(text, &int32_number))
    return Value(int32_number);
  uint32_t uint32_number;
  if (StringToUint(text, &uint32_number))
    return Value(uint32_number);
  int64_t int64_number;
  if (StringToInt64(text, &int64_number))
    return Value(int64_number);
  uint64_t uint64_number;
  if (StringToUint64(text, &uint64_number))
    return Value(uint64_number);
  bool finite = false;
  // The copy supplies the terminating null that strtod_l needs, which the view into the input
  // lacks. A number such as 1e999 becomes infinite and fails the parse.
  const double number = StringToDoubleInCLocale(std::string(text), &finite);
  if (!finite)
    return std::nullopt;
  return Value(number);
}

std::optional<Value> JsonParser::ConsumeLiteral(const char* literal, Value value) {
  const size_t length = strlen(literal);
  // The length is tested first so that memcmp stays within the input. What follows the literal is
  // not examined here: in "truex" the "x" is met by the caller's next GetNextToken and fails
  // there.
  if (!CanConsume(length) || memcmp(input_ + index_, literal, length) != 0)
    return std::nullopt;
  index_ += length;
  return value;
}

}  // namespace internal
}  // namespace base
