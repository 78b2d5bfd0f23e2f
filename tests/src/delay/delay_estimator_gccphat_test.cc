/*
 * Checks the GCC-PHAT delay estimator by feeding it a far end and a near end built from that far
 * end at known delays, then reading back the delay, stability, jitter and confidence it reports.
 * Echo makes the near end, from the fixture's speech or from seeded white noise. Where a test
 * moves the path, it first lets the estimator settle for three seconds and then watches frame by
 * frame. Two tests also read the estimator's fields directly, to compare its spectrum with a numpy
 * rendering and to time an adoption.
 */
#include "src/delay/delay_estimator_gccphat.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_log.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

// A frame is 320 samples, 20 ms at 16 kHz, so one millisecond is 16 samples.
constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = 320;

void DropLine(void*, int32_t, const char*) {}

// A near end that hears the far end through up to two paths whose delays
// (in samples) may change at |switch_at|: before it, |first| paths; from it
// on, |second| paths. A delay of 0 leaves a path out.
struct Paths {
  int32_t delay_a;
  int32_t delay_b;
};

// The switch goes by the near-end index, so a shorter second delay skips some far-end samples:
// with 4800 then 1600 and a switch at 48000, near[47999] reads far[43199] and near[48000] reads
// far[46400].
std::vector<int16_t> Echo(const std::vector<int16_t>& far,
                          Paths first,
                          Paths second,
                          size_t switch_at) {
  std::vector<int16_t> near(far.size(), 0);
  for (size_t i = 0; i < far.size(); ++i) {
    const Paths& paths = i < switch_at ? first : second;
    double value = 0.0;
    for (int32_t delay : {paths.delay_a, paths.delay_b}) {
      // Samples before the path's first arrival stay silent, and the test keeps the unsigned index
      // below from wrapping.
      if (delay > 0 && i >= static_cast<size_t>(delay))
        value += 0.4 * far[i - delay];
    }
    // Two paths at 0.4 sum to at most 0.8 of full scale, so the cast can't overflow; it drops the
    // fraction towards zero.
    near[i] = static_cast<int16_t>(value);
  }
  return near;
}

class DelayEstimatorGccPhatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delegate is process-wide state, so TearDown has to undo it.
    ZelSetLogDelegate(&DropLine, nullptr);
    const dsp_test::Samples speech = dsp_test::Speech(kRate);
    // Also keeps the modulo below from dividing by zero. Three seconds is the time the speech
    // tests give the estimator to settle, so that stretch holds no repeated speech.
    ASSERT_GT(speech.size(), static_cast<size_t>(kRate * 3));
    // Eight seconds of speech, repeated.
    far_.resize(kRate * 8);
    for (size_t i = 0; i < far_.size(); ++i)
      far_[i] = speech[i % speech.size()];
  }
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }

  std::vector<int16_t> far_;
};

TEST_F(DelayEstimatorGccPhatTest, AnInitialDelayHoldsUntilTheCorrelationProvesOtherwise) {
  ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
  ASSERT_NE(estimator, nullptr);
  ZelDelayEstimatorGccPhat_SetInitialDelay(estimator, 100.0f);
  // Silence carries no evidence, so one second of it must leave the initial delay standing and
  // report no change.
  const std::vector<int16_t> silence(kFrame, 0);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(ZelDelayEstimatorGccPhat_Process(estimator, silence.data(), silence.data(), kRate, 1,
                                               kFrame),
              0);
  float delay_ms = 0.0f;
  ZelDelayEstimatorGccPhat_GetDelayMs(estimator, &delay_ms);
  EXPECT_FLOAT_EQ(delay_ms, 100.0f);

  // 4800 samples are 300 ms. Both path sets are equal, so the switch index has no effect.
  const std::vector<int16_t> near = Echo(far_, {kRate * 3 / 10, 0}, {kRate * 3 / 10, 0}, 0);
  for (size_t at = 0; at + kFrame <= kRate * 3; at += kFrame)
    ZelDelayEstimatorGccPhat_Process(estimator, &far_[at], &near[at], kRate, 1, kFrame);
  ZelDelayEstimatorGccPhat_GetDelayMs(estimator, &delay_ms);
  int32_t stable = 0;
  ZelDelayEstimatorGccPhat_GetStableState(estimator, &stable);
  EXPECT_FLOAT_EQ(delay_ms, 300.0f);
  EXPECT_EQ(stable, 1);
  EXPECT_EQ(ZelDelayEstimatorGccPhat_GetJitterState(estimator), 0);
  float confidence = 0.0f;
  ZelDelayEstimatorGccPhat_GetConfidence(estimator, &confidence);
  EXPECT_GT(confidence, 0.12f);
  ZelDelayEstimatorGccPhat_Free(estimator);
}

