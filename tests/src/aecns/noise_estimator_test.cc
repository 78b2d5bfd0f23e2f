// The minimum-statistics noise estimator: its level on stationary noise,
// under speech and across level steps; the start-up output in the input's
// scale; learning gated by voice and music; the big-stable-noise gate of
// type 1; the sub-window schedules; what a reset keeps.
#include "src/aecns/noise_estimator.h"

#include <math.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_log.h"
#include "tests/src/aecns/noise_test_spectra.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

// The tests feed synthetic noise, speech and tones through an analyser as power spectra and judge
// the estimator's output, either as a summed level in dB or bin by bin against a plain
// reimplementation. Estimators come from one factory that marks the signal as free of voice and
// music, so the gated types can learn unless a test says otherwise. An estimator carries its
// history from call to call, so the order of frames within a test is part of what is tested.
// Several tests also read counters straight from the estimator's struct and depend on when those
// change, not just on the output.
struct EstimatorDeleter {
  void operator()(ZelNoiseEstimator* e) const { ZelNoiseEstimator_Free(e); }
};
using EstimatorPtr = std::unique_ptr<ZelNoiseEstimator, EstimatorDeleter>;

// Pairs the geometry with the rate: 16000 gives 257 bins and a hop of 320 samples, 32000 gives 513
// bins and 640, so a frame is 20 ms in both cases. Any rate other than 16000 gets 513 bins.
EstimatorPtr MakeEstimator(int32_t rate, int32_t type) {
  const int32_t bins = rate == 16000 ? 257 : 513;
  EstimatorPtr e(ZelNoiseEstimator_Create(rate, bins, rate / 50));
  ZelNoiseEstimator_SetType(e.get(), type);
  // Zero voice and a music result of -1 let the quiet-frame count of the gated types run; tests of
  // the gate override these afterwards.
  ZelNoiseEstimator_SetVoiceProbability(e.get(), 0.0f);
  ZelNoiseEstimator_SetMusicResult(e.get(), -1.0f);
  return e;
}

double Sum(const std::vector<float>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0);
}

// Takes a ratio of powers, hence the factor 10: doubling the power gives 3 dB, a tenfold amplitude
// gives 20 dB.
double Db(double ratio) {
  return 10.0 * log10(ratio);
}

// Runs |samples| through the estimator frame by frame; answers the summed
// estimate of every frame.
std::vector<double> Track(ZelNoiseEstimator* e,
                          noise_test::Stft& stft,
                          const std::vector<float>& samples) {
  std::vector<float> out(stft.bins());
  std::vector<double> sums;
  // A remainder shorter than one frame is dropped. Nothing is reset here, so successive calls with
  // the same estimator continue one signal, which is how the level steps are built.
  for (size_t at = 0; at + stft.frame() <= samples.size(); at += stft.frame()) {
    stft.Analyze(samples.data() + at);
    ZelNoiseEstimator_Process(e, stft.power().data(), out.data());
    sums.push_back(Sum(out));
  }
  return sums;
}

// The mean summed power spectrum of |samples|: the true noise level.
double MeanPower(noise_test::Stft& stft, const std::vector<float>& samples) {
  // The samples must hold at least one whole frame, otherwise the division is zero by zero and the
  // result is NaN.
  double total = 0.0;
  int frames = 0;
  for (size_t at = 0; at + stft.frame() <= samples.size(); at += stft.frame(), ++frames) {
    stft.Analyze(samples.data() + at);
    total += Sum(stft.power());
  }
  return total / frames;
}

