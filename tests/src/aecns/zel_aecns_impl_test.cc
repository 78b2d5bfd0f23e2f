// The echo and noise suppression core and the soundcard-mode echo detector:
// echo cancelled through the core at both full rates, the frame geometry
// (44.1 kHz capture, the top band's lag), the convergence-mute schedule,
// echo cancellation off, the delay-change and jitter lines, the meeting
// filter's switches at 32 kHz and the detector's 150-frame window.
#include "src/aecns/zel_aecns_impl.h"

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/soundcard_mode_echo_detector.h"
#include "src/aecns/zel_post_processor.h"
#include "src/ains/ains_processor.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/zel_log.h"

namespace {

using Samples = std::vector<int16_t>;

struct LogCapture {
  static void Callback(void* context, int32_t event, const char* text) {
    auto* capture = static_cast<LogCapture*>(context);
    capture->lines.push_back(std::to_string(event) + " " + text);
  }
  std::vector<std::string> lines;
};

class ZelAecAnsCoreTest : public testing::Test {
 protected:
  void SetUp() override { ZelSetLogDelegate(&LogCapture::Callback, &log_); }
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }
  LogCapture log_;
};

// Band-limited noise (a short moving average over white noise) at |rms|.
Samples Noise(size_t count, double rms, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> white(count + 4);
  for (double& value : white)
    value = normal(random);
  Samples out(count);
  for (size_t i = 0; i < count; ++i) {
    const double value = (white[i] + white[i + 1] + white[i + 2] + white[i + 3]) * 0.5 * rms;
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, value)));
  }
  return out;
}

// The far end through an echo path of |lead| samples of pure delay and then
// a decaying response of |taps| taps: the delay aligner hands the core a far
// end that leads the echo, and so does this.
Samples Echo(const Samples& far, int32_t lead, int32_t taps, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> path(taps);
  for (int32_t k = 0; k < taps; ++k)
    path[k] = normal(random) * exp(-6.0 * k / taps) * 0.12;
  path[0] = 0.3;
  Samples out(far.size());
  for (size_t i = lead; i < far.size(); ++i) {
    double sum = 0.0;
    for (int32_t k = 0; k < taps && k + lead <= static_cast<int32_t>(i); ++k)
      sum += path[k] * far[i - lead - k];
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, sum)));
  }
  return out;
}

