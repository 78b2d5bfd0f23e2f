// The pitch and tempo effector over SoundTouch: durations and frequencies
// measured on the output.
#include "audio/engine2/effects_processing/audio_pitch_tempo_effector.h"

#include <stdint.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"

namespace mirava {
namespace {

using audio_test::FrameWith;
using audio_test::SamplesOf;

constexpr int32_t kRate = 48000;
constexpr int32_t kFrames20ms = kRate / 50;

// |count| stereo frames of a sine of |hz| starting at frame |first|.
std::vector<int16_t> Sine(double hz, int64_t first, int32_t count, double amplitude = 12000) {
  std::vector<int16_t> samples(static_cast<size_t>(count) * 2);
  for (int32_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(first + i) / kRate;
    const int16_t v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * t)));
    samples[i * 2] = v;
    samples[i * 2 + 1] = v;
  }
  return samples;
}

// Frequency of the left channel from its rising zero crossings.
double MeasuredHz(const std::vector<int16_t>& stereo) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = 2; i + 1 < stereo.size(); i += 2) {
    if (stereo[i - 2] < 0 && stereo[i] >= 0) {
      if (crossings == 0)
        first = i / 2;
      last = i / 2;
      ++crossings;
    }
  }
  if (crossings < 2)
    return 0;
  return (crossings - 1) * static_cast<double>(kRate) / static_cast<double>(last - first);
}

// Pushes |seconds| of a sine 20 ms at a time, reading every ready 20 ms
// frame; flushes at the end. Returns the output samples.
std::vector<int16_t> RunTempo(AudioPitchTempoEffector* effector, double hz, double seconds) {
  std::vector<int16_t> out;
  const int64_t total = static_cast<int64_t>(seconds * kRate);
  auto drain = [&] {
    while (std::unique_ptr<AudioFrame> frame = effector->ReadFrame20()) {
      const std::vector<int16_t> samples = SamplesOf(*frame);
      out.insert(out.end(), samples.begin(), samples.end());
    }
  };
  for (int64_t at = 0; at < total; at += kFrames20ms) {
    effector->PutFrame(*FrameWith(Sine(hz, at, kFrames20ms), kRate, 2));
    drain();
  }
  effector->Flush();
  drain();
  return out;
}

TEST(AudioPitchTempoEffectorTest, NeutralSettingsLeaveFramesAloneAndMakeNoEngine) {
  auto effector = CreatePitchTempoEffector();
  const std::vector<int16_t> input = Sine(440, 0, kFrames20ms);
  auto frame = FrameWith(input, kRate, 2);
  effector->ProcessInPlace(frame.get());
  EXPECT_EQ(SamplesOf(*frame), input);
  EXPECT_FALSE(effector->IsActive());
  EXPECT_EQ(effector->GetBufferedBytes(), 0);
  EXPECT_EQ(effector->ReadFrame20(), nullptr);
}

TEST(AudioPitchTempoEffectorTest, SettingsAreClamped) {
  struct Case {
    float speed;
    float same_as;  // the clamped value
  };
  const Case kCases[] = {{3.0f, 2.0f}, {0.1f, 0.25f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.speed);
    auto clamped = CreatePitchTempoEffector();
    auto reference = CreatePitchTempoEffector();
    clamped->SetSpeed(c.speed);
    reference->SetSpeed(c.same_as);
    EXPECT_EQ(RunTempo(clamped.get(), 440, 1.0), RunTempo(reference.get(), 440, 1.0));
  }
  auto low = CreatePitchTempoEffector();
  auto octave_down = CreatePitchTempoEffector();
  low->SetPitch(-2.0f);
  octave_down->SetPitch(-1.0f);
  std::vector<int16_t> a, b;
  for (int i = 0; i < 50; ++i) {
    auto x = FrameWith(Sine(880, i * kFrames20ms, kFrames20ms), kRate, 2);
    auto y = FrameWith(Sine(880, i * kFrames20ms, kFrames20ms), kRate, 2);
    low->ProcessInPlace(x.get());
    octave_down->ProcessInPlace(y.get());
    EXPECT_EQ(SamplesOf(*x), SamplesOf(*y));
  }
  EXPECT_TRUE(low->IsPitchActive());
  low->ResetAll();
  EXPECT_FALSE(low->IsActive());
}

