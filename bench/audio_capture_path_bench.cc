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

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/callback.h"
#include "benchmark/benchmark.h"
#include "mirava_base/core/dispatch_queue.h"

namespace {

using mirava::AudioCaptureDataSink;
using mirava::AudioCaptureDevice;
using mirava::AudioDeviceEventListener;

// Runs every task inside the posting call.
class InlineQueue : public mirava::DispatchQueue {
 public:
  void PostTask(const base::Location&, base::OneShotClosure task) override {
    std::move(task).Run();
  }
  void PostTaskDirect(const base::Location&, base::OneShotClosure task) override {
    std::move(task).Run();
  }
  void PostDelayedTask(const base::Location&, base::OneShotClosure, int64_t) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }
  base::scoped_refptr<base::SequencedTaskRunner> GetTaskRunner() override { return nullptr; }
};

class IdleRecorder : public AudioCaptureDevice {
 public:
  void StartRecording() override {}
  void StopRecording() override {}
  bool IsRecording() override { return true; }
  int32_t GetRecordingState() override { return 2; }
  void SetDataSink(std::weak_ptr<AudioCaptureDataSink>) override {}
  void SetListener(std::weak_ptr<AudioDeviceEventListener>) override {}
  void SetDeviceParams(const mirava::AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return 10; }
};

void BM_CapturePath48kStereoTo16kMono(benchmark::State& state) {
  constexpr int32_t kRate = 48000;
  constexpr int32_t kChannels = 2;
  constexpr size_t kSamples = kRate / 100 * kChannels;  // 10 ms
  std::vector<int16_t> buffer(kSamples);
  for (size_t i = 0; i < kSamples; ++i)
    buffer[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * (i / kChannels) / kRate));

  auto service = std::make_shared<mirava::AudioIOService>(
      [] { return std::shared_ptr<mirava::AudioDeviceService>(); },
      std::make_shared<InlineQueue>());
  service->Initialize();
  auto recorder = std::make_shared<IdleRecorder>();
  service->SetRecorder(recorder);
  std::shared_ptr<mirava::AudioTrack> track =
      mirava::CreateAudioTrack(mirava::AudioTrackType::kVoicePublish, "bench");
  service->AddOutputTrack(track->GetSharedHandle());
  const mirava::AudioFormat wanted{16000, 1, mirava::kAudioCodecPcm};

  int64_t frames_read = 0;
  bool odd = false;
  for (auto _ : state) {
    service->OnCapturedData(kRate, kChannels, buffer.data(), buffer.size() * sizeof(int16_t), 0,
                            recorder.get());
    if (odd) {
      std::shared_ptr<mirava::AudioFrame> frame = track->ReadFrameInFormat(wanted, 20);
      frames_read += frame ? 1 : 0;
      benchmark::DoNotOptimize(frame);
    }
    odd = !odd;
  }
  state.counters["frames_20ms_read"] = static_cast<double>(frames_read);
  state.SetLabel("per 10 ms of audio");
  service->RemoveOutputTrack(track->GetSharedHandle());
}
BENCHMARK(BM_CapturePath48kStereoTo16kMono);

}  // namespace

BENCHMARK_MAIN();
