#include "audio/engine2/volume_adjuster.h"

#include <math.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/internal/volume_adjuster_impl.h"
#include "base/app_directory_table.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/statistics/status_center.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

using Samples = std::vector<int16_t>;

// A full-scale sine of |frequency| Hz, |seconds| long, on every channel.
Samples FullScaleSine(int32_t rate, int32_t channels, double frequency, double seconds) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  Samples samples(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t value =
        static_cast<int16_t>(lround(32767.0 * sin(2.0 * M_PI * frequency * i / rate)));
    for (int32_t c = 0; c < channels; ++c)
      samples[i * channels + c] = value;
  }
  return samples;
}

int32_t PeakOf(const int16_t* samples, size_t count) {
  int32_t peak = 0;
  for (size_t i = 0; i < count; ++i)
    peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i])));
  return peak;
}

TEST(VolumeAdjusterTest, VolumeToGainCurves) {
  struct Case {
    VolumeCurve curve;
    int32_t volume;
    int32_t gain;
  };
  const Case kCases[] = {
      {VolumeCurve::kDecibel, 150, 368536},                                        // +15 dB
      {VolumeCurve::kDecibel, 120, 130762},                                        // +6 dB
      {VolumeCurve::kDecibel, 100, 65536},    {VolumeCurve::kDecibel, 51, 12064},  // -14.7 dB
      {VolumeCurve::kDecibel, 50, 11654},                                          // -15 dB
      {VolumeCurve::kDecibel, 25, 3685},                                           // -25 dB
      {VolumeCurve::kDecibel, 0, 0},          {VolumeCurve::kDecibel, 151, 368536},
      {VolumeCurve::kLinear, 150, 6 * 65536}, {VolumeCurve::kLinear, 105, 98304},  // x1.5
      {VolumeCurve::kLinear, 100, 65536},     {VolumeCurve::kLinear, 50, 32768},
      {VolumeCurve::kLinear, -5, 0},
  };
  for (const Case& test : kCases) {
    EXPECT_EQ(VolumeToGainQ16(test.curve, test.volume), test.gain)
        << "volume " << test.volume << (test.curve == VolumeCurve::kLinear ? " linear" : " dB");
  }
}

TEST(VolumeAdjusterTest, UnityKeepsSamplesAndZeroMutesThem) {
  VolumeAdjusterImpl adjuster(VolumeCurve::kDecibel);
  const Samples input = {0, 1, -1, 32767, -32768, 12345, -54};
  Samples samples = input;
  const AudioFormat format{48000, 1, kAudioCodecPcm};
  EXPECT_EQ(adjuster.ProcessSamples(samples.size() * 2, samples.data(), format), 100);
  EXPECT_EQ(samples, input);

  adjuster.SetVolume(-5);
  EXPECT_EQ(adjuster.GetVolume(), 0);
  EXPECT_TRUE(adjuster.IsMuted());
  AudioFrame frame;
  frame.SetData(input.data(), input.size() * 2);
  frame.set_sample_rate(48000);
  frame.set_channels(1);
  frame.set_volume(12345);
  EXPECT_EQ(adjuster.ProcessFrame(&frame), 0);
  EXPECT_EQ(Samples(reinterpret_cast<const int16_t*>(frame.data()),
                    reinterpret_cast<const int16_t*>(frame.data()) + input.size()),
            Samples(input.size(), 0));
  EXPECT_EQ(frame.volume(), 0);

  adjuster.ResetVolume();
  EXPECT_EQ(adjuster.GetVolume(), 100);
  EXPECT_EQ(adjuster.ProcessSamples(0, samples.data(), format), 100);
  EXPECT_EQ(adjuster.ProcessSamples(14, nullptr, format), 100);
}

// The check: volume 150 on a full-scale sine never clips and settles
// at the limiter's -1.2 dBFS. Never clipping means more than staying below
// full scale: once settled, the output is the input sine scaled by the
// limiter's gain, without flattened tops from the gain stage. With the block
// gain computed in 32 bits the lowered gain was garbage for every boost; with
// a zero crossing missed where the tone passes through an exact 0 (1 kHz at
// 48 kHz), the unlowered gain clipped every block.
TEST(VolumeAdjusterTest, FullScaleSineAtVolume150NeverClips) {
  struct Case {
    VolumeCurve curve;
    int32_t rate;
    int32_t channels;
    double frequency;
  };
  const Case kCases[] = {
      {VolumeCurve::kDecibel, 48000, 1, 440.0},  {VolumeCurve::kDecibel, 48000, 2, 1000.0},
      {VolumeCurve::kDecibel, 16000, 1, 1000.0}, {VolumeCurve::kLinear, 16000, 1, 440.0},
      {VolumeCurve::kLinear, 44100, 2, 1000.0},
  };
  const double kSettledGain = pow(10.0, -1.2 / 20.0);
  for (const Case& test : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << test.frequency << " Hz at " << test.rate << " Hz x" << test.channels);
    VolumeAdjusterImpl adjuster(test.curve);
    adjuster.SetVolume(150);
    const Samples input = FullScaleSine(test.rate, test.channels, test.frequency, 0.5);
    Samples samples = input;
    const size_t block = static_cast<size_t>(test.rate / 100 * test.channels);  // 10 ms
    const AudioFormat format{test.rate, test.channels, kAudioCodecPcm};
    for (size_t begin = 0; begin + block <= samples.size(); begin += block) {
      SCOPED_TRACE(::testing::Message() << "block at " << begin);
      adjuster.ProcessSamples(block * 2, &samples[begin], format);
      const int32_t peak = PeakOf(&samples[begin], block);
      ASSERT_LT(peak, 32767);
      if (begin < block * 5)
        continue;
      EXPECT_NEAR(20.0 * log10(peak / 32768.0), -1.2, 0.1);
      double worst = 0.0;
      for (size_t i = begin; i < begin + block; ++i)
        worst = std::max(worst, fabs(samples[i] - kSettledGain * input[i]));
      // The limiter's gain breathes by about 0.1 dB between peaks.
      EXPECT_LT(worst, 400.0);
    }
  }
}

