/*
 * Finds or creates the filter state of a call site through two levels of bounded maps, module
 * first and then site key. The update and query methods all go through the same lookup, then work
 * on the returned set after the registry lock is released.
 */
#include "mirava_base/logger/log_filter_registry.h"

namespace mirava {

// static
LogFilterRegistry* LogFilterRegistry::GetInstance() {
  static LogFilterRegistry* const instance = new LogFilterRegistry();
  return instance;
}

LogFilterRegistry::LogFilterRegistry() : groups_(kMaxModules) {}

std::shared_ptr<LogFilterSet> LogFilterRegistry::GetFilterSet(const std::string& key,
                                                              const std::string& module) {
  base::AutoLock hold(lock_);
  std::shared_ptr<SiteGroup>* group = groups_.Get(module);
  if (!group)
    group = &groups_.Insert(module, std::make_shared<SiteGroup>(kMaxSitesPerModule));
  // A null entry counts as missing and is replaced. The shared pointer returned keeps a set usable
  // even if another thread's insertion evicts it meanwhile.
  if (std::shared_ptr<LogFilterSet>* set = (*group)->Get(key); set && *set)
    return *set;
  return (*group)->Insert(key, std::make_shared<LogFilterSet>());
}

void LogFilterRegistry::UpdateFilters(const std::string& key,
                                      const std::string& module,
                                      const LogFilterDescriptions& descriptions) {
  GetFilterSet(key, module)->Update(descriptions);
}

bool LogFilterRegistry::ShouldEmit(const std::string& key, const std::string& module) {
  return GetFilterSet(key, module)->ShouldEmit();
}

bool LogFilterRegistry::UpdateFiltersAndShouldEmit(const std::string& key,
                                                   const std::string& module,
                                                   const LogFilterDescriptions& descriptions) {
  // One lookup serves both halves; with separate calls, an eviction in between could make the
  // decision come from a fresh, empty set.
  return GetFilterSet(key, module)->UpdateAndShouldEmit(descriptions);
}

void LogFilterRegistry::ClearForTesting() {
  base::AutoLock hold(lock_);
  groups_.Clear();
}

}  // namespace mirava
