// Both delay estimators against known bulk delays of a speech echo,
// cross-checked with an independent GCC-PHAT in numpy over the same signals.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/delay/delay_aligner.h"
#include "src/delay/delay_estimator_afp.h"
#include "src/delay/delay_estimator_gccphat.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

using dsp_test::Samples;

constexpr double kHopMs = 64.0 * 1000.0 / 5536.0;

// Deterministic uniform noise in [-amplitude, amplitude].
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  double Next(double amplitude) {
    state_ = state_ * 1664525u + 1013904223u;
    return amplitude * (static_cast<double>(state_ >> 8) / 8388608.0 - 1.0);
  }

 private:
  uint32_t state_;
};

struct EchoPair {
  Samples far;
  Samples near;
};

// The far end is espeak-ng's speech, repeated to |seconds|; the near end
// hears it |delay_samples| later through a short echo path (direct sound
// and two weaker reflections), with quiet noise of its own.
EchoPair MakeEchoPair(const Samples& speech, int32_t rate, int32_t delay_samples, double seconds) {
  const size_t count = static_cast<size_t>(rate * seconds);
  const struct {
    int32_t offset;
    double gain;
  } kPath[] = {{0, 0.5}, {rate / 500, 0.2}, {rate / 200, -0.1}};
  Noise near_noise(4242);
  EchoPair pair;
  pair.far.resize(count);
  pair.near.resize(count);
  for (size_t i = 0; i < count; ++i)
    pair.far[i] = speech[i % speech.size()];
  for (size_t i = 0; i < count; ++i) {
    double echo = near_noise.Next(30.0);
    for (const auto& tap : kPath) {
      const int64_t source = static_cast<int64_t>(i) - delay_samples - tap.offset;
      if (source >= 0)
        echo += tap.gain * pair.far[static_cast<size_t>(source)];
    }
    pair.near[i] = static_cast<int16_t>(echo);
  }
  return pair;
}

// numpy's GCC-PHAT over the whole signals: the lag in ms of the largest
// whitened cross-correlation between 5 and 650 ms.
double NumpyGccPhatMs(const EchoPair& pair, int32_t rate) {
  std::string input(reinterpret_cast<const char*>(pair.far.data()), pair.far.size() * 2);
  input.append(reinterpret_cast<const char*>(pair.near.data()), pair.near.size() * 2);
  const std::string program =
      "import sys, numpy as np\n"
      "rate = " +
      std::to_string(rate) +
      "\n"
      "data = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64)\n"
      "far, near = data[:len(data) // 2], data[len(data) // 2:]\n"
      "n = 2 * len(far)\n"
      "cross = np.fft.rfft(near, n) * np.conj(np.fft.rfft(far, n))\n"
      "corr = np.fft.irfft(cross / np.maximum(np.abs(cross), 1e-9), n)\n"
      "lo, hi = int(rate * 0.005), int(rate * 0.65)\n"
      "print(1000.0 * (lo + int(np.argmax(corr[lo:hi]))) / rate)\n";
  return std::stod(test_support::RunPython(program, input));
}

struct Case {
  int32_t delay_ms;
  int32_t rate;
};

const Case kCases[] = {{20, 16000}, {57, 16000}, {120, 16000}, {300, 16000}, {600, 16000},
                       {20, 48000}, {57, 48000}, {120, 48000}, {300, 48000}, {600, 48000}};

