/*
 * Feeds synthetic noise, tones and synthesized speech through the post-processor in 20 ms frames
 * and checks the audio, the meters, the log lines and some internal state. Helpers build the
 * signals, and Suppress and CancelEcho run whole recordings, the first as noise suppression alone
 * and the second behind the linear echo filter. Output arrives one FFT overlap late, so
 * comparisons with a reference shift it by Lag first. Stub AI filters with fixed answers show
 * which slot ran and how bad gains are handled. A fixture collects log lines for the length of
 * each test, so a test can also assert that something was or was not logged.
 */
#include "src/aecns/zel_post_processor.h"

#include <math.h>
#include <stdio.h>

#include <cmath>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/zel_linear_filter_mdf.h"
#include "src/common/zel_ai_processor.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"
#include "src/common/zel_spectral_activity.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

using Signal = std::vector<float>;

// Lets a unique_ptr release the C-style handle when a test leaves early through a failed ASSERT.
// The unique_ptr does not call it for a null handle.
struct PostDeleter {
  void operator()(ZelPostProcessor* p) const { ZelPostProcessor_Free(p); }
};
using PostPtr = std::unique_ptr<ZelPostProcessor, PostDeleter>;

// The post-processor's output lags its error input by the FFT overlap.
int32_t Lag(int32_t rate) {
  // FFT length minus frame length: 512 - 320 = 192 samples at 16 kHz and 1024 - 640 = 384 at 32
  // kHz, which is 12 ms at both rates.
  return rate == 16000 ? 512 - 320 : 1024 - 640;
}

Signal ToFloat(const dsp_test::Samples& samples) {
  return Signal(samples.begin(), samples.end());
}

// Synthesizes the speech once per rate and keeps it for the whole process, so the returned
// reference stays valid across tests. Pass only 16000 or 32000: every rate other than 16000 shares
// the second slot.
const Signal& SpeechAt(int32_t rate) {
  static Signal speech16, speech32;
  Signal& s = rate == 16000 ? speech16 : speech32;
  if (s.empty())
    s = ToFloat(dsp_test::Speech(rate));
  return s;
}

Signal Repeat(const Signal& s, int times) {
  Signal out;
  for (int i = 0; i < times; ++i)
    out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The mean is zero, so the standard deviation passed to the distribution is also the RMS. The
// fixed seed makes a run repeatable, and different seeds give the independent signals the tests
// need for far end and near end.
Signal WhiteNoise(size_t count, float rms, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, rms);
  Signal s(count);
  for (float& v : s)
    v = normal(generator);
  return s;
}

// Pink noise: white noise through Paul Kellet's economy filter (within
// 0.5 dB of -3 dB per octave above 40 Hz at 16 kHz).
Signal PinkNoise(size_t count, uint32_t seed) {
  const Signal white = WhiteNoise(count, 1.0f, seed);
  Signal s(count);
  // Three one-pole low-pass states, carried from sample to sample. Their sum plus a little direct
  // white noise approximates the falling slope, so the loop has to run in time order.
  float b0 = 0, b1 = 0, b2 = 0;
  for (size_t i = 0; i < count; ++i) {
    b0 = 0.99765f * b0 + white[i] * 0.0990460f;
    b1 = 0.96300f * b1 + white[i] * 0.2965164f;
    b2 = 0.57000f * b2 + white[i] * 1.0526913f;
    s[i] = b0 + b1 + b2 + white[i] * 0.1848f;
  }
  return s;
}

// Babble-like noise: six copies of the speech at staggered offsets.
Signal Babble(const Signal& speech, size_t count) {
  Signal s(count, 0.0f);
  // The offsets are spaced unevenly so that the copies do not line up. The modulo below wraps each
  // copy at the end of the speech, which lets count exceed the speech length but requires
  // non-empty speech.
  const size_t offsets[] = {0, 7919, 15331, 23011, 30517, 38923};
  for (size_t offset : offsets) {
    for (size_t i = 0; i < count; ++i)
      s[i] += speech[(i + offset) % speech.size()];
  }
  return s;
}

// Sums squares over the half-open range [from, to), cut at the end of the signal. The sum is a
// double because squares of 16-bit-scale samples over several seconds would lose precision in a
// float.
double Energy(const Signal& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < s.size(); ++i)
    sum += static_cast<double>(s[i]) * s[i];
  return sum;
}

// |noise| scaled so that |clean| over it is |snr_db| over the whole signal.
Signal Mix(const Signal& clean, const Signal& noise, double snr_db) {
  // An amplitude factor, hence the square root of the energy ratio. With equal energies and 10 dB
  // wanted it is sqrt(1 / 10) = 0.316. The noise must be at least as long as the clean signal and
  // must not be silent.
  const double scale = sqrt(Energy(clean, 0, clean.size()) / Energy(noise, 0, clean.size()) /
                            pow(10.0, snr_db / 10.0));
  Signal mixed(clean.size());
  for (size_t i = 0; i < clean.size(); ++i)
    mixed[i] = clean[i] + static_cast<float>(scale * noise[i]);
  return mixed;
}

// Runs |capture| through a post-processor as noise suppression alone: the
// capture is the error block, far end and echo are silent. The gain offset
// follows the noise level, as the DSP instance hands it without gain
// control.
Signal Suppress(ZelPostProcessor* post, const Signal& capture) {
  const int32_t n = post->frame;
  const Signal silence(n, 0.0f);
  Signal out(capture.size(), 0.0f);
  // Only whole frames are processed, so a shorter tail stays zero in the output. Callers that
  // compare energies leave that tail out.
  for (size_t start = 0; start + n <= capture.size(); start += n) {
    // The level is read before Process, so the offset given to a frame comes from the frames
    // before it.
    float level = 0.0f;
    ZelPostProcessor_GetNoiseLevel(post, &level);
    ZelPostProcessor_SetGainOffset(post, level);
    ZelPostProcessor_Process(post, &capture[start], &capture[start], silence.data(), silence.data(),
                             &out[start], n);
  }
  return out;
}