double Energy(const Samples& samples, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < samples.size(); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

TEST_F(ZelAecAnsCoreTest, CancelsEchoAtBothFullRates) {
  // Echo suppression off (-1) shows the linear filter alone; 16 kHz capture
  // keeps all of the echo in the band the 48 kHz core filters. Level 2 adds
  // the residual echo suppression over the whole band.
  struct Case {
    int32_t use_32k;
    int32_t rate;
    int32_t linear_filter_type;
    int32_t nlp_level;
  };
  const Case kCases[] = {{0, 16000, 0, -1}, {0, 16000, 1, -1}, {0, 16000, 2, -1}, {1, 32000, 0, -1},
                         {1, 32000, 1, -1}, {1, 32000, 2, -1}, {0, 48000, 0, 2},  {1, 32000, 1, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, filter type " +
                 std::to_string(c.linear_filter_type) + ", level " + std::to_string(c.nlp_level));
    const int32_t frame = c.rate / 50;
    const size_t count = static_cast<size_t>(frame) * 300;  // 6 s
    const Samples far = Noise(count, 3000.0, 7);
    const Samples capture = Echo(far, c.rate / 100, c.rate / 100, 8);
    ZelAecAnsCore* core = ZelAecAnsCore_Create(c.use_32k, c.linear_filter_type);
    ASSERT_NE(core, nullptr);
    ZelAecAnsCore_SetAecEnable(core, 1);
    ZelAecAnsCore_SetNlpLevel(core, c.nlp_level);
    Samples out(count);
    for (size_t start = 0; start + frame <= count; start += frame) {
      ZelAecAnsCore_CountFrame(core);
      ZelAecAnsCore_SetDelayKnown(core, 1);
      ZelAecAnsCore_SetStableState(core, 1);
      ZelAecAnsCore_Process(core, &capture[start], c.rate, 1, frame, &far[start], c.rate, 1, frame,
                            &out[start]);
    }
    const double erle_db = 10.0 * log10(Energy(capture, count / 2, count) /
                                        std::max(Energy(out, count / 2, count), 1.0));
    printf("%d Hz, type %d, level %d: ERLE %.1f dB\n", c.rate, c.linear_filter_type, c.nlp_level,
           erle_db);
    EXPECT_GT(erle_db, 30.0);
    ZelAecAnsCore_Free(core);
  }
}

TEST_F(ZelAecAnsCoreTest, KeepsTheCaptureFrameGeometry) {
  // A capture frame goes through 960 samples at the full rate and comes back
  // at its own rate and channel count (882 at 44.1 kHz; 960 stereo frames at
  // 48 kHz, the most the converter's block holds); with everything off the
  // signal passes, delayed by the band split.
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    int32_t frames;
  };
  const Case kCases[] = {{"44.1 kHz mono", 44100, 1, 882}, {"48 kHz stereo", 48000, 2, 960}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZelAecAnsCore* core = ZelAecAnsCore_Create(0, 0);
    ASSERT_NE(core, nullptr);
    const size_t block = static_cast<size_t>(c.frames) * c.channels;
    Samples tone(block * 50);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(8000.0 * sin(2.0 * M_PI * 1000.0 * (i / c.channels) / c.rate));
    const Samples silence(c.frames, 0);
    Samples out(tone.size(), 0x5555);
    for (size_t start = 0; start + block <= tone.size(); start += block)
      ZelAecAnsCore_Process(core, &tone[start], c.rate, c.channels, c.frames, silence.data(),
                            c.rate, 1, c.frames, &out[start]);
    // The last frame was written in full, and carries the tone's level.
    const size_t last = tone.size() - block;
    const double ratio = Energy(out, last, tone.size()) / Energy(tone, last, tone.size());
    EXPECT_NEAR(10.0 * log10(ratio), 0.0, 3.0);
    ZelAecAnsCore_Free(core);
  }
}

TEST_F(ZelAecAnsCoreTest, TopBandLagsBy192SamplesAfterReset) {
  ZelAecAnsCore* core = ZelAecAnsCore_Create(0, 0);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(core->top_band_delay), 192u);
  Samples frame(960, 1000), far(960, 0), out(960);
  ZelAecAnsCore_Process(core, frame.data(), 48000, 1, 960, far.data(), 48000, 1, 960, out.data());
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(core->top_band_delay), 192u);
  ZelAecAnsCore_Reset(core);
  EXPECT_EQ(ZelRingBuffer_AvailableToRead(core->top_band_delay), 192u);
  ZelAecAnsCore_Free(core);
}

TEST_F(ZelAecAnsCoreTest, ConvergenceMuteEndsAtAge101WithItsLogLine) {
  // Level 2, filter type 0, mute enabled, silent far end: mute holds while
  // age <= 2 x 50 frames.
  ZelAecAnsCore* core = ZelAecAnsCore_Create(0, 0);
  ASSERT_NE(core, nullptr);
  ZelAecAnsCore_SetAecEnable(core, 1);
  ZelAecAnsCore_SetNlpLevel(core, 2);
  ZelAecAnsCore_SetConvergenceMuteEnable(core, 1);
  const Samples capture = Noise(960, 300.0, 3);
  const Samples far(960, 0);
  Samples out(960);
  for (int32_t frame = 1; frame <= 102; ++frame) {
    ZelAecAnsCore_CountFrame(core);
    if (frame == 1)
      ZelAecAnsCore_SetDelayKnown(core, 1);
    ZelAecAnsCore_Process(core, capture.data(), 48000, 1, 960, far.data(), 48000, 1, 960,
                          out.data());
    const int32_t age = core->frame_count - core->convergence_start;
    SCOPED_TRACE("age " + std::to_string(age));
    EXPECT_EQ(core->convergence_mute_state, age <= 100 ? 1 : 0);
  }
  std::vector<std::string> mute_lines;
  for (const std::string& line : log_.lines) {
    if (line.find("convergence mute state") != std::string::npos)
      mute_lines.push_back(line);
  }
  ASSERT_EQ(mute_lines.size(), 2u);
  EXPECT_NE(mute_lines[0].find("state 0 -> 1"), std::string::npos);
  EXPECT_NE(mute_lines[1].find("pts 2040 ms, convergence mute state 1 -> 0"), std::string::npos)
      << mute_lines[1];
  ZelAecAnsCore_Free(core);
}

