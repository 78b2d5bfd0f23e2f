#include "script_binding/js_listener_holder.h"

#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi_ohos.h"
#include "mirava_base/logger/log_printf.h"

namespace script {

JsListenerHolder::~JsListenerHolder() = default;

void JsListenerHolder::SetListener(napi_env env, napi_value listener) {
  NapiRef reference = NapiRef::Create(env, listener, 0);
  // The old reference is deleted outside the lock.
  base::AutoLock lock(lock_);
  std::swap(listener_, reference);
}

void JsListenerHolder::ClearListener() {
  NapiRef reference;
  base::AutoLock lock(lock_);
  std::swap(listener_, reference);
}

napi_env JsListenerHolder::ListenerEnv() {
  napi_env env = nullptr;
  {
    base::AutoLock lock(lock_);
    if (listener_.IsEmpty())
      return nullptr;
    env = listener_.env();
  }
  // Events run on the JS thread of the env that napiOnLoad recorded. A
  // listener set in another env (a Worker that did not call napiOnLoad, say)
  // lives on another thread and must not be touched from this one.
  if (env != base::GetEnv()) {
    mirava::LogPrintfThrottled(2, __FILE__, __LINE__, 1000,
                               "[script-binding]listener of another script env, event dropped");
    return nullptr;
  }
  return env;
}

NapiValue JsListenerHolder::FindEventFunction(const char* event) {
  NapiValue listener;
  {
    // Only the reference is read under the lock: reading the property may
    // run script (a getter) that changes the listener. A collected listener
    // reads as empty, and its events are skipped.
    base::AutoLock lock(lock_);
    listener = listener_.Value();
  }
  if (listener.IsEmpty() || !listener.IsObject())
    return NapiValue();
  const NapiValue function = listener.As<NapiObject>().GetNamedProperty(event);
  if (IsExceptionPending(listener.env())) {
    LogAndClearListenerException(listener.env(), event);
    return NapiValue();
  }
  return function.IsFunction() ? function : NapiValue();
}

// static
void JsListenerHolder::CallEventFunction(napi_env env,
                                         const char* event,
                                         const NapiValue& function,
                                         size_t argc,
                                         const napi_value* argv) {
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  function.As<NapiFunction>().Call(undefined, argc, argv);
  if (IsExceptionPending(env))
    LogAndClearListenerException(env, event);
}

void LogAndClearListenerException(napi_env env, const char* what) {
  const Error error = GetAndClearPendingException(env);
  mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[script-binding]listener %s threw: %s", what,
                         error.Message().c_str());
}

}  // namespace script