TEST(AudioPitchTempoEffectorTest, TwelveSemitonesUpDoublesTheFrequency) {
  auto effector = CreatePitchTempoEffector();
  effector->SetPitch(12 / 12.0f);
  std::vector<int16_t> out;
  bool leading_silence = false;
  for (int i = 0; i < 100; ++i) {  // 2 s
    auto frame = FrameWith(Sine(440, i * kFrames20ms, kFrames20ms), kRate, 2);
    effector->ProcessInPlace(frame.get());
    ASSERT_EQ(frame->size(), static_cast<size_t>(kFrames20ms) * 4);  // same length
    const std::vector<int16_t> samples = SamplesOf(*frame);
    if (i == 0)
      leading_silence = samples[0] == 0 && samples[1] == 0;
    out.insert(out.end(), samples.begin(), samples.end());
  }
  EXPECT_TRUE(leading_silence);  // the engine's delay comes first
  const std::vector<int16_t> last_second(out.end() - kRate * 2, out.end());
  EXPECT_NEAR(MeasuredHz(last_second), 880.0, 880.0 * 0.01);
  EXPECT_TRUE(effector->IsActive());
}

TEST(AudioPitchTempoEffectorTest, TempoTwoHalvesTheDurationAndKeepsThePitch) {
  auto effector = CreatePitchTempoEffector();
  effector->SetSpeed(2.0f);
  const std::vector<int16_t> out = RunTempo(effector.get(), 440, 4.0);
  const double seconds = out.size() / 2.0 / kRate;
  EXPECT_NEAR(seconds, 2.0, 0.06);  // whole 20 ms reads, plus the flush padding
  const std::vector<int16_t> middle(out.begin() + kRate / 2 * 2, out.begin() + kRate * 3 / 2 * 2);
  EXPECT_NEAR(MeasuredHz(middle), 440.0, 440.0 * 0.01);
}

TEST(AudioPitchTempoEffectorTest, FortyMillisecondsAtSpeedTwoYieldAboutTwenty) {
  auto effector = CreatePitchTempoEffector();
  effector->SetSpeed(2.0f);
  int64_t at = 0;
  // Fill the engine (it holds a few sequences of 40 ms), draining as we go.
  for (; at < kRate / 2; at += kFrames20ms) {
    effector->PutFrame(*FrameWith(Sine(440, at, kFrames20ms), kRate, 2));
    while (effector->ReadFrame(10)) {
    }
  }
  int32_t produced = 0;
  for (int i = 0; i < 10; ++i) {  // 10 x 40 ms in, about 10 x 20 ms out
    const int32_t before = effector->GetBufferedBytes();
    effector->PutFrame(*FrameWith(Sine(440, at, kFrames20ms * 2), kRate, 2));
    at += kFrames20ms * 2;
    produced += effector->GetBufferedBytes() - before;
    while (effector->ReadFrame(10)) {  // room for the next push's output
    }
  }
  const int32_t twenty_ms_bytes = kFrames20ms * 4;
  EXPECT_NEAR(produced / 10.0, twenty_ms_bytes, twenty_ms_bytes * 0.25);
  effector->Reset();
  EXPECT_EQ(effector->GetBufferedBytes(), 0);
  EXPECT_EQ(effector->ReadFrame20(), nullptr);  // no engine after Reset
}

// Output beyond the 100 ms ring stays in the engine instead of being lost.
TEST(AudioPitchTempoEffectorTest, OutputBeyondTheRingIsKeptForLaterReads) {
  auto effector = CreatePitchTempoEffector();
  effector->SetSpeed(0.5f);
  for (int i = 0; i < 20; ++i)  // 400 ms in, about 800 ms out, no reads
    effector->PutFrame(*FrameWith(Sine(440, i * kFrames20ms, kFrames20ms), kRate, 2));
  EXPECT_LE(effector->GetBufferedBytes(), 19200);
  effector->Flush();
  int32_t frames = 0;
  while (std::unique_ptr<AudioFrame> out = effector->ReadFrame20())
    frames += out->samples_per_channel();
  EXPECT_GE(frames, kRate * 8 / 10 - kFrames20ms);  // all of it, flush padding on top
}

// Tempo from the decoding side and reads from the playout side at once.
TEST(AudioPitchTempoEffectorTest, PushAndReadFromTwoThreads) {
  auto effector = CreatePitchTempoEffector();
  effector->SetSpeed(1.5f);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      effector->PutFrame(*FrameWith(Sine(440, i * kFrames20ms, kFrames20ms), kRate, 2));
    written = true;
  });
  int reads = 0;
  for (int i = 0; !written || effector->GetBufferedBytes() >= kFrames20ms * 4; ++i) {
    if (effector->ReadFrame20())
      ++reads;
    effector->SetPitch(i % 2 ? 0.1f : 0.0f);
    effector->IsActive();
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace mirava
