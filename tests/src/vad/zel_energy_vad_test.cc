// The sub-band energy detector: decisions, hangover, model bounds, and the
// band log energy against 10 log10 of the energy.
#include "src/vad/zel_energy_vad.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/vad/vad_test_util.h"
#include "tests/support/command_output.h"

namespace {

using vad_test::Samples;

struct VadDeleter {
  void operator()(ZelEnergyVad* vad) const { free(vad); }
};
using VadPtr = std::unique_ptr<ZelEnergyVad, VadDeleter>;

// A loud sustained vowel: speech in every 30 ms frame once it has begun.
const Samples& Vowel() {
  static const Samples vowel =
      dsp_test::RunPipeline("espeak-ng -v en -p 50 -s 60 --stdout 'ah' | sox -D -t wav - " +
                            dsp_test::RawFormat(16000, 1) + " - gain -n -3");
  return vowel;
}

// Feeds 30 ms frames of |signal| from |first| until the detector has said
// speech |run| times in a row; answers false when it never does.
bool FeedSpeechRun(ZelEnergyVad* vad, const Samples& signal, int run) {
  int in_a_row = 0;
  for (size_t start = 0; start + 480 <= signal.size(); start += 480) {
    in_a_row = ZelEnergyVad_Process(vad, signal.data() + start, 16000, 480) ? in_a_row + 1 : 0;
    if (in_a_row == run && vad->decision == 1)
      return true;
  }
  return false;
}

}  // namespace

TEST(ZelEnergyVadTest, AcceptsOnlyTenTwentyAndThirtyMilliseconds) {
  VadPtr vad(ZelEnergyVad_Create(1));
  const Samples zeros(1440, 0);
  struct Case {
    int32_t rate;
    int32_t length;
    int32_t expected;
  };
  const Case kCases[] = {
      {16000, 160, 0},
      {16000, 320, 0},
      {16000, 480, 0},
      {16000, 479, -1},
      {16000, 0, -1},
      {8000, 240, 0},
      {48000, 480, 0},
      {32000, 320, 0},
      // Taken as 16 kHz these would be 40 and 90 ms: more than a frame holds.
      {32000, 640, -1},
      {48000, 1440, -1},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::to_string(test.rate) + " Hz, " + std::to_string(test.length));
    EXPECT_EQ(ZelEnergyVad_Process(vad.get(), zeros.data(), test.rate, test.length), test.expected);
  }
}

TEST(ZelEnergyVadTest, SilenceLeavesTheModelsAlone) {
  VadPtr vad(ZelEnergyVad_Create(2));
  VadPtr fresh(ZelEnergyVad_Create(2));
  const Samples zeros(480, 0);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ZelEnergyVad_Process(vad.get(), zeros.data(), 16000, 480), 0);
  EXPECT_EQ(vad->frame_counter, 0);
  EXPECT_EQ(memcmp(vad->noise_means, fresh->noise_means, sizeof(vad->noise_means)), 0);
  EXPECT_EQ(memcmp(vad->speech_means, fresh->speech_means, sizeof(vad->speech_means)), 0);
  EXPECT_EQ(memcmp(vad->noise_stds, fresh->noise_stds, sizeof(vad->noise_stds)), 0);
  EXPECT_EQ(memcmp(vad->speech_stds, fresh->speech_stds, sizeof(vad->speech_stds)), 0);
  EXPECT_EQ(memcmp(vad->mean_value, fresh->mean_value, sizeof(vad->mean_value)), 0);
}

