/*
 * Formats a line on the heap, twice if it is long, and hands it to the callback kept in two
 * process-wide atomics, or to standard output without one.
 */
#include "src/common/zel_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace {

// Most lines fit; longer ones are formatted a second time.
constexpr size_t kLineBufferSize = 2048;

std::atomic<ZelLogCallback> g_log_callback{nullptr};
std::atomic<void*> g_log_context{nullptr};

}  // namespace

void ZelSetLogDelegate(ZelLogCallback callback, void* context) {
  // Stored before the callback's release, so a thread that acquires this callback also sees its
  // context or a newer one.
  g_log_context.store(context, std::memory_order_relaxed);
  g_log_callback.store(callback, std::memory_order_release);
}

void zel_log_write(const char* /*file*/,
                   int /*line*/,
                   const char* /*function*/,
                   int32_t event,
                   const char* format,
                   ...) {
  char* text = static_cast<char*>(malloc(kLineBufferSize));
  if (!text)
    return;

  va_list args;
  va_start(args, format);
  va_list retry_args;
  // The first pass consumes args, so the second needs this copy.
  va_copy(retry_args, args);
  const int needed = vsnprintf(text, kLineBufferSize, format, args);
  va_end(args);
  // The count leaves out the terminator: 2047 characters fit, 2048 take 2049 bytes.
  if (needed >= static_cast<int>(kLineBufferSize)) {
    char* larger = static_cast<char*>(realloc(text, static_cast<size_t>(needed) + 1));
    if (larger) {
      text = larger;
      vsnprintf(text, static_cast<size_t>(needed) + 1, format, retry_args);
    }
    // Without the larger buffer the first pass's text, cut at 2047, stays.
  }
  va_end(retry_args);
  // After a formatting error the event still goes out, with empty text.
  if (needed < 0)
    text[0] = '\0';

  const ZelLogCallback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback)
    callback(g_log_context.load(std::memory_order_relaxed), event, text);
  else
    printf("%s\n", text);
  free(text);
}
