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
// A number argument is any number; the method converts it as the engine
// does (Int32Value wraps and truncates, NaN reads as 0).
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

// True when argument |index| is a number; otherwise throws the type message.
bool CheckNumberArgument(const NapiCallbackInfo& info, const char* function, size_t index);

}  // namespace script

#endif  // SCRIPT_BINDING_ARGUMENT_CHECKS_H_
