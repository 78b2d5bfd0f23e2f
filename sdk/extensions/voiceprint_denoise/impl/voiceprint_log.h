// The voiceprint filter's log lines: every one carries "[voiceprint-denoise]".
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_LOG_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_LOG_H_

#include "mirava_base/logger/log_printf.h"

namespace sonaric {
namespace voiceprint_log {

// Severities of the printf-style log front end.
enum Severity { kInfo = 0, kWarning = 1, kError = 2 };

}  // namespace voiceprint_log
}  // namespace sonaric

#define VOICEPRINT_LOG(severity, format, ...)                                     \
  mirava::LogPrintfPlain(::sonaric::voiceprint_log::severity, __FILE__, __LINE__, \
                         "[voiceprint-denoise]" format, ##__VA_ARGS__)

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_VOICEPRINT_LOG_H_
