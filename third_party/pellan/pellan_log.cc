/*
 * Formats a log line on the stack and hands it to the installed hook, or prints it when there is
 * none.
 */
#include "third_party/pellan/pellan_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace pellan {
namespace {

std::atomic<PellanLogHook> g_log_hook{nullptr};

const char* BaseName(const char* path) {
  if (const char* slash = strrchr(path, '/'))
    return slash + 1;
  if (const char* backslash = strrchr(path, '\\'))
    return backslash + 1;
  return path;
}

}  // namespace

void SetPellanLogHook(PellanLogHook hook) {
  g_log_hook.store(hook);
}

// vsnprintf cuts longer text and still terminates it. The hook is loaded once, so swapping it
// cannot cause a null call.
void PellanLog(const char* file, int line, const char* /*function*/, const char* format, ...) {
  char message[16384];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  const char* file_name = BaseName(file ? file : "");
  if (PellanLogHook hook = g_log_hook.load()) {
    hook(file_name, line, message);
    return;
  }
  printf("[%s:%d] %s\n", file_name, line, message);
}

}  // namespace pellan
