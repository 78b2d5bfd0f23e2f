// The scratch effector. The input is a ramp whose left sample is the input
// frame's index, so each output sample shows where the effector read.
#include "audio/engine2/effects_processing/audio_scratch_effector.h"

#include <stdint.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::FrameWith;
using audio_test::SamplesOf;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlockFrames = kRate / 50;  // 20 ms

// |count| stereo frames: left = index, right = -index (indexes below 32768).
std::unique_ptr<AudioFrame> Ramp(int32_t first, int32_t count) {
  std::vector<int16_t> samples(static_cast<size_t>(count) * 2);
  for (int32_t i = 0; i < count; ++i) {
    samples[i * 2] = static_cast<int16_t>(first + i);
    samples[i * 2 + 1] = static_cast<int16_t>(-(first + i));
  }
  return FrameWith(samples, kRate, 2);
}

std::vector<int16_t> Left(const AudioFrame& frame) {
  const std::vector<int16_t> samples = SamplesOf(frame);
  std::vector<int16_t> left;
  for (size_t i = 0; i < samples.size(); i += 2)
    left.push_back(samples[i]);
  return left;
}

std::unique_ptr<AudioScratchEffector> Enabled() {
  auto effector = CreateScratchEffector();
  effector->SetEnabled(true);
  return effector;
}

TEST(AudioScratchEffectorTest, SteadySpeedOneCopiesTheInputExactly) {
  auto effector = Enabled();
  auto input = Ramp(0, kBlockFrames * 3);
  effector->PutFrame(*input);
  std::vector<int16_t> out;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<AudioFrame> frame = effector->ReadFrame20();
    ASSERT_NE(frame, nullptr);
    const std::vector<int16_t> samples = SamplesOf(*frame);
    out.insert(out.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(out, SamplesOf(*input));
  EXPECT_EQ(effector->ReadFrame20(), nullptr);  // no input left: nothing
}

TEST(AudioScratchEffectorTest, NothingWhileDisabledOrEmpty) {
  auto effector = CreateScratchEffector();
  EXPECT_FALSE(effector->IsEnabled());
  effector->PutFrame(*Ramp(0, kBlockFrames));
  EXPECT_EQ(effector->ReadFrame20(), nullptr);
  effector->SetEnabled(true);
  EXPECT_EQ(effector->ReadFrame20(), nullptr);  // no frame since the reset
  effector->PutFrame(*Ramp(0, kBlockFrames / 2));
  EXPECT_EQ(effector->ReadFrame20(), nullptr);  // not enough input
  effector->PutFrame(*Ramp(kBlockFrames / 2, kBlockFrames / 2));
  EXPECT_NE(effector->ReadFrame20(), nullptr);
  effector->PutFrame(*Ramp(0, kBlockFrames));
  effector->Restart();  // drops the input
  EXPECT_EQ(effector->ReadFrame20(), nullptr);
  effector->Disable();
  EXPECT_FALSE(effector->IsEnabled());
}

TEST(AudioScratchEffectorTest, OneToTwoRampsAndConsumesOneAndAHalfBlocks) {
  auto effector = Enabled();
  effector->PutFrame(*Ramp(0, kBlockFrames * 6));
  ASSERT_NE(effector->ReadFrame20(), nullptr);  // frames 0..959 at speed 1
  effector->SetScratchSpeed(2.0f);
  std::unique_ptr<AudioFrame> block = effector->ReadFrame20();
  ASSERT_NE(block, nullptr);
  const std::vector<int16_t> left = Left(*block);
  // Starts at the next input frame with a step of 1, ends with a step of
  // about 2, having read about 1.5 blocks of input.
  EXPECT_EQ(left.front(), kBlockFrames);
  EXPECT_NEAR(left[1] - left[0], 1, 1);
  EXPECT_NEAR(left[kBlockFrames - 1] - left[kBlockFrames - 2], 2, 1);
  EXPECT_NEAR(left.back() - kBlockFrames, 1.5 * kBlockFrames, 4);
  // Right channel follows the same positions.
  const std::vector<int16_t> samples = SamplesOf(*block);
  EXPECT_EQ(samples[2 * (kBlockFrames - 1) + 1], -samples[2 * (kBlockFrames - 1)]);
  // The next block runs at 2 throughout.
  std::unique_ptr<AudioFrame> next = effector->ReadFrame20();
  ASSERT_NE(next, nullptr);
  const std::vector<int16_t> fast = Left(*next);
  EXPECT_NEAR(fast.back() - fast.front(), 2 * (kBlockFrames - 1), 2);
}

TEST(AudioScratchEffectorTest, ReversalSlowsToStandstillAtTheMiddle) {
  auto effector = Enabled();
  effector->PutFrame(*Ramp(0, kBlockFrames * 6));
  ASSERT_NE(effector->ReadFrame20(), nullptr);
  effector->SetScratchSpeed(-1.0f);
  std::unique_ptr<AudioFrame> block = effector->ReadFrame20();
  ASSERT_NE(block, nullptr);
  const std::vector<int16_t> left = Left(*block);
  const int32_t half = kBlockFrames / 2;
  // Steps: about 1 at the start, about 0 around the middle, about 1 at the end.
  EXPECT_NEAR(left[1] - left[0], 1, 1);
  EXPECT_LE(left[half] - left[half - 2], 1);
  EXPECT_NEAR(left.back() - left[left.size() - 2], 1, 1);
  for (size_t i = 1; i < left.size(); ++i)
    ASSERT_GE(left[i], left[i - 1]) << i;  // always forward through the input
  // Each half covers about a quarter block of input (a ramp of 1 to 0).
  EXPECT_NEAR(left[half - 1] - left[0], half / 2.0, 4);
}

// Slow playback across window refills: the frame before a new window is the
// old window's last one, so the output never steps back.
TEST(AudioScratchEffectorTest, SlowSpeedIsSmoothAcrossWindows) {
  auto effector = Enabled();
  effector->PutFrame(*Ramp(0, kBlockFrames * 8));
  effector->SetScratchSpeed(0.5f);
  std::vector<int16_t> left;
  for (int i = 0; i < 8; ++i) {  // 8 blocks at 0.5 read 4 windows' worth
    std::unique_ptr<AudioFrame> block = effector->ReadFrame20();
    ASSERT_NE(block, nullptr) << i;
    const std::vector<int16_t> part = Left(*block);
    left.insert(left.end(), part.begin(), part.end());
    effector->SetScratchSpeed(0.5f);
  }
  for (size_t i = 1; i < left.size(); ++i) {
    ASSERT_GE(left[i] - left[i - 1], 0) << i;
    ASSERT_LE(left[i] - left[i - 1], 1) << i;
  }
  EXPECT_NEAR(left.back(), left.size() * 0.5, 480);  // the first block ramps from 1
}

TEST(AudioScratchEffectorTest, SpeedZeroHoldsThePosition) {
  auto effector = Enabled();
  effector->PutFrame(*Ramp(0, kBlockFrames * 4));
  ASSERT_NE(effector->ReadFrame20(), nullptr);
  effector->SetScratchSpeed(0.0f);
  ASSERT_NE(effector->ReadFrame20(), nullptr);  // ramps down to standstill
  effector->SetScratchSpeed(0.0f);
  std::unique_ptr<AudioFrame> held = effector->ReadFrame20();
  ASSERT_NE(held, nullptr);
  const std::vector<int16_t> left = Left(*held);
  EXPECT_EQ(left.front(), left.back());  // the same frame repeats
}

TEST(AudioScratchEffectorTest, SpeedIsIgnoredWhileDisabledAndClampedToTwelve) {
  auto effector = CreateScratchEffector();
  effector->SetScratchSpeed(5.0f);  // disabled: changes nothing
  effector->SetEnabled(true);
  effector->PutFrame(*Ramp(0, kBlockFrames));
  std::unique_ptr<AudioFrame> first = effector->ReadFrame20();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SamplesOf(*first), SamplesOf(*Ramp(0, kBlockFrames)));  // speed 1

  auto twenty = Enabled();
  auto twelve = Enabled();
  for (AudioScratchEffector* e : {twenty.get(), twelve.get()}) {
    e->PutFrame(*Ramp(0, 10000));
    ASSERT_NE(e->ReadFrame20(), nullptr);
  }
  twenty->SetScratchSpeed(20.0f);
  twelve->SetScratchSpeed(12.0f);
  std::unique_ptr<AudioFrame> a = twenty->ReadFrame20();
  std::unique_ptr<AudioFrame> b = twelve->ReadFrame20();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SamplesOf(*a), SamplesOf(*b));
}

