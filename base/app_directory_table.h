// The application's own folders, as the script side reports them at start-up.
#ifndef BASE_APP_DIRECTORY_TABLE_H_
#define BASE_APP_DIRECTORY_TABLE_H_

#include <atomic>
#include <string>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"

namespace base {

// The folder texts of the application context, as given (possibly empty when
// the context lacks one).
struct AppDirectories {
  std::string cache_dir;
  std::string temp_dir;
  std::string files_dir;
  std::string database_dir;
  std::string preferences_dir;
  std::string bundle_code_dir;
  std::string distributed_files_dir;
};

// One per process, created on first use and never destroyed. The "PathService"
// start-up hook fills it on the JS thread (again on every later start-up);
// any thread may read it. The table is not ready until the first fill; the
// path service answers no application folder before that.
class AppDirectoryTable {
 public:
  static AppDirectoryTable* GetInstance();

  AppDirectoryTable(const AppDirectoryTable&) = delete;
  AppDirectoryTable& operator=(const AppDirectoryTable&) = delete;

  // Replaces every folder and marks the table ready.
  void SetDirectories(const AppDirectories& directories);

  bool IsReady() const { return ready_.load(std::memory_order_acquire); }

  // False while the table is not ready; otherwise the recorded text, which
  // may be empty.
  bool GetCacheDir(FilePath* path) const;
  bool GetFilesDir(FilePath* path) const;

 private:
  AppDirectoryTable() = default;

  mutable Lock lock_;
  AppDirectories directories_;  // guarded by |lock_|
  std::atomic<bool> ready_{false};
};

}  // namespace base

#endif  // BASE_APP_DIRECTORY_TABLE_H_
