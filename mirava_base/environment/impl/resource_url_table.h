// ResourceUrlTable: the base URLs of downloadable resources per live
// environment type.
#ifndef MIRAVA_BASE_ENVIRONMENT_IMPL_RESOURCE_URL_TABLE_H_
#define MIRAVA_BASE_ENVIRONMENT_IMPL_RESOURCE_URL_TABLE_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace mirava {

// Positions in the list GetResourceUrls answers.
enum ResourceUrlIndex : int32_t {
  kResourceModels = 0,  // model archives, ".../sdkres/models/"
  kResourceVoiceEnhanceModels = 1,
  kResourceMusicDetectModels = 2,
  kResourceAudioPlugin = 3,
  kResourceSpatialAudioModels = 4,
  kResourceMusicApi = 5,
  kResourceSegmentationModels = 6,
  kResourceLogSign = 7,
  kResourceDumpUpload = 8,
  kResourceLogReport = 9,
  kResourceSuperResolutionModels = 10,
  kResourceFaceDetectModels = 11,
};
constexpr int32_t kResourceUrlCount = 12;

// Lives for the process; holds no state. Threads: any.
class ResourceUrlTable {
 public:
  static ResourceUrlTable* GetInstance();

  // kResourceUrlCount URLs for |live_type| (kLiveEnv... of env_type.h): the
  // international set for the international type, empty strings for the
  // custom type, the domestic set for every other value.
  std::vector<std::string> GetResourceUrls(int32_t live_type) const;

 private:
  ResourceUrlTable() = default;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_IMPL_RESOURCE_URL_TABLE_H_
