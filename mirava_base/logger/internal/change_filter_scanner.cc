#include "mirava_base/logger/internal/change_filter_scanner.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <memory>

#include "mirava_base/logger/value_range_changed_filter.h"

namespace mirava {
namespace logger_internal {

namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

// Each argument is read with the exact type the conversion promises, so the
// walk stays in step with the arguments on every ABI (long and size_t are
// 32 bits on some targets).
int64_t ReadSigned(Length length, va_list& args) {
  switch (length) {
    case Length::kLong:
      return va_arg(args, long);
    case Length::kLongLong:
    case Length::kLongDouble:  // "%Ld": the C library reads a long long
      return va_arg(args, long long);
    case Length::kIntMax:
      return va_arg(args, intmax_t);
    case Length::kSize:
      return va_arg(args, ssize_t);
    case Length::kPtrDiff:
      return va_arg(args, ptrdiff_t);
    default:  // char and short arrive promoted to int, and are not cut back
      return va_arg(args, int);
  }
}

uint64_t ReadUnsigned(Length length, va_list& args) {
  switch (length) {
    case Length::kLong:
      return va_arg(args, unsigned long);
    case Length::kLongLong:
    case Length::kLongDouble:
      return va_arg(args, unsigned long long);
    case Length::kIntMax:
      return va_arg(args, uintmax_t);
    case Length::kSize:
      return va_arg(args, size_t);
    case Length::kPtrDiff:
      return static_cast<uint64_t>(va_arg(args, ptrdiff_t));
    default:
      return va_arg(args, unsigned int);
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

void ScanFormatForChangeFilters(const char* format, va_list args, LogFilterDescriptions* out) {
  if (!format)
    return;
  // A va_list may be an array type; work on a local copy that can be passed
  // by reference.
  va_list walk;
  va_copy(walk, args);
  const char* p = format;
  while (*p) {
    if (*p++ != '%')
      continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p && strchr(" #+-0", *p))
      ++p;
    if (*p == '*') {
      va_arg(walk, int);
      ++p;
    } else {
      while (IsDigit(*p))
        ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        va_arg(walk, int);
        ++p;
      } else {
        while (IsDigit(*p))
          ++p;
      }
    }

    Length length = Length::kNone;
    switch (*p) {
      case 'h':
        length = p[1] == 'h' ? Length::kChar : Length::kShort;
        p += p[1] == 'h' ? 2 : 1;
        break;
      case 'l':
        length = p[1] == 'l' ? Length::kLongLong : Length::kLong;
        p += p[1] == 'l' ? 2 : 1;
        break;
      case 'j':
        length = Length::kIntMax;
        ++p;
        break;
      case 'z':
        length = Length::kSize;
        ++p;
        break;
      case 't':
        length = Length::kPtrDiff;
        ++p;
        break;
      case 'L':
        length = Length::kLongDouble;
        ++p;
        break;
      default:
        break;
    }

    const char conversion = *p;
    if (!conversion)
      break;
    ++p;
    switch (conversion) {
      case 'd':
      case 'i':
        out->push_back(std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(
            static_cast<uint64_t>(ReadSigned(length, walk))));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        out->push_back(std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(
            ReadUnsigned(length, walk)));
        break;
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        const double value = length == Length::kLongDouble
                                 ? static_cast<double>(va_arg(walk, long double))
                                 : va_arg(walk, double);
        out->push_back(std::make_shared<ValueRangeChangedFilterDescription<double>>(value));
        break;
      }
      case 'c':
        va_arg(walk, int);  // a char or a wint_t, promoted
        break;
      case 's':
      case 'p':
      case 'n':
        va_arg(walk, void*);
        break;
      default:
        break;  // not a conversion: no argument
    }
  }
  va_end(walk);
}

}  // namespace logger_internal
}  // namespace mirava
