#include "base/location.h"

#include <cstdio>

namespace base {

// Not inlined, so that the return address is the instruction after the call
// in the function that wrote FROM_HERE.
__attribute__((noinline)) Location::Location(const char* file_name, int line)
    : file_name_(file_name),
      line_number_(line),
      program_counter_(__builtin_extract_return_addr(__builtin_return_address(0))) {}

std::string Location::ToString() const {
  if (!file_name_) {
    char text[32];
    std::snprintf(text, sizeof(text), "pc:%p", program_counter_);
    return text;
  }
  return "@" + std::string(file_name_) + ":" + std::to_string(line_number_);
}

}  // namespace base
