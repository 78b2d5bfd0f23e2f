/*
 * Checks the arguments that script passes to native functions and turns a mismatch into a
 * JavaScript TypeError. When a check fails, the exception has already been raised, so the caller
 * should just return and not throw again. Whole argument lists are checked by count first and then
 * by type, while ReadOption does the same job for single fields of an options object.
 */
#include "script_binding/argument_checks.h"

#include <string>

#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_error.h"

namespace script {

void ThrowArgumentCountError(napi_env env, const char* function, size_t count) {
  TypeError::New(env, "[" + MethodNameFromFunction(function) +
                          "] invalid arguments: the number of arguments must be " +
                          std::to_string(count))
      .ThrowAsJavaScriptException();
}

// |index| counts from zero, so the first argument is reported as args[0].
void ThrowArgumentTypeError(napi_env env, const char* function, size_t index) {
  TypeError::New(env, "[" + MethodNameFromFunction(function) + "] napi_typeof args[" +
                          std::to_string(index) + "] error")
      .ThrowAsJavaScriptException();
}

// The count must match exactly; surplus arguments are refused just like missing ones.
bool CheckArgumentCount(const NapiCallbackInfo& info, const char* function, size_t count) {
  if (info.Length() == count)
    return true;
  ThrowArgumentCountError(info.Env(), function, count);
  return false;
}

namespace {

// The type test comes in as a member pointer, so the object and string checks share one body. The
// count is checked first, so that info[0] is known to have been passed.
bool CheckSingleArgument(const NapiCallbackInfo& info,
                         const char* function,
                         bool (NapiValue::*has_type)() const) {
  if (!CheckArgumentCount(info, function, 1))
    return false;
  if (!(info[0].*has_type)()) {
    ThrowArgumentTypeError(info.Env(), function, 0);
    return false;
  }
  return true;
}

}  // namespace

bool CheckObjectArgument(const NapiCallbackInfo& info, const char* function) {
  return CheckSingleArgument(info, function, &NapiValue::IsObject);
}

bool CheckStringArgument(const NapiCallbackInfo& info, const char* function) {
  return CheckSingleArgument(info, function, &NapiValue::IsString);
}

// Has three outcomes: nullopt means an exception is pending, an empty NapiValue means an optional
// field was left out, and otherwise the value has the requested kind.
std::optional<NapiValue> ReadOption(napi_env env,
                                    const char* function,
                                    const NapiObject& options,
                                    const char* path,
                                    const char* field,
                                    OptionKind kind,
                                    bool required) {
  const NapiValue value = options.GetNamedProperty(field);
  // Reading a property can run a script getter that throws; that exception is kept instead of
  // being covered by a type error.
  if (IsExceptionPending(env))
    return std::nullopt;
  // Only undefined counts as left out; a null goes on to the type check.
  if (!required && value.IsUndefined())
    return NapiValue();
  const char* kind_name = nullptr;
  bool matches = false;
  switch (kind) {
    case OptionKind::kString:
      kind_name = "a string";
      matches = value.IsString();
      break;
    case OptionKind::kBoolean:
      kind_name = "a boolean";
      matches = value.IsBoolean();
      break;
    case OptionKind::kNumber:
      kind_name = "a number";
      matches = value.IsNumber();
      break;
    case OptionKind::kObject:
      kind_name = "an object";
      matches = value.IsObject();
      break;
  }
  if (matches)
    return value;
  // |path| and |field| are joined as they are, so |path| must bring its own separator: "options."
  // and "rate" give "options.rate must be a number".
  TypeError::New(
      env, "[" + MethodNameFromFunction(function) + "] " + path + field + " must be " + kind_name)
      .ThrowAsJavaScriptException();
  return std::nullopt;
}

// Looks at one position and not at the count, so a function with several arguments can call it per
// index.
bool CheckNumberArgument(const NapiCallbackInfo& info, const char* function, size_t index) {
  if (info[index].IsNumber())
    return true;
  ThrowArgumentTypeError(info.Env(), function, index);
  return false;
}

}  // namespace script
