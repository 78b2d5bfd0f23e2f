// The script's log callback: JsLogListener carries the SDK's finished log
// lines from the logging thread to the listener's onLog(message, level) on
// the JS thread, through the threadsafe function "KQSonaricLogOnLog".
//
//   InstallLogCallback(std::make_shared<JsLogListener>(env, listener));
//   ...
//   InstallLogCallback(nullptr);     // lines stop reaching script
//
// There is one current listener per process. The logging thread shares
// ownership of it while it delivers a line, so replacing or clearing it never
// frees a listener in use; the old one goes when its last delivery is done.
//
// Levels: the script's numbers (ScriptLogLevel) differ from LogLevel; see
// LogLevelForScriptLevel and ScriptLevelForLogLevel.
//
// Departures from the documented behaviour:
// - A throwing onLog. Described: not described. Here the exception is caught
//   and logged ("[script-binding]listener onLog threw: %s", at most once a
//   second). Why: an exception left pending after a threadsafe call ends the
//   process in this engine (an uncaught exception).
// - Unref'd threadsafe function. Described: not described. Here the threadsafe
//   function is unref'd. Why: a referenced one keeps the engine's loop alive: a
//   program would never end while a log callback is set.
// - The last listener. Described: the current listener is destroyed at process
//   exit. Here it is never destroyed. Why: the logging thread runs for the
//   process and may be inside ForwardNativeLog while static destructors run:
//   destroying the holder and its lock under it was a use after destruction.
#ifndef SCRIPT_BINDING_JS_LOG_LISTENER_H_
#define SCRIPT_BINDING_JS_LOG_LISTENER_H_

#include <node_api.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "mirava_base/logger/log_level.h"

namespace script {

// 0 and 1 kAll, 2 kInfo, 3 kWarning, 4 kError, 5 kFatal, 6 and every value
// outside 0..6 kNone.
mirava::LogLevel LogLevelForScriptLevel(int32_t script_level);
// kAll (and below) 0, kInfo 2, kWarning 3, kError 4, kFatal 5, kNone and
// above 6.
int32_t ScriptLevelForLogLevel(int32_t level);

// Sets the SDK's log level from a script level. Any thread.
void ApplyScriptLogLevel(int32_t script_level);
// Sets the folder of the SDK's log files. Any thread.
void ApplyScriptLogPath(const std::string& path);

class JsLogListener {
 public:
  // JS thread. Reads |listener|.onLog; when it is a function, makes the
  // threadsafe function over it (unbounded queue, unref'd so that it does
  // not keep the program alive). Without one, lines stop in OnLog.
  JsLogListener(napi_env env, napi_value listener);
  // Any thread. Releases the threadsafe function; lines already queued
  // still reach onLog.
  virtual ~JsLogListener();

  JsLogListener(const JsLogListener&) = delete;
  JsLogListener& operator=(const JsLogListener&) = delete;

  // Any thread: queues onLog(|message|, |script_level|) for the JS thread.
  // Dropped once the engine tore the function down (the env went away).
  virtual void OnLog(const char* message, int32_t script_level);

 private:
  // Shared with the function's finalizer, which may run after this
  // listener is gone.
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// Makes |listener| (null: none) the one ForwardNativeLog delivers to, and
// gives the log settings a callback to match. Any thread.
void InstallLogCallback(std::shared_ptr<JsLogListener> listener);

// The log settings' user callback, on the logging thread: hands |line| to the
// current listener with the script level of |level| (a LogLevel).
void ForwardNativeLog(const std::string& line, int level);

}  // namespace script

#endif  // SCRIPT_BINDING_JS_LOG_LISTENER_H_
