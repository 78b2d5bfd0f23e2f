// CPU per 10 ms of audio of the voice-activity detectors, on a voiced-like
// signal (pulse trains of changing pitch in noise) at 16 kHz:
//   BM_EnergyVad/160, /480       the sub-band energy detector on 10 ms and
//                                30 ms frames (time per frame);
//   BM_FeatureExtractor          one 30 ms block into voice features;
//   BM_GmmClassifier             one block's three subframes classified;
//   BM_VoiceProbability/16000/1  one 10 ms call at 16 kHz mono,
//   BM_VoiceProbability/48000/2  and at 48 kHz stereo (conversion
//                                included); a block is analysed on every
//                                third call, so the time is the average.
// The "per_10ms" counter is the CPU time per 10 ms of audio (u: microseconds).
//
//   zel_vad_bench [--benchmark_filter=...]
#include <math.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/vad/zel_energy_vad.h"
#include "src/vad/zel_feature_extractor.h"
#include "src/vad/zel_gmm_voice_classifier.h"
#include "src/vad/zel_voice_probability.h"

namespace {

constexpr int kSeconds = 2;  // cycled

// |seconds| of interleaved audio at |rate| with |channels|: pulse trains
// from 90 to 250 Hz, one pitch per 300 ms, in light noise.
std::vector<int16_t> VoicedSignal(int rate, int channels) {
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 200.0);
  const size_t frames = static_cast<size_t>(rate) * kSeconds;
  std::vector<int16_t> signal(frames * channels);
  double phase = 0.0;
  for (size_t n = 0; n < frames; ++n) {
    const double f0 = 90.0 + 160.0 * ((n * 10 / (3 * rate)) % 5) / 4.0;
    phase += f0 / rate;
    const double t = (phase - floor(phase)) / f0;  // seconds since the pulse
    const double v = 8000.0 * exp(-t / 0.002) * sin(2.0 * M_PI * 700.0 * t) + noise(random);
    for (int c = 0; c < channels; ++c)
      signal[n * channels + c] = static_cast<int16_t>(v);
  }
  return signal;
}

void PerTenMs(benchmark::State& state, double ms_per_iteration) {
  // Tens of milliseconds per iteration, as a rate, inverted: seconds of CPU
  // per 10 ms of audio.
  state.counters["per_10ms"] =
      benchmark::Counter(ms_per_iteration / 10.0, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_EnergyVad(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const std::vector<int16_t> signal = VoicedSignal(16000, 1);
  ZelEnergyVad* vad = ZelEnergyVad_Create(1);
  size_t start = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZelEnergyVad_Process(vad, signal.data() + start, 16000, length));
    start = start + 2 * length <= signal.size() ? start + length : 0;
  }
  PerTenMs(state, length / 16.0);
  free(vad);
}
BENCHMARK(BM_EnergyVad)->Arg(160)->Arg(480);

void BM_FeatureExtractor(benchmark::State& state) {
  const std::vector<int16_t> signal = VoicedSignal(16000, 1);
  ZelFeatureExtractor* extractor = ZelFeatureExtractor_Create(16000, 160, 3);
  ZelVoiceFeatures features;
  size_t start = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZelFeatureExtractor_Extract(extractor, signal.data() + start, &features));
    start = start + 960 <= signal.size() ? start + 480 : 0;
  }
  PerTenMs(state, 30.0);
  ZelFeatureExtractor_Free(extractor);
}
BENCHMARK(BM_FeatureExtractor);

void BM_GmmClassifier(benchmark::State& state) {
  ZelGmmVoiceClassifier* classifier = ZelGmmVoiceClassifier_Create(16000);
  const double gains[3] = {-0.9, -1.3, -2.2};
  const double pitches[3] = {120.0, 180.0, 240.0};
  const double peaks[3] = {450.0, 700.0, 1200.0};
  for (auto _ : state) {
    double combined[3] = {0.5, 0.5, 0.5};
    benchmark::DoNotOptimize(
        ZelGmmVoiceClassifier_Classify(classifier, gains, pitches, peaks, 3, combined));
  }
  PerTenMs(state, 30.0);
  ZelGmmVoiceClassifier_Free(classifier);
}
BENCHMARK(BM_GmmClassifier);

void BM_VoiceProbability(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::vector<int16_t> signal = VoicedSignal(rate, channels);
  const size_t step = static_cast<size_t>(rate / 100) * channels;
  ZelVoiceProbability* detector = ZelVoiceProbability_Create(1);
  size_t start = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZelVoiceProbability_Process(detector, signal.data() + start, rate, channels, rate / 100));
    start = start + 2 * step <= signal.size() ? start + step : 0;
  }
  PerTenMs(state, 10.0);
  ZelVoiceProbability_Free(detector);
}
BENCHMARK(BM_VoiceProbability)->Args({16000, 1})->Args({48000, 2});

}  // namespace

BENCHMARK_MAIN();
