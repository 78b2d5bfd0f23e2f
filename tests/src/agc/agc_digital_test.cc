#include "src/agc/agc_digital.h"

#include <math.h>

#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/audio_utils.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

using dsp_test::Samples;

struct AgcDeleter {
  void operator()(ZelDigitalAgc* agc) const { ZelDigitalAgc_Free(agc); }
};
using AgcPtr = std::unique_ptr<ZelDigitalAgc, AgcDeleter>;

TEST(ZelDigitalAgcTest, GainTableHasTheCompressionCurvesValues) {
  struct Case {
    int index;
    int32_t value;
  };
  // Input +3, 0, -9, -30, -45 and -90 dB: gains -6.6, -4.0, +3.8, +20.0,
  // +24.4 and +25.0 dB in Q16.
  const Case kCases[] = {{0, 30560},   {1, 41350},    {4, 101973},
                         {11, 657786}, {16, 1090613}, {31, 1165383}};
  AgcPtr agc(ZelDigitalAgc_Create());
  ASSERT_TRUE(agc);
  for (const Case& test : kCases)
    EXPECT_EQ(agc->gain_table[test.index], test.value) << "entry " << test.index;
  for (int i = 1; i < kZelDigitalAgcTableSize; ++i)
    EXPECT_GE(agc->gain_table[i], agc->gain_table[i - 1]) << "entry " << i;
}

// Level in dBFS of the RMS of the last second of 20 ms frames of a steady
// tone at |input_dbfs| through a fresh controller.
float SteadyOutputDbfs(float input_dbfs) {
  AgcPtr agc(ZelDigitalAgc_Create());
  const Samples tone =
      dsp_test::Tone(16000 * 3, 440.0, 16000, 32768.0 * pow(10.0, input_dbfs / 20.0));
  Samples out = tone;
  for (size_t start = 0; start < out.size(); start += 320)
    ZelDigitalAgc_Process(agc.get(), out.data() + start, 320);
  const Samples last(out.end() - 16000, out.end());
  float peak = 0.0f;
  float rms = 0.0f;
  int16_peak_and_rms_dbfs(last.data(), static_cast<int>(last.size()), &peak, &rms);
  return rms;
}

TEST(ZelDigitalAgcTest, CompressesSteadyLevelsMonotonically) {
  const float kInputs[] = {-50.0f, -40.0f, -30.0f, -20.0f, -10.0f, -3.0f};
  float previous = -200.0f;
  for (const float input : kInputs) {
    SCOPED_TRACE(input);
    const float output = SteadyOutputDbfs(input);
    EXPECT_GT(output, previous);
    EXPECT_LT(output, -3.0f);  // the knee keeps a full-scale sine below 0 dBFS
    previous = output;
  }
  // 47 dB in, much less out.
  EXPECT_LT(SteadyOutputDbfs(-3.0f) - SteadyOutputDbfs(-50.0f), 25.0f);
  EXPECT_GT(SteadyOutputDbfs(-50.0f), -40.0f);
}

// True when no output sample has the sign opposite to its input sample:
// a wrapped 16-bit product flips the sign.
::testing::AssertionResult NoSignFlips(const Samples& in, const Samples& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if ((in[i] > 0 && out[i] < 0) || (in[i] < 0 && out[i] > 0))
      return ::testing::AssertionFailure()
             << "sample " << i << ": " << in[i] << " became " << out[i];
  }
  return ::testing::AssertionSuccess();
}