// With echo cancellation off the post-processor gets the capture as it is
// (no high-pass: its DC offset stays) as filter input and error, and a
// silent far end and echo estimate however loud the far end is; frames are
// not counted. On, the same capture arrives high-passed and the far end is
// seen.
TEST_F(ZelAecAnsCoreTest, EchoCancellationOffBypassesTheFilterAndTheFarEnd) {
  constexpr int32_t kFrame = 640;  // 20 ms at 32 kHz: no rate conversion
  constexpr int kFrames = 60;
  const Samples far = Noise(kFrame * kFrames, 3000.0, 31);
  Samples capture = Echo(far, 320, 320, 32);
  for (int16_t& sample : capture)
    sample = static_cast<int16_t>(sample + 2000);
  for (int32_t aec_enable : {0, 1}) {
    SCOPED_TRACE("aec_enable " + std::to_string(aec_enable));
    // Level -1 makes the detector feed the post-processor's capture input;
    // level 2 runs the activity flags.
    for (int32_t nlp_level : {-1, 2}) {
      SCOPED_TRACE("nlp_level " + std::to_string(nlp_level));
      ZelAecAnsCore* core = ZelAecAnsCore_Create(1, 0);
      ASSERT_NE(core, nullptr);
      ZelAecAnsCore_SetAecEnable(core, aec_enable);
      ZelAecAnsCore_SetNlpLevel(core, nlp_level);
      int unchanged_feeds = 0;
      int far_active_frames = 0;
      Samples out(kFrame);
      for (int f = 0; f < kFrames; ++f) {
        ZelAecAnsCore_CountFrame(core);
        ZelAecAnsCore_SetDelayKnown(core, 1);
        ZelAecAnsCore_Process(core, &capture[f * kFrame], 32000, 1, kFrame, &far[f * kFrame], 32000,
                              1, kFrame, out.data());
        Samples feed(kFrame);
        int32_t count = 0;
        int32_t rate = 0;
        ZelAecAnsCore_GetDetectorFeed(core, feed.data(), &count, &rate);
        unchanged_feeds +=
            count == kFrame && feed == Samples(&capture[f * kFrame], &capture[(f + 1) * kFrame]);
        far_active_frames += ZelPostProcessor_GetFarActive(ZelAecAnsCore_GetPostProcessor(core));
      }
      if (nlp_level == -1)
        EXPECT_EQ(unchanged_feeds, aec_enable ? 0 : kFrames);
      else if (aec_enable)
        EXPECT_GT(far_active_frames, kFrames / 2);
      else
        EXPECT_EQ(far_active_frames, 0);
      EXPECT_EQ(core->frame_count, aec_enable ? kFrames : 0);
      ZelAecAnsCore_Free(core);
    }
  }
}

