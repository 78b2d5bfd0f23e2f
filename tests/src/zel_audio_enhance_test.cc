// The DSP instance through its C interface: the handle checks of every entry
// point, creation that fails part-way, frame validation, byte-identical
// pass-through with everything off, and echo cancellation end to end at 48
// and 32 kHz with a 100 ms bulk delay plus a room response.
#include "src/zel_audio_enhance.h"

#include <math.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_ai_processor.h"
#include "src/common/zel_log.h"
#include "src/internal/zel_audio_enhance_testing.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

using Samples = std::vector<int16_t>;

void QuietLog(void*, int32_t, const char*) {}

class ZelAudioEnhanceTest : public testing::Test {
 protected:
  void SetUp() override { ZelSetLogDelegate(&QuietLog, nullptr); }
  void TearDown() override {
    ZelAudioEnhanceTesting_FailPart(ZelAudioEnhancePart::kNone);
    ZelSetLogDelegate(nullptr, nullptr);
  }
};

// One entry point called on a handle, answering its result code.
struct EntryPoint {
  const char* name;
  std::function<int32_t(ZelAudioEnhance*)> call;
};

std::vector<EntryPoint> EntryPoints() {
  static Samples frame(960, 100);
  static ZelAecConfig aec = {1, 2, -1, 0, 0, 0, nullptr, nullptr, 2};
  static ZelDspStatus status;
  return {
      {"Free", [](ZelAudioEnhance* h) { return ZelAudioEnhance_Free(h); }},
      {"ResetAecAnsState",
       [](ZelAudioEnhance* h) { return ZelAudioEnhance_ResetAecAnsState(h, 1); }},
      {"ResetAgcState", [](ZelAudioEnhance* h) { return ZelAudioEnhance_ResetAgcState(h); }},
      {"SetConfig",
       [](ZelAudioEnhance* h) { return ZelAudioEnhance_SetConfig(h, kZelRequestAec, &aec); }},
      {"GetStatus",
       [](ZelAudioEnhance* h) { return ZelAudioEnhance_GetStatus(h, kZelRequestStatus, &status); }},
      {"PushFarEnd",
       [](ZelAudioEnhance* h) {
         return ZelAudioEnhance_PushFarEnd(h, frame.data(), 48000, 1, 960);
       }},
      {"Process",
       [](ZelAudioEnhance* h) { return ZelAudioEnhance_Process(h, frame.data(), 48000, 1, 960); }},
  };
}

TEST_F(ZelAudioEnhanceTest, EveryEntryPointRefusesNullHandles) {
  EXPECT_STREQ(ZelAudioEnhance_GetVersion(), "d1b47923c");
  for (const EntryPoint& entry : EntryPoints()) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.call(nullptr), kZelAudioEnhanceInvalidHandle);
  }
  // The process-wide log delegate needs no handle.
  const ZelLogDelegate delegate = {&QuietLog, nullptr};
  EXPECT_EQ(ZelAudioEnhance_SetConfig(nullptr, kZelRequestLogDelegate, &delegate),
            kZelAudioEnhanceOk);
  // A live handle answers success everywhere (Free last).
  ZelAudioEnhance* live = ZelAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(live, nullptr);
  std::vector<EntryPoint> entries = EntryPoints();
  std::rotate(entries.begin(), entries.begin() + 1, entries.end());
  for (const EntryPoint& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.call(live), kZelAudioEnhanceOk);
  }
}

TEST_F(ZelAudioEnhanceTest, CreationFailingAtAnyPartAnswersNull) {
  // A partly made instance is never handed out, so no Process can reach a
  // missing core; what was made is released (the leak checker sees to it).
  for (int32_t part = 0; part < static_cast<int32_t>(ZelAudioEnhancePart::kCount); ++part) {
    SCOPED_TRACE("part " + std::to_string(part));
    ZelAudioEnhanceTesting_FailPart(static_cast<ZelAudioEnhancePart>(part));
    ZelAudioEnhance* instance = ZelAudioEnhance_Create(0, 0, 0);
    EXPECT_EQ(instance, nullptr);
    Samples frame(960, 100);
    EXPECT_EQ(ZelAudioEnhance_Process(instance, frame.data(), 48000, 1, 960),
              kZelAudioEnhanceInvalidHandle);
    ZelAudioEnhance_Free(instance);
  }
  ZelAudioEnhanceTesting_FailPart(ZelAudioEnhancePart::kNone);
  ZelAudioEnhance* instance = ZelAudioEnhance_Create(1, 1, 1);
  EXPECT_NE(instance, nullptr);
  ZelAudioEnhance_Free(instance);
}

