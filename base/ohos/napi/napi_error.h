// Script errors raised by native code, and the fatal stop for engine calls
// whose failure leaves nothing sane to do.
//
//   if (napi_get_value_double(env, value, &number) != napi_ok) {
//     Error::New(env).ThrowAsJavaScriptException();
//     return 0;
//   }
//   TypeError::New(env, "[Start] napi_typeof args[0] error").ThrowAsJavaScriptException();
//
// Error::New describes the last failed engine call: "<text> code:<status>
// callstack:<module offsets>" (at most 254 characters), or takes the
// exception already pending, so the first exception is the one the script
// sees. A thrown non-object (a string, say) is boxed in a plain object while
// native code holds it and unboxed when thrown again.
//
// Threads: JS thread only.
//
// Departures from the documented behaviour:
// - An env that cannot run script. Described: a failed napi_define_properties
//   in Error::Error and a failed napi_throw are fatal. Here Error::Error
//   answers an empty error when the engine answers napi_pending_exception or
//   napi_cannot_run_js, and ThrowAsJavaScriptException throws nothing while an
//   exception is pending (and accepts napi_pending_exception from napi_throw).
//   Why: a terminating Worker refuses script, and this engine's napi_throw
//   fails while an exception is pending: both ended the process for a condition
//   the script already has.
#ifndef BASE_OHOS_NAPI_NAPI_ERROR_H_
#define BASE_OHOS_NAPI_NAPI_ERROR_H_

#include <node_api.h>

#include <string>

#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_value.h"

namespace script {

// Stops the process through napi_fatal_error with |location| and |message|.
[[noreturn]] void NapiFatalError(const char* location, const char* message);

class Error {
 public:
  enum class Kind { kError, kTypeError };

  // An empty error (holds no value).
  Error() = default;
  // Holds |value| (reference count 1), boxing it when it is not an object;
  // empty when the env can no longer run script (it is being torn down).
  Error(napi_env env, napi_value value);

  Error(Error&&) = default;
  Error& operator=(Error&&) = default;

  // The error of the last failed engine call, or the pending exception.
  static Error New(napi_env env);
  // A new error (or TypeError) with |message|; an empty Error on failure.
  static Error NewWithMessage(napi_env env, const std::string& message, Kind kind);

  bool IsEmpty() const { return ref_.IsEmpty(); }
  // The error value, unboxed; empty for an empty error.
  NapiValue Value() const;
  // The error's "message" property, or the value itself as text for a
  // thrown primitive; read once and kept. "" when it cannot be read.
  const std::string& Message() const;

  // Throws the held value (nothing for an empty error).
  void ThrowAsJavaScriptException() const;

 private:
  NapiRef ref_;
  mutable std::string message_;
  mutable bool message_read_ = false;
};

class TypeError {
 public:
  static Error New(napi_env env, const std::string& message) {
    return Error::NewWithMessage(env, message, Error::Kind::kTypeError);
  }
};

// Takes and clears the pending exception; an empty Error when none.
Error GetAndClearPendingException(napi_env env);
// False also when the engine cannot tell.
bool IsExceptionPending(napi_env env);
// Takes the pending exception, if any, and logs it with LOG(ERROR) after
// |context|. Used where script code ran outside a native callback (listener
// calls from the JS-thread queues, async completion): an exception left
// pending there would end the process.
void LogPendingException(napi_env env, const char* context);

}  // namespace script

#endif  // BASE_OHOS_NAPI_NAPI_ERROR_H_