// A delay change resets the linear filter, with its line (event 6); other
// frames neither log nor reset.
TEST_F(ZelAecAnsCoreTest, DelayChangeResetsTheLinearFilterWithItsLine) {
  constexpr int32_t kFrame = 640;
  constexpr int kChange = 100;
  const Samples far = Noise(kFrame * (kChange + 1), 3000.0, 41);
  const Samples capture = Echo(far, 320, 320, 42);
  ZelAecAnsCore* core = ZelAecAnsCore_Create(1, 0);
  ASSERT_NE(core, nullptr);
  ZelAecAnsCore_SetAecEnable(core, 1);
  ZelAecAnsCore_SetNlpLevel(core, -1);  // the linear filter alone
  std::vector<double> erle_db;
  Samples out(kFrame);
  for (int f = 0; f <= kChange; ++f) {
    ZelAecAnsCore_CountFrame(core);
    ZelAecAnsCore_SetDelayKnown(core, 1);
    ZelAecAnsCore_SetDelayChangedState(core, f == kChange ? 1 : 0);
    ZelAecAnsCore_Process(core, &capture[f * kFrame], 32000, 1, kFrame, &far[f * kFrame], 32000, 1,
                          kFrame, out.data());
    erle_db.push_back(10.0 * log10(Energy(capture, f * kFrame, (f + 1) * kFrame) /
                                   std::max(Energy(out, 0, kFrame), 1.0)));
  }
  ZelAecAnsCore_Free(core);
  EXPECT_GT(erle_db[kChange - 1], 30.0) << "converged";
  EXPECT_LT(erle_db[kChange], 10.0) << "the echo is back after the reset";
  // The change came with the 101st counted frame.
  EXPECT_EQ(log_.lines, std::vector<std::string>{"6 delay compenstate: pts 2020 ms, reset linear "
                                                 "filter because of delay change/compensate"});
}

