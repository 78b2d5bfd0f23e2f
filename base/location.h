// The site a task was posted from or a log line was written at.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <string>

namespace base {

// File name (static text, never owned), line and the program counter of the
// code that built the Location. A plain value: copy it freely, on any thread.
class Location {
 public:
  // No site: null file name, line -1, null program counter.
  Location() = default;
  // Records |file_name| and |line| (from FROM_HERE) and the return address
  // into the caller, so the program counter points into the posting function.
  // |file_name| must outlive every copy (a string literal).
  Location(const char* file_name, int line);

  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "@" file ":" line, or "pc:" and the program counter when no file is known.
  std::string ToString() const;

 private:
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

}  // namespace base

// The Location of the line where it is written.
#define FROM_HERE ::base::Location(__FILE__, __LINE__)

#endif  // BASE_LOCATION_H_