// After a move of the echo to an earlier path the AI echo mode adopts it on
// less evidence than the plain rules.
TEST_F(DelayEstimatorGccPhatTest, AiEchoModeAdoptsAnEarlierPathSooner) {
  const size_t switch_at = kRate * 3;
  // The echo moves from 300 ms to 100 ms, an earlier arrival.
  const std::vector<int16_t> near = Echo(far_, {kRate * 3 / 10, 0}, {kRate / 10, 0}, switch_at);
  size_t frames_to_adopt[2] = {0, 0};
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("ai echo mode " + std::to_string(mode));
    ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
    ASSERT_NE(estimator, nullptr);
    ZelDelayEstimatorGccPhat_SetAiEchoMode(estimator, mode);
    float delay_ms = 0.0f;
    for (size_t at = 0; at + kFrame <= far_.size(); at += kFrame) {
      ZelDelayEstimatorGccPhat_Process(estimator, &far_[at], &near[at], kRate, 1, kFrame);
      // True for just one block, because 48000 is a whole number of frames (150). A switch_at that
      // is no multiple of kFrame would skip this check silently.
      if (at + kFrame == switch_at) {
        ZelDelayEstimatorGccPhat_GetDelayMs(estimator, &delay_ms);
        ASSERT_FLOAT_EQ(delay_ms, 300.0f);
      }
      ZelDelayEstimatorGccPhat_GetDelayMs(estimator, &delay_ms);
      // Exact comparison works since 1600 samples are exactly 100 ms. The count starts at one:
      // adoption in the first block after the move gives 1.
      if (at >= switch_at && delay_ms == 100.0f) {
        frames_to_adopt[mode] = (at - switch_at) / kFrame + 1;
        break;
      }
    }
    // Needed besides the comparison at the end: a mode 1 run that never adopts would leave its
    // count at 0, which would pass as the sooner one.
    EXPECT_FLOAT_EQ(delay_ms, 100.0f);
    ZelDelayEstimatorGccPhat_Free(estimator);
  }
  EXPECT_LT(frames_to_adopt[1], frames_to_adopt[0]);
}

TEST_F(DelayEstimatorGccPhatTest, ASecondPathOfEqualStrengthRaisesJitter) {
  const size_t switch_at = kRate * 3;
  const std::vector<int16_t> near =
      Echo(far_, {kRate / 10, 0}, {kRate / 10, kRate * 3 / 10}, switch_at);
  ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
  ASSERT_NE(estimator, nullptr);
  // Neither valid state nor the expected 0, so a check that never ran fails the test.
  int32_t jitter_before = -1;
  bool jitter_after = false;
  for (size_t at = 0; at + kFrame <= far_.size(); at += kFrame) {
    ZelDelayEstimatorGccPhat_Process(estimator, &far_[at], &near[at], kRate, 1, kFrame);
    if (at + kFrame == switch_at)
      jitter_before = ZelDelayEstimatorGccPhat_GetJitterState(estimator);
    // Latched: one frame with jitter after the second path appears is enough, even if the state
    // later falls back.
    if (at >= switch_at && ZelDelayEstimatorGccPhat_GetJitterState(estimator) == 1)
      jitter_after = true;
  }
  EXPECT_EQ(jitter_before, 0);
  EXPECT_TRUE(jitter_after);
  ZelDelayEstimatorGccPhat_Free(estimator);
}

// White noise at |rms|, so that every frame carries full evidence weight.
std::vector<int16_t> WhiteNoise(size_t count, double rms, uint32_t seed) {
  // The fixed seed repeats the same noise on each run. Values are clamped before the cast, as
  // converting an out-of-range double to int16_t is undefined.
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<int16_t> out(count);
  for (int16_t& value : out)
    value = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, normal(random))));
  return out;
}