// Jitter is on while the aligner reports it, the near end is active and the
// far end is active (or the AI echo flag is set); each change logs one line
// (event 1). The post-processor's activity flags of the previous frame
// decide. (Steady noise alone at the near end stops counting as activity
// after some 40 frames; the phases without a far end stay shorter.)
TEST_F(ZelAecAnsCoreTest, DelayJitterStartsAndStopsWithItsLines) {
  constexpr int32_t kFrame = 640;
  constexpr int kMostFrames = 20;
  const Samples far = Noise(kFrame * kMostFrames, 3000.0, 41);
  const Samples near = Noise(kFrame * kMostFrames, 2000.0, 43);
  const Samples echo = Echo(far, 320, 320, 42);
  Samples talk(echo.size());
  for (size_t i = 0; i < talk.size(); ++i)
    talk[i] = static_cast<int16_t>(echo[i] + near[i]);
  const Samples silence(kFrame * kMostFrames, 0);
  struct Phase {
    const Samples* capture;
    const Samples* far;
    int32_t jitter;
    int32_t ai_echo_flag;
    int frames;
  };
  const Phase kPhases[] = {
      {&talk, &far, 0, 0, 20},         // frames 1-20
      {&talk, &far, 1, 0, 20},         // 21-40: starts
      {&talk, &far, 0, 0, 20},         // 41-60: stops
      {&near, &silence, 0, 0, 4},      // 61-64: the far end falls quiet
      {&near, &silence, 1, 0, 8},      // 65-72: no far activity, no jitter
      {&near, &silence, 1, 1, 8},      // 73-80: the AI echo flag stands in: starts
      {&silence, &silence, 1, 1, 10},  // 81-90: the near end falls quiet: stops
  };
  ZelAecAnsCore* core = ZelAecAnsCore_Create(1, 0);
  ASSERT_NE(core, nullptr);
  ZelAecAnsCore_SetAecEnable(core, 1);
  ZelAecAnsCore_SetNlpLevel(core, 2);
  Samples out(kFrame);
  for (const Phase& phase : kPhases) {
    ZelAecAnsCore_SetAiEchoFlag(core, phase.ai_echo_flag);
    for (int f = 0; f < phase.frames; ++f) {
      ZelAecAnsCore_CountFrame(core);
      ZelAecAnsCore_SetDelayKnown(core, 1);
      ZelAecAnsCore_SetDelayJitterState(core, phase.jitter);
      ZelAecAnsCore_Process(core, &(*phase.capture)[f * kFrame], 32000, 1, kFrame,
                            &(*phase.far)[f * kFrame], 32000, 1, kFrame, out.data());
    }
  }
  const int32_t jitter_state = core->jitter_state;
  ZelAecAnsCore_Free(core);
  EXPECT_EQ(jitter_state, 0);
  // The core has no DCCRN filter: its failure lines come in between.
  std::vector<std::string> lines;
  for (const std::string& line : log_.lines) {
    if (line.find("delay jitter") != std::string::npos)
      lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1 delay compenstate: pts 420 ms, start delay jitter");
  EXPECT_EQ(lines[1], "1 delay compenstate: pts 820 ms, stop delay jitter");
  EXPECT_EQ(lines[2], "1 delay compenstate: pts 1460 ms, start delay jitter");
  // A frame or two into the silence, as the near end's activity decays.
  EXPECT_NE(lines[3].find("stop delay jitter"), std::string::npos);
}

// Stands in for the percepnet filter: keeps every frame it is given and
// leaves it unchanged.
class RecordingAinsFilter : public AinsFilter {
 public:
  explicit RecordingAinsFilter(std::vector<Samples>* frames) : frames_(frames) {}
  void Reset() override {}
  void Process(int16_t*, int, int) override {}
  void Process32khz(int16_t* samples, int frame_length) override {
    frames_->emplace_back(samples, samples + frame_length);
  }
  void SetEnabled(int enabled) override { enabled_ = enabled; }
  int IsEnabled() override { return enabled_; }
  int SetModelFilePath(const char*, const char*) override { return kZelAiFilterOk; }
  void SetMusicProbability(float) override {}
  void SetLevelDbfs(float) override {}
  int SetWeakSuppress(int) override { return kZelAiFilterNotSupported; }
  int GetWeakSuppress(int*) override { return kZelAiFilterNotSupported; }
  int GetPendingFrames() override { return 0; }

 private:
  std::vector<Samples>* frames_;
  int enabled_ = 0;
};

// At 32 kHz the meeting filter (weak suppression, never latched: the input
// 60 ms late) holds three frames. A switch from it to percepnet runs percepnet
// on the current frames, as a core that never ran the meeting filter does,
// and nothing held comes back after a later switch to no filter; a switch to
// no filter drains the held frames and then passes the current ones.
TEST_F(ZelAecAnsCoreTest, MeetingFilterSwitchesAt32kHz) {
  constexpr int32_t kFrame = 640;
  constexpr int kFrames = 30;
  const Samples capture = Noise(kFrame * kFrames, 2000.0, 21);
  const Samples far(kFrame, 0);
  struct Run {
    std::vector<Samples> percepnet_frames;
    Samples out = Samples(kFrame * kFrames);
    std::vector<int> pending;
  };
  // |types| gives the AI type per frame.
  auto run = [&](const std::vector<int32_t>& types) {
    Run result;
    ZelAecAnsCore* core = ZelAecAnsCore_Create(1, 0);
    EXPECT_NE(core, nullptr);
    ZelAecAnsCoreAiFilters filters = {};
    filters.percepnet = new RecordingAinsFilter(&result.percepnet_frames);
    filters.df2_meeting = CreateAinsFilterDf2Meeting(nullptr);
    ZelAecAnsCore_InstallAiFilters(core, &filters);
    ZelAecAnsCore_SetWeakSuppress(core, 1);
    int32_t type = -2;
    for (int f = 0; f < kFrames; ++f) {
      if (types[f] != type)
        ZelAecAnsCore_SetAiNsType(core, type = types[f]);
      ZelAecAnsCore_Process(core, &capture[f * kFrame], 32000, 1, kFrame, far.data(), 32000, 1,
                            kFrame, &result.out[f * kFrame]);
      result.pending.push_back(ZelAinsProcessor_GetPendingFrames(core->df2_meeting_handle));
    }
    ZelAecAnsCore_Free(core);
    return result;
  };
  auto frame_of = [&](const Samples& samples, int f) {
    return Samples(samples.begin() + f * kFrame, samples.begin() + (f + 1) * kFrame);
  };
  std::vector<int32_t> meeting_percepnet_none(kFrames, 8);
  std::vector<int32_t> percepnet_none(kFrames, 6);
  for (int f = 10; f < kFrames; ++f)
    meeting_percepnet_none[f] = percepnet_none[f] = f < 20 ? 6 : -1;
  const Run switched = run(meeting_percepnet_none);
  const Run plain = run(percepnet_none);
  EXPECT_EQ(switched.pending[9], 3);
  ASSERT_EQ(switched.percepnet_frames.size(), 10u);
  ASSERT_EQ(plain.percepnet_frames.size(), 20u);
  for (int f = 10; f < 20; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(switched.percepnet_frames[f - 10], plain.percepnet_frames[f]);
    EXPECT_EQ(switched.pending[f], 0);
  }
  for (int f = 20; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(frame_of(switched.out, f), frame_of(plain.out, f));
  }

  // Meeting, then none: three held frames come out (60 ms of the input not
  // yet heard), then the current ones.
  std::vector<int32_t> meeting_none(kFrames, 8);
  for (int f = 10; f < kFrames; ++f)
    meeting_none[f] = -1;
  const Run drained = run(meeting_none);
  for (int f = 10; f < 13; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(frame_of(drained.out, f), frame_of(plain.out, f - 3));
  }
  EXPECT_EQ(drained.pending[12], 0);
  for (int f = 13; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(frame_of(drained.out, f), frame_of(plain.out, f));
  }
}

TEST_F(ZelAecAnsCoreTest, ToleratesNullAndFilterlessCores) {
  ZelAecAnsCore_Free(nullptr);
  ZelAecAnsCore_Reset(nullptr);
  ZelAecAnsCore_Process(nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, nullptr);
  ZelAecAnsCore_SetNlpLevel(nullptr, 1);
  // An unknown filter type makes a core without a linear filter that still
  // runs with echo cancellation on.
  ZelAecAnsCore* core = ZelAecAnsCore_Create(1, 7);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->block_size, 0);
  ZelAecAnsCore_SetAecEnable(core, 1);
  Samples frame(640, 500), out(640);
  for (int i = 0; i < 20; ++i) {
    ZelAecAnsCore_CountFrame(core);
    ZelAecAnsCore_Process(core, frame.data(), 32000, 1, 640, frame.data(), 32000, 1, 640,
                          out.data());
  }
  ZelAecAnsCore_Free(core);
}

