#include "base/ohos/napi_ohos.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/app_directory_table.h"
#include "base/logging.h"
#include "base/ohos/internal/script_context.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_value.h"
#include "base/process/process_wind_down.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace {

// Registration nodes live for the process; the lists are built by static
// initialisers (single-threaded) and only read afterwards.
struct ClassInitNode {
  const char* name;  // "" when registered without one
  ClassInitRegistry::Callback callback;
  ClassInitNode* next;
};

struct NamedHookNode {
  const char* property_name;
  NamedHookRegistry::Callback callback;
  NamedHookNode* next;
};

// Constant-initialised, so registrations from any static initialiser find
// them ready.
ClassInitNode* g_class_init_head = nullptr;
NamedHookNode* g_named_hook_head = nullptr;

// The order in which the classes and the hooks must run; everything not
// listed runs after these, in list order.
constexpr const char* kClassOrder[] = {"KQSonaricLogNapi", "VAVodeviruRAVOrud", "KQRealtimeASRNapi",
                                       "KQAudioDenoisePlayerNapi"};
constexpr const char* kHookOrder[] = {"MiravaSystemInfo", "PathService", "MiravaLog"};

template <size_t N>
size_t RankOf(const char* name, const char* const (&order)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (std::string(order[i]) == name)
      return i;
  }
  return N;
}

// The engine's clean-up hook carries one of these. The engine frees nothing
// itself: the trampoline deletes the record after running it. |env| tells a
// hook of an env that was replaced (on another thread) from the current one.
struct CleanupHookRecord {
  void (*function)(const CleanupHookRecord* record);
  napi_env env;
};

// The process-wide script context. Created on first use and never
// destroyed: static destructors run at process exit, when the engine may be
// gone, and must not make engine calls.
struct ScriptContext {
  Lock lock;
  std::atomic<napi_env> env{nullptr};
  std::atomic<int32_t> js_thread_id{0};
  // Guarded by |lock|. The last hook record registered for |env|; the
  // engine may free it once its env goes away, so it is only handed back
  // to the engine from the env's own thread.
  CleanupHookRecord* hook_record = nullptr;
  // Guarded by |lock|; references of |env|, made and deleted on its thread.
  script::NapiRef ui_ability_context;
  script::NapiRef application_context;
  script::NapiRef js_bridge_object;
};

ScriptContext& Context() {
  static ScriptContext* const context = new ScriptContext();
  return *context;
}

// Forgets |ref| without asking the engine: its env is gone or belongs to
// another thread.
void ForgetReference(script::NapiRef& ref) {
  ref.SuppressDestruct();
  script::NapiRef forgotten(std::move(ref));
}

void CleanUp(const CleanupHookRecord* record);

void RunCleanupHook(void* argument) {
  CleanupHookRecord* record = static_cast<CleanupHookRecord*>(argument);
  record->function(record);
  delete record;
}

// The env clean-up hook: the env is going away on its own thread.
void CleanUp(const CleanupHookRecord* record) {
  ScriptContext& context = Context();
  {
    AutoLock hold(context.lock);
    const napi_env current = context.env.load();
    // A hook of an env that napiOnLoad of another env replaced: that env's
    // state is gone already.
    if (current != nullptr && current != record->env)
      return;
  }
  MIRAVA_NAPI_OHOS_LOG(LOGGING_INFO, 168, "CleanUp") << "SetEnvCleanup";
  // The env of the process's main thread goes only when the process ends:
  // the SDK's threads stop now, while the bridge still takes their last
  // posts, rather than race the process's exit handlers. A worker's env
  // going leaves them to the application that goes on.
  if (PlatformThread::CurrentId() == static_cast<int32_t>(getpid()))
    base::ProcessWindDown::Run();
  ohos_internal::DestroyJsThreadBridge(record->env);
  AutoLock hold(context.lock);
  if (context.env.load() != record->env && context.env.load() != nullptr)
    return;
  context.env.store(nullptr);
  context.js_thread_id.store(0);
  // Whatever record is kept belongs to this env, which frees it.
  context.hook_record = nullptr;
  ForgetReference(context.ui_ability_context);
  ForgetReference(context.application_context);
  ForgetReference(context.js_bridge_object);
}

