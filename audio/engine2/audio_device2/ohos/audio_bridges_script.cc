// The ArkTS side of AudioEventMonitor and AudioRoutingManager: the script
// objects MiravaAudioEventMonitor and MiravaAudioRoutingManager that the
// application hands over on the napiOnLoad bridge object, and the native
// functions the engine defines on them.
//
// Built into the script module only. Its napiOnLoad hooks (one per bridge
// property) install the script sides in the process's monitor and manager;
// the objects themselves are read from the bridge object each time
// monitoring starts, so an application may hand over the classes before or
// after the engine first needs them.
//
// Threads: the posted closures and the native functions run on the JS
// thread; the kept instances are touched only there. A failed engine step
// (a bridge property that is not a class, a missing member) leaves the
// wrapper's script exception pending: the JS-thread bridge logs it, or the
// script that called the native function sees it.
#include <node_api.h>

#include <memory>

#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"
#include "base/bind.h"
#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/napi_ohos.h"
#include "script_binding/napi/napi_callback_info.h"
#include "script_binding/napi/napi_error.h"
#include "script_binding/napi/napi_ref.h"
#include "script_binding/napi/napi_value.h"

namespace mirava {
namespace {

using script::NapiCallbackInfo;
using script::NapiEnv;
using script::NapiFunction;
using script::NapiNumber;
using script::NapiObject;
using script::NapiRef;
using script::NapiValue;

constexpr char kEventMonitorProperty[] = "MiravaAudioEventMonitor";
constexpr char kRoutingManagerProperty[] = "MiravaAudioRoutingManager";

// The one script object of a bridge class while monitoring. JS thread only.
class KeptInstance {
 public:
  // The kept object, or an empty value when none is kept for |env|.
  NapiValue Get(napi_env env) const {
    if (ref_.IsEmpty() || ref_.env() != env)
      return NapiValue();
    return ref_.Value();
  }

  void Keep(napi_env env, napi_value instance) {
    Drop(env);
    ref_ = NapiRef::Create(env, instance, 1);
  }

  // A reference of an env that went away is forgotten without engine calls.
  void Drop(napi_env env) {
    if (!ref_.IsEmpty() && ref_.env() != env)
      ref_.SuppressDestruct();
    ref_.Reset();
  }