TEST(ZelDigitalAgcTest, EverySubframeSaturatesInsteadOfWrapping) {
  // A curve with +12 dB at full scale: every subframe's product runs past
  // 16 bits on a loud tone.
  AgcPtr loud_curve(ZelDigitalAgc_Create());
  loud_curve->knee_gain_db = 12.0f;
  ZelDigitalAgc_Reset(loud_curve.get());
  const Samples tone = dsp_test::Tone(320 * 20, 300.0, 16000, 30000.0);
  Samples out = tone;
  for (size_t start = 0; start < out.size(); start += 320)
    ZelDigitalAgc_Process(loud_curve.get(), out.data() + start, 320);
  EXPECT_TRUE(NoSignFlips(tone, out));
  EXPECT_EQ(int16_max_abs(out.data() + 320, 320 * 19), 32768.0f);

  // The default curve at 44.1 kHz: 882 samples leave two after the last
  // subframe, which take a gain measured before them. A full-scale onset
  // there, after silence, meets +25 dB.
  AgcPtr agc(ZelDigitalAgc_Create());
  Samples quiet(882 * 50, 0);
  for (size_t start = 0; start < quiet.size(); start += 882)
    ZelDigitalAgc_Process(agc.get(), quiet.data() + start, 882);
  Samples onset(882, 0);
  onset[880] = 30000;
  onset[881] = -30000;
  Samples onset_out = onset;
  ZelDigitalAgc_Process(agc.get(), onset_out.data(), 882);
  EXPECT_TRUE(NoSignFlips(onset, onset_out));
  EXPECT_EQ(onset_out[880], 32767);
  EXPECT_EQ(onset_out[881], -32768);

  // Random bursts at random levels and lengths.
  std::mt19937 random(27);
  AgcPtr bursts(ZelDigitalAgc_Create());
  for (int frame = 0; frame < 400; ++frame) {
    const int32_t length = 32 + static_cast<int32_t>(random() % (1920 - 32 + 1));
    const double amplitude = 32767.0 * pow(10.0, -static_cast<double>(random() % 60) / 20.0);
    std::uniform_real_distribution<double> sample(-amplitude, amplitude);
    Samples in(length);
    const int32_t burst_start = static_cast<int32_t>(random() % length);
    for (int32_t i = 0; i < length; ++i)
      in[i] = i >= burst_start ? static_cast<int16_t>(sample(random)) : 0;
    Samples result = in;
    ZelDigitalAgc_SetVoiceProbability(bursts.get(), static_cast<float>(random() % 101) / 100.0f);
    ZelDigitalAgc_Process(bursts.get(), result.data(), length);
    ASSERT_TRUE(NoSignFlips(in, result)) << "frame " << frame;
  }
}

TEST(ZelDigitalAgcTest, VoiceProbabilitySetsTheSlowEnvelopesRelease) {
  // Per subframe the slow envelope falls by decay / 65536 of itself; the
  // decay comes from 1024 ln(p / (1 - p)). p = 0 must not reach the integer
  // conversion as -infinity.
  struct Case {
    float probability;
    int32_t decay;  // Q16 per subframe
  };
  const Case kCases[] = {
      {-1.0f, 0},  {0.0f, 0},   {NAN, 0},     {0.3f, 0},   {0.5f, 0},
      {0.6f, -27}, {0.7f, -56}, {0.99f, -65}, {1.0f, -65}, {5.0f, -65},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.probability);
    AgcPtr agc(ZelDigitalAgc_Create());
    const int32_t start = 1 << 24;
    agc->slow_envelope = start;
    ZelDigitalAgc_SetVoiceProbability(agc.get(), test.probability);
    Samples silence(32, 0);
    ZelDigitalAgc_Process(agc.get(), silence.data(), 32);
    const double expected = start * pow(1.0 + test.decay / 65536.0, 2);
    EXPECT_NEAR(agc->slow_envelope, expected, 2.0);
    EXPECT_EQ(silence, Samples(32, 0));
  }
}

TEST(ZelDigitalAgcTest, GainClimbsAfterLoudInputAtTheSlowEnvelopesPace) {
  AgcPtr agc(ZelDigitalAgc_Create());
  Samples loud = dsp_test::Tone(320 * 50, 440.0, 16000, 20000.0);
  for (size_t start = 0; start < loud.size(); start += 320)
    ZelDigitalAgc_Process(agc.get(), loud.data() + start, 320);
  // Silence with voice unlikely: the slow envelope holds its value.
  ZelDigitalAgc_SetVoiceProbability(agc.get(), 0.0f);
  const int32_t held = agc->slow_envelope;
  ASSERT_GT(held, 0);
  Samples silence(320, 0);
  for (int i = 0; i < 50; ++i)
    ZelDigitalAgc_Process(agc.get(), silence.data(), 320);
  EXPECT_EQ(agc->slow_envelope, held);
  const int32_t holding_gain = agc->last_gain;
  // Voice likely: the slow envelope releases and the gain climbs toward the
  // +25 dB at the table's end.
  ZelDigitalAgc_SetVoiceProbability(agc.get(), 1.0f);
  for (int i = 0; i < 3000; ++i)
    ZelDigitalAgc_Process(agc.get(), silence.data(), 320);
  EXPECT_LT(agc->slow_envelope, held / 100);
  EXPECT_GT(agc->last_gain, 2 * holding_gain);
  // Invalid blocks change nothing.
  Samples tiny(31, 100);
  ZelDigitalAgc_Process(agc.get(), tiny.data(), 31);
  ZelDigitalAgc_Process(nullptr, tiny.data(), 31);
  EXPECT_EQ(tiny, Samples(31, 100));
}

}  // namespace
