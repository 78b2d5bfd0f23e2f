#include "src/agc/agc_adaptive.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_log.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

using dsp_test::Samples;

struct AgcDeleter {
  void operator()(ZelAdaptiveAgc* agc) const { ZelAdaptiveAgc_Free(agc); }
};
using AgcPtr = std::unique_ptr<ZelAdaptiveAgc, AgcDeleter>;

AgcPtr MakeAgc(int32_t level) {
  AgcPtr agc(ZelAdaptiveAgc_Create());
  EXPECT_TRUE(agc);
  ZelAdaptiveAgc_SetLevel(agc.get(), level);
  return agc;
}

// RMS in dBFS of one 10 ms block.
float BlockRmsDbfs(const int16_t* block, int count) {
  float peak = 0.0f;
  float rms = 0.0f;
  int16_peak_and_rms_dbfs(block, count, &peak, &rms);
  return rms;
}

// Speech at 16 kHz whose voiced 10 ms blocks (those within 20 dB of the
// loudest) have an RMS of |active_dbfs|; |flags| gets per block whether it
// is voiced.
Samples SpeechAt(float active_dbfs, std::vector<bool>* flags) {
  Samples speech = dsp_test::Speech(16000);
  speech.resize(speech.size() / 160 * 160);
  float loudest = kZelDbFloor;
  for (size_t start = 0; start < speech.size(); start += 160)
    loudest = std::max(loudest, BlockRmsDbfs(speech.data() + start, 160));
  double energy = 0.0;
  size_t voiced = 0;
  flags->clear();
  for (size_t start = 0; start < speech.size(); start += 160) {
    const bool active = BlockRmsDbfs(speech.data() + start, 160) > loudest - 20.0f;
    flags->push_back(active);
    if (!active)
      continue;
    for (size_t i = start; i < start + 160; ++i)
      energy += static_cast<double>(speech[i]) * speech[i];
    voiced += 160;
  }
  const double rms_dbfs = 10.0 * log10(energy / voiced) - 20.0 * log10(32768.0);
  const double scale = pow(10.0, (active_dbfs - rms_dbfs) / 20.0);
  for (int16_t& sample : speech)
    sample = static_cast<int16_t>(lrint(sample * scale));
  return speech;
}

// Collects the gain-change lines of the DSP log while alive.
class GainLog {
 public:
  GainLog() { ZelSetLogDelegate(&GainLog::Collect, this); }
  ~GainLog() { ZelSetLogDelegate(nullptr, nullptr); }
  const std::vector<int>& gains_db() const { return gains_db_; }

 private:
  static void Collect(void* context, int32_t event, const char* text) {
    int pts = 0;
    int gain = 0;
    if (event == kZelLogAgcGainChanged &&
        sscanf(text, "agc: pts %d ms, gain changed to %d db", &pts, &gain) == 2)
      static_cast<GainLog*>(context)->gains_db_.push_back(gain);
  }
  std::vector<int> gains_db_;
};

TEST(ZelAdaptiveAgcTest, BringsQuietSpeechIntoItsTargetBand) {
  struct Case {
    int32_t level;
    float speech_dbfs;
    // Where the loud blocks (95th percentile of block peaks) end up.
    float loud_low_dbfs, loud_high_dbfs;
    float max_gain_db;
    size_t gain_lines;  // one per move of more than 4 dB
  };
  const Case kCases[] = {
      // Level 1 aims the loud blocks between -9 and -5.5 dBFS: from -35
      // dBFS speech (peaks near -20 dBFS) that takes about +14 dB of its +16.
      {1, -35.0f, -10.0f, -4.5f, 16.0f, 3},
      // Level 2 aims them between -8 and -4 dBFS with at most +10 dB, which
      // -30 dBFS speech (peaks near -15 dBFS) needs nearly all of.
      {2, -30.0f, -8.5f, -3.5f, 10.0f, 2},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE("strength " + std::to_string(test.level));
    GainLog log;
    std::vector<bool> voiced;
    const Samples speech = SpeechAt(test.speech_dbfs, &voiced);
    AgcPtr agc = MakeAgc(test.level);
    // A minute of speech, the voice flag from the block's activity.
    std::vector<float> peaks;
    for (int round = 0; round < 20; ++round) {
      Samples out = speech;
      for (size_t block = 0; block < voiced.size(); ++block) {
        ZelAdaptiveAgc_SetVoiceProbability(agc.get(), voiced[block] ? 0.9f : 0.1f);
        update_gain(agc.get(), out.data() + block * 160, 16000, 1, 160);
        if (round == 19 && voiced[block])
          peaks.push_back(int16_amplitude_to_dbfs(int16_max_abs(out.data() + block * 160, 160)));
      }
    }
    std::sort(peaks.begin(), peaks.end());
    const float loud_blocks_dbfs = peaks[peaks.size() * 95 / 100];
    const float gain_db = ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr);
    printf("strength %d: gain %+.1f dB, loud blocks at %.1f dBFS\n", test.level, gain_db,
           loud_blocks_dbfs);
    EXPECT_GE(loud_blocks_dbfs, test.loud_low_dbfs);
    EXPECT_LE(loud_blocks_dbfs, test.loud_high_dbfs);
    EXPECT_LE(peaks.back(), -2.0f);
    EXPECT_GT(gain_db, test.max_gain_db - 6.0f);
    EXPECT_LE(gain_db, test.max_gain_db + 1e-3f);
    EXPECT_EQ(agc->lower_count, 0);
    ASSERT_EQ(log.gains_db().size(), test.gain_lines);
    for (size_t i = 0; i < log.gains_db().size(); ++i)
      EXPECT_GE(log.gains_db()[i], 4 * static_cast<int>(i + 1)) << i;
  }
}