TEST_F(ZelAudioEnhanceTest, FramesOutsideTheContractAreLeftAlone) {
  ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(dsp, nullptr);
  const ZelAnsConfig ans = {2, 0, nullptr, nullptr, -1.0f, 0};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAns, &ans), kZelAudioEnhanceOk);
  struct Case {
    int32_t rate, channels, frames, result;
  };
  const Case kCases[] = {
      {44100, 1, 882, kZelAudioEnhanceOk},
      {44100, 1, 881, kZelAudioEnhanceInvalidArgument},
      {16000, 2, 320, kZelAudioEnhanceOk},
      {22050, 1, 441, kZelAudioEnhanceInvalidArgument},
      {48000, 3, 960, kZelAudioEnhanceInvalidArgument},
      {32000, 1, 320, kZelAudioEnhanceInvalidArgument},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" +
                 std::to_string(c.frames));
    const Samples before = dsp_test::Tone(c.frames * c.channels, 440.0, c.rate, 5000.0);
    Samples frame = before;
    EXPECT_EQ(ZelAudioEnhance_Process(dsp, frame.data(), c.rate, c.channels, c.frames), c.result);
    if (c.result != kZelAudioEnhanceOk) {
      EXPECT_EQ(frame, before);
    }
  }
  EXPECT_EQ(ZelAudioEnhance_Process(dsp, nullptr, 48000, 1, 960), kZelAudioEnhanceInvalidArgument);
  EXPECT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, nullptr),
            kZelAudioEnhanceInvalidArgument);
  EXPECT_EQ(ZelAudioEnhance_Free(dsp), kZelAudioEnhanceOk);
}

TEST_F(ZelAudioEnhanceTest, EverythingOffGivesIdenticalBytes) {
  // Freshly made, and after every function was turned on and off again.
  struct Case {
    int32_t rate, channels;
  };
  const Case kCases[] = {{48000, 2}, {44100, 1}, {32000, 2}, {16000, 1}};
  for (bool toggled : {false, true}) {
    ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
    ASSERT_NE(dsp, nullptr);
    if (toggled) {
      ZelAecConfig aec = {1, 2, -1, 0, 1, 0, nullptr, nullptr, 2};
      ZelAnsConfig ans = {3, 0, nullptr, nullptr, -1.0f, 0};
      ZelAgcConfig agc = {1, 0, 0.0f};
      ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec), kZelAudioEnhanceOk);
      ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAns, &ans), kZelAudioEnhanceOk);
      ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc), kZelAudioEnhanceOk);
      aec.aec_enable = 0;
      ans.ans_level = -1;
      agc.agc_level = -1;
      ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec), kZelAudioEnhanceOk);
      ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAns, &ans), kZelAudioEnhanceOk);
      ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc), kZelAudioEnhanceOk);
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) +
                   (toggled ? ", toggled" : ""));
      const int32_t frames = c.rate / 50;
      std::mt19937 random(5);
      for (int32_t n = 0; n < 10; ++n) {
        Samples frame(frames * c.channels);
        for (int16_t& sample : frame)
          sample = static_cast<int16_t>(random());
        const Samples before = frame;
        ASSERT_EQ(ZelAudioEnhance_Process(dsp, frame.data(), c.rate, c.channels, frames),
                  kZelAudioEnhanceOk);
        ASSERT_EQ(frame, before);
      }
    }
    ZelAudioEnhance_Free(dsp);
  }
}

// Echo end to end: the far end is played, the capture hears it 100 ms later
// through a room response, with a near-end talker in the last part.
struct EchoScene {
  Samples far;
  Samples echo;  // capture without the near end
  Samples near;  // near-end talker alone
};

