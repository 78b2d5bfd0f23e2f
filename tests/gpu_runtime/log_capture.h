// Collects the runtime's log lines in a test (the log hook is process-wide;
// each test file runs in a process of its own).
#ifndef TESTS_GPU_RUNTIME_LOG_CAPTURE_H_
#define TESTS_GPU_RUNTIME_LOG_CAPTURE_H_

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nn_runtime/runtime_hooks.h"

namespace gpu_runtime_test {

struct LoggedLine {
  int level;
  std::string text;
};

inline std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

inline std::vector<LoggedLine>& LogLines() {
  static std::vector<LoggedLine> lines;
  return lines;
}

inline void CaptureSink(int level, const char* format, va_list args) {
  char text[4096];
  std::vsnprintf(text, sizeof(text), format, args);
  std::lock_guard<std::mutex> lock(LogMutex());
  LogLines().push_back({level, text});
}

// Captures from construction to destruction.
class LogCapture {
 public:
  LogCapture() {
    LogLines().clear();
    mirava::vexa::set_log_callback(CaptureSink);
  }
  ~LogCapture() { mirava::vexa::set_log_callback(nullptr); }

  std::vector<LoggedLine> lines() const {
    std::lock_guard<std::mutex> lock(LogMutex());
    return LogLines();
  }
  // Number of lines containing `part`.
  int Count(const std::string& part) const {
    int count = 0;
    for (const LoggedLine& line : lines())
      count += line.text.find(part) != std::string::npos;
    return count;
  }
  bool Has(const std::string& part) const { return Count(part) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogLines().clear();
  }
};

}  // namespace gpu_runtime_test

#endif  // TESTS_GPU_RUNTIME_LOG_CAPTURE_H_
