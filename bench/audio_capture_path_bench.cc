// CPU time of the audio engine's capture path per 10 ms of audio: a 10 ms
// buffer of 48 kHz stereo from the device enters AudioIOService, is cut
// into 20 ms frames, passes the capture preprocessor (format check, the
// empty record-filter chain, levels) into the recognizer's capture track,
// and is read from it as 20 ms of 16 kHz mono. The preprocessing queue is
// replaced by one that runs tasks at once, so the whole path runs on the
// benchmark thread and its CPU time is the path's.
//
//   audio_capture_path_bench [--benchmark_filter=...]
#include <math.h>

#include <memory>
#include <vector>

#include "bench/internal/capture_bench_support.h"
#include "benchmark/benchmark.h"

namespace {

using mirava_bench::InlineQueue;

void BM_CapturePath48kStereoTo16kMono(benchmark::State& state) {
  constexpr int32_t kRate = 48000;
  constexpr int32_t kChannels = 2;
  constexpr size_t kSamples = kRate / 100 * kChannels;  // 10 ms
  std::vector<int16_t> buffer(kSamples);
  for (size_t i = 0; i < kSamples; ++i)
    buffer[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * (i / kChannels) / kRate));

  mirava_bench::CaptureChain chain(std::make_shared<InlineQueue>());
  chain.AddVoiceTrack();
  chain.Run(state, kRate, kChannels, buffer, [] {});
  state.SetLabel("per 10 ms of audio");
  chain.RemoveVoiceTrack();
}
BENCHMARK(BM_CapturePath48kStereoTo16kMono);

}  // namespace

BENCHMARK_MAIN();
