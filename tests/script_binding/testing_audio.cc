// Test hooks of the device layer's ArkTS bridges, exported as
// `testing.audio`:
//
//   createSystemApi()       makes the OpenHarmony system audio API over the
//                           process's monitors and runs its Init (which
//                           starts both ArkTS monitors); its notifications
//                           are recorded as events
//   destroySystemApi()      releases it (which stops both monitors)
//   watch()                 records the event monitor's and the routing
//                           manager's notifications as events
//   takeEvents()            the events so far, as texts, and forgets them:
//                           "background <s>", "telephone <s>",
//                           "scene <true|false>", "route <r> <from> <to>",
//                           "voip", "preferred" (observers), and
//                           "apiRoute <from> <to>", "apiVolumeType <t>" (the
//                           system audio API's listener)
//   state()                 {telephone, background, foregroundIdle, voip,
//                           preferredRoute, systemRoute}
//   setTrackedAudioUsage(player, usage)
//                           the routing manager's tracked usage of player
//                           number |player|
//   requestMicPermission()  one request of the process's requester;
//   permissionAnswers()     {answers: [bool...], onJsThread: whether any
//                           answer ran on the JS thread}
//   pendingPermissions()    requests still waiting for an answer
#include <node_api.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"
#include "audio/engine2/audio_device2/ohos/audio_system_api_ohos.h"
#include "audio/engine2/permission/permission_requester_ohos.h"
#include "base/bind.h"
#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "tests/script_binding/testing_exports.h"

namespace script {
namespace {

using mirava::AudioEventMonitor;
using mirava::AudioRoutingManager;

// What the native side heard, from whichever thread told it.
class EventLog {
 public:
  // Takes the text by value and moves it in, so a temporary built by a callback is not copied.
  void Add(std::string event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(event));
  }
  // Swaps in an empty list under the lock, so an event added at the same moment lands either in
  // this batch or in the next, never in both or neither.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex lock_;
  // In order of arrival, guarded by lock_.
  std::vector<std::string> events_;
};

EventLog& Events() {
  // Allocated once and never deleted, so a notification from another thread during process exit
  // still finds a live log. The other static holders below follow the same pattern.
  static EventLog* const log = new EventLog();
  return *log;
}

// Keeps no state of its own, so callbacks from several threads meet only in the locked log. One
// object serves both observer interfaces.
class Watcher : public mirava::AudioEventMonitorObserver, public mirava::AudioRoutingObserver {
 public:
  void OnAppBackgroundStateChanged(int32_t state) override {
    Events().Add("background " + std::to_string(state));
  }
  void OnTelephoneStateChanged(int32_t state) override {
    Events().Add("telephone " + std::to_string(state));
  }
  void OnAudioSceneChanged(bool voice_chat) override {
    Events().Add(std::string("scene ") + (voice_chat ? "true" : "false"));
  }
  // All three numbers are written in parameter order: reserved 0, from 1, to 2 gives "route 0 1
  // 2".
  void OnSystemRouteChanged(int32_t reserved, int32_t from, int32_t to) override {
    Events().Add("route " + std::to_string(reserved) + " " + std::to_string(from) + " " +
                 std::to_string(to));
  }
  // This callback and the next carry no value, so a script that wants the new one reads state().
  void OnVoipModeChanged() override { Events().Add("voip"); }
  void OnUserPreferredRouteChanged() override { Events().Add("preferred"); }
};

// The "api" prefix keeps these events apart from Watcher's, as one route change may be reported
// through both.
class ApiListener : public mirava::AudioSystemApiListener {
 public:
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route) override {
    Events().Add("apiRoute " + std::to_string(old_route) + " " + std::to_string(new_route));
  }
  // The first argument is dropped; only the type reaches the event, as its numeric value.
  void OnVolumeTypeChanged(int32_t, mirava::SystemVolumeType type) override {
    Events().Add("apiVolumeType " + std::to_string(static_cast<int32_t>(type)));
  }
};

struct PermissionAnswers {
  // Guards both fields below, as answers may arrive off the JS thread while a script reads them.
  std::mutex lock;
  std::vector<bool> answers;
  // Sticky: once one answer has run on the JS thread, it stays true for the life of the process.
  bool on_js_thread = false;
};

PermissionAnswers& Answers() {
  static PermissionAnswers* const answers = new PermissionAnswers();
  return *answers;
}

// JS thread only.
std::shared_ptr<Watcher>& TheWatcher() {
  // Empty until the first Watch call, which uses that emptiness to tell whether it has registered
  // yet.
  static auto* const watcher = new std::shared_ptr<Watcher>();
  return *watcher;
}
std::shared_ptr<ApiListener>& TheApiListener() {
  // Filled at once, unlike the other two holders, so each API created gets the same listener.
  static auto* const listener = new std::shared_ptr<ApiListener>(std::make_shared<ApiListener>());
  return *listener;
}
std::shared_ptr<mirava::AudioSystemApi>& TheSystemApi() {
  static auto* const api = new std::shared_ptr<mirava::AudioSystemApi>();
  return *api;
}

napi_value CreateSystemApi(const NapiCallbackInfo&) {
  // Assigning drops the reference to any earlier API, but only after the new one has been made, so
  // the two overlap briefly if destroySystemApi was not called in between. Init runs last, on the
  // stored object.
  TheSystemApi() = mirava::CreateAudioSystemApi(TheApiListener());
  TheSystemApi()->Init();
  return nullptr;
}

napi_value DestroySystemApi(const NapiCallbackInfo&) {
  // Gives up this holder's reference; with no API present it does nothing.
  TheSystemApi().reset();
  return nullptr;
}

