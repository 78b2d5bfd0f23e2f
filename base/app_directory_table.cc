/*
 * Keeps one locked copy of the folder texts, plus an atomic flag that lets readers fail without
 * taking the lock until the first fill.
 */
#include "base/app_directory_table.h"

namespace base {

// static
AppDirectoryTable* AppDirectoryTable::GetInstance() {
  static AppDirectoryTable* const instance = new AppDirectoryTable();
  return instance;
}

void AppDirectoryTable::SetDirectories(const AppDirectories& directories) {
  AutoLock hold(lock_);
  directories_ = directories;
  ready_.store(true, std::memory_order_release);
}

bool AppDirectoryTable::GetCacheDir(FilePath* path) const {
  if (!IsReady())
    return false;
  // Needed even when ready: a later SetDirectories may be replacing the strings during this read.
  AutoLock hold(lock_);
  *path = FilePath(directories_.cache_dir);
  return true;
}

bool AppDirectoryTable::GetFilesDir(FilePath* path) const {
  if (!IsReady())
    return false;
  AutoLock hold(lock_);
  *path = FilePath(directories_.files_dir);
  return true;
}

}  // namespace base
