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
// Lines reach the callback only once the SDK's logging runs. The first SDK
// object starts it, and so does setLogCallback once napiOnLoad has given the
// application's folders, so that a callback set then also receives the lines
// written before any object exists (nativeWriteLogToNative's among them).
// Started before napiOnLoad, logging would find no folder for its files.
//
// Errors: wrong argument counts and types throw TypeError with the texts of
// argument_checks.h; a level that is not a whole number is a type error.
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
