// CPU per 20 ms frame of the whole DSP instance through its C interface,
// with echo cancellation (classic level 2, linear filter type 0), noise
// suppression (classic level 2) and adaptive gain control (strength 1) on:
//   BM_AudioEnhance/<rate>  48000 Hz (band split) or 32000 Hz, mono.
// The far end is speech-shaped noise played 100 ms before the capture hears
// it through a decaying room response, plus quiet capture noise, cycled over
// eight seconds; each playout frame is pushed before its capture frame.
// Counters: "audio_s" seconds of audio per second of CPU, "erle_db" the
// echo return loss enhancement over the last half of the first pass.
//
// audio_enhance_compare_bench runs the instance next to another echo
// canceller on the same speech; this program measures ours alone.
//
//   zel_audio_enhance_bench [--benchmark_filter=...]
#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/common/zel_log.h"
#include "src/zel_audio_enhance.h"

namespace {

constexpr double kFrameSeconds = 0.020;
constexpr int kSignalSeconds = 8;

void QuietLog(void*, int32_t, const char*) {}

struct Scene {
  std::vector<int16_t> far;
  std::vector<int16_t> capture;
};

Scene MakeScene(int32_t rate) {
  std::mt19937 random(7);
  std::normal_distribution<double> gaussian(0.0, 1.0);
  const size_t count = static_cast<size_t>(rate) * kSignalSeconds;
  Scene scene;
  scene.far.resize(count);
  // Low-passed noise with a syllable-rate envelope.
  double state = 0.0;
  for (size_t i = 0; i < count; ++i) {
    state = 0.9 * state + 0.1 * gaussian(random);
    const double envelope = 0.55 + 0.45 * sin(2.0 * M_PI * 4.0 * i / rate);
    scene.far[i] = static_cast<int16_t>(std::clamp(state * 20000.0 * envelope, -32768.0, 32767.0));
  }
  const size_t bulk = static_cast<size_t>(rate) / 10;
  const int32_t taps = rate / 50;
  std::vector<double> room(taps);
  for (int32_t k = 0; k < taps; ++k)
    room[k] = gaussian(random) * 0.1 * exp(-8.0 * k / taps);
  room[0] = 0.5;
  scene.capture.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    double sum = 5.0 * gaussian(random);
    for (int32_t k = 0; k < taps && k + bulk <= i; ++k)
      sum += room[k] * scene.far[i - bulk - k];
    scene.capture[i] = static_cast<int16_t>(std::clamp(sum, -32768.0, 32767.0));
  }
  return scene;
}

void BM_AudioEnhance(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int32_t frame = rate / 50;
  ZelSetLogDelegate(&QuietLog, nullptr);
  const Scene scene = MakeScene(rate);
  ZelAudioEnhance* dsp = ZelAudioEnhance_Create(rate == 32000 ? 1 : 0, 0, 0);
  const ZelAecConfig aec = {1, 2, -1, 0, 1, 0, nullptr, nullptr, 2};
  const ZelAnsConfig ans = {2, 0, nullptr, nullptr, -1.0f, 0};
  const ZelAgcConfig agc = {1, 0, 0.0f};
  ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec);
  ZelAudioEnhance_SetConfig(dsp, kZelRequestAns, &ans);
  ZelAudioEnhance_SetConfig(dsp, kZelRequestAgc, &agc);
  const size_t count = scene.far.size() / frame * frame;
  std::vector<int16_t> out(count);
  size_t start = 0;
  bool first_pass = true;
  for (auto _ : state) {
    ZelAudioEnhance_PushFarEnd(dsp, &scene.far[start], rate, 1, frame);
    std::copy(&scene.capture[start], &scene.capture[start] + frame, &out[start]);
    ZelAudioEnhance_Process(dsp, &out[start], rate, 1, frame);
    benchmark::DoNotOptimize(out.data());
    start += frame;
    if (start + frame > count) {
      start = 0;
      first_pass = false;
    }
  }
  double in_energy = 0.0, out_energy = 0.0;
  if (!first_pass) {
    for (size_t i = count / 2; i < count; ++i) {
      in_energy += static_cast<double>(scene.capture[i]) * scene.capture[i];
      out_energy += static_cast<double>(out[i]) * out[i];
    }
    state.counters["erle_db"] = 10.0 * log10(in_energy / std::max(out_energy, 1.0));
  }
  ZelAudioEnhance_Free(dsp);
  ZelSetLogDelegate(nullptr, nullptr);
  state.counters["audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AudioEnhance)->Arg(48000)->Arg(32000)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
