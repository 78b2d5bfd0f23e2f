// The one failure path of the object layer: describe the last failed engine
// call (or take the pending exception) and throw it to the script.
#ifndef BASE_OHOS_NAPI_INTERNAL_RAISE_H_
#define BASE_OHOS_NAPI_INTERNAL_RAISE_H_

#include <node_api.h>

#include "base/ohos/napi/napi_error.h"

namespace script {
namespace internal {

// Must run right after the failed call: any successful engine call in
// between clears the engine's last-error record.
// Without an env (a handle that never had one) there is nowhere to raise.
inline void RaiseLastError(napi_env env) {
  if (env != nullptr) {
    Error::New(env).ThrowAsJavaScriptException();
  }
}

}  // namespace internal
}  // namespace script

#endif  // BASE_OHOS_NAPI_INTERNAL_RAISE_H_
