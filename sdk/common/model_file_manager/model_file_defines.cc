/*
 * Keeps the table of downloadable models and works out where a model comes from and where it is
 * stored. The ModelFileDefines constructor copies the constant rows into entries_; SetDownloadUrl
 * and SetBetaVersion change those entries, and Contains and GetModelFileInfo read them, all
 * through FindLocked with lock_ held. GetModelFileInfo completes a copy with the URL and the local
 * path, so derived values are not stored back. The folder and unzip functions at the end work on
 * the disk and do not use lock_.
 */
#include "sdk/common/model_file_manager/model_file_defines.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/environment/env_type.h"
#include "mirava_base/environment/impl/live_env_config_impl.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"
#include "mirava_base/environment/impl/resource_url_table.h"
#include "mirava_base/zip/unzip.h"
#include "mirava_base/zip/zip_reader.h"
#include "sdk/common/model_file_manager/internal/model_log.h"

// A non-empty value replaces the environment's base URL. The id is appended directly, so the value
// has to end in "/".
const char kModelBaseUrlConfigKey[] = "com.mirava.model.base.url";
// 0 switches the table off, and FindLocked then finds no id; an unset key counts as 1.
const char kModelTableEnabledConfigKey[] = "com.mirava.model.table.enabled";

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

// The version is also a path component, both in the download URL and in the local folder, so
// changing it moves a model to a new place in both.
struct TableRow {
  int32_t id;
  const char* version;
  const char* archive_name;
};

// In the table's order (16 after 18). The archive names are the content
// server's.
constexpr TableRow kTableRows[] = {
    {1, "3.0", "a15bd914f77b06620c3783dad9ab25fa"},
    {2, "7.0", "91406a54ba6534ad39689f1f70858dad"},
    {3, "1.0", "5d65452dd43a23bedb78ad963d0bd232"},
    {4, "12.0", "23c9a79a2140aeb6e23c5d380b5c1122"},
    {5, "13.0", "ca8982545585f4caa8e37cf2bf636810"},
    {6, "2.0", "699eb2f8a2e5b1fdf6a57fd32beca79e"},
    {7, "2.0", "fd8a1e202557c13fd62f7fc4abafe4b2"},
    {8, "2.0", "3b028c187a3308fb26d45104c23c2fc3"},
    {9, "1.0", "9aedfdafe15f5d532db5eb6c8c66a283"},
    {10, "3.0", "63fd75732ea1f9178de5bb12e7870287"},
    {11, "2.8", "b096e1fd037b24ff76a87cbead14f9fa"},
    {13, "1.0", "e55e35b7bb1a3679851781fbc583b8fa"},
    {14, "2.0", "6fd1fbe1f845fad9bfd8492a9d842d88"},
    {15, "2.0", "e985af5dbdb341e9d0c22e0b2bfef3b4"},
    {17, "5.0", "8928d127fd82366032232cb54c8ce328"},
    {18, "1.0", "fb8098d4759b97da4e9d9195aea50311"},
    {16, "1.0", "bca9c4e6fa6c09c1294944dca21e78e1"},
    {19, "2.0", "058bf7410d6a4c382729c1b1152f708a"},
    {20, "6.0", "ed793296d52b8bbe45838d5210149425"},
    {21, "2.0", "0a291237f3ded28c3d13568b264850cf"},
    {22, "5.0", "6b841b4574a45f55878792dbdaf90b86"},
    {23, "2.0", "9eb1302f6a7c4a9decc040f5499d37e5"},
    {24, "4.0", "e62710fcd45f1674cac301464d1922ac"},
    {25, "1.0", "f1d212a3079bde8a3a5599e4db696d66"},
    {26, "1.0", "4406a68522c19c04ca0aa22dd300ae34"},
    {27, "3.0", "3b90e8271a56ef0af62e999fc716ef4d"},
    {28, "1.0", "42f91621a6ba4d7ff55956979707a6bf"},
    {29, "1.0", "68864f97478c45a377f7c3c539b98946"},
    {30, "1.0", "e081191a7bd1f1a1ae165b86aa64673c"},
    {31, "1.0", "590b08322b3a0947a384291d9897830a"},
    {32, "2.0", "a2abf0d4d9927e78ac70447614848a6c"},
    {33, "2.0", "c41997036a44c0d55badd5a9574cc45e"},
    {34, "2.0", "004a02bfc21a62eef68e0107fd7aa072"},
    {35, "2.0", "7c83eef4aa536556140900ca2413f676"},
    {36, "4.0", "b10978039f43014da3c38faf95d6ddaf"},
    {37, "2.0", "4d069abad1610f3da4e08bf1194c9588"},
    {38, "2.0", "362af8adb498ac2ef2d502a85c940644"},
    {39, "2.0", "3c25c5233ee4ad750f2af78bc43d9da5"},
    {40, "2.0", "b661b5468c1e089e87ad6d9b403213f8"},
    {41, "1.0", "fe7b8f446d689d3ae7d5b177a45d8e41"},
    {42, "1.0", "51bb14fcf826dee0d1dd21ae45810d79"},
    {43, "1.0", "c06e31ca8382697909b57d4183231996"},
    {44, "2.0", "4e5ecd47cf14bed4c0d95697e7aa8a97"},
    {45, "1.0", "978c2751ce57d2cd47d32cfcae66009b"},
    {46, "1.0", "adfcb9634770bde94edaff226b92436e"},
};

