// Test helpers for the device layer's players, recorders, wrappers and
// service: recording listeners, data sources and sinks, fake devices, and a
// fake platform audio system.
#ifndef TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_TEST_SUPPORT_H_
#define TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_TEST_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/support/wait_until.h"

namespace device_test {

using test_support::WaitUntil;

// Runs |function| as a task of |queue| behind its other tasks and waits.
inline void RunOn(const std::shared_ptr<mirava::DispatchQueue>& queue,
                  std::function<void()> function) {
  base::SyncEvent done;
  queue->PostTaskDirect(FROM_HERE, base::BindOnce(
                                       [](std::function<void()> body, base::SyncEvent* event) {
                                         body();
                                         event->Signal();
                                       },
                                       std::move(function), &done));
  done.Wait();
}

inline std::shared_ptr<mirava::DispatchQueue> AudioApiQueue() {
  return mirava::GetDispatchQueue(mirava::kThreadBizIdAudioApi);
}

inline void RunOnAudioApi(std::function<void()> function) {
  RunOn(AudioApiQueue(), std::move(function));
}

inline void RunOnMain(std::function<void()> function) {
  RunOn(mirava::GetMainDispatchQueue(), std::move(function));
}

// Lets every task posted so far to the main and audio API queues (and what
// they post to each other, |rounds| deep) run.
inline void FlushQueues(int rounds = 4) {
  for (int i = 0; i < rounds; ++i) {
    RunOnMain([] {});
    RunOnAudioApi([] {});
  }
}

// Everything a device tells its listener, from any thread.
class RecordingListener : public mirava::AudioDeviceEventListener {
 public:
  struct Error {
    int64_t code;
    std::string code_text;
    std::string text;
  };

  void OnDeviceError(const mirava::AudioSystemError& error,
                     const std::string& text,
                     const mirava::AudioDeviceParams&) override {
    std::lock_guard<std::mutex> hold(lock_);
    errors_.push_back({error.code, error.text, text});
    events_.push_back("error");
  }
  void OnDeviceInterrupted() override { Record("interrupted"); }
  void OnDeviceResumed() override { Record("resumed"); }
  void OnFirstFrame(const mirava::AudioDeviceParams&) override { Record("first_frame"); }
  void OnDeviceStopped() override { Record("stopped"); }

  std::vector<Error> errors() {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  size_t Count(const std::string& event) {
    std::vector<std::string> all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  bool WaitForCount(const std::string& event, size_t count) {
    return WaitUntil([&] { return Count(event) >= count; });
  }

 private:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }

  std::mutex lock_;
  std::vector<Error> errors_;
  std::vector<std::string> events_;
};

// Plays |samples| once, then silence; remembers the size of every request.
class SamplesSource : public mirava::AudioPlayoutDataSource {
 public:
  explicit SamplesSource(std::vector<int16_t> samples = {}) : samples_(std::move(samples)) {}

  void OnNeedPlayoutData(int32_t sample_rate,
                         int32_t channels,
                         void* buffer,
                         size_t bytes,
                         mirava::AudioPlayoutDevice*,
                         int32_t) override {
    if (on_request)
      on_request();
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back({sample_rate, channels, bytes});
    int16_t* out = static_cast<int16_t*>(buffer);
    const size_t wanted = bytes / sizeof(int16_t);
    const size_t available = std::min(wanted, samples_.size() - position_);
    std::copy(samples_.begin() + position_, samples_.begin() + position_ + available, out);
    std::fill(out + available, out + wanted, 0);
    position_ += available;
  }

  struct Request {
    int32_t sample_rate;
    int32_t channels;
    size_t bytes;
  };
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  bool exhausted() {
    std::lock_guard<std::mutex> hold(lock_);
    return position_ == samples_.size();
  }

  // Runs first in every request, on the render thread (set before start).
  std::function<void()> on_request;

 private:
  std::mutex lock_;
  const std::vector<int16_t> samples_;
  size_t position_ = 0;
  std::vector<Request> requests_;
};

// Keeps everything captured.
class CollectingSink : public mirava::AudioCaptureDataSink {
 public:
  void OnCapturedData(int32_t sample_rate,
                      int32_t channels,
                      const void* buffer,
                      size_t bytes,
                      int64_t,
                      mirava::AudioCaptureDevice*) override {
    std::lock_guard<std::mutex> hold(lock_);
    sample_rate_ = sample_rate;
    channels_ = channels;
    const int16_t* in = static_cast<const int16_t*>(buffer);
    samples_.insert(samples_.end(), in, in + bytes / sizeof(int16_t));
  }

