// KQSonaricLogNapi: the script class that sets the SDK's log level and log
// folder and receives the SDK's log lines.
//
//   const log = new KQSonaricLogNapi();
//   log.setLogLevel(2);                          // 0..6, see js_log_listener.h
//   log.setLogPath('/data/app/files/logs');
//   log.setLogCallback({ onLog(message, level) { ... } });
//   log.setLogCallback(null);                    // stop
//
// The instance carries nothing: the three methods act on process-wide state.
//
// Lines reach the callback only once the SDK's logging runs, which the first
// SDK object starts; lines before it reach hilog and standard error only.
//
// Errors: wrong argument counts and types throw TypeError with the texts of
// argument_checks.h. The level is any number, read as its int32 value (1.5
// is 1, NaN is 0).
//
// Departures from the documented behaviour:
// - Levels beyond int32. Described: setLogLevel reads the level with
//   Int32Value, which wraps 2^32 + 2 to 2 (kInfo), and maps any value outside
//   0 to 6 to kNone. Here a number below INT32_MIN or above INT32_MAX (the
//   infinities included) is kNone. Why: the two rules contradict each other
//   for such a number, and a wrapped huge level switched logging on at a
//   level the application never named.
//
// Threads: JS thread only; onLog runs on the JS thread of the env that set
// the callback.
#ifndef SCRIPT_BINDING_KQ_SONARIC_LOG_NAPI_H_
#define SCRIPT_BINDING_KQ_SONARIC_LOG_NAPI_H_

#include <node_api.h>

#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_class.h"

namespace script {

class KQSonaricLogNapi : public NapiWrappedObject {
 public:
  // Script arguments are ignored.
  explicit KQSonaricLogNapi(const NapiCallbackInfo& info);
  ~KQSonaricLogNapi() override;

  // Defines the class on |exports| under its name.
  static void Define(napi_env env, napi_value exports);

  // setLogLevel(level): a whole number; outside 0..6 as 6 (fatal lines only).
  napi_value SetLogLevel(const NapiCallbackInfo& info);
  // setLogPath(path): a string.
  napi_value SetLogPath(const NapiCallbackInfo& info);
  // setLogCallback(listener): an object or a function sets, null or
  // undefined removes.
  napi_value SetLogCallback(const NapiCallbackInfo& info);
};

}  // namespace script

#endif  // SCRIPT_BINDING_KQ_SONARIC_LOG_NAPI_H_
