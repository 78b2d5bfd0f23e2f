#include "base/ohos/napi/napi_error.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <stdint.h>
#include <stdio.h>

#include "base/logging.h"
#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/internal/raise.h"

namespace script {

namespace {

// Primitive errors cannot be referenced, so they travel in a plain object
// under this key. The key is unguessable so that a script error object that
// happens to carry it is not mistaken for a box.
constexpr char kBoxedValueKey[] = "4bda9e7e-4913-4dbc-95de-891cbf66598e-errorVal";

constexpr int kMaxFrames = 32;
constexpr size_t kCallStackBufferSize = 128;
constexpr size_t kMessageBufferSize = 256;

// Appends " 0x<offset>" per native frame (the offset inside its module, so
// the stack can be symbolised offline) while the text fits 127 bytes. Frame 0
// is Error::New itself and is left out.
void FormatCallStack(void* const* frames, int count, char (&buffer)[kCallStackBufferSize]) {
  buffer[0] = '\0';
  size_t offset = 0;
  for (int i = 1; i < count && offset <= kCallStackBufferSize - 2; ++i) {
    Dl_info module;
    if (dladdr(frames[i], &module) == 0 || module.dli_fbase == nullptr) {
      continue;
    }
    const unsigned long module_offset = static_cast<unsigned long>(
        reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module.dli_fbase));
    const int written =
        snprintf(buffer + offset, kCallStackBufferSize - 1 - offset, " 0x%lx", module_offset);
    if (written < 0) {
      break;
    }
    // snprintf reports the untruncated length: once past the room the loop
    // ends, and the text stays NUL-terminated inside the buffer.
    offset += static_cast<size_t>(written);
  }
}

// Engine calls that must not raise: they serve the error path itself.
bool IsPending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

std::string ValueToText(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    // A throwing toString leaves its exception pending; it must not leak
    // into the caller's script.
    napi_value ignored = nullptr;
    if (IsPending(env)) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return std::string();
  }
  size_t length = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) {
    return std::string();
  }
  std::string result(length + 1, '\0');
  if (napi_get_value_string_utf8(env, text, &result[0], result.size(), &length) != napi_ok) {
    return std::string();
  }
  result.resize(length);
  return result;
}

}  // namespace

void NapiFatalError(const char* location, const char* message) {
  napi_fatal_error(location, NAPI_AUTO_LENGTH, message, NAPI_AUTO_LENGTH);
}

Error::Error(napi_env env, napi_value value) {
  if (value == nullptr) {
    return;
  }
  napi_ref ref = nullptr;
  if (napi_create_reference(env, value, 1, &ref) == napi_ok) {
    ref_ = NapiRef(env, ref);
    return;
  }
  napi_value box = nullptr;
  if (napi_create_object(env, &box) != napi_ok) {
    NapiFatalError("Error::Error", "napi_create_object");
  }
  const napi_property_descriptor boxed = {kBoxedValueKey, nullptr, nullptr,         nullptr,
                                          nullptr,        value,   napi_enumerable, nullptr};
  const napi_status defined = napi_define_properties(env, box, 1, &boxed);
  if (defined == napi_pending_exception || defined == napi_cannot_run_js) {
    // The env is going away (a terminated Worker): no script will ever see
    // this error, so there is nothing to keep.
    return;
  }
  if (defined != napi_ok) {
    NapiFatalError("Error::Error", "napi_define_properties");
  }
  if (napi_create_reference(env, box, 1, &ref) != napi_ok) {
    NapiFatalError("Error::Error", "napi_create_reference");
  }
  ref_ = NapiRef(env, ref);
}