TEST_F(ZelAecAnsCoreTest, SoundcardEchoDetectorLatchesOnThe30thHitIn150Frames) {
  ZelSoundcardModeEchoDetector* detector = ZelSoundcardModeEchoDetector_Create();
  ASSERT_NE(detector, nullptr);
  uint8_t detected = 0;
  // 29 hits spread over 150 frames, then misses that push them out again.
  for (int32_t i = 0; i < 400; ++i) {
    const bool hit = i < 150 && i % 5 == 0 && i / 5 < 29;
    ZelSoundcardModeEchoDetector_PushDelayInfo(detector, hit ? 1 : 0, hit ? 0.15f : 0.9f);
  }
  ZelSoundcardModeEchoDetector_GetState(detector, &detected);
  EXPECT_EQ(detected, 0);
  // A low confidence is no hit.
  for (int32_t i = 0; i < 150; ++i)
    ZelSoundcardModeEchoDetector_PushDelayInfo(detector, 1, 0.149f);
  ZelSoundcardModeEchoDetector_GetState(detector, &detected);
  EXPECT_EQ(detected, 0);
  for (int32_t i = 0; i < 29; ++i)
    ZelSoundcardModeEchoDetector_PushDelayInfo(detector, 1, 0.5f);
  ZelSoundcardModeEchoDetector_GetState(detector, &detected);
  EXPECT_EQ(detected, 0);
  ZelSoundcardModeEchoDetector_PushDelayInfo(detector, 1, 0.5f);
  ZelSoundcardModeEchoDetector_GetState(detector, &detected);
  EXPECT_EQ(detected, 1);
  // Latched: misses do not clear it, and it is logged once.
  for (int32_t i = 0; i < 300; ++i)
    ZelSoundcardModeEchoDetector_PushDelayInfo(detector, 0, 0.0f);
  ZelSoundcardModeEchoDetector_GetState(detector, &detected);
  EXPECT_EQ(detected, 1);
  int lines = 0;
  for (const std::string& line : log_.lines)
    lines += line.find("detected echo in soundcard mode") != std::string::npos;
  EXPECT_EQ(lines, 1);
  ZelSoundcardModeEchoDetector_Free(detector);
}

}  // namespace
