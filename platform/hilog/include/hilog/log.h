// Stand-in for the platform's native log interface. As on the platform, the
// system log is not standard error: lines are handed to the capture hook
// when one is installed (hilog_capture.h) and go nowhere else. The logging
// core writes its lines to standard error itself, so each shows there once.
#ifndef PLATFORM_HILOG_INCLUDE_HILOG_LOG_H_
#define PLATFORM_HILOG_INCLUDE_HILOG_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  LOG_APP = 0,
} LogType;

typedef enum {
  LOG_DEBUG = 3,
  LOG_INFO = 4,
  LOG_WARN = 5,
  LOG_ERROR = 6,
  LOG_FATAL = 7,
} LogLevel;

// printf-style; the privacy qualifiers "{public}" and "{private}" after a '%'
// are accepted and dropped. Returns the length of the formatted line, or -1.
int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag,
                 const char* fmt, ...);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_HILOG_INCLUDE_HILOG_LOG_H_