Error Error::New(napi_env env) {
  // The record is overwritten by the next engine call: copy it first.
  const napi_extended_error_info* info = nullptr;
  if (napi_get_last_error_info(env, &info) != napi_ok) {
    NapiFatalError("Error::New", "napi_get_last_error_info");
  }
  const std::string platform_message = info->error_message ? info->error_message : "";
  const napi_status status = info->error_code;

  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    NapiFatalError("Error::New", "napi_is_exception_pending");
  }
  if (pending) {
    // The first exception is the one the script must see.
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      NapiFatalError("Error::New", "napi_get_and_clear_last_exception");
    }
    return Error(env, exception);
  }

  void* frames[kMaxFrames];
  const int frame_count = backtrace(frames, kMaxFrames);
  char call_stack[kCallStackBufferSize];
  FormatCallStack(frames, frame_count, call_stack);
  char message[kMessageBufferSize];
  snprintf(message, kMessageBufferSize - 1, "%s code:%d callstack:%s",
           platform_message.empty() ? "Error in native callback" : platform_message.c_str(),
           static_cast<int>(status), call_stack);

  napi_value message_value = nullptr;
  if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &message_value) != napi_ok) {
    NapiFatalError("Error::New", "napi_create_string_utf8");
  }
  napi_value error = nullptr;
  if (napi_create_error(env, nullptr, message_value, &error) != napi_ok) {
    NapiFatalError("Error::New", "napi_create_error");
  }
  return Error(env, error);
}

Error Error::NewWithMessage(napi_env env, const std::string& message, Kind kind) {
  napi_value message_value = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &message_value) != napi_ok) {
    internal::RaiseLastError(env);
    return Error();
  }
  napi_value error = nullptr;
  const napi_status status = kind == Kind::kTypeError
                                 ? napi_create_type_error(env, nullptr, message_value, &error)
                                 : napi_create_error(env, nullptr, message_value, &error);
  if (status != napi_ok) {
    internal::RaiseLastError(env);
    return Error();
  }
  return Error(env, error);
}

NapiValue Error::Value() const {
  if (ref_.IsEmpty()) {
    return NapiValue();
  }
  const napi_env env = ref_.env();
  napi_value value = nullptr;
  if (napi_get_reference_value(env, ref_.ref(), &value) != napi_ok || value == nullptr) {
    return NapiValue();
  }
  // Unboxing must not raise (it runs on the error path); when the engine
  // refuses the lookup the box itself is answered.
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) {
    return NapiValue(env, value);
  }
  bool boxed = false;
  if (napi_has_named_property(env, value, kBoxedValueKey, &boxed) != napi_ok || !boxed) {
    return NapiValue(env, value);
  }
  napi_value unboxed = nullptr;
  if (napi_get_named_property(env, value, kBoxedValueKey, &unboxed) != napi_ok) {
    return NapiValue(env, value);
  }
  return NapiValue(env, unboxed);
}

const std::string& Error::Message() const {
  if (message_read_ || ref_.IsEmpty()) {
    return message_;
  }
  const napi_env env = ref_.env();
  // With an exception pending every lookup would fail; try again later.
  if (IsPending(env)) {
    return message_;
  }
  message_read_ = true;
  HandleScope scope(env);
  const NapiValue value = Value();
  if (value.IsEmpty()) {
    return message_;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) {
    return message_;
  }
  if (type == napi_object || type == napi_function) {
    napi_value message = nullptr;
    if (napi_get_named_property(env, value, "message", &message) == napi_ok) {
      message_ = ValueToText(env, message);
    } else if (IsPending(env)) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  } else {
    message_ = ValueToText(env, value);
  }
  return message_;
}

void Error::ThrowAsJavaScriptException() const {
  if (ref_.IsEmpty()) {
    return;
  }
  const napi_env env = ref_.env();
  HandleScope scope(env);
  // The first exception wins: one already pending stays the script's.
  if (IsPending(env)) {
    return;
  }
  const napi_status status = napi_throw(env, Value().value());
  // napi_pending_exception also answers when the env can no longer run
  // script (a Worker being terminated): nothing is left to throw to.
  if (status != napi_ok && status != napi_pending_exception) {
    NapiFatalError("Error::ThrowAsJavaScriptException", "napi_throw");
  }
}

Error GetAndClearPendingException(napi_env env) {
  if (!IsPending(env)) {
    return Error();
  }
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return Error();
  }
  return Error(env, exception);
}

bool IsExceptionPending(napi_env env) {
  return IsPending(env);
}

void LogPendingException(napi_env env, const char* context) {
  const Error error = GetAndClearPendingException(env);
  if (error.IsEmpty()) {
    return;
  }
  LOG(ERROR) << context << ": uncaught script exception: " << error.Message();
}

}  // namespace script
