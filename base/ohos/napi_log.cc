// The "MiravaLog" start-up hook: gives the script side
// nativeWriteLogToNative(level, tag, message), which writes "[tag]message"
// to the logging core as a line of "base/ohos/napi_log".
#include <stdint.h>

#include <string>

#include "base/logging.h"
#include "base/ohos/napi/napi_callback_info.h"
#include "base/ohos/napi/napi_value.h"
#include "base/ohos/napi_ohos.h"

namespace base {

namespace {

constexpr char kNapiLogFile[] = "base/ohos/napi_log";

struct ScriptLevel {
  LogSeverity severity;
  int line;
};

// Script levels 1 to 5; any other level writes information from line 42.
ScriptLevel ScriptLevelOf(uint32_t level) {
  if (level == 1)
    return {LOGGING_INFO, 27};
  if (level == 2)
    return {LOGGING_INFO, 30};
  if (level == 3)
    return {LOGGING_WARNING, 33};
  if (level == 4)
    return {LOGGING_ERROR, 36};
  if (level == 5)
    return {LOGGING_FATAL, 39};
  return {LOGGING_INFO, 42};
}

// No argument checks: a missing or mistyped argument raises the wrapper's
// script exception and reads as 0 or "", and the line is still written. The
// level is the number's uint32 value: 3.5 writes a warning and -4294967295
// (which wraps to 1) information from line 27.
napi_value WriteLogToNative(const script::NapiCallbackInfo& info) {
  const uint32_t level = info[0].As<script::NapiNumber>().Uint32Value();
  const std::string tag = info[1].As<script::NapiString>().Utf8Value();
  const std::string message = info[2].As<script::NapiString>().Utf8Value();
  const ScriptLevel script_level = ScriptLevelOf(level);
  if (!IsLogSeverityEnabled(script_level.severity))
    return nullptr;
  LogMessage line(kNapiLogFile, script_level.line, "WriteLogToNative", script_level.severity);
  // A fatal line of the script is kept and the process goes on.
  line.MarkAsScriptLine();
  line << "[" << tag << "]" << message;
  return nullptr;
}

void MiravaLogHook(napi_env env, napi_value value) {
  if (!script::NapiValue(env, value).IsObject()) {
    ReportBridgeObjectProblem(
        "bridgeObject.MiravaLog must be an object (the SDK adds nativeWriteLogToNative to it)");
    return;
  }
  const script::NapiFunction function =
      script::NapiFunction::New(env, "nativeWriteLogToNative", &WriteLogToNative, nullptr);
  script::NapiObject(env, value).SetNamedProperty("nativeWriteLogToNative", function);
}

struct StaticRegistration {
  StaticRegistration() { NamedHookRegistry::Add("MiravaLog", &MiravaLogHook); }
} g_static_registration;

}  // namespace
}  // namespace base
