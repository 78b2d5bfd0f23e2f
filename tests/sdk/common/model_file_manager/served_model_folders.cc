/*
 * Signs model folders with a key made once per process and binds them to a single shared manager,
 * so that tests get models from disk. The constructor turns the model table on and installs the
 * key before it signs and binds; the destructor puts both back, while the bindings stay in the
 * manager.
 */
#include "tests/sdk/common/model_file_manager/served_model_folders.h"

#include <stdlib.h>

#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"
#include "tests/sdk/common/model_file_manager/model_test_support.h"

namespace {

// Upper bound of the binding loop; a known id above it would be left unbound.
constexpr int32_t kLastModelFileID = 46;

struct PublisherKey {
  std::string path;
  std::string point;  // uncompressed, as bytes
};

// Made once for the process, in a folder that stays with it.
const PublisherKey& Key() {
  static const PublisherKey* const key = [] {
    auto* made = new PublisherKey();
    char folder[] = "/tmp/served_models_XXXXXX";
    // On failure the key is returned empty and the test is marked as failed.
    if (!mkdtemp(folder)) {
      ADD_FAILURE() << "no folder for the publisher key";
      return made;
    }
    made->path = std::string(folder) + "/publisher.pem";
    const std::string hex = model_test::RunAssets({"key", made->path});
    // Stops at the line end the script prints after the digits.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
      made->point.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(made->point.size(), 65u);
    return made;
  }();
  return *key;
}

}  // namespace

ServedModelFolders::ServedModelFolders(base::FilePath root)
    : root_(std::move(root)), model_files_were_on_(IsModelTableEnabled()) {
  // The earlier state was already saved in the initializer list, which must run before this.
  mirava::ConfigCenter::GetInstance()->SetInt(kModelTableEnabledConfigKey, 1, 0, 1);
  SetModelPublisherKey(Key().point);
  for (int32_t id = 1; id <= kLastModelFileID; ++id) {
    if (!IsKnownModelFileID(id))
      continue;
    if (base::DirectoryExists(root_.Append(std::to_string(id))))
      Sign(id);
    // Bound even when the folder is missing, so one written later needs only Sign.
    manager()->BindExternalModelFile(id, root_.Append(std::to_string(id)).value());
  }
}

ServedModelFolders::~ServedModelFolders() {
  SetModelPublisherKey(DefaultModelPublisherKey());
  mirava::ConfigCenter::GetInstance()->SetInt(kModelTableEnabledConfigKey,
                                              model_files_were_on_ ? 1 : 0, 0, 1);
}

ModelFileManager* ServedModelFolders::manager() const {
  static ModelFileManager* const kept = new ModelFileManager();
  return kept;
}

void ServedModelFolders::Sign(int32_t id) {
  Sign(id, root_.Append(std::to_string(id)));
}

void ServedModelFolders::Sign(int32_t id, const base::FilePath& folder) {
  // Looked up on each call, so a folder must be signed again after its version in the table
  // changes.
  const std::string version = GetModelFileDefines()->GetModelFileInfo(id, 0).version;
  model_test::RunAssets({"sign", Key().path, folder.value(), version});
}

int32_t ServedModelFolders::request_count() {
  // Counts log lines by their text, so rewording that message in the manager breaks the count.
  return static_cast<int32_t>(log_.With("request model file, id: ").size());
}
