// Log lines of the model file manager and its helpers: the "[model-file]"
// tag and the logger's severities by name.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_INTERNAL_MODEL_LOG_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_INTERNAL_MODEL_LOG_H_

#include "mirava_base/logger/log_printf.h"

namespace model_files {

// The logger's severities (log_printf.h).
enum ModelLogSeverity : int {
  kModelLogInfo = 0,
  kModelLogWarning = 1,
  kModelLogError = 2,
  kModelLogFatal = 3,  // stops the process once written
};

extern const mirava::LogTag kModelLogTag;

}  // namespace model_files

// Every line is emitted (no per-site filter): each names one request's event.
#define MODEL_LOG(severity, ...)                                          \
  mirava::LogPrintfPlainTagged(model_files::severity, __FILE__, __LINE__, \
                               &model_files::kModelLogTag, __VA_ARGS__)

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_INTERNAL_MODEL_LOG_H_
