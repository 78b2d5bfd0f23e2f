// The model table: every downloadable model's id (ModelFileID), default
// version and archive name, the download URL an application may bind, and
// the beta version that remote configuration may set. From these it derives,
// per request, the download address and the archive's place in the model
// cache.
//
//   ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(kModelAiNsAsrFriendly, 0);
//   // info.download_url: "<models base>23/2.0/<archive name>.zip"
//   // info.local_archive_path: "<model root>/23/2.0/<archive name>.zip"
//
// Cache layout: the model root is the path service's DIR_MODEL_FILES; an id's
// model folder is the root joined with the decimal id, a version folder the
// model folder joined with the version text; the archive lies in the version
// folder as the archive name plus ".zip".
//
// Settings (config centre, read at every use):
//   "com.mirava.model.base.url"       string: the models base address (ending
//       in "/"), replacing the environment's; tests name a local server here.
//   "com.mirava.model.table.enabled"  integer: 0 empties the table, so that
//       every request is refused as for an unknown id (default 1).
//
// Threads: every operation may be called from any thread; one mutex guards
// the table and every operation copies in or out under it.
// Errors: unknown ids give false, an empty ModelFileInfo (id 0) or nothing.
//
// Departures from the documented behaviour:
// - No application folders. Described: the local archive path is the
//   version folder below DIR_MODEL_FILES, whatever the path service answers.
//   Here, while it has no files folder (no napiOnLoad yet), the path stays
//   empty, and the downloader and the archive loads fail (codes 2 and 3)
//   with an error line, writing nothing. Why: the relative path put every
//   download and extraction into the process's working directory.
// - Two settings. Described: the models base is the environment's, and every
//   id of the table is known. Here "com.mirava.model.base.url" replaces the
//   base and "com.mirava.model.table.enabled" 0 refuses every id. Why: this
//   platform has no content server: tests serve signed archives on the
//   loopback, and the exit tests and benchmarks turn model files off.
// - Unsafe archive entries. Described: the archive is extracted into the
//   folder as it says. Here an archive with an absolute entry name, a "." or
//   ".." component, an empty inner component or a link is refused whole
//   ("unsafe archive entry, from: %s, entry: %s"). Why: such entries write
//   outside the model cache.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/files/file_path.h"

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

extern const char kModelBaseUrlConfigKey[];
extern const char kModelTableEnabledConfigKey[];

// One entry of the model table, or a completed copy of it.
struct ModelFileInfo {
  int32_t id = 0;
  // Default version: major and minor joined by a point ("2.0").
  std::string version;
  // 32 lower-case hexadecimal characters: the archive's file name without
  // ".zip", on the content server and in the cache.
  std::string archive_name;
  // Empty unless the application bound a URL to the id.
  std::string download_url;
  // Filled only in the copies GetModelFileInfo answers; empty while the
  // path service has no application folder.
  base::FilePath local_archive_path;
  // Empty, or major-point-minor.
  std::string beta_version;
  // Empty, or the decimal beta number.
  std::string beta_archive_name;
};

class ModelFileDefines {
 public:
  ModelFileDefines();
  ModelFileDefines(const ModelFileDefines&) = delete;
  ModelFileDefines& operator=(const ModelFileDefines&) = delete;

  bool Contains(int32_t id);
  // The entry completed for a request: the beta version and archive name
  // when a beta is set, the download URL (the bound one, else built from the
  // models base address of the current environment, or with
  // |environment_flag| 1 of the live environment) and the local archive
  // path. Id 0 and empty fields for an unknown id.
  ModelFileInfo GetModelFileInfo(int32_t id, int32_t environment_flag);
  // False when the id is not in the table.
  bool SetDownloadUrl(int32_t id, const std::string& url);
  // |beta_number| is major * 100 + minor; below 1 resets to the default
  // version. A beta must be greater than the current (beta or default)
  // version; false, unchanged, otherwise or for an unknown id.
  bool SetBetaVersion(int32_t id, int32_t beta_number);

 private:
  ModelFileInfo* FindLocked(int32_t id);

  std::mutex lock_;
  std::vector<ModelFileInfo> entries_;  // guarded by |lock_|
};

// The process-wide table, built on first use.
ModelFileDefines* GetModelFileDefines();

// True when |id| is one of the table's ids, even while the configuration
// empties the table.
bool IsModelFileIDInTable(int32_t id);

// False while the configuration empties the table
// ("com.mirava.model.table.enabled" 0).
bool IsModelTableEnabled();

// DIR_MODEL_FILES joined with the decimal id (empty when the path service
// has no application folder).
base::FilePath ModelFolder(int32_t id);
// The version folder of |id| and |version|.
base::FilePath ModelVersionFolder(int32_t id, const std::string& version);
// Deletes the id's model folder with everything in it, only when its path
// contains "mirava_model_files".
void DeleteModelFolder(int32_t id);
// Extracts |archive| into |folder| (created with its parents). Refuses
// archives with an absolute entry name, a "." or ".." component or a link
// entry; keeps the zip layer's limit on the bytes written. False, logged, on
// any failure.
bool UnzipTo(const base::FilePath& archive, const base::FilePath& folder);

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_
