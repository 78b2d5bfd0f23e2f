// A stand-in "libohaudio.so" with the audio workgroup functions, built by the
// tests. It records every call in order ("create:name", "add", "start:50",
// ...) and lets the test choose what the calls answer.
#include <stdint.h>

#include <string>

// Both types are just something to point at: the stub hands out the address of one global of each
// and later compares it with what comes back.
struct OH_AudioResourceManager {
  int unused;
};
struct OH_AudioWorkgroup {
  int unused;
};

namespace {

OH_AudioResourceManager g_manager;
OH_AudioWorkgroup g_group;
// The calls so far, separated by commas, compared as a whole by the tests.
std::string g_calls;
// For this and the next three, 0 means success and another value is returned to the caller as it
// is.
int g_manager_result = 0;
int g_create_result = 0;
int g_add_result = 0;
int g_start_result = 0;

// Puts a comma before each entry but the first: "manager", then "manager,add".
void Record(const std::string& call) {
  g_calls += g_calls.empty() ? call : "," + call;
}

}  // namespace

extern "C" {

// Test controls.
__attribute__((visibility("default"))) const char* StubWorkgroupCalls() {
  // The pointer holds only until the next recorded call or reset, so callers copy the text.
  return g_calls.c_str();
}
__attribute__((visibility("default"))) void StubWorkgroupReset(int manager_result,
                                                               int create_result,
                                                               int add_result,
                                                               int start_result) {
  // Clears the list along with setting the answers, so a test sees only its own calls.
  g_calls.clear();
  g_manager_result = manager_result;
  g_create_result = create_result;
  g_add_result = add_result;
  g_start_result = start_result;
}

__attribute__((visibility("default"))) int OH_AudioManager_GetAudioResourceManager(
    OH_AudioResourceManager** manager) {
  // Recorded before the result is chosen, so refused calls appear in the list too.
  Record("manager");
  *manager = g_manager_result == 0 ? &g_manager : nullptr;
  return g_manager_result;
}

__attribute__((visibility("default"))) int OH_AudioResourceManager_CreateWorkgroup(
    OH_AudioResourceManager* manager,
    const char* name,
    OH_AudioWorkgroup** group) {
  // A wrong handle adds a suffix instead of failing, which makes the test's comparison of the
  // whole list fail and shows the call at fault.
  Record(std::string("create:") + name + (manager == &g_manager ? "" : ":bad-manager"));
  *group = g_create_result == 0 ? &g_group : nullptr;
  return g_create_result;
}

__attribute__((visibility("default"))) int OH_AudioResourceManager_ReleaseWorkgroup(
    OH_AudioResourceManager* manager,
    OH_AudioWorkgroup* group) {
  Record(manager == &g_manager && group == &g_group ? "release" : "release:bad");
  return 0;
}

__attribute__((visibility("default"))) int OH_AudioWorkgroup_AddCurrentThread(
    OH_AudioWorkgroup* group,
    int32_t* token) {
  Record(group == &g_group ? "add" : "add:bad");
  // On failure the token is left untouched, so the caller has nothing valid to remove later.
  if (g_add_result == 0)
    *token = 7;
  return g_add_result;
}

__attribute__((visibility("default"))) int OH_AudioWorkgroup_RemoveThread(OH_AudioWorkgroup* group,
                                                                          int32_t token) {
  // Writes the token out so that a test can tell whether the one from the add call came back.
  Record("remove:" + std::to_string(token) + (group == &g_group ? "" : ":bad"));
  return 0;
}

__attribute__((visibility("default"))) int OH_AudioWorkgroup_Start(OH_AudioWorkgroup* group,
                                                                   uint64_t start_ms,
                                                                   uint64_t deadline_ms) {
  // Records the length of the period, since the two times themselves change from run to run: 1000
  // and 1050 give "start:50". The subtraction is unsigned, so a deadline before the start would
  // show as a huge number.
  Record("start:" + std::to_string(deadline_ms - start_ms) + (group == &g_group ? "" : ":bad"));
  return g_start_result;
}

__attribute__((visibility("default"))) int OH_AudioWorkgroup_Stop(OH_AudioWorkgroup* group) {
  Record(group == &g_group ? "stop" : "stop:bad");
  return 0;
}

}  // extern "C"
