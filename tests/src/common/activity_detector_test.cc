#include "src/common/activity_detector.h"

#include <stdlib.h>

#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

struct DetectorDeleter {
  void operator()(ZelActivityDetector* detector) const { free(detector); }
};
using DetectorPtr = std::unique_ptr<ZelActivityDetector, DetectorDeleter>;

DetectorPtr MakeDetector() {
  DetectorPtr detector(ZelActivityDetector_Create());
  EXPECT_NE(detector, nullptr);
  return detector;
}

std::vector<float> Constant(int32_t count, float value) {
  return std::vector<float>(count, value);
}

int32_t Process(ZelActivityDetector* detector, const std::vector<float>& frame) {
  return ZelActivityDetector_Process(detector, frame.data(), static_cast<int32_t>(frame.size()));
}

void ExpectCreationEnvelopes(const ZelActivityDetector& detector) {
  EXPECT_EQ(detector.peak_envelope, 0.0f);
  EXPECT_EQ(detector.slow_envelope, 3276.7f);
  EXPECT_EQ(detector.floor, 3276.7f);
  EXPECT_EQ(detector.started, 0);
}

TEST(ZelActivityDetectorTest, DigitalSilenceNeverStartsIt) {
  DetectorPtr detector = MakeDetector();
  for (int frame = 0; frame < 200; ++frame)
    EXPECT_EQ(Process(detector.get(), Constant(160, 0.0f)), 0);
  ExpectCreationEnvelopes(*detector);
  EXPECT_EQ(ZelActivityDetector_Process(nullptr, nullptr, 160), 0);
}

// A frame starts the detector only when its largest (signed) sample reaches
// 1000 and its mean magnitude 200.
TEST(ZelActivityDetectorTest, StartsOnTheFirstStrongFrame) {
  struct Case {
    const char* name;
    float body;  // every sample but the last
    float last;  // the last sample
    bool starts;
  };
  // 159 body samples and one last sample: mean = (159 body + last) / 160.
  const Case kCases[] = {
      {"largest 999, mean 304", 300.0f, 999.0f, false},
      {"largest 1000, mean 205", 200.0f, 1000.0f, true},
      {"largest 1000, mean 199", 194.0f, 1000.0f, false},
      // The largest value is signed: a negative peak does not count.
      {"peak -1000, largest 300", 300.0f, -1000.0f, false},
      // The sum truncates after every sample: 159 x 194 + 1000 makes a mean
      // of 199, where the plain sum of 194.99 would make 200.02 and start.
      {"body 194.99 counts 194", 194.99f, 1000.0f, false},
      {"body 200.99 counts 200", 200.99f, 1000.0f, true},
      // A magnitude beyond 2^17 takes the step-by-step sum: 159 x 150 + 2^18.
      {"body 150, last 2^18", 150.0f, 262144.0f, true},
      {"body -150.5, last 2^18", -150.5f, 262144.0f, true},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    DetectorPtr detector = MakeDetector();
    std::vector<float> frame = Constant(160, test.body);
    frame.back() = test.last;
    EXPECT_EQ(Process(detector.get(), frame), 0);
    EXPECT_EQ(detector->started, test.starts ? 1 : 0);
    if (!test.starts) {
      ExpectCreationEnvelopes(*detector);
    } else if (test.last == 1000.0f) {
      EXPECT_EQ(detector->peak_envelope, 1000.0f);
    }
  }
}

