// Test helper: points the process's application-directory table at a
// folder the test made.
#ifndef TESTS_BASE_APP_DIRECTORIES_H_
#define TESTS_BASE_APP_DIRECTORIES_H_

#include "base/app_directory_table.h"
#include "base/files/file_path.h"

namespace files_test {

// Files folder |files_dir|, cache folder its child "cache".
inline void SetApplicationFolders(const base::FilePath& files_dir) {
  base::AppDirectories directories;
  directories.files_dir = files_dir.value();
  directories.cache_dir = files_dir.Append("cache").value();
  base::AppDirectoryTable::GetInstance()->SetDirectories(directories);
}

}  // namespace files_test

#endif  // TESTS_BASE_APP_DIRECTORIES_H_
