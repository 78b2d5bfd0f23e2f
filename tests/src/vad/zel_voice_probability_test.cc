// The voice-probability detector: its block rhythm, silence, rates and
// channel layouts, and its accuracy on speech in noise.
#include "src/vad/zel_voice_probability.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/vad/zel_energy_vad.h"
#include "src/vad/zel_gmm_voice_classifier.h"
#include "tests/src/vad/vad_test_util.h"

namespace {

using vad_test::Samples;

struct DetectorDeleter {
  void operator()(ZelVoiceProbability* d) const { ZelVoiceProbability_Free(d); }
};
using DetectorPtr = std::unique_ptr<ZelVoiceProbability, DetectorDeleter>;

DetectorPtr MakeDetector(int32_t mode) {
  DetectorPtr detector(ZelVoiceProbability_Create(mode));
  EXPECT_NE(detector, nullptr);
  return detector;
}

// Speech with pauses: two espeak-ng sentences with a second of digital
// silence before, between and after them, at 16 kHz.
const Samples& SpeechWithPauses() {
  static const Samples signal = [] {
    const Samples first = dsp_test::Speech(16000);
    const Samples second = dsp_test::RunPipeline(
        "espeak-ng -v en+f2 --stdout 'How much wood would a woodchuck chuck, if a woodchuck "
        "could chuck wood?' | sox -D -t wav - " +
        dsp_test::RawFormat(16000, 1) + " -");
    Samples all(16000, 0);
    all.insert(all.end(), first.begin(), first.end());
    all.insert(all.end(), 16000, 0);
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), 16000, 0);
    all.resize(all.size() / 480 * 480);
    return all;
  }();
  return signal;
}

// The detector's result after each 10 ms call over |signal| (16 kHz mono).
std::vector<float> RunCalls(ZelVoiceProbability* detector, const Samples& signal) {
  std::vector<float> results;
  for (size_t start = 0; start + 160 <= signal.size(); start += 160)
    results.push_back(ZelVoiceProbability_Process(detector, signal.data() + start, 16000, 1, 160));
  return results;
}

}  // namespace

TEST(ZelVoiceProbabilityTest, AResultEveryThirtyMilliseconds) {
  DetectorPtr detector = MakeDetector(1);
  const Samples& speech = SpeechWithPauses();
  const Samples voiced(speech.begin() + 16000 + 9600, speech.begin() + 16000 + 9600 + 4800);
  const std::vector<float> results = RunCalls(detector.get(), voiced);
  // Nothing until the first block is complete; then each value holds for
  // the next two calls.
  EXPECT_EQ(results[0], 1.0f);
  EXPECT_EQ(results[1], 1.0f);
  for (size_t i = 2; i < results.size(); i += 3) {
    EXPECT_GE(results[i], 0.0f) << i;
    EXPECT_LE(results[i], 0.99f) << i;
    if (i + 2 < results.size()) {
      EXPECT_EQ(results[i + 1], results[i]) << i;
      EXPECT_EQ(results[i + 2], results[i]) << i;
    }
  }
}

TEST(ZelVoiceProbabilityTest, SilenceGivesOnePercent) {
  struct Case {
    const char* name;
    size_t silent_from;  // within the 480-sample block
    size_t silent_to;
  };
  const Case kCases[] = {
      {"digital silence", 0, 480},
      {"one silent subframe", 160, 320},
  };
  const Samples& speech = SpeechWithPauses();
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    DetectorPtr detector = MakeDetector(1);
    Samples block(speech.begin() + 16000 + 9600, speech.begin() + 16000 + 9600 + 480);
    std::fill(block.begin() + test.silent_from, block.begin() + test.silent_to, 0);
    EXPECT_EQ(RunCalls(detector.get(), block)[2], 0.01f);
    // The silent block stays in place; the next call starts a new block,
    // and two calls later comes a real result again.
    const Samples voiced(speech.begin() + 16000 + 10080, speech.begin() + 16000 + 10080 + 480);
    const std::vector<float> next = RunCalls(detector.get(), voiced);
    EXPECT_EQ(next[0], 0.01f);
    EXPECT_EQ(next[1], 0.01f);
    EXPECT_EQ(detector->filled, 0);
  }
}

