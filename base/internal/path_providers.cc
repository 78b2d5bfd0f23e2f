/*
 * Answers path keys in two steps: a provider first searches its table of storage folders, then a
 * switch handles the keys that need a link read, a lookup or a fallback. ProductPathProvider
 * derives some answers from FILE_EXECUTABLE and DIR_APP_CACHE, which it requests through
 * PathService::Get and which PlatformPathProvider handles. A key requested this way must not
 * depend on the key being answered, or the lookup would recurse without end.
 */
#include "base/internal/path_providers.h"

#include <stdlib.h>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/product_folders.h"

namespace base {
namespace path_internal {

namespace {

// One table row: a key, its folder and the creation flag that the providers hand on to
// GetProductStorageFolder.
struct StorageFolder {
  int32_t key;
  const char* relative_folder;  // below the application files folder / "sonaric"
  bool create;
};

// The dump folder is the one row in either table that does not ask for creation.
constexpr StorageFolder kPlatformFolders[] = {
    {DIR_LOG, "mirava/log", true},
    {DIR_DUMP, "mirava/dump", false},
    {DIR_VIRTUAL_BACKGROUND, "mirava/res/virtual_background", true},
};

constexpr StorageFolder kProductFolders[] = {
    {DIR_DSP_MODEL, "mirava/res/dsp_model", true},
    {DIR_MODEL_FILES, "mirava/res/mirava_model_files", true},
    {DIR_CDN_CONFIG, "mirava/config/cdn", true},
    {DIR_LUMENTA_CONFIG, "mirava/config/lumenta", true},
    {DIR_PERSIST_STORAGE, "mirava/config/persist_storage", true},
    {DIR_EXCEPTIONS, "mirava/cache/exceptions", true},
    {DIR_RELIABLE_REPORT, "mirava/cache/reliable_report", true},
    {DIR_VEK_VLT_CACHE, "mirava/cache/vek_vlt_cache", true},
    {DIR_VLT_UPLOAD_CACHE, "mirava/cache/vlt_upload_cache", true},
    {DIR_QS_CACHE, "mirava/cache/qs", true},
    {DIR_COPYRIGHT_MUSIC, "mirava/cache/copyright_music", true},
    {DIR_SNAPSHOT, "mirava/cache/mirava_snapshot", true},
};

// N is deduced, so tables of different lengths share this scan. Should a key occur twice, the
// first row wins; null sends the provider on to its switch.
template <size_t N>
const StorageFolder* FindFolder(const StorageFolder (&folders)[N], int32_t key) {
  for (const StorageFolder& folder : folders) {
    if (folder.key == key)
      return &folder;
  }
  return nullptr;
}

}  // namespace

// A key found in the table is settled there: if GetProductStorageFolder fails, the switch is not
// tried.
bool PlatformPathProvider(int32_t key, FilePath* path) {
  if (const StorageFolder* folder = FindFolder(kPlatformFolders, key))
    return GetProductStorageFolder(folder->relative_folder, folder->create, path);

  switch (key) {
    case FILE_EXECUTABLE:
      // On Linux this link leads to the running executable.
      return ReadSymbolicLink(FilePath("/proc/self/exe"), path);
    case DIR_APP_CONFIG: {
      // The one folder of the system directly below the files folder. Its
      // creation is best effort: readers cope with a missing folder.
      FilePath files_folder;
      if (!GetApplicationFilesFolder(&files_folder))
        return false;
      *path = files_folder.Append("mirava").Append("config");
      if (!DirectoryExists(*path))
        CreateDirectory(*path);
      return true;
    }
    case DIR_APP_CACHE:
      return GetApplicationCacheFolder(path);
    case DIR_APP_FILES:
      return GetApplicationFilesFolder(path);
    default:
      return false;
  }
}

bool ProductPathProvider(int32_t key, FilePath* path) {
  if (const StorageFolder* folder = FindFolder(kProductFolders, key))
    return GetProductStorageFolder(folder->relative_folder, folder->create, path);

  switch (key) {
    case DIR_EXECUTABLE: {
      FilePath executable;
      // The result goes into a local first, so a failed lookup leaves the caller's path unchanged.
      if (!PathService::Get(FILE_EXECUTABLE, &executable))
        return false;
      *path = executable.DirName();
      return true;
    }
    case DIR_TEMP_FILES:
      return PathService::Get(DIR_APP_CACHE, path);
    case DIR_USER_HOME: {
      // Only an unset $HOME falls back; an empty one gives the empty path,
      // which PathService::Get fails.
      const char* home = getenv("HOME");
      if (home) {
        *path = FilePath(home);
        return true;
      }
      // The last resort is a constant, so an unset $HOME still yields an answer when the cache
      // folder is unknown.
      if (!PathService::Get(DIR_APP_CACHE, path))
        *path = FilePath("/tmp");
      return true;
    }
    default:
      return false;
  }
}

}  // namespace path_internal
}  // namespace base