napi_value Watch(const NapiCallbackInfo&) {
  // Registers on the first call only, so repeated calls do not add the watcher again. It is never
  // removed, and the static holder keeps it alive whatever kind of reference the two observer
  // lists keep.
  if (!TheWatcher()) {
    TheWatcher() = std::make_shared<Watcher>();
    AudioEventMonitor::GetInstance()->AddObserver(TheWatcher());
    AudioRoutingManager::GetInstance()->AddObserver(TheWatcher());
  }
  return nullptr;
}

napi_value TakeEvents(const NapiCallbackInfo& info) {
  // Drained into a local first, so the log's lock is not held during the Node-API calls below and
  // other threads can go on adding events.
  const std::vector<std::string> events = Events().Take();
  napi_value array = nullptr;
  napi_create_array_with_length(info.Env(), events.size(), &array);
  for (size_t i = 0; i < events.size(); ++i)
    napi_set_element(info.Env(), array, static_cast<uint32_t>(i),
                     NapiString::New(info.Env(), events[i]));
  return array;
}

napi_value State(const NapiCallbackInfo& info) {
  const napi_env env = info.Env();
  // Holding both shared pointers keeps the objects alive while they are queried. The values are
  // read one by one, so a change in between may show in the later ones only.
  const std::shared_ptr<AudioEventMonitor> monitor = AudioEventMonitor::GetInstance();
  const std::shared_ptr<AudioRoutingManager> routing = AudioRoutingManager::GetInstance();
  const NapiObject state = NapiObject::New(env);
  state.SetNamedProperty("telephone", NapiNumber::New(env, monitor->GetTelephoneState()));
  state.SetNamedProperty("background", NapiBoolean::New(env, monitor->IsAppBackground()));
  state.SetNamedProperty("foregroundIdle", NapiBoolean::New(env, monitor->IsForegroundAndIdle()));
  state.SetNamedProperty("voip", NapiBoolean::New(env, routing->IsVoipMode()));
  state.SetNamedProperty("preferredRoute", NapiNumber::New(env, routing->GetUserPreferredRoute()));
  state.SetNamedProperty("systemRoute", NapiNumber::New(env, routing->GetSystemRoute()));
  return state;
}

napi_value SetTrackedAudioUsage(const NapiCallbackInfo& info) {
  // The number becomes a pointer that serves purely as an identity: player 7 is the address 7. No
  // object lives there, so the pointer must only be compared, never followed.
  const auto player = static_cast<uintptr_t>(info[0].As<NapiNumber>().Int64Value());
  AudioRoutingManager::GetInstance()->SetTrackedAudioUsage(reinterpret_cast<const void*>(player),
                                                           info[1].As<NapiNumber>().Int32Value());
  return nullptr;
}

napi_value RequestMicPermission(const NapiCallbackInfo&) {
  // The callback captures nothing and reaches its storage through Answers(), so it may run during
  // this call or long after it. Each answer adds one entry, in the order the answers arrive.
  mirava::GetPermissionRequester()->RequestMicPermission(base::BindOnce([](bool granted) {
    PermissionAnswers& answers = Answers();
    std::lock_guard<std::mutex> hold(answers.lock);
    answers.answers.push_back(granted);
    // ORed with the earlier value, so a later answer on another thread cannot clear it: off, on,
    // off the JS thread still gives true.
    answers.on_js_thread = answers.on_js_thread || base::IsOnJSThread();
  }));
  return nullptr;
}

napi_value GetPermissionAnswers(const NapiCallbackInfo& info) {
  const napi_env env = info.Env();
  PermissionAnswers& answers = Answers();
  // Held until the result is built, so the list and the flag describe the same set of answers; an
  // answer arriving meanwhile waits. Nothing is cleared, so later calls return the earlier answers
  // again, unlike takeEvents.
  std::lock_guard<std::mutex> hold(answers.lock);
  napi_value array = nullptr;
  napi_create_array_with_length(env, answers.answers.size(), &array);
  for (size_t i = 0; i < answers.answers.size(); ++i)
    napi_set_element(env, array, static_cast<uint32_t>(i),
                     NapiBoolean::New(env, answers.answers[i]));
  const NapiObject result = NapiObject::New(env);
  result.SetNamedProperty("answers", array);
  result.SetNamedProperty("onJsThread", NapiBoolean::New(env, answers.on_js_thread));
  return result;
}

napi_value PendingPermissions(const NapiCallbackInfo& info) {
  // Converted to double because that is how a script number is stored.
  return NapiNumber::New(info.Env(),
                         static_cast<double>(mirava::GetPermissionRequester()->pending_count()));
}

void Init(napi_env env, napi_value exports) {
  const NapiObject audio = NapiObject::New(env);
  // A new hook needs one row here. The name is used twice, as the property on the audio object and
  // as the function's own name.
  const struct {
    const char* name;
    NapiFunction::Callback callback;
  } kFunctions[] = {
      {"createSystemApi", &CreateSystemApi},
      {"destroySystemApi", &DestroySystemApi},
      {"watch", &Watch},
      {"takeEvents", &TakeEvents},
      {"state", &State},
      {"setTrackedAudioUsage", &SetTrackedAudioUsage},
      {"requestMicPermission", &RequestMicPermission},
      {"permissionAnswers", &GetPermissionAnswers},
      {"pendingPermissions", &PendingPermissions},
  };
  for (const auto& function : kFunctions)
    audio.SetNamedProperty(function.name,
                           NapiFunction::New(env, function.name, function.callback, nullptr));
  ExportTestingHooks(env, exports, "audio", audio);
}

// The comma expression registers Init during static initialisation and then yields true; the
// constant exists only to make that happen. Init itself runs later, when it is called with an
// environment and an exports object.
[[maybe_unused]] const bool kRegistered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
