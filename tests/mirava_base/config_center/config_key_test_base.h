// Test helper: a fixture for tests that set keys in the process's config
// centre. The centre keeps its storage in the application folder, so the
// suite points the application folders at one temporary folder for its
// lifetime; every key a test sets through SetConfigInt() is removed again
// when the test ends (or earlier, with ClearConfigKeys()).
#ifndef TESTS_MIRAVA_BASE_CONFIG_CENTER_CONFIG_KEY_TEST_BASE_H_
#define TESTS_MIRAVA_BASE_CONFIG_CENTER_CONFIG_KEY_TEST_BASE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"

namespace test_support {

class ConfigKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
  }
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }
  void TearDown() override { ClearConfigKeys(); }

  // Sets |key| to |value| at level 0, to be removed with the others.
  void SetConfigInt(const std::string& key, int64_t value) {
    mirava::ConfigCenter::GetInstance()->SetInt(key, value, 0, std::nullopt);
    set_keys_.push_back(key);
  }
  // Removes every key set so far from level 0.
  void ClearConfigKeys() {
    for (const std::string& key : set_keys_)
      mirava::ConfigCenter::GetInstance()->Remove(key, 0);
    set_keys_.clear();
  }

 private:
  // One folder per suite: SetUpTestSuite and TearDownTestSuite of the suites
  // run one after another.
  static inline files_test::TempDir* app_folder_ = nullptr;
  std::vector<std::string> set_keys_;
};

}  // namespace test_support

#endif  // TESTS_MIRAVA_BASE_CONFIG_CENTER_CONFIG_KEY_TEST_BASE_H_