TEST(ZelEnergyVadTest, HangoverAfterShortAndLongSpeechRuns) {
  struct Case {
    int32_t mode;
    int run;             // speech frames fed before the silence
    int short_hangover;  // after at most 6 speech frames in a row
    int long_hangover;   // after more
  };
  const Case kCases[] = {
      {3, 1, 2, 3},  // mode 3, 30 ms frames
      {3, 7, 2, 3},
      {0, 1, 3, 5},  // mode 0
      {0, 7, 3, 5},
  };
  const Samples zeros(480, 0);
  for (const Case& test : kCases) {
    SCOPED_TRACE("mode " + std::to_string(test.mode) + ", run " + std::to_string(test.run));
    VadPtr vad(ZelEnergyVad_Create(test.mode));
    ASSERT_TRUE(FeedSpeechRun(vad.get(), Vowel(), test.run));
    // The band filters ring on into the silence for a frame or two.
    int run = test.run;
    int decision = 1;
    while (decision == 1) {
      ASSERT_EQ(ZelEnergyVad_Process(vad.get(), zeros.data(), 16000, 480), 1);
      decision = vad->decision;
      run += decision == 1;
      ASSERT_LT(run, test.run + 5);
    }
    const int hangover = run > 6 ? test.long_hangover : test.short_hangover;
    EXPECT_EQ(decision, 2 + hangover);
    for (int i = 1; i < hangover; ++i) {
      EXPECT_EQ(ZelEnergyVad_Process(vad.get(), zeros.data(), 16000, 480), 1) << i;
      EXPECT_EQ(vad->decision, 2 + hangover - i) << i;
    }
    EXPECT_EQ(ZelEnergyVad_Process(vad.get(), zeros.data(), 16000, 480), 0);
    EXPECT_EQ(vad->speech_run, 0);
    if (test.run == 7) {
      EXPECT_EQ(hangover, test.long_hangover);
    }
  }
}

TEST(ZelEnergyVadTest, ResetKeepsTheMode) {
  VadPtr vad(ZelEnergyVad_Create(3));
  FeedSpeechRun(vad.get(), Vowel(), 3);
  ZelEnergyVad_Reset(vad.get());
  VadPtr fresh(ZelEnergyVad_Create(3));
  EXPECT_EQ(memcmp(vad.get(), fresh.get(), sizeof(ZelEnergyVad)), 0);
  // Out of range: no thresholds, no hangover.
  VadPtr odd(ZelEnergyVad_Create(4));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(odd->individual_threshold[i], 0);
    EXPECT_EQ(odd->total_threshold[i], 0);
    EXPECT_EQ(odd->overhang_max_1[i], 0);
    EXPECT_EQ(odd->overhang_max_2[i], 0);
  }
}

TEST(ZelEnergyVadTest, NoiseMeansStayInTheirBoundsOnSpeechAndNoise) {
  // Speech, loud noise, faint noise and a loud tone, for every mode and
  // frame length.
  std::mt19937 random(21);
  std::normal_distribution<double> normal(0.0, 1.0);
  Samples signal = dsp_test::Speech(16000);
  for (double level : {12000.0, 30.0}) {
    for (int i = 0; i < 16000; ++i)
      signal.push_back(
          static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, level * normal(random)))));
  }
  const Samples tone = dsp_test::Tone(16000, 300.0, 16000, 32000.0);
  signal.insert(signal.end(), tone.begin(), tone.end());
  for (int32_t mode = 0; mode < 4; ++mode) {
    for (int32_t length : {160, 320, 480}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", length " + std::to_string(length));
      VadPtr vad(ZelEnergyVad_Create(mode));
      for (size_t start = 0; start + length <= signal.size(); start += length) {
        ASSERT_GE(ZelEnergyVad_Process(vad.get(), signal.data() + start, 16000, length), 0);
        for (int b = 0; b < 6; ++b) {
          for (int k = 0; k < 2; ++k) {
            const int16_t mean = vad->noise_means[b + 6 * k];
            ASSERT_GE(mean, (k + 5) * 128) << b << " " << k;
            ASSERT_LE(mean, (72 + k - b) * 128) << b << " " << k;
          }
        }
      }
    }
  }
}