TEST(ZelAdaptiveAgcTest, WithoutVoiceOnlyLowers) {
  struct Case {
    const char* name;
    int32_t level;
    float peak_dbfs;
    int first_change_block;  // evidence +3 per block above -2 dBFS, else +1
    float first_step_db;     // -0.72, or toward 1.5 dB above target, at most -2
  };
  const Case kCases[] = {
      {"quiet", 1, -40.0f, -1, 0.0f},
      {"peaks above -2 dBFS", 1, -1.0f, 2, -2.0f},
      {"peaks above the target", 1, -4.0f, 7, -0.72f},
      {"strength 0, peaks above its target", 0, -8.0f, 7, -0.72f},
      // Strength 2 measures its own output, which the limiter holds near -4
      // dBFS, inside its band: nothing to lower (nor below 0 dB anyway).
      {"strength 2, peaks above -2 dBFS", 2, -1.0f, -1, 0.0f},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    AgcPtr agc = MakeAgc(test.level);
    const Samples tone =
        dsp_test::Tone(160 * 600, 1000.0, 16000, 32768.0 * pow(10.0, test.peak_dbfs / 20.0));
    int first_change = -1;
    float first_gain_db = 0.0f;
    for (int block = 0; block < 600; ++block) {
      Samples out(tone.begin() + block * 160, tone.begin() + (block + 1) * 160);
      ZelAdaptiveAgc_SetVoiceProbability(agc.get(), 0.0f);
      update_gain(agc.get(), out.data(), 16000, 1, 160);
      const float gain_db = ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr);
      ASSERT_LE(gain_db, 1e-4f) << block;
      if (first_change < 0 && gain_db < -1e-4f) {
        first_change = block;
        first_gain_db = gain_db;
      }
    }
    EXPECT_EQ(first_change, test.first_change_block);
    EXPECT_NEAR(first_gain_db, test.first_step_db, 0.01f);
    EXPECT_EQ(agc->raise_count, 0);
  }
}

// The level tracker holds the loudest level; after a sudden drop it lets go
// only once a whole window of quieter levels has passed (210 blocks, 50 at
// strength 2), and then to the loudest of that window. Without voice and
// below the comfort band the gain stays put, so the tracker sees the input.
TEST(ZelAdaptiveAgcTest, LevelTrackerReleasesAfterItsWindow) {
  struct Case {
    int32_t level;
    int32_t window;
  };
  const Case kCases[] = {{0, 210}, {1, 210}, {2, 50}};
  for (const Case& test : kCases) {
    SCOPED_TRACE("strength " + std::to_string(test.level));
    AgcPtr agc = MakeAgc(test.level);
    const auto run = [&agc](double peak_dbfs) {
      Samples block = dsp_test::Tone(160, 1000.0, 16000, 32768.0 * pow(10.0, peak_dbfs / 20.0));
      ZelAdaptiveAgc_SetVoiceProbability(agc.get(), 0.0f);
      update_gain(agc.get(), block.data(), 16000, 1, 160);
      return agc->level_tracker.held_db;
    };
    // A tone rising slowly to -20 dBFS: every block is a new loudest level,
    // which the tracker takes at once.
    float held = kZelDbFloor;
    for (int block = 0; block < 100; ++block) {
      const float now = run(-30.0 + block * 0.1);
      ASSERT_GT(now, held) << block;
      held = now;
    }
    ASSERT_GT(held, -22.0f);
    // Then 30 dB quieter: held until the window is full.
    for (int block = 1; block < test.window; ++block)
      ASSERT_EQ(run(-50.0), held) << block;
    const float released = run(-50.0);
    EXPECT_LT(released, held - 1.0f);
    // The first window still held the meter's fall; the next is all quiet.
    for (int block = 1; block < test.window; ++block)
      ASSERT_EQ(run(-50.0), released) << block;
    EXPECT_NEAR(run(-50.0), -50.0f, 1.5f);
    EXPECT_NEAR(ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr), 0.0f, 1e-4f);
  }
}

