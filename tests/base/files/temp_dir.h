// Test-only helpers for tests that work in a fresh temporary folder. They use
// the C library and streams directly, so that the code under test is not used
// to check itself.
#ifndef TESTS_BASE_FILES_TEMP_DIR_H_
#define TESTS_BASE_FILES_TEMP_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace files_test {

// The process's file-creation mask (read by setting it and putting it back).
inline mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A folder below the temporary folder made for one test and removed with
// everything in it.
class TempDir {
 public:
  TempDir() {
    std::string name = test_support::TempPattern("mirava_files_test_");
    if (!mkdtemp(name.data()))
      ADD_FAILURE() << "cannot create a temporary folder";
    path_ = base::FilePath(name);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Tests may leave folders without write or search permission.
    test_support::RunCommand("chmod -R u+rwx '" + path_.value() + "' 2>/dev/null; rm -rf '" +
                             path_.value() + "'");
  }

  const base::FilePath& path() const { return path_; }
  base::FilePath Child(const std::string& relative) const { return path_.Append(relative); }

 private:
  base::FilePath path_;
};

inline void WriteText(const base::FilePath& path, const std::string& text) {
  std::ofstream out(path.value(), std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadText(const base::FilePath& path) {
  std::ifstream in(path.value(), std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void MakeDir(const base::FilePath& path) {
  ASSERT_EQ(mkdir(path.value().c_str(), 0700), 0) << path;
}

}  // namespace files_test

#endif  // TESTS_BASE_FILES_TEMP_DIR_H_