PostPtr NoiseSuppressor(int32_t rate, int32_t level) {
  // rate / 50 is a 20 ms frame: 320 samples at 16 kHz, 640 at 32 kHz. The last argument is the
  // linear filter type, where 0 feeds the noise estimators from the error signal.
  PostPtr post(ZelPostProcessor_Create(rate / 50, rate, 0));
  EXPECT_NE(post, nullptr);
  ZelPostProcessor_SetClassicNsLevel(post.get(), level);
  return post;
}

// One captured log call. The text is a std::string, so it is a copy that does not depend on how
// long the logger keeps its buffer.
struct LogLine {
  int32_t event;
  std::string text;
};

// The context is the fixture's lines_ vector, passed through the logger as an untyped pointer. It
// must match the type registered in SetUp.
void CollectLine(void* context, int32_t event, const char* text) {
  static_cast<std::vector<LogLine>*>(context)->push_back({event, text});
}

class ZelPostProcessorTest : public ::testing::Test {
 protected:
  // The logger holds a pointer into this fixture, so TearDown has to clear the delegate before
  // lines_ is destroyed. Otherwise a later log call would write to a dead vector.
  void SetUp() override { ZelSetLogDelegate(CollectLine, &lines_); }
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }
  std::vector<LogLine> lines_;
};

TEST_F(ZelPostProcessorTest, RefusesBadGeometryAndToleratesNull) {
  // The first call has an unsupported rate, the second a 10 ms frame at a supported rate. Both
  // must be refused with null.
  EXPECT_EQ(ZelPostProcessor_Create(320, 48000, 0), nullptr);
  EXPECT_EQ(ZelPostProcessor_Create(160, 16000, 0), nullptr);
  ZelPostProcessor_Free(nullptr);
  ZelPostProcessor_Reset(nullptr);
  ZelPostProcessor_SetNlpLevel(nullptr, 1);
  EXPECT_EQ(ZelPostProcessor_GetFarActive(nullptr), -1);
  EXPECT_EQ(ZelPostProcessor_GetNearActive(nullptr), -1);
  EXPECT_EQ(ZelPostProcessor_GetEchoActive(nullptr), -1);
  PostPtr post(ZelPostProcessor_Create(320, 16000, 0));
  ASSERT_NE(post, nullptr);
  float block[320] = {};
  float out[320];
  // A marker value: a call whose length is not the frame length has to return without writing, so
  // the marker must survive it.
  out[0] = 7.0f;
  ZelPostProcessor_Process(post.get(), block, block, block, block, out, 160);  // not a frame
  EXPECT_EQ(out[0], 7.0f);
}

// Every path at both rates, under the sanitizers: outputs stay finite and
// inside the arrays.
TEST_F(ZelPostProcessorTest, EveryLevelRunsAtBothRates) {
  for (int32_t rate : {16000, 32000}) {
    const int32_t n = rate / 50;
    // Sixty frames, or 1.2 seconds. The far end is ten times the near end in amplitude, so echo
    // and near-end speech levels differ clearly.
    const Signal far = WhiteNoise(static_cast<size_t>(n) * 60, 3000.0f, 71);
    const Signal near = WhiteNoise(far.size(), 300.0f, 72);
    for (int32_t type : {0, 1}) {
      for (int32_t nlp_level : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, type " + std::to_string(type) + ", nlp " +
                     std::to_string(nlp_level));
        PostPtr post(ZelPostProcessor_Create(n, rate, type));
        ZelPostProcessor_SetNlpLevel(post.get(), nlp_level);
        ZelPostProcessor_SetClassicNsLevel(post.get(), 3);
        ZelPostProcessor_SetPostOption(post.get(), 1);
        ZelPostProcessor_SetAiEchoModelPaths(post.get(), "m", "p", 2);
        ZelPostProcessor_SetJitter(post.get(), 1);
        Signal capture(far.size()), error(far.size()), out(far.size());
        for (size_t i = 0; i < far.size(); ++i) {
          // The capture holds the echo at half the far end. The error keeps a tenth of that, as if
          // a linear filter had removed 20 dB, while the near end is the same in both.
          capture[i] = 0.5f * far[i] + near[i];
          error[i] = 0.05f * far[i] + near[i];
        }
        std::vector<int16_t> feed(static_cast<size_t>(n));
        for (size_t s = 0; s < far.size(); s += static_cast<size_t>(n)) {
          // The early phase flag is on for the first 30 frames and off for the rest, so both
          // settings run within one instance.
          ZelPostProcessor_SetEarlyPhase(post.get(), s < far.size() / 2 ? 1 : 0);
          ZelPostProcessor_Process(post.get(), &capture[s], &error[s], &far[s], &far[s], &out[s],
                                   n);
          int32_t count = 0, feed_rate = 0;
          // The feed must hold exactly the frame just processed, at the instance's own rate. The
          // vector has room for n samples and no more.
          ZelPostProcessor_GetDetectorFeed(post.get(), feed.data(), &count, &feed_rate);
          EXPECT_EQ(count, n);
          EXPECT_EQ(feed_rate, rate);
        }
        for (float v : out)
          ASSERT_TRUE(std::isfinite(v));
        const float high = ZelPostProcessor_GetHighBandGain(post.get());
        EXPECT_GE(high, 0.0f);
        EXPECT_LE(high, 1.0f);
        float value = 0.0f;
        ZelPostProcessor_GetEchoLevelDb(post.get(), &value);
        EXPECT_TRUE(std::isfinite(value));
        ZelPostProcessor_GetSuppressionRatio(post.get(), &value);
        EXPECT_TRUE(value >= 0.0f && value <= 1.0f) << value;
        ZelPostProcessor_Reset(post.get());
        EXPECT_EQ(post->frame_count, 0);
      }
    }
  }
  // Level 3 without an installed AI echo filter logs the empty slot.
  bool aiec_failure = false;
  // The loops above include echo level 3 without any filter installed, so at least one such line
  // must be present. The test looks for the text and does not count the lines.
  for (const LogLine& line : lines_)
    aiec_failure |= line.text == "aiec inference failed, check ai filter settings.";
  EXPECT_TRUE(aiec_failure);
}

