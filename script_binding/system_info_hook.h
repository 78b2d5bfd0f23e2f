// The script side of SystemInfo: the "MiravaSystemInfo" start-up hook and
// the bridge through which native code asks that object questions.
//
// napiOnLoad runs the hook with bridgeObject.MiravaSystemInfo. The hook
// defines on it
//   nativeSetDeviceInfo(info0, info1, info2, info3, apiLevel)
//   nativeSetApplicationInfo(info0, info1, info2)
//   nativeSetAppBackgroundState(state)
//   nativeSetNetworkType(type)
// which store what they get in SystemInfo, installs a
// SystemInfoScriptBridge in SystemInfo, and then calls
// MiravaSystemInfo.nativeInitialize(applicationContext). A MiravaSystemInfo
// that is not an object, or has no nativeInitialize function, is reported
// to napiOnLoad (base::ReportBridgeObjectProblem), which throws it.
//
// Arguments: the texts read as strings (a non-string raises the wrapper's
// script exception and reads as ""); apiLevel must be an integral number in
// the int32 range, state and type in the uint32 range, else the TypeError
// "[<function name>] invalid arguments" is thrown and nothing is stored.
//
// Threads: the hook and the four functions run on the JS thread; the
// bridge may be used from any thread (it reaches the script through the
// JS-thread bridge).
#ifndef SCRIPT_BINDING_SYSTEM_INFO_HOOK_H_
#define SCRIPT_BINDING_SYSTEM_INFO_HOOK_H_

#include <node_api.h>
#include <stdint.h>

#include "mirava_base/ohos/system_info.h"

namespace script {

// Calls MiravaSystemInfo.nativeListenAppBackgroundState(),
// .nativeGetAppMemoryUsage() and .nativeGetMicPermission() of the bridge
// object that napiOnLoad kept, with this = MiravaSystemInfo. A missing
// object or function leaves the question unanswered, and so does an answer
// that is not a number; a number is truncated and held to the int32 range.
// A function that throws has its exception logged.
class SystemInfoScriptBridge : public mirava::SystemInfo::ScriptBridge {
 public:
  void ListenAppBackgroundState() override;
  void QueryAppMemoryUsage(base::OneShotCallback<void(int32_t)> on_answer) override;
  bool QueryMicPermission(base::TimeDelta timeout, int32_t* permission) override;
};

// The "MiravaSystemInfo" hook; registered by this file's static initialiser.
void MiravaSystemInfoHook(napi_env env, napi_value value);

}  // namespace script

#endif  // SCRIPT_BINDING_SYSTEM_INFO_HOOK_H_