TEST(NoiseEstimatorTest, FindsTheLevelOfStationaryNoiseAndFollowsSteps) {
  // Types and their over-estimation factors; white noise at -40 dBFS for
  // ten seconds, then 10 dB more for twenty (a rise is learned only as the
  // older sub-window minima rotate out, and type 0, which learns only while
  // the power is within 1.6 times the minimum, needs about eighteen), then
  // 20 dB less for ten.
  struct Case {
    int32_t type;
    double over_estimate_db;
  };
  // In dB the factor 0.8 is about -0.97 and 1.4 about +1.46, and the estimate is expected to sit
  // off the true level by that much. Type 1 is left out because it withholds its estimate at first
  // and has its own test.
  const Case kCases[] = {{0, Db(0.8)}, {2, 0.0}, {3, Db(1.4)}, {4, Db(1.4)}};
  for (int32_t rate : {16000, 32000}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " type " + std::to_string(c.type));
      noise_test::Stft stft(rate);
      const std::vector<float> quiet = noise_test::WhiteNoise(10 * rate, 328.0f, 1);
      // 1037 / 328 and 328 / 103.7 are both about 3.16 in amplitude, which is 10 dB in power. Both
      // later levels are therefore compared with the quiet power, at +10 and -10 dB.
      const std::vector<float> loud = noise_test::WhiteNoise(20 * rate, 1037.0f, 2);
      const std::vector<float> quieter = noise_test::WhiteNoise(10 * rate, 103.7f, 3);
      // The true level is measured with an analyser of its own, so that the one feeding the
      // estimator sees just the frames that are tracked.
      noise_test::Stft reference(rate);
      const double quiet_power = MeanPower(reference, quiet);
      EstimatorPtr e = MakeEstimator(rate, c.type);
      const std::vector<double> a = Track(e.get(), stft, quiet);
      const std::vector<double> b = Track(e.get(), stft, loud);
      const std::vector<double> d = Track(e.get(), stft, quieter);
      const double expected_db = c.over_estimate_db;
      EXPECT_NEAR(Db(a.back() / quiet_power), expected_db, 1.5);
      EXPECT_NEAR(Db(b.back() / quiet_power), expected_db + 10.0, 1.5);
      EXPECT_NEAR(Db(d.back() / quiet_power), expected_db - 10.0, 1.5);
      // A drop is followed within one span of eight sub-windows.
      EXPECT_NEAR(Db(d[8 * 51] / quiet_power), expected_db - 10.0, 1.5);
    }
  }
}

TEST(NoiseEstimatorTest, SpeechDoesNotRaiseTheEstimate) {
  const dsp_test::Samples speech = dsp_test::Speech(16000);
  ASSERT_GT(speech.size(), 16000u);
  // Five seconds of noise alone, then the speech on top of the same noise up to the end of the
  // signal.
  const std::vector<float> noise = noise_test::WhiteNoise(speech.size() + 5 * 16000, 100.0f, 4);
  std::vector<float> noisy(noise);
  for (size_t i = 0; i < speech.size(); ++i)
    noisy[5 * 16000 + i] += speech[i];
  // These types do not gate learning by voice, and the voice probability stays at 0 even during
  // the speech, so the minimum tracking alone has to keep speech out of the estimate.
  for (int32_t type : {0, 3}) {
    SCOPED_TRACE(type);
    noise_test::Stft stft(16000);
    EstimatorPtr e = MakeEstimator(16000, type);
    const std::vector<double> sums = Track(e.get(), stft, noisy);
    // At 50 frames per second this is frame 249, the last one before the speech begins; the
    // highest later sum is measured against it.
    const double before = sums[5 * 50 - 1];
    double highest = 0.0;
    for (size_t f = 5 * 50; f < sums.size(); ++f)
      highest = std::max(highest, sums[f]);
    EXPECT_LT(Db(highest / before), 3.0);
  }
}

