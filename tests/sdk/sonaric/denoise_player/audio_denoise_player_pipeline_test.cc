#include "sdk/sonaric/denoise_player/audio_denoise_player_pipeline.h"

#include <string>

#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "base/ohos/js_thread_task_runner.h"
#include "gtest/gtest.h"

namespace base {

// The JS-thread runner lives in the script module, which a native test
// does not link; no pipeline is made here, so none is ever asked for.
scoped_refptr<TaskRunner> CreateJsThreadTaskRunner() {
  return nullptr;
}

}  // namespace base

namespace sonaric {
namespace {

TEST(AudioDenoisePlayerPipelineTest, MapsBackgroundMusicCodesBySource) {
  struct Case {
    const char* name;
    int32_t bgm_code;
    const char* source;
    int32_t code;
  };
  const Case kCases[] = {
      {"ok", mirava::kBgmOk, "/data/a.mp3", kDenoisePlayerPlayedToEnd},
      {"open failed, file", mirava::kBgmOpenFailed, "/data/a.mp3", kDenoisePlayerLocalSourceFailed},
      {"open failed, https", mirava::kBgmOpenFailed, "https://host/a.mp3",
       kDenoisePlayerNetworkSourceFailed},
      {"open failed, http", mirava::kBgmOpenFailed, "http://host/a.mp3",
       kDenoisePlayerNetworkSourceFailed},
      // Only a prefix makes a URL.
      {"open failed, https later", mirava::kBgmOpenFailed, "/x/https://host/a.mp3",
       kDenoisePlayerLocalSourceFailed},
      {"not found, file", mirava::kBgmFileNotFound, "/data/a.mp3", kDenoisePlayerLocalSourceFailed},
      // A download refused by the server comes back as "not found", a
      // time-out as "network unavailable": still the network source.
      {"not found, URL", mirava::kBgmFileNotFound, "http://host/a.mp3",
       kDenoisePlayerNetworkSourceFailed},
      {"network unavailable, URL", mirava::kBgmNetworkUnavailable, "https://host/a.mp3",
       kDenoisePlayerNetworkSourceFailed},
      {"network unavailable, file", mirava::kBgmNetworkUnavailable, "/data/a.mp3",
       kDenoisePlayerLocalSourceFailed},
      {"decode failed", mirava::kBgmDecodeFailed, "https://host/a.mp3",
       kDenoisePlayerPlaybackFailed},
      {"unsupported", mirava::kBgmUnsupportedFormat, "/data/a.txt", kDenoisePlayerPlaybackFailed},
      {"over the limit", mirava::kBgmPlayCountOverLimit, "/data/a.mp3",
       kDenoisePlayerPlaybackFailed},
      {"unknown", -1, "/data/a.mp3", kDenoisePlayerPlaybackFailed},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(AudioDenoisePlayerPipeline::MapBgmCode(test_case.bgm_code, test_case.source),
              test_case.code);
  }
}

}  // namespace
}  // namespace sonaric
