// The argument checks every script class method runs before it calls native
// code, with the fixed TypeError texts the application sees:
//   "[" Name "] invalid arguments: the number of arguments must be " N
//   "[" Name "] napi_typeof args[" i "] error"
// where Name is the method's native name (MethodNameFromFunction of it).
//
// Option objects (the options of start, the params of startRealtimeASR)
// are checked field by field, each in its own TypeError:
//   "[" Name "] " field " must be a string" (a boolean, a number, an object)
// e.g. "[StartRealtimeASR] sdkAppId must be a string"; a field of a nested
// object is named with its path ("online.appId").
//
// Numbers are range-checked here rather than left to the engine's integer
// conversions, which would wrap or truncate them silently: a value that does
// not fit is reported with the type message of its argument index.
//
// Threads: JS thread only.
#ifndef SCRIPT_BINDING_ARGUMENT_CHECKS_H_
#define SCRIPT_BINDING_ARGUMENT_CHECKS_H_

#include <node_api.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_value.h"

namespace script {

// Throw the count or the type message of |function|.
void ThrowArgumentCountError(napi_env env, const char* function, size_t count);
void ThrowArgumentTypeError(napi_env env, const char* function, size_t index);

// True when the script passed exactly |count| arguments; otherwise throws
// the count message.
bool CheckArgumentCount(const NapiCallbackInfo& info, const char* function, size_t count);

// True when the script passed exactly one argument and it is an object or a
// function (listeners, options); otherwise throws the count or type message.
bool CheckObjectArgument(const NapiCallbackInfo& info, const char* function);
// The same for one string argument (JSON commands, paths).
bool CheckStringArgument(const NapiCallbackInfo& info, const char* function);

// What an option field must hold. kObject takes functions too.
enum class OptionKind { kString, kBoolean, kNumber, kObject };

// Reads the field |path| + |field| from |options| (|path| is "" for a field
// of the argument itself, "online." for one of its object "online"). A value
// of |kind| is answered as it is; an undefined one (a missing field) as an
// empty value when it is not |required|. Any other value throws the option
// message of |function| and answers nothing; so does a getter that throws
// (its own exception then stays the script's).
std::optional<NapiValue> ReadOption(napi_env env,
                                    const char* function,
                                    const NapiObject& options,
                                    const char* path,
                                    const char* field,
                                    OptionKind kind,
                                    bool required);

// Conversions of a value that must be a number. Each answers nothing when
// the value is not a number or does not fit; the caller then throws the type
// message.
//
// A whole number in [1, INT32_MAX] (sample rates, channel counts).
std::optional<int32_t> ToPositiveInt32(const NapiValue& value);
// A whole number, any size (it stays exact as a double).
std::optional<double> ToWholeNumber(const NapiValue& value);
// A finite number truncated toward zero and clamped to int32.
std::optional<int32_t> ToClampedInt32(const NapiValue& value);
// A finite number truncated toward zero and clamped to int64.
std::optional<int64_t> ToClampedInt64(const NapiValue& value);
// A number that stays finite as a float.
std::optional<float> ToFiniteFloat(const NapiValue& value);

}  // namespace script

#endif  // SCRIPT_BINDING_ARGUMENT_CHECKS_H_
