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
// A bridge object without one of the two classes is an application that
// does without it: the first monitoring start logs one warning saying what
// will not work, and the engine goes on without it. A property that is not
// a class, or a member that is not a function, throws a TypeError naming
// it: the JS-thread bridge logs it, or the script that called the native
// function sees it.
//
// Threads: the posted closures and the native functions run on the JS
// thread; the kept instances are touched only there.
#include <node_api.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"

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

// One bridge class: its property and what goes missing without it.
struct BridgeClass {
  const char* property;
  const char* missing_means;
  // JS thread; whether the missing class was warned about.
  bool warned;
};

BridgeClass g_event_monitor_class = {
    kEventMonitorProperty,
    "telephone calls and the application's background state will not reach the audio engine",
    false};
BridgeClass g_routing_manager_class = {
    kRoutingManagerProperty,
    "audio scene and output device changes (headsets, Bluetooth) will not reach the audio "
    "engine, which keeps the speaker",
    false};

void ThrowBridgeTypeError(napi_env env, const std::string& message) {
  script::TypeError::New(env, message).ThrowAsJavaScriptException();
}

// new bridgeObject[property](), kept; empty when the class is missing (one
// warning per process) or a step failed.
NapiValue CreateInstance(napi_env env, BridgeClass* bridge, KeptInstance* kept) {
  const napi_value bridge_object = base::GetJsBridgeObject();
  if (env == nullptr || bridge_object == nullptr)
    return NapiValue();
  const NapiValue bridge_class = NapiObject(env, bridge_object).GetNamedProperty(bridge->property);
  if (bridge_class.IsUndefined() || bridge_class.IsNull()) {
    if (!bridge->warned) {
      bridge->warned = true;
      LOG(WARNING) << "no " << bridge->property
                   << " on the napiOnLoad bridge object: " << bridge->missing_means;
    }
    return NapiValue();
  }
  if (!bridge_class.IsFunction()) {
    ThrowBridgeTypeError(
        env, std::string("bridgeObject.") + bridge->property + " must be a class (a constructor)");
    return NapiValue();
  }
  napi_value instance = nullptr;
  if (napi_new_instance(env, bridge_class, 0, nullptr, &instance) != napi_ok) {
    script::Error::New(env).ThrowAsJavaScriptException();
    return NapiValue();
  }
  kept->Keep(env, instance);
  return NapiValue(env, instance);
}

// instance[name](args...) with this = instance; a member that is not a
// function throws a TypeError naming it ("<property>.<name>").
NapiValue CallMember(const NapiValue& instance,
                     const char* property,
                     const char* name,
                     std::initializer_list<napi_value> args) {
  const NapiValue member = instance.As<NapiObject>().GetNamedProperty(name);
  if (!member.IsFunction()) {
    if (!script::IsExceptionPending(instance.env())) {
      ThrowBridgeTypeError(instance.env(),
                           std::string(property) + "." + name + " must be a function");
    }
    return NapiValue();
  }
  return member.As<NapiFunction>().Call(instance, args);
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
  const NapiValue instance = CreateInstance(env, &g_event_monitor_class, &EventMonitorInstance());
  if (!instance.IsObject())
    return;
  const NapiObject object = instance.As<NapiObject>();
  object.SetNamedProperty(
      "nativeNotifyBackgroundStateChange",
      NapiFunction::New(env, "notifyBackgroundStateChange", &NotifyBackgroundStateChange, nullptr));
  object.SetNamedProperty(
      "nativeNotifyTelephoneStateChange",
      NapiFunction::New(env, "notifyTelephoneStateChange", &NotifyTelephoneStateChange, nullptr));
  CallMember(instance, kEventMonitorProperty, "nativeStartMonitoring",
             {ApplicationContextOrUndefined(env)});
}

void DoStopEventMonitor() {
  const napi_env env = base::GetEnv();
  const NapiValue instance = EventMonitorInstance().Get(env);
  if (instance.IsObject())
    CallMember(instance, kEventMonitorProperty, "nativeStopMonitoring",
               {ApplicationContextOrUndefined(env)});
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
    // A failed call (its exception goes to the caller) reads as 0.
    const NapiValue scene =
        CallMember(instance, kRoutingManagerProperty, "nativeGetAudioScene", {});
    AudioRoutingManager::GetInstance()->NotifyAudioSceneChange(Int32Argument(scene));
  }
  return nullptr;
}

napi_value NotifyPreferredOutputDeviceChange(const NapiCallbackInfo& info) {
  const NapiValue instance = RoutingManagerInstance().Get(info.Env());
  if (instance.IsObject()) {
    const NapiValue device_type =
        CallMember(instance, kRoutingManagerProperty, "nativeGetCurrentOutputDevice", {});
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
      CreateInstance(env, &g_routing_manager_class, &RoutingManagerInstance());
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
  CallMember(instance, kRoutingManagerProperty, "nativeStartMonitoring", {});
}

void DoStopRoutingManager() {
  const napi_env env = base::GetEnv();
  const NapiValue instance = RoutingManagerInstance().Get(env);
  if (instance.IsObject())
    CallMember(instance, kRoutingManagerProperty, "nativeStopMonitoring", {});
  RoutingManagerInstance().Drop(env);
}

// Calls one member of the kept routing manager object, when there is one.
void DoCallRoutingManager(const char* name) {
  const NapiValue instance = RoutingManagerInstance().Get(base::GetEnv());
  if (instance.IsObject())
    CallMember(instance, kRoutingManagerProperty, name, {});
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