  std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> hold(lock_);
    return samples_;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock_);
    return samples_.size();
  }
  int32_t sample_rate() {
    std::lock_guard<std::mutex> hold(lock_);
    return sample_rate_;
  }
  int32_t channels() {
    std::lock_guard<std::mutex> hold(lock_);
    return channels_;
  }

 private:
  std::mutex lock_;
  std::vector<int16_t> samples_;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
};

// Counts what a wrapper asks of its device.
struct DeviceCalls {
  std::atomic<int32_t> starts{0};
  std::atomic<int32_t> stops{0};
  std::atomic<int32_t> made{0};
};

class FakePlayoutDevice : public mirava::AudioPlayoutDevice {
 public:
  explicit FakePlayoutDevice(std::shared_ptr<DeviceCalls> calls) : calls_(std::move(calls)) {}
  void StartPlayout() override {
    ++calls_->starts;
    playing_ = true;
  }
  void StopPlayout() override {
    ++calls_->stops;
    playing_ = false;
  }
  bool IsPlaying() override { return playing_; }
  void SetDataSource(std::weak_ptr<mirava::AudioPlayoutDataSource>) override {}
  void SetListener(std::weak_ptr<mirava::AudioDeviceEventListener>) override {}
  void SetDeviceParams(const mirava::AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return 20; }

 private:
  const std::shared_ptr<DeviceCalls> calls_;
  std::atomic<bool> playing_{false};
};

class FakeCaptureDevice : public mirava::AudioCaptureDevice {
 public:
  explicit FakeCaptureDevice(std::shared_ptr<DeviceCalls> calls) : calls_(std::move(calls)) {}
  void StartRecording() override { ++calls_->starts; }
  void StopRecording() override { ++calls_->stops; }
  bool IsRecording() override { return false; }
  int32_t GetRecordingState() override { return 0; }
  void SetDataSink(std::weak_ptr<mirava::AudioCaptureDataSink>) override {}
  void SetListener(std::weak_ptr<mirava::AudioDeviceEventListener>) override {}
  void SetDeviceParams(const mirava::AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return 0; }

 private:
  const std::shared_ptr<DeviceCalls> calls_;
};

// A platform audio system that records route calls; reads answer fixed
// values.
class FakeAudioSystemApi : public mirava::AudioSystemApi {
 public:
  void Init() override {}
  void SetHardwareGainEnabled(const mirava::AudioDeviceInfo&, bool) override {}
  bool GetHardwareGainEnabled(const mirava::AudioDeviceInfo&) override { return true; }
  void SetVolume(const mirava::AudioDeviceInfo&, int32_t) override {}
  int32_t GetVolume(const mirava::AudioDeviceInfo&) override { return 7; }
  void SetMute(const mirava::AudioDeviceInfo&, bool) override {}
  bool IsMute(const mirava::AudioDeviceInfo& device) override {
    return device.direction == static_cast<int32_t>(mirava::AudioStreamDirection::kOutput);
  }
  void SetVolumeDB(const mirava::AudioDeviceInfo&, float) override {}
  mirava::AudioVolumeDbInfo GetVolumeDB(const mirava::AudioDeviceInfo&) override {
    mirava::AudioVolumeDbInfo info;
    info.values[0] = -6.0f;
    return info;
  }
  void SetDeviceBoostLevel(const mirava::AudioDeviceInfo&, std::optional<int32_t>, float) override {
  }
  mirava::AudioBoostInfo GetDeviceBoostInfo(const mirava::AudioDeviceInfo&) override {
    return mirava::AudioBoostInfo();
  }
  void SetApplicationPlayVolume(const mirava::AudioDeviceInfo&, int32_t) override {}
  int32_t GetApplicationPlayVolume(const mirava::AudioDeviceInfo&) override { return 0; }
  void SetApplicationPlayMuteState(const mirava::AudioDeviceInfo&, bool) override {}
  bool GetApplicationPlayMuteState(const mirava::AudioDeviceInfo&) override { return false; }
  void SelectDevice(const mirava::AudioDeviceInfo&) override {}
  void DeselectDevice(const mirava::AudioDeviceInfo&) override {}
  void SetBluetoothA2dpConnected(bool) override {}
  void SetVoipMode(bool) override {}
  void SetPlayRoute(int32_t route) override {
    std::lock_guard<std::mutex> hold(lock_);
    routes_.push_back(route);
  }
  int32_t GetPlayRoute() override { return 0; }
  void SetLevelRatio(double) override {}
  void SetAudioCaptureDirection(int32_t) override {}
  void SetPlayRouteEx(int32_t) override {}

  std::vector<int32_t> routes() {
    std::lock_guard<std::mutex> hold(lock_);
    return routes_;
  }

 private:
  std::mutex lock_;
  std::vector<int32_t> routes_;
};

}  // namespace device_test

#endif  // TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_TEST_SUPPORT_H_
