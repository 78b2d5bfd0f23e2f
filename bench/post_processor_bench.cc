// CPU per 20 ms frame of the echo and noise post-processor:
//   BM_PostProcessor/<nlp level>/<rate>  nlp level -1 (noise suppression
//                                        alone, classic level 2) or 1
//                                        (residual echo with the distortion
//                                        model, classic level 2); rate 16000
//                                        or 32000 Hz.
// The far end is white noise, the echo estimate and the error a scaled copy
// of it, the capture the echo plus quiet near-end noise, cycled over two
// seconds. "audio_s" is seconds of audio processed per second of CPU.
//
//   post_processor_bench [--benchmark_filter=...]
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/aecns/zel_post_processor.h"

namespace {

constexpr double kFrameSeconds = 0.020;
constexpr int kSignalSeconds = 2;

void BM_PostProcessor(benchmark::State& state) {
  const int32_t nlp_level = static_cast<int32_t>(state.range(0));
  const int32_t rate = static_cast<int32_t>(state.range(1));
  const int32_t frame = rate / 50;
  std::mt19937 random(7);
  std::normal_distribution<float> gaussian(0.0f, 1.0f);
  const size_t count = static_cast<size_t>(rate) * kSignalSeconds;
  std::vector<float> far(count), echo(count), error(count), capture(count), out(frame);
  for (size_t i = 0; i < count; ++i) {
    far[i] = 3000.0f * gaussian(random);
    echo[i] = 0.5f * far[i];
    capture[i] = echo[i] + 30.0f * gaussian(random);
    error[i] = capture[i] - 0.95f * echo[i];
  }
  ZelPostProcessor* post = ZelPostProcessor_Create(frame, rate, 0);
  ZelPostProcessor_SetNlpLevel(post, nlp_level);
  ZelPostProcessor_SetClassicNsLevel(post, 2);
  size_t start = 0;
  for (auto _ : state) {
    ZelPostProcessor_Process(post, &capture[start], &error[start], &far[start], &echo[start],
                             out.data(), frame);
    benchmark::DoNotOptimize(out.data());
    start = start + 2 * frame > count ? 0 : start + frame;
  }
  ZelPostProcessor_Free(post);
  state.counters["audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PostProcessor)->ArgsProduct({{-1, 1}, {16000, 32000}});

}  // namespace

BENCHMARK_MAIN();