TEST(NoiseEstimatorTest, StartUpHandsOutTheRunningMaximumInTheInputScale) {
  // Quiet enough above bin 10 that the start-up lasts its 49 frames.
  noise_test::Stft stft(16000);
  const std::vector<float> noise = noise_test::WhiteNoise(60 * 320, 0.001f, 5);
  EstimatorPtr e = MakeEstimator(16000, 0);
  std::vector<float> running_max(257, 0.0f);
  std::vector<float> out(257);
  // Frames 0 to 48 belong to the start-up as long as too few of them are loud. The output must
  // equal the per-bin maximum so far, within one part in a million.
  for (int frame = 0; frame < 49; ++frame) {
    stft.Analyze(noise.data() + frame * 320);
    for (int k = 0; k < 257; ++k)
      running_max[k] = std::max(running_max[k], stft.power()[k]);
    ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
    for (int k = 0; k < 257; ++k)
      ASSERT_NEAR(out[k], running_max[k], 1e-6f * running_max[k]) << frame << " " << k;
  }
  // The count of loud frames is still zero, so the start-up ends here because its 49 frames have
  // passed and not because of loud input.
  EXPECT_EQ(e->startup_count, 0);
  // The tracked estimate that follows stays at the noise's level rather than
  // jumping by the squared FFT length.
  const double last_startup = Sum(out);
  for (int frame = 49; frame < 60; ++frame) {
    stft.Analyze(noise.data() + frame * 320);
    ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
  }
  // With 257 bins the squared FFT length is 512 * 512 = 262144, or about 54 dB, so a missing or
  // doubled scaling would far exceed the 10 dB allowed.
  EXPECT_LT(fabs(Db(Sum(out) / last_startup)), 10.0);

  // Types that gate learning, or have no over-estimate, hand out zeros.
  for (int32_t type : {2, -1}) {
    EstimatorPtr gated = MakeEstimator(16000, type);
    ZelNoiseEstimator_SetVoiceProbability(gated.get(), 0.0f);
    // Type 2 ignores its first ten quiet frames, so twenty frames are needed to reach its start-up
    // output at all; they also stay well inside the 49-frame limit.
    for (int frame = 0; frame < 20; ++frame) {
      stft.Analyze(noise.data() + frame * 320);
      ZelNoiseEstimator_Process(gated.get(), stft.power().data(), out.data());
    }
    // The buffer still holds a non-zero estimate from before, so a zero sum also shows that the
    // call wrote its output.
    EXPECT_EQ(Sum(out), 0.0) << type;
  }
}

TEST(NoiseEstimatorTest, GatedTypesLearnOnlyAfterElevenQuietFrames) {
  noise_test::Stft stft(16000);
  const std::vector<float> noise = noise_test::WhiteNoise(200 * 320, 300.0f, 6);
  EstimatorPtr e = MakeEstimator(16000, 2);
  std::vector<float> out(257);
  int frame = 0;
  auto step = [&] {
    // The noise is looped after 200 frames, so the lambda can be called more often than there are
    // samples for.
    stft.Analyze(noise.data() + (frame++ % 200) * 320);
    ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
  };
  for (int i = 0; i < 10; ++i)
    step();
  EXPECT_EQ(e->frame_count, 0);  // ten quiet frames: not yet
  step();
  EXPECT_EQ(e->frame_count, 1);
  // Enough learned frames to get past the start-up, during which type 2 hands out zeros. The check
  // for a positive sum below keeps the later comparison from passing on an all-zero estimate.
  for (int i = 0; i < 100; ++i)
    step();
  const std::vector<float> learned = out;
  ASSERT_GT(Sum(learned), 0.0);

  // Voice, or music, stops learning and the last estimate stays.
  struct Case {
    const char* name;
    float voice;
    float music;
  };
  // One condition is raised at a time, so each is shown to stop learning on its own.
  const Case kCases[] = {{"voice", 0.5f, -1.0f}, {"music", 0.0f, 1.0f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZelNoiseEstimator_SetVoiceProbability(e.get(), c.voice);
    ZelNoiseEstimator_SetMusicResult(e.get(), c.music);
    const int32_t frames_before = e->frame_count;
    const std::vector<float> before = out;
    for (int i = 0; i < 30; ++i)
      step();
    EXPECT_EQ(e->frame_count, frames_before);
    // Exact equality is intended: while learning is stopped the stored estimate is handed out
    // again, not recomputed.
    EXPECT_EQ(out, before);
    EXPECT_EQ(e->quiet_count, 0);
    ZelNoiseEstimator_SetVoiceProbability(e.get(), 0.0f);
    ZelNoiseEstimator_SetMusicResult(e.get(), -1.0f);
    // The interruption set the quiet count back to zero, so ten more quiet frames go by unlearned
    // and the eleventh adds exactly one to the frame count.
    for (int i = 0; i < 11; ++i)
      step();
    EXPECT_EQ(e->frame_count, frames_before + 1);
  }
}

// Holds the text as a std::string, so the entry does not depend on the logger's buffer once the
// callback has returned.
struct LogLine {
  int32_t event;
  std::string text;
};

// The context must be the address of a vector of LogLine, as registered with the delegate, because
// it is cast back without a check.
void CollectLine(void* context, int32_t event, const char* text) {
  static_cast<std::vector<LogLine>*>(context)->push_back({event, text});
}

TEST(NoiseEstimatorTest, TypeOneWithholdsTheEstimateUntilABigStableNoise) {
  std::vector<LogLine> lines;
  ZelSetLogDelegate(&CollectLine, &lines);
  noise_test::Stft stft(16000);
  const std::vector<float> noise = noise_test::WhiteNoise(100 * 320, 300.0f, 7);
  EstimatorPtr e = MakeEstimator(16000, 1);
  std::vector<float> out(257);
  int frame = 0;
  // The level is set before every frame because the gate judges it frame by frame. The returned
  // sum is exactly zero while the estimate is withheld.
  auto step = [&](float level_after_gain_db) {
    ZelNoiseEstimator_SetGainOffset(e.get(), level_after_gain_db);
    stft.Analyze(noise.data() + (frame++ % 100) * 320);
    ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
    return Sum(out);
  };
  // Levels outside (-40 dB, 0 dB) restart the count.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(step(-30.0f), 0.0);
  // The runs of 200 on either side would pass 250 together, so the zeros in the next run show that
  // one frame above the range restarted the count. The frame at -41 dB does the same for the lower
  // limit.
  EXPECT_EQ(step(1.0f), 0.0);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(step(-30.0f), 0.0);
  EXPECT_EQ(step(-41.0f), 0.0);
  for (int i = 0; i < 249; ++i)
    ASSERT_EQ(step(-30.0f), 0.0) << i;
  EXPECT_TRUE(lines.empty());
  // The estimate has to be there in the very frame that opens the gate, so learning must go on
  // while the output is withheld.
  EXPECT_GT(step(-30.0f), 0.0);  // the 250th in a row
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, kZelLogBigStableNoise);
  EXPECT_EQ(lines[0].text, "big stable noise detected. enbale denoise.");
  // Once detected, the estimate passes whatever the level, logged once.
  EXPECT_GT(step(5.0f), 0.0);
  EXPECT_GT(step(-30.0f), 0.0);
  EXPECT_EQ(lines.size(), 1u);
  // Until a reset.
  ZelNoiseEstimator_Reset(e.get());
  // The gate was open before the reset, so zeros at a level inside the range show that it closed
  // again.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(step(-30.0f), 0.0);
  ZelSetLogDelegate(nullptr, nullptr);

  // Other types never withhold their estimate.
  for (int32_t type : {0, 2, 3, 4}) {
    SCOPED_TRACE(type);
    e = MakeEstimator(16000, type);
    // Thirty frames also cover the slowest case, type 2: ten quiet frames are skipped, the next
    // four are start-up frames with zero output, and the fifteenth is the first one tracked.
    for (int i = 0; i < 30; ++i)
      step(-30.0f);
    EXPECT_GT(step(-30.0f), 0.0);
  }
}