EchoScene MakeScene(int32_t rate) {
  EchoScene scene;
  const Samples speech = dsp_test::Speech(rate);
  for (int r = 0; r < 3; ++r)
    scene.far.insert(scene.far.end(), speech.begin(), speech.end());
  const size_t bulk = static_cast<size_t>(rate) / 10;  // 100 ms
  std::mt19937 random(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int32_t taps = rate / 50;  // 20 ms of reverberation
  std::vector<double> room(taps);
  for (int32_t k = 0; k < taps; ++k)
    room[k] = normal(random) * 0.1 * exp(-8.0 * k / taps);
  room[0] = 0.5;
  scene.echo.assign(scene.far.size(), 0);
  for (size_t i = bulk; i < scene.far.size(); ++i) {
    double sum = 0.0;
    for (int32_t k = 0; k < taps && k + bulk <= i; ++k)
      sum += room[k] * scene.far[i - bulk - k];
    scene.echo[i] = static_cast<int16_t>(std::clamp(sum, -32768.0, 32767.0));
  }
  // The near end: another voice in the last quarter.
  const Samples talker = dsp_test::RunPipeline(
      "espeak-ng -v en+f3 --stdout 'Bright red kites drift above the quiet harbour.' | sox -D "
      "-t wav - " +
      dsp_test::RawFormat(rate, 1) + " -");
  scene.near.assign(scene.far.size(), 0);
  const size_t start = scene.far.size() * 3 / 4;
  for (size_t i = 0; i < talker.size() && start + i < scene.near.size(); ++i)
    scene.near[start + i] = talker[i];
  return scene;
}

double Energy(const Samples& samples, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < std::min(to, samples.size()); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

TEST_F(ZelAudioEnhanceTest, CancelsEchoEndToEnd) {
  struct Case {
    int32_t use_32k;
    int32_t rate;
  };
  const Case kCases[] = {{0, 48000}, {1, 32000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    const EchoScene scene = MakeScene(c.rate);
    const int32_t frames = c.rate / 50;
    const size_t count = scene.far.size() / frames * frames;
    ZelAudioEnhance* dsp = ZelAudioEnhance_Create(c.use_32k, 0, 0);
    ASSERT_NE(dsp, nullptr);
    const ZelAecConfig aec = {1, 2, -1, 0, 1, 0, nullptr, nullptr, 2};
    ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec), kZelAudioEnhanceOk);
    Samples single(count), both(count);
    // Single talk, then the same again with the near end, on one instance.
    for (int pass = 0; pass < 2; ++pass) {
      Samples& out = pass == 0 ? single : both;
      if (pass == 1)
        ZelAudioEnhance_ResetAecAnsState(dsp, 1);
      for (size_t start = 0; start + frames <= count; start += frames) {
        // Each playout frame before the capture frame of its period, as the
        // engine delivers them.
        ASSERT_EQ(ZelAudioEnhance_PushFarEnd(dsp, &scene.far[start], c.rate, 1, frames),
                  kZelAudioEnhanceOk);
        for (int32_t i = 0; i < frames; ++i) {
          const int32_t value = scene.echo[start + i] + (pass == 1 ? scene.near[start + i] : 0);
          out[start + i] = static_cast<int16_t>(std::clamp(value, -32768, 32767));
        }
        ASSERT_EQ(ZelAudioEnhance_Process(dsp, &out[start], c.rate, 1, frames), kZelAudioEnhanceOk);
      }
      if (pass == 0) {
        ZelDelayConfig delay = {};
        ASSERT_EQ(ZelAudioEnhance_GetStatus(dsp, kZelRequestDelay, &delay), kZelAudioEnhanceOk);
        printf("%d Hz: reported delay %.1f ms\n", c.rate, delay.delay_ms);
        // The true echo delay: the playout frame pushed just before the
        // first capture frame belongs to that frame's period and is kept.
        EXPECT_NEAR(delay.delay_ms, 100.0, 5.0);
      }
    }
    // Single talk: the third quarter, after convergence.
    const size_t from = count / 2, to = count * 3 / 4;
    const double erle =
        10.0 * log10(Energy(scene.echo, from, to) / std::max(Energy(single, from, to), 1.0));
    printf("%d Hz: single-talk ERLE %.1f dB\n", c.rate, erle);
    EXPECT_GE(erle, 30.0);
    // Double talk: the near end keeps most of its energy.
    const size_t talk_from = count * 3 / 4;
    const double kept =
        10.0 * log10(Energy(both, talk_from, count) / Energy(scene.near, talk_from, count));
    printf("%d Hz: near end kept at %+.1f dB in double talk\n", c.rate, kept);
    EXPECT_GT(kept, -6.0);
    ZelAudioEnhance_Free(dsp);
  }
}

// A host-made detector: answers a fixed result and counts its deletion.
class FakeDetector : public AiDetectorFilter {
 public:
  FakeDetector(float result, int* deleted) : result_(result), deleted_(deleted) {}
  ~FakeDetector() override { ++*deleted_; }
  void Reset() override {}
  void Process(const int16_t*, int, int, int, float* result) override { *result = result_; }
  void SetEnabled(int) override {}
  int IsReady() override { return 1; }
  int SetModelFilePath(const char*, const char*) override { return 0; }

 private:
  float result_;
  int* deleted_;
};

float VoiceProbability(ZelAudioEnhance* dsp) {
  ZelDspStatus status = {};
  EXPECT_EQ(ZelAudioEnhance_GetStatus(dsp, kZelRequestStatus, &status), kZelAudioEnhanceOk);
  return status.voice_probability;
}

TEST_F(ZelAudioEnhanceTest, InstalledDetectorsStayUntilReplacedAndAreDeletedOnce) {
  ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(dsp, nullptr);
  int deleted = 0;
  auto* detector = new FakeDetector(0.75f, &deleted);
  ZelAiModelHandles handles = {};
  handles.aivad = detector;
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAiModels, &handles), kZelAudioEnhanceOk);
  // The same object again, and a record of null pointers, keep it in place.
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAiModels, &handles), kZelAudioEnhanceOk);
  const ZelAiModelHandles none = {};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAiModels, &none), kZelAudioEnhanceOk);
  EXPECT_EQ(deleted, 0);

  ZelAivadConfig vad = {1, 1, "model", "proto"};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAivad, &vad), kZelAudioEnhanceOk);
  Samples frame = dsp_test::Tone(960, 300.0, 48000, 3000.0);
  ASSERT_EQ(ZelAudioEnhance_Process(dsp, frame.data(), 48000, 1, 960), kZelAudioEnhanceOk);
  EXPECT_FLOAT_EQ(VoiceProbability(dsp), 0.75f);
  // An unknown variant leaves the last value.
  vad.aivad_variant = 3;
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAivad, &vad), kZelAudioEnhanceOk);
  ASSERT_EQ(ZelAudioEnhance_Process(dsp, frame.data(), 48000, 1, 960), kZelAudioEnhanceOk);
  EXPECT_FLOAT_EQ(VoiceProbability(dsp), 0.75f);

  // A new object replaces (and deletes) the old one; Free deletes the last.
  handles.aivad = new FakeDetector(0.25f, &deleted);
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAiModels, &handles), kZelAudioEnhanceOk);
  EXPECT_EQ(deleted, 1);
  ZelAudioEnhance_Free(dsp);
  EXPECT_EQ(deleted, 2);
}

