/*
 * Formats a printf-style message into a string and passes it to the SDK's logger under one shared
 * tag.
 */
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

#include <stdarg.h>

#include <string>

#include "base/strings/stringprintf.h"

namespace sonaric {

namespace {

const mirava::LogTag kOfflineTTSTag = {"OfflineTTS", true};

}  // namespace

void OfflineTTSLog(int level, const char* file, int line, const char* format, ...) {
  std::string message;
  if (format) {
    va_list args;
    va_start(args, format);
    message = base::StringFormatV(format, args);
    va_end(args);
  }
  // Passed as an argument, so a percent sign in the finished text is not read as a conversion.
  mirava::LogPrintfPlainTagged(level, file, line, &kOfflineTTSTag, "%s", message.c_str());
}

bool IsVerboseFrontendLogging() {
  return false;
}

}  // namespace sonaric
