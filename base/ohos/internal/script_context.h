// What the script context (napi_ohos.cc) and the JS-thread bridge
// (js_thread_bridge.cc) share inside base/ohos.
#ifndef BASE_OHOS_INTERNAL_SCRIPT_CONTEXT_H_
#define BASE_OHOS_INTERNAL_SCRIPT_CONTEXT_H_

#include <node_api.h>
#include <stdint.h>

#include "base/logging.h"

namespace base {
namespace ohos_internal {

// The kernel id of the recorded JS thread; 0 when none is recorded. Any
// thread.
int32_t GetJsThreadId();

// Creates the JS-thread bridge for |env| unless one exists. JS thread.
void CreateJsThreadBridge(napi_env env);
// Drops the current bridge when it belongs to |env|: no post reaches it any
// more, its pending closures are destroyed unrun (on the calling thread,
// outside every lock) and its threadsafe function is released. A drain still
// running keeps the bridge object alive until it returns. Any thread.
void DestroyJsThreadBridge(napi_env env);

}  // namespace ohos_internal
}  // namespace base

// A log line of the script context whose source position is fixed (file
// "base/ohos/napi_ohos", |line|, |function|), whatever file writes it: the
// lines are matched by that position in the field.
#define MIRAVA_NAPI_OHOS_LOG(severity, line, function)                                    \
  MIRAVA_LAZY_STREAM(::base::LogMessage("base/ohos/napi_ohos", line, function, severity), \
                     ::base::IsLogSeverityEnabled(severity))

#endif  // BASE_OHOS_INTERNAL_SCRIPT_CONTEXT_H_
