#include "sdk/sonaric/asr/engine_services.h"

namespace sonaric {

namespace {

bool LookUp(int32_t id, std::shared_ptr<mirava::RegistryService>* out) {
  // Looked up only: this build has no audio engine services to create.
  *out = mirava::GetSharedServiceMap().Get(id);
  return *out != nullptr;
}

}  // namespace

bool GetDeviceService(std::shared_ptr<mirava::RegistryService>* out) {
  return LookUp(mirava::kAudioDeviceServiceId, out);
}

bool GetEngineService(std::shared_ptr<mirava::RegistryService>* out) {
  return LookUp(mirava::kAudioIOServiceId, out);
}

}  // namespace sonaric