TEST_F(ZelPostProcessorTest, PassThroughReconstructsTheErrorAbove60Db) {
  for (int32_t rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    PostPtr post(ZelPostProcessor_Create(rate / 50, rate, 0));
    ASSERT_NE(post, nullptr);
    // No suppression level is set on this instance, so what is tested is the analysis and
    // synthesis chain by itself.
    const Signal& speech = SpeechAt(rate);
    const Signal out = Suppress(post.get(), speech);
    const size_t lag = static_cast<size_t>(Lag(rate));
    std::vector<double> reference, actual;
    // Output sample i + lag belongs to input sample i. At 16 kHz output sample 192 is compared
    // with speech sample 0.
    for (size_t i = 0; i + lag < out.size() && i + lag < speech.size() / 320 * 320; ++i) {
      reference.push_back(speech[i]);
      actual.push_back(out[i + lag]);
    }
    // 60 dB means the error amplitude is at most a thousandth of the signal, so a wrong window or
    // a wrong lag would miss it by far.
    EXPECT_GT(dsp_test::SnrDb(reference, actual, 0, reference.size()), 60.0);
  }
  // Running with default settings must not log anything, in particular no failure of an AI filter
  // that nobody asked for.
  EXPECT_TRUE(lines_.empty());
}

// The middle band of the 48 kHz mode stores its bins above the low band's
// 257 (mirrored), which needs status spectra of 513 entries at 16 kHz.
TEST_F(ZelPostProcessorTest, MiddleBandFillsTheUpperStatusSpectrumAt16Khz) {
  PostPtr post(ZelPostProcessor_Create(320, 16000, 0));
  ASSERT_NE(post, nullptr);
  ZelPostProcessor_SetClassicNsLevel(post.get(), 2);
  const dsp_test::Samples tone = dsp_test::Tone(320 * 10, 2000.0, 16000, 8000.0);
  const Signal low = WhiteNoise(tone.size(), 300.0f, 5);
  const Signal silence(320, 0.0f);
  float out[320];
  int16_t middle_out[320];
  for (size_t f = 0; f < 10; ++f) {
    ZelPostProcessor_Process(post.get(), &low[f * 320], &low[f * 320], silence.data(),
                             silence.data(), out, 320);
    // The middle band is handed over frame by frame next to the low band of the same index. The
    // gain of 1 leaves it unattenuated, which the last check relies on.
    ZelPostProcessor_ProcessMiddleBand(post.get(), &tone[f * 320], middle_out, 320, 1.0f);
  }
  // One entry longer than the spectrum and filled with -1, a value no power can have. If the last
  // entry changes, the copy ran past its 513 values.
  std::vector<float> spectrum(kZelPostMaxBins + 1, -1.0f);
  ZelPostProcessor_GetNearPowerSpectrum(post.get(), spectrum.data());
  EXPECT_EQ(spectrum[kZelPostMaxBins], -1.0f);  // exactly 513 copied
  // 2 kHz is bin 64 of the middle band, stored at 512 - 64 (14 kHz).
  size_t peak = 0;
  for (size_t i = 0; i < kZelPostMaxBins; ++i)
    peak = spectrum[i] > spectrum[peak] ? i : peak;
  EXPECT_EQ(peak, 448u);
  int32_t bandwidth = 0;
  ZelPostProcessor_GetBandwidth(post.get(), 0, &bandwidth);
  // Bin 448 is occupied, so the bandwidth must reach at least the start of bin 449: 449 * 16000 /
  // 512 = 14031 Hz in integer division.
  EXPECT_GE(bandwidth, 449 * 16000 / 512);
  // With 16000 passed, the answer is held to half of it, although the spectrum has content far
  // above 8 kHz.
  ZelPostProcessor_GetBandwidth(post.get(), 16000, &bandwidth);
  EXPECT_EQ(bandwidth, 8000);
  // The gain of 1 passes the middle band through, 1 frame of overlap late.
  EXPECT_NEAR(middle_out[100], tone[9 * 320 + 100 - Lag(16000)], 3);
}

TEST_F(ZelPostProcessorTest, ConvergenceMuteLeavesOnlyComfortNoise) {
  const Signal capture = WhiteNoise(320 * 40, 1000.0f, 11);
  const Signal far = WhiteNoise(capture.size(), 1000.0f, 12);
  // Without the post option the muted output is exactly zero. With it, some noise must remain, but
  // far below the input.
  for (int32_t post_option : {0, 1}) {
    SCOPED_TRACE(post_option);
    PostPtr post(ZelPostProcessor_Create(320, 16000, 0));
    ZelPostProcessor_SetNlpLevel(post.get(), 1);
    ZelPostProcessor_SetPostOption(post.get(), post_option);
    ZelPostProcessor_SetConvergenceMute(post.get(), 1);
    Signal out(capture.size());
    for (size_t s = 0; s < capture.size(); s += 320)
      ZelPostProcessor_Process(post.get(), &capture[s], &capture[s], &far[s], &far[s], &out[s],
                               320);
    // The first 20 frames are skipped so that start-up does not count. The mean then covers the
    // last 20 frames, 6400 samples.
    const double rms = sqrt(Energy(out, 320 * 20, out.size()) / (out.size() - 320 * 20));
    if (post_option == 0)
      EXPECT_EQ(rms, 0.0);
    else
      EXPECT_GT(rms, 0.0);
    // The input has an RMS of 1000, so 10 means the capture is at least 40 dB down and cannot be
    // leaking through.
    EXPECT_LT(rms, 10.0);
  }
}

// An AI echo filter that records which slot ran and with which variant.
class SlotFilter : public AiecFilter {
 public:
  // The run list is borrowed and shared by the filters of all slots. It must outlive them, so the
  // test declares it before the post-processor that holds them.
  SlotFilter(int slot, std::vector<std::pair<int, int>>* runs) : slot_(slot), runs_(runs) {}
  void Reset() override {}
  int Process(const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              int count,
              float* gains,
              float* value) override {
    // The variant is noted at the time of the run, so the list shows what was in force when the
    // gains were asked for.
    runs_->emplace_back(slot_, variant_);
    // Zero gains leave a trace in the post-processor's own gains, which tells a slot that ran from
    // AI gains that stayed at 1.
    for (int i = 0; i < count; ++i)
      gains[i] = 0.0f;
    *value = 1.0f;
    return 0;
  }
  void SetEnabled(int enabled) override { enabled_ = enabled; }
  int IsEnabled() override { return enabled_; }
  int SetModelFilePath(const char*, const char*) override { return 0; }
  void SetVariantFlag(int flag) override { variant_ = flag; }

