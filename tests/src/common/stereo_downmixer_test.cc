#include "src/common/stereo_downmixer.h"

#include <math.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_log.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

using dsp_test::Samples;

struct DownmixerDeleter {
  void operator()(StereoDownmixer* downmixer) const { StereoDownmixer_Free(downmixer); }
};
using DownmixerPtr = std::unique_ptr<StereoDownmixer, DownmixerDeleter>;

constexpr int32_t kRate = 48000;
constexpr int32_t kCallFrames = 480;  // 10 ms

DownmixerPtr MakeDownmixer() {
  DownmixerPtr downmixer(StereoDownmixer_Create());
  EXPECT_NE(downmixer, nullptr);
  return downmixer;
}

Samples Interleave(const Samples& left, const Samples& right) {
  Samples stereo(left.size() * 2);
  for (size_t i = 0; i < left.size(); ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = right[i];
  }
  return stereo;
}

Samples Scaled(const Samples& samples, double gain) {
  Samples scaled(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    scaled[i] = static_cast<int16_t>(gain * samples[i]);
  return scaled;
}

// Runs |stereo| through in calls of kCallFrames; answers the mono output.
Samples Downmix(StereoDownmixer* downmixer, const Samples& stereo) {
  Samples mono(stereo.size() / 2);
  for (size_t done = 0; done + kCallFrames <= mono.size(); done += kCallFrames)
    StereoDownmixer_Process(downmixer, &stereo[2 * done], 2, kCallFrames, 1, &mono[done]);
  return mono;
}

// One call of each kind.
Samples InPhaseCall(int32_t offset = 0) {
  const Samples left = dsp_test::Tone(kCallFrames + offset, 1000.0, kRate, 8000.0);
  const Samples tail(left.begin() + offset, left.end());
  return Interleave(tail, tail);
}
Samples AntiPhaseCall() {
  const Samples left = dsp_test::Tone(kCallFrames, 1000.0, kRate, 8000.0);
  return Interleave(left, Scaled(left, -1.0));
}
// Uncorrelated channels at equal level: comparable but not anti-phase.
Samples UncorrelatedCall() {
  return Interleave(dsp_test::Tone(kCallFrames, 440.0, kRate, 8000.0),
                    dsp_test::Tone(kCallFrames, 1250.0, kRate, 8000.0));
}

int32_t Call(StereoDownmixer* downmixer, const Samples& stereo) {
  Samples mono(stereo.size() / 2);
  StereoDownmixer_Process(downmixer, stereo.data(), 2, static_cast<int32_t>(mono.size()), 1,
                          mono.data());
  return downmixer->mix_mode;
}

// Four switches: anti-phase, in-phase, anti-phase, in-phase. The fourth
// call already runs in kMixQuadrature.
void SwitchToQuadrature(StereoDownmixer* downmixer) {
  Call(downmixer, AntiPhaseCall());
  Call(downmixer, InPhaseCall());
  Call(downmixer, AntiPhaseCall());
  ASSERT_EQ(Call(downmixer, InPhaseCall()), kMixQuadrature);
}

double RmsDb(const Samples& samples, size_t from) {
  double sum = 0.0;
  for (size_t i = from; i < samples.size(); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return 10.0 * log10(sum / static_cast<double>(samples.size() - from));
}

// In-phase, anti-phase and one-sided stereo: the sample-exact mixes of the
// time-domain modes and the levels of the frequency-domain mode, which keeps
// in-phase and anti-phase content at the same level (-3 dB) and one side at
// half its level (-6 dB).
TEST(StereoDownmixerTest, MixesEachPhaseRelationAtItsLevel) {
  const Samples tone = dsp_test::Tone(kRate, 1000.0, kRate, 8000.0);
  const Samples silence(tone.size(), 0);
  struct Case {
    const char* name;
    Samples left;
    Samples right;
    int32_t mode;             // after the first call
    Samples time_domain_mix;  // expected output of that mode
    double quadrature_db;     // output level against the tone's
  };
  const Case kCases[] = {
      {"in phase", tone, tone, kMixAverage, tone, -3.01},
      // midDb is -100 dB, r is -1: the difference mix restores the tone.
      {"anti-phase", tone, Scaled(tone, -1.0), kMixDifference, tone, -3.01},
      // mid and side equal, r is 0: averaged, at half the level.
      {"left only", tone, silence, kMixAverage, Scaled(tone, 0.5), -6.02},
      {"right only", silence, tone, kMixAverage, Scaled(tone, 0.5), -6.02},
  };
  const double tone_db = RmsDb(tone, 0);
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    const Samples stereo = Interleave(test.left, test.right);
    DownmixerPtr downmixer = MakeDownmixer();
    EXPECT_EQ(Downmix(downmixer.get(), stereo), test.time_domain_mix);
    EXPECT_EQ(downmixer->mix_mode, test.mode);

    DownmixerPtr quadrature = MakeDownmixer();
    SwitchToQuadrature(quadrature.get());
    const Samples mixed = Downmix(quadrature.get(), stereo);
    // Past the transform's overlap and the tone's first calls.
    EXPECT_NEAR(RmsDb(mixed, 4 * kCallFrames) - tone_db, test.quadrature_db, 0.2);
    EXPECT_EQ(quadrature->mix_mode, kMixQuadrature);
  }
}

TEST(StereoDownmixerTest, HoldsTheDifferenceMixAfterAntiPhaseRuns) {
  struct Step {
    char call;  // I in phase, A anti-phase, U uncorrelated (comparable)
    int32_t repeat;
    int32_t mode;  // after the last repetition
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"one anti-phase call among in-phase calls",
       {{'I', 3, kMixAverage}, {'A', 1, kMixDifference}, {'I', 1, kMixAverage}}},
      {"three anti-phase calls hold for 99 comparable calls",
       {{'A', 3, kMixDifference}, {'U', 99, kMixDifference}, {'U', 1, kMixAverage}}},
      {"two anti-phase calls hold for 9",
       {{'A', 2, kMixDifference}, {'U', 9, kMixDifference}, {'U', 1, kMixAverage}}},
      {"an in-phase call ends the hold at once",
       {{'A', 3, kMixDifference}, {'U', 50, kMixDifference}, {'I', 1, kMixAverage}}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    DownmixerPtr downmixer = MakeDownmixer();
    int32_t step_index = 0;
    for (const Step& step : test.steps) {
      SCOPED_TRACE("step " + std::to_string(step_index++));
      const Samples call = step.call == 'I'
                               ? InPhaseCall()
                               : (step.call == 'A' ? AntiPhaseCall() : UncorrelatedCall());
      int32_t mode = -1;
      for (int32_t i = 0; i < step.repeat; ++i)
        mode = Call(downmixer.get(), call);
      EXPECT_EQ(mode, step.mode);
    }
  }
}

std::vector<std::string>* g_log_lines = nullptr;
void CollectLogLine(void*, int32_t event, const char* text) {
  if (g_log_lines && event == kZelLogPlain)
    g_log_lines->push_back(text);
}

TEST(StereoDownmixerTest, FourthSwitchMovesToQuadratureUntilReset) {
  std::vector<std::string> lines;
  g_log_lines = &lines;
  ZelSetLogDelegate(CollectLogLine, nullptr);
  DownmixerPtr downmixer = MakeDownmixer();
  SwitchToQuadrature(downmixer.get());
  // Anti-phase content no longer changes the mode.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Call(downmixer.get(), AntiPhaseCall()), kMixQuadrature);
  ZelSetLogDelegate(nullptr, nullptr);
  g_log_lines = nullptr;

  const std::vector<std::string> expected = {
      "StereoDownmixer: pts 20 ms, switch mix mode 0 -> 1",
      "StereoDownmixer: pts 40 ms, switch mix mode 1 -> 0",
      "StereoDownmixer: pts 60 ms, switch mix mode 0 -> 1",
      "StereoDownmixer: pts 80 ms, switch mix mode 1 -> 0",
      "StereoDownmixer: pts 80 ms, phase change too much, switch mix mode 0 -> 2",
  };
  EXPECT_EQ(lines, expected);

  StereoDownmixer_Reset(downmixer.get());
  EXPECT_EQ(downmixer->mix_mode, kMixAverage);
  EXPECT_EQ(downmixer->switch_count, 0);
  EXPECT_EQ(Call(downmixer.get(), AntiPhaseCall()), kMixDifference);
  StereoDownmixer_Reset(nullptr);
  StereoDownmixer_Free(nullptr);
}

// The frequency-domain mix against a numpy rendering of it: square-root
// Hann frames of 128 at a hop of 64, M = (R + jL) / 2 per bin (the
// imaginary parts of DC and Nyquist dropped by the inverse), overlap-add,
// truncation to 16 bits, and 32 zeros ahead of the first hop's output for
// calls of 480 frames (a delay of 96 samples in all).
TEST(StereoDownmixerTest, QuadratureMixMatchesNumpyRendering) {
  const char* kReference = R"(
import sys
import numpy as np
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64).reshape(-1, 2)
n, hop = 128, 64
i = np.arange(n)
w = np.where(i < hop, np.sqrt(0.5 - 0.5 * np.cos(np.pi * i / hop)),
             np.sqrt(0.5 - 0.5 * np.cos(np.pi * (n - i) / hop)))
left_frame, right_frame, overlap = np.zeros(n), np.zeros(n), np.zeros(n)
out = []
for start in range(0, len(x) - hop + 1, hop):
    left_frame = np.concatenate([left_frame[hop:], x[start:start + hop, 0]])
    right_frame = np.concatenate([right_frame[hop:], x[start:start + hop, 1]])
    spectrum_l = np.fft.rfft(w * left_frame) / n
    spectrum_r = np.fft.rfft(w * right_frame) / n
    mixed = 0.5 * (spectrum_r + 1j * spectrum_l)
    mixed[0] = mixed[0].real
    mixed[-1] = mixed[-1].real
    overlap += w * np.fft.irfft(mixed, n) * n
    out.extend(np.trunc(np.clip(overlap[:hop], -32768, 32767)).astype(int))
    overlap = np.concatenate([overlap[hop:], np.zeros(hop)])
out = [0] * 32 + out
print(' '.join(str(v) for v in out[:len(x)]))
)";
  // Speech on the left; on the right the speech in anti-phase with a tone,
  // so that every bin mixes two different spectra.
  const Samples speech = dsp_test::Speech(kRate);
  ASSERT_GT(speech.size(), static_cast<size_t>(150 * kCallFrames));
  // A second and a half of it.
  const size_t frames = 150 * kCallFrames;
  Samples left(speech.begin(), speech.begin() + frames);
  Samples right(frames);
  const Samples tone = dsp_test::Tone(static_cast<int32_t>(frames), 3100.0, kRate, 6000.0);
  for (size_t i = 0; i < frames; ++i)
    right[i] = static_cast<int16_t>(-left[i] / 2 + tone[i]);

  DownmixerPtr downmixer = MakeDownmixer();
  // The quadrature stream starts with the fourth switching call.
  Call(downmixer.get(), AntiPhaseCall());
  Call(downmixer.get(), InPhaseCall());
  Call(downmixer.get(), AntiPhaseCall());
  Samples stereo = InPhaseCall();
  const Samples content = Interleave(left, right);
  stereo.insert(stereo.end(), content.begin(), content.end());
  const Samples mixed = Downmix(downmixer.get(), stereo);
  ASSERT_EQ(downmixer->mix_mode, kMixQuadrature);

  std::istringstream expected(test_support::RunPython(kReference, dsp_test::ToBytes(stereo)));
  for (size_t i = 0; i < mixed.size(); ++i) {
    int32_t value = 0;
    ASSERT_TRUE(expected >> value) << i;
    if (i < 32) {
      ASSERT_EQ(mixed[i], 0) << i;
    }
    // Single-precision transforms against double precision: a value may
    // truncate to the neighbouring integer.
    ASSERT_NEAR(mixed[i], value, 1) << i;
  }
}

}  // namespace
