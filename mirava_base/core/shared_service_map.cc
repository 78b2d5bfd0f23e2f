/*
 * Looks services up by id and creates absent ones on demand, holding one lock across lookup,
 * creation and storing.
 */
#include "mirava_base/core/shared_service_map.h"

#include <utility>

namespace mirava {

std::shared_ptr<RegistryService> SharedServiceMap::Get(int32_t id) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto found = services_.find(id);
  return found == services_.end() ? nullptr : found->second;
}

std::shared_ptr<RegistryService> SharedServiceMap::GetOrCreate(int32_t id, Factory factory) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto found = services_.find(id);
  if (found != services_.end())
    return found->second;
  if (!factory)
    return nullptr;
  std::shared_ptr<RegistryService> service = factory.Run();
  // A null leaves no entry, so the next call for this id runs its own factory.
  if (service)
    services_[id] = service;
  return service;
}

SharedServiceMap& GetSharedServiceMap() {
  // Not deleted, so code running during static destruction can still use it.
  static SharedServiceMap* const map = new SharedServiceMap();  // lives for the process
  return *map;
}

}  // namespace mirava
