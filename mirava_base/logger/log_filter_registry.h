// LogFilterRegistry: the filter state of every call site, by module.
#ifndef MIRAVA_BASE_LOGGER_LOG_FILTER_REGISTRY_H_
#define MIRAVA_BASE_LOGGER_LOG_FILTER_REGISTRY_H_

#include <stddef.h>

#include <memory>
#include <string>

#include "base/synchronization/lock.h"
#include "mirava_base/logger/log_filter_description.h"
#include "mirava_base/logger/log_filter_set.h"
#include "mirava_base/logger/lru_map.h"

namespace mirava {

// One per process, created on first use and never destroyed. Call sites are
// grouped by module text: at most kMaxModules groups, each with at most
// kMaxSitesPerModule call sites, the least recently used evicted first. An
// evicted site loses its filter state, so its next message starts afresh.
// Lookups never fail: a missing set is created empty.
//
// Threads: any. The registry lock guards both maps; the sets it hands out
// guard themselves (LogFilterSet).
class LogFilterRegistry {
 public:
  static constexpr size_t kMaxModules = 100;
  static constexpr size_t kMaxSitesPerModule = 2000;

  static LogFilterRegistry* GetInstance();

  LogFilterRegistry(const LogFilterRegistry&) = delete;
  LogFilterRegistry& operator=(const LogFilterRegistry&) = delete;

  // |key| names the call site (the front end's "%s_%s_%s_%s_%d_%p" text).
  std::shared_ptr<LogFilterSet> GetFilterSet(const std::string& key, const std::string& module);
  void UpdateFilters(const std::string& key,
                     const std::string& module,
                     const LogFilterDescriptions& descriptions);
  bool ShouldEmit(const std::string& key, const std::string& module);
  // UpdateFilters then ShouldEmit as one step for the site (what the front
  // end uses for each message).
  bool UpdateFiltersAndShouldEmit(const std::string& key,
                                  const std::string& module,
                                  const LogFilterDescriptions& descriptions);

  // Test seam (see SetLogThrottleClockForTesting): forgets every call site,
  // so that each site's next message starts afresh.
  void ClearForTesting();

 private:
  using SiteGroup = LruHashMap<std::string, std::shared_ptr<LogFilterSet>>;

  LogFilterRegistry();

  base::Lock lock_;
  LruMap<std::string, std::shared_ptr<SiteGroup>> groups_;  // guarded by |lock_|
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_FILTER_REGISTRY_H_
