// Test hooks of the engine object layer, exported as `testing.napi`:
//
//   Counter                 a script class over a native object; `new
//                           Counter("throw")` fails in its constructor.
//                           Methods get() and add(n); accessors value
//                           (read and write) and doubled (read-only);
//                           static methods sum(...numbers) and setStep(n),
//                           static accessors step (read and write) and live
//                           (read-only)
//   stats()                 {live, finalized, nativeCalls} of Counter objects
//   echoArgs(...)           {length, dataSeen, args: info[0..length]} (one
//                           past the end, which must read undefined)
//   failNumber(v)           reads |v| as a number (a failed engine call)
//   readPath(v)             reads v.a.b as a number, carrying on past failures
//   errorAfterOk()          Error::New after a successful engine call
//   firstWins(fn)           calls |fn| (which throws), then fails twice more
//   catchAndRethrow(fn, rethrow)
//                           takes what |fn| threw: throws it again, or
//                           answers its Message()
//   refCall(fn, ...args)    NapiRef::Call; "answered-function" when |fn| threw
//   asyncWork(error, cb)    async work failing with |error| unless ""
//   tsfnThreads(threads, calls, listener, onFinalize)
//                           |threads| native threads each make |calls| calls
//                           of listener(thread, seq), then release
//   tsfnQueueUnrun(n)       queues |n| calls that cannot run before the
//                           current script turn ends, and never releases
//   tsfnCounters()          {ran, destroyed} callables of the two above
#include <node_api.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/ohos/napi/handle_scope.h"
#include "base/ohos/napi/napi_async_worker.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_ref.h"
#include "base/ohos/napi/napi_threadsafe_function.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"
#include "tests/script_binding/testing_exports.h"

namespace script {
namespace {

std::atomic<int> g_live_objects{0};
std::atomic<int> g_finalized{0};
std::atomic<int> g_native_calls{0};
std::atomic<int> g_callables_ran{0};
std::atomic<int> g_callables_destroyed{0};
// The class-wide value behind Counter's static members.
double g_step = 0;

class Counter : public NapiWrappedObject {
 public:
  explicit Counter(const NapiCallbackInfo& info) : NapiWrappedObject(info) {
    ++g_live_objects;
    const NapiValue arg = info[0];
    if (arg.IsString() && arg.As<NapiString>().Utf8Value() == "throw") {
      TypeError::New(info.Env(), "Counter refused").ThrowAsJavaScriptException();
      return;
    }
    if (arg.IsNumber()) {
      value_ = arg.As<NapiNumber>().DoubleValue();
    }
  }
  ~Counter() override { --g_live_objects; }

  void Finalize(napi_env /*env*/) override { ++g_finalized; }

  napi_value Get(const NapiCallbackInfo& info) {
    ++g_native_calls;
    return NapiNumber::New(info.Env(), value_);
  }
  void Add(const NapiCallbackInfo& info) {
    ++g_native_calls;
    value_ += info[0].As<NapiNumber>().DoubleValue();
  }

  napi_value GetValue(const NapiCallbackInfo& info) {
    ++g_native_calls;
    return NapiNumber::New(info.Env(), value_);
  }
  void SetValue(const NapiCallbackInfo& /*info*/, const NapiValue& value) {
    ++g_native_calls;
    value_ = value.As<NapiNumber>().DoubleValue();
  }
  napi_value GetDoubled(const NapiCallbackInfo& info) {
    ++g_native_calls;
    return NapiNumber::New(info.Env(), 2 * value_);
  }

  static napi_value Sum(const NapiCallbackInfo& info) {
    double sum = 0;
    for (size_t i = 0; i < info.Length(); ++i) {
      sum += info[i].As<NapiNumber>().DoubleValue();
    }
    return NapiNumber::New(info.Env(), sum);
  }
  static void SetStep(const NapiCallbackInfo& info) {
    g_step = info[0].As<NapiNumber>().DoubleValue();
  }
  static napi_value GetStep(const NapiCallbackInfo& info) {
    return NapiNumber::New(info.Env(), g_step);
  }
  static void AssignStep(const NapiCallbackInfo& /*info*/, const NapiValue& value) {
    g_step = value.As<NapiNumber>().DoubleValue();
  }
  static napi_value GetLive(const NapiCallbackInfo& info) {
    return NapiNumber::New(info.Env(), g_live_objects);
  }