// Frames of a stream built for counting: a steady background at 1500 in
// 6000-sample frames, against which 160-sample frames at 20000 stand out.
// The first background frame starts the detector. A background frame is
// inactive (its peak envelope settles below twice the floor within the
// first third of the frame); a burst frame is active and loud.
TEST(ZelActivityDetectorTest, LatchesAfterSixLoudFramesWithShortGaps) {
  struct Case {
    const char* name;
    const char* frames;  // B background, L burst
    int32_t answer;      // after the last frame
  };
  const Case kCases[] = {
      {"five bursts", "BLLLLL", 0},
      {"six bursts latch on the sixth", "BLLLLLL", 1},
      {"two inactive frames keep the loud count", "BLLLBBLLL", 1},
      {"a third inactive frame clears it", "BLLLBBBLLL", 0},
      {"the latch holds through background", "BLLLLLLBBBB", 1},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    DetectorPtr detector = MakeDetector();
    const std::string frames = test.frames;
    int32_t answer = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      const bool burst = frames[i] == 'L';
      answer = Process(detector.get(), burst ? Constant(160, 20000.0f) : Constant(6000, 1500.0f));
      // The premise of the case: each frame is classified as built.
      ASSERT_EQ(detector->frame_active, burst ? 1 : 0) << "frame " << i;
    }
    EXPECT_EQ(answer, test.answer);
  }
}

TEST(ZelActivityDetectorTest, ResetClearsTheLatchAndTheStart) {
  DetectorPtr detector = MakeDetector();
  Process(detector.get(), Constant(6000, 1500.0f));
  for (int i = 0; i < 6; ++i)
    Process(detector.get(), Constant(160, 20000.0f));
  ASSERT_EQ(detector->latched, 1);
  const int32_t above = detector->above;

  ZelActivityDetector_Reset(detector.get());
  ExpectCreationEnvelopes(*detector);
  EXPECT_EQ(detector->latched, 0);
  EXPECT_EQ(detector->loud_frames, 0);
  EXPECT_EQ(detector->above, above);  // the hysteresis state survives a reset
  EXPECT_EQ(Process(detector.get(), Constant(160, 20000.0f)), 0);
  ZelActivityDetector_Reset(nullptr);
}

// The detector against a numpy rendering of its formulas, sample by sample
// in single precision, on speech and noise; every frame's answer, decision
// and counts agree and the envelopes agree to float rounding.
// Samples without an integer value (NaN, infinities, magnitudes past the
// int range) count as 0: a frame of them alone is quiet, and a strong frame
// among them still starts the detector.
TEST(ZelActivityDetectorTest, SamplesWithoutAnIntegerValueCountAsZero) {
  const float kOdd[] = {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 3e9f, -1e30f};
  ZelActivityDetector* d = ZelActivityDetector_Create();
  ASSERT_NE(d, nullptr);
  std::vector<float> frame(160);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = kOdd[i % 5];
  EXPECT_EQ(ZelActivityDetector_Process(d, frame.data(), static_cast<int32_t>(frame.size())), 0);
  EXPECT_EQ(d->started, 0);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = i % 5 == 0 ? kOdd[i % 10 / 5] : (i % 2 ? 12000.f : -12000.f);
  ZelActivityDetector_Process(d, frame.data(), static_cast<int32_t>(frame.size()));
  EXPECT_EQ(d->started, 1);
  free(d);
}

TEST(ZelActivityDetectorTest, AgreesWithNumpyRenderingOnSpeechAndNoise) {
  const char* kReference = R"(
import sys
import numpy as np
f32 = np.float32
frame = 160
x = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32)
peak, slow, floor = f32(0), f32(3276.7), f32(3276.7)
decay, fall, rise = f32(0.999), f32(0.996101), f32(0.999908)
upper, lower, offset = f32(2.0), f32(1.414), f32(104.8544)
above = started = latched = loud = other = active_frame = 0
out = []
for start in range(0, len(x) - frame + 1, frame):
    block = x[start:start + frame]
    total = 0
    for v in block:
        total = int(float(total) + float(abs(v)))
    mean = total // frame
    largest = max(0, max(int(v) for v in block))
    quiet = mean < 200
    frame_peak = f32(0)
    if largest >= 1000 and not quiet:
        started = 1
    elif not started:
        out.append('0 0 0 0 0 %r %r %r' % (float(peak), float(slow), float(floor)))
        continue
    threshold = int(2.0 * frame * 0.333333333333)
    count = 0
    for v in block:
        a = f32(abs(v))
        peak = a if a >= peak else f32(f32(f32(peak - a) * decay) + a)
        slow = a if a >= slow else f32(a + f32(f32(slow - a) * fall))
        floor = f32(slow + f32(f32(floor - slow) * rise)) if slow >= floor else slow
        if peak > f32(f32(upper * floor) + offset):
            above = 1
            count += 1
        elif peak >= f32(f32(lower * floor) + offset):
            count += above
        else:
            above = 0
    if count > threshold:
        active_frame = 1
        if largest < 450 or quiet:
            other += 1
        else:
            loud += 1
            other = 0
    else:
        active_frame = 0
        if other >= 2:
            loud = 0
        other += 1
    if loud > 5:
        latched = 1
    out.append('%d %d %d %d %d %r %r %r' % (latched, active_frame, loud, other, started,
                                            float(peak), float(slow), float(floor)))
