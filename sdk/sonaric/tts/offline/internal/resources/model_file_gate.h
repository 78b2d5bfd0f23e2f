// The voice loader's check before each model file it deciphers.
//
// Loading a voice deciphers its files one after another (the common resource
// pack, then each graph's param and weight files) through the TLS library,
// which the process tears down at its end, once it has wound down
// (base::ProcessWindDown). The wind-down parks the offline worker only after
// the task it runs, and that task may be the load: so the loader asks before
// each file and stops, failing the load, once the process is winding down.
// The wind-down then waits for no more than the file being deciphered.
//
//   if (!MayDecipherModelFile(path))
//     return -1;  // logged
//
// Threads: any.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_FILE_GATE_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_FILE_GATE_H_

#include <string>

namespace sonaric {

// False (logged at info level) once the process is winding down; true
// otherwise, after the test hook has run.
bool MayDecipherModelFile(const std::string& path);

// Tests: |hook| runs on the loading thread each time MayDecipherModelFile
// answers true, with the path, before the file is deciphered. Null removes
// it.
using ModelFileGateHook = void (*)(const std::string& path);
void SetModelFileGateHookForTesting(ModelFileGateHook hook);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_FILE_GATE_H_
