#include "base/strings/stringprintf.h"

#include <errno.h>
#include <stdio.h>

#include <memory>

namespace base {

namespace {

// Formats beyond this size are given up rather than allocated.
constexpr size_t kMaxFormattedSize = 32 * 1024 * 1024;

// Restores errno on scope exit: formatting must not disturb the caller's.
class ScopedErrnoRestorer {
 public:
  ScopedErrnoRestorer() : saved_(errno) {}
  ~ScopedErrnoRestorer() { errno = saved_; }

 private:
  const int saved_;
};

}  // namespace

std::string StringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = StringFormatV(format, args);
  va_end(args);
  return result;
}

std::string StringFormatLocal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = StringFormatV(format, args);
  va_end(args);
  return result;
}

std::string StringFormatV(const char* format, va_list args) {
  std::string result;
  StringAppendV(&result, format, args);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StringAppendV(dst, format, args);
  va_end(args);
}

void StringAppendV(std::string* dst, const char* format, va_list args) {
  ScopedErrnoRestorer errno_restorer;
  errno = 0;

  // Most texts fit here. |dst| is only touched once the text is complete, so
  // arguments that point into it stay valid throughout.
  char stack_buffer[1024];
  va_list args_copy;
  va_copy(args_copy, args);
  int result = vsnprintf(stack_buffer, sizeof(stack_buffer), format, args_copy);
  va_end(args_copy);
  if (result >= 0 && static_cast<size_t>(result) < sizeof(stack_buffer)) {
    dst->append(stack_buffer, static_cast<size_t>(result));
    return;
  }

  size_t size = sizeof(stack_buffer);
  for (;;) {
    if (result < 0) {
      // Only an output-size error is worth a bigger buffer; anything else
      // (an invalid format or wide character) will fail again.
      if (errno != 0 && errno != EOVERFLOW)
        return;
      size *= 2;
    } else {
      size = static_cast<size_t>(result) + 1;
    }
    if (size > kMaxFormattedSize)
      return;

    std::unique_ptr<char[]> heap_buffer(new char[size]);
    va_copy(args_copy, args);
    result = vsnprintf(heap_buffer.get(), size, format, args_copy);
    va_end(args_copy);
    if (result >= 0 && static_cast<size_t>(result) < size) {
      dst->append(heap_buffer.get(), static_cast<size_t>(result));
      return;
    }
  }
}

}  // namespace base