TEST(ZelVoiceProbabilityTest, EnergyDecisionBoundsTheResult) {
  DetectorPtr detector = MakeDetector(1);
  const Samples& speech = SpeechWithPauses();
  int with_speech = 0;
  int without = 0;
  for (size_t start = 0; start + 480 <= speech.size(); start += 480) {
    float result = 0.0f;
    for (int i = 0; i < 3; ++i)
      result = ZelVoiceProbability_Process(detector.get(), speech.data() + start + 160 * i, 16000,
                                           1, 160);
    if (result == 0.01f && detector->filled == 480)
      continue;  // a silent block
    ASSERT_GE(result, 0.0f);
    if (detector->energy_vad->decision > 0) {
      ++with_speech;
      EXPECT_GE(result, 0.0099f);
      EXPECT_LE(result, 0.99f);
    } else {
      ++without;
      EXPECT_LE(result, 0.5f);
    }
  }
  EXPECT_GT(with_speech, 20);
}

TEST(ZelVoiceProbabilityTest, RatesAndLayoutsGiveTheSameRhythm) {
  struct Case {
    int32_t rate;
    int32_t channels;
    int32_t frames;  // per call
  };
  // Ten ms per call; then calls of 30 ms and 1 s, taken 10 ms at a time.
  const Case kCases[] = {
      {48000, 2, 480}, {44100, 1, 441}, {11025, 2, 110},  {8000, 1, 80},
      {47999, 1, 479}, {16000, 2, 160}, {48000, 1, 1440}, {22050, 2, 22050},
  };
  const Samples& speech = SpeechWithPauses();
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::to_string(test.rate) + " Hz x " + std::to_string(test.channels) + ", " +
                 std::to_string(test.frames) + " frames");
    const Samples converted = dsp_test::RunPipeline(
        "sox -D " + dsp_test::RawFormat(16000, 1) + " - " +
            dsp_test::RawFormat(test.rate, test.channels) + " - remix " +
            (test.channels == 2 ? "1 1" : "1"),
        dsp_test::ToBytes(Samples(speech.begin() + 16000, speech.begin() + 16000 + 32000)));
    DetectorPtr detector = MakeDetector(1);
    const size_t step = static_cast<size_t>(test.frames) * test.channels;
    for (size_t start = 0; start + step <= converted.size(); start += step) {
      const float result = ZelVoiceProbability_Process(detector.get(), converted.data() + start,
                                                       test.rate, test.channels, test.frames);
      ASSERT_GE(result, 0.0f);
      ASSERT_LE(result, 1.0f);
    }
    // Two seconds are 66 blocks; the classifier sees three values from
    // every one that is not silent. (Rates that give 159 or 160 samples per
    // 10 ms used to drop every block before it was complete.)
    EXPECT_GE(detector->classifier->history->position, 3 * 50);
  }
}

TEST(ZelVoiceProbabilityTest, ResetReturnsToTheStart) {
  DetectorPtr detector = MakeDetector(3);
  RunCalls(detector.get(), SpeechWithPauses());
  EXPECT_NE(detector->classifier->prior, 0.3);
  ZelVoiceProbability_Reset(detector.get());
  EXPECT_EQ(detector->probability, 1.0f);
  EXPECT_EQ(detector->filled, 0);
  EXPECT_EQ(detector->classifier->prior, 0.3);
  EXPECT_EQ(detector->energy_vad->total_threshold[2], 1100);
  const std::vector<float> again = RunCalls(detector.get(), Samples(320, 1000));
  EXPECT_EQ(again[1], 1.0f);
  ZelVoiceProbability_Free(nullptr);
  ZelVoiceProbability_Reset(nullptr);
}