// The smoothed cross spectrum after a few frames against numpy's rendering:
// the new cross spectrum weighs 0.7 and the previous smoothed one 0.3.
TEST_F(DelayEstimatorGccPhatTest, SmoothsTheCrossSpectrumAsNumpyDoes) {
  constexpr int kFrames = 4;
  const std::vector<int16_t> far = WhiteNoise(kFrames * kFrame, 3000.0, 7);
  // A lag of 37 samples is no multiple of the frame, so the echo crosses frame borders.
  const std::vector<int16_t> near = Echo(far, {37, 0}, {37, 0}, 0);
  ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
  ASSERT_NE(estimator, nullptr);
  for (int f = 0; f < kFrames; ++f)
    ZelDelayEstimatorGccPhat_Process(estimator, &far[f * kFrame], &near[f * kFrame], kRate, 1,
                                     kFrame);
  std::string input;
  for (size_t i = 0; i < far.size(); ++i)
    input += std::to_string(far[i]) + " " + std::to_string(near[i]) + "\n";
  // Keeps a sliding window of 12288 samples, zero at first with the newest at the end, and scales
  // both spectra by 1/n. Bins from 5762 up, about 7.5 kHz, are cleared. After four frames the
  // first one's cross spectrum still weighs 0.7 * 0.3^3, about 0.019.
  const std::string program =
      "import sys\nimport numpy as np\n"
      "v = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 2)\n"
      "n, frame, used = 12288, 320, 5762\n"
      "far_t = np.zeros(n); near_t = np.zeros(n); s = np.zeros(n // 2 + 1, complex)\n"
      "for f in range(len(v) // frame):\n"
      "    far_t = np.concatenate([far_t[frame:], v[f * frame:(f + 1) * frame, 0]])\n"
      "    near_t = np.concatenate([near_t[frame:], v[f * frame:(f + 1) * frame, 1]])\n"
      "    c = np.fft.rfft(near_t) / n * np.conj(np.fft.rfft(far_t) / n)\n"
      "    c[used:] = 0\n"
      "    s = 0.7 * c + 0.3 * s\n"
      "print(' '.join('%.9g %.9g' % (x.real, x.imag) for x in s))\n";
  std::istringstream values(test_support::RunPython(program, input));
  std::vector<double> expected_real(kZelGccPhatBins);
  std::vector<double> expected_imag(kZelGccPhatBins);
  double largest = 0.0;
  for (int32_t k = 0; k < kZelGccPhatBins; ++k) {
    ASSERT_TRUE(values >> expected_real[k] >> expected_imag[k]) << "bin " << k;
    largest = std::max(largest, std::hypot(expected_real[k], expected_imag[k]));
  }
  // An all-zero reference would leave nothing to compare and a tolerance of zero.
  ASSERT_GT(largest, 0.0);
  int32_t mismatches = 0;
  for (int32_t k = 0; k < kZelGccPhatBins; ++k) {
    const double error = std::hypot(estimator->smoothed_real[k] - expected_real[k],
                                    estimator->smoothed_imag[k] - expected_imag[k]);
    // The tolerance is relative to the largest bin, not to each bin, so weak bins aren't held to
    // their own tiny size. The counter rises for each bad bin, but just the first five are
    // printed.
    if (error > 1e-4 * largest && mismatches++ < 5)
      ADD_FAILURE() << "bin " << k << ": " << estimator->smoothed_real[k] << " "
                    << estimator->smoothed_imag[k] << " against " << expected_real[k] << " "
                    << expected_imag[k];
  }
  EXPECT_EQ(mismatches, 0);
  ZelDelayEstimatorGccPhat_Free(estimator);
}

