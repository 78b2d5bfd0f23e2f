// Test helpers for the device layer's players, recorders, wrappers and
// service: recording listeners, data sources and sinks, fake devices, fake
// platform audio systems, and a fixture base for the safe wrapper's
// threads.
#ifndef TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_TEST_SUPPORT_H_
#define TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_TEST_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "base/bind.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/ohos/system_info.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/support/wait_until.h"

namespace device_test {

using test_support::WaitUntil;

// Runs |function| as a task of |queue| behind its other tasks and waits.
inline void RunOn(const std::shared_ptr<mirava::DispatchQueue>& queue,
                  std::function<void()> function) {
  audio_test::PostAndWait(
      [&queue](base::OneShotClosure task) { queue->PostTaskDirect(FROM_HERE, std::move(task)); },
      std::move(function));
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

// Waits (up to 30 s of the stand-in's paced time) until streams of |kind|
// have made |more| callbacks beyond those made so far.
inline bool WaitForMoreCallbacks(ohaudio::StreamKind kind, uint64_t more) {
  return ohaudio::WaitForCallbacks(kind, ohaudio::CallbackCount(kind) + more,
                                   std::chrono::seconds(30));
}

// The device record with |id| in |direction|.
// The settings of the one live |kind| stream, as the platform was asked for
// them (a failure when not exactly one is live).
inline ohaudio::StreamSettings OnlyLiveStream(ohaudio::StreamKind kind) {
  const std::vector<ohaudio::StreamSettings> live = ohaudio::LiveStreamSettings(kind);
  EXPECT_EQ(1u, live.size());
  return live.empty() ? ohaudio::StreamSettings() : live[0];
}

// For its lifetime, the device's API level and the OHAudio performance-mode
// setting (none: unset); afterwards unset and API level 0.
class ScopedPerformanceMode {
 public:
  ScopedPerformanceMode(int32_t api_level, std::optional<int32_t> setting) {
    mirava::SystemInfo::GetInstance()->SetDeviceInfo("", "", "", "", api_level);
    if (setting)
      mirava::ConfigCenter::GetInstance()->SetInt(Key(), *setting, 0, std::nullopt);
    else
      mirava::ConfigCenter::GetInstance()->Remove(Key(), 0);
  }
  ~ScopedPerformanceMode() {
    mirava::ConfigCenter::GetInstance()->Remove(Key(), 0);
    mirava::SystemInfo::GetInstance()->SetDeviceInfo("", "", "", "", 0);
  }
  ScopedPerformanceMode(const ScopedPerformanceMode&) = delete;
  ScopedPerformanceMode& operator=(const ScopedPerformanceMode&) = delete;

 private:
  static const std::string& Key() {
    return mirava::GetAudioOhosConfigKeys()[mirava::kOhosPerformanceModeKey];
  }
};

inline mirava::AudioDeviceInfo Device(const std::string& id, int32_t direction) {
  mirava::AudioDeviceInfo device;
  device.id = id;
  device.direction = direction;
  return device;
}

// Event texts recorded from any thread, in order.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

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
  // Reads of a fake playout device's buffer length.
  std::atomic<int32_t> buffer_length_reads{0};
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
  int32_t GetBufferLengthMs() override {
    ++calls_->buffer_length_reads;
    return 20;
  }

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

// A platform audio system that does nothing: reads answer zero, false or
// empty records. Fakes override what their test looks at.
class NullAudioSystemApi : public mirava::AudioSystemApi {
 public:
  void Init() override {}
  void SetHardwareGainEnabled(const mirava::AudioDeviceInfo&, bool) override {}
  bool GetHardwareGainEnabled(const mirava::AudioDeviceInfo&) override { return false; }
  void SetVolume(const mirava::AudioDeviceInfo&, int32_t) override {}
  int32_t GetVolume(const mirava::AudioDeviceInfo&) override { return 0; }
  void SetMute(const mirava::AudioDeviceInfo&, bool) override {}
  bool IsMute(const mirava::AudioDeviceInfo&) override { return false; }
  void SetVolumeDB(const mirava::AudioDeviceInfo&, float) override {}
  mirava::AudioVolumeDbInfo GetVolumeDB(const mirava::AudioDeviceInfo&) override {
    return mirava::AudioVolumeDbInfo();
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
  void SetPlayRoute(int32_t) override {}
  int32_t GetPlayRoute() override { return 0; }
  void SetLevelRatio(double) override {}
  void SetAudioCaptureDirection(int32_t) override {}
  void SetPlayRouteEx(int32_t) override {}
};

// A platform audio system that records route calls; reads answer fixed
// values.
class FakeAudioSystemApi : public NullAudioSystemApi {
 public:
  bool GetHardwareGainEnabled(const mirava::AudioDeviceInfo&) override { return true; }
  int32_t GetVolume(const mirava::AudioDeviceInfo&) override { return 7; }
  bool IsMute(const mirava::AudioDeviceInfo& device) override {
    return device.direction == static_cast<int32_t>(mirava::AudioStreamDirection::kOutput);
  }
  mirava::AudioVolumeDbInfo GetVolumeDB(const mirava::AudioDeviceInfo&) override {
    mirava::AudioVolumeDbInfo info;
    info.values[0] = -6.0f;
    return info;
  }
  void SetPlayRoute(int32_t route) override {
    std::lock_guard<std::mutex> hold(lock_);
    routes_.push_back(route);
  }

  std::vector<int32_t> routes() {
    std::lock_guard<std::mutex> hold(lock_);
    return routes_;
  }

 private:
  std::mutex lock_;
  std::vector<int32_t> routes_;
};

// A fixture base for tests of the safe wrapper and what sits on it: the
// wrapper's device-call and notification threads, started here and stopped
// after the derived fixture is gone (which must release its wrapper first),
// and the listener the wrapper hands its platform object.
class SafeWrapperFixture : public ::testing::Test {
 protected:
  explicit SafeWrapperFixture(const std::string& name)
      : device_(name + "_device"), main_(name + "_main") {
    EXPECT_TRUE(device_.Start());
    EXPECT_TRUE(main_.Start());
  }
  ~SafeWrapperFixture() override {
    device_.Stop();
    main_.Stop();
  }

  // Options that run the wrapper on the two threads over |platform|.
  mirava::AudioSystemApiSafeWrapper::Options WrapperOptions(
      std::shared_ptr<mirava::AudioSystemApi> platform) {
    mirava::AudioSystemApiSafeWrapper::Options options;
    options.api_factory = [this, platform](std::weak_ptr<mirava::AudioSystemApiListener> listener) {
      platform_listener_ = listener;
      return platform;
    };
    options.device_runner = device_.task_runner();
    options.main_runner = main_.task_runner();
    return options;
  }

  std::weak_ptr<mirava::AudioSystemApiListener> platform_listener_;
  base::Thread device_;
  base::Thread main_;
};

}  // namespace device_test

#endif  // TESTS_AUDIO_ENGINE2_AUDIO_DEVICE2_DEVICE_TEST_SUPPORT_H_