// Gain changes take effect per channel at its first zero crossing; a channel
// without one keeps the previous gain for the whole block.
TEST(VolumeAdjusterTest, GainChangesWaitForAZeroCrossingPerChannel) {
  VolumeAdjusterImpl adjuster(VolumeCurve::kDecibel);
  adjuster.SetVolume(150);
  const AudioFormat format{48000, 2, kAudioCodecPcm};
  // A full-scale block lowers the block gain to about unity.
  Samples loud = FullScaleSine(48000, 2, 1000.0, 0.01);
  adjuster.ProcessSamples(loud.size() * 2, loud.data(), format);

  // Quiet block (no lowering needed, gain +15 dB = x5.62): the left channel
  // crosses zero after 10 frames, the right one never does.
  Samples quiet(2 * 480);
  for (size_t i = 0; i < 480; ++i) {
    quiet[2 * i] = i < 10 ? 1000 : -1000;
    quiet[2 * i + 1] = 1000;
  }
  adjuster.ProcessSamples(quiet.size() * 2, quiet.data(), format);
  // The limiter's gain is releasing from about 0.87 toward 1 meanwhile.
  for (size_t i = 0; i < 480; ++i) {
    SCOPED_TRACE(i);
    if (i < 10) {
      EXPECT_GE(quiet[2 * i], 850);
      EXPECT_LE(quiet[2 * i], 1000);
    } else {
      EXPECT_GE(quiet[2 * i], -5623);
      EXPECT_LE(quiet[2 * i], -4700);
    }
    EXPECT_GE(quiet[2 * i + 1], 850);
    EXPECT_LE(quiet[2 * i + 1], 1000);
  }
}

class VolumeAdjusterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::AppDirectories directories;
    directories.files_dir = dir_.path().value();
    directories.cache_dir = dir_.Child("cache").value();
    base::AppDirectoryTable::GetInstance()->SetDirectories(directories);
    // Whatever earlier tests left is collected and dropped.
    StatusCenter::GetInstance()->CollectAndClear(0);
  }

  files_test::TempDir dir_;
};

TEST_F(VolumeAdjusterConfigTest, StrategyKeyChoosesTheCurve) {
  constexpr char kKey[] = "Mirava.Audio.common.volume.adjuster.strategy";
  struct Case {
    std::optional<int64_t> strategy;
    int16_t expected;  // 20000 at volume 50
  };
  const Case kCases[] = {
      {std::nullopt, 3556},  // decibel: 20000 * 11654 / 65536
      {1, 10000},            // linear: 20000 / 2
      {2, 3556},
  };
  for (const Case& test : kCases) {
    ConfigCenter::GetInstance()->SetInt(kKey, test.strategy, 0, std::nullopt);
    std::unique_ptr<VolumeAdjuster> adjuster = CreateVolumeAdjuster();
    adjuster->SetVolume(50);
    int16_t sample = 20000;
    adjuster->ProcessSamples(2, &sample, AudioFormat{16000, 1, kAudioCodecPcm});
    EXPECT_EQ(sample, test.expected);
  }
  ConfigCenter::GetInstance()->SetInt(kKey, std::nullopt, 0, std::nullopt);
}

TEST_F(VolumeAdjusterConfigTest, BoostVolumesCountPerRange) {
  VolumeAdjusterImpl adjuster(VolumeCurve::kDecibel);
  for (int32_t volume : {101, 101, 110, 111, 100, 141, 151, 150, 90, 130})
    adjuster.SetVolume(volume);
  adjuster.ResetVolume();
  EXPECT_EQ(adjuster.GetVolume(), 100);
  const StatusResult result = StatusCenter::GetInstance()->CollectAndClear(0);
  auto sum = [&result](StatusKey key) {
    auto found = result.values.find(key);
    return found == result.values.end() ? 0 : found->second;
  };
  // 101 once (the repeat changes nothing), 110; 111; 130; 141 and 150 once
  // (151 is clamped to 150, then 150 is no change).
  EXPECT_EQ(sum(11030), 2);
  EXPECT_EQ(sum(11031), 1);
  EXPECT_EQ(sum(11032), 1);
  EXPECT_EQ(sum(11033), 0);
  EXPECT_EQ(sum(11034), 2);
}

}  // namespace
}  // namespace mirava
