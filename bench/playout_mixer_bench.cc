// CPU time of the playout mixer per 10 ms of audio: one render request of
// 48 kHz stereo mixed from 1, 4 or 16 playout tracks.
//
//   BM_PlayoutMixer/<tracks>/<converted>
//     converted 0: the tracks hold 48 kHz stereo (no conversion);
//     converted 1: they hold 16 kHz mono, as synthesis writes it, and each
//     read is converted to the device format.
//
// The mix runs synchronously, so every track read is counted on the calling
// thread. Track writes are outside the timing: the tracks are refilled in
// bulk while the timer is paused.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/remote_audio_mixer.h"
#include "benchmark/benchmark.h"

namespace mirava {
namespace {

constexpr int32_t kDeviceRate = 48000;
constexpr int32_t kDeviceChannels = 2;
constexpr size_t kTenMsBytes = kDeviceRate / 100 * kDeviceChannels * sizeof(int16_t);
// Tracks keep at most 2000 ms; refill 1500 ms at a time.
constexpr int32_t kRefillMs = 1500;
constexpr int32_t kMixesPerRefill = kRefillMs / 10;

std::shared_ptr<AudioFrame> ToneFrame(int32_t rate, int32_t channels, int32_t offset) {
  const int32_t samples = rate / 50;  // 20 ms
  std::vector<int16_t> data(static_cast<size_t>(samples) * channels);
  for (int32_t i = 0; i < samples; ++i) {
    for (int32_t c = 0; c < channels; ++c)
      data[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(((i + offset) % 64) * 200 - 6400);
  }
  std::shared_ptr<AudioFrame> frame =
      AudioFrame::AudioFramePcm(data.size() * sizeof(int16_t), rate, channels);
  frame->SetData(data.data(), data.size() * sizeof(int16_t));
  return frame;
}

void Refill(const std::vector<std::shared_ptr<AudioTrack>>& tracks,
            const std::shared_ptr<AudioFrame>& frame) {
  for (const std::shared_ptr<AudioTrack>& track : tracks) {
    for (int32_t ms = 0; ms < kRefillMs; ms += 20)
      track->WriteFrame(std::make_shared<AudioFrame>(*frame));
  }
}

void BM_PlayoutMixer(benchmark::State& state) {
  const int64_t track_count = state.range(0);
  const bool converted = state.range(1) != 0;
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  std::vector<std::shared_ptr<AudioTrack>> tracks;
  for (int64_t i = 0; i < track_count; ++i) {
    tracks.push_back(
        CreateAudioTrack(AudioTrackType::kExternalPlayout, "bench" + std::to_string(i)));
    mixer->AddTrack(tracks.back()->GetSharedHandle());
  }
  const std::shared_ptr<AudioFrame> frame =
      converted ? ToneFrame(16000, 1, 0) : ToneFrame(kDeviceRate, kDeviceChannels, 0);
  std::vector<uint8_t> output(kTenMsBytes);
  int32_t mixes = 0;
  Refill(tracks, frame);
  for (auto _ : state) {
    if (mixes == kMixesPerRefill) {
      state.PauseTiming();
      Refill(tracks, frame);
      mixes = 0;
      state.ResumeTiming();
    }
    const bool delivered = mixer->MixPlayout(kDeviceRate, kDeviceChannels, output.data(),
                                             kTenMsBytes, /*asynchronous_wanted=*/false);
    benchmark::DoNotOptimize(delivered);
    benchmark::ClobberMemory();
    ++mixes;
  }
  state.counters["audio_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10.0);
}

BENCHMARK(BM_PlayoutMixer)
    ->ArgNames({"tracks", "converted"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirava

BENCHMARK_MAIN();
