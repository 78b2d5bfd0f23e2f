#include "script_binding/system_info_hook.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"

namespace script {

namespace {

constexpr char kSystemInfoProperty[] = "MiravaSystemInfo";

// True with |*out| when |value| is a number with an integral value in
// [min, max]; NaN and infinities fail.
bool ReadInteger(const NapiValue& value, double min, double max, double* out) {
  if (!value.IsNumber())
    return false;
  const double number = value.As<NapiNumber>().DoubleValue();
  if (!(number >= min && number <= max) || std::trunc(number) != number)
    return false;
  *out = number;
  return true;
}

bool ReadUint32(const NapiValue& value, uint32_t* out) {
  double number = 0;
  if (!ReadInteger(value, 0, std::numeric_limits<uint32_t>::max(), &number))
    return false;
  *out = static_cast<uint32_t>(number);
  return true;
}

bool ReadInt32(const NapiValue& value, int32_t* out) {
  double number = 0;
  if (!ReadInteger(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                   &number)) {
    return false;
  }
  *out = static_cast<int32_t>(number);
  return true;
}

napi_value ThrowInvalidArguments(napi_env env, const char* function_name) {
  TypeError::New(env, std::string("[") + function_name + "] invalid arguments")
      .ThrowAsJavaScriptException();
  return nullptr;
}

napi_value SetDeviceInfo(const NapiCallbackInfo& info) {
  int32_t api_level = 0;
  if (!ReadInt32(info[4], &api_level))
    return ThrowInvalidArguments(info.Env(), "nativeSetDeviceInfo");
  mirava::SystemInfo::GetInstance()->SetDeviceInfo(
      info[0].As<NapiString>().Utf8Value(), info[1].As<NapiString>().Utf8Value(),
      info[2].As<NapiString>().Utf8Value(), info[3].As<NapiString>().Utf8Value(), api_level);
  return nullptr;
}

napi_value SetApplicationInfo(const NapiCallbackInfo& info) {
  mirava::SystemInfo::GetInstance()->SetApplicationInfo(info[0].As<NapiString>().Utf8Value(),
                                                        info[1].As<NapiString>().Utf8Value(),
                                                        info[2].As<NapiString>().Utf8Value());
  return nullptr;
}

napi_value SetAppBackgroundState(const NapiCallbackInfo& info) {
  uint32_t state = 0;
  if (!ReadUint32(info[0], &state))
    return ThrowInvalidArguments(info.Env(), "nativeSetAppBackgroundState");
  mirava::SystemInfo::GetInstance()->SetAppBackgroundState(state);
  return nullptr;
}

napi_value SetNetworkType(const NapiCallbackInfo& info) {
  uint32_t type = 0;
  if (!ReadUint32(info[0], &type))
    return ThrowInvalidArguments(info.Env(), "nativeSetNetworkType");
  mirava::SystemInfo::GetInstance()->SetNetworkType(type);
  return nullptr;
}

// JS thread. Calls MiravaSystemInfo[name]() with this = MiravaSystemInfo;
// empty when the env, the object or the function is missing or the call
// threw (the exception is taken and logged, so that a question asked from
// inside another native callback leaves nothing pending there).
NapiValue CallSystemInfoFunction(const char* name) {
  const napi_env env = base::GetEnv();
  const napi_value bridge_object = base::GetJsBridgeObject();
  if (env == nullptr || bridge_object == nullptr)
    return NapiValue();
  const NapiValue system_info =
      NapiObject(env, bridge_object).GetNamedProperty(kSystemInfoProperty);
  if (!system_info.IsObject())
    return NapiValue();
  const NapiValue function = system_info.As<NapiObject>().GetNamedProperty(name);
  if (!function.IsFunction())
    return NapiValue();
  const NapiValue result = function.As<NapiFunction>().Call(system_info, {});
  if (IsExceptionPending(env)) {
    GetAndClearPendingException(env);
    LOG(ERROR) << "[MiravaSystemInfo] " << name << " threw";
    return NapiValue();
  }
  return result;
}

// An answer as int32: truncated and held to the range; false when it is
// not a number (or NaN).
bool ReadAnswer(const NapiValue& answer, int32_t* out) {
  if (!answer.IsNumber())
    return false;
  const double number = answer.As<NapiNumber>().DoubleValue();
  if (std::isnan(number))
    return false;
  const double low = std::numeric_limits<int32_t>::min();
  const double high = std::numeric_limits<int32_t>::max();
  *out = static_cast<int32_t>(std::trunc(std::fmin(std::fmax(number, low), high)));
  return true;
}

struct StaticRegistration {
  StaticRegistration() { base::NamedHookRegistry::Add(kSystemInfoProperty, &MiravaSystemInfoHook); }
} g_static_registration;

}  // namespace

void SystemInfoScriptBridge::ListenAppBackgroundState() {
  base::AddPendingTaskStatic(
      base::BindOnce([] { CallSystemInfoFunction("nativeListenAppBackgroundState"); }));
}

void SystemInfoScriptBridge::QueryAppMemoryUsage(base::OneShotCallback<void(int32_t)> on_answer) {
  base::AddPendingTaskStatic(base::BindOnce(
      [](base::OneShotCallback<void(int32_t)> on_answer) {
        int32_t bytes = 0;
        if (ReadAnswer(CallSystemInfoFunction("nativeGetAppMemoryUsage"), &bytes))
          std::move(on_answer).RunWith(bytes);
      },
      std::move(on_answer)));
}

bool SystemInfoScriptBridge::QueryMicPermission(base::TimeDelta timeout, int32_t* permission) {
  struct Answer {
    bool answered = false;
    int32_t permission = 0;
  };
  // Shared: the call may still be pending in the bridge when the caller
  // gives up (it is cancelled then, but is destroyed wherever that happens).
  auto answer = std::make_shared<Answer>();
  base::SyncCallOnJSThreadWithTimeout(
      base::BindOnce(
          [](std::shared_ptr<Answer> answer) {
            answer->answered =
                ReadAnswer(CallSystemInfoFunction("nativeGetMicPermission"), &answer->permission);
          },
          answer),
      static_cast<int32_t>(timeout.InMilliseconds()));
  // On return the call either ran to completion or never runs.
  if (!answer->answered)
    return false;
  *permission = answer->permission;
  return true;
}

void MiravaSystemInfoHook(napi_env env, napi_value value) {
  // The script bridge goes in whatever the object holds: it looks the object
  // and its functions up at every question.
  mirava::SystemInfo::GetInstance()->SetScriptBridge(std::make_shared<SystemInfoScriptBridge>());
  if (!NapiValue(env, value).IsObject()) {
    base::ReportBridgeObjectProblem(
        "bridgeObject.MiravaSystemInfo must be an object with "
        "nativeInitialize(applicationContext)");
    return;
  }
  const NapiObject system_info(env, value);
  system_info.SetNamedProperty("nativeSetDeviceInfo", NapiFunction::New(env, "nativeSetDeviceInfo",
                                                                        &SetDeviceInfo, nullptr));
  system_info.SetNamedProperty(
      "nativeSetApplicationInfo",
      NapiFunction::New(env, "nativeSetApplicationInfo", &SetApplicationInfo, nullptr));
  system_info.SetNamedProperty(
      "nativeSetAppBackgroundState",
      NapiFunction::New(env, "nativeSetAppBackgroundState", &SetAppBackgroundState, nullptr));
  system_info.SetNamedProperty(
      "nativeSetNetworkType",
      NapiFunction::New(env, "nativeSetNetworkType", &SetNetworkType, nullptr));

  const NapiValue initialize = system_info.GetNamedProperty("nativeInitialize");
  if (!initialize.IsFunction()) {
    // A getter that threw leaves its own exception, which napiOnLoad throws.
    if (!IsExceptionPending(env)) {
      base::ReportBridgeObjectProblem(
          "bridgeObject.MiravaSystemInfo.nativeInitialize must be a function");
    }
    return;
  }
  napi_value application_context = base::GetApplicationContext();
  if (application_context == nullptr)
    application_context = NapiEnv(env).GetUndefined();
  initialize.As<NapiFunction>().Call(value, {application_context});
}

}  // namespace script
