/*
 * Formats printf-style log lines and hands each to one process-wide capture hook, if installed.
 * Printing strips the privacy qualifiers and formats the text before it takes the lock; installing
 * a hook takes the same lock, so a hook and its context always change together.
 */
#include "hilog/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "hilog_capture.h"

namespace {

struct CaptureState {
  std::mutex lock;
  HilogCaptureHook hook = nullptr;
  void* context = nullptr;
};

CaptureState& State() {
  static CaptureState* state = new CaptureState();  // lives for the process
  return *state;
}

// Drops "{public}" / "{private}" after each '%' so vsnprintf sees a plain
// conversion.
std::string StripPrivacyQualifiers(const char* fmt) {
  std::string out;
  for (const char* p = fmt; *p; ++p) {
    out.push_back(*p);
    if (*p != '%') continue;
    // An escaped percent sign is copied whole, so that its second half does not start a
    // conversion: "%%{public}" keeps its braces.
    if (p[1] == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    if (p[1] == '{') {
      // For "%{public}s" p moves to the closing brace and the loop steps past it, leaving "%s".
      const char* close = strchr(p + 1, '}');
      if (close) p = close;
    }
  }
  return out;
}

}  // namespace

extern "C" int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag,
                            const char* fmt, ...) {
  if (!fmt) return -1;
  const std::string plain_format = StripPrivacyQualifiers(fmt);
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // Measuring uses up a va_list, so it works on a copy.
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, plain_format.c_str(), copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return -1;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), plain_format.c_str(), args);
  va_end(args);
  text.resize(static_cast<size_t>(length));

  // The hook runs under the lock, so that once HilogSetCaptureHook returns
  // no call still uses the context it replaced.
  CaptureState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.hook) state.hook(type, level, domain, tag, text.c_str(), state.context);
  return length;
}

extern "C" void HilogSetCaptureHook(HilogCaptureHook hook, void* context) {
  CaptureState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.hook = hook;
  state.context = context;
}