// Keeps a reference to |value| in |slot|, or none when it is not an object
// or function (the engine refers to objects only).
void KeepReference(script::NapiRef ScriptContext::*slot, napi_value value) {
  ScriptContext& context = Context();
  const napi_env env = context.env.load();
  script::NapiRef fresh;
  if (env != nullptr && value != nullptr && script::NapiValue(env, value).IsObject())
    fresh = script::NapiRef::Create(env, value, 1);
  {
    AutoLock hold(context.lock);
    std::swap(context.*slot, fresh);
  }
  // |fresh| now holds the previous reference of this env and thread; it is
  // deleted here, outside the lock.
}

napi_value ReferencedValue(script::NapiRef ScriptContext::*slot) {
  ScriptContext& context = Context();
  AutoLock hold(context.lock);
  const script::NapiRef& ref = context.*slot;
  if (ref.IsEmpty())
    return nullptr;
  return ref.Value();
}

// "filesDir" of a context, for the log line; read only when it is a string,
// so that logging never leaves a script exception behind.
std::string DescribeFilesDir(const script::NapiValue& value) {
  if (!value.IsObject())
    return "not an object";
  const script::NapiValue files_dir = value.As<script::NapiObject>().GetNamedProperty("filesDir");
  if (!files_dir.IsString())
    return std::string();
  return files_dir.As<script::NapiString>().Utf8Value();
}

void LogContext(int line, const char* function, napi_value value) {
  if (!IsLogSeverityEnabled(LOGGING_INFO))
    return;
  const script::NapiValue handle(GetEnv(), value);
  const std::string files_dir = DescribeFilesDir(handle);
  MIRAVA_NAPI_OHOS_LOG(LOGGING_INFO, line, function)
      << function << " " << static_cast<const void*>(value) << " "
      << static_cast<int>(handle.TypeOf()) << " " << files_dir;
}

// The folder properties of the application context, in reading order. The
// path service answers the application's cache and files folders from the
// first and third, so napiOnLoad refuses a context without them; the others
// are only kept and may be missing (read as "").
struct FolderProperty {
  const char* name;
  std::string AppDirectories::*field;
  bool required;
};
constexpr FolderProperty kFolderProperties[] = {
    {"cacheDir", &AppDirectories::cache_dir, true},
    {"tempDir", &AppDirectories::temp_dir, false},
    {"filesDir", &AppDirectories::files_dir, true},
    {"databaseDir", &AppDirectories::database_dir, false},
    {"preferencesDir", &AppDirectories::preferences_dir, false},
    {"bundleCodeDir", &AppDirectories::bundle_code_dir, false},
    {"distributedFilesDir", &AppDirectories::distributed_files_dir, false},
};

// Reads the folders of |context|. A required one that is missing or not a
// string, or another that is given but not a string, throws a TypeError
// naming it; a failing read (a throwing getter) leaves its own exception.
// Either way, and when an exception was pending already, answers false.
bool ReadAppDirectories(napi_env env, const script::NapiValue& context, AppDirectories* out) {
  if (script::IsExceptionPending(env))
    return false;
  for (const FolderProperty& property : kFolderProperties) {
    script::NapiValue value;
    if (context.IsObject()) {
      value = context.As<script::NapiObject>().GetNamedProperty(property.name);
      if (script::IsExceptionPending(env))
        return false;
    }
    if (value.IsString()) {
      out->*property.field = value.As<script::NapiString>().Utf8Value();
      continue;
    }
    if (!property.required && value.IsUndefined())
      continue;
    const std::string message =
        std::string("[napiOnLoad] the application context's ") + property.name +
        (property.required ? " must be a folder path string" : " must be a string when given");
    script::TypeError::New(env, message).ThrowAsJavaScriptException();
    return false;
  }
  return true;
}

// The folders that the napiOnLoad in progress read and checked; JS thread.
AppDirectories* LoadedDirectories() {
  static AppDirectories* const directories = new AppDirectories();
  return directories;
}