 private:
  int slot_;
  std::vector<std::pair<int, int>>* runs_;
  int enabled_ = 0;
  // Stays -1 until SetVariantFlag is called, so a -1 in the run list proves that the chosen
  // version left the flag alone.
  int variant_ = -1;
};

// AI filters that answer one gain (and value) everywhere, NaN included.
class ConstantDccrnFilter : public AinsDccrnFilter {
 public:
  explicit ConstantDccrnFilter(float gain) : gain_(gain) {}
  void Reset() override {}
  int Process(const float*, float* gains, int gain_count) override {
    // The gain is written even when it is NaN and the call still returns 0, the same as with an
    // ordinary gain. The post-processor therefore has to catch the NaN in the values themselves.
    for (int i = 0; i < gain_count; ++i)
      gains[i] = gain_;
    return 0;
  }
  int SetActive(int active) override {
    // The flag is stored and handed back unchanged, so the post-processor alone decides whether
    // this filter is active.
    active_ = active;
    return 0;
  }
  int IsActive() override { return active_; }
  int SetModelFilePath(const char*, const char*) override { return 0; }
  int SetFarFieldThreshold(float) override { return 0; }
  int GetFarFieldThreshold(float*) override { return 0; }
  int SetWeakSuppress(int) override { return 0; }
  int GetWeakSuppress(int*) override { return 0; }
  float GetNoiseLevel() override { return 0.0f; }
  float GetSpeechLevel() override { return 0.0f; }

 private:
  float gain_;
  int active_ = 0;
};

class ConstantAiecFilter : public AiecFilter {
 public:
  // Gain and value are separate so that a case can make one NaN and keep the other ordinary.
  ConstantAiecFilter(float gain, float value) : gain_(gain), value_(value) {}
  void Reset() override {}
  int Process(const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              int count,
              float* gains,
              float* value) override {
    for (int i = 0; i < count; ++i)
      gains[i] = gain_;
    *value = value_;
    return 0;
  }
  void SetEnabled(int enabled) override { enabled_ = enabled; }
  int IsEnabled() override { return enabled_; }
  int SetModelFilePath(const char*, const char*) override { return 0; }
  void SetVariantFlag(int) override {}

 private:
  float gain_;
  float value_;
  int enabled_ = 0;
};

// A NaN gain from an AI filter drops out of the mins, and clamped alone is
// a unit gain; a NaN echo value is a failed frame's 0: the audio and the
// detector feed are those of a filter that answered 1 (gains) or 0 (value)
// there, and finite.
TEST_F(ZelPostProcessorTest, NotANumberAiGainsNeverReachTheAudio) {
  struct Case {
    const char* name;
    int32_t linear_filter_type;
    int32_t nlp_level;  // 3 takes the AI echo path
    float dccrn_gain;
    float aiec_gain;
    float aiec_value;
  };
  // The cases put NaN into the DCCRN gain on the classic path, into the same gain on the AI echo
  // path, into everything at once, and into the echo value alone.
  const Case kCases[] = {
      {"classic_path_dccrn", 0, 1, NAN, 1.0f, 1.0f},
      {"ai_echo_path_dccrn", 0, 3, NAN, 0.5f, 1.0f},
      {"ai_echo_path_both", 1, 3, NAN, NAN, NAN},
      {"ai_echo_path_value", 0, 3, 1.0f, 0.5f, NAN},
  };
  const int32_t n = 320;
  const Signal capture = WhiteNoise(n * 30, 1000.0f, 51);
  const Signal far = WhiteNoise(capture.size(), 1000.0f, 52);
  Signal echo(far.size());
  // The echo estimate is the far end at a tenth of its amplitude, so the echo paths have something
  // to work on.
  for (size_t i = 0; i < far.size(); ++i)
    echo[i] = 0.1f * far[i];
  auto unit_if_nan = [](float v) { return std::isnan(v) ? 1.0f : v; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // [0]: the gains of the case, [1]: NaN replaced by 1 (the value by 0).
    Signal out[2];
    std::vector<int16_t> feed[2];
    for (int run = 0; run < 2; ++run) {
      // Run 0 uses the case as written. Run 1 replaces a NaN gain by 1 and a NaN value by 0, and
      // leaves ordinary numbers as they are, so any difference between the runs comes from the
      // NaN.
      const float dccrn_gain = run == 0 ? c.dccrn_gain : unit_if_nan(c.dccrn_gain);
      const float aiec_gain = run == 0 ? c.aiec_gain : unit_if_nan(c.aiec_gain);
      const float aiec_value = run == 0 || !std::isnan(c.aiec_value) ? c.aiec_value : 0.0f;
      PostPtr post(ZelPostProcessor_Create(n, 16000, c.linear_filter_type));
      // The filters are handed over as raw pointers and the test never deletes them. Each run gets
      // new ones with a new post-processor, so no state carries over between the runs.
      ZelPostProcessor_InstallDccrnFilter(post.get(), new ConstantDccrnFilter(dccrn_gain));
      ZelPostProcessor_InstallAiecFilter(post.get(), 1,
                                         new ConstantAiecFilter(aiec_gain, aiec_value));
      // AI type 5 makes the post-processor ask the DCCRN filter for gains. Without it the NaN from
      // that filter might not enter the calculation at all.
      ZelPostProcessor_SetAiNsType(post.get(), 5);
      ZelPostProcessor_SetClassicNsLevel(post.get(), 2);
      ZelPostProcessor_SetNlpLevel(post.get(), c.nlp_level);
      ZelPostProcessor_SetAiEchoModelPaths(post.get(), "m", "p", 1);  // slot 1
      out[run].assign(capture.size(), 0.0f);
      for (size_t s = 0; s < capture.size(); s += n) {
        ZelPostProcessor_Process(post.get(), &capture[s], &capture[s], &far[s], &echo[s],
                                 &out[run][s], n);
        int16_t frame[kZelPostMaxFrame];
        int32_t count = 0, rate = 0;
        ZelPostProcessor_GetDetectorFeed(post.get(), frame, &count, &rate);
        feed[run].insert(feed[run].end(), frame, frame + count);
      }
    }
    for (size_t i = 0; i < capture.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[0][i])) << "sample " << i;
      // Exact equality is intended: both runs must do the same arithmetic once the NaN is
      // replaced. The check for finite samples comes first because NaN compares unequal even to
      // itself.
      ASSERT_EQ(out[0][i], out[1][i]) << "sample " << i;
    }
    EXPECT_EQ(feed[0], feed[1]);
    // Guards against an empty success, since two silent outputs would also be equal and finite.
    EXPECT_GT(Energy(out[0], 0, out[0].size()), 0.0);
  }
}

