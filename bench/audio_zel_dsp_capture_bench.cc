// CPU time of the whole capture chain per 10 ms of 48 kHz stereo audio, with
// the engine DSP filter in it: a 10 ms device buffer enters AudioIOService,
// is cut into 20 ms frames, passes the capture preprocessor and the DSP
// filter (echo cancellation 100, noise suppression 80 and gain control 100,
// the settings of the default scene, on the stereo capture downmixed to
// mono), and reaches the recognizer's capture track, from which it is read
// as 20 ms of 16 kHz mono. Every 20 ms a playout frame goes to the
// preprocessor as the echo reference, as the render path does. Arg 0 runs
// the same chain without the filter. The preprocessing queue runs tasks at
// once, so the chain's CPU time is the benchmark thread's.
//
//   audio_zel_dsp_capture_bench [--benchmark_filter=...]
#include <math.h>

#include <memory>
#include <random>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "bench/internal/capture_bench_support.h"
#include "benchmark/benchmark.h"
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_filter.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"

namespace {

using mirava_bench::InlineQueue;

void BM_CaptureChainWithDsp48kStereo(benchmark::State& state) {
  constexpr int32_t kRate = 48000;
  constexpr int32_t kChannels = 2;
  constexpr size_t kSamples = kRate / 100 * kChannels;  // 10 ms
  const bool with_dsp = state.range(0) != 0;
  // A voice-like capture: a tone with noise; the playout another tone.
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> buffer(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    buffer[i] =
        static_cast<int16_t>(6000 * sin(2 * M_PI * 300 * (i / kChannels) / kRate) + noise(random));
  }
  std::vector<int16_t> playout(static_cast<size_t>(kRate / 50 * kChannels));
  for (size_t i = 0; i < playout.size(); ++i)
    playout[i] = static_cast<int16_t>(4000 * sin(2 * M_PI * 500 * (i / kChannels) / kRate));
  auto playout_frame = std::make_shared<mirava::AudioFrame>();
  playout_frame->SetData(playout.data(), playout.size() * sizeof(int16_t));
  playout_frame->set_sample_rate(kRate);
  playout_frame->set_channels(kChannels);

  auto queue = std::make_shared<InlineQueue>();
  mirava_bench::CaptureChain chain(queue);
  std::shared_ptr<mirava::AudioIOService> service = chain.service;
  std::shared_ptr<mirava::AudioZelDspFilter> filter;
  if (with_dsp) {
    mirava::AudioZelDspFilter::Dependencies dependencies;
    dependencies.io_service = [service] { return service; };
    dependencies.queue = queue;
    dependencies.path_manager = ZelAiModelPathManager::Create(queue);
    filter = mirava::AudioZelDspFilter::Create(std::move(dependencies));
    filter->Initialize();
  }
  chain.AddVoiceTrack();
  chain.Run(state, kRate, kChannels, buffer, [&] {
    service->preprocessor()->PushPlayoutFrame(std::make_shared<mirava::AudioFrame>(*playout_frame));
  });
  state.SetLabel(with_dsp ? "per 10 ms, DSP filter on" : "per 10 ms, no DSP filter");
  chain.RemoveVoiceTrack();
  if (filter) {
    service->RemoveRecordFilter(1, filter);
    service->RemovePlayoutEffectFilter(1, filter);
  }
}
BENCHMARK(BM_CaptureChainWithDsp48kStereo)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
