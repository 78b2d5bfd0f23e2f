/*
 * Holds one engine reference and passes it on by move, so a single object at a time is responsible
 * for deleting it. The destructor and move assignment both go through Reset, which alone decides
 * whether the engine is asked to delete. Call reads its target through Value and runs it in its
 * own handle scope. Failed engine calls go to RaiseLastError, and the value-returning methods then
 * answer an empty value, except where Call finds an exception pending.
 */
#include "base/ohos/napi/napi_ref.h"

#include <utility>

#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/internal/raise.h"

namespace script {

using internal::RaiseLastError;

NapiRef::~NapiRef() {
  Reset();
}

// The source is left empty, so its destructor finds no reference and the engine deletes it once.
NapiRef::NapiRef(NapiRef&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      ref_(std::exchange(other.ref_, nullptr)),
      suppress_destruct_(std::exchange(other.suppress_destruct_, false)) {}

NapiRef& NapiRef::operator=(NapiRef&& other) noexcept {
  if (this != &other) {
    Reset();
    env_ = std::exchange(other.env_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
    suppress_destruct_ = std::exchange(other.suppress_destruct_, false);
  }
  return *this;
}

NapiRef NapiRef::Create(napi_env env, napi_value value, uint32_t count) {
  napi_ref ref = nullptr;
  if (napi_create_reference(env, value, count, &ref) != napi_ok) {
    RaiseLastError(env);
    return NapiRef();
  }
  return NapiRef(env, ref);
}

NapiValue NapiRef::Value() const {
  if (ref_ == nullptr) {
    return NapiValue(env_, nullptr);
  }
  napi_value value = nullptr;
  if (napi_get_reference_value(env_, ref_, &value) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  return NapiValue(env_, value);
}

void NapiRef::Reset() {
  if (ref_ == nullptr) {
    return;
  }
  // The env may be gone here, so the handle is only forgotten.
  if (suppress_destruct_) {
    ref_ = nullptr;
    return;
  }
  if (napi_delete_reference(env_, ref_) != napi_ok) {
    RaiseLastError(env_);
    return;
  }
  ref_ = nullptr;
}

NapiValue NapiRef::Call(std::initializer_list<napi_value> args) const {
  return Call(args.size(), args.begin());
}

NapiValue NapiRef::Call(size_t argc, const napi_value* argv) const {
  if (ref_ == nullptr) {
    return NapiValue(env_, nullptr);
  }
  // Handles made during the call close with this scope; only the escaped one reaches the caller.
  EscapableHandleScope scope(env_);
  const NapiValue function = Value();
  napi_value undefined = nullptr;
  if (napi_get_undefined(env_, &undefined) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  napi_value result = nullptr;
  if (napi_call_function(env_, undefined, function.value(), argc, argv, &result) != napi_ok) {
    RaiseLastError(env_);
  }
  // Asked after a failed call too: a throwing function leaves |result| null, and this check picks
  // the answer.
  bool pending = false;
  if (napi_is_exception_pending(env_, &pending) != napi_ok) {
    RaiseLastError(env_);
    return NapiValue(env_, nullptr);
  }
  // Callers tell a failed call by the answer being the function itself.
  return scope.Escape(pending ? function.value() : result);
}

}  // namespace script
