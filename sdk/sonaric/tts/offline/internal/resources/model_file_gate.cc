/*
 * Answers, before each model file, whether loading may go on: the wind-down is checked first, and
 * a refusal returns before the test hook is read.
 */
#include "sdk/sonaric/tts/offline/internal/resources/model_file_gate.h"

#include <atomic>

#include "base/process/process_wind_down.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

std::atomic<ModelFileGateHook> g_hook{nullptr};

}  // namespace

bool MayDecipherModelFile(const std::string& path) {
  if (base::ProcessWindDown::IsWindingDown()) {
    OFFLINE_TTS_LOG(kOfflineLogInfo, "the process is ending: loading stops before %s",
                    path.c_str());
    return false;
  }
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  if (ModelFileGateHook hook = g_hook.load())
    hook(path);
  return true;
}

void SetModelFileGateHookForTesting(ModelFileGateHook hook) {
  g_hook.store(hook);
}

}  // namespace sonaric
