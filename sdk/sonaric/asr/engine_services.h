// The audio engine's shared services as the recognizer and the other SDK
// products look them up: the device service (id 4) and the audio I/O
// service (id 5) of the process-wide service map.
//
// Threads: any thread (the map serialises creation).
#ifndef SDK_SONARIC_ASR_ENGINE_SERVICES_H_
#define SDK_SONARIC_ASR_ENGINE_SERVICES_H_

#include <memory>

#include "mirava_base/core/shared_service_map.h"

namespace sonaric {

// Each answers true with the service in |*out| when the map holds one or its
// factory makes one. Both services are made (and initialised) on first use:
// GetEngineService yields the AudioIOService (cast with
// std::static_pointer_cast<mirava::AudioIOService>).
bool GetDeviceService(std::shared_ptr<mirava::RegistryService>* out);
bool GetEngineService(std::shared_ptr<mirava::RegistryService>* out);

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_ENGINE_SERVICES_H_
