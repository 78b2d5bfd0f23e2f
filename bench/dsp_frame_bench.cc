// Per-frame cost of two DSP building blocks on 20 ms frames:
//   BM_BandSplitMerge/640, /960  analysis plus synthesis of one 32 kHz
//                                (two bands) or 48 kHz (three bands) frame;
//   BM_ActivityDetector/320      one 16 kHz frame through the activity
//                                detector, started and tracking.
// The "audio_s" counter is seconds of audio processed per second of CPU:
// how many times faster than real time one stream runs.
//
//   dsp_frame_bench [--benchmark_filter=...]
#include <stdlib.h>

#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/common/activity_detector.h"
#include "src/common/band_splitter.h"

namespace {

constexpr int kFramesInSignal = 50;  // one second, cycled
constexpr double kFrameSeconds = 0.020;

// Noise whose level changes every frame, so that the detector keeps
// tracking rather than settling.
std::vector<float> VaryingNoise(int frame) {
  std::mt19937 random(11);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  std::vector<float> signal(static_cast<size_t>(frame) * kFramesInSignal);
  for (size_t i = 0; i < signal.size(); ++i) {
    const float level = (i / frame) % 3 == 0 ? 8000.0f : 1500.0f;
    signal[i] = level * gaussian(random);
  }
  return signal;
}

void SetFrameCounters(benchmark::State& state) {
  state.counters["audio_s"] =
      benchmark::Counter(kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BandSplitMerge(benchmark::State& state) {
  const int frame = static_cast<int>(state.range(0));
  const std::vector<float> noise = VaryingNoise(frame);
  std::vector<int16_t> input(noise.size());
  for (size_t i = 0; i < noise.size(); ++i)
    input[i] = static_cast<int16_t>(
        noise[i] > 32767.0f ? 32767.0f : (noise[i] < -32768.0f ? -32768.0f : noise[i]));
  ZelBandSplitter* splitter = ZelBandSplitter_Create(320);
  std::vector<int16_t> bands(frame);
  std::vector<int16_t> output(frame);
  size_t index = 0;
  for (auto _ : state) {
    const int16_t* source = &input[(index++ % kFramesInSignal) * frame];
    ZelBandSplitter_Analyze(splitter, source, frame, bands.data());
    ZelBandSplitter_Synthesize(splitter, bands.data(), frame, output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  ZelBandSplitter_Free(splitter);
  SetFrameCounters(state);
}
BENCHMARK(BM_BandSplitMerge)->Arg(640)->Arg(960);

void BM_ActivityDetector(benchmark::State& state) {
  const int frame = static_cast<int>(state.range(0));
  const std::vector<float> signal = VaryingNoise(frame);
  ZelActivityDetector* detector = ZelActivityDetector_Create();
  size_t index = 0;
  for (auto _ : state) {
    const float* samples = &signal[(index++ % kFramesInSignal) * frame];
    benchmark::DoNotOptimize(ZelActivityDetector_Process(detector, samples, frame));
  }
  free(detector);
  SetFrameCounters(state);
}
BENCHMARK(BM_ActivityDetector)->Arg(320);

}  // namespace

BENCHMARK_MAIN();