TEST(DelayEstimationTest, KnownBulkDelaysAgreeWithNumpy) {
  const Samples speech_16k = dsp_test::Speech(16000);
  const Samples speech_48k = dsp_test::Speech(48000);
  ASSERT_GT(speech_16k.size(), 16000u * 3);
  ASSERT_GT(speech_48k.size(), 48000u * 3);
  for (const Case& c : kCases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay_ms) + " ms at " + std::to_string(c.rate) +
                 " Hz");
    const EchoPair pair = MakeEchoPair(c.rate == 16000 ? speech_16k : speech_48k, c.rate,
                                       c.rate / 1000 * c.delay_ms, 4.0);
    const double reference_ms = NumpyGccPhatMs(pair, c.rate);
    EXPECT_NEAR(reference_ms, c.delay_ms, 1.0);

    ZelDelayEstimatorGccPhat* gcc = ZelDelayEstimatorGccPhat_Create();
    ZelDelayEstimatorAfp* afp = ZelDelayEstimatorAfp_Create();
    ASSERT_NE(gcc, nullptr);
    ASSERT_NE(afp, nullptr);
    const int32_t frame = c.rate / 50;
    for (size_t at = 0; at + frame <= pair.far.size(); at += frame) {
      ZelDelayEstimatorGccPhat_Process(gcc, &pair.far[at], &pair.near[at], c.rate, 1, frame);
      ZelDelayEstimatorAfp_Process(afp, &pair.far[at], &pair.near[at], c.rate, 1, frame);
    }
    float gcc_ms = -1.0f;
    float afp_ms = -1.0f;
    int32_t gcc_stable = 0;
    int32_t afp_stable = 0;
    ZelDelayEstimatorGccPhat_GetDelayMs(gcc, &gcc_ms);
    ZelDelayEstimatorAfp_GetDelayMs(afp, &afp_ms);
    ZelDelayEstimatorGccPhat_GetStableState(gcc, &gcc_stable);
    ZelDelayEstimatorAfp_GetStableState(afp, &afp_stable);
    EXPECT_NEAR(gcc_ms, c.delay_ms, 2.0);
    EXPECT_NEAR(gcc_ms, reference_ms, 2.0);
    EXPECT_NEAR(afp_ms, c.delay_ms, kHopMs);
    EXPECT_EQ(gcc_stable, 1);
    EXPECT_EQ(afp_stable, 1);
    ZelDelayEstimatorGccPhat_Free(gcc);
    ZelDelayEstimatorAfp_Free(afp);
  }
}

// The aligner with either estimator on the same echo, as the DSP instance
// runs it: 48 kHz mono, each playout frame pushed before its capture frame.
// Both streams start with the first capture frame and the playout frame of
// its period, so the aligner sees the echo at its true delay, 120 ms.
TEST(DelayEstimationTest, TheAlignerHandsOverAReferenceThatLeadsTheEcho) {
  constexpr int32_t kDelay = 48 * 120;
  const Samples speech = dsp_test::Speech(48000);
  const EchoPair pair = MakeEchoPair(speech, 48000, kDelay, 4.0);
  for (int32_t use_fingerprint : {0, 1}) {
    SCOPED_TRACE(use_fingerprint ? "fingerprint" : "GCC-PHAT");
    ZelDelayAligner* aligner = ZelDelayAligner_Create(48000, 1, use_fingerprint);
    ASSERT_NE(aligner, nullptr);
    std::vector<int16_t> far_out(1920);
    int32_t rate = 0, channels = 0, frames = 0;
    size_t last_frame_start = 0;
    for (size_t at = 0; at + 960 <= pair.far.size(); at += 960) {
      ZelDelayAligner_PushFarEnd(aligner, &pair.far[at], 48000, 1, 960);
      ZelDelayAligner_Process(aligner, &pair.near[at], 48000, 1, 960, far_out.data(), &rate,
                              &channels, &frames);
      last_frame_start = at;
    }
    float delay_ms = 0.0f;
    int32_t stable = 0;
    ZelDelayAligner_GetDelayMs(aligner, &delay_ms);
    ZelDelayAligner_GetStableState(aligner, &stable);
    // 120 ms is 10.38 hops. The fingerprint estimator adopts the first lag
    // of a run of proposals within one hop of each other, so between whole
    // hops it can settle one hop below the nearest.
    EXPECT_NEAR(delay_ms, 120.0f, use_fingerprint ? 2 * kHopMs : 2.0);
    EXPECT_EQ(stable, 1);
    // Whole frames of the delay used for compensation (the fingerprint's
    // 15 ms less), one frame short.
    const int32_t delay =
        static_cast<int32_t>((use_fingerprint ? delay_ms - 15.0f : delay_ms) * 48000 * 0.001f);
    const int32_t compensation = aligner->compensation;
    EXPECT_EQ(compensation, delay - delay % 960 - 960);
    EXPECT_EQ(aligner->align_abnormal, 0);
    EXPECT_EQ(aligner->lack_play_data, 0);

    // The last reference is the playout from |compensation| before the end
    // of the newest playout frame. Its echo starts in the capture frame
    // |lead| samples later: never before the reference, at most three
    // frames after.
    const int64_t reference_start =
        static_cast<int64_t>(last_frame_start) + 960 - compensation - 960;
    ASSERT_GE(reference_start, 0);
    EXPECT_TRUE(
        std::equal(far_out.begin(), far_out.begin() + 960, pair.far.begin() + reference_start));
    const int64_t lead = reference_start - (static_cast<int64_t>(last_frame_start) - kDelay);
    EXPECT_GE(lead, 0);
    EXPECT_LE(lead, 3 * 960);
    ZelDelayAligner_Free(aligner);
  }
}

}  // namespace
