#include "sdk/sonaric/asr/engine_services.h"

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"

namespace sonaric {

bool GetDeviceService(std::shared_ptr<mirava::RegistryService>* out) {
  // Created and initialised on first use, then stored under id 4.
  *out = mirava::GetAudioDeviceService();
  return *out != nullptr;
}

bool GetEngineService(std::shared_ptr<mirava::RegistryService>* out) {
  // Created and initialised on first use, then stored under id 5.
  *out = mirava::GetAudioIOService();
  return *out != nullptr;
}

}  // namespace sonaric
