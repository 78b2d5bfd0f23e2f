// The DSP instance on acoustic scenes made at test time, with the settings an
// engine uses (echo suppression level 2, linear filter type 0, GCC-PHAT delay
// estimation, noise suppression level 2, adaptive gain control strength 1):
// espeak-ng talkers, a loudspeaker that clips softly, rooms whose responses
// decay exponentially (RT60 about 300 ms) behind 120-180 ms of bulk delay,
// an echo path that changes mid-scene, quiet near-end speech in double talk,
// and pink and babble noise. numpy makes the rooms and noises and scores the
// output; the figures are printed.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_log.h"
#include "src/zel_audio_enhance.h"
#include "tests/support/command_output.h"

namespace {

using Samples = std::vector<int16_t>;

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate / 50;

void DropLine(void*, int32_t, const char*) {}

// Talkers, rooms and noises. Each scene prints its tracks as 16-bit
// little-endian samples, interleaved: far end (what is played), echo (what
// the microphone hears of it), near-end talker, near-end noise.
const char kSceneProgram[] = R"(
import subprocess, sys
import numpy as np
from scipy.signal import fftconvolve

rate = 48000
rng = np.random.default_rng(int(sys.argv[2]))

def speech(voice, text):
    wav = subprocess.run(['espeak-ng', '-v', voice, '--stdout', text], check=True,
                         capture_output=True).stdout
    raw = subprocess.run(['sox', '-D', '-t', 'wav', '-', '-t', 'raw', '-e', 'signed',
                          '-b', '16', '-c', '1', '-r', str(rate), '-'], input=wav,
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype='<i2').astype(np.float64)

def fill(x, n):
    return np.resize(x, n)

def room(bulk_ms, rt60=0.3, length_s=0.35):
    taps = int(rate * length_s)
    t = np.arange(taps) / rate
    h = rng.standard_normal(taps) * np.exp(-6.9 * t / rt60)
    h *= 0.25 / np.sqrt(np.sum(h * h))
    h[0] += 0.3
    return np.concatenate([np.zeros(int(rate * bulk_ms / 1000)), h])

def echo_of(played, h):
    return fftconvolve(played, h)[:len(played)]

def soft_clip(x):
    return 20000.0 * np.tanh(x / 20000.0)

def pink(n):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum)); f[0] = 1
    return np.fft.irfft(spectrum / np.sqrt(f), n)

def at_snr(clean, noise, snr_db):
    active = np.abs(clean) > 0
    ps = np.mean(clean[active] ** 2)
    pn = np.mean(noise ** 2)
    return noise * np.sqrt(ps / pn / 10 ** (snr_db / 10))

far_text = ('Please find the quarterly figures attached to this message. We expect the '
            'new plant to open in the spring, and the team has already hired most of the '
            'staff it needs. Questions can be sent to the office at any time.')
near_text = ('The library closes early on Fridays during the summer. Bring your card '
             'if you want to borrow more than three books at once.')
kind = sys.argv[1]
n = rate * 12
far = np.zeros(n); echo = np.zeros(n); near = np.zeros(n); noise = np.zeros(n)
if kind in ('path_change', 'double_talk', 'double_talk_quiet'):
    far = fill(speech('en-us', far_text) * 1.4, n)
    played = soft_clip(far)
    if kind == 'path_change':
        change = rate * 6
        before = echo_of(played, room(180))
        after = echo_of(played, room(120))
        echo = np.concatenate([before[:change], after[change:]])
    else:
        echo = echo_of(played, room(150))
        talker = speech('en+f3', near_text)
        level = 180.0 if kind == 'double_talk_quiet' else 1000.0
        talker *= level / np.sqrt(np.mean(talker[np.abs(talker) > 100] ** 2))
        start = rate * 5
        near[start:start + len(talker)] = talker[:n - start]
    noise = 10.0 * rng.standard_normal(n)