// The echo-recent flag and the high-frequency shaping, frame by frame,
// against their rules applied to the frame's presence values (meters of
// the same kind fed the record's echo and far spectra): echo_recent stays 1
// for 50 frames after the echo meter last reached 0.5; while the far end is
// active, a loud upper band of the error turns the shaping on, and it stays
// on for ten frames after. Loud far end and error, then a quiet error, then
// nothing at all.
TEST_F(ZelPostProcessorTest, EchoRecentAndHighFrequencyShapeHoldTheirFrames) {
  constexpr int32_t kN = 320;
  PostPtr post(ZelPostProcessor_Create(kN, 16000, 0));
  ASSERT_NE(post, nullptr);
  ZelPostProcessor_SetNlpLevel(post.get(), 1);
  // The test reads the struct's spectra and flags directly, because the rules are defined on
  // values inside the frame and not on the audio.
  ZelPostProcessor* p = post.get();
  // Separate meters with the same number of bins. They keep state from frame to frame, so they
  // must see every frame in the same order as the post-processor's own.
  std::unique_ptr<ZelSpectralActivity, void (*)(ZelSpectralActivity*)> echo_meter(
      ZelSpectralActivity_Create(p->bins), ZelSpectralActivity_Free);
  std::unique_ptr<ZelSpectralActivity, void (*)(ZelSpectralActivity*)> far_meter(
      ZelSpectralActivity_Create(p->bins), ZelSpectralActivity_Free);
  // Reset as the post-processor resets its own.
  ZelSpectralActivity_Reset(echo_meter.get());
  ZelSpectralActivity_Reset(far_meter.get());
  const Signal loud = WhiteNoise(200 * kN, 3000.0f, 11);
  const Signal quiet = WhiteNoise(200 * kN, 1.0f, 12);
  const Signal silence(kN, 0.0f);
  Signal out(kN);
  // The test's own copy of the hold state. It is updated by the stated rules and compared with the
  // post-processor after every frame.
  int echo_hang = 0, echo_recent = 0, hf_count = 0, hf_on = 0;
  int recent_frames = 0, shaped_frames = 0, last_echo = -1, last_loud_error = -1;
  for (int frame = 0; frame < 200; ++frame) {
    // Three stretches: frames 0 to 39 have loud far end and loud error, 40 to 79 loud far end and
    // quiet error, and from 80 on the far end is silent.
    const bool far_plays = frame < 80;
    const float* far = far_plays ? &loud[frame * kN] : silence.data();
    const float* error = frame < 40 ? &loud[frame * kN] : &quiet[frame * kN];
    // The far end is also passed as the echo. Process must come before the two meters, since they
    // read the Py and Px spectra it leaves for this frame.
    ZelPostProcessor_Process(p, error, error, far, far, out.data(), kN);
    const float a_echo = ZelSpectralActivity_ProcessPresence(echo_meter.get(), p->Py, p->bins);
    const float a_far = ZelSpectralActivity_ProcessPresence(far_meter.get(), p->Px, p->bins);
    if (a_echo >= 0.5f) {
      echo_hang = 0;
      echo_recent = 1;
      last_echo = frame;
    } else if (echo_hang++ > 49) {
      // The increment happens after the comparison. With the last echo at frame L, frame L + 50
      // compares 49 and keeps the flag, and frame L + 51 compares 50 and clears it.
      echo_recent = 0;
    }
    if (a_far <= 0.3f) {
      // A silent far end ends the shaping at once, without waiting for the ten frames. The frame
      // counter is left as it is, and the cleared flag keeps it from mattering.
      hf_on = 0;
    } else {
      // Mean power of the error from bin b15 to the top. Dividing by the number of bins makes the
      // limit of 1000 independent of the width of the band.
      double upper = 0.0;
      for (int32_t k = p->b15; k < p->bins; ++k)
        upper += p->Pe[k];
      if (upper / (p->bins - p->b15) > 1000.0) {
        hf_count = 0;
        hf_on = 1;
        last_loud_error = frame;
      } else if (!(hf_count++ <= 9 && hf_on == 1)) {
        // Ten frames of hold: with the last loud error at frame L, frame L + 10 compares 9 and
        // stays on, and frame L + 11 compares 10 and turns off. A shaping that was never on is not
        // started here.
        hf_on = 0;
      }
    }
    ASSERT_EQ(p->echo_recent, echo_recent) << "frame " << frame;
    ASSERT_EQ(p->hf_shape_on, hf_on) << "frame " << frame;
    recent_frames += echo_recent;
    shaped_frames += hf_on;
    if (frame == last_echo + 50) {
      EXPECT_EQ(p->echo_recent, 1) << "the 50th frame after the last echo";
    }
  }
  // Each rule had its whole course: the flags rose, held and fell.
  ASSERT_GE(last_echo, 0);
  // The echo flag needs 51 frames after the last echo to fall, so that frame has to lie inside the
  // 200 that were run.
  ASSERT_LT(last_echo + 51, 200);
  EXPECT_EQ(p->echo_recent, 0);
  ASSERT_GE(last_loud_error, 0);
  // The shaping must run out while the far end still plays, before frame 80. Otherwise the fall
  // would come from the silent far end and the ten-frame hold would go untested.
  ASSERT_LT(last_loud_error + 11, 80);
  EXPECT_GT(shaped_frames, 10);
  EXPECT_GT(recent_frames, 50);
}

