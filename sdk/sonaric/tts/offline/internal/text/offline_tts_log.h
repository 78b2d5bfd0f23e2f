// The log call of all offline synthesis and text frontend code: printf-style,
// tagged "[OfflineTTS]", through the SDK's log front end.
//
//   OFFLINE_TTS_LOG(kOfflineLogError, "text must not be empty");
//
// Messages are lower-case English without a final period. Every failure of
// this code is logged once at error level by the function that detects it;
// callers pass its code up without logging again.
//
// Threads: any thread.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_OFFLINE_TTS_LOG_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_OFFLINE_TTS_LOG_H_

#include "mirava_base/logger/log_printf.h"

namespace sonaric {

enum OfflineLogLevel : int {
  kOfflineLogInfo = 0,
  kOfflineLogWarning = 1,
  kOfflineLogError = 2,
};

// Formats the message first (a message that cannot be formatted is logged as
// an empty text) and hands it on with the format "%s".
void OfflineTTSLog(int level, const char* file, int line, const char* format, ...)
    MIRAVA_PRINTF_FORMAT(4, 5);

// Extra frontend diagnostics. Always false: nothing in the system sets it.
bool IsVerboseFrontendLogging();

}  // namespace sonaric

#define OFFLINE_TTS_LOG(level, ...) ::sonaric::OfflineTTSLog(level, __FILE__, __LINE__, __VA_ARGS__)

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_OFFLINE_TTS_LOG_H_