else:
    talker = speech('en+f3', near_text)
    near = fill(np.concatenate([np.zeros(rate // 2), talker]), n) * 0.8
    if kind == 'pink':
        noise = pink(n)
    else:
        voices = [('en-gb', 'Rain is expected over the hills later in the evening.'),
                  ('en+m3', 'Turn left at the second bridge and follow the river path.'),
                  ('en+f2', 'Our guests arrive on Tuesday and stay for the whole week.'),
                  ('en-us', 'The museum shows old maps of the harbour and its ships.')]
        noise = sum(np.roll(fill(speech(v, t), n), int(rng.integers(n))) for v, t in voices)
    noise = at_snr(near, noise, 5.0)
tracks = np.stack([far, echo, near, noise], axis=1)
sys.stdout.buffer.write(np.clip(np.round(tracks), -32768, 32767).astype('<i2').tobytes())
)";

// Scores one run. Input: the four scene tracks and the output, interleaved.
// Prints, per line: "erle <block ms> <dB>" for every 100 ms block with echo
// in it and no near end; "dt_snr <dB>" the segmental SNR of the output
// against the near-end talker over the 20 ms segments where it speaks (least
// squares gain per segment, clamped to [-10, 35] dB), "dt_zero <fraction>" of
// those segments that came out as exact zeros; "ns_gain <dB>" the segmental
// SNR gain over the input's and "pause_drop <dB>" the drop of the noise
// between words. The output is first aligned to the input by the lag (0 to
// 40 ms) of highest correlation with the near-end talker.
const char kScoreProgram[] = R"(
import sys
import numpy as np
rate = 48000
v = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64).reshape(-1, 5)
far, echo, near, noise, out = v.T
capture = echo + near + noise
if np.any(near):
    c = np.correlate(out[:rate * 8], near[:rate * 8 - 1920], mode='valid')
    lag = int(np.argmax(c[:1921]))
    out = np.concatenate([out[lag:], np.zeros(lag)])
block = rate // 10
for b in range(len(out) // block):
    s = slice(b * block, (b + 1) * block)
    if np.sqrt(np.mean(echo[s] ** 2)) > 100 and not np.any(near[s]):
        e = np.sum(capture[s] ** 2) / max(np.sum(out[s] ** 2), 1.0)
        print('erle %d %.2f' % (b * 100, 10 * np.log10(e)))
def seg_snr(x, clean):
    seg = rate // 50
    loud = max(np.sum(clean[i:i + seg] ** 2) for i in range(0, len(clean) - seg, seg))
    snrs, zeros, count = [], 0, 0
    for i in range(0, len(clean) - seg, seg):
        c = clean[i:i + seg]; y = x[i:i + seg]
        if np.sum(c * c) < loud * 1e-4:
            continue
        count += 1
        zeros += not np.any(y)
        g = np.dot(y, c) / np.dot(c, c)
        r = np.sum((y - g * c) ** 2)
        snrs.append(np.clip(10 * np.log10(max(g * g * np.dot(c, c), 1e-9) / max(r, 1e-9)), -10, 35))
    return np.mean(snrs), zeros / max(count, 1)
if np.any(near) and np.any(far):
    snr, zero = seg_snr(out, near)
    print('dt_snr %.2f' % snr)
    print('dt_zero %.4f' % zero)
if np.any(near) and not np.any(far):
    third = len(out) // 3
    s_out, _ = seg_snr(out[third:], near[third:])
    s_in, _ = seg_snr(capture[third:], near[third:])
    print('ns_gain %.2f' % (s_out - s_in))
    quiet = np.abs(np.convolve(near, np.ones(960), 'same')) == 0
    quiet[:third] = False
    gain = np.dot(out[~quiet], near[~quiet]) / np.dot(near[~quiet], near[~quiet])
    drop = np.mean(capture[quiet] ** 2) / max(np.mean(out[quiet] ** 2) / gain ** 2, 1e-9)
    print('pause_drop %.2f' % (10 * np.log10(drop)))
)";

struct Scene {
  Samples far, echo, near, noise;
};

Scene MakeScene(const std::string& kind, int seed) {
  const std::string bytes =
      test_support::RunPython("import sys\nsys.argv = ['scene', '" + kind + "', '" +
                              std::to_string(seed) + "']\n" + kSceneProgram);
  Scene scene;
  const size_t frames = bytes.size() / (4 * sizeof(int16_t));
  for (Samples* track : {&scene.far, &scene.echo, &scene.near, &scene.noise})
    track->resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    int16_t values[4];
    memcpy(values, bytes.data() + i * sizeof(values), sizeof(values));
    scene.far[i] = values[0];
    scene.echo[i] = values[1];
    scene.near[i] = values[2];
    scene.noise[i] = values[3];
  }
  return scene;
}

// The scene through an instance set up as the engine does; answers the
// output, and in |adopted_ms| the scene time of every change of the
// reported delay.
Samples Process(const Scene& scene, std::vector<int>* adopted_ms = nullptr) {
  ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
  EXPECT_NE(dsp, nullptr);
  const ZelAecConfig aec = {1, 2, -1, 0, 1, 0, nullptr, nullptr, 2};
  const ZelAnsConfig ans = {2, 0, nullptr, nullptr, -1.0f, 0};
  const ZelAgcConfig agc = {1, 0, 0.0f};
  EXPECT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec), kZelAudioEnhanceOk);
  EXPECT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAns, &ans), kZelAudioEnhanceOk);
  EXPECT_EQ(ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc), kZelAudioEnhanceOk);
  const size_t count = scene.far.size() / kFrame * kFrame;
  Samples out(count);
  float last_delay = -1.0f;
  for (size_t start = 0; start < count; start += kFrame) {
    EXPECT_EQ(ZelAudioEnhance_PushFarEnd(dsp, &scene.far[start], kRate, 1, kFrame),
              kZelAudioEnhanceOk);
    for (int32_t i = 0; i < kFrame; ++i) {
      const int32_t value = scene.echo[start + i] + scene.near[start + i] + scene.noise[start + i];
      out[start + i] = static_cast<int16_t>(std::clamp(value, -32768, 32767));
    }
    EXPECT_EQ(ZelAudioEnhance_Process(dsp, &out[start], kRate, 1, kFrame), kZelAudioEnhanceOk);
    ZelDelayConfig delay = {};
    ZelAudioEnhance_GetStatus(dsp, kZelRequestDelay, &delay);
    if (adopted_ms && delay.delay_ms != last_delay && last_delay >= 0.0f)
      adopted_ms->push_back(static_cast<int>(start * 1000 / kRate));
    last_delay = delay.delay_ms;
  }
  ZelAudioEnhance_Free(dsp);
  return out;
}