TEST(AudioScratchEffectorTest, OverfullInputIsDroppedWithAWarning) {
  logger_test::HilogLines lines;
  auto effector = Enabled();
  effector->PutFrame(*Ramp(0, 15000));  // 60000 bytes into a 53760-byte ring
  EXPECT_EQ(lines.TextsWith("Drop frame. data size: 6240").size(), 1u);
  // A new format drops what was buffered.
  std::vector<int16_t> samples(441 * 2, 7);
  effector->PutFrame(*FrameWith(samples, 44100, 2));
  std::unique_ptr<AudioFrame> out = effector->ReadFrame(10);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->sample_rate(), 44100);
  EXPECT_EQ(SamplesOf(*out), samples);
}

// A block longer than a second is rendered when the ring holds its input:
// 1200 ms of 8 kHz stereo is 38400 bytes.
TEST(AudioScratchEffectorTest, BlocksLongerThanASecondAreRendered) {
  auto effector = Enabled();
  std::vector<int16_t> samples(8000 * 13 / 10 * 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i / 2 % 30000);
  effector->PutFrame(*FrameWith(samples, 8000, 2));
  std::unique_ptr<AudioFrame> out = effector->ReadFrame(1200);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->size(), 38400u);
  const std::vector<int16_t> played = SamplesOf(*out);
  EXPECT_EQ(played, std::vector<int16_t>(samples.begin(), samples.begin() + 19200));
}

TEST(AudioScratchEffectorTest, PushAndReadFromTwoThreads) {
  auto effector = Enabled();
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i)
      effector->PutFrame(*Ramp((i * kBlockFrames) % 30000, kBlockFrames));
  });
  for (int i = 0; i < 300; ++i) {
    effector->SetScratchSpeed(static_cast<float>((i % 7) - 3));
    effector->ReadFrame20();
  }
  writer.join();
}

}  // namespace
}  // namespace mirava
