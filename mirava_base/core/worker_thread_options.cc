/*
 * Fixed tables that turn a thread purpose into pool settings: default options, a load weight, a
 * queue limit and whether idle threads are recycled.
 */
#include "mirava_base/core/worker_thread_options.h"

#include <limits>

#include "base/strings/stringprintf.h"

namespace mirava {

WorkerThreadOptions DefaultWorkerThreadOptions(ThreadBizId biz_id) {
  WorkerThreadOptions options;
  switch (biz_id) {
    case kThreadBizIdAudioApi:
      options.group_flag_a = true;
      break;
    case kThreadBizIdAudioPreprocess:
      options.load_level = 2;
      options.priority = 3;
      break;
    case kThreadBizIdBgm:
      options.load_level = 2;
      options.group_tag = 1;
      break;
    // Both purposes take pump kind 3, yet never share threads, since the biz id is part of the
    // group key.
    case kThreadBizIdLowPriority:
    case kThreadBizIdCommon:
      options.pump_kind = 3;
      break;
    default:
      break;
  }
  options.biz_id = biz_id;
  return options;
}

// The default Bgm options give "1_1_0_0_0_" followed by the biz id.
std::string ThreadGroupKey(const WorkerThreadOptions& options) {
  return base::StringFormat("%d_%d_%d_%d_%d_%d", options.priority, options.group_tag,
                            options.pump_kind, options.group_flag_a ? 1 : 0,
                            options.group_flag_b ? 1 : 0, options.biz_id);
}

int32_t LoadWeightForLevel(int32_t load_level) {
  constexpr int32_t kWeights[] = {50, 30, 20, 10, 5};
  // Callers may set any level, so it is checked before indexing: -1 and 5 both weigh 5, like level
  // 4.
  if (load_level < 0 || load_level >= static_cast<int32_t>(sizeof(kWeights) / sizeof(kWeights[0])))
    return 5;
  return kWeights[load_level];
}

int32_t LiveQueueLimitForBizId(ThreadBizId biz_id) {
  return biz_id == kThreadBizIdCommon ? std::numeric_limits<int32_t>::max() : 1;
}

bool IsRecyclableBizId(ThreadBizId biz_id) {
  return biz_id == kThreadBizIdBgm;
}

}  // namespace mirava