 private:
  NapiRef ref_;
};

// Never destroyed: a reference must not be deleted after its env is gone.
KeptInstance& EventMonitorInstance() {
  static KeptInstance* const instance = new KeptInstance();
  return *instance;
}

KeptInstance& RoutingManagerInstance() {
  static KeptInstance* const instance = new KeptInstance();
  return *instance;
}

// An argument as int32; anything but a number (a missing one too) reads 0.
int32_t Int32Argument(const NapiValue& value) {
  return value.IsNumber() ? value.As<NapiNumber>().Int32Value() : 0;
}

// new bridgeObject[property](), kept; empty when a step failed.
NapiValue CreateInstance(napi_env env, const char* property, KeptInstance* kept) {
  const napi_value bridge_object = base::GetJsBridgeObject();
  if (env == nullptr || bridge_object == nullptr)
    return NapiValue();
  const NapiValue bridge_class = NapiObject(env, bridge_object).GetNamedProperty(property);
  napi_value instance = nullptr;
  if (napi_new_instance(env, bridge_class, 0, nullptr, &instance) != napi_ok) {
    script::Error::New(env).ThrowAsJavaScriptException();
    return NapiValue();
  }
  kept->Keep(env, instance);
  return NapiValue(env, instance);
}

// instance[name](args...) with this = instance.
NapiValue CallMember(const NapiValue& instance,
                     const char* name,
                     std::initializer_list<napi_value> args) {
  return instance.As<NapiObject>().GetNamedProperty(name).As<NapiFunction>().Call(instance, args);
}

napi_value ApplicationContextOrUndefined(napi_env env) {
  const napi_value context = base::GetApplicationContext();
  return context != nullptr ? context : static_cast<napi_value>(NapiEnv(env).GetUndefined());
}

// --- MiravaAudioEventMonitor ----------------------------------------------

napi_value NotifyBackgroundStateChange(const NapiCallbackInfo& info) {
  AudioEventMonitor::GetInstance()->NotifyBackgroundStateChange(Int32Argument(info[0]));
  return nullptr;
}

napi_value NotifyTelephoneStateChange(const NapiCallbackInfo& info) {
  AudioEventMonitor::GetInstance()->NotifyTelephoneStateChange(Int32Argument(info[0]));
  return nullptr;
}

void DoStartEventMonitor() {
  const napi_env env = base::GetEnv();
  const NapiValue instance = CreateInstance(env, kEventMonitorProperty, &EventMonitorInstance());
  if (!instance.IsObject())
    return;
  const NapiObject object = instance.As<NapiObject>();
  object.SetNamedProperty(
      "nativeNotifyBackgroundStateChange",
      NapiFunction::New(env, "notifyBackgroundStateChange", &NotifyBackgroundStateChange, nullptr));
  object.SetNamedProperty(
      "nativeNotifyTelephoneStateChange",
      NapiFunction::New(env, "notifyTelephoneStateChange", &NotifyTelephoneStateChange, nullptr));
  CallMember(instance, "nativeStartMonitoring", {ApplicationContextOrUndefined(env)});
}

void DoStopEventMonitor() {
  const napi_env env = base::GetEnv();
  const NapiValue instance = EventMonitorInstance().Get(env);
  if (instance.IsObject())
    CallMember(instance, "nativeStopMonitoring", {ApplicationContextOrUndefined(env)});
  EventMonitorInstance().Drop(env);
}

class EventMonitorScriptSide : public AudioEventMonitor::ScriptSide {
 public:
  void StartMonitoring() override {
    base::AddPendingTaskStatic(base::BindOnce(&DoStartEventMonitor));
  }
  void StopMonitoring() override {
    base::AddPendingTaskStatic(base::BindOnce(&DoStopEventMonitor));
  }
};

// --- MiravaAudioRoutingManager --------------------------------------------

napi_value NotifyAudioSceneChange(const NapiCallbackInfo& info) {
  const NapiValue instance = RoutingManagerInstance().Get(info.Env());
  if (instance.IsObject()) {
    const NapiValue scene = CallMember(instance, "nativeGetAudioScene", {});
    AudioRoutingManager::GetInstance()->NotifyAudioSceneChange(Int32Argument(scene));
  }
  return nullptr;
}

napi_value NotifyPreferredOutputDeviceChange(const NapiCallbackInfo& info) {
  const NapiValue instance = RoutingManagerInstance().Get(info.Env());
  if (instance.IsObject()) {
    const NapiValue device_type = CallMember(instance, "nativeGetCurrentOutputDevice", {});
    AudioRoutingManager::GetInstance()->NotifyPreferredOutputDeviceChange(
        Int32Argument(device_type));
  }
  return nullptr;
}

napi_value GetTrackedAudioUsage(const NapiCallbackInfo& info) {
  return NapiNumber::New(info.Env(), AudioRoutingManager::GetInstance()->GetTrackedAudioUsage());
}

void DoStartRoutingManager() {
  const napi_env env = base::GetEnv();
  const NapiValue instance =
      CreateInstance(env, kRoutingManagerProperty, &RoutingManagerInstance());
  if (!instance.IsObject())
    return;
  const NapiObject object = instance.As<NapiObject>();
  object.SetNamedProperty(
      "nativeNotifyAudioSceneChange",
      NapiFunction::New(env, "nativeNotifyAudioSceneChange", &NotifyAudioSceneChange, nullptr));
  object.SetNamedProperty("nativeNotifyPreferredOutputDeviceChange",
                          NapiFunction::New(env, "nativeNotifyPreferredOutputDeviceChange",
                                            &NotifyPreferredOutputDeviceChange, nullptr));
  object.SetNamedProperty(
      "nativeGetTrackedAudioUsage",
      NapiFunction::New(env, "nativeGetTrackedAudioUsage", &GetTrackedAudioUsage, nullptr));
  CallMember(instance, "nativeStartMonitoring", {});
}

void DoStopRoutingManager() {
  const napi_env env = base::GetEnv();
  const NapiValue instance = RoutingManagerInstance().Get(env);
  if (instance.IsObject())
    CallMember(instance, "nativeStopMonitoring", {});
  RoutingManagerInstance().Drop(env);
}

// Calls one member of the kept routing manager object, when there is one.
void DoCallRoutingManager(const char* name) {
  const NapiValue instance = RoutingManagerInstance().Get(base::GetEnv());
  if (instance.IsObject())
    CallMember(instance, name, {});
}

class RoutingManagerScriptSide : public AudioRoutingManager::ScriptSide {
 public:
  void StartMonitoring() override {
    base::AddPendingTaskStatic(base::BindOnce(&DoStartRoutingManager));
  }
  void StopMonitoring() override {
    base::AddPendingTaskStatic(base::BindOnce(&DoStopRoutingManager));
  }
  void NotifyTrackedAudioUsageChanged() override {
    base::AddPendingTaskStatic(
        base::BindOnce(&DoCallRoutingManager, "nativeCheckAudioSceneUpdate"));
    base::AddPendingTaskStatic(
        base::BindOnce(&DoCallRoutingManager, "nativeNotifyTrackedAudioUsageChange"));
  }
};

// --- napiOnLoad hooks -----------------------------------------------------

void EventMonitorHook(napi_env /*env*/, napi_value /*value*/) {
  AudioEventMonitor::GetInstance()->SetScriptSide(std::make_shared<EventMonitorScriptSide>());
}

void RoutingManagerHook(napi_env /*env*/, napi_value /*value*/) {
  AudioRoutingManager::GetInstance()->SetScriptSide(std::make_shared<RoutingManagerScriptSide>());
}

struct StaticRegistration {
  StaticRegistration() {
    base::NamedHookRegistry::Add(kEventMonitorProperty, &EventMonitorHook);
    base::NamedHookRegistry::Add(kRoutingManagerProperty, &RoutingManagerHook);
  }
} g_static_registration;

}  // namespace
}  // namespace mirava
