/*
 * Builds folder paths from two sources: the application's directory table and, for the per-user
 * folder, the environment. Storage folders hang below the table's files folder, so while that
 * entry is missing or empty their lookup fails before a path is built or a folder created.
 */
#include "base/product_folders.h"

#include <stdlib.h>

#include "base/app_directory_table.h"
#include "base/files/file_util.h"

namespace base {

namespace {

constexpr char kProductFolder[] = "sonaric";

}  // namespace

bool GetApplicationFilesFolder(FilePath* path) {
  return AppDirectoryTable::GetInstance()->GetFilesDir(path) && !path->empty();
}

bool GetApplicationCacheFolder(FilePath* path) {
  return AppDirectoryTable::GetInstance()->GetCacheDir(path) && !path->empty();
}

bool GetUserDataFolder(FilePath* path) {
  // The XDG base directory rules: a relative value is to be ignored.
  const char* data_home = getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') {
    *path = FilePath(data_home).Append("mirava");
    return true;
  }
  const char* home = getenv("HOME");
  if (!home || home[0] != '/')
    return false;
  *path = FilePath(home).Append(".local").Append("share").Append("mirava");
  return true;
}

bool GetProductStorageFolder(StringView relative_folder, bool create, FilePath* path) {
  FilePath files_folder;
  if (!GetApplicationFilesFolder(&files_folder))
    return false;
  *path = files_folder.Append(kProductFolder).Append(relative_folder);
  // Without |create| the path is answered whether or not the folder exists; the disk is not
  // consulted.
  return !create || CreateDirectory(*path);
}

}  // namespace base