// The first problem of the bridge object that the hooks of the napiOnLoad
// in progress reported. Per thread: a Worker's napiOnLoad runs its hooks on
// its own thread, perhaps while the main thread runs its own.
std::string* BridgeObjectProblem() {
  thread_local std::string problem;
  return &problem;
}

// "PathService": the application's folders from the application context,
// as napiOnLoad read them before recording anything. The property of the
// bridge object is not used.
void PathServiceHook(napi_env /*env*/, napi_value /*value*/) {
  AppDirectoryTable::GetInstance()->SetDirectories(*LoadedDirectories());
}

napi_value NapiOnLoad(napi_env env, napi_callback_info callback_info) {
  const script::NapiCallbackInfo info(env, callback_info);
  const script::NapiValue ability_context = info[0];
  const script::NapiValue bridge_object = info[1];

  script::NapiValue application_context = script::NapiEnv(env).GetUndefined();
  if (ability_context.IsObject()) {
    const script::NapiValue getter =
        ability_context.As<script::NapiObject>().GetNamedProperty("getApplicationContext");
    if (getter.IsFunction())
      application_context = getter.As<script::NapiFunction>().Call(ability_context, {});
  }
  // Checked before anything is recorded: a context that the path service
  // cannot use is refused whole, and the previous start-up stays in force.
  AppDirectories directories;
  if (!ReadAppDirectories(env, application_context, &directories))
    return nullptr;
  *LoadedDirectories() = directories;

  SetEnv(env);
  SetUIAbilityContext(ability_context);
  SetApplicationContext(application_context);

  SetJsBridgeObject(bridge_object);

  BridgeObjectProblem()->clear();
  // Without an object the hooks get undefined, which each required one
  // reports; reading properties of it would raise the engine's own error,
  // which names nothing.
  const bool has_bridge_object = bridge_object.IsObject();
  if (!has_bridge_object)
    ReportBridgeObjectProblem("bridgeObject must be an object");

  std::vector<const NamedHookNode*> hooks;
  for (const NamedHookNode* node = g_named_hook_head; node != nullptr; node = node->next)
    hooks.push_back(node);
  std::stable_sort(hooks.begin(), hooks.end(), [](const NamedHookNode* a, const NamedHookNode* b) {
    return RankOf(a->property_name, kHookOrder) < RankOf(b->property_name, kHookOrder);
  });
  for (const NamedHookNode* hook : hooks) {
    const script::NapiValue value =
        has_bridge_object
            ? bridge_object.As<script::NapiObject>().GetNamedProperty(hook->property_name)
            : script::NapiEnv(env).GetUndefined();
    hook->callback(env, value);
  }
  std::string problem;
  problem.swap(*BridgeObjectProblem());
  if (!problem.empty()) {
    // An exception already pending (the application's own) stays first.
    script::TypeError::New(env, "[napiOnLoad] " + problem).ThrowAsJavaScriptException();
    return nullptr;
  }
  return script::NapiNumber::New(env, 0);
}

napi_module g_module = {
    /*nm_version=*/1,
    /*nm_flags=*/0,
    /*nm_filename=*/nullptr,
    /*nm_register_func=*/&ModuleInit,
    /*nm_modname=*/"miravasdk_sonaric",
    /*nm_priv=*/nullptr,
    /*reserved=*/{nullptr, nullptr, nullptr, nullptr},
};

// The module record goes to the engine while the module is being opened; the
// hooks this file owns join the list at the same time.
struct StaticRegistrations {
  StaticRegistrations() {
    NamedHookRegistry::Add("PathService", &PathServiceHook);
    napi_module_register(&g_module);
  }
} g_static_registrations;

}  // namespace

// static
void ClassInitRegistry::Add(Callback callback) {
  Add("", callback);
}

// static
void ClassInitRegistry::Add(const char* class_name, Callback callback) {
  g_class_init_head = new ClassInitNode{class_name, callback, g_class_init_head};
}

// static
void NamedHookRegistry::Add(const char* property_name, Callback callback) {
  g_named_hook_head = new NamedHookNode{property_name, callback, g_named_hook_head};
}

void ReportBridgeObjectProblem(const std::string& problem) {
  std::string* const first = BridgeObjectProblem();
  if (first->empty())
    *first = problem;
}