// Speech with pauses in white and pink noise from sox: each 30 ms block's
// decision (probability above 0.5) against a label from the clean signal
// (speech when the block's energy is within 30 dB of the loudest block's).
TEST(ZelVoiceProbabilityTest, AccuracyInNoise) {
  struct Case {
    const char* noise;  // sox synth type; null for the clean signal
    double snr_db;      // over the labelled speech blocks
    double floor;       // accuracy the detector must reach
  };
  // The detector keys on voicing: unvoiced and faint speech counts as
  // missed, pauses are almost never taken for speech. Measured: clean 0.75;
  // white 0.71, 0.59, 0.52; pink 0.71, 0.65, 0.54 at 20, 10, 5 dB.
  const Case kCases[] = {
      {nullptr, 0.0, 0.70},      {"whitenoise", 20.0, 0.66}, {"whitenoise", 10.0, 0.54},
      {"whitenoise", 5.0, 0.47}, {"pinknoise", 20.0, 0.66},  {"pinknoise", 10.0, 0.60},
      {"pinknoise", 5.0, 0.49},
  };
  const Samples& clean = SpeechWithPauses();
  const size_t blocks = clean.size() / 480;
  std::vector<double> energy(blocks, 0.0);
  double loudest = 0.0;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t n = 0; n < 480; ++n)
      energy[b] += static_cast<double>(clean[480 * b + n]) * clean[480 * b + n];
    loudest = std::max(loudest, energy[b]);
  }
  std::vector<bool> label(blocks);
  double speech_power = 0.0;
  size_t speech_blocks = 0;
  for (size_t b = 0; b < blocks; ++b) {
    label[b] = energy[b] > loudest * 1e-3;
    if (label[b]) {
      speech_power += energy[b] / 480;
      ++speech_blocks;
    }
  }
  speech_power /= speech_blocks;

  for (const Case& test : kCases) {
    const std::string name = test.noise ? test.noise : "clean";
    SCOPED_TRACE(name + " at " + std::to_string(test.snr_db) + " dB");
    const Samples noise =
        test.noise
            ? dsp_test::RunPipeline("sox -R -n " + dsp_test::RawFormat(16000, 1) + " - synth " +
                                    std::to_string(clean.size() / 16000.0 + 1.0) + " " +
                                    test.noise + " vol 0.25")
            : Samples(clean.size(), 1);
    ASSERT_GE(noise.size(), clean.size());
    double noise_power = 0.0;
    for (size_t n = 0; n < clean.size(); ++n)
      noise_power += static_cast<double>(noise[n]) * noise[n];
    noise_power /= clean.size();
    const double gain =
        test.noise ? sqrt(speech_power / noise_power / pow(10.0, test.snr_db / 10.0)) : 0.0;
    Samples noisy(clean.size());
    for (size_t n = 0; n < clean.size(); ++n)
      noisy[n] =
          static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, clean[n] + gain * noise[n])));

    DetectorPtr detector = MakeDetector(1);
    const std::vector<float> results = RunCalls(detector.get(), noisy);
    size_t correct = 0;
    size_t speech_hits = 0;
    size_t pause_hits = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const bool speech = results[3 * b + 2] > 0.5f;
      correct += speech == label[b];
      speech_hits += speech && label[b];
      pause_hits += !speech && !label[b];
    }
    const double accuracy = static_cast<double>(correct) / blocks;
    const std::string level =
        test.noise ? " " + std::to_string(static_cast<int>(test.snr_db)) + " dB" : "";
    printf("[ accuracy ] %s%s: %.3f (speech %zu of %zu, pauses %zu of %zu)\n", name.c_str(),
           level.c_str(), accuracy, speech_hits, speech_blocks, pause_hits, blocks - speech_blocks);
    EXPECT_GE(accuracy, test.floor);
  }
}