// What the meter reads: strength 2 the processed block's first n samples,
// the others the input's largest channel value of each frame times the
// gain, unsaturated. A stereo block whose channels differ, under a gain
// that drives the projection past full scale so that the limiter and the
// projection part ways; the meter decays 0.015 dB a sample from -90.
TEST(ZelAdaptiveAgcTest, MeterReadsTheOutputAtStrengthTwoAndTheProjectionOtherwise) {
  constexpr int kFrames = 160;
  Samples input(2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    input[2 * i] = static_cast<int16_t>(9000.0 * sin(0.07 * i) + 50.0);
    input[2 * i + 1] = static_cast<int16_t>(-7000.0 * sin(0.05 * i) + 40.0);
  }
  double readings[3] = {0.0, 0.0, 0.0};
  for (int32_t level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    AgcPtr agc = MakeAgc(level);
    ZelAdaptiveAgc_SetGainDb(agc.get(), 14.0f);
    const float gain = agc->gain;
    Samples block = input;
    update_gain(agc.get(), block.data(), 16000, 2, kFrames);
    double meter = -90.0;
    for (int i = 0; i < kFrames; ++i) {
      const double x = level == 2 ? block[i] : std::max(input[2 * i], input[2 * i + 1]) * gain;
      meter = std::max(meter - 0.015, 20.0 * log10(fabs(x) / 32768.0));
    }
    EXPECT_NEAR(agc->meter_db, meter, 0.01);
    readings[level] = meter;
  }
  // The projection passes full scale, the limited output does not.
  EXPECT_GT(readings[0], 0.0);
  EXPECT_LT(readings[2], 0.0);
}

TEST(ZelAdaptiveAgcTest, StartingGainActsOnlyBeforeTheFirstBlock) {
  AgcPtr agc = MakeAgc(1);
  ZelAdaptiveAgc_SetGainDb(agc.get(), 6.0f);
  EXPECT_NEAR(ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr), 6.0f, 1e-3f);
  // Stereo at -40 dBFS: both channels ramp from 0 dB over the first half
  // of the block and carry the full gain after it.
  Samples block(2 * 160);
  for (int i = 0; i < 160; ++i) {
    block[2 * i] = 300;
    block[2 * i + 1] = -200;
  }
  update_gain(agc.get(), block.data(), 16000, 2, 160);
  const double gain = pow(10.0, 6.0 / 20.0);
  EXPECT_EQ(block[0], 300);
  EXPECT_EQ(block[1], -200);
  for (int i = 80; i < 160; ++i) {
    ASSERT_NEAR(block[2 * i], 300 * gain, 1.0) << i;
    ASSERT_NEAR(block[2 * i + 1], -200 * gain, 1.0) << i;
  }
  ZelAdaptiveAgc_SetGainDb(agc.get(), -3.0f);
  EXPECT_NEAR(ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr), 6.0f, 1e-3f);
  ZelAdaptiveAgc_Reset(agc.get());
  EXPECT_NEAR(ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr), 0.0f, 1e-3f);
  ZelAdaptiveAgc_SetGainDb(agc.get(), -3.0f);
  EXPECT_NEAR(ZelAdaptiveAgc_GetGainDb(agc.get(), nullptr), -3.0f, 1e-3f);
  int32_t level = 7;
  EXPECT_EQ(ZelAdaptiveAgc_GetLevel(agc.get(), &level), 1);
  EXPECT_EQ(level, 1);

  // Without a strength (never set, or a level of 3 after a valid one), or
  // with a block beyond the scratch, nothing moves.
  AgcPtr unset(ZelAdaptiveAgc_Create());
  ZelAdaptiveAgc_SetGainDb(unset.get(), 6.0f);
  AgcPtr outside = MakeAgc(1);
  ZelAdaptiveAgc_SetGainDb(outside.get(), 6.0f);
  ZelAdaptiveAgc_SetLevel(outside.get(), 3);
  Samples untouched(160, 1234);
  update_gain(unset.get(), untouched.data(), 16000, 1, 160);
  update_gain(outside.get(), untouched.data(), 16000, 1, 160);
  update_gain(agc.get(), untouched.data(), 48000, 2, 961);
  update_gain(nullptr, untouched.data(), 16000, 1, 160);
  EXPECT_EQ(untouched, Samples(160, 1234));
}

}  // namespace