// DeleteModelFolder deletes only paths that contain this text.
constexpr char kModelFolderMarker[] = "mirava_model_files";
constexpr char kArchiveExtension[] = ".zip";

// The decimal numbers before and after the first "." (both 0 without one).
void ParseVersion(const std::string& version, int32_t* major, int32_t* minor) {
  *major = 0;
  *minor = 0;
  // "12.0" gives 12 and 0, "2.10" gives 2 and 10. atoi stops at the first character that is not a
  // digit, so "1.2.3" gives 1 and 2.
  const size_t point = version.find('.');
  if (point == std::string::npos)
    return;
  *major = atoi(version.substr(0, point).c_str());
  *minor = atoi(version.substr(point + 1).c_str());
}

// The configured URL wins. Otherwise flag 1 takes the live environment's type, and any other flag
// takes the Plix type converted to a live one, because the URL table is asked by live type.
std::string ModelsBaseUrl(int32_t environment_flag) {
  const std::string configured =
      mirava::ConfigCenter::GetInstance()->GetString(kModelBaseUrlConfigKey, "");
  if (!configured.empty())
    return configured;
  const int32_t live_type =
      environment_flag == 1
          ? mirava::LiveEnvConfigImpl::GetInstance()->GetEnvType()
          : mirava::ToLiveEnvType(mirava::PlixEnvConfigImpl::GetInstance()->GetEnvType());
  std::vector<std::string> urls =
      mirava::ResourceUrlTable::GetInstance()->GetResourceUrls(live_type);
  // A list too short to hold the models entry gives an empty string instead of an access past its
  // end.
  return urls.size() > mirava::kResourceModels ? urls[mirava::kResourceModels] : std::string();
}

// Archives come from outside: an entry that names a place outside the folder
// (absolute, "." or "..") or a link refuses the whole archive, rather than
// being rewritten into a name that the publisher did not sign.
bool ArchiveEntriesAreSafe(const base::FilePath& archive) {
  // An archive that cannot be opened is refused just like one with a bad entry.
  const int fd = open(archive.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  mirava::ZipReader reader;
  bool safe = reader.OpenFromFd(fd);
  close(fd);
  while (safe) {
    const mirava::ZipEntry* entry = reader.Next();
    if (!entry) {
      // A null entry means either the end of the archive or a read error; ok() tells them apart,
      // so a damaged archive is refused.
      safe = reader.ok();
      break;
    }
    const std::string& name = entry->raw_name;
    // Both kinds of slash count as separators here and in the split below, so "..\x" is refused
    // like "../x".
    if (entry->is_link || name.empty() || name[0] == '/' || name[0] == '\\') {
      safe = false;
      break;
    }
    size_t start = 0;
    // Splits the name at its slashes. "a/../b" gives "a" and then "..", and is refused; "a//b" has
    // an empty component in the middle and is refused too. "dir/" gives "dir" and then an empty
    // component that ends at the name's size, which is accepted. The <= lets the loop reach that
    // last component.
    while (safe && start <= name.size()) {
      size_t end = name.find_first_of("/\\", start);
      if (end == std::string::npos)
        end = name.size();
      const std::string component = name.substr(start, end - start);
      // A trailing "/" marks a folder entry: its empty last component is fine.
      if (component == "." || component == ".." || (component.empty() && end != name.size()))
        safe = false;
      start = end + 1;
    }
    if (!safe) {
      MODEL_LOG(kModelLogError, "unsafe archive entry, from: %s, entry: %s",
                archive.value().c_str(), name.c_str());
    }
  }
  return safe;
}

}  // namespace