napi_value ModuleInit(napi_env env, napi_value exports) {
  std::vector<const ClassInitNode*> classes;
  for (const ClassInitNode* node = g_class_init_head; node != nullptr; node = node->next)
    classes.push_back(node);
  std::stable_sort(classes.begin(), classes.end(),
                   [](const ClassInitNode* a, const ClassInitNode* b) {
                     return RankOf(a->name, kClassOrder) < RankOf(b->name, kClassOrder);
                   });
  for (const ClassInitNode* node : classes)
    node->callback(env, exports);

  const napi_property_descriptor on_load = {"napiOnLoad", nullptr, &NapiOnLoad,  nullptr,
                                            nullptr,      nullptr, napi_default, nullptr};
  if (napi_define_properties(env, exports, 1, &on_load) != napi_ok)
    script::Error::New(env).ThrowAsJavaScriptException();
  return exports;
}

void SetEnv(napi_env env) {
  ScriptContext& context = Context();
  const napi_env old_env = context.env.load();
  MIRAVA_NAPI_OHOS_LOG(LOGGING_INFO, 175, "SetEnv")
      << "SetEnv New[" << static_cast<const void*>(env) << "] Old["
      << static_cast<const void*>(old_env) << "]";

  const int32_t this_thread = PlatformThread::CurrentId();
  if (env != old_env) {
    CleanupHookRecord* old_record = nullptr;
    bool old_env_is_ours = false;
    {
      AutoLock hold(context.lock);
      old_record = std::exchange(context.hook_record, nullptr);
      old_env_is_ours = context.js_thread_id.load() == this_thread;
      context.js_thread_id.store(0);
      if (!old_env_is_ours) {
        // References of an env that lives on another thread: deleting them
        // here would call its engine from the wrong thread.
        ForgetReference(context.ui_ability_context);
        ForgetReference(context.application_context);
        ForgetReference(context.js_bridge_object);
      }
    }
    if (old_record != nullptr && old_env_is_ours) {
      napi_remove_env_cleanup_hook(old_env, &RunCleanupHook, old_record);
      delete old_record;
    }
    // A hook left with an env of another thread frees itself when that env
    // goes away, and finds itself replaced.
    ohos_internal::DestroyJsThreadBridge(old_env);
  }

  {
    AutoLock hold(context.lock);
    context.env.store(env);
    context.js_thread_id.store(this_thread);
  }
  ohos_internal::CreateJsThreadBridge(env);

  CleanupHookRecord* record = new CleanupHookRecord{&CleanUp, env};
  if (napi_add_env_cleanup_hook(env, &RunCleanupHook, record) != napi_ok) {
    delete record;
    record = nullptr;
  }
  AutoLock hold(context.lock);
  // A record replaced here stays registered for this env (a second
  // napiOnLoad on one env): both hooks run CleanUp at teardown.
  context.hook_record = record;
}

napi_env GetEnv() {
  return Context().env.load();
}

void SetUIAbilityContext(napi_value value) {
  LogContext(195, "SetUIAbilityContext", value);
  KeepReference(&ScriptContext::ui_ability_context, value);
}

napi_value GetUIAbilityContext() {
  return ReferencedValue(&ScriptContext::ui_ability_context);
}

void SetApplicationContext(napi_value value) {
  LogContext(211, "SetApplicationContext", value);
  KeepReference(&ScriptContext::application_context, value);
}

napi_value GetApplicationContext() {
  return ReferencedValue(&ScriptContext::application_context);
}

void SetJsBridgeObject(napi_value value) {
  KeepReference(&ScriptContext::js_bridge_object, value);
}

napi_value GetJsBridgeObject() {
  return ReferencedValue(&ScriptContext::js_bridge_object);
}

namespace ohos_internal {

int32_t GetJsThreadId() {
  return Context().js_thread_id.load();
}

}  // namespace ohos_internal
}  // namespace base

// The symbol the engine looks for when the module is opened again in the
// same process (a worker thread's env): static initialisers, and with them
// napi_module_register, run on the first opening only.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env,
    napi_value exports) {
  return base::ModuleInit(env, exports);
}