// Every frame's decision, the four model arrays, the mean values and the
// tracked minima against the detector written out in Python integers from
// its description (energy_vad_reference.py), over speech, loud and faint
// noise, silence and a tone, for each frame length in another mode.
TEST(ZelEnergyVadTest, EveryFrameMatchesTheDescribedDetector) {
  std::mt19937 random(33);
  std::normal_distribution<double> normal(0.0, 1.0);
  const Samples speech = dsp_test::Speech(16000);
  Samples signal(speech.begin(), speech.begin() + std::min<size_t>(speech.size(), 48000));
  for (double level : {9000.0, 0.0, 40.0}) {
    for (int i = 0; i < 8000; ++i)
      signal.push_back(
          static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, level * normal(random)))));
  }
  signal.insert(signal.end(), speech.begin(),
                speech.begin() + std::min<size_t>(speech.size(), 16000));
  const Samples tone = dsp_test::Tone(8000, 300.0, 16000, 30000.0);
  signal.insert(signal.end(), tone.begin(), tone.end());
  const std::string bytes = dsp_test::ToBytes(signal);
  struct Case {
    int32_t mode;
    int32_t length;
  };
  for (const Case c : {Case{3, 480}, Case{0, 160}, Case{2, 320}, Case{1, 480}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", length " + std::to_string(c.length));
    int exit_code = -1;
    std::istringstream text(
        test_support::RunCommand(test_support::PythonPath() + " " ENERGY_VAD_REFERENCE_SCRIPT " " +
                                     std::to_string(c.mode) + " " + std::to_string(c.length),
                                 bytes, &exit_code));
    ASSERT_EQ(exit_code, 0);
    VadPtr vad(ZelEnergyVad_Create(c.mode));
    size_t frame = 0;
    int speech_frames = 0;
    for (std::string line; std::getline(text, line); ++frame) {
      ASSERT_LE((frame + 1) * c.length, signal.size());
      std::vector<int> want;
      std::istringstream numbers(line);
      for (int v; numbers >> v;)
        want.push_back(v);
      ASSERT_EQ(want.size(), 1u + 48 + 6 + 96);
      std::vector<int> got = {
          ZelEnergyVad_Process(vad.get(), signal.data() + frame * c.length, 16000, c.length)};
      for (const int16_t* a :
           {vad->noise_means, vad->speech_means, vad->noise_stds, vad->speech_stds})
        got.insert(got.end(), a, a + 12);
      got.insert(got.end(), vad->mean_value, vad->mean_value + 6);
      for (int b = 0; b < 6; ++b)
        got.insert(got.end(), vad->minimum_values[b], vad->minimum_values[b] + 16);
      ASSERT_EQ(got, want) << "frame " << frame;
      speech_frames += got[0];
    }
    EXPECT_EQ(frame, signal.size() / c.length);
    EXPECT_GT(speech_frames, 0);
    EXPECT_LT(speech_frames, static_cast<int>(frame));
  }
}

TEST(ZelEnergyVadTest, LogEnergyIsSixteenTimesTenLog10OfTheEnergy) {
  std::mt19937 random(4);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int32_t count : {15, 30, 60, 120}) {
    for (double amplitude : {1.0, 3.0, 40.0, 700.0, 9000.0, 32768.0}) {
      SCOPED_TRACE(std::to_string(count) + " samples at " + std::to_string(amplitude));
      std::vector<int16_t> x(count);
      double energy = 0.0;
      for (int16_t& v : x) {
        v = static_cast<int16_t>(sample(random) * amplitude / 32768.0);
        energy += static_cast<double>(v) * v;
      }
      int32_t total = 0;
      int16_t log_energy = 0;
      ZelEnergyVad_LogEnergy(x.data(), count, 176, &total, &log_energy);
      if (energy == 0.0) {
        EXPECT_EQ(log_energy, 176);
        EXPECT_EQ(total, 0);
        continue;
      }
      // The mantissa's logarithm is linear between powers of two (up to
      // 0.26 dB low) and small energies lose bits to the scaling.
      const double expected = 160.0 * log10(energy) + 176;
      EXPECT_LE(log_energy, expected + 1.0);
      EXPECT_GE(log_energy, expected - 6.0);
      EXPECT_GT(total, 0);
    }
  }
  int32_t total = 0;
  int16_t log_energy = 0;
  const int16_t zeros[30] = {};
  ZelEnergyVad_LogEnergy(zeros, 30, 368, &total, &log_energy);
  EXPECT_EQ(log_energy, 368);
  EXPECT_EQ(total, 0);
}
