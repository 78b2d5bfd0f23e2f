/*
 * Lets script control the process-wide log level, log folder and log callback. Each setter checks
 * its argument, converts it and hands it to a function outside the class, so the instance keeps no
 * state and two instances change the same settings. A failed check returns before anything is
 * applied.
 */
#include "script_binding/kq_sonaric_log_napi.h"

#include <stdint.h>

#include <limits>
#include <memory>

#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "script_binding/argument_checks.h"
#include "script_binding/js_log_listener.h"

namespace script {

KQSonaricLogNapi::KQSonaricLogNapi(const NapiCallbackInfo& info) : NapiWrappedObject(info) {}

KQSonaricLogNapi::~KQSonaricLogNapi() = default;

// static
void KQSonaricLogNapi::Define(napi_env env, napi_value exports) {
  using Class = NapiClass<KQSonaricLogNapi>;
  const NapiFunction constructor =
      Class::Define(env, "KQSonaricLogNapi",
                    {
                        Class::InstanceMethod("setLogLevel", &KQSonaricLogNapi::SetLogLevel),
                        Class::InstanceMethod("setLogPath", &KQSonaricLogNapi::SetLogPath),
                        Class::InstanceMethod("setLogCallback", &KQSonaricLogNapi::SetLogCallback),
                    });
  if (!constructor.IsEmpty())
    NapiObject(env, exports).SetNamedProperty("KQSonaricLogNapi", constructor);
}

napi_value KQSonaricLogNapi::SetLogLevel(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  if (!CheckNumberArgument(info, __func__, 0))
    return nullptr;
  // Int32Value, except that a number beyond the int32 range (the infinities
  // included) is kNone rather than its wrapped low 32 bits; see the header.
  const double number = info[0].As<NapiNumber>().DoubleValue();
  // The upper bound is computed as a double because adding 1 to the int32 maximum would overflow.
  // So 2147483647.5 still passes and truncates to 2147483647, while 4294967298 is beyond the range
  // and becomes -1 instead of wrapping to 2. NaN fails both comparisons and goes on to Int32Value.
  const bool beyond_int32 = number < std::numeric_limits<int32_t>::min() ||
                            number >= static_cast<double>(std::numeric_limits<int32_t>::max()) + 1;
  ApplyScriptLogLevel(beyond_int32 ? -1 : info[0].As<NapiNumber>().Int32Value());
  return nullptr;
}

napi_value KQSonaricLogNapi::SetLogPath(const NapiCallbackInfo& info) {
  if (!CheckStringArgument(info, __func__))
    return nullptr;
  ApplyScriptLogPath(info[0].As<NapiString>().Utf8Value());
  return nullptr;
}

napi_value KQSonaricLogNapi::SetLogCallback(const NapiCallbackInfo& info) {
  if (!CheckArgumentCount(info, __func__, 1))
    return nullptr;
  const NapiValue listener = info[0];
  // Tested before the object check, which would otherwise turn the request to remove the callback
  // into a TypeError.
  if (listener.IsNull() || listener.IsUndefined()) {
    InstallLogCallback(nullptr);
    return nullptr;
  }
  if (!listener.IsObject()) {
    ThrowArgumentTypeError(info.Env(), __func__, 0);
    return nullptr;
  }
  // The listener is bound to the env of this call.
  InstallLogCallback(std::make_shared<JsLogListener>(info.Env(), listener));
  return nullptr;
}

namespace {

[[maybe_unused]] const bool kRegistered =
    (base::ClassInitRegistry::Add("KQSonaricLogNapi", &KQSonaricLogNapi::Define), true);

}  // namespace

}  // namespace script
