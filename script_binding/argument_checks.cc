#include "script_binding/argument_checks.h"

#include <float.h>
#include <math.h>

#include <limits>
#include <string>

#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_error.h"

namespace script {

namespace {

std::optional<double> ToFiniteDouble(const NapiValue& value) {
  if (!value.IsNumber())
    return std::nullopt;
  const double number = value.As<NapiNumber>().DoubleValue();
  if (!isfinite(number))
    return std::nullopt;
  return number;
}

}  // namespace

void ThrowArgumentCountError(napi_env env, const char* function, size_t count) {
  TypeError::New(env, "[" + MethodNameFromFunction(function) +
                          "] invalid arguments: the number of arguments must be " +
                          std::to_string(count))
      .ThrowAsJavaScriptException();
}

void ThrowArgumentTypeError(napi_env env, const char* function, size_t index) {
  TypeError::New(env, "[" + MethodNameFromFunction(function) + "] napi_typeof args[" +
                          std::to_string(index) + "] error")
      .ThrowAsJavaScriptException();
}

bool CheckArgumentCount(const NapiCallbackInfo& info, const char* function, size_t count) {
  if (info.Length() == count)
    return true;
  ThrowArgumentCountError(info.Env(), function, count);
  return false;
}

namespace {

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

std::optional<NapiValue> ReadOption(napi_env env,
                                    const char* function,
                                    const NapiObject& options,
                                    const char* path,
                                    const char* field,
                                    OptionKind kind,
                                    bool required) {
  const NapiValue value = options.GetNamedProperty(field);
  if (IsExceptionPending(env))
    return std::nullopt;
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
  TypeError::New(
      env, "[" + MethodNameFromFunction(function) + "] " + path + field + " must be " + kind_name)
      .ThrowAsJavaScriptException();
  return std::nullopt;
}

std::optional<int32_t> ToPositiveInt32(const NapiValue& value) {
  const std::optional<double> number = ToWholeNumber(value);
  if (!number || *number < 1 || *number > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*number);
}

std::optional<double> ToWholeNumber(const NapiValue& value) {
  const std::optional<double> number = ToFiniteDouble(value);
  if (!number || trunc(*number) != *number)
    return std::nullopt;
  return number;
}

std::optional<int32_t> ToClampedInt32(const NapiValue& value) {
  const std::optional<double> number = ToFiniteDouble(value);
  if (!number)
    return std::nullopt;
  const double whole = trunc(*number);
  if (whole <= std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  if (whole >= std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(whole);
}

std::optional<int64_t> ToClampedInt64(const NapiValue& value) {
  const std::optional<double> number = ToFiniteDouble(value);
  if (!number)
    return std::nullopt;
  const double whole = trunc(*number);
  // 2^63 is exact as a double; INT64_MAX is not.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (whole >= kTwoTo63)
    return std::numeric_limits<int64_t>::max();
  if (whole <= -kTwoTo63)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

std::optional<float> ToFiniteFloat(const NapiValue& value) {
  const std::optional<double> number = ToFiniteDouble(value);
  if (!number || fabs(*number) > FLT_MAX)
    return std::nullopt;
  return static_cast<float>(*number);
}

}  // namespace script
