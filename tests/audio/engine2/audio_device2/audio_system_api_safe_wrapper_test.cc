/*
 * Checks a wrapper that passes audio system calls to a platform object on a device queue and
 * relays the platform's reports to listeners. The fake platform logs calls and answers fixed
 * values, so a test can tell a cached answer from a platform read by the value or by the read
 * counter. Calls travel from the test thread through the wrapper to the fake, while reports enter
 * through platform_listener_ and end in a RecordingListener. Because both directions cross queues,
 * the tests flush the queues or wait before they compare logs.
 */
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/device_test_support.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

using audio_test::Flush;
using audio_test::RunOn;
using device_test::Device;
using logger_test::HilogLines;
using test_support::WaitUntil;

constexpr int32_t kInput = static_cast<int32_t>(AudioStreamDirection::kInput);
constexpr int32_t kOutput = static_cast<int32_t>(AudioStreamDirection::kOutput);

// Records the calls that reach the platform; reads answer fixed values.
class FakeAudioSystemApi : public device_test::NullAudioSystemApi {
 public:
  // The thread id is stored before the flag, so whoever sees initialized set also sees the id.
  void Init() override {
    init_thread = base::PlatformThread::CurrentId();
    initialized = true;
  }
  bool GetHardwareGainEnabled(const AudioDeviceInfo&) override { return true; }
  void SetVolume(const AudioDeviceInfo& device, int32_t volume) override {
    calls_.Add("SetVolume " + device.id + " " + std::to_string(volume));
  }
  int32_t GetVolume(const AudioDeviceInfo&) override {
    ++volume_reads;
    return 77;
  }
  void SelectDevice(const AudioDeviceInfo& device) override { calls_.Add("Select " + device.id); }
  void DeselectDevice(const AudioDeviceInfo& device) override {
    calls_.Add("Deselect " + device.id);
  }
  void SetVoipMode(bool) override {
    // The delay comes before the log entry, so an entry proves that the call ran to its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_call_ms));
    calls_.Add("SetVoipMode");
  }
  int32_t GetPlayRoute() override { return route; }

  std::vector<std::string> calls() { return calls_.events(); }

  // Atomic because the platform side runs on the device queue while the test thread reads and
  // writes these.
  std::atomic<bool> initialized{false};
  std::atomic<int32_t> init_thread{0};
  std::atomic<int32_t> volume_reads{0};
  std::atomic<int32_t> route{-1};
  // A plain int, so it has to be set before the call that will read it is issued.
  int slow_call_ms = 0;

 private:
  device_test::EventLog calls_;
};

class RecordingListener : public AudioSystemApiListener, public device_test::EventLog {
 public:
  void OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                               int32_t volume) override {
    // A report without a device is logged under "none", which keeps it apart from a device with an
    // empty id.
    Add((device ? device->id : std::string("none")) + " volume " + std::to_string(volume));
  }
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route) override {
    Add("route " + std::to_string(old_route) + ">" + std::to_string(new_route));
  }
};

class AudioSystemApiSafeWrapperTest : public device_test::SafeWrapperFixture {
 protected:
  AudioSystemApiSafeWrapperTest() : SafeWrapperFixture("safe") {
    AudioSystemApiSafeWrapper::Options options = WrapperOptions(platform_);
    // Both limits are short to keep the tests quick, yet long enough to observe: the slow call
    // sleeps 40 ms against the 20 ms budget, and a volume report is held back for up to 30 ms.
    options.call_budget_ms = 20;
    options.volume_coalesce_ms = 30;
    wrapper_ = std::make_shared<AudioSystemApiSafeWrapper>(options);
  }

  // Releases the wrapper while the inherited queues still exist, since base class members are
  // destroyed after this body.
  ~AudioSystemApiSafeWrapperTest() override { wrapper_.reset(); }

  // The device queue goes first so that anything its tasks post to the main queue is covered by
  // the second flush.
  void FlushBoth() {
    Flush(device_.task_runner().get());
    Flush(main_.task_runner().get());
  }

  std::shared_ptr<FakeAudioSystemApi> platform_ = std::make_shared<FakeAudioSystemApi>();
  std::shared_ptr<AudioSystemApiSafeWrapper> wrapper_;
};

TEST_F(AudioSystemApiSafeWrapperTest, InitWaitsForThePlatformInitOnTheDeviceQueue) {
  EXPECT_EQ(wrapper_->GetPlayRoute(), -1);  // no platform object yet
  wrapper_->Init();
  // Nothing is flushed between Init() and this line, so it holds only if Init() itself waited for
  // the platform.
  EXPECT_TRUE(platform_->initialized);
  int32_t device_thread = 0;
  RunOn(device_.task_runner().get(), [&] { device_thread = base::PlatformThread::CurrentId(); });
  EXPECT_EQ(platform_->init_thread, device_thread);
  platform_->route = 2;
  EXPECT_EQ(wrapper_->GetPlayRoute(), 2);
}