TEST(NoiseEstimatorTest, SubWindowsGrowByTheTypesSchedule) {
  // Frames (counted from the first tracked frame) at which the sub-window
  // length changes: every eight sub-windows of L + 1 frames.
  struct Case {
    int32_t type;
    std::vector<int32_t> lengths;
  };
  const Case kCases[] = {
      {0, {30, 35, 50}}, {3, {10, 12, 15, 20, 25}}, {2, {15}}, {4, {10}}, {5, {0}}, {7, {50}},
  };
  noise_test::Stft stft(16000);
  const std::vector<float> noise = noise_test::WhiteNoise(100 * 320, 300.0f, 8);
  std::vector<float> out(257);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    EstimatorPtr e = MakeEstimator(16000, c.type);
    int frame = 0;
    auto step = [&] {
      stft.Analyze(noise.data() + (frame++ % 100) * 320);
      ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
    };
    // Loud start-up frames end the start-up; a reset keeps that.
    for (int i = 0; i < 20; ++i)
      step();
    // Five loud frames end the start-up for good. Since the reset keeps this count, the next
    // learned frame goes straight to tracking and the frame numbers below need no offset.
    EXPECT_EQ(e->startup_count, 5);
    ZelNoiseEstimator_Reset(e.get());
    EXPECT_EQ(e->startup_count, 5);
    EXPECT_EQ(e->subwindow_length, c.lengths[0]);
    std::vector<int32_t> seen = {e->subwindow_length};
    std::vector<int32_t> changed_at;
    int32_t expected_at = 0;
    std::vector<int32_t> expected_changes;
    for (size_t i = 0; i + 1 < c.lengths.size(); ++i) {
      // For type 0 the first change falls at 8 * 31 = 248 and the second at 248 + 8 * 36 = 536.
      // The extra frame per sub-window comes from a counter that runs from 0 up to and including
      // the length.
      expected_at += 8 * (c.lengths[i] + 1);
      expected_changes.push_back(expected_at);
    }
    // The longest schedule is through by frame 536, so the rest of the 1500 frames checks that the
    // last length stays. Types with a single length must show no change at all.
    for (int32_t tracked = 1; tracked <= 1500; ++tracked) {
      step();
      if (e->subwindow_length != seen.back()) {
        seen.push_back(e->subwindow_length);
        changed_at.push_back(tracked);
      }
    }
    EXPECT_EQ(seen, c.lengths);
    EXPECT_EQ(changed_at, expected_changes);
    // The same type again keeps the schedule where it is.
    ZelNoiseEstimator_SetType(e.get(), c.type);
    // Had the call restarted the schedule, type 0 would be back at 30 instead of 50.
    EXPECT_EQ(e->subwindow_length, c.lengths.back());
  }
}

