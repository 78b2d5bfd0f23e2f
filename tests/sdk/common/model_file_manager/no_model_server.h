// For test programs whose code under test asks the process-wide model file
// manager for models: no content server, an empty model table, so that no
// model is ever requested (every test runs with the loopback-only guard
// preloaded, tests/support/loopback_only.c, which stops the process on a
// request to a host off this machine).
//
//   const testing::Environment* const kNoModelServer =
//       testing::AddGlobalTestEnvironment(new model_test::NoModelServer);
//
// Test-only.
#ifndef TESTS_SDK_COMMON_MODEL_FILE_MANAGER_NO_MODEL_SERVER_H_
#define TESTS_SDK_COMMON_MODEL_FILE_MANAGER_NO_MODEL_SERVER_H_

#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"

namespace model_test {

class NoModelServer : public testing::Environment {
 public:
  void SetUp() override {
    mirava::ConfigCenter::GetInstance()->SetInt(kModelTableEnabledConfigKey, 0, 0, 1);
  }
};

}  // namespace model_test

#endif  // TESTS_SDK_COMMON_MODEL_FILE_MANAGER_NO_MODEL_SERVER_H_