std::string ModelFileIDToString(int32_t id) {
  constexpr int32_t kCount =
      static_cast<int32_t>(sizeof(kModelFileIDNames) / sizeof(kModelFileIDNames[0]));
  // Id 2 gives "kModelSuperResolution = 2" and -1 gives "ModelFileID::UN_DEF(-1)". A name does not
  // imply a table row: 0 and 12 have names but no row.
  if (id < 0 || id >= kCount)
    return "ModelFileID::UN_DEF(" + std::to_string(id) + ")";
  return std::string(kModelFileIDNames[id]) + " = " + std::to_string(id);
}

ModelFileDefines::ModelFileDefines() {
  for (const TableRow& row : kTableRows) {
    // The URL and beta fields are not filled here; while empty they mean "not set" to
    // GetModelFileInfo.
    ModelFileInfo info;
    info.id = row.id;
    info.version = row.version;
    info.archive_name = row.archive_name;
    entries_.push_back(std::move(info));
  }
}

// The caller must hold lock_ for the call and for as long as it uses the returned pointer, which
// points into entries_. Null means an unknown id or a table switched off.
ModelFileInfo* ModelFileDefines::FindLocked(int32_t id) {
  if (!IsModelTableEnabled())
    return nullptr;
  for (ModelFileInfo& info : entries_) {
    if (info.id == id)
      return &info;
  }
  return nullptr;
}

bool ModelFileDefines::Contains(int32_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  return FindLocked(id) != nullptr;
}

// Id 11 at version 2.8 gets the base URL followed by "11/2.8/", the archive name and ".zip". After
// SetBetaVersion(11, 300) it ends in "beta/11/3.0/300.zip" instead, and the local archive path in
// "11/3.0/300.zip". An id that is not found gives a default ModelFileInfo.
ModelFileInfo ModelFileDefines::GetModelFileInfo(int32_t id, int32_t environment_flag) {
  ModelFileInfo info;
  {
    // Held only while the entry is copied; the configuration and path lookups below run without
    // it.
    std::lock_guard<std::mutex> hold(lock_);
    const ModelFileInfo* entry = FindLocked(id);
    if (!entry)
      return ModelFileInfo();
    info = *entry;
  }
  const bool beta = !info.beta_version.empty() && !info.beta_archive_name.empty();
  if (beta) {
    info.version = info.beta_version;
    info.archive_name = info.beta_archive_name;
  }
  // A URL from SetDownloadUrl is used whole, even with a beta set; the version and the local path
  // still follow the beta.
  if (info.download_url.empty()) {
    info.download_url = ModelsBaseUrl(environment_flag) + (beta ? "beta/" : "") +
                        std::to_string(id) + "/" + info.version + "/" + info.archive_name +
                        kArchiveExtension;
  }
  // Without the application's folders there is no cache: the path stays
  // empty rather than naming the working directory.
  const base::FilePath version_folder = ModelVersionFolder(id, info.version);
  if (!version_folder.empty())
    info.local_archive_path = version_folder.Append(info.archive_name + kArchiveExtension);
  return info;
}

bool ModelFileDefines::SetDownloadUrl(int32_t id, const std::string& url) {
  std::lock_guard<std::mutex> hold(lock_);
  ModelFileInfo* entry = FindLocked(id);
  if (!entry)
    return false;
  // Stored as given. An empty URL brings back the one that GetModelFileInfo builds.
  entry->download_url = url;
  return true;
}

