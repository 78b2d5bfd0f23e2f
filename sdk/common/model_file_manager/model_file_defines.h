// ModelFileID: the ids of the downloadable models, and their printed form.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_

#include <stdint.h>

#include <string>

enum ModelFileID : int32_t {
  kModelUnknown = 0,
  kModelAIMusicDetector = 1,
  kModelSuperResolution = 2,
  kModelAiElectricVoiceDetector = 3,
  kModelAiSuperNoiseReduction = 4,
  kModelAiVoiceProtection = 5,
  kModelAiVirtualBackgroundSmall = 6,
  kModelAiVirtualBackgroundLarge = 7,
  kModelAiFaceDetect = 8,
  kModelAiNsPercepnet = 9,
  kModelAiEchoCancellationLargeHiFi = 10,
  kModelSpatialAudio3D = 11,
  kModelAiEchoCancellationSmallHiFi = 12,
  kModelAiEchoCancellationLargeKTV = 13,
  kModelAiEchoCancellation32k = 14,
  kModelAiVideoNoiseEstimator = 15,
  kModelAiVoiceDetector = 16,
  kModelAiFaceEnhancementCoreML = 17,
  kModelAiFaceEnhancementDVX = 18,
  kModelAiMusicDetectPercepnet = 19,
  kModelAiFaceEnhancementCoreMLv2 = 20,
  kModelAiFaceEnhancementDVXv2 = 21,
  kModelAiFaceEnhancementCoreMLv3 = 22,
  kModelAiNsAsrFriendly = 23,
  kModelAiEchoCancellationIccrnKTV32K = 24,
  kModelFaceEnhancementLut = 25,
  kModelAiEchoCancellationIccrnSpeech32K = 26,
  kModelAiFaceEnhancementDVXv3 = 27,
  kModelAiAudioDred = 28,
  kModelAiNsDf2Meeting32K = 29,
  kModelAiFaceEnhancementCoreMLv4 = 30,
  kModelAiKwsBemro = 31,
  kModelAiKwsQuorvel = 32,
  kModelAiFaceEnhancementVEXAv2Small = 33,
  kModelAiVirtualBackgroundVEXASmall = 34,
  kModelAiVirtualBackgroundVEXALarge = 35,
  kModelAiFaceEnhancementVEXAV3Large = 36,
  kModelAiEchoCancellationIccrnSpeech32KLarge = 37,
  kModelOfflineTtsCommonResources = 38,
  kModelOfflineTtsVoiceVelora = 39,
  kModelOfflineTtsVoiceKadmir = 40,
  kModelAiVoiceChangerMeanVC = 41,
  kModelAiSpeakerVerification = 42,
  kModelAiEchoCancellationIccrnSpeech32KLargeNs = 43,
  kModelAiVideoMos = 44,
  kModelOfflineTtsVoiceVelora16K = 45,
  kModelOfflineTtsVoiceKadmir16K = 46,
};

// "kModelAiNsPercepnet = 9"; for a value outside the enumeration
// "ModelFileID::UN_DEF(47)".
std::string ModelFileIDToString(int32_t id);

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_
