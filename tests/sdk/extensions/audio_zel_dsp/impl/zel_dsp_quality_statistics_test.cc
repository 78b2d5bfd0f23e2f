/*
 * Checks how audio frames and DSP status values become call quality figures: the level of one
 * frame in dBFS, the percentile of a bucketed histogram, and a summary of eight one-byte fields
 * packed into a 64-bit property. The last test feeds frames through Update and reads the result
 * from the shared audio properties, so its expected bytes depend on the exact number and order of
 * updates.
 */
#include "sdk/extensions/audio_zel_dsp/impl/zel_dsp_quality_statistics.h"

#include <stdint.h>

#include <math.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"
#include "src/zel_audio_enhance.h"

namespace mirava {
namespace {

// Sizes are in bytes, two per sample, and stereo samples are interleaved in pcm.
std::unique_ptr<AudioFrame> Frame(int32_t rate, int32_t channels, std::vector<int16_t> pcm) {
  auto frame = AudioFrame::AudioFramePcm(pcm.size() * 2, rate, channels);
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  return frame;
}

TEST(ZelDspQualityStatisticsTest, FrameLevelOfEachFormat) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    std::vector<int16_t> pcm;
    // 0.0 is full scale and also the answer for input that cannot be measured. Silence gives the
    // floor of -90. The stereo pairs (3276, -32767) and (32767, 0) each hold one full-scale
    // sample, hence 0.
    double level;
  };
  const std::vector<int16_t> square = {32767, -32767, 32767, -32767};
  const Case kCases[] = {
      {"digital silence", 16000, 1, std::vector<int16_t>(320, 0), -90.0},
      {"full-scale square", 48000, 1, square, 0.0},
      {"stereo takes the louder side", 48000, 2, {3276, -32767, 32767, 0}, 0.0},
      {"half scale", 16000, 1, {16384, -16384}, 20.0 * log10(16384.0 / 32767.0)},
      {"unsupported rate", 22050, 1, square, 0.0},
      {"three channels", 48000, 3, {1, 2, 3}, 0.0},
      {"no samples", 48000, 1, {}, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.level, FrameLevelDbfs(*Frame(c.rate, c.channels, c.pcm)), 1e-6);
  }
}

TEST(ZelDspQualityStatisticsTest, HistogramBucketsAndPercentile) {
  ValueHistogram histogram(100, -100, 0);
  for (int i = 0; i < 99; ++i)
    histogram.Add(-20);
  EXPECT_EQ(0, histogram.Percentile(0.95f));  // fewer than 100 values
  histogram.Add(-20);
  EXPECT_EQ(-20, histogram.Percentile(0.95f));
  // A fraction outside 0 to 1 gives 0, not the nearest bucket.
  EXPECT_EQ(0, histogram.Percentile(1.5f));
  EXPECT_EQ(0, histogram.Percentile(-0.5f));

  // Sixteen buckets of 1000 each. Values outside the range count in the end buckets, and a
  // percentile is the lower edge of its bucket, so 99999 comes back as 15000.
  ValueHistogram edges(16, 0, 16000);
  for (int i = 0; i < 50; ++i) {
    edges.Add(-5000);  // first bucket
    edges.Add(99999);  // last bucket
  }
  EXPECT_EQ(0, edges.Percentile(0.5f));
  EXPECT_EQ(15000, edges.Percentile(0.95f));
}

TEST(ZelDspQualityStatisticsTest, PublishesThePackedSummary) {
  std::shared_ptr<AudioIOProperties> properties = GetAudioIOProperties();
  // The statistics object is not handed the properties, so both sides use the same shared ones.
  // The preset value shows that Update overwrites it.
  properties->slot_18.Set(-1);
  auto statistics = std::make_shared<ZelDspQualityStatistics>();
  ZelDspStatus status = {};
  status.music_result = 1.0f;  // music only: byte 6 is 100
  status.noise_level[0] = -47.5f;
  status.bandwidth_hz[0] = 8000;
  AudioDeviceStatus device;
  const auto frame = Frame(16000, 1, std::vector<int16_t>(320, 3276));  // just below -20 dBFS
  // Stops one short of the 100 values a percentile needs, so the level byte is still 0 while the
  // music byte is already filled.
  for (int i = 0; i < 99; ++i)
    statistics->Update(*frame, status, device, true);
  uint64_t summary = static_cast<uint64_t>(properties->slot_18.GetOr(0));
  EXPECT_EQ(100u, (summary >> 48) & 0xff);
  EXPECT_EQ(0u, summary & 0xff);  // the level needs 100 frames
  EXPECT_EQ(0, properties->slot_20.GetOr(-1));

  // Echo on every frame from now on; DCCRN speech on the last one.
  status.echo_level_db[0] = -30.0f;
  statistics->Update(*frame, status, device, true);
  status.dccrn_speech_level[0] = -25.0f;
  status.dccrn_noise_level[0] = -60.0f;
  // Update number 101. Echo was present in the last two, and 2 * 100 / 101 = 1.98 is cut to 1 in
  // the echo byte.
  statistics->Update(*frame, status, device, true);
  summary = static_cast<uint64_t>(properties->slot_18.GetOr(0));
  EXPECT_EQ(50u, summary >> 56);                   // 1 speech of 2 DCCRN frames
  EXPECT_EQ(100u, (summary >> 48) & 0xff);         // music
  EXPECT_EQ(0u, (summary >> 40) & 0xff);           // the noise frame counted as speech
  EXPECT_EQ(1u, (summary >> 32) & 0xff);           // 2 echo frames of 101
  EXPECT_EQ(25u, (summary >> 24) & 0xff);          // |speech sum| / speech frames
  EXPECT_EQ(0u, (summary >> 16) & 0xff);           // no noise-only frame
  EXPECT_EQ(30u, (summary >> 8) & 0xff);           // |echo sum| / echo frames
  EXPECT_EQ(20u, summary & 0xff);                  // |95th percentile level|
  EXPECT_EQ(8000, properties->slot_20.GetOr(-1));  // non-VoIP bandwidth
  EXPECT_EQ(0, properties->slot_19.GetOr(-1));     // no VoIP frame
}

}  // namespace
}  // namespace mirava
