// What the capture-path benchmarks share: a dispatch queue that runs every
// task inside the posting call (so the path's CPU time is the benchmark
// thread's), a recorder that never delivers data itself, and the chain from
// AudioIOService to the recognizer's capture track with its timed loop (the
// benchmark pushes device buffers into AudioIOService directly).
#ifndef BENCH_INTERNAL_CAPTURE_BENCH_SUPPORT_H_
#define BENCH_INTERNAL_CAPTURE_BENCH_SUPPORT_H_

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/callback.h"
#include "benchmark/benchmark.h"
#include "mirava_base/core/dispatch_queue.h"

namespace mirava_bench {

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

class IdleRecorder : public mirava::AudioCaptureDevice {
 public:
  void StartRecording() override {}
  void StopRecording() override {}
  bool IsRecording() override { return true; }
  int32_t GetRecordingState() override { return 2; }
  void SetDataSink(std::weak_ptr<mirava::AudioCaptureDataSink>) override {}
  void SetListener(std::weak_ptr<mirava::AudioDeviceEventListener>) override {}
  void SetDeviceParams(const mirava::AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return 10; }
};

// An initialised AudioIOService on |queue| with an IdleRecorder, and the
// recognizer's capture track once AddVoiceTrack() made it.
struct CaptureChain {
  explicit CaptureChain(std::shared_ptr<mirava::DispatchQueue> queue)
      : service(std::make_shared<mirava::AudioIOService>(
            [] { return std::shared_ptr<mirava::AudioDeviceService>(); },
            std::move(queue))),
        recorder(std::make_shared<IdleRecorder>()) {
    service->Initialize();
    service->SetRecorder(recorder);
  }

  void AddVoiceTrack() {
    track = mirava::CreateAudioTrack(mirava::AudioTrackType::kVoicePublish, "bench");
    service->AddOutputTrack(track->GetSharedHandle());
  }
  void RemoveVoiceTrack() { service->RemoveOutputTrack(track->GetSharedHandle()); }

  // The timed loop: each iteration hands |buffer| (10 ms at |rate| with
  // |channels|) to the service as the device would; every second one, that
  // is every 20 ms, calls |every_20ms| and reads 20 ms of 16 kHz mono from
  // the track. Counts the frames read in the counter frames_20ms_read.
  template <typename Every20ms>
  void Run(benchmark::State& state,
           int32_t rate,
           int32_t channels,
           const std::vector<int16_t>& buffer,
           Every20ms every_20ms) {
    const mirava::AudioFormat wanted{16000, 1, mirava::kAudioCodecPcm};
    int64_t frames_read = 0;
    bool odd = false;
    for (auto _ : state) {
      service->OnCapturedData(rate, channels, buffer.data(), buffer.size() * sizeof(int16_t), 0,
                              recorder.get());
      if (odd) {
        every_20ms();
        std::shared_ptr<mirava::AudioFrame> frame = track->ReadFrameInFormat(wanted, 20);
        frames_read += frame ? 1 : 0;
        benchmark::DoNotOptimize(frame);
      }
      odd = !odd;
    }
    state.counters["frames_20ms_read"] = static_cast<double>(frames_read);
  }

  std::shared_ptr<mirava::AudioIOService> service;
  std::shared_ptr<IdleRecorder> recorder;
  std::shared_ptr<mirava::AudioTrack> track;
};

}  // namespace mirava_bench

#endif  // BENCH_INTERNAL_CAPTURE_BENCH_SUPPORT_H_