TEST(NoiseEstimatorTest, ResetKeepsTheStartUpDoneAndLevelReadsTheEstimate) {
  noise_test::Stft stft(16000);
  const std::vector<float> noise = noise_test::WhiteNoise(400 * 320, 300.0f, 9);
  // 948.7 / 300 is a step of 10 dB. Type 3 uses sub-windows of at most 26 frames, so eight of them
  // last 208 frames and the old minima are gone well within 400.
  const std::vector<float> louder = noise_test::WhiteNoise(400 * 320, 948.7f, 10);
  EstimatorPtr e = MakeEstimator(16000, 3);
  Track(e.get(), stft, noise);
  const float level = ZelNoiseEstimator_GetNoiseLevel(e.get());
  Track(e.get(), stft, louder);
  // Both readings contain the type's over-estimate of 1.4, which cancels in the difference.
  EXPECT_NEAR(ZelNoiseEstimator_GetNoiseLevel(e.get()) - level, 10.0f, 1.0f);

  // After a reset the first frame goes to the tracking (no start-up
  // maximum), whose refined estimate starts from zero.
  ZelNoiseEstimator_Reset(e.get());
  std::vector<float> out(257);
  stft.Analyze(louder.data());
  ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
  // A start-up maximum would be at least the frame's own power. One tracking step from zero moves
  // at most 0.15 * 0.99 of the way and is then scaled by 1.4, about 0.21 of the smoothed power.
  EXPECT_LT(Sum(out), 0.5 * Sum(stft.power()));
  int32_t type = 0;
  ZelNoiseEstimator_GetType(e.get(), &type);
  EXPECT_EQ(type, 3);

  // Silence reads as the level floor.
  EstimatorPtr silent = MakeEstimator(16000, 3);
  const std::vector<float> zeros(257, 0.0f);
  ZelNoiseEstimator_Process(silent.get(), zeros.data(), out.data());
  EXPECT_EQ(ZelNoiseEstimator_GetNoiseLevel(silent.get()), kZelDbFloor);
}

// Steps 1 to 8 of the estimator written out from its description, one
// float operation at a time, for the types that never withhold the estimate
// (the start-up output divided by b, as the header's departure says).
class ReferenceEstimator {
 public:
  // A gate_mode of 1 holds learning back until more than ten quiet frames have passed and zeroes
  // the start-up output. absent_high is the ratio of power to minimum from which on nothing is
  // learned. The schedule must be non-empty and rising, because its first entry is read at
  // construction and growth looks for a larger successor.
  struct Constants {
    int gate_mode;
    float absent_high, over_estimate;
    std::vector<int> schedule;
  };
  // The bin edges are rounded to nearest: 257 * 200 / 16000 = 3.2 gives 3 and 257 * 600 / 16000 =
  // 9.6 gives 10. The minima start at 1e32, meaning none seen yet, so the first power stored
  // replaces them.
  ReferenceEstimator(int n, int rate, int hop, const Constants& constants)
      : n_(n),
        hop_(hop),
        low_bin_(static_cast<int>(static_cast<float>(n) * 200.0f / rate + 0.5f)),
        high_bin_(static_cast<int>(static_cast<float>(n) * 600.0f / rate + 0.5f)),
        c_(constants),
        length_(constants.schedule[0]),
        smoothed_(n, 0.0f),
        new_min_(n, 0),
        columns_(8, std::vector<float>(n, 1e32f)),
        noise_min_(n, 0.0f),
        ratio_(n, 1.0f),
        smoothed_noise_(n, 0.0f),
        output_(n, 0.0f) {}

