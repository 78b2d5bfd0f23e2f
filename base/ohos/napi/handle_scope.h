// Handle scopes: script values made inside one are released when it closes.
// Open one around work that runs outside a native callback (closures run by
// the JS-thread bridge, threadsafe-function calls). Closing failures stop the
// process; opening failures raise a script exception.
//
// Threads: JS thread only.
#ifndef BASE_OHOS_NAPI_HANDLE_SCOPE_H_
#define BASE_OHOS_NAPI_HANDLE_SCOPE_H_

#include <node_api.h>

#include "base/ohos/napi/napi_value.h"

namespace script {

class HandleScope {
 public:
  explicit HandleScope(napi_env env);
  ~HandleScope();

  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

class EscapableHandleScope {
 public:
  explicit EscapableHandleScope(napi_env env);
  ~EscapableHandleScope();

  EscapableHandleScope(const EscapableHandleScope&) = delete;
  EscapableHandleScope& operator=(const EscapableHandleScope&) = delete;

  // Moves |value| to the enclosing scope; once per scope.
  NapiValue Escape(napi_value value);

 private:
  napi_env env_;
  napi_escapable_handle_scope scope_ = nullptr;
};

}  // namespace script

#endif  // BASE_OHOS_NAPI_HANDLE_SCOPE_H_