// The number packs a version as major * 100 + minor: 209 is "2.9", 210 is "2.10" and 300 is "3.0".
// Anything below 1 removes the beta and always succeeds for an id that is found.
bool ModelFileDefines::SetBetaVersion(int32_t id, int32_t beta_number) {
  std::lock_guard<std::mutex> hold(lock_);
  ModelFileInfo* entry = FindLocked(id);
  if (!entry)
    return false;
  if (beta_number < 1) {
    entry->beta_version.clear();
    entry->beta_archive_name.clear();
    MODEL_LOG(kModelLogInfo, "reset to default version, id: %d, version: %s", id,
              entry->version.c_str());
    return true;
  }
  // A beta already set is the one to beat. With table version 2.8, 209 is accepted, but a second
  // 209 or a later 208 is refused until a reset.
  const std::string current = entry->beta_version.empty() ? entry->version : entry->beta_version;
  int32_t major = 0;
  int32_t minor = 0;
  ParseVersion(current, &major, &minor);
  const int32_t new_major = beta_number / 100;
  const int32_t new_minor = beta_number % 100;
  const std::string beta_version = std::to_string(new_major) + "." + std::to_string(new_minor);
  // Compares numbers, not text, so 2.10 counts as newer than 2.9.
  if (!(new_major > major || (new_major == major && new_minor > minor))) {
    MODEL_LOG(kModelLogError,
              "beta version must be greater than current version, id: %d, beta_version: %s, "
              "current_version: %s",
              id, beta_version.c_str(), current.c_str());
    return false;
  }
  entry->beta_version = beta_version;
  // The beta archive is named by the plain number, as in "209.zip". Both beta fields are set and
  // cleared together, since GetModelFileInfo uses a beta only when neither is empty.
  entry->beta_archive_name = std::to_string(beta_number);
  MODEL_LOG(kModelLogInfo,
            "set model file beta version, id: %d, beta_version: %s, current_version: %s", id,
            beta_version.c_str(), current.c_str());
  return true;
}

// The first call builds the table; C++ runs this initialization once even when several threads
// arrive together. It is not deleted, so threads still running at exit can use it.
ModelFileDefines* GetModelFileDefines() {
  // Lives for the process.
  static ModelFileDefines* const defines = new ModelFileDefines();
  return defines;
}

// Asked again at each lookup rather than cached, so the switch is not fixed when the table is
// built.
bool IsModelTableEnabled() {
  return mirava::ConfigCenter::GetInstance()->GetInt(kModelTableEnabledConfigKey, 1) != 0;
}

// Unlike Contains, this ignores the configuration switch, and it needs no lock because it reads
// only the constant rows.
bool IsModelFileIDInTable(int32_t id) {
  for (const TableRow& row : kTableRows) {
    if (row.id == id)
      return true;
  }
  return false;
}

base::FilePath ModelFolder(int32_t id) {
  base::FilePath root;
  // An empty result means there is no models directory; callers must test for it before appending
  // to the path.
  if (!base::PathService::Get(base::DIR_MODEL_FILES, &root) || root.empty())
    return base::FilePath();
  return root.Append(std::to_string(id));
}

base::FilePath ModelVersionFolder(int32_t id, const std::string& version) {
  const base::FilePath folder = ModelFolder(id);
  // An empty folder is passed on as it is, since appending the version to it would give a path
  // relative to the working directory.
  return folder.empty() ? folder : folder.Append(version);
}

// Removes the model's whole folder, with all its versions. The marker test also stops the empty
// path that ModelFolder may return. The result of the deletion is not reported.
void DeleteModelFolder(int32_t id) {
  const base::FilePath folder = ModelFolder(id);
  if (folder.value().find(kModelFolderMarker) == std::string::npos || !base::PathExists(folder))
    return;
  base::DeletePathRecursively(folder);
}

bool UnzipTo(const base::FilePath& archive, const base::FilePath& folder) {
  // The folder is made before the archive is looked at, so a refused archive can leave an empty
  // folder behind.
  if (!base::DirectoryExists(folder) && !base::CreateDirectory(folder)) {
    MODEL_LOG(kModelLogError, "create directory failed: %s", folder.value().c_str());
    return false;
  }
  // The whole archive is checked before extraction starts, so one bad entry at its end still keeps
  // the earlier ones from being written.
  if (!ArchiveEntriesAreSafe(archive) ||
      !mirava::Unzip(archive, folder, mirava::UnzipSettings(), /*create_links=*/0)) {
    MODEL_LOG(kModelLogError, "unzip failed, from: %s, to: %s", archive.value().c_str(),
              folder.value().c_str());
    return false;
  }
  return true;
}