  // One frame; answers the estimate and sets |level_db|.
  std::vector<float> Process(const std::vector<float>& power, float voice, float* level_db) {
    quiet_ = voice < 0.02f - 1e-5f ? quiet_ + 1 : 0;  // music_result -1
    // A gated frame skips learning altogether, so output_ and all the tracking state stay as the
    // last learned frame left them.
    if (!(c_.gate_mode == 1 && quiet_ <= 10))
      Learn(power);
    // Summed in float and in bin order, like the single-precision code it is compared with. A zero
    // sum is answered with the floor because its logarithm would be minus infinity.
    float sum = 0.0f;
    for (float v : output_)
      sum += v;
    *level_db = sum == 0.0f ? -90.3f : 20.0f * log10f(sqrtf(2048.0f * sum / hop_) / 32768.0f);
    return output_;
  }

 private:
  void Learn(const std::vector<float>& power) {
    // The work is done on powers scaled up by b, 262144 for 257 bins, and the absolute thresholds
    // below apply to that scale. Each output is divided by b again.
    const float b = 4.0f * (n_ - 1) * (n_ - 1);
    std::vector<float> p(n_);
    for (int k = 0; k < n_; ++k)
      p[k] = power[k] * b;
    const int f = frames_++;
    // f counts learned frames from zero, so the start-up covers at most 49 of them and ends sooner
    // at the fifth loud one.
    if (f <= 48 && startup_ <= 4) {
      if (high_bin_ < n_) {
        float sum = 0.0f;
        for (int k = high_bin_; k < n_; ++k)
          sum += p[k];
        if (sum > 100.0f)
          ++startup_;
      }
      // Checked again because the fifth loud frame must not return here: it falls through and is
      // already tracked.
      if (startup_ <= 4) {
        for (int k = 0; k < n_; ++k) {
          ratio_[k] = 1.0f;
          // The maxima are kept in the tracking state itself, so the recursive smoothing starts
          // from them and not from zero.
          smoothed_[k] = std::max(smoothed_[k], p[k]);
          noise_min_[k] = std::max(noise_min_[k], p[k]);
          output_[k] = c_.gate_mode == 0 && c_.over_estimate > 0.0f ? noise_min_[k] / b : 0.0f;
        }
        return;
      }
    }
    // Step 5.
    std::vector<float> t(n_);
    // The edge bins have one neighbour only, and their weights add up to 0.75 instead of 1.
    t[0] = 0.5f * p[0] + 0.25f * p[1];
    t[n_ - 1] = 0.5f * p[n_ - 1] + 0.25f * p[n_ - 2];
    for (int k = 1; k < n_ - 1; ++k)
      t[k] = 0.25f * p[k - 1] + 0.5f * p[k] + 0.25f * p[k + 1];
    float sum_t = 0.0f, sum_s = 0.0f;
    for (int k = low_bin_; k < n_; ++k) {
      sum_t += t[k];
      sum_s += smoothed_[k];
    }
    // Compares the smoothed power of the previous frame with the present one. Equal sums give c =
    // 1 and slow smoothing; a sum twice as large gives d = 1 and c = 0.5, which is raised to 0.7.
    // The lower bound on the divisor keeps silence from dividing by zero.
    const float d = sum_s / std::max(sum_t, 1073.7418f) - 1.0f;
    const float c = 1.0f / (1.0f + d * d);
    alpha_c_ = 0.7f * alpha_c_ + 0.3f * std::max(c, 0.7f);
    const float alpha = 0.98f * alpha_c_;
    for (int k = 0; k < n_; ++k) {
      const float r = ratio_[k] - 1.0f;
      // The ratio is still that of the previous frame. At a ratio of 1 the bin keeps the full
      // alpha; at 3, r is 2 and alpha is divided by 5, so 0.98 would become 0.196 and is held at
      // 0.3.
      const float alpha_k = std::max(alpha / (1.0f + r * r), 0.3f);
      smoothed_[k] = alpha_k * smoothed_[k] + (1.0f - alpha_k) * t[k];
    }
    // Step 6.
    const int w = subwindow_frame_;
    for (int k = 0; k < n_; ++k) {
      // Read before this frame is stored, so the closing branch has to take the minimum with the
      // new value once more.
      float lowest = columns_[0][k];
      for (int i = 1; i < 8; ++i)
        lowest = std::min(lowest, columns_[i][k]);
      const float h = 2.0f * smoothed_[k];
      const float g = columns_[column_][k];
      float in = g;
      // Written as a negation so that a NaN on either side also counts as a new minimum.
      if (!(g <= h)) {
        columns_[column_][k] = h;
        new_min_[k] = 1;
        in = h;
      }
      if (w >= length_) {
        lowest = std::min(lowest, in);
        // Lets a small rise through without waiting for the old minima to leave. With a lowest
        // value of 100, a sub-window minimum of 115 is taken, while 130 exceeds 1.2 times the
        // lowest and 100 stays. A closing frame that itself set the minimum does not qualify.
        const bool keep = new_min_[k] == 1 && h >= g && in < 1.2f * lowest && in > lowest;
        noise_min_[k] = keep ? in : lowest;
      } else if (w > 0) {
        // Inside a sub-window the noise minimum can only fall. The first frame is left out and
        // does not touch it here.
        noise_min_[k] = std::min(in, noise_min_[k]);
      }
    }
    if (w < length_) {
      subwindow_frame_ = w + 1;
    } else {
      subwindow_frame_ = 0;
      std::fill(new_min_.begin(), new_min_.end(), 0);
      // The eight columns form a ring. Clearing the next one forgets the minima of eight
      // sub-windows ago, which is what lets the estimate follow a lasting rise.
      column_ = (column_ + 1) % 8;
      std::fill(columns_[column_].begin(), columns_[column_].end(), 1e32f);
      // The length grows only after a full turn of the ring, one schedule entry at a time, and the
      // last entry finds no successor and stays.
      if (column_ == 0) {
        for (size_t i = 0; i + 1 < c_.schedule.size(); ++i) {
          if (c_.schedule[i] == length_ && c_.schedule[i + 1] > length_) {
            length_ = c_.schedule[i + 1];
            break;
          }
        }
      }
    }
    // Step 7.
    const float low = 0.8f;
    for (int k = 0; k < n_; ++k) {
      // Must come before the ratio, which divides by this minimum; the stored minima are twice the
      // smoothed power and may lie above it.
      noise_min_[k] = std::min(noise_min_[k], smoothed_[k]);
      ratio_[k] = std::clamp(smoothed_[k] / std::max(noise_min_[k], 1073.7418f), 0.01f, 100.0f);
      // Weights learning by how close the power is to its minimum. With absent_high at 1.6 a ratio
      // of 1 gives 0.75, and from 1.6 upwards the weight is 0 and the bin's noise stays as it is.
      const float g =
          std::clamp((c_.absent_high - ratio_[k]) / (c_.absent_high - low), 0.0f, 0.99f);
      smoothed_noise_[k] += 0.14999998f * g * (smoothed_[k] - smoothed_noise_[k]);
      // The over-estimate is applied to the output alone, so it does not build up in
      // smoothed_noise_ from frame to frame.
      output_[k] = smoothed_noise_[k] * c_.over_estimate / b;
    }
  }