TEST_F(AudioSystemApiSafeWrapperTest, ReadsComeFromTheCacheWhileADeviceIsCurrent) {
  wrapper_->Init();
  // No output device is current yet, so this read goes to the platform and raises the counter to
  // 1.
  EXPECT_EQ(wrapper_->GetVolume(kOutput), 77);
  EXPECT_EQ(platform_->volume_reads, 1);

  wrapper_->OnCurrentDeviceChanged(Device("speaker", kOutput));
  EXPECT_EQ(platform_->volume_reads, 2);  // the cache starts from the platform
  wrapper_->SetVolume(kOutput, 30);
  // The fake would answer 77, so 30 can come only from the cache.
  EXPECT_EQ(wrapper_->GetVolume(kOutput), 30);
  EXPECT_EQ(platform_->volume_reads, 2);

  wrapper_->OnCurrentDeviceChanged(Device("mic", kInput));
  wrapper_->SetVolume(kInput, 5);
  FlushBoth();
  // Input and output each have their own current device: selecting the mic deselects an empty id,
  // not the speaker. The empty ids stand for the state before a first device was set.
  EXPECT_EQ(platform_->calls(),
            std::vector<std::string>({"Deselect ", "Select speaker", "SetVolume speaker 30",
                                      "Deselect ", "Select mic", "SetVolume mic 5"}));
}

TEST_F(AudioSystemApiSafeWrapperTest, ReportsAboutOtherDevicesAreIgnored) {
  HilogLines lines;
  wrapper_->Init();
  auto listener = std::make_shared<RecordingListener>();
  wrapper_->AddListener(listener);
  wrapper_->OnCurrentDeviceChanged(Device("speaker", kOutput));
  std::shared_ptr<AudioSystemApiListener> platform_side = platform_listener_.lock();
  ASSERT_TRUE(platform_side);

  platform_side->OnHardwareVolumeChanged(Device("headset", kOutput), 12);
  FlushBoth();
  EXPECT_EQ(lines.TextsWith("headset isn't current device").size(), 1u);
  // 77 is the value cached when the speaker became current, so the headset's 12 did not get in.
  EXPECT_EQ(wrapper_->GetVolume(kOutput), 77);

  platform_side->OnHardwareVolumeChanged(Device("speaker", kOutput), 12);
  platform_side->OnHardwareVolumeChanged(std::nullopt, 3);  // relayed at once
  // The speaker's report is held back for coalescing, so flushing the queues is not enough and the
  // test waits for both events. The report without a device is not held back and overtakes it,
  // although it was sent second.
  ASSERT_TRUE(WaitUntil([&] { return listener->events().size() >= 2; }));
  EXPECT_EQ(listener->events(), std::vector<std::string>({"none volume 3", "speaker volume 12"}));
  EXPECT_EQ(wrapper_->GetVolume(kOutput), 12);
}

TEST_F(AudioSystemApiSafeWrapperTest, ListenersAreKeptOnce) {
  wrapper_->Init();
  auto listener = std::make_shared<RecordingListener>();
  wrapper_->AddListener(listener);
  // The second add must have no effect: one route change gives one event, and a single
  // RemoveListener() is then enough to silence the listener.
  wrapper_->AddListener(listener);
  platform_listener_.lock()->OnPlayRouteChanged(0, 2);
  FlushBoth();
  EXPECT_EQ(listener->events(), std::vector<std::string>({"route 0>2"}));
  wrapper_->RemoveListener(listener);
  platform_listener_.lock()->OnPlayRouteChanged(2, 0);
  FlushBoth();
  EXPECT_EQ(listener->events().size(), 1u);
}

// Readers on one thread while the managers' thread changes the current
// devices and the main queue relays reports (the ThreadSanitizer build
// watches the shared state).
TEST_F(AudioSystemApiSafeWrapperTest, ReadersMeetDeviceChanges) {
  wrapper_->Init();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // The results are dropped; the reads are there to overlap with the device changes below.
      wrapper_->GetVolume(kOutput);
      wrapper_->IsMute(kInput);
      wrapper_->GetDeviceBoostInfo();
    }
  });
  for (int round = 0; round < 100; ++round) {
    // The ids cycle through three speakers and two mics, so each round changes both current
    // devices.
    const AudioDeviceInfo speaker = Device("speaker-" + std::to_string(round % 3), kOutput);
    wrapper_->OnCurrentDeviceChanged(speaker);
    wrapper_->OnCurrentDeviceChanged(Device("mic-" + std::to_string(round % 2), kInput));
    platform_listener_.lock()->OnHardwareVolumeChanged(speaker, round);
  }
  done.store(true);
  reader.join();
  FlushBoth();
  // The last round is 99, and 99 % 3 is 0.
  EXPECT_EQ(wrapper_->GetCurrentDevice(kOutput).id, "speaker-0");
}

TEST_F(AudioSystemApiSafeWrapperTest, SlowPlatformCallsAreLoggedNotInterrupted) {
  HilogLines lines;
  wrapper_->Init();
  platform_->slow_call_ms = 40;  // twice the budget
  wrapper_->SetVoipMode(true);
  FlushBoth();
  EXPECT_EQ(platform_->calls(), std::vector<std::string>({"SetVoipMode"}));
  const auto warnings = lines.With("timeout, threshold(ms): 20 cost(ms):");
  // Exactly one line also means that the platform calls made by Init() stayed within the budget.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, 5);  // warning
}

}  // namespace
}  // namespace mirava