TEST_F(ZelPostProcessorTest, AiecVersionSelectsTheSlotAndVariant) {
  struct Case {
    int32_t version;
    int slot;  // 0: none runs
    int variant;
  };
  // Slots do not follow the version number: version 0 takes slot 2 and version 1 slot 1. Versions
  // 2 and 4 share slot 3, and 7 and 8 share slot 7, told apart by the variant. A version outside 0
  // to 8 runs nothing, and its variant column is not compared.
  const Case kCases[] = {{0, 2, -1}, {1, 1, -1}, {2, 3, 1}, {3, 4, -1}, {4, 3, 0}, {5, 5, -1},
                         {6, 6, -1}, {7, 7, 1},  {8, 7, 0}, {9, 0, 0},  {-1, 0, 0}};
  const Signal capture = WhiteNoise(320, 1000.0f, 21);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    std::vector<std::pair<int, int>> runs;
    PostPtr post(ZelPostProcessor_Create(320, 16000, 0));
    // Every slot gets a filter that reports its own number, so a wrong choice shows up as a wrong
    // entry and not just as a missing one.
    for (int slot = 1; slot <= kZelPostAiecSlots; ++slot)
      ZelPostProcessor_InstallAiecFilter(post.get(), slot, new SlotFilter(slot, &runs));
    ZelPostProcessor_SetNlpLevel(post.get(), 3);  // enables every slot
    ZelPostProcessor_SetAiEchoModelPaths(post.get(), "m", "p", c.version);
    float out[320];
    ZelPostProcessor_Process(post.get(), capture.data(), capture.data(), capture.data(),
                             capture.data(), out, 320);
    // Starts at 0 so that the -1 expected when no filter ran must have been written by the call.
    float time = 0.0f;
    ZelPostProcessor_GetAiecTime(post.get(), &time);
    if (c.slot == 0) {
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(time, -1.0f);
      EXPECT_GT(post->gains[100], 0.0f);  // the AI gains stayed 1
    } else {
      // Exactly one entry: the chosen slot ran once for the frame and no other slot ran beside it.
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].first, c.slot);
      EXPECT_EQ(runs[0].second, c.variant);
      EXPECT_GE(time, 0.0f);
      EXPECT_EQ(post->gains[100], 0.0f);
    }
  }
}

TEST_F(ZelPostProcessorTest, NoiseEstimatorsSeeTheCaptureOnlyWithTheKalmanFilter) {
  // Capture and error have RMS 1000 and 10, which is 40 dB apart, so the noise level tells which
  // of the two the estimator was fed. The 120 frames give it 2.4 seconds to settle.
  const Signal capture = WhiteNoise(320 * 120, 1000.0f, 31);
  const Signal quiet = WhiteNoise(capture.size(), 10.0f, 32);
  const Signal silence(320, 0.0f);
  float levels[3];
  for (int32_t type = 0; type < 3; ++type) {
    PostPtr post(ZelPostProcessor_Create(320, 16000, type));
    ZelPostProcessor_SetClassicNsLevel(post.get(), 0);
    float out[320];
    for (size_t s = 0; s < capture.size(); s += 320)
      ZelPostProcessor_Process(post.get(), &capture[s], &quiet[s], silence.data(), silence.data(),
                               out, 320);
    ZelPostProcessor_GetNoiseLevel(post.get(), &levels[type]);
  }
  // Type 1 must read the capture. The limit of 30 dB leaves 10 dB of slack for the estimators,
  // while types 0 and 2 both follow the error and have to agree within 1 dB.
  EXPECT_GT(levels[1], levels[0] + 30.0f);
  EXPECT_NEAR(levels[2], levels[0], 1.0f);
}

// Classic suppression with no DCCRN filter installed must not log an
// inference failure every frame.
// Without a DCCRN filter, every frame that asks for its gains (adaptive
// suppression off, or AI type 5) logs the failure once; with adaptive
// suppression on and another AI type nothing asks.
TEST_F(ZelPostProcessorTest, AnEmptyDccrnHandleLogsEveryFrameThatAsksIt) {
  PostPtr post = NoiseSuppressor(16000, 2);
  ZelPostProcessor_SetAdaptiveAnsMode(post.get(), 0);
  Suppress(post.get(), WhiteNoise(320 * 20, 500.0f, 41));
  int failures = 0;
  for (const LogLine& line : lines_) {
    if (line.event == kZelLogAiInferenceFailed) {
      ++failures;
      EXPECT_EQ(line.text, "ains dccrn inference failed, check ai filter settings.");
    }
  }
  // Twenty frames, twenty failures: one per frame, neither repeated within a frame nor silenced
  // after the first.
  EXPECT_EQ(failures, 20);
  lines_.clear();
  ZelPostProcessor_SetAdaptiveAnsMode(post.get(), 1);
  // Five more frames with adaptive suppression on. Their lines are not cleared afterwards, so the
  // count of exactly one below also shows that these frames logged nothing at all.
  Suppress(post.get(), WhiteNoise(320 * 5, 500.0f, 43));
  for (const LogLine& line : lines_)
    EXPECT_NE(line.event, kZelLogAiInferenceFailed) << line.text;
  ZelPostProcessor_SetAiNsType(post.get(), 5);
  Suppress(post.get(), WhiteNoise(320, 500.0f, 42));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "ains dccrn inference failed, check ai filter settings.");
}