TEST_F(ZelAudioEnhanceTest, SoundcardModeWithoutEchoPassesStereoUnchanged) {
  // Soundcard mode 0 runs nothing until echo is detected: a stereo frame
  // keeps its bytes and layout.
  ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(dsp, nullptr);
  const ZelAecConfig aec = {1, 2, 0, 0, 0, 0, nullptr, nullptr, 2};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec), kZelAudioEnhanceOk);
  const ZelAgcConfig agc = {1, 0, 0.0f};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc), kZelAudioEnhanceOk);
  const Samples silence(1920, 0);
  std::mt19937 random(3);
  for (int n = 0; n < 50; ++n) {
    Samples frame(1920);
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<int16_t>((i % 2 ? 1000 : -3000) + static_cast<int>(random() % 200));
    const Samples before = frame;
    ASSERT_EQ(ZelAudioEnhance_PushFarEnd(dsp, silence.data(), 48000, 2, 960), kZelAudioEnhanceOk);
    ASSERT_EQ(ZelAudioEnhance_Process(dsp, frame.data(), 48000, 2, 960), kZelAudioEnhanceOk);
    ASSERT_EQ(frame, before);
  }
  ZelAudioEnhance_Free(dsp);
}

TEST_F(ZelAudioEnhanceTest, SuppressesNoiseAndKeepsSpeech) {
  // Speech over steady noise at 16 kHz through classic suppression levels:
  // the noise between words drops, more with each stronger level (to
  // silence at level 3, floor -70 dB), while the
  // words keep their level. Frames are classed by the clean speech, with a
  // frame of margin on each side for the processing lag.
  const Samples speech = dsp_test::Speech(16000);
  std::mt19937 random(21);
  std::normal_distribution<double> normal(0.0, 600.0);
  const size_t frames = speech.size() / 320;
  Samples noisy(frames * 320);
  for (size_t i = 0; i < noisy.size(); ++i)
    noisy[i] = static_cast<int16_t>(std::clamp(speech[i] + normal(random), -32768.0, 32767.0));
  std::vector<int> kind(frames);  // 0 pause, 1 speech, -1 neither
  for (size_t f = 0; f < frames; ++f) {
    const double rms = sqrt(Energy(speech, f * 320, (f + 1) * 320) / 320);
    kind[f] = rms < 1.0 ? 0 : (rms > 1500.0 ? 1 : -1);
  }
  double previous_noise_db = 0.0;
  for (int32_t level : {1, 2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
    ASSERT_NE(dsp, nullptr);
    const ZelAnsConfig ans = {level, 0, nullptr, nullptr, -1.0f, 0};
    ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAns, &ans), kZelAudioEnhanceOk);
    Samples out = noisy;
    for (size_t start = 0; start + 320 <= out.size(); start += 320)
      ASSERT_EQ(ZelAudioEnhance_Process(dsp, &out[start], 16000, 1, 320), kZelAudioEnhanceOk);
    double in_energy[2] = {}, out_energy[2] = {};
    // The first second lets the noise estimate settle.
    for (size_t f = 50; f + 1 < frames; ++f) {
      if (kind[f] < 0 || kind[f - 1] != kind[f] || kind[f + 1] != kind[f])
        continue;
      in_energy[kind[f]] += Energy(noisy, f * 320, (f + 1) * 320);
      out_energy[kind[f]] += Energy(out, f * 320, (f + 1) * 320);
    }
    const double noise_db = 10.0 * log10((out_energy[0] + 1.0) / in_energy[0]);
    const double speech_db = 10.0 * log10(out_energy[1] / in_energy[1]);
    printf("noise suppression level %d: pauses %+.1f dB, speech %+.1f dB\n", level, noise_db,
           speech_db);
    EXPECT_LT(noise_db, previous_noise_db);
    EXPECT_GT(speech_db, -4.0);
    if (level == 3) {
      EXPECT_LT(noise_db, -30.0);
    }
    previous_noise_db = noise_db;
    ZelAudioEnhance_Free(dsp);
  }
}

