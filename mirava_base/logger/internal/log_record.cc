/*
 * Turns a finished record into a log line, first letting its call site's filters decide. The
 * filtering step builds a text key for the site, asks the process-wide registry for a verdict and,
 * unless that is a refusal, continues to the emitting step, which can also be called directly to
 * bypass filters.
 */
#include "mirava_base/logger/internal/log_record.h"

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "mirava_base/logger/log_filter_registry.h"

namespace mirava {
namespace logger_internal {

void FilterAndEmitLog(const LogRecord& record) {
  // A record without descriptions skips the registry, so it costs no key and creates no filter
  // state.
  if (!record.filters.empty()) {
    const std::string key = base::StringFormat(
        "%s_%s_%s_%s_%d_%p", record.module.c_str(), record.tag.c_str(), record.reserved.c_str(),
        record.file.c_str(), record.line, reinterpret_cast<void*>(record.site_value));
    if (!LogFilterRegistry::GetInstance()->UpdateFiltersAndShouldEmit(key, record.module,
                                                                      record.filters)) {
      return;
    }
  }
  EmitLogLine(record);
}

void EmitLogLine(const LogRecord& record) {
  // The core shows only the part after the last separator, so with the usual
  // source paths the tags vanish from the file group again.
  const bool prefixed = (!record.module.empty() || !record.tag.empty()) && !record.file.empty();
  // Module "Net", tag "T" and file "a/b.cc" give "NetTa/b.cc"; an empty file stays empty, without
  // a prefix.
  const std::string file_text = prefixed ? record.module + record.tag + record.file : record.file;
  base::LogMessage message(file_text.c_str(), record.line, record.function.c_str(), record.severity,
                           base::LogThrottleRecord(), record.time, &record.thread_id);
  // Sized writes keep text containing NUL bytes whole.
  std::ostream& out = message.stream();
  out.write(record.tag.data(), static_cast<std::streamsize>(record.tag.size()));
  out.write(record.module.data(), static_cast<std::streamsize>(record.module.size()));
  out.write(record.message.data(), static_cast<std::streamsize>(record.message.size()));
}

}  // namespace logger_internal
}  // namespace mirava
