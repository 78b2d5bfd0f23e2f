// Test helper: the lines the logging core hands to the system log.
#ifndef TESTS_MIRAVA_BASE_LOGGER_HILOG_LINES_H_
#define TESTS_MIRAVA_BASE_LOGGER_HILOG_LINES_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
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

// Captures every system-log line while it exists. Several may exist at once
// (each sees every line); one made while another test code's own hook is
// installed replaces that hook.
class HilogLines {
 public:
  HilogLines() {
    Captures& captures = Active();
    {
      std::lock_guard<std::mutex> hold(captures.lock);
      captures.active.push_back(this);
    }
    // Outside the list's lock: the hook runs under the system log's lock.
    HilogSetCaptureHook(&HilogLines::Capture, nullptr);
  }
  // Once this returns no line reaches this object. The hook stays: the list
  // it serves may be empty.
  ~HilogLines() {
    Captures& captures = Active();
    std::lock_guard<std::mutex> hold(captures.lock);
    captures.active.erase(std::find(captures.active.begin(), captures.active.end(), this));
  }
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

  struct Captures {
    std::mutex lock;
    std::vector<HilogLines*> active;  // guarded by |lock|
  };
  static Captures& Active() {
    static Captures* const captures = new Captures();
    return *captures;
  }

  static void Capture(int, int level, unsigned int, const char*, const char* text, void*) {
    Captures& captures = Active();
    std::lock_guard<std::mutex> hold(captures.lock);
    for (HilogLines* self : captures.active) {
      std::lock_guard<std::mutex> hold_lines(self->lock_);
      self->lines_.push_back({level, text, base::PlatformThread::CurrentId()});
    }
  }

  std::mutex lock_;
  std::vector<HilogLine> lines_;
};

}  // namespace logger_test

#endif  // TESTS_MIRAVA_BASE_LOGGER_HILOG_LINES_H_
