/*
 * Exercises AudioSystemApiOhos between a real AudioRoutingManager and AudioEventMonitor on one
 * side and a listener on the other. Calls on the API are checked by their effect on the managers,
 * and notifications pushed into the routing manager by what the listener has recorded. Both
 * managers share one ManualTaskRunner, so a test that pushes notifications runs it until idle
 * before it reads results. The script sides attached to the managers only count calls, which shows
 * when monitoring starts and stops.
 */
#include "audio/engine2/audio_device2/ohos/audio_system_api_ohos.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/audio/engine2/audio_device2/ohos/counting_script_sides.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::CountingMonitorSide;
using audio_test::CountingRoutingSide;
using audio_test::ManualTaskRunner;
using logger_test::HilogLines;

// Keeps notifications in their order of arrival, so that a test can check number and order
// together. The vectors have no lock: callbacks and reads must stay on one thread.
class RecordingListener : public AudioSystemApiListener {
 public:
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route) override {
    routes.emplace_back(old_route, new_route);
  }
  void OnVolumeTypeChanged(int32_t, SystemVolumeType type) override { types.push_back(type); }

  std::vector<std::pair<int32_t, int32_t>> routes;
  std::vector<SystemVolumeType> types;
};

class AudioSystemApiOhosTest : public ::testing::Test {
 protected:
  AudioSystemApiOhosTest()
      : runner_(base::MakeRefCounted<ManualTaskRunner>()),
        routing_(std::make_shared<AudioRoutingManager>(runner_)),
        monitor_(std::make_shared<AudioEventMonitor>(runner_)),
        routing_side_(std::make_shared<CountingRoutingSide>()),
        monitor_side_(std::make_shared<CountingMonitorSide>()),
        listener_(std::make_shared<RecordingListener>()),
        api_(std::make_shared<AudioSystemApiOhos>(listener_, routing_, monitor_)) {
    routing_->SetScriptSide(routing_side_);
    monitor_->SetScriptSide(monitor_side_);
  }

  // Members are built in this order, whatever the initializer list says: the managers need
  // runner_, and api_ needs the listener and both managers. Moving api_ up would hand it null
  // pointers.
  base::scoped_refptr<ManualTaskRunner> runner_;
  std::shared_ptr<AudioRoutingManager> routing_;
  std::shared_ptr<AudioEventMonitor> monitor_;
  std::shared_ptr<CountingRoutingSide> routing_side_;
  std::shared_ptr<CountingMonitorSide> monitor_side_;
  std::shared_ptr<RecordingListener> listener_;
  std::shared_ptr<AudioSystemApiOhos> api_;
};

TEST_F(AudioSystemApiOhosTest, InitStartsAndDestructionStopsBothMonitors) {
  api_->Init();
  EXPECT_EQ(routing_side_->starts, 1);
  EXPECT_EQ(monitor_side_->starts, 1);
  // runner_ is not run in this test, so the starts and stops must reach the script sides within
  // Init() and the destruction themselves.
  api_.reset();
  EXPECT_EQ(routing_side_->stops, 1);
  EXPECT_EQ(monitor_side_->stops, 1);
}

TEST_F(AudioSystemApiOhosTest, RoutingNotificationsBecomeListenerNotifications) {
  api_->Init();
  EXPECT_EQ(api_->GetPlayRoute(), -1);
  // Device 8 is expected to come out as kBluetoothHeadset, scene 3 as kVoip and scene 1 as kMedia.
  // The old route in the recorded pair is the -1 read above.
  routing_->NotifyPreferredOutputDeviceChange(8);
  routing_->NotifyAudioSceneChange(3);
  routing_->NotifyAudioSceneChange(1);
  runner_->RunUntilIdle();
  EXPECT_EQ(api_->GetPlayRoute(), static_cast<int32_t>(PlayRoute::kBluetoothHeadset));
  ASSERT_EQ(listener_->routes.size(), 1u);
  EXPECT_EQ(listener_->routes[0],
            std::make_pair(-1, static_cast<int32_t>(PlayRoute::kBluetoothHeadset)));
  EXPECT_EQ(listener_->types,
            std::vector<SystemVolumeType>({SystemVolumeType::kVoip, SystemVolumeType::kMedia}));
}

TEST_F(AudioSystemApiOhosTest, VoipModeAndRouteGoToTheRoutingManager) {
  HilogLines lines;
  // Init() is not called: both setters must reach the routing manager without it.
  api_->SetVoipMode(true);
  EXPECT_TRUE(routing_->IsVoipMode());
  api_->SetPlayRoute(static_cast<int32_t>(PlayRoute::kEarPhone));
  EXPECT_EQ(routing_->GetUserPreferredRoute(), static_cast<int32_t>(PlayRoute::kEarPhone));
  // Only speaker and earpiece are kept as preferences.
  api_->SetPlayRoute(static_cast<int32_t>(PlayRoute::kBluetoothHeadset));
  // An unsupported route clears the earlier kEarPhone preference to -1 instead of leaving it in
  // place.
  EXPECT_EQ(routing_->GetUserPreferredRoute(), -1);
  EXPECT_EQ(lines.TextsWith("Set voip mode true").size(), 1u);
  EXPECT_EQ(lines.TextsWith("Set route to kBluetoothHeadset").size(), 1u);
  // Equal counts mean that no audio_log line lacks the audio-device tag, without fixing how many
  // lines there are.
  EXPECT_EQ(lines.With("[audio_log][audio-device]").size(), lines.With("audio_log").size());
}

TEST_F(AudioSystemApiOhosTest, UnsupportedReadsAnswerFixedValues) {
  const AudioDeviceInfo device;
  // A default-built device and no Init() are enough, since these answers depend on neither.
  EXPECT_EQ(api_->GetVolume(device), 100);
  EXPECT_FALSE(api_->IsMute(device));
  EXPECT_FALSE(api_->GetHardwareGainEnabled(device));
  for (float value : api_->GetVolumeDB(device).values)
    EXPECT_EQ(value, -1.0f);
  const AudioBoostInfo boost = api_->GetDeviceBoostInfo(device);
  EXPECT_EQ(boost.current, -1.0f);
  EXPECT_EQ(boost.step, -1.0f);
  EXPECT_FALSE(boost.valid);
  EXPECT_EQ(api_->GetApplicationPlayVolume(device), 0);
  EXPECT_FALSE(api_->GetApplicationPlayMuteState(device));
}

}  // namespace
}  // namespace mirava
