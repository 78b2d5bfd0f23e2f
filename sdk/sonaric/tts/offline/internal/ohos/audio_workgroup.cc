/*
 * Wraps the platform's workgroup calls, reached through a function table that is filled once at
 * run time. Create yields an object only if the whole table resolved and the platform gave both a
 * manager and a group, so the other methods call through the table without testing it again. After
 * that the order is AddCurrentThread, then pairs of Start and Stop; token_ and started_ record how
 * far the object has come, and the destructor undoes just those steps.
 */
#include "sdk/sonaric/tts/offline/internal/ohos/audio_workgroup.h"

#include <dlfcn.h>

#include <mutex>

#include "base/time/time.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {
namespace {

// The platform's functions (results: 0 for success).
struct WorkgroupApi {
  int (*get_resource_manager)(OH_AudioResourceManager** manager) = nullptr;
  int (*create_workgroup)(OH_AudioResourceManager* manager,
                          const char* name,
                          OH_AudioWorkgroup** group) = nullptr;
  int (*release_workgroup)(OH_AudioResourceManager* manager, OH_AudioWorkgroup* group) = nullptr;
  int (*add_current_thread)(OH_AudioWorkgroup* group, int32_t* token) = nullptr;
  int (*remove_thread)(OH_AudioWorkgroup* group, int32_t token) = nullptr;
  int (*start)(OH_AudioWorkgroup* group, uint64_t start_ms, uint64_t deadline_ms) = nullptr;
  int (*stop)(OH_AudioWorkgroup* group) = nullptr;
  bool available = false;
};

// Writes the symbol's address through the typed pointer, so the function type is deduced from the
// table's field. Nothing checks that type against the library: the field's signature must match
// the platform's.
template <typename Function>
bool Resolve(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

// Looked up once per process; the library is never closed.
const WorkgroupApi& Api() {
  static WorkgroupApi api;
  static std::once_flag once;
  // An early return still counts as the one run, so after a failure available stays false for the
  // life of the process, and later calls neither look again nor repeat the warning.
  std::call_once(once, [] {
    void* library = dlopen("libohaudio.so", RTLD_NOW);
    if (!library) {
      const char* error = dlerror();
      OFFLINE_TTS_LOG(kOfflineLogWarning, "[audio-workgroup] dlopen libohaudio.so failed: %s",
                      error ? error : "");
      return;
    }
    bool found = true;
    // The &= does not short-circuit: each symbol is looked up even after a miss. A single missing
    // one leaves the whole interface unavailable, although some pointers may be set.
    found &= Resolve(library, "OH_AudioManager_GetAudioResourceManager", &api.get_resource_manager);
    found &= Resolve(library, "OH_AudioResourceManager_CreateWorkgroup", &api.create_workgroup);
    found &= Resolve(library, "OH_AudioResourceManager_ReleaseWorkgroup", &api.release_workgroup);
    found &= Resolve(library, "OH_AudioWorkgroup_AddCurrentThread", &api.add_current_thread);
    found &= Resolve(library, "OH_AudioWorkgroup_RemoveThread", &api.remove_thread);
    found &= Resolve(library, "OH_AudioWorkgroup_Start", &api.start);
    found &= Resolve(library, "OH_AudioWorkgroup_Stop", &api.stop);
    if (!found) {
      OFFLINE_TTS_LOG(kOfflineLogWarning, "[audio-workgroup] API unavailable, need OHOS API 20+");
      return;
    }
    api.available = true;
  });
  return api;
}

}  // namespace

std::unique_ptr<AudioWorkgroup> AudioWorkgroup::Create(const char* name) {
  const WorkgroupApi& api = Api();
  if (!api.available)
    return nullptr;
  OH_AudioResourceManager* manager = nullptr;
  int result = api.get_resource_manager(&manager);
  // Both the code and the pointer are tested, so a reported success without an object also ends in
  // none.
  if (result != 0 || !manager) {
    OFFLINE_TTS_LOG(kOfflineLogWarning, "[audio-workgroup] get resource manager failed: %d",
                    result);
    return nullptr;
  }
  OH_AudioWorkgroup* group = nullptr;
  result = api.create_workgroup(manager, name, &group);
  if (result != 0 || !group) {
    OFFLINE_TTS_LOG(kOfflineLogWarning, "[audio-workgroup] create workgroup %s failed: %d", name,
                    result);
    return nullptr;
  }
  OFFLINE_TTS_LOG(kOfflineLogInfo, "[audio-workgroup] created: %s", name);
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<AudioWorkgroup>(new AudioWorkgroup(manager, group));
}

AudioWorkgroup::AudioWorkgroup(OH_AudioResourceManager* manager, OH_AudioWorkgroup* group)
    : manager_(manager), group_(group) {}

AudioWorkgroup::~AudioWorkgroup() {
  const WorkgroupApi& api = Api();
  // Teardown runs in reverse order of setup: the period ends first, then the thread leaves, and
  // the group is released last because both earlier calls still need it.
  if (started_)
    Stop();
  if (token_ != -1)
    api.remove_thread(group_, token_);
  api.release_workgroup(manager_, group_);
  OFFLINE_TTS_LOG(kOfflineLogInfo, "[audio-workgroup] released");
}

bool AudioWorkgroup::AddCurrentThread() {
  if (token_ != -1)
    return true;
  // A local receives the token so that a failed call leaves token_ at -1, and the caller may try
  // again.
  int32_t token = -1;
  const int result = Api().add_current_thread(group_, &token);
  if (result != 0) {
    OFFLINE_TTS_LOG(kOfflineLogWarning, "[audio-workgroup] add current thread failed: %d", result);
    return false;
  }
  token_ = token;
  OFFLINE_TTS_LOG(kOfflineLogInfo, "[audio-workgroup] current thread added, token: %d", token_);
  return true;
}

void AudioWorkgroup::Start(uint64_t deadline_ms) {
  if (token_ == -1 || started_)
    return;
  const uint64_t now_ms = static_cast<uint64_t>(base::MonotonicTime::NowInMilliseconds());
  // The platform takes absolute times: with the clock at 1000 and a deadline of 50, the period
  // runs from 1000 to 1050.
  const int result = Api().start(group_, now_ms, now_ms + deadline_ms);
  if (result != 0) {
    // Logged only the first time, since Start is meant to be called for each slice. started_ stays
    // false, so the matching Stop does nothing and the next Start tries again.
    if (!start_failure_logged_) {
      start_failure_logged_ = true;
      OFFLINE_TTS_LOG(kOfflineLogWarning, "[audio-workgroup] start failed: %d, deadline_ms: %lu",
                      result, static_cast<unsigned long>(deadline_ms));
    }
    return;
  }
  started_ = true;
  if (!start_logged_) {
    start_logged_ = true;
    OFFLINE_TTS_LOG(kOfflineLogInfo, "[audio-workgroup] started, deadline_ms: %lu",
                    static_cast<unsigned long>(deadline_ms));
  }
}

void AudioWorkgroup::Stop() {
  if (!started_)
    return;
  Api().stop(group_);
  // Cleared whatever the platform call returns; otherwise the next Start would be ignored as if a
  // period were still running.
  started_ = false;
}

}  // namespace sonaric
