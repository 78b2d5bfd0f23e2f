// Test hooks of the module entry, the JS-thread bridge and the system
// information bridge, exported as `testing.bridge`:
//
//   hasEnv(), isOnJSThread()      the recorded env / JS thread
//   keptContexts()                {uiAbilityContext, applicationContext,
//                                 jsBridgeObject}: whether each is kept
//   directories()                 {ready, cacheDir, filesDir} of the
//                                 application directory table
//   captureLogs()                 starts logging and keeps every line the log
//                                 settings deliver
//   takeLogs()                    [{level, line}] kept so far (after a flush)
//   initializeBase()              the SDK's one-time start-up
//   post(fn)                      posts a closure calling fn(); answers its id
//   cancel(id)                    CancelPendingTaskStatic on the JS thread
//   cancelWhenStarted(id)         a native thread cancels |id| once its
//                                 closure started; joinCanceller() answers
//                                 whether that closure had finished when the
//                                 cancel returned
//   postFromThreads(threads, perThread, fn, viaRunner)
//                                 native threads post fn(thread, seq) calls,
//                                 through the bridge or one JS-thread task
//                                 runner; joinThreads() waits for them
//   syncCallFromThread(timeoutMs) a native thread makes a synchronous call;
//                                 syncCallState() = {done, ranAtReturn,
//                                 ranLate, elapsedMs}
//   syncCallInline(fn)            the synchronous call on the JS thread;
//                                 answers whether fn ran before it returned
//   postCounted(n)                posts n closures that count their runs and
//                                 destructions; counted() = {ran, destroyed}
//   runnerRefusals()              {empty, delayed}: whether the JS-thread task
//                                 runner accepted an empty and a delayed task
//   systemInfo()                  what SystemInfo stored
//   getAppMemoryUsage(), getMicPermission()
//                                 the SystemInfo questions on the JS thread
//   micPermissionFromThread()     the question from a native thread;
//                                 micPermissionState() = {done, value}
//   watchBackgroundEvents()       counts background-state events;
//                                 backgroundEvents() = {count, last}
#include <node_api.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/app_directory_table.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/ohos/js_thread_bridge.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "base/time/time.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/logger/log_setting.h"
#include "mirava_base/ohos/system_info.h"
#include "tests/script_binding/testing_exports.h"
#include "tests/script_binding/testing_kept_function.h"