print('\n'.join(out))
)";
  const dsp_test::Samples speech = dsp_test::Speech(16000);
  ASSERT_GT(speech.size(), 32000u);
  // Two seconds of it.
  const std::vector<float> spoken(speech.begin(), speech.begin() + 32000);
  std::mt19937 random(7);
  std::normal_distribution<float> gaussian(0.0f, 3000.0f);
  struct Case {
    const char* name;
    std::vector<float> signal;
  };
  std::vector<Case> cases;
  cases.push_back({"speech", spoken});
  std::vector<float> quiet = spoken;
  for (float& sample : quiet)
    sample *= 0.08f;
  cases.push_back({"quiet speech", quiet});
  // Speech over a steady noise floor.
  std::vector<float> noisy = spoken;
  for (float& sample : noisy)
    sample = 0.5f * sample + 0.3f * gaussian(random);
  cases.push_back({"speech in noise", noisy});
  // Noise bursts of 200 ms every 600 ms, silence between.
  std::vector<float> bursts(28800, 0.0f);
  for (size_t i = 0; i < bursts.size(); ++i) {
    if (i % 9600 < 3200)
      bursts[i] = gaussian(random);
  }
  cases.push_back({"noise bursts", bursts});
  std::vector<float> steady(16000);
  for (float& sample : steady)
    sample = gaussian(random);
  cases.push_back({"steady noise", steady});

  constexpr int32_t kFrame = 160;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string input(reinterpret_cast<const char*>(test.signal.data()),
                            test.signal.size() * sizeof(float));
    std::istringstream expected(test_support::RunPython(kReference, input));
    DetectorPtr detector = MakeDetector();
    int32_t latched_frames = 0;
    for (size_t start = 0; start + kFrame <= test.signal.size(); start += kFrame) {
      SCOPED_TRACE("frame at " + std::to_string(start));
      const int32_t answer =
          ZelActivityDetector_Process(detector.get(), &test.signal[start], kFrame);
      int32_t latched, active, loud, other, started;
      float peak, slow, floor;
      ASSERT_TRUE(expected >> latched >> active >> loud >> other >> started >> peak >> slow >>
                  floor);
      ASSERT_EQ(answer, latched);
      ASSERT_EQ(detector->started, started);
      if (started) {
        ASSERT_EQ(detector->frame_active, active);
        ASSERT_EQ(detector->loud_frames, loud);
        ASSERT_EQ(detector->other_frames, other);
      }
      ASSERT_NEAR(detector->peak_envelope, peak, 1e-3f + 1e-5f * peak);
      ASSERT_NEAR(detector->slow_envelope, slow, 1e-3f + 1e-5f * slow);
      ASSERT_NEAR(detector->floor, floor, 1e-3f + 1e-5f * floor);
      latched_frames += answer;
    }
    printf("[ %s ] latched in %d of %zu frames\n", test.name, latched_frames,
           test.signal.size() / kFrame);
  }
}

}  // namespace
