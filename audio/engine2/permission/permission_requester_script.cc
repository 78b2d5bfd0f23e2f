// The ArkTS side of PermissionRequesterOhos: calls
// MiravaAudioPermissionRequester.nativeRequestMicPermission(uiAbilityContext,
// nativeOnMicPermissionGranted) of the napiOnLoad bridge object, once per
// request. Built into the script module only; its napiOnLoad hook installs
// the script side in the process's requester.
//
// Threads: the request closure and the answer function run on the JS thread.
// Without the object, with one that is not an object, or with one that has
// no nativeRequestMicPermission function, the request throws a TypeError
// naming it, which the JS-thread bridge logs, and stays pending.
#include <node_api.h>

#include <memory>
#include <string>

#include "audio/engine2/permission/permission_requester_ohos.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"

namespace mirava {
namespace {

using script::NapiCallbackInfo;
using script::NapiEnv;
using script::NapiFunction;
using script::NapiObject;
using script::NapiValue;

constexpr char kPermissionRequesterProperty[] = "MiravaAudioPermissionRequester";

napi_value OnMicPermissionGranted(const NapiCallbackInfo& info) {
  // The script's own coercion: 1 is granted, 0 and undefined are not.
  const bool granted = info[0].ToBoolean().Value();
  static_cast<PermissionRequesterOhos*>(info.Data())->OnMicPermissionGranted(granted);
  return nullptr;
}

void DoRequestMicPermission() {
  const napi_env env = base::GetEnv();
  const napi_value bridge_object = base::GetJsBridgeObject();
  if (env == nullptr || bridge_object == nullptr)
    return;
  const NapiValue requester =
      NapiObject(env, bridge_object).GetNamedProperty(kPermissionRequesterProperty);
  if (!requester.IsObject()) {
    script::TypeError::New(
        env, std::string("bridgeObject.") + kPermissionRequesterProperty + " must be an object")
        .ThrowAsJavaScriptException();
    return;
  }
  const NapiValue request =
      requester.As<NapiObject>().GetNamedProperty("nativeRequestMicPermission");
  if (!request.IsFunction()) {
    if (!script::IsExceptionPending(env)) {
      script::TypeError::New(env, std::string(kPermissionRequesterProperty) +
                                      ".nativeRequestMicPermission must be a function")
          .ThrowAsJavaScriptException();
    }
    return;
  }
  napi_value context = base::GetUIAbilityContext();
  if (context == nullptr)
    context = NapiEnv(env).GetUndefined();
  const NapiFunction answer = NapiFunction::New(env, "nativeOnMicPermissionGranted",
                                                &OnMicPermissionGranted, GetPermissionRequester());
  request.As<NapiFunction>().Call(requester, {context, answer});
}

class PermissionScriptSide : public PermissionRequesterOhos::ScriptSide {
 public:
  void RequestMicPermission() override {
    base::AddPendingTaskStatic(base::BindOnce(&DoRequestMicPermission));
  }
};

void PermissionRequesterHook(napi_env /*env*/, napi_value /*value*/) {
  GetPermissionRequester()->SetScriptSide(std::make_shared<PermissionScriptSide>());
}

struct StaticRegistration {
  StaticRegistration() {
    base::NamedHookRegistry::Add(kPermissionRequesterProperty, &PermissionRequesterHook);
  }
} g_static_registration;

}  // namespace
}  // namespace mirava
