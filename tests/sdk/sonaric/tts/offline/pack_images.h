// Test helper: pack images made by the test builder
// (tests/sdk/sonaric/tts/offline/resources/pack_builder.py) with the default
// key slot, loaded as the offline code reads them.
#ifndef TESTS_SDK_SONARIC_TTS_OFFLINE_PACK_IMAGES_H_
#define TESTS_SDK_SONARIC_TTS_OFFLINE_PACK_IMAGES_H_

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "tests/base/files/temp_dir.h"
#include "tests/support/command_output.h"

namespace offline_test {

// One image per recipe (a JSON object, see pack_builder.py), from one run of
// the builder.
inline std::vector<std::shared_ptr<const sonaric::ResourceBytes>> BuildPackImages(
    const std::vector<std::string>& recipes) {
  files_test::TempDir dir;
  std::string list = "[";
  std::vector<std::string> paths;
  for (const std::string& recipe : recipes) {
    paths.push_back(dir.Child("image" + std::to_string(paths.size())).value());
    list += std::string(list.size() > 1 ? ", " : "") + "[\"" + paths.back() + "\", " + recipe + "]";
  }
  list += "]";
  int exit_code = -1;
  test_support::RunCommand(test_support::PythonPath() +
                               " " MIRAVA_TEST_SOURCE_DIR
                               "/tests/sdk/sonaric/tts/offline/resources/pack_builder.py 00 00",
                           list, &exit_code);
  EXPECT_EQ(0, exit_code);
  std::vector<std::shared_ptr<const sonaric::ResourceBytes>> images;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    images.push_back(std::make_shared<const sonaric::ResourceBytes>(data.begin(), data.end()));
  }
  return images;
}

// The pack of one recipe, loaded.
inline std::unique_ptr<sonaric::CommonResourcePack> LoadedPack(const std::string& recipe) {
  auto pack = std::make_unique<sonaric::CommonResourcePack>();
  EXPECT_EQ(0, pack->LoadImage(BuildPackImages({recipe})[0]));
  return pack;
}

}  // namespace offline_test

#endif  // TESTS_SDK_SONARIC_TTS_OFFLINE_PACK_IMAGES_H_