  const int n_, hop_, low_bin_, high_bin_;
  const Constants c_;
  int length_;
  int quiet_ = 0, frames_ = 0, startup_ = 0, subwindow_frame_ = 0, column_ = 0;
  float alpha_c_ = 0.98f;
  std::vector<float> smoothed_;
  std::vector<int> new_min_;
  std::vector<std::vector<float>> columns_;
  std::vector<float> noise_min_, ratio_, smoothed_noise_, output_;
};

// Every output bin and the level, frame by frame, against the reference:
// a quiet start (the start-up maximum), then noise with a tone that comes
// and goes and a level step, for the ungated types 0 and 3 and the gated
// type 2 with voice in some frames.
TEST(NoiseEstimatorTest, EveryFrameFollowsTheDescribedSteps) {
  struct Case {
    int32_t type;
    ReferenceEstimator::Constants constants;
  };
  // Gate mode, upper ratio, over-estimate and schedule are written out by hand, so a change to a
  // type's constants in the estimator has to be repeated here and in the schedule and level tests.
  const Case kCases[] = {
      {0, {0, 1.6f, 0.8f, {30, 35, 50}}},
      {2, {1, 2.0f, 1.0f, {15}}},
      {3, {0, 2.4f, 1.4f, {10, 12, 15, 20, 25}}},
  };
  noise_test::Stft stft(16000);
  const std::vector<float> noise = noise_test::WhiteNoise(400 * 320, 300.0f, 21);
  std::vector<float> out(257);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    EstimatorPtr e = MakeEstimator(16000, c.type);
    ReferenceEstimator reference(257, 16000, 320, c.constants);
    for (int frame = 0; frame < 400; ++frame) {
      std::vector<float> samples(noise.begin() + frame * 320, noise.begin() + (frame + 1) * 320);
      const float gain = frame < 20 ? 0.01f : (frame < 250 ? 1.0f : 3.0f);
      for (int i = 0; i < 320; ++i) {
        samples[i] *= gain;
        // The tone sounds in frames 30 to 59, 90 to 119 and so on. Its phase comes from the
        // absolute sample index, so it runs on smoothly across frame borders.
        if ((frame / 30) % 2 == 1)
          samples[i] += 2000.0f * sinf(0.3f * (frame * 320 + i));
      }
      stft.Analyze(samples.data());
      // Frames 34 to 50 of every 51 count as voice. The 34 quiet frames in between exceed the ten
      // that type 2 skips, so it both stops and resumes learning.
      const float voice = (frame / 17) % 3 == 2 ? 0.9f : 0.0f;
      ZelNoiseEstimator_SetVoiceProbability(e.get(), voice);
      ZelNoiseEstimator_Process(e.get(), stft.power().data(), out.data());
      float level = 0.0f;
      const std::vector<float> want = reference.Process(stft.power(), voice, &level);
      // The tolerance is relative, so where the reference gives zero the output must be exactly
      // zero.
      for (int k = 0; k < 257; ++k)
        ASSERT_NEAR(out[k], want[k], 1e-5f * want[k]) << "frame " << frame << " bin " << k;
      ASSERT_NEAR(ZelNoiseEstimator_GetNoiseLevel(e.get()), level, 0.01f) << "frame " << frame;
    }
  }
}

