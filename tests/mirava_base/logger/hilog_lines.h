// Test helper: the lines the logging core hands to the system log.
#ifndef TESTS_MIRAVA_BASE_LOGGER_HILOG_LINES_H_
#define TESTS_MIRAVA_BASE_LOGGER_HILOG_LINES_H_

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/threading/platform_thread.h"
#include "hilog_capture.h"

namespace logger_test {

struct HilogLine {
  int level;
  std::string text;
  int32_t emitting_thread;  // the thread that called the system log
};

// Captures every system-log line while it exists. One at a time.
class HilogLines {
 public:
  HilogLines() { HilogSetCaptureHook(&HilogLines::Capture, this); }
  ~HilogLines() { HilogSetCaptureHook(nullptr, nullptr); }
  HilogLines(const HilogLines&) = delete;
  HilogLines& operator=(const HilogLines&) = delete;

  // The captured lines that contain |marker|.
  std::vector<HilogLine> With(const std::string& marker) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<HilogLine> found;
    for (const HilogLine& line : lines_) {
      if (line.text.find(marker) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }

  // The texts of those lines after the core's four bracketed groups. The
  // fourth ends with ":" line "]"; the file text before it may hold brackets.
  std::vector<std::string> TextsWith(const std::string& marker) {
    std::vector<std::string> texts;
    for (const HilogLine& line : With(marker)) {
      std::string text = line.text.substr(TextStart(line.text));
      if (!text.empty() && text.back() == '\n')
        text.pop_back();
      texts.push_back(text);
    }
    return texts;
  }

 private:
  static size_t TextStart(const std::string& line) {
    size_t position = 0;
    for (int group = 0; group < 3; ++position, ++group) {
      position = line.find(']', position);
      if (position == std::string::npos)
        return 0;
    }
    for (size_t colon = line.find(':', position); colon != std::string::npos;
         colon = line.find(':', colon + 1)) {
      size_t end = colon + 1;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
      if (end > colon + 1 && end < line.size() && line[end] == ']')
        return end + 1;
    }
    return 0;
  }

  static void Capture(int, int level, unsigned int, const char*, const char* text, void* context) {
    auto* self = static_cast<HilogLines*>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.push_back({level, text, base::PlatformThread::CurrentId()});
  }

  std::mutex lock_;
  std::vector<HilogLine> lines_;
};

}  // namespace logger_test

#endif  // TESTS_MIRAVA_BASE_LOGGER_HILOG_LINES_H_
