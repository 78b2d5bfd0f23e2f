#include "sdk/extensions/audio_zel_dsp/impl/zel_capture_cache_buffer.h"

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

TEST(ZelCaptureCacheBufferTest, KeepsProcessedFramesUntilCleared) {
  logger_test::HilogLines lines;
  ZelCaptureCacheBuffer cache;
  EXPECT_TRUE(cache.IsEmpty());
  EXPECT_EQ(nullptr, cache.PopPending());
  // Nothing is ever ahead of the processed side, so the overrun rule never
  // empties the buffer.
  for (int i = 0; i < 300; ++i)
    cache.PushProcessed(AudioFrame::AudioFramePcm(640, 16000, 1));
  EXPECT_EQ(300, cache.processed_count());
  EXPECT_EQ(300u, cache.processed_size());
  cache.Clear();
  EXPECT_EQ(0, cache.processed_count());
  EXPECT_EQ(0u, cache.processed_size());
  EXPECT_TRUE(cache.IsEmpty());
  cache.Clear();  // an empty buffer clears too
  EXPECT_EQ(0u, cache.processed_size());
  // The first push after a clear announces the buffer again.
  cache.PushProcessed(AudioFrame::AudioFramePcm(640, 16000, 1));
  cache.PushProcessed(AudioFrame::AudioFramePcm(640, 16000, 1));

  const std::string kAnnounced = "[zel-dsp]use cache buffer to queue dsp feeding.";
  const std::string kCleared = "[zel-dsp]clean buffer.";
  EXPECT_EQ(lines.TextsWith("[zel-dsp]"),
            (std::vector<std::string>{kAnnounced, kCleared, kCleared, kAnnounced}));
}

}  // namespace
}  // namespace mirava
