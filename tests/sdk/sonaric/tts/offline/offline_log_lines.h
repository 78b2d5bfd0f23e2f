// Test helper: the error and warning texts that offline synthesis code logs
// ("[OfflineTTS]" lines) while an OfflineLogLines exists.
#ifndef TESTS_SDK_SONARIC_TTS_OFFLINE_OFFLINE_LOG_LINES_H_
#define TESTS_SDK_SONARIC_TTS_OFFLINE_OFFLINE_LOG_LINES_H_

#include <string>
#include <vector>

#include "tests/mirava_base/logger/hilog_lines.h"

namespace offline_test {

class OfflineLogLines {
 public:
  // The messages logged so far, in order, without the line's prefix.
  std::vector<std::string> Messages() {
    static const std::string kTag = "[OfflineTTS]";
    std::vector<std::string> messages;
    for (const std::string& text : lines_.TextsWith(kTag))
      messages.push_back(text.substr(text.find(kTag) + kTag.size()));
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

 private:
  logger_test::HilogLines lines_;
};

}  // namespace offline_test

#endif  // TESTS_SDK_SONARIC_TTS_OFFLINE_OFFLINE_LOG_LINES_H_
