// Per-frame cost of the delay estimators and the delay aligner on 20 ms
// frames of an echo (noise whose level changes every 100 ms, heard 120 ms
// later at half level):
//   BM_GccPhat/16000, /32000       the GCC-PHAT estimator (three 12288-point
//                                  FFTs per frame whatever the rate);
//   BM_Fingerprint/16000, /32000   the fingerprint estimator, searching;
//   BM_Aligner/0, /1               the aligner at 48 kHz mono as the DSP
//                                  instance runs it, with GCC-PHAT (0) or
//                                  the fingerprint estimator (1).
// The "audio_s" counter is seconds of audio processed per second of CPU:
// how many times faster than real time one stream runs.
//
//   delay_bench [--benchmark_filter=...]
#include <stdint.h>

#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/common/zel_log.h"
#include "src/delay/delay_aligner.h"
#include "src/delay/delay_estimator_afp.h"
#include "src/delay/delay_estimator_gccphat.h"

namespace {

constexpr int kSeconds = 2;  // of signal, cycled
constexpr double kFrameSeconds = 0.020;

struct Echo {
  std::vector<int16_t> far;
  std::vector<int16_t> near;
};

Echo MakeEcho(int rate) {
  std::mt19937 random(5);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  const size_t count = static_cast<size_t>(rate) * kSeconds;
  const size_t delay = static_cast<size_t>(rate) * 120 / 1000;
  Echo echo;
  echo.far.resize(count);
  echo.near.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const float level = (i / (rate / 10)) % 3 == 0 ? 6000.0f : 1500.0f;
    const float value = level * gaussian(random);
    echo.far[i] =
        static_cast<int16_t>(value > 32767.0f ? 32767.0f : (value < -32768.0f ? -32768.0f : value));
  }
  for (size_t i = 0; i < count; ++i)
    echo.near[i] = static_cast<int16_t>(echo.far[(i + count - delay) % count] / 2);
  return echo;
}

void SetFrameCounters(benchmark::State& state) {
  state.counters["audio_s"] =
      benchmark::Counter(kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GccPhat(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int frame = rate / 50;
  const Echo echo = MakeEcho(rate);
  const size_t frames = echo.far.size() / frame;
  ZelDelayEstimatorGccPhat* estimator = ZelDelayEstimatorGccPhat_Create();
  size_t index = 0;
  for (auto _ : state) {
    const size_t at = (index++ % frames) * frame;
    benchmark::DoNotOptimize(
        ZelDelayEstimatorGccPhat_Process(estimator, &echo.far[at], &echo.near[at], rate, 1, frame));
  }
  ZelDelayEstimatorGccPhat_Free(estimator);
  SetFrameCounters(state);
}
BENCHMARK(BM_GccPhat)->Arg(16000)->Arg(32000);

void BM_Fingerprint(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int frame = rate / 50;
  const Echo echo = MakeEcho(rate);
  const size_t frames = echo.far.size() / frame;
  ZelDelayEstimatorAfp* estimator = ZelDelayEstimatorAfp_Create();
  size_t index = 0;
  for (auto _ : state) {
    const size_t at = (index++ % frames) * frame;
    benchmark::DoNotOptimize(
        ZelDelayEstimatorAfp_Process(estimator, &echo.far[at], &echo.near[at], rate, 1, frame));
  }
  ZelDelayEstimatorAfp_Free(estimator);
  SetFrameCounters(state);
}
BENCHMARK(BM_Fingerprint)->Arg(16000)->Arg(32000);

void BM_Aligner(benchmark::State& state) {
  constexpr int kRate = 48000;
  constexpr int kFrame = kRate / 50;
  const Echo echo = MakeEcho(kRate);
  const size_t frames = echo.far.size() / kFrame;
  ZelDelayAligner* aligner = ZelDelayAligner_Create(kRate, 1, static_cast<int32_t>(state.range(0)));
  std::vector<int16_t> far_out(1920);
  int32_t rate = 0, channels = 0, count = 0;
  size_t index = 0;
  for (auto _ : state) {
    const size_t at = (index++ % frames) * kFrame;
    ZelDelayAligner_PushFarEnd(aligner, &echo.far[at], kRate, 1, kFrame);
    ZelDelayAligner_Process(aligner, &echo.near[at], kRate, 1, kFrame, far_out.data(), &rate,
                            &channels, &count);
    benchmark::DoNotOptimize(far_out.data());
  }
  ZelDelayAligner_Free(aligner);
  SetFrameCounters(state);
}
BENCHMARK(BM_Aligner)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Adopted delays are logged once per run; keep them out of the table.
  ZelSetLogDelegate([](void*, int32_t, const char*) {}, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
