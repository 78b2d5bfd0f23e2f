#include "sdk/common/model_file_manager/model_file_defines.h"

namespace {

// Indexed by id.
constexpr const char* kModelFileIDNames[] = {
    "kModelUnknown",
    "kModelAIMusicDetector",
    "kModelSuperResolution",
    "kModelAiElectricVoiceDetector",
    "kModelAiSuperNoiseReduction",
    "kModelAiVoiceProtection",
    "kModelAiVirtualBackgroundSmall",
    "kModelAiVirtualBackgroundLarge",
    "kModelAiFaceDetect",
    "kModelAiNsPercepnet",
    "kModelAiEchoCancellationLargeHiFi",
    "kModelSpatialAudio3D",
    "kModelAiEchoCancellationSmallHiFi",
    "kModelAiEchoCancellationLargeKTV",
    "kModelAiEchoCancellation32k",
    "kModelAiVideoNoiseEstimator",
    "kModelAiVoiceDetector",
    "kModelAiFaceEnhancementCoreML",
    "kModelAiFaceEnhancementDVX",
    "kModelAiMusicDetectPercepnet",
    "kModelAiFaceEnhancementCoreMLv2",
    "kModelAiFaceEnhancementDVXv2",
    "kModelAiFaceEnhancementCoreMLv3",
    "kModelAiNsAsrFriendly",
    "kModelAiEchoCancellationIccrnKTV32K",
    "kModelFaceEnhancementLut",
    "kModelAiEchoCancellationIccrnSpeech32K",
    "kModelAiFaceEnhancementDVXv3",
    "kModelAiAudioDred",
    "kModelAiNsDf2Meeting32K",
    "kModelAiFaceEnhancementCoreMLv4",
    "kModelAiKwsBemro",
    "kModelAiKwsQuorvel",
    "kModelAiFaceEnhancementVEXAv2Small",
    "kModelAiVirtualBackgroundVEXASmall",
    "kModelAiVirtualBackgroundVEXALarge",
    "kModelAiFaceEnhancementVEXAV3Large",
    "kModelAiEchoCancellationIccrnSpeech32KLarge",
    "kModelOfflineTtsCommonResources",
    "kModelOfflineTtsVoiceVelora",
    "kModelOfflineTtsVoiceKadmir",
    "kModelAiVoiceChangerMeanVC",
    "kModelAiSpeakerVerification",
    "kModelAiEchoCancellationIccrnSpeech32KLargeNs",
    "kModelAiVideoMos",
    "kModelOfflineTtsVoiceVelora16K",
    "kModelOfflineTtsVoiceKadmir16K",
};

}  // namespace

std::string ModelFileIDToString(int32_t id) {
  constexpr int32_t kCount =
      static_cast<int32_t>(sizeof(kModelFileIDNames) / sizeof(kModelFileIDNames[0]));
  if (id < 0 || id >= kCount)
    return "ModelFileID::UN_DEF(" + std::to_string(id) + ")";
  return std::string(kModelFileIDNames[id]) + " = " + std::to_string(id);
}