// An independent ITU-R BS.1770 meter: the published 48 kHz K-weighting
// (other rates resampled to 48 kHz first), 400 ms blocks with 75 % overlap,
// the absolute gate at -70 LUFS and the relative gate 10 LU below.
constexpr char kLoudnessMeter[] = R"(
import sys, numpy as np
from scipy import signal
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64) / 32768.0
if rate != 48000:
    x = signal.resample_poly(x, 48000, rate)
b1 = [1.53512485958697, -2.69169618940638, 1.19839281085285]
a1 = [1.0, -1.69065929318241, 0.73248077421585]
b2 = [1.0, -2.0, 1.0]
a2 = [1.0, -1.99004745483398, 0.99007225036621]
y = signal.lfilter(b2, a2, signal.lfilter(b1, a1, x))
e = np.array([np.mean(y[s:s + 19200] ** 2) for s in range(0, len(y) - 19200 + 1, 4800)])
e = e[-0.691 + 10 * np.log10(np.maximum(e, 1e-20)) > -70]
gate = -0.691 + 10 * np.log10(np.mean(e)) - 10
e = e[-0.691 + 10 * np.log10(e) > gate]
print('%.3f' % (-0.691 + 10 * np.log10(np.mean(e))))
)";

double MeasureLufs(const Samples& samples, int32_t rate) {
  const std::string program = "rate = " + std::to_string(rate) + kLoudnessMeter;
  return atof(test_support::RunPython(program, dsp_test::ToBytes(samples)).c_str());
}