 private:
  double value_ = 0;
};

// A bound argument that counts its own destruction, so the tests see every
// callable freed whether it ran or not.
struct Tracker {
  ~Tracker() { ++g_callables_destroyed; }
};

napi_value MakeArray(napi_env env, const std::vector<napi_value>& items) {
  napi_value array = nullptr;
  napi_create_array_with_length(env, items.size(), &array);
  for (size_t i = 0; i < items.size(); ++i) {
    napi_set_element(env, array, static_cast<uint32_t>(i), items[i]);
  }
  return array;
}

napi_value Stats(const NapiCallbackInfo& info) {
  const NapiObject stats = NapiObject::New(info.Env());
  stats.SetNamedProperty("live", NapiNumber::New(info.Env(), g_live_objects));
  stats.SetNamedProperty("finalized", NapiNumber::New(info.Env(), g_finalized));
  stats.SetNamedProperty("nativeCalls", NapiNumber::New(info.Env(), g_native_calls));
  return stats;
}

int g_echo_tag;

napi_value EchoArgs(const NapiCallbackInfo& info) {
  std::vector<napi_value> args;
  for (size_t i = 0; i <= info.Length(); ++i) {
    args.push_back(info[i]);
  }
  const NapiObject result = NapiObject::New(info.Env());
  result.SetNamedProperty("length", NapiNumber::New(info.Env(), info.Length()));
  result.SetNamedProperty("dataSeen", NapiBoolean::New(info.Env(), info.Data() == &g_echo_tag));
  result.SetNamedProperty("args", MakeArray(info.Env(), args));
  return result;
}

napi_value FailNumber(const NapiCallbackInfo& info) {
  info[0].As<NapiNumber>().DoubleValue();
  return nullptr;
}

napi_value ReadPath(const NapiCallbackInfo& info) {
  const double value = info[0]
                           .As<NapiObject>()
                           .GetNamedProperty("a")
                           .As<NapiObject>()
                           .GetNamedProperty("b")
                           .As<NapiNumber>()
                           .DoubleValue();
  return NapiNumber::New(info.Env(), value);
}

napi_value ErrorAfterOk(const NapiCallbackInfo& info) {
  NapiEnv(info.Env()).GetUndefined();
  Error::New(info.Env()).ThrowAsJavaScriptException();
  return nullptr;
}

napi_value FirstWins(const NapiCallbackInfo& info) {
  info[0].As<NapiFunction>().Call({});
  // Both later failures must leave the first exception in place.
  NapiString::New(info.Env(), "x").As<NapiNumber>().DoubleValue();
  TypeError::New(info.Env(), "second").ThrowAsJavaScriptException();
  return nullptr;
}

napi_value CatchAndRethrow(const NapiCallbackInfo& info) {
  info[0].As<NapiFunction>().Call({});
  const Error error = GetAndClearPendingException(info.Env());
  if (info[1].ToBoolean().Value()) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
  return NapiString::New(info.Env(), error.Message());
}

napi_value RefCall(const NapiCallbackInfo& info) {
  const NapiRef function = NapiRef::Create(info.Env(), info[0], 1);
  std::vector<napi_value> args;
  for (size_t i = 1; i < info.Length(); ++i) {
    args.push_back(info[i]);
  }
  const NapiValue result = function.Call(args.size(), args.data());
  if (IsExceptionPending(info.Env())) {
    GetAndClearPendingException(info.Env());
    bool same = false;
    napi_strict_equals(info.Env(), result, info[0], &same);
    return NapiString::New(info.Env(), same ? "answered-function" : "answered-other");
  }
  return result;
}

class TestWorker : public NapiAsyncWorker {
 public:
  TestWorker(napi_env env, napi_value callback, std::string error)
      : NapiAsyncWorker(env, callback), error_text_(std::move(error)) {}

 protected:
  void Execute() override {
    if (!error_text_.empty()) {
      SetError(error_text_);
    }
  }
  std::vector<napi_value> GetResult(napi_env env) override {
    napi_value null = nullptr;
    napi_get_null(env, &null);
    return {null, NapiNumber::New(env, 42)};
  }

