#include "sdk/extensions/audio_zel_dsp/impl/zel_capture_cache_buffer.h"

#include <memory>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

TEST(ZelCaptureCacheBufferTest, KeepsProcessedFramesUntilCleared) {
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
}

}  // namespace
}  // namespace mirava
