/*
 * Feeds volume and mute reports to the controller and checks which of them reach a listener and
 * what its cache holds for the input and the output. Each burst runs as one task on the fixture's
 * thread, whose task runner the controller was also given, and the listener turns the callbacks
 * into strings. The test thread polls for an event count and then compares the whole list, so
 * order and surplus events matter too. Where a side must stay silent, a report from the other side
 * marks the end of the wait.
 */
#include "audio/engine2/audio_device2/volume_controller.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/device_test_support.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

using audio_test::RunOn;
using device_test::Device;
using test_support::WaitUntil;

constexpr int32_t kInput = static_cast<int32_t>(AudioStreamDirection::kInput);
constexpr int32_t kOutput = static_cast<int32_t>(AudioStreamDirection::kOutput);
// Short windows: every burst below is made inside one task of the
// notification runner, so it always falls into one window.
constexpr int64_t kCoalesceMs = 30;

// Writes each callback as one string, so a single vector comparison covers device, kind, value and
// order.
class RecordingListener : public AudioSystemApiListener, public device_test::EventLog {
 public:
  void OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                               int32_t volume) override {
    Add(device->id + " volume " + std::to_string(volume));
  }
  void OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) override {
    // std::to_string turns the bool into a number, so a muted speaker reads "speaker mute 1".
    Add(device.id + " mute " + std::to_string(mute));
  }
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume,
                                  bool mute) override {
    Add(device.id + " app " + std::to_string(volume) + "/" + std::to_string(mute));
  }
};

class VolumeControllerTest : public ::testing::Test {
 protected:
  VolumeControllerTest() : main_("volume_main") {
    EXPECT_TRUE(main_.Start());
    controller_ = std::make_shared<VolumeController>(main_.task_runner(), kCoalesceMs);
    listener_ = std::make_shared<RecordingListener>();
    // If the second call registered the listener again, each event would be recorded twice and the
    // exact comparisons in the tests would fail.
    controller_->AddListener(listener_);
    controller_->AddListener(listener_);  // kept once
    // A side whose device id is empty stores and reports nothing, so both sides need their device
    // before a test starts.
    controller_->ResetSide(mic_);
    controller_->ResetSide(speaker_);
  }

  ~VolumeControllerTest() override {
    // The fixture drops its reference to the controller before it stops the thread that the
    // controller was given to run on.
    controller_.reset();
    main_.Stop();
  }

  // Runs |burst| as one task on the notification runner.
  void Burst(std::function<void()> burst) { RunOn(main_.task_runner().get(), std::move(burst)); }

  // Accepts more events than asked for; the list comparison after the wait is what catches a
  // surplus one.
  bool WaitForEvents(size_t count) {
    return WaitUntil([&] { return listener_->events().size() >= count; });
  }

  const AudioDeviceInfo mic_ = Device("mic", kInput);
  const AudioDeviceInfo speaker_ = Device("speaker", kOutput);
  base::Thread main_;
  std::shared_ptr<VolumeController> controller_;
  std::shared_ptr<RecordingListener> listener_;
};

// The first burst makes 10 the notified value. The second passes through 20 and 30 but ends on 10,
// so there is nothing new to tell.
TEST_F(VolumeControllerTest, BurstEndingOnTheNotifiedValueIsSilent) {
  Burst([&] { controller_->OnHardwareVolume(speaker_, 10); });
  ASSERT_TRUE(WaitForEvents(1));
  Burst([&] {
    for (int32_t volume : {10, 20, 30, 20, 10})
      controller_->OnHardwareVolume(speaker_, volume);
    // The input's window opens after the output's and ends after it.
    controller_->OnHardwareVolume(mic_, 5);
  });
  // The mic's report is the second event. A report from the speaker would have come before it and
  // shown up in the list.
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(listener_->events(), std::vector<std::string>({"speaker volume 10", "mic volume 5"}));
  EXPECT_EQ(controller_->GetVolume(kOutput), 10);
}

// Within a side, volume comes before mute whatever order they arrived in: the mic's mute is
// reported first here but listed last.
TEST_F(VolumeControllerTest, VolumeAndMuteOfOneBurstAreBothReportedOnBothSides) {
  Burst([&] {
    controller_->OnHardwareVolume(speaker_, 40);
    controller_->OnHardwareMute(speaker_, true);
    controller_->OnHardwareMute(mic_, true);
    controller_->OnHardwareVolume(mic_, 70);
  });
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(listener_->events(), std::vector<std::string>({"speaker volume 40", "speaker mute 1",
                                                           "mic volume 70", "mic mute 1"}));
  // Application volume and mute travel in one callback, so this adds a single event, not two.
  Burst([&] { controller_->OnApplicationVolume(speaker_, 55, true); });
  ASSERT_TRUE(WaitForEvents(5));
  EXPECT_EQ(listener_->events().back(), "speaker app 55/1");
}

TEST_F(VolumeControllerTest, SideWithoutDeviceStoresAndReportsNothing) {
  controller_->ResetSide(Device("", kOutput));
  controller_->SetVolume(kOutput, 30);
  EXPECT_FALSE(controller_->HasState(kOutput));
  EXPECT_EQ(controller_->GetVolume(kOutput), 0);
  Burst([&] {
    controller_->OnHardwareVolume(Device("", kOutput), 30);
    controller_->OnHardwareVolume(mic_, 9);  // a later window that does report
  });
  // The mic's window opened last, so once its event is here the empty output side has had its
  // chance to report.
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(listener_->events(), std::vector<std::string>({"mic volume 9"}));
}

TEST_F(VolumeControllerTest, CacheKeepsEachSidesValues) {
  controller_->SetVolume(kInput, 12);
  controller_->SetMute(kOutput, true);
  AudioBoostInfo boost;
  boost.current = 3.0f;
  boost.valid = true;
  controller_->SetBoostInfo(boost);
  controller_->SetApplicationVolume(66);
  EXPECT_EQ(controller_->GetVolume(kInput), 12);
  // Muting the output leaves its volume at the default, and the 12 set on the input does not leak
  // over.
  EXPECT_EQ(controller_->GetVolume(kOutput), 0);
  EXPECT_TRUE(controller_->IsMute(kOutput));
  EXPECT_FALSE(controller_->IsMute(kInput));
  EXPECT_EQ(controller_->GetBoostInfo().current, 3.0f);
  EXPECT_EQ(controller_->GetApplicationVolume(), 66);
  // A new device starts from the defaults.
  controller_->ResetSide(Device("usb-mic", kInput));
  EXPECT_EQ(controller_->GetVolume(kInput), 0);
  // The boost is set without naming a side, yet resetting the input clears it, so it belongs to
  // the input's state.
  EXPECT_FALSE(controller_->GetBoostInfo().valid);
}

}  // namespace
}  // namespace mirava
