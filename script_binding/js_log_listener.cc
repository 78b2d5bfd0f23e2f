#include "script_binding/js_log_listener.h"

#include <utility>

#include "base/bind.h"
#include "base/ohos/napi/napi_error.h"
#include "base/ohos/napi/napi_threadsafe_function.h"
#include "base/ohos/napi/napi_value.h"
#include "base/synchronization/lock.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_setting.h"

namespace script {

namespace {

// One error line per second at most: the error line itself reaches onLog,
// and a listener that always throws must not feed itself a line per line.
constexpr int kListenerErrorThrottleMs = 1000;

struct CurrentListener {
  base::Lock lock;
  std::shared_ptr<JsLogListener> listener;  // guarded by |lock|
};

// Never destroyed: the logging thread may deliver while the process exits.
CurrentListener& Current() {
  static CurrentListener* const current = new CurrentListener();
  return *current;
}

// JS thread, inside the threadsafe function's handle scope.
void DeliverLine(std::string message, int32_t level, napi_env env, napi_value on_log) {
  if (env == nullptr || on_log == nullptr)
    return;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  NapiFunction(env, on_log)
      .Call(undefined, {NapiString::New(env, message), NapiNumber::New(env, level)});
  if (IsExceptionPending(env)) {
    const Error error = GetAndClearPendingException(env);
    mirava::LogPrintfThrottled(2, __FILE__, __LINE__, kListenerErrorThrottleMs,
                               "[script-binding]listener onLog threw: %s", error.Message().c_str());
  }
}

}  // namespace

struct JsLogListener::Channel {
  base::Lock lock;
  // Emptied by the release and by the engine's teardown; guarded by |lock|.
  NapiThreadsafeFunction function;
};

mirava::LogLevel LogLevelForScriptLevel(int32_t script_level) {
  switch (script_level) {
    case 0:
    case 1:
      return mirava::kAll;
    case 2:
      return mirava::kInfo;
    case 3:
      return mirava::kWarning;
    case 4:
      return mirava::kError;
    case 5:
      return mirava::kFatal;
    default:
      return mirava::kNone;
  }
}

int32_t ScriptLevelForLogLevel(int32_t level) {
  if (level <= mirava::kAll)
    return 0;
  if (level >= mirava::kNone)
    return 6;
  // kInfo..kFatal are one below their script numbers.
  return level + 1;
}

void ApplyScriptLogLevel(int32_t script_level) {
  mirava::SetLogLevel(LogLevelForScriptLevel(script_level));
}

void ApplyScriptLogPath(const std::string& path) {
  mirava::SetLogPath(path);
}

JsLogListener::JsLogListener(napi_env env, napi_value listener)
    : channel_(std::make_shared<Channel>()) {
  const NapiValue on_log = NapiObject(env, listener).GetNamedProperty("onLog");
  if (!on_log.IsFunction())
    return;
  NapiThreadsafeFunction function = NapiThreadsafeFunction::New(
      env, on_log, "KQSonaricLogOnLog", /*max_queue_size=*/0, /*initial_thread_count=*/1,
      base::BindOnce(
          [](std::shared_ptr<Channel> channel) {
            // The engine freed the function (released, or the env went
            // away): no call may reach it any more.
            base::AutoLock lock(channel->lock);
            channel->function = NapiThreadsafeFunction();
          },
          channel_));
  if (function.IsEmpty())
    return;
  function.Unref(env);
  base::AutoLock lock(channel_->lock);
  channel_->function = function;
}

JsLogListener::~JsLogListener() {
  base::AutoLock lock(channel_->lock);
  if (channel_->function.IsEmpty())
    return;
  channel_->function.Release();
  channel_->function = NapiThreadsafeFunction();
}

void JsLogListener::OnLog(const char* message, int32_t script_level) {
  // Held across the call so that the engine's teardown (which empties the
  // function under this lock) waits for it; an unbounded queue never blocks.
  base::AutoLock lock(channel_->lock);
  if (channel_->function.IsEmpty())
    return;
  channel_->function.Call(
      base::BindOnce(&DeliverLine, std::string(message != nullptr ? message : ""), script_level),
      napi_tsfn_blocking);
}

void InstallLogCallback(std::shared_ptr<JsLogListener> listener) {
  // Keeps the listener and the log settings' callback in step when two
  // script threads (a Worker's and the main one) install at once. Lock
  // order: this lock, then the current listener's lock.
  static base::Lock* const install_lock = new base::Lock();
  base::AutoLock install(*install_lock);
  const bool has_listener = listener != nullptr;
  {
    CurrentListener& current = Current();
    base::AutoLock lock(current.lock);
    // The previous listener is released outside the lock (below), or by a
    // delivery that still holds it.
    std::swap(current.listener, listener);
  }
  listener.reset();
  mirava::SetLogCallback(has_listener
                             ? mirava::UserLogCallback(base::BindRepeating(&ForwardNativeLog))
                             : mirava::UserLogCallback());
}

void ForwardNativeLog(const std::string& line, int level) {
  std::shared_ptr<JsLogListener> listener;
  {
    CurrentListener& current = Current();
    base::AutoLock lock(current.lock);
    listener = current.listener;
  }
  if (listener)
    listener->OnLog(line.c_str(), ScriptLevelForLogLevel(level));
}

}  // namespace script