struct Scores {
  std::vector<std::pair<int, double>> erle;  // block start in ms, dB
  double dt_snr = NAN;
  double dt_zero = NAN;
  double ns_gain = NAN;
  double pause_drop = NAN;
};

Scores Score(const Scene& scene, const Samples& out) {
  std::string input;
  input.reserve(out.size() * 5 * sizeof(int16_t));
  for (size_t i = 0; i < out.size(); ++i) {
    const int16_t values[5] = {scene.far[i], scene.echo[i], scene.near[i], scene.noise[i], out[i]};
    input.append(reinterpret_cast<const char*>(values), sizeof(values));
  }
  std::istringstream lines(test_support::RunPython(kScoreProgram, input));
  Scores scores;
  std::string name;
  while (lines >> name) {
    if (name == "erle") {
      int at = 0;
      double db = 0.0;
      lines >> at >> db;
      scores.erle.emplace_back(at, db);
    } else {
      double value = 0.0;
      lines >> value;
      if (name == "dt_snr")
        scores.dt_snr = value;
      else if (name == "dt_zero")
        scores.dt_zero = value;
      else if (name == "ns_gain")
        scores.ns_gain = value;
      else if (name == "pause_drop")
        scores.pause_drop = value;
    }
  }
  return scores;
}

class ZelAudioEnhanceScenesTest : public testing::Test {
 protected:
  void SetUp() override { ZelSetLogDelegate(&DropLine, nullptr); }
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }
};

