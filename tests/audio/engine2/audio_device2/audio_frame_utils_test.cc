/*
 * Checks the helpers that change the channel layout of 16-bit audio and those that measure or mix
 * it. The channel routines read one frame and write another, and downmix and upmix are also run
 * with the same frame as both. Downmixing remembers earlier frames in an AntiPhaseDetector that
 * the caller owns, so each stream needs its own. The peak meter holds state as well, and is
 * updated on one thread while another takes its value.
 */
#include "audio/engine2/audio_device2/audio_frame_utils.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"

namespace mirava {
namespace {

using audio_test::FrameWith;
using audio_test::SamplesOf;

// 20 ms of 16 kHz stereo: a ramp on the left, |right_sign| times it on the
// right.
std::unique_ptr<AudioFrame> StereoFrame(int right_sign) {
  // The ramp runs from -2000 to 1900 and repeats every 40 samples, so its negation fits in
  // int16_t.
  std::vector<int16_t> samples;
  for (int i = 0; i < 320; ++i) {
    const int16_t value = static_cast<int16_t>((i % 40) * 100 - 2000);
    samples.push_back(value);
    samples.push_back(static_cast<int16_t>(right_sign * value));
  }
  return FrameWith(samples, 16000, 2);
}

TEST(AudioFrameUtilsTest, AntiPhaseStreamSwitchesToTheDifferenceAfterTwoSeconds) {
  AntiPhaseDetector detector;
  int frame_index = 0;
  // 100 frames of 20 ms cover 2000 ms; frame 101 is the first past it.
  for (; frame_index < 100; ++frame_index) {
    auto src = StereoFrame(-1);
    AudioFrame dst;
    DownmixStereoToMono(*src, &dst, &detector);
    EXPECT_EQ(1, dst.channels());
    EXPECT_EQ(src->size() / 2, dst.size());
    // (L + R) / 2 of exact opposites is silence.
    for (int16_t sample : SamplesOf(dst))
      ASSERT_EQ(0, sample) << frame_index;
  }
  // All 100 frames were counted as anti-phase, yet the silent output shows that the sum was still
  // in use.
  EXPECT_EQ(100, detector.anti_phase_frames);
  auto src = StereoFrame(-1);
  // Copied first, because the downmix below overwrites the same frame.
  const std::vector<int16_t> input = SamplesOf(*src);
  DownmixStereoToMono(*src, src.get(), &detector);  // in place
  EXPECT_TRUE(detector.use_difference);
  const std::vector<int16_t> output = SamplesOf(*src);
  ASSERT_EQ(320u, output.size());
  // With the right side equal to minus the left, half the difference gives the left signal back:
  // (-2000 - 2000) / 2 is -2000.
  for (size_t i = 0; i < output.size(); ++i)
    ASSERT_EQ((input[2 * i] - input[2 * i + 1]) / 2, output[i]);

  // An in-phase stream keeps the sum; no detector means the sum.
  AntiPhaseDetector in_phase;
  // Runs past the 101 frames after which the anti-phase stream switched.
  for (int i = 0; i < 102; ++i) {
    auto frame = StereoFrame(1);
    DownmixStereoToMono(*frame, frame.get(), &in_phase);
  }
  EXPECT_FALSE(in_phase.use_difference);
  auto odd = FrameWith({3, -4, -7, 2}, 16000, 2);
  AudioFrame mono;
  DownmixStereoToMono(*odd, &mono, nullptr);
  // (3 - 4) / 2 becomes 0 and (-7 + 2) / 2 becomes -2. An arithmetic shift would round down to -1
  // and -3.
  EXPECT_EQ((std::vector<int16_t>{0, -2}), SamplesOf(mono));  // truncated toward zero
}

TEST(AudioFrameUtilsTest, ChannelRoutines) {
  auto mono = FrameWith({1, -2, 3}, 8000, 1);
  mono->set_timestamp_ms(42);
  // The output is twice as long as the input and shares its frame, so no sample may be overwritten
  // before it has been read.
  UpmixMonoToStereo(*mono, mono.get());
  EXPECT_EQ((std::vector<int16_t>{1, 1, -2, -2, 3, 3}), SamplesOf(*mono));
  EXPECT_EQ(2, mono->channels());
  EXPECT_EQ(42, mono->timestamp_ms());

  auto stereo = FrameWith({10, 20, 30, 40}, 8000, 2);
  AudioFrame right;
  // The last argument picks the side: false takes the right channel, true the left.
  ExtractStereoChannel(*stereo, &right, false);
  EXPECT_EQ((std::vector<int16_t>{20, 40}), SamplesOf(right));
  AudioFrame left;
  ExtractStereoChannel(*stereo, &left, true);
  EXPECT_EQ((std::vector<int16_t>{10, 30}), SamplesOf(left));
  EXPECT_EQ(1, left.channels());

  auto three = FrameWith({1, 2, 4, -1, -2, -4}, 8000, 3);
  AudioFrame remixed;
  RemixChannels(*three, 3, &remixed, 2);
  // All input channels are averaged and the result goes to both outputs: 7 / 3 is cut to 2, and -7
  // / 3 to -2.
  EXPECT_EQ((std::vector<int16_t>{2, 2, -2, -2}), SamplesOf(remixed));
  EXPECT_EQ(2, remixed.channels());
  AudioFrame untouched;
  // A marker value: if it is still 5 after the call, the destination was not touched.
  untouched.set_channels(5);
  RemixChannels(*FrameWith({1, 2}, 8000, 2), 3, &untouched, 1);  // no whole input frame
  EXPECT_EQ(5, untouched.channels());
  EXPECT_EQ(0u, untouched.size());
}

TEST(AudioFrameUtilsTest, MixSaturatesAndCorrelationMeasuresPhase) {
  const int16_t src[] = {30000, -30000, 5, 1};
  int16_t dst[] = {10000, -10000, -7, 1};
  // The size is in bytes, so the fourth sample stays at 1 instead of becoming 2.
  MixSaturating(src, 6, dst);  // three samples
  EXPECT_EQ(32767, dst[0]);
  EXPECT_EQ(-32768, dst[1]);
  EXPECT_EQ(-2, dst[2]);
  EXPECT_EQ(1, dst[3]);
  MixSaturating(nullptr, 6, dst);
  MixSaturating(src, 0, dst);
  EXPECT_EQ(32767, dst[0]);

  const std::vector<int16_t> same = SamplesOf(*StereoFrame(1));
  const std::vector<int16_t> opposite = SamplesOf(*StereoFrame(-1));
  EXPECT_NEAR(1.0f, ChannelCorrelation(same.data(), same.size() * 2, 2), 1e-4);
  EXPECT_NEAR(-1.0f, ChannelCorrelation(opposite.data(), opposite.size() * 2, 2), 1e-4);
  // The result is 0 where there is nothing to compare: a single channel, 3 bytes where one stereo
  // pair needs 4, or no data.
  EXPECT_EQ(0.0f, ChannelCorrelation(same.data(), same.size() * 2, 1));
  EXPECT_EQ(0.0f, ChannelCorrelation(same.data(), 3, 2));
  EXPECT_EQ(0.0f, ChannelCorrelation(nullptr, 8, 2));
}

TEST(AudioFrameUtilsTest, VolumeLevelBreakpoints) {
  struct Case {
    int32_t amplitude;
    int32_t level;
  };
  // Up to 4000 the listed levels are the amplitude divided by 100 and cut, so 999 gives 9. Above
  // that the same gain in level takes a larger step in amplitude, and from 32000 to 32767 the
  // level stays at 100.
  const Case kCases[] = {{0, 0},      {999, 9},    {1000, 10},   {2000, 20},
                         {3000, 30},  {4000, 40},  {5000, 45},   {6000, 50},
                         {8000, 55},  {10000, 60}, {15000, 70},  {19000, 80},
                         {22000, 90}, {27000, 95}, {32000, 100}, {32767, 100}};
  for (const Case& c : kCases)
    EXPECT_EQ(c.level, AmplitudeToVolumeLevel(c.amplitude)) << c.amplitude;
}

TEST(AudioFrameUtilsTest, PeakMeterKeepsTheHighestUntilTaken) {
  const int16_t loud[] = {100, -32768, 5};
  const int16_t quiet[] = {-50, 60};
  // The magnitude of -32768 does not fit in int16_t, so the peak is held at 32767.
  EXPECT_EQ(32767, PeakOfSamples(loud, sizeof(loud)));
  EXPECT_EQ(0, PeakOfSamples(nullptr, 4));
  PeakLevelMeter meter;
  EXPECT_EQ(60, meter.Update(quiet, sizeof(quiet)));
  EXPECT_EQ(32767, meter.Update(loud, sizeof(loud)));
  // Update returns the peak of the block just passed, while the meter keeps the highest one.
  // TakePeak returns that and starts again from 0.
  EXPECT_EQ(60, meter.Update(quiet, sizeof(quiet)));
  EXPECT_EQ(32767, meter.TakePeak());
  EXPECT_EQ(0, meter.TakePeak());
  meter.Update(quiet, sizeof(quiet));
  meter.Reset();
  EXPECT_EQ(0, meter.TakePeak());

  // The audio thread updates while another takes: no peak is lost.
  std::vector<int16_t> ramp(1000);
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<int16_t>(i + 1);
  int16_t highest = 0;
  std::thread audio([&] {
    // Each update passes a single sample of 2 bytes, and the values rise from 1 to 1000.
    for (size_t i = 0; i < ramp.size(); ++i)
      meter.Update(&ramp[i], 2);
  });
  for (int i = 0; i < 1000; ++i) {
    const int16_t peak = meter.TakePeak();
    if (peak > highest)
      highest = peak;
  }
  audio.join();
  // Updates can still arrive after the loop's last take, so the meter is read once more after the
  // join. The 1000 must turn up either here or in the loop; a take that read and cleared in two
  // separate steps could lose it.
  const int16_t last = meter.TakePeak();
  EXPECT_EQ(1000, last > highest ? last : highest);
}

}  // namespace
}  // namespace mirava
