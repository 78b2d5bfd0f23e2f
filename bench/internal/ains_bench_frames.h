// The frame loop of the AI noise-suppression benchmarks (ains_bench.cc,
// ains_bench_df2.cc): 20 ms frames of seeded noise through a filter, in
// place, reported as "audio_s" (seconds of audio per second of CPU).
#ifndef BENCH_INTERNAL_AINS_BENCH_FRAMES_H_
#define BENCH_INTERNAL_AINS_BENCH_FRAMES_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/common/zel_ai_processor.h"

namespace ains_bench {

constexpr double kFrameSeconds = 0.020;

// 50 frames of |frame_length| samples of Gaussian noise (standard deviation
// 2000) from |seed|, cycled through |filter|: through Process as one band
// when |low_band|, else through Process32khz. With |report_level| the
// filter is told a level of -20 dBFS before each frame.
inline void RunFrames(benchmark::State& state,
                      AinsFilter* filter,
                      int frame_length,
                      bool low_band,
                      unsigned seed,
                      bool report_level) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gaussian(0.0f, 2000.0f);
  std::vector<int16_t> signal(static_cast<size_t>(frame_length) * 50);
  for (int16_t& v : signal)
    v = static_cast<int16_t>(gaussian(random));
  std::vector<int16_t> frame(frame_length);
  size_t position = 0;
  for (auto _ : state) {
    std::copy(signal.begin() + position, signal.begin() + position + frame_length, frame.begin());
    if (report_level)
      filter->SetLevelDbfs(-20.0f);
    if (low_band)
      filter->Process(frame.data(), frame_length, frame_length);
    else
      filter->Process32khz(frame.data(), frame_length);
    benchmark::DoNotOptimize(frame.data());
    position = (position + frame_length) % signal.size();
  }
  state.counters["audio_s"] =
      benchmark::Counter(kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace ains_bench

#endif  // BENCH_INTERNAL_AINS_BENCH_FRAMES_H_
