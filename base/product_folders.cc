#include "base/product_folders.h"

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

bool GetProductStorageFolder(StringView relative_folder, bool create, FilePath* path) {
  FilePath files_folder;
  if (!GetApplicationFilesFolder(&files_folder))
    return false;
  *path = files_folder.Append(kProductFolder).Append(relative_folder);
  return !create || CreateDirectory(*path);
}

}  // namespace base
