// CPU per 20 ms frame of the three adaptive linear echo filters:
//   BM_LinearFilter/<type>/<rate>  type 0 MDF, 1 Kalman (AMDF), 2 two-path
//                                  MDF; rate 16000 or 32000 Hz. One
//                                  iteration is one 20 ms frame: five
//                                  blocks of 4 ms (types 0, 2) or 5 ms
//                                  (type 1).
// The far end is white noise, the capture its echo through a decaying
// 80 ms room response plus quiet noise, cycled over two seconds, so the
// filters keep adapting. "audio_s" is seconds of audio processed per second
// of CPU.
//
//   aec_bench [--benchmark_filter=...]
#include <math.h>

#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/aecns/zel_linear_filter_amdf.h"
#include "src/aecns/zel_linear_filter_mdf.h"
#include "src/aecns/zel_linear_filter_smdf.h"

namespace {

constexpr double kFrameSeconds = 0.020;
constexpr int kSignalSeconds = 2;

struct Workload {
  std::vector<float> far;
  std::vector<float> capture;
};

Workload MakeWorkload(int rate) {
  std::mt19937 random(3);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  const size_t count = static_cast<size_t>(rate) * kSignalSeconds;
  const size_t taps = static_cast<size_t>(rate) * 80 / 1000;
  std::vector<float> h(taps);
  for (size_t i = 0; i < taps; ++i)
    h[i] = 0.05f * gaussian(random) * static_cast<float>(pow(10.0, -1.5 * i / taps));
  Workload work;
  work.far.resize(count);
  for (float& v : work.far)
    v = 3000.0f * gaussian(random);
  work.capture.resize(count);
  for (size_t t = 0; t < count; ++t) {
    double sum = 0.0;
    for (size_t k = 0; k < taps && k <= t; ++k)
      sum += h[k] * work.far[t - k];
    work.capture[t] = static_cast<float>(sum) + 3.0f * gaussian(random);
  }
  return work;
}

template <typename Filter>
void RunFrames(benchmark::State& state,
               Filter* filter,
               int32_t (*process)(Filter*, const float*, const float*, float*, float*),
               int block,
               int rate) {
  const Workload work = MakeWorkload(rate);
  const size_t frame = static_cast<size_t>(rate) / 50;
  const size_t frames = work.far.size() / frame;
  std::vector<float> error(static_cast<size_t>(block)), echo(static_cast<size_t>(block));
  size_t index = 0;
  for (auto _ : state) {
    const size_t start = (index++ % frames) * frame;
    for (size_t b = 0; b < frame; b += static_cast<size_t>(block))
      process(filter, &work.capture[start + b], &work.far[start + b], error.data(), echo.data());
    benchmark::DoNotOptimize(error.data());
    benchmark::ClobberMemory();
  }
  state.counters["audio_s"] =
      benchmark::Counter(kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LinearFilter(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  if (type == 1) {
    const int block = rate / 200;  // 5 ms
    ZelLinearFilterAmdf* filter = ZelLinearFilterAmdf_Create(block);
    RunFrames(state, filter, &ZelLinearFilterAmdf_Process, block, rate);
    ZelLinearFilterAmdf_Free(filter);
  } else if (type == 0) {
    const int block = rate / 250;  // 4 ms
    ZelLinearFilterMdf* filter = ZelLinearFilterMdf_Create(block, rate);
    RunFrames(state, filter, &ZelLinearFilterMdf_Process, block, rate);
    ZelLinearFilterMdf_Free(filter);
  } else {
    const int block = rate / 250;
    ZelLinearFilterSmdf* filter = ZelLinearFilterSmdf_Create(block, rate);
    RunFrames(state, filter, &ZelLinearFilterSmdf_Process, block, rate);
    ZelLinearFilterSmdf_Free(filter);
  }
}
BENCHMARK(BM_LinearFilter)->ArgsProduct({{0, 1, 2}, {16000, 32000}});

}  // namespace

BENCHMARK_MAIN();
