// Test helper: the error and warning texts that offline synthesis code logs
// ("[OfflineTTS]" lines) while an OfflineLogLines exists.
#ifndef TESTS_SDK_SONARIC_TTS_OFFLINE_OFFLINE_LOG_LINES_H_
#define TESTS_SDK_SONARIC_TTS_OFFLINE_OFFLINE_LOG_LINES_H_

#include <string.h>

#include <string>
#include <vector>

#include "tests/mirava_base/logger/hilog_lines.h"

namespace offline_test {

class OfflineLogLines {
 public:
  // The messages logged so far, in order, without the line's prefix.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const std::string& text : lines_.TextsWith(kTag))
      messages.push_back(text.substr(text.find(kTag) + strlen(kTag)));
    return messages;
  }

  // True when one logged message is exactly |message|.
  bool Logged(const std::string& message) {
    for (const std::string& text : Messages()) {
      if (text == message)
        return true;
    }
    return false;
  }

  // The last message, or "" when none was logged.
  std::string Last() {
    const std::vector<std::string> all = Messages();
    return all.empty() ? std::string() : all.back();
  }

  // The system-log level of the last message (LOG_WARN, LOG_ERROR), or -1.
  int LastLevel() {
    const std::vector<logger_test::HilogLine> all = lines_.With(kTag);
    return all.empty() ? -1 : all.back().level;
  }

 private:
  static constexpr const char* kTag = "[OfflineTTS]";
  logger_test::HilogLines lines_;
};

}  // namespace offline_test

#endif  // TESTS_SDK_SONARIC_TTS_OFFLINE_OFFLINE_LOG_LINES_H_