TEST(NoiseEstimatorTest, RefusesBadGeometryAndIgnoresNull) {
  EXPECT_EQ(ZelNoiseEstimator_Create(16000, 514, 320), nullptr);
  EXPECT_EQ(ZelNoiseEstimator_Create(16000, 1, 320), nullptr);
  EXPECT_EQ(ZelNoiseEstimator_Create(0, 257, 320), nullptr);
  EXPECT_EQ(ZelNoiseEstimator_Create(16000, 257, 0), nullptr);
  EstimatorPtr e(ZelNoiseEstimator_Create(16000, 257, 320));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->low_bin, 3);
  EXPECT_EQ(e->high_bin, 10);
  // Rate and bins double together, so the bin spacing, and with it both edges, stays the same.
  EstimatorPtr wide(ZelNoiseEstimator_Create(32000, 513, 640));
  EXPECT_EQ(wide->low_bin, 3);
  EXPECT_EQ(wide->high_bin, 10);
  // A single float stands in for whole spectra, so the call with a null estimator must return
  // before it reads or writes a bin.
  float out = 1.0f;
  ZelNoiseEstimator_Process(nullptr, &out, &out);
  ZelNoiseEstimator_SetType(nullptr, 1);
  ZelNoiseEstimator_Reset(nullptr);
  ZelNoiseEstimator_SetVoiceProbability(nullptr, 1.0f);
  ZelNoiseEstimator_SetMusicResult(nullptr, 1.0f);
  ZelNoiseEstimator_SetGainOffset(nullptr, 1.0f);
  // 99 is a marker that must survive, since a null estimator leaves the caller's variable
  // untouched.
  int32_t type = 99;
  ZelNoiseEstimator_GetType(nullptr, &type);
  EXPECT_EQ(type, 99);
  EXPECT_EQ(ZelNoiseEstimator_GetNoiseLevel(nullptr), kZelDbFloor);
  ZelNoiseEstimator_Free(nullptr);
}

}  // namespace