// Segmental SNR (numpy) of the noisy input and of the suppressed output
// against the clean speech, per 20 ms segment with speech, each limited to
// [-10, 35] dB.
std::vector<double> SegmentalSnr(const std::vector<const Signal*>& signals,
                                 const Signal& clean,
                                 int32_t lag) {
  // The input for the script is one text line with the length, the number of signals and the lag,
  // followed by raw 32-bit floats: first the clean signal, then the others. The script cuts by the
  // clean length, so each signal must be exactly that long.
  std::ostringstream header;
  header << clean.size() << " " << signals.size() << " " << lag << "\n";
  std::string input = header.str();
  auto append = [&input](const Signal& s) {
    input.append(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(float));
  };
  append(clean);
  for (const Signal* s : signals)
    append(*s);
  // Only the signals are shifted by the lag; the clean reference starts at 0. A segment counts as
  // speech when its energy is above a thousandth of the loudest one, that is within 30 dB of it.
  // The lower limit on the noise energy avoids a division by zero for a perfect match. One mean
  // per signal is printed, in input order.
  static const char kProgram[] = R"(
import sys
import numpy as np
data = sys.stdin.buffer.read()
line_end = data.index(b"\n")
length, count, lag = (int(v) for v in data[:line_end].split())
values = np.frombuffer(data[line_end + 1:], dtype=np.float32).astype(np.float64)
clean = values[:length]
n = 320
usable = (length - lag) // n * n
ref = clean[:usable].reshape(-1, n)
energy = (ref ** 2).sum(axis=1)
speech = energy > energy.max() * 1e-3
for i in range(count):
    sig = values[length * (i + 1): length * (i + 2)]
    seg = sig[lag:lag + usable].reshape(-1, n)
    noise = ((seg - ref) ** 2).sum(axis=1)
    snr = 10 * np.log10(energy[speech] / np.maximum(noise[speech], 1e-9))
    print(np.clip(snr, -10, 35).mean())
)";
  std::istringstream text(test_support::RunPython(kProgram, input));
  std::vector<double> snrs;
  // Reading stops at the first text that is not a number, so a failed script yields too few
  // values, which the size check reports.
  for (double v; text >> v;)
    snrs.push_back(v);
  EXPECT_EQ(snrs.size(), signals.size());
  return snrs;
}

TEST_F(ZelPostProcessorTest, ClassicLevelsRaiseTheSegmentalSnrGain) {
  const Signal clean = Repeat(SpeechAt(16000), 3);
  struct Noise {
    const char* name;
    Signal samples;
  };
  // The absolute levels do not matter here, because Mix rescales each noise to the wanted ratio.
  const Noise kNoises[] = {{"white", WhiteNoise(clean.size(), 1.0f, 51)},
                           {"pink", PinkNoise(clean.size(), 52)},
                           {"babble", Babble(SpeechAt(16000), clean.size())}};
  // The noisy input, aligned like the outputs, is the zero-delay reference.
  const int32_t lag = Lag(16000);
  for (const Noise& noise : kNoises) {
    for (double snr_db : {0.0, 5.0, 10.0}) {
      SCOPED_TRACE(std::string(noise.name) + " at " + std::to_string(snr_db) + " dB");
      const Signal noisy = Mix(clean, noise.samples, snr_db);
      Signal delayed(noisy.size(), 0.0f);
      // Shifts the noisy input by 192 samples with zeros in front, so that one lag fits it and the
      // outputs alike.
      std::copy(noisy.begin(), noisy.end() - lag, delayed.begin() + lag);
      std::vector<Signal> outputs;
      // Each level gets a fresh post-processor, so no noise estimate carries over. The temporary
      // lives until the end of the full statement, which covers the whole Suppress call.
      for (int32_t level = 1; level <= 3; ++level)
        outputs.push_back(Suppress(NoiseSuppressor(16000, level).get(), noisy));
      const std::vector<double> snr =
          SegmentalSnr({&delayed, &outputs[0], &outputs[1], &outputs[2]}, clean, lag);
      // Stops here when the script failed, since the lines below index all four values.
      ASSERT_EQ(snr.size(), 4u);
      printf(
          "segmental SNR %-6s %4.1f dB input: in %6.2f, level 1 %+6.2f, level 2 %+6.2f, "
          "level 3 %+6.2f dB\n",
          noise.name, snr_db, snr[0], snr[1] - snr[0], snr[2] - snr[0], snr[3] - snr[0]);
      // Levels 1 and 2 may come out practically equal, hence the 0.05 dB of slack. Level 3 must be
      // strictly better than level 2, and it is the only one required to beat the noisy input.
      EXPECT_LE(snr[1], snr[2] + 0.05);
      EXPECT_LT(snr[2], snr[3]);
      EXPECT_GT(snr[3], snr[0]);
    }
  }
}

TEST_F(ZelPostProcessorTest, CleanSpeechKeepsItsLevel) {
  const Signal clean = Repeat(SpeechAt(16000), 2);
  const int32_t lag = Lag(16000);
  // Whole frames less the lag, so that the shifted output range ends within the processed part.
  // Both energies then cover the same speech samples.
  const size_t usable = clean.size() / 320 * 320 - lag;
  for (int32_t level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const Signal out = Suppress(NoiseSuppressor(16000, level).get(), clean);
    const double in_db = 10.0 * log10(Energy(clean, 0, usable));
    const double out_db = 10.0 * log10(Energy(out, lag, usable + lag));
    printf("clean speech, level %d: %+5.2f dB\n", level, out_db - in_db);
    // The limit works both ways: suppression may neither eat more than 1 dB of clean speech nor
    // raise it by that much.
    EXPECT_NEAR(out_db, in_db, 1.0);
  }
}

// A 40 ms room at 16 kHz: a 2 ms direct-path delay, then random taps under
// an exponential decay of 30 dB, the echo at a quarter of the far end's power.
Signal RoomResponse(uint32_t seed) {
  // 640 taps at 16 kHz are 40 ms, and the 32 zero taps in front are 2 ms.
  const size_t length = 640;
  const size_t direct = 32;
  Signal h = WhiteNoise(length, 1.0f, seed);
  double power = 0.0;
  for (size_t i = 0; i < length; ++i) {
    // The exponent is for amplitude, so -1.5 at the end means -30 dB. Halfway, at tap 320, the
    // factor is 10^-0.75 = 0.178, or -15 dB.
    h[i] = i < direct ? 0.0f : h[i] * static_cast<float>(pow(10.0, -1.5 * i / length));
    power += static_cast<double>(h[i]) * h[i];
  }
  // Scales the response to a total energy of 0.25, so a white input comes out at a quarter of its
  // power, 6 dB down. This has to wait until the sum over all taps is complete.
  for (float& v : h)
    v *= static_cast<float>(0.5 / sqrt(power));
  return h;
}