// The room and the bulk delay change at 6 s (180 -> 120 ms): the echo now
// arrives 40 ms before the reference the aligner still hands the filter, so
// it passes until the delay estimator adopts the new delay, which it does
// only once the new lag has held the correlation peak for 15 frames of
// evidence with a saturated histogram bin. On adoption the compensation
// drops at once and the filter restarts on the aligned reference; from the
// next 100 ms block on the echo is cancelled again.
TEST_F(ZelAudioEnhanceScenesTest, EchoPathChange) {
  constexpr int kChangeMs = 6000;
  const Scene scene = MakeScene("path_change", 3);
  std::vector<int> changes;
  const Samples out = Process(scene, &changes);
  const Scores scores = Score(scene, out);
  ASSERT_FALSE(scores.erle.empty());
  std::vector<int> after_change;
  for (int ms : changes) {
    if (ms >= kChangeMs)
      after_change.push_back(ms);
  }
  ASSERT_EQ(after_change.size(), 1u);
  const int adopted_ms = after_change[0];
  printf("path change at %d ms, new delay adopted at %d ms\n", kChangeMs, adopted_ms);
  // Speech with pauses gives less than full evidence per frame; a second
  // covers the 768 ms window's turnover plus 15 frames of evidence.
  EXPECT_LE(adopted_ms - kChangeMs, 1000);
  for (const auto& [at, db] : scores.erle) {
    SCOPED_TRACE("block at " + std::to_string(at) + " ms");
    if (at >= kChangeMs - 1000 && at < kChangeMs) {
      EXPECT_GE(db, 30.0);
    } else if (at >= kChangeMs && at < adopted_ms + 100) {
      printf("  %5d ms: ERLE %6.1f dB (before adoption)\n", at, db);
    } else if (at >= adopted_ms + 100) {
      if (at < adopted_ms + 1000)
        printf("  %5d ms: ERLE %6.1f dB\n", at, db);
      EXPECT_GE(db, 10.0);
    }
  }
}

// A near-end talker at about -30 dBFS, and a quiet one at about -45 dBFS,
// over loud echo. Whole 20 ms segments of near-end speech come out as exact
// zeros where the echo pass closes every band (at most two bands open) and
// the rest of the suppression takes the -70 dB floor; the quiet talker loses
// most of its segments that way.
TEST_F(ZelAudioEnhanceScenesTest, NearEndInDoubleTalk) {
  struct Case {
    const char* kind;
    double min_snr_db;
    double max_zeros;
  };
  const Case kCases[] = {{"double_talk", 1.5, 0.3}, {"double_talk_quiet", -5.0, 0.9}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    const Scene scene = MakeScene(c.kind, 5);
    const Scores scores = Score(scene, Process(scene));
    printf("%s: near-end SNR %.2f dB, %.2f%% of its segments exact zeros\n", c.kind, scores.dt_snr,
           100.0 * scores.dt_zero);
    EXPECT_GE(scores.dt_snr, c.min_snr_db);
    EXPECT_LE(scores.dt_zero, c.max_zeros);
  }
}

// Noise suppression level 2 learns its noise only between words (its
// estimator waits for more than ten frames without voice), so stationary
// pink noise drops well and babble, which the voice detector takes for
// speech, hardly at all.
TEST_F(ZelAudioEnhanceScenesTest, NoiseSuppressionOnPinkAndBabble) {
  struct Case {
    const char* kind;
    double min_gain_db;
    double min_pause_drop_db;
  };
  const Case kCases[] = {{"pink", 1.5, 15.0}, {"babble", -3.0, -1.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    const Scene scene = MakeScene(c.kind, 7);
    const Scores scores = Score(scene, Process(scene));
    printf("%s at 5 dB: segmental SNR gain %.2f dB, pauses %.2f dB lower\n", c.kind, scores.ns_gain,
           scores.pause_drop);
    EXPECT_GE(scores.ns_gain, c.min_gain_db);
    EXPECT_GE(scores.pause_drop, c.min_pause_drop_db);
  }
}

}  // namespace