// Once stable, a jump of the echo path is adopted as soon as the candidate
// has 15 frames of evidence and a saturated histogram bin: with full-weight
// frames, 14 frames after the new lag first wins the search. The search
// itself follows once the new path holds enough of the 768 ms window: 14
// frames with the smoothing's 0.7 on the new cross spectrum, 16 with the
// weights the other way round.
TEST_F(DelayEstimatorGccPhatTest, AdoptsADelayJumpAsSoonAsTheAcceptanceRuleAllows) {
  const size_t switch_at = kRate * 3;
  const std::vector<int16_t> far = WhiteNoise(kRate * 6, 2000.0, 11);
  // 180 ms, then 120 ms.
  const std::vector<int16_t> near = Echo(far, {2880, 0}, {1920, 0}, switch_at);
  ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
  ASSERT_NE(estimator, nullptr);
  int first_won = -1;
  int adopted = -1;
  for (size_t at = 0; at + kFrame <= far.size(); at += kFrame) {
    const int32_t changed =
        ZelDelayEstimatorGccPhat_Process(estimator, &far[at], &near[at], kRate, 1, kFrame);
    // The jump means something only from a settled start: exactly 2880 samples, and stable.
    if (at + kFrame == switch_at) {
      int32_t stable = 0;
      ZelDelayEstimatorGccPhat_GetStableState(estimator, &stable);
      ASSERT_EQ(stable, 1);
      ASSERT_EQ(estimator->delay, 2880);
    }
    if (at < switch_at)
      continue;
    const int frame = static_cast<int>((at - switch_at) / kFrame);
    // Within 80 samples, or 5 ms, of the new lag counts as a win. This runs before the adoption
    // check, so a win and an adoption in the same frame are both recorded.
    if (first_won < 0 && fabsf(estimator->candidate - 1920.0f) <= 80.0f)
      first_won = frame;
    // Changes before the jump were skipped above, so this is the first adoption after it. Stopping
    // here keeps the delay as adopted for the checks below.
    if (changed) {
      adopted = frame;
      break;
    }
  }
  printf("new lag wins the search %d frames after the jump, adopted after %d\n", first_won,
         adopted);
  ASSERT_GE(first_won, 0);
  EXPECT_EQ(estimator->delay, 1920);
  // Counting the winning frame itself this makes 15 frames: a first win in frame 13 means adoption
  // in frame 27.
  EXPECT_EQ(adopted - first_won, 14);
  EXPECT_LE(first_won, 14);
  ZelDelayEstimatorGccPhat_Free(estimator);
}

TEST_F(DelayEstimatorGccPhatTest, OversizedBlocksOddInitialDelaysAndNullHandles) {
  ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
  ASSERT_NE(estimator, nullptr);
  // 12289 samples at 16 kHz are one more than the window.
  EXPECT_EQ(ZelDelayEstimatorGccPhat_Process(estimator, far_.data(), far_.data(), kRate, 1, 12289),
            0);
  // Both calls return 0, so the sample count is what tells the refused block from the accepted
  // one. The refused block must not be taken in part.
  EXPECT_EQ(estimator->samples, 0);
  EXPECT_EQ(ZelDelayEstimatorGccPhat_Process(estimator, far_.data(), far_.data(), kRate, 1, 12288),
            0);
  EXPECT_EQ(estimator->samples, 12288);

  // Initial delays are whole samples; NaN means none, and an absurd value
  // is clamped rather than overflowing the sample count.
  struct Case {
    float delay_ms;
    float reported_ms;
  };
  // The cases share one estimator, so NaN has to replace the 29 ms set before it, not merely be
  // ignored. The clamp is one hour, 57.6 million samples, which fits an int32_t; 1e12 ms would be
  // 1.6e16 samples.
  const Case kCases[] = {{29.0f, 29.0f}, {NAN, 0.0f}, {-5.0f, 0.0f}, {1e12f, 3600000.0f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.delay_ms));
    ZelDelayEstimatorGccPhat_SetInitialDelay(estimator, c.delay_ms);
    // No case expects -1, so a getter that leaves its output untouched fails.
    float reported = -1.0f;
    ZelDelayEstimatorGccPhat_GetDelayMs(estimator, &reported);
    EXPECT_FLOAT_EQ(reported, c.reported_ms);
  }
  ZelDelayEstimatorGccPhat_Free(estimator);

  EXPECT_EQ(ZelDelayEstimatorGccPhat_GetJitterState(nullptr), -13);
  EXPECT_EQ(ZelDelayEstimatorGccPhat_Process(nullptr, far_.data(), far_.data(), kRate, 1, kFrame),
            0);
  // These three calls give nothing to compare; returning without a crash is the check.
  ZelDelayEstimatorGccPhat_Reset(nullptr, true);
  ZelDelayEstimatorGccPhat_SetInitialDelay(nullptr, 10.0f);
  ZelDelayEstimatorGccPhat_Free(nullptr);
}

}  // namespace
