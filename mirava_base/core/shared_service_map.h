// The process-wide map of shared services: the audio engine's services live
// here, one per ServiceId, so that the recognizer, the audio I/O and the
// denoise player all use the same instances.
//
//   std::shared_ptr<RegistryService> io = GetSharedServiceMap().GetOrCreate(
//       kAudioIOServiceId, base::BindOnce(&CreateInitializedAudioIOService));
//
// Entries are made by the first user that asks for an id and are never
// removed.
//
// Threads: any thread. Creation is serialised: while one thread runs a
// factory, other users of the map wait, so every id is created (and
// initialised) once. A factory may itself ask the map for another id (the
// I/O service needs the device service), but must not wait for another
// thread that uses the map.
//
// Departures from the documented behaviour:
// - A lock. Described: neither registry has a lock; the users serialise access.
//   Here a recursive lock guards the map, and each service is created under it;
//   a null from a factory is not stored. Why: the getters are reached from
//   several components on several threads: two first users could each create
//   and initialise a device or I/O service, and the map itself raced.
#ifndef MIRAVA_BASE_CORE_SHARED_SERVICE_MAP_H_
#define MIRAVA_BASE_CORE_SHARED_SERVICE_MAP_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/callback.h"

namespace mirava {

enum ServiceId : int32_t {
  kAudioDeviceServiceId = 4,
  kAudioIOServiceId = 5,
  kBackgroundMusicServiceId = 6,
};

// What the map holds; users convert to the service's own interface.
class RegistryService {
 public:
  virtual ~RegistryService() = default;
};

class SharedServiceMap {
 public:
  // Makes and initialises a service; null when it cannot.
  using Factory = base::OneShotCallback<std::shared_ptr<RegistryService>()>;

  SharedServiceMap() = default;
  SharedServiceMap(const SharedServiceMap&) = delete;
  SharedServiceMap& operator=(const SharedServiceMap&) = delete;

  // The service stored under |id|, or null.
  std::shared_ptr<RegistryService> Get(int32_t id) const;

  // The service stored under |id|; when there is none, the one |factory|
  // makes, which is stored unless it is null (a later call may try again).
  // An empty factory only looks up.
  std::shared_ptr<RegistryService> GetOrCreate(int32_t id, Factory factory);

 private:
  // Recursive so that a factory may ask for another id.
  mutable std::recursive_mutex lock_;
  std::map<int32_t, std::shared_ptr<RegistryService>> services_;  // guarded by |lock_|
};

// The process's map, created empty on first use and kept for the process.
SharedServiceMap& GetSharedServiceMap();

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_SHARED_SERVICE_MAP_H_
