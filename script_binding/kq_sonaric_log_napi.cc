#include "script_binding/kq_sonaric_log_napi.h"

#include <stdint.h>

#include <memory>
#include <optional>

#include "base/app_directory_table.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "mirava_base/logger/log_setting.h"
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
  // Whole numbers only; one outside int32 must not wrap into 0..6.
  const std::optional<double> level = ToWholeNumber(info[0]);
  if (!level) {
    ThrowArgumentTypeError(info.Env(), __func__, 0);
    return nullptr;
  }
  ApplyScriptLogLevel(*level >= 0 && *level <= 6 ? static_cast<int32_t>(*level) : -1);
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
  if (listener.IsNull() || listener.IsUndefined()) {
    InstallLogCallback(nullptr);
    return nullptr;
  }
  if (!listener.IsObject()) {
    ThrowArgumentTypeError(info.Env(), __func__, 0);
    return nullptr;
  }
  InstallLogCallback(std::make_shared<JsLogListener>(info.Env(), listener));
  // Without logging running, lines go to standard error alone (see the
  // header); once napiOnLoad filled the folders it may start now.
  if (base::AppDirectoryTable::GetInstance()->IsReady())
    mirava::InitializeLogging();
  return nullptr;
}

namespace {

[[maybe_unused]] const bool kRegistered =
    (base::ClassInitRegistry::Add("KQSonaricLogNapi", &KQSonaricLogNapi::Define), true);

}  // namespace

}  // namespace script
