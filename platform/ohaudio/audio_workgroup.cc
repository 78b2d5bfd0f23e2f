// The audio workgroup calls and their test controls: the books of one
// process-wide registry under one lock.

#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ohaudio/audio_workgroup_test_control.h"
#include "ohaudio/native_audio_workgroup.h"

// Holds nothing of use: only its address counts, which the create and release calls compare with
// the registry's own manager.
struct OH_AudioResourceManager {
  int unused;
};

// One workgroup's books, read and changed under the registry's lock. They outlive a release, so
// that tests can still read them.
struct OH_AudioWorkgroup {
  int32_t id;
  std::string name;
  std::vector<int32_t> members;  // tokens, in joining order
  int32_t threads_removed = 0;
  int64_t periods_started = 0;
  // Start and Stop must alternate, so this equals periods_started, or is one less while running is
  // set.
  int64_t periods_stopped = 0;
  bool running = false;
  uint64_t last_period_ms = 0;
};

namespace {

// live is the subset of all that may still be used. The calls look a handle up there by its
// address before they read through it, so an unknown or released pointer is refused without being
// followed.
class Registry {
 public:
  std::mutex lock;
  std::condition_variable live_changed;
  OH_AudioResourceManager manager = {};
  // Every workgroup ever created, in order (id - 1): a released handle stays
  // allocated, so that a late call with it is refused rather than reaching
  // freed memory.
  std::vector<std::unique_ptr<OH_AudioWorkgroup>> all;
  std::set<const OH_AudioWorkgroup*> live;
};

// Never destroyed: a worker thread may release its workgroup while the
// process exits.
Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

// The kernel's thread id: the same on each call from one thread, and different between threads
// alive at the same time.
int32_t CurrentThreadToken() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

}  // namespace

extern "C" {

OH_AudioCommon_Result OH_AudioManager_GetAudioResourceManager(OH_AudioResourceManager** manager) {
  if (!manager)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  *manager = &TheRegistry().manager;
  return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioResourceManager_CreateWorkgroup(OH_AudioResourceManager* manager,
                                                              const char* name,
                                                              OH_AudioWorkgroup** group) {
  Registry& registry = TheRegistry();
  if (manager != &registry.manager || !name || !group)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  std::lock_guard<std::mutex> hold(registry.lock);
  auto created = std::make_unique<OH_AudioWorkgroup>();
  // Ids follow the place in all: the first is 1, and id 3 is found at index 2. This holds because
  // nothing is ever removed from all.
  created->id = static_cast<int32_t>(registry.all.size() + 1);
  created->name = name;
  *group = created.get();
  // Must come before the move below, after which created.get() is null.
  registry.live.insert(created.get());
  registry.all.push_back(std::move(created));
  registry.live_changed.notify_all();
  return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioResourceManager_ReleaseWorkgroup(OH_AudioResourceManager* manager,
                                                               OH_AudioWorkgroup* group) {
  Registry& registry = TheRegistry();
  if (manager != &registry.manager)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  std::lock_guard<std::mutex> hold(registry.lock);
  // Only the entry in live goes; the object and its counts stay. A second release finds no entry
  // and is refused.
  if (registry.live.erase(group) == 0)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  registry.live_changed.notify_all();
  return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioWorkgroup_AddCurrentThread(OH_AudioWorkgroup* group, int32_t* token) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  if (!token || registry.live.count(group) == 0)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  const int32_t current = CurrentThreadToken();
  // A thread that joins twice is listed once and gets the same token, so a single removal takes it
  // out.
  if (std::find(group->members.begin(), group->members.end(), current) == group->members.end())
    group->members.push_back(current);
  *token = current;
  return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioWorkgroup_RemoveThread(OH_AudioWorkgroup* group, int32_t token) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  if (registry.live.count(group) == 0)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  // The token alone decides, so one thread can remove another.
  auto member = std::find(group->members.begin(), group->members.end(), token);
  if (member == group->members.end())
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  group->members.erase(member);
  ++group->threads_removed;
  return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioWorkgroup_Start(OH_AudioWorkgroup* group,
                                              uint64_t start_ms,
                                              uint64_t deadline_ms) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  // A deadline not after its start is refused, which keeps the unsigned subtraction below from
  // wrapping. A start at 1000 with a deadline at 1020 records 20.
  if (registry.live.count(group) == 0 || deadline_ms <= start_ms)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  if (group->running)
    return AUDIOCOMMON_RESULT_ERROR_ILLEGAL_STATE;
  group->running = true;
  ++group->periods_started;
  group->last_period_ms = deadline_ms - start_ms;
  return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioWorkgroup_Stop(OH_AudioWorkgroup* group) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  if (registry.live.count(group) == 0)
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  if (!group->running)
    return AUDIOCOMMON_RESULT_ERROR_ILLEGAL_STATE;
  group->running = false;
  ++group->periods_stopped;
  return AUDIOCOMMON_RESULT_SUCCESS;
}

int32_t OHAudioTest_WorkgroupCount(void) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  return static_cast<int32_t>(registry.all.size());
}

OH_AudioCommon_Result OHAudioTest_GetWorkgroup(int32_t id, OHAudioTest_Workgroup* record) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  if (!record || id < 1 || static_cast<size_t>(id) > registry.all.size())
    return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
  const OH_AudioWorkgroup& group = *registry.all[id - 1];
  *record = OHAudioTest_Workgroup();
  // The record was just zeroed and at most 63 bytes are copied, so the name ends in a zero byte.
  memcpy(record->name, group.name.data(), std::min(group.name.size(), sizeof(record->name) - 1));
  record->released = registry.live.count(&group) == 0;
  record->member_count = static_cast<int32_t>(group.members.size());
  // With 10 members the record lists 8, while member_count still says 10.
  const size_t listed =
      std::min(group.members.size(), static_cast<size_t>(OHAUDIO_TEST_WORKGROUP_LISTED_MEMBERS));
  std::copy(group.members.begin(), group.members.begin() + listed, record->members);
  record->threads_removed = group.threads_removed;
  record->periods_started = group.periods_started;
  record->periods_stopped = group.periods_stopped;
  record->last_period_ms = group.last_period_ms;
  return AUDIOCOMMON_RESULT_SUCCESS;
}

int32_t OHAudioTest_WaitForLiveWorkgroups(int32_t count, int64_t timeout_ms) {
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> hold(registry.lock);
  // Tests the count first and again after each wake-up, with the lock free while it waits. The
  // result is the last test's, 1 or 0. The match is exact, and a count that is reached and left
  // again before this thread holds the lock goes unseen.
  return registry.live_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    return registry.live.size() == static_cast<size_t>(count);
  });
}

}  // extern "C"
