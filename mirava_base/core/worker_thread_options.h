// How GetDispatchQueue selects and groups pooled worker threads.
#ifndef MIRAVA_BASE_CORE_WORKER_THREAD_OPTIONS_H_
#define MIRAVA_BASE_CORE_WORKER_THREAD_OPTIONS_H_

#include <stdint.h>

#include <string>

#include "mirava_base/core/thread_biz_id.h"

namespace mirava {

// A plain value. Only requests with equal options (the load level aside) and
// the same purpose share a group of threads; see ThreadGroupKey.
struct WorkerThreadOptions {
  // Index into the load weights (0 heaviest .. 4 lightest); see
  // LoadWeightForLevel.
  int32_t load_level = 4;
  // The thread priority handed to base::ThreadStartOptions (1 normal,
  // 3 highest).
  int32_t priority = 1;
  // Only separates thread groups.
  int32_t group_tag = 0;
  // The message-pump kind handed to base::ThreadStartOptions (0 default
  // pump, 3 the libevent I/O pump).
  int32_t pump_kind = 0;
  // Only separate thread groups.
  bool group_flag_a = false;
  bool group_flag_b = false;
  // The purpose; GetDispatchQueue stores the requested id here.
  ThreadBizId biz_id = -1;
};

// The options a purpose gets when its caller gives none, with |biz_id| set.
WorkerThreadOptions DefaultWorkerThreadOptions(ThreadBizId biz_id);

// The decimal priority, group tag, pump kind, both flags (0 or 1) and biz id,
// joined by "_". Equal keys share a thread group.
std::string ThreadGroupKey(const WorkerThreadOptions& options);

// The load a request adds to a thread: 0 → 50, 1 → 30, 2 → 20, 3 → 10,
// anything else → 5.
int32_t LoadWeightForLevel(int32_t load_level);

// The most live queues a pooled thread of |biz_id| may already serve and
// still take one more: unlimited for the common purpose, 1 for the others.
int32_t LiveQueueLimitForBizId(ThreadBizId biz_id);

// Whether idle threads of |biz_id| are stopped by the thread manager's sweep
// (threads of other purposes live until the process ends).
bool IsRecyclableBizId(ThreadBizId biz_id);

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_WORKER_THREAD_OPTIONS_H_
