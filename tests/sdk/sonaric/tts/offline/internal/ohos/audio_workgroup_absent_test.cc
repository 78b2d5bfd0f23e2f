// Runs without any "libohaudio.so" on the loader path.
#include <string>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/ohos/audio_workgroup.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

// The second Create fails as well but adds no message, so the count of one shows that the warning
// is not repeated. Only the front of the text is compared, because what follows varies.
TEST(AudioWorkgroupAbsentTest, CreateAnswersNoneAndWarnsOnce) {
  offline_test::OfflineLogLines log;
  EXPECT_FALSE(AudioWorkgroup::Create("mirava_offline_tts"));
  EXPECT_FALSE(AudioWorkgroup::Create("mirava_offline_tts"));
  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(0u, messages[0].find("[audio-workgroup] dlopen libohaudio.so failed: "));
}

}  // namespace
}  // namespace sonaric
