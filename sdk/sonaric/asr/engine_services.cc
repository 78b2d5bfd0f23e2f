#include "sdk/sonaric/asr/engine_services.h"

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"

namespace sonaric {

namespace {

bool LookUp(int32_t id, std::shared_ptr<mirava::RegistryService>* out) {
  // Looked up only: the I/O service is not built yet, so nothing creates it.
  *out = mirava::GetSharedServiceMap().Get(id);
  return *out != nullptr;
}

}  // namespace

bool GetDeviceService(std::shared_ptr<mirava::RegistryService>* out) {
  // Created and initialised on first use, then stored under id 4.
  *out = mirava::GetAudioDeviceService();
  return *out != nullptr;
}

bool GetEngineService(std::shared_ptr<mirava::RegistryService>* out) {
  return LookUp(mirava::kAudioIOServiceId, out);
}

}  // namespace sonaric
