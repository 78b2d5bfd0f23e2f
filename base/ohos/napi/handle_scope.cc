/*
 * Ties engine handle scopes to C++ lifetimes: constructors open, destructors close, and a null
 * scope_ carries a failed open to the destructor.
 */
#include "base/ohos/napi/handle_scope.h"

#include "base/ohos/napi/internal/raise.h"
#include "base/ohos/napi/napi_error.h"

namespace script {

using internal::RaiseLastError;

HandleScope::HandleScope(napi_env env) : env_(env) {
  if (napi_open_handle_scope(env_, &scope_) != napi_ok) {
    scope_ = nullptr;
    RaiseLastError(env_);
  }
}

HandleScope::~HandleScope() {
  // Without the null test, a failed open would go from a script exception to a process stop here.
  if (scope_ != nullptr && napi_close_handle_scope(env_, scope_) != napi_ok) {
    NapiFatalError("HandleScope::~HandleScope", "napi_close_handle_scope");
  }
}

EscapableHandleScope::EscapableHandleScope(napi_env env) : env_(env) {
  if (napi_open_escapable_handle_scope(env_, &scope_) != napi_ok) {
    scope_ = nullptr;
    RaiseLastError(env_);
  }
}

EscapableHandleScope::~EscapableHandleScope() {
  if (scope_ != nullptr && napi_close_escapable_handle_scope(env_, scope_) != napi_ok) {
    NapiFatalError("EscapableHandleScope::~EscapableHandleScope",
                   "napi_close_escapable_handle_scope");
  }
}

NapiValue EscapableHandleScope::Escape(napi_value value) {
  // A null value raises nothing and leaves the single escape unused.
  if (value == nullptr) {
    return NapiValue(env_, nullptr);
  }
  napi_value escaped = nullptr;
  // A second escape from one scope fails here, giving a script exception and an empty value.
  if (napi_escape_handle(env_, scope_, value, &escaped) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  return NapiValue(env_, escaped);
}

}  // namespace script
