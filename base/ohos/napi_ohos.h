// The module's entry and the process-wide script context.
//
// Loading the module runs ModuleInit: every script class registered with
// ClassInitRegistry defines itself on the exports, and the exports get the
// function "napiOnLoad". The application then calls
//   napiOnLoad(abilityContext, bridgeObject)
// on its JS thread, which records the env and the JS thread (with an env
// clean-up hook), creates the JS-thread bridge, keeps the UI-ability
// context, the application context (abilityContext.getApplicationContext())
// and the bridge object, and runs the named start-up hooks in the order
// "MiravaSystemInfo", "PathService", "MiravaLog", each with that property
// of the bridge object. The "PathService" hook fills the application
// directory table from the application context's folder properties, which
// napiOnLoad reads first: the context must give "cacheDir" and "filesDir"
// as strings (the path service answers from them), and "tempDir",
// "databaseDir", "preferencesDir", "bundleCodeDir" and
// "distributedFilesDir" as strings when it gives them. Otherwise napiOnLoad
// throws a TypeError naming the property and records nothing.
//
// When the env of the process's main thread goes away (the process is
// ending), its clean-up hook first winds the SDK's threads down
// (base::ProcessWindDown), before the process's exit handlers run.
//
// One env is recorded per process: napiOnLoad from another env (a worker
// thread's) replaces it. The replaced env keeps its clean-up hook, which
// then finds itself replaced and does nothing; its references are forgotten
// without calling into it from the wrong thread.
//
// Threads: registration at static-initialiser time; everything else on the
// JS thread, except GetEnv and the reference getters, which any thread may
// call (the values they answer are usable on the JS thread only).
//
// Errors: napiOnLoad answers 0, or throws for an unusable application
// context (above). A bridge object that is not an object, or a hook that
// finds a required part of it missing (ReportBridgeObjectProblem), makes
// napiOnLoad throw a TypeError naming that part once every hook has run
// (the other hooks still run, a missing bridge object's with undefined). An
// exception the application's own code threw during a hook stays the one
// the script sees, and the steps after it run with empty values.
//
// Departures from the documented behaviour:
// - Named problems. napiOnLoad was described as never throwing on its own
//   account: a context without its folder properties, or a bridge object
//   without a part a hook reads, left the wrapper's generic exception ("A
//   string was expected", "Cannot convert undefined or null to object") and the
//   process ran on with empty folders and missing hooks. Here it throws a
//   TypeError that names the property ("[napiOnLoad] " and the part), recording
//   nothing for an unusable context. Why: an application that passed the wrong
//   object learnt of it only later and elsewhere (files in the wrong place, no
//   log bridge), from an error text that named nothing it had written.
// - Wind-down at clean-up. Described: CleanUp logs, destroys the bridge and
//   clears the env, the thread and the hook record. Here when the main thread's
//   env goes it also runs the process wind-down (ProcessWindDown::Run), which
//   parks every pooled thread after its task. Why: exit() then tears down the
//   TLS library and statics while tasks still run on them.
// - References forgotten. Described: each kept reference is deleted by a static
//   destructor at process exit unless empty, and SetEnv removes the old env's
//   hook. Here the context lives for the process; CleanUp and a SetEnv from
//   another thread's env forget the references without engine calls, and the
//   old hook finds itself replaced. Why: deleting them at exit, or from another
//   Worker's thread, calls an engine that is gone or belongs to another thread.
// - Values that are not objects. Described: a kept value is replaced by a new
//   reference to it, and filesDir for the log line is read when the value is an
//   object or function. Here a value that is not an object is kept as no
//   reference, and filesDir is read only when it is a string, without raising.
//   Why: this engine refuses references to primitives, and a filesDir that is
//   not a string raised the wrapper's exception in the middle of a log line.
#ifndef BASE_OHOS_NAPI_OHOS_H_
#define BASE_OHOS_NAPI_OHOS_H_

#include <node_api.h>

#include <string>

namespace base {

// Script classes push themselves here from static initialisers; ModuleInit
// runs the list with the module's exports. Static initialisers of different
// files run in no fixed order, so the classes register under their names and
// run as KQSonaricLogNapi, VAVodeviruRAVOrud, KQRealtimeASRNapi,
// KQAudioDenoisePlayerNapi; every other callback (test exports, say) runs
// after them, the last registered first.
class ClassInitRegistry {
 public:
  using Callback = void (*)(napi_env env, napi_value exports);
  static void Add(Callback callback);
  // |class_name| must outlive the process (a string literal).
  static void Add(const char* class_name, Callback callback);
};

// Start-up hooks by property name of the bridge object, pushed from static
// initialisers; napiOnLoad runs "MiravaSystemInfo", "PathService" and
// "MiravaLog" in that order, then any other hook (the last registered
// first), each with the value of that property (empty when the bridge
// object has none to give).
class NamedHookRegistry {
 public:
  using Callback = void (*)(napi_env env, napi_value value);
  static void Add(const char* property_name, Callback callback);
};

// For start-up hooks, on the JS thread during napiOnLoad: a part of the
// bridge object that the SDK needs is missing or unusable. |problem| names
// it, e.g. "bridgeObject.MiravaLog must be an object"; napiOnLoad throws
// the first problem reported, as the TypeError "[napiOnLoad] " + problem,
// after the last hook.
void ReportBridgeObjectProblem(const std::string& problem);

// Engine entry: defines the classes and "napiOnLoad" on |exports|. The
// module record is registered by a static initialiser when the module is
// first opened; each later env of the process (a worker thread's) reaches
// this through the exported napi_register_module_v1.
napi_value ModuleInit(napi_env env, napi_value exports);

// Records |env| and the calling thread as the JS thread, creates the
// JS-thread bridge and installs the env clean-up hook. With another env
// than the recorded one, the old env's bridge goes first (its pending
// closures are dropped unrun).
void SetEnv(napi_env env);
// The recorded env; null before napiOnLoad and after the env went away.
napi_env GetEnv();

// The contexts and the bridge object that napiOnLoad keeps (one reference
// each). A value that is not an object or function is kept as none. The
// getters answer the value, or null when none is kept; the values belong to
// the recorded env. When the env goes away the references are forgotten
// without engine calls.
void SetUIAbilityContext(napi_value value);
napi_value GetUIAbilityContext();
void SetApplicationContext(napi_value value);
napi_value GetApplicationContext();
void SetJsBridgeObject(napi_value value);
napi_value GetJsBridgeObject();

}  // namespace base

#endif  // BASE_OHOS_NAPI_OHOS_H_