TEST_F(ZelAudioEnhanceTest, AdaptiveGainControlBringsQuietSpeechIntoItsBand) {
  // Speech at -35 dBFS (RMS over the talk) repeated for 24 s, with the
  // classic voice probability feeding the controller.
  const int32_t rate = 16000;
  const Samples speech = dsp_test::Speech(rate);
  double sum = 0.0;
  size_t active = 0;
  for (int16_t sample : speech) {
    if (abs(sample) > 30) {
      sum += static_cast<double>(sample) * sample;
      ++active;
    }
  }
  const double scale = 32768.0 * pow(10.0, -35.0 / 20.0) / sqrt(sum / active);
  Samples out(static_cast<size_t>(rate) * 24);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(lrint(speech[i % speech.size()] * scale));
  ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(dsp, nullptr);
  const ZelAgcConfig agc = {1, 0, 0.0f};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc), kZelAudioEnhanceOk);
  const ZelAivadConfig vad = {0, 2, nullptr, nullptr};
  ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAivad, &vad), kZelAudioEnhanceOk);
  for (size_t start = 0; start + rate / 50 <= out.size(); start += rate / 50)
    ASSERT_EQ(ZelAudioEnhance_Process(dsp, &out[start], rate, 1, rate / 50), kZelAudioEnhanceOk);
  ZelDspStatus status = {};
  ASSERT_EQ(ZelAudioEnhance_GetStatus(dsp, kZelRequestStatus, &status), kZelAudioEnhanceOk);
  // The controller's band (strength 1: -9 to -5.5 dBFS) is a peak level:
  // over the last 8 s the loudest 10 ms blocks of the talk reach into it.
  std::vector<double> peaks;
  for (size_t start = out.size() - rate * 8; start + rate / 100 <= out.size();
       start += rate / 100) {
    int32_t peak = 0;
    for (size_t i = start; i < start + rate / 100; ++i)
      peak = std::max(peak, abs(out[i]));
    peaks.push_back(20.0 * log10(std::max(peak, 1) / 32768.0));
  }
  std::sort(peaks.begin(), peaks.end());
  const double loud_peak_db = peaks[peaks.size() * 95 / 100];
  printf("adaptive gain %.1f dB, 95th percentile block peak %.1f dBFS\n", status.agc_gain_db,
         loud_peak_db);
  EXPECT_GT(loud_peak_db, -9.0 - 1.0);
  EXPECT_LT(loud_peak_db, -5.5 + 0.5);
  ZelAudioEnhance_Free(dsp);
}

TEST_F(ZelAudioEnhanceTest, LoudnessModeSettlesAtMinus14Lufs) {
  // Steady music-like content (peaks below the limiter's knee at the
  // target) at -24 LUFS, a voice probability of 0.95 from an installed
  // detector, as the background-music equaliser runs it (requests 103 and
  // 301). At 48 kHz only: at other rates the controller's 48 kHz weighting
  // measures otherwise than the independent meter (agc_ebur128_test.cc).
  for (int32_t rate : {48000}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    Samples chord(static_cast<size_t>(rate) * 20);
    for (size_t t = 0; t < chord.size(); ++t) {
      const double time = static_cast<double>(t) / rate;
      const double swell = 0.85 + 0.15 * sin(2.0 * M_PI * 0.3 * time);
      chord[t] = static_cast<int16_t>(
          lrint(2000.0 * swell *
                (sin(2.0 * M_PI * 500.0 * time) + sin(2.0 * M_PI * 1500.0 * time + 1.0) +
                 sin(2.0 * M_PI * 3000.0 * time + 2.0))));
    }
    const double gain = pow(10.0, (-24.0 - MeasureLufs(chord, rate)) / 20.0);
    for (int16_t& sample : chord)
      sample = static_cast<int16_t>(lrint(sample * gain));
    ZelAudioEnhance* dsp = ZelAudioEnhance_Create(1, 0, 0);
    ASSERT_NE(dsp, nullptr);
    int deleted = 0;
    ZelAiModelHandles handles = {};
    handles.aivad = new FakeDetector(0.95f, &deleted);
    ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAiModels, &handles), kZelAudioEnhanceOk);
    const ZelAgcConfig agc = {1, 2, 0.0f};
    ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc), kZelAudioEnhanceOk);
    const ZelAivadConfig vad = {1, 1, "model", "proto"};
    ASSERT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAivad, &vad), kZelAudioEnhanceOk);
    for (size_t start = 0; start + rate / 50 <= chord.size(); start += rate / 50)
      ASSERT_EQ(ZelAudioEnhance_Process(dsp, &chord[start], rate, 1, rate / 50),
                kZelAudioEnhanceOk);
    // The last 10 s, long after the gain settled.
    const Samples settled(chord.begin() + chord.size() / 2, chord.end());
    const double lufs = MeasureLufs(settled, rate);
    printf("%d Hz: loudness mode output %.2f LUFS\n", rate, lufs);
    EXPECT_NEAR(lufs, -14.0, 1.0);
    ZelAudioEnhance_Free(dsp);
  }
}

}  // namespace
