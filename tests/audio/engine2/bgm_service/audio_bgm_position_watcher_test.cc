#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"

#include <stdint.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using logger_test::HilogLines;

// Positions by id: an added id starts at 0 and takes what is set; adding it
// again starts it over. Unknown ids answer 0; their set and get lines come
// once per 20 s, the removal line whenever its id differs from the last.
TEST(AudioBgmPositionWatcherTest, PositionsByIdAndUnknownIds) {
  HilogLines lines;
  AudioBgmPositionWatcher watcher;
  watcher.AddBgm(7);
  EXPECT_EQ(watcher.GetCurrentPosition(7), 0);
  watcher.SetCurrentPosition(7, 1500);
  EXPECT_EQ(watcher.GetCurrentPosition(7), 1500);
  watcher.AddBgm(7);
  EXPECT_EQ(lines.TextsWith("Already exits bgm").size(), 1u);
  EXPECT_NE(lines.TextsWith("Already exits bgm")[0].find("Already exits bgm bgm_id:7 pos_ms:1500"),
            std::string::npos);
  EXPECT_EQ(watcher.GetCurrentPosition(7), 0);

  watcher.RemoveBgm(7);
  for (int i = 0; i < 2; ++i) {
    watcher.SetCurrentPosition(7, 100);
    EXPECT_EQ(watcher.GetCurrentPosition(7), 0);
    watcher.RemoveBgm(7);
  }
  EXPECT_EQ(lines.TextsWith("Failed set current position, bgm_id:7 not find in map").size(), 1u);
  EXPECT_EQ(lines.TextsWith("Failed get current position, bgm_id:7 not find in map").size(), 1u);
  EXPECT_EQ(lines.TextsWith("Failed remove bgm bgm_id, bgm_id:7 not find in map").size(), 1u);
  watcher.RemoveBgm(8);
  EXPECT_EQ(lines.TextsWith("Failed remove bgm bgm_id, bgm_id:8 not find in map").size(), 1u);
}

}  // namespace
}  // namespace mirava