// Direct causal convolution, cut to the input's length, so the echo tail after the last sample is
// dropped. Zero input samples add nothing and are skipped to save the inner loop.
Signal Convolve(const Signal& x, const Signal& h) {
  Signal y(x.size(), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == 0.0f)
      continue;
    for (size_t k = 0; k < h.size() && i + k < y.size(); ++k)
      y[i + k] += x[i] * h[k];
  }
  return y;
}

// Both signals have the capture's length, but only out is delayed, so the two need different index
// ranges for the same moment.
struct EchoRun {
  Signal error;  // the linear filter's
  Signal out;    // the post-processor's, Lag(16000) late
};

// The linear stage (MDF, 4 ms blocks) followed by the post-processor at
// echo suppression |nlp_level|, as the echo and noise core chains them.
EchoRun CancelEcho(const Signal& capture, const Signal& far, int32_t nlp_level) {
  std::unique_ptr<ZelLinearFilterMdf, void (*)(ZelLinearFilterMdf*)> linear(
      ZelLinearFilterMdf_Create(64, 16000), ZelLinearFilterMdf_Free);
  PostPtr post(ZelPostProcessor_Create(320, 16000, 0));
  ZelPostProcessor_SetNlpLevel(post.get(), nlp_level);
  EchoRun run{Signal(capture.size(), 0.0f), Signal(capture.size(), 0.0f)};
  // Holds the echo estimate for one frame and is overwritten by the next. Nothing outside the loop
  // needs it.
  Signal echo(320);
  for (size_t start = 0; start + 320 <= capture.size(); start += 320) {
    // Five blocks of 64 fill one 320-sample frame. The post-processor may run only after the
    // fifth, because it takes the error and the echo estimate of the whole frame.
    for (size_t b = 0; b < 320; b += 64) {
      ZelLinearFilterMdf_Process(linear.get(), &capture[start + b], &far[start + b],
                                 &run.error[start + b], &echo[b]);
    }
    ZelPostProcessor_Process(post.get(), &capture[start], &run.error[start], &far[start],
                             echo.data(), &run.out[start], 320);
  }
  return run;
}

// Ratios below 1e-12 are raised to it, so a fully silent output gives -120 dB and not minus
// infinity.
double Db(double energy_ratio) {
  return 10.0 * log10(std::max(energy_ratio, 1e-12));
}

TEST_F(ZelPostProcessorTest, ResidualEchoStageAddsErleAndKeepsNearEndSpeech) {
  const Signal far = Repeat(SpeechAt(16000), 3);
  const Signal echo = Convolve(far, RoomResponse(61));
  const Signal floor_noise = WhiteNoise(far.size(), 3.0f, 62);
  // Near-end talker in the last third only, another sentence and voice.
  const Signal sentence = ToFloat(dsp_test::RunPipeline(
      "espeak-ng -v en+f3 --stdout 'Bright red kites drift above the quiet harbour.' | sox -D "
      "-t wav - " +
      dsp_test::RawFormat(16000, 1) + " -"));
  const size_t third = far.size() / 3;
  Signal near(far.size(), 0.0f);
  // The sentence is cut where the recording ends, should it be longer than the last third.
  for (size_t i = 0; i < sentence.size() && 2 * third + i < near.size(); ++i)
    near[2 * third + i] = sentence[i];
  Signal single(far.size()), both(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    // Both captures share the same echo and the same noise, and before the last third they are
    // identical. The filters therefore converge alike, and the difference is only the talker.
    single[i] = echo[i] + floor_noise[i];
    both[i] = single[i] + near[i];
  }
  const size_t lag = static_cast<size_t>(Lag(16000));
  // Limits the ranges so that the output index plus the lag stays within the frames that were
  // processed.
  const size_t end = far.size() / 320 * 320 - lag;

  // Single talk, after the linear filter converged (the last third).
  const EchoRun single_run = CancelEcho(single, far, 1);
  const double linear_erle =
      Db(Energy(single, 2 * third, end) / Energy(single_run.error, 2 * third, end));
  // The same stretch of time as for the linear figure, read 192 samples later because the output
  // is delayed. Without the shift the two figures would cover different speech.
  const double total_erle =
      Db(Energy(single, 2 * third, end) / Energy(single_run.out, 2 * third + lag, end + lag));
  printf("single talk: linear ERLE %.1f dB, with the residual echo stage %.1f dB\n", linear_erle,
         total_erle);
  // 6 dB more means that the stage leaves at most about a quarter of the echo energy the linear
  // filter let through.
  EXPECT_GT(total_erle, linear_erle + 6.0);

  // Double talk: the near-end sentence over the same echo.
  const EchoRun both_run = CancelEcho(both, far, 1);
  const size_t talk_end = std::min(2 * third + sentence.size(), end);
  double kept = 0.0, distortion = 0.0, near_energy = 0.0, linear_distortion = 0.0;
  // Everything in the output that is not the near-end sentence counts as distortion: leftover
  // echo, noise, and speech that was removed. The linear filter's error has no delay and is read
  // at i, the output at i + lag.
  for (size_t i = 2 * third; i < talk_end; ++i) {
    const double reference = near[i];
    const double out = both_run.out[i + lag];
    near_energy += reference * reference;
    kept += out * out;
    distortion += (out - reference) * (out - reference);
    linear_distortion += (both_run.error[i] - reference) * (both_run.error[i] - reference);
  }
  // Takes the echo alone as the disturbance in the capture. The added noise has an RMS of only 3
  // and is left out.
  const double capture_snr = Db(near_energy / Energy(echo, 2 * third, talk_end));
  const double level = Db(kept / near_energy);
  const double snr = Db(near_energy / distortion);
  const double linear_snr = Db(near_energy / linear_distortion);
  printf(
      "double talk: near-end level %+.1f dB, SNR against the near end %.1f dB (capture %.1f "
      "dB, linear stage %.1f dB)\n",
      level, snr, capture_snr, linear_snr);
  // The sentence passes nearly whole, and closer to the near end than the
  // capture: the residual echo stage did not take the double talk for echo.
  EXPECT_GT(level, -3.0);
  EXPECT_GT(snr, capture_snr + 1.0);
}

}  // namespace