namespace script {
namespace {

using Clock = std::chrono::steady_clock;

napi_value Boolean(napi_env env, bool value) {
  return NapiBoolean::New(env, value);
}

// Every number the hooks answer passes through a double, which is exact for whole numbers up to
// 2^53; a larger 64-bit value may come back rounded.
napi_value Number(napi_env env, double value) {
  return NapiNumber::New(env, value);
}

// ---- Logs ----

struct CapturedLine {
  int level;
  std::string line;
};

// Never destroyed: the logging thread may deliver lines and the hooks'
// threads may still run while static destructors run at exit, and script
// references must not be deleted then.
struct Globals {
  // Guards logs alone. The thread members are touched only by hooks on the JS thread, so they need
  // no lock.
  std::mutex logs_mutex;
  std::vector<CapturedLine> logs;
  // Joined only by JoinCanceller(), so each cancelWhenStarted() needs its joinCanceller() before
  // the next one: assigning over a joinable std::thread ends the process.
  std::thread canceller;
  // The function the posters' closures call; JS thread only.
  std::unique_ptr<KeptFunction> sink;
  // Grows with each postFromThreads() call until joinThreads() joins and drops them all.
  std::vector<std::thread> posters;
  std::thread sync_caller;
  std::thread permission_asker;
};

// The function-local static makes the first call create the object, even when several threads race
// for it. The pointer is never deleted, so no destructor meets a thread that is still joinable,
// which would end the process.
Globals& G() {
  static Globals* const globals = new Globals();
  return *globals;
}

napi_value CaptureLogs(const NapiCallbackInfo& /*info*/) {
  mirava::InitializeLogging();
  mirava::SetLogCallback(base::BindRepeating([](const std::string& line, int level) {
    // The callback may run on the logging thread while takeLogs() empties the vector on the JS
    // thread, so both take this lock.
    std::lock_guard<std::mutex> hold(G().logs_mutex);
    G().logs.push_back({level, line});
  }));
  return nullptr;
}

// Flushes first, so that lines still on their way reach the callback before the store is emptied.
// Each line is handed out once: a second call answers only what arrived after the first.
napi_value TakeLogs(const NapiCallbackInfo& info) {
  mirava::LogSetting::GetInstance()->FlushLogFile(nullptr, false,
                                                  base::TimeDelta::FromMilliseconds(5000));
  std::vector<CapturedLine> lines;
  {
    // The swap keeps the locked section short. The script objects are built from the local vector
    // afterwards, without making a thread that delivers a line wait for the engine.
    std::lock_guard<std::mutex> hold(G().logs_mutex);
    lines.swap(G().logs);
  }
  napi_value array = nullptr;
  napi_create_array_with_length(info.Env(), lines.size(), &array);
  for (size_t i = 0; i < lines.size(); ++i) {
    const NapiObject entry = NapiObject::New(info.Env());
    entry.SetNamedProperty("level", Number(info.Env(), lines[i].level));
    entry.SetNamedProperty("line", NapiString::New(info.Env(), lines[i].line));
    napi_set_element(info.Env(), array, static_cast<uint32_t>(i), entry);
  }
  return array;
}

napi_value InitializeBase(const NapiCallbackInfo& /*info*/) {
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return nullptr;
}

// ---- Script context ----

napi_value HasEnv(const NapiCallbackInfo& info) {
  return Boolean(info.Env(), base::GetEnv() != nullptr);
}

napi_value IsOnJSThread(const NapiCallbackInfo& info) {
  return Boolean(info.Env(), base::IsOnJSThread());
}

// Whether each context reference is still kept; asks no engine once the
// references are gone.
napi_value KeptContexts(const NapiCallbackInfo& info) {
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("uiAbilityContext",
                          Boolean(info.Env(), base::GetUIAbilityContext() != nullptr));
  result.SetNamedProperty("applicationContext",
                          Boolean(info.Env(), base::GetApplicationContext() != nullptr));
  result.SetNamedProperty("jsBridgeObject",
                          Boolean(info.Env(), base::GetJsBridgeObject() != nullptr));
  return result;
}

// A directory the table cannot give is left out of the result, so script reads undefined for it
// rather than an empty string. "ready" is set in either case.
napi_value Directories(const NapiCallbackInfo& info) {
  const base::AppDirectoryTable* table = base::AppDirectoryTable::GetInstance();
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("ready", Boolean(info.Env(), table->IsReady()));
  base::FilePath cache_dir;
  base::FilePath files_dir;
  if (table->GetCacheDir(&cache_dir))
    result.SetNamedProperty("cacheDir", NapiString::New(info.Env(), cache_dir.value()));
  if (table->GetFilesDir(&files_dir))
    result.SetNamedProperty("filesDir", NapiString::New(info.Env(), files_dir.value()));
  return result;
}

// ---- Bridge ----

std::atomic<int32_t> g_started_id{0};
// The id of the last Post() closure whose function has returned, as g_started_id is of the last
// one entered. Closures from the other posting hooks move neither. Both are written on the JS
// thread and read by the canceller thread.
std::atomic<int32_t> g_finished_id{0};

// The closure has to know its own id, but the id exists only once the bridge has taken the
// closure. Both sides therefore share a heap int: if the bridge answers 7, the 7 is written below,
// and the closure later stores 7 as started, calls the function and stores 7 as finished.
napi_value Post(const NapiCallbackInfo& info) {
  auto task_id = std::make_shared<int32_t>(0);
  const int32_t id = base::AddPendingTaskStatic(base::BindOnce(
      [](std::shared_ptr<int32_t> task_id, std::unique_ptr<KeptFunction> function) {
        // Stored before the call, so that the canceller can act while the function is still
        // running. Between this store and the one after the call, started is this id and finished
        // is still an older one.
        g_started_id.store(*task_id);
        function->ref().Call({});
        g_finished_id.store(*task_id);
      },
      task_id, std::make_unique<KeptFunction>(info.Env(), info[0])));
  // Runs on this thread later, so the id is in place before it is read.
  *task_id = id;
  return Number(info.Env(), id);
}

napi_value SetNextId(const NapiCallbackInfo& info) {
  return Boolean(info.Env(),
                 base::SetNextPendingTaskIdForTesting(info[0].As<NapiNumber>().Int32Value()));
}

napi_value Cancel(const NapiCallbackInfo& info) {
  base::CancelPendingTaskStatic(info[0].As<NapiNumber>().Int32Value());
  return nullptr;
}

// Written by the canceller just after its cancel returns. It is not reset, so joinCanceller()
// without a new canceller repeats the last answer.
std::atomic<bool> g_cancel_saw_finished{false};

// The wait happens on a native thread because the closure needs the JS thread to start.
// g_started_id is never reset, so an id lower than one that has already started passes the wait at
// once.
napi_value CancelWhenStarted(const NapiCallbackInfo& info) {
  const int32_t id = info[0].As<NapiNumber>().Int32Value();
  G().canceller = std::thread([id] {
    // Bounds the wait for a closure that never starts, so that joining this thread cannot hang on
    // the loop. The cancel is still made after the ten seconds.
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    // Closures run in id order, so ">=" also covers later closures having
    // run meanwhile.
    while (g_started_id.load() < id && Clock::now() < give_up)
      usleep(100);
    base::CancelPendingTaskStatic(id);
    // Sampled right after the cancel returns. For id 7 with its function still running, finished
    // is below 7 and the answer is false; had the function returned by then, finished would be 7
    // and the answer true.
    g_cancel_saw_finished.store(g_finished_id.load() >= id);
  });
  return nullptr;
}

// Blocks the JS thread, which is also where the closure runs. Called before the closure has
// started, it keeps the closure from starting and the canceller polls until its limit, so let the
// closure start first.
napi_value JoinCanceller(const NapiCallbackInfo& info) {
  if (G().canceller.joinable())
    G().canceller.join();
  return Boolean(info.Env(), g_cancel_saw_finished.load());
}

// With threads = 2 and perThread = 3 the function is called six times, with thread 0 or 1 and seq
// 0 to 2. Each thread posts its seq values in rising order, but the threads interleave freely.
napi_value PostFromThreads(const NapiCallbackInfo& info) {
  const int32_t threads = info[0].As<NapiNumber>().Int32Value();
  const int32_t per_thread = info[1].As<NapiNumber>().Int32Value();
  // Set before any thread starts. The closures look the function up when they run, not when they
  // are posted, so replacing it while earlier closures are pending sends their calls to the new
  // function.
  G().sink = std::make_unique<KeptFunction>(info.Env(), info[2]);
  // An omitted or non-boolean fourth argument counts as false and selects the bridge.
  const bool via_runner = info[3].IsBoolean() && info[3].As<NapiBoolean>().Value();
  // A null runner doubles as the switch inside the threads. Each thread's lambda holds its own
  // reference, so the runner outlives this call.
  base::scoped_refptr<base::TaskRunner> runner =
      via_runner ? base::CreateJsThreadTaskRunner() : nullptr;
  for (int32_t thread = 0; thread < threads; ++thread) {
    G().posters.emplace_back([thread, per_thread, runner] {
      for (int32_t seq = 0; seq < per_thread; ++seq) {
        // Binds two plain integers and nothing of the engine, because this line runs on a native
        // thread. The env and the script numbers are made only when the closure runs.
        base::OneShotClosure task = base::BindOnce(
            [](int32_t thread, int32_t seq) {
              const napi_env env = base::GetEnv();
              G().sink->ref().Call({NapiNumber::New(env, thread), NapiNumber::New(env, seq)});
            },
            thread, seq);
        if (runner)
          runner->PostTask(FROM_HERE, std::move(task));
        else
          base::AddPendingTaskStatic(std::move(task));
      }
    });
  }
  return nullptr;
}

// Waits until the threads have finished posting, not until the closures have run. Closures still
// pending need the JS thread, which this call occupies, so script must return to the event loop
// before it counts the calls.
napi_value JoinThreads(const NapiCallbackInfo& /*info*/) {
  for (std::thread& thread : G().posters)
    thread.join();
  // Joining a thread twice throws, so the joined ones must not stay in the list for the next call.
  G().posters.clear();
  return nullptr;
}

// Shared by the calling thread, the closure and the polling hook. The closure holds its own
// reference, so one that runs after the caller gave up still writes to live memory.
struct SyncCallState {
  std::atomic<bool> done{false};
  // Set once the synchronous call is over; a closure that finds it set knows that it ran late.
  std::atomic<bool> returned{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_at_return{false};
  std::atomic<bool> ran_late{false};
  std::atomic<int64_t> elapsed_ms{0};
};
// The state of the latest call, used on the JS thread only. The native thread and its closure hold
// their own references, so replacing this one does not disturb them.
std::shared_ptr<SyncCallState> g_sync_call;

// The call is made from a native thread so that the JS thread stays free to run the closure. If
// the call returns after 50 ms and the closure runs at 80 ms, the state ends as ranAtReturn false,
// ranLate true and elapsedMs about 50.
napi_value SyncCallFromThread(const NapiCallbackInfo& info) {
  const int32_t timeout_ms = info[0].As<NapiNumber>().Int32Value();
  // Assigning to a std::thread that is still joinable ends the process, so the previous caller is
  // joined first. That blocks the JS thread until the earlier call has returned.
  if (G().sync_caller.joinable())
    G().sync_caller.join();
  auto state = std::make_shared<SyncCallState>();
  g_sync_call = state;
  G().sync_caller = std::thread([state, timeout_ms] {
    const Clock::time_point start = Clock::now();
    base::SyncCallOnJSThreadWithTimeout(base::BindOnce(
                                            [](std::shared_ptr<SyncCallState> state) {
                                              state->ran.store(true);
                                              if (state->returned.load())
                                                state->ran_late.store(true);
                                            },
                                            state),
                                        timeout_ms);
    // Takes a snapshot, since ran itself may still turn true when the closure runs later.
    state->ran_at_return.store(state->ran.load());
    state->returned.store(true);
    // The cast drops the fraction: 50.9 ms is reported as 50.
    state->elapsed_ms.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // Stored last, so a poll that reads done as true also reads the final ranAtReturn and
    // elapsedMs. ranLate can still change afterwards.
    state->done.store(true);
  });
  return nullptr;
}

// Meant for polling. Before the first call it answers an empty object, in which done reads as
// undefined.
napi_value SyncCallStateOf(const NapiCallbackInfo& info) {
  const NapiObject result = NapiObject::New(info.Env());
  const std::shared_ptr<SyncCallState> state = g_sync_call;
  if (!state)
    return result;
  // Joins only a thread that has stored done and is about to end. Joining earlier would hold up
  // the JS thread that the closure is waiting for.
  if (state->done.load() && G().sync_caller.joinable())
    G().sync_caller.join();
  result.SetNamedProperty("done", Boolean(info.Env(), state->done.load()));
  result.SetNamedProperty("ranAtReturn", Boolean(info.Env(), state->ran_at_return.load()));
  result.SetNamedProperty("ranLate", Boolean(info.Env(), state->ran_late.load()));
  result.SetNamedProperty("elapsedMs", Number(info.Env(), state->elapsed_ms.load()));
  return result;
}

// The JS thread is the caller here, so a closure merely queued for it could not run while the call
// waits. The answer is therefore true only if the closure was run within the call itself.
napi_value SyncCallInline(const NapiCallbackInfo& info) {
  bool ran = false;
  base::SyncCallOnJSThreadWithTimeout(
      base::BindOnce(
          [](bool* ran, std::unique_ptr<KeptFunction> function) {
            function->ref().Call({});
            *ran = true;
          },
          &ran, std::make_unique<KeptFunction>(info.Env(), info[0])),
      1000);
  return Boolean(info.Env(), ran);
}

// Both counters run for the life of the process and are never reset, so a test should compare them
// with the values it read beforehand.
std::atomic<int32_t> g_counted_ran{0};
std::atomic<int32_t> g_counted_destroyed{0};

// Counts its destruction; a closure bound to one counts as destroyed
// whether it ran or not.
struct Counted {
  // The counter is atomic because the last owner of a closure may let go of it on any thread.
  ~Counted() { ++g_counted_destroyed; }
};

// The closure owns its Counted. Running it moves the object into the call, where it dies on
// return; dropping it unrun destroys the object with it. If 5 closures are posted and 2 are
// dropped, ran ends at 3 and destroyed at 5.
base::OneShotClosure CountedClosure() {
  return base::BindOnce([](std::unique_ptr<Counted>) { ++g_counted_ran; },
                        std::make_unique<Counted>());
}

// Answers how many closures the bridge accepted, taking an id above 0 as acceptance, rather than
// the ids themselves. A count of zero or less posts nothing and answers 0.
napi_value PostCounted(const NapiCallbackInfo& info) {
  const int32_t count = info[0].As<NapiNumber>().Int32Value();
  int32_t accepted = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (base::AddPendingTaskStatic(CountedClosure()) > 0)
      ++accepted;
  }
  return Number(info.Env(), accepted);
}

napi_value CountedState(const NapiCallbackInfo& info) {
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("ran", Number(info.Env(), g_counted_ran.load()));
  result.SetNamedProperty("destroyed", Number(info.Env(), g_counted_destroyed.load()));
  return result;
}

// The delayed task is a counted closure, so it adds to the totals of counted() too: destroyed
// rises when it is let go, whether or not it was accepted.
napi_value RunnerRefusals(const NapiCallbackInfo& info) {
  base::scoped_refptr<base::TaskRunner> runner = base::CreateJsThreadTaskRunner();
  const bool empty = runner->PostTask(FROM_HERE, base::OneShotClosure());
  const bool delayed =
      runner->PostDelayedTask(FROM_HERE, CountedClosure(), base::TimeDelta::FromMilliseconds(5));
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("empty", Boolean(info.Env(), empty));
  result.SetNamedProperty("delayed", Boolean(info.Env(), delayed));
  // Asked on the JS thread, so it tells whether the runner takes that thread for its own.
  result.SetNamedProperty("runsHere", Boolean(info.Env(), runner->RunsTasksInCurrentSequence()));
  return result;
}

// ---- System information ----

napi_value SystemInfoState(const NapiCallbackInfo& info) {
  mirava::SystemInfo* system_info = mirava::SystemInfo::GetInstance();
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("deviceInfo2",
                          NapiString::New(info.Env(), system_info->GetDeviceInfo2()));
  result.SetNamedProperty("deviceInfo3",
                          NapiString::New(info.Env(), system_info->GetDeviceInfo3()));
  result.SetNamedProperty("applicationInfo1",
                          NapiString::New(info.Env(), system_info->GetApplicationInfo1()));
  result.SetNamedProperty("apiLevel", Number(info.Env(), system_info->GetApiVersion()));
  result.SetNamedProperty("backgroundState",
                          Number(info.Env(), system_info->GetAppBackgroundState()));
  result.SetNamedProperty("networkType", Number(info.Env(), system_info->GetNetworkType()));
  return result;
}

napi_value GetAppMemoryUsage(const NapiCallbackInfo& info) {
  return Number(info.Env(), mirava::SystemInfo::GetInstance()->GetAppMemoryUsage());
}

napi_value GetMicPermission(const NapiCallbackInfo& info) {
  return Number(info.Env(), mirava::SystemInfo::GetInstance()->GetMicPermission());
}

std::atomic<bool> g_permission_done{false};
// Keeps the previous answer while a new question is under way, and is 0 before the first; it
// belongs to the current question only once done is true.
std::atomic<int32_t> g_permission_value{0};

napi_value MicPermissionFromThread(const NapiCallbackInfo& /*info*/) {
  // The join must come before done is cleared. Otherwise an earlier asker could set done again
  // after the reset and pass its answer off as the new one.
  if (G().permission_asker.joinable())
    G().permission_asker.join();
  g_permission_done.store(false);
  G().permission_asker = std::thread([] {
    // The value is stored before done, so a poll that sees done true reads the answer of this
    // question.
    g_permission_value.store(mirava::SystemInfo::GetInstance()->GetMicPermission());
    g_permission_done.store(true);
  });
  return nullptr;
}

napi_value MicPermissionState(const NapiCallbackInfo& info) {
  // Read once and used for both the join and the result. If the thread finishes in between, this
  // poll still says false and the next one reports it.
  const bool done = g_permission_done.load();
  if (done && G().permission_asker.joinable())
    G().permission_asker.join();
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("done", Boolean(info.Env(), done));
  result.SetNamedProperty("value", Number(info.Env(), g_permission_value.load()));
  return result;
}

// The int is never read: the pointer is what the observer is registered under, and a non-null
// pointer also marks the registration as made.
std::shared_ptr<int> g_background_observer;
std::atomic<int32_t> g_background_events{0};
// Stays 0 until the first event. An event that carries 0 looks the same, so count has to tell the
// two apart.
std::atomic<uint64_t> g_background_last{0};

// A repeated call changes nothing: a second registration would count events twice. The count goes
// on from where it was.
napi_value WatchBackgroundEvents(const NapiCallbackInfo& /*info*/) {
  if (!g_background_observer) {
    g_background_observer = std::make_shared<int>(0);
    mirava::EventNotifier::Get(0)->AddObserver(mirava::kEventAppBackgroundState, "",
                                               g_background_observer,
                                               base::BindRepeating([](uint64_t value) {
                                                 // The value goes in before the count rises, and
                                                 // BackgroundEvents() reads them in the opposite
                                                 // order, so the last value it reports is at least as
                                                 // recent as the count.
                                                 g_background_last.store(value);
                                                 ++g_background_events;
                                               }));
  }
  return nullptr;
}

napi_value BackgroundEvents(const NapiCallbackInfo& info) {
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("count", Number(info.Env(), g_background_events.load()));
  result.SetNamedProperty("last",
                          Number(info.Env(), static_cast<double>(g_background_last.load())));
  return result;
}

void Init(napi_env env, napi_value exports) {
  // One row for each hook; the name serves both as the property on the bridge object and as the
  // name of the function. A hook without a row here cannot be reached from script.
  const struct {
    const char* name;
    NapiFunction::Callback callback;
  } kFunctions[] = {
      {"hasEnv", &HasEnv},
      {"isOnJSThread", &IsOnJSThread},
      {"keptContexts", &KeptContexts},
      {"directories", &Directories},
      {"captureLogs", &CaptureLogs},
      {"takeLogs", &TakeLogs},
      {"initializeBase", &InitializeBase},
      {"post", &Post},
      {"setNextId", &SetNextId},
      {"cancel", &Cancel},
      {"cancelWhenStarted", &CancelWhenStarted},
      {"joinCanceller", &JoinCanceller},
      {"postFromThreads", &PostFromThreads},
      {"joinThreads", &JoinThreads},
      {"syncCallFromThread", &SyncCallFromThread},
      {"syncCallState", &SyncCallStateOf},
      {"syncCallInline", &SyncCallInline},
      {"postCounted", &PostCounted},
      {"counted", &CountedState},
      {"runnerRefusals", &RunnerRefusals},
      {"systemInfo", &SystemInfoState},
      {"getAppMemoryUsage", &GetAppMemoryUsage},
      {"getMicPermission", &GetMicPermission},
      {"micPermissionFromThread", &MicPermissionFromThread},
      {"micPermissionState", &MicPermissionState},
      {"watchBackgroundEvents", &WatchBackgroundEvents},
      {"backgroundEvents", &BackgroundEvents},
  };
  const NapiObject bridge = NapiObject::New(env);
  for (const auto& function : kFunctions) {
    bridge.SetNamedProperty(function.name,
                            NapiFunction::New(env, function.name, function.callback, nullptr));
  }
  ExportTestingHooks(env, exports, "bridge", bridge);
}

// Constructing the global below adds Init() to the registry during static initialisation. Nothing
// touches the engine at that point, since the env arrives only as an argument of Init().
struct StaticRegistration {
  StaticRegistration() { base::ClassInitRegistry::Add(&Init); }
} g_static_registration;

}  // namespace
}  // namespace script