 private:
  std::string error_text_;
};

napi_value AsyncWork(const NapiCallbackInfo& info) {
  (new TestWorker(info.Env(), info[1], info[0].As<NapiString>().Utf8Value()))->Queue();
  return nullptr;
}

void Deliver(std::unique_ptr<Tracker> /*tracker*/,
             int thread,
             int seq,
             napi_env env,
             napi_value listener) {
  ++g_callables_ran;
  NapiFunction(env, listener).Call({NapiNumber::New(env, thread), NapiNumber::New(env, seq)});
}

// Owns the producer threads until the function is torn down (every thread
// has released it by then, so joining is immediate).
struct Producers {
  std::vector<std::thread> threads;
  NapiRef on_finalize;
};

void OnProducersDone(std::unique_ptr<Producers> producers) {
  for (std::thread& thread : producers->threads) {
    thread.join();
  }
  const NapiValue on_finalize = producers->on_finalize.Value();
  NapiFunction(on_finalize.env(), on_finalize).Call({});
}

napi_value TsfnThreads(const NapiCallbackInfo& info) {
  const int threads = info[0].As<NapiNumber>().Int32Value();
  const int calls = info[1].As<NapiNumber>().Int32Value();
  auto producers = std::make_unique<Producers>();
  producers->on_finalize = NapiRef::Create(info.Env(), info[3], 1);
  Producers* raw = producers.get();
  const NapiThreadsafeFunction function =
      NapiThreadsafeFunction::New(info.Env(), info[2], "napi-test", 0, threads,
                                  base::BindOnce(&OnProducersDone, std::move(producers)));
  if (function.IsEmpty()) {
    return nullptr;
  }
  for (int thread = 0; thread < threads; ++thread) {
    raw->threads.emplace_back([function, thread, calls] {
      for (int seq = 0; seq < calls; ++seq) {
        function.Call(base::BindOnce(&Deliver, std::make_unique<Tracker>(), thread, seq),
                      napi_tsfn_blocking);
      }
      function.Release();
    });
  }
  return nullptr;
}

napi_value TsfnQueueUnrun(const NapiCallbackInfo& info) {
  const int calls = info[0].As<NapiNumber>().Int32Value();
  const NapiThreadsafeFunction function =
      NapiThreadsafeFunction::New(info.Env(), nullptr, "napi-test-unrun", 0, 1, {});
  for (int seq = 0; seq < calls; ++seq) {
    function.Call(base::BindOnce(&Deliver, std::make_unique<Tracker>(), 0, seq),
                  napi_tsfn_nonblocking);
  }
  return nullptr;
}

napi_value TsfnCounters(const NapiCallbackInfo& info) {
  const NapiObject counters = NapiObject::New(info.Env());
  counters.SetNamedProperty("ran", NapiNumber::New(info.Env(), g_callables_ran));
  counters.SetNamedProperty("destroyed", NapiNumber::New(info.Env(), g_callables_destroyed));
  return counters;
}

void Init(napi_env env, napi_value exports) {
  const NapiObject napi = NapiObject::New(env);
  using CounterClass = NapiClass<Counter>;
  napi.SetNamedProperty(
      "Counter",
      CounterClass::Define(
          env, "Counter",
          {CounterClass::InstanceMethod("get", &Counter::Get),
           CounterClass::InstanceMethod("add", &Counter::Add),
           CounterClass::InstanceAccessor("value", &Counter::GetValue, &Counter::SetValue),
           CounterClass::InstanceAccessor("doubled", &Counter::GetDoubled, nullptr),
           CounterClass::StaticMethod("sum", &Counter::Sum),
           CounterClass::StaticMethod("setStep", &Counter::SetStep),
           CounterClass::StaticAccessor("step", &Counter::GetStep, &Counter::AssignStep),
           CounterClass::StaticAccessor("live", &Counter::GetLive, nullptr)}));
  const struct {
    const char* name;
    NapiFunction::Callback callback;
    void* data;
  } kFunctions[] = {
      {"stats", &Stats, nullptr},
      {"echoArgs", &EchoArgs, &g_echo_tag},
      {"failNumber", &FailNumber, nullptr},
      {"readPath", &ReadPath, nullptr},
      {"errorAfterOk", &ErrorAfterOk, nullptr},
      {"firstWins", &FirstWins, nullptr},
      {"catchAndRethrow", &CatchAndRethrow, nullptr},
      {"refCall", &RefCall, nullptr},
      {"asyncWork", &AsyncWork, nullptr},
      {"tsfnThreads", &TsfnThreads, nullptr},
      {"tsfnQueueUnrun", &TsfnQueueUnrun, nullptr},
      {"tsfnCounters", &TsfnCounters, nullptr},
  };
  for (const auto& function : kFunctions) {
    napi.SetNamedProperty(function.name,
                          NapiFunction::New(env, function.name, function.callback, function.data));
  }
  ExportTestingHooks(env, exports, "napi", napi);
}

const bool g_registered = (base::ClassInitRegistry::Add(&Init), true);

}  // namespace
}  // namespace script
