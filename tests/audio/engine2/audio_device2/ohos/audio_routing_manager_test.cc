/*
 * Checks how AudioRoutingManager maps device types to routes, filters repeated changes and picks
 * the audio usage it reports. Device and scene reports reach the observer through the
 * ManualTaskRunner, so those tests run the queue before they look, while voip mode and the user's
 * preferred route notify inside the setter. The fixture connects a recording observer and a
 * counting script side, which sees monitoring start and stop as well as usage updates.
 */
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "base/memory/scoped_refptr.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/audio/engine2/audio_device2/ohos/counting_script_sides.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::ManualTaskRunner;
using CountingScriptSide = audio_test::CountingRoutingSide;
using logger_test::HilogLines;

constexpr int32_t kSpeaker = static_cast<int32_t>(PlayRoute::kSpeakerPhone);
constexpr int32_t kEarPhone = static_cast<int32_t>(PlayRoute::kEarPhone);
constexpr int32_t kWired = static_cast<int32_t>(PlayRoute::kWiredHeadset);
constexpr int32_t kBluetooth = static_cast<int32_t>(PlayRoute::kBluetoothHeadset);
// Stands both for no route so far and for a device type outside the table, so moving from one to
// the other is no change.
constexpr int32_t kUnknown = static_cast<int32_t>(PlayRoute::kUnknown);

class RecordingObserver : public AudioRoutingObserver {
 public:
  void OnAudioSceneChanged(bool voice_chat) override { scenes.push_back(voice_chat); }
  void OnSystemRouteChanged(int32_t reserved, int32_t from, int32_t to) override {
    routes.emplace_back(reserved, from, to);
  }
  // These two callbacks carry no value, so the tests count them and read the state back through
  // the manager's getters.
  void OnVoipModeChanged() override { ++voip_changes; }
  void OnUserPreferredRouteChanged() override { ++preferred_changes; }

  std::vector<bool> scenes;
  std::vector<std::tuple<int32_t, int32_t, int32_t>> routes;
  int voip_changes = 0;
  int preferred_changes = 0;
};

class AudioRoutingManagerTest : public ::testing::Test {
 protected:
  AudioRoutingManagerTest()
      : runner_(base::MakeRefCounted<ManualTaskRunner>()),
        manager_(std::make_shared<AudioRoutingManager>(runner_)),
        observer_(std::make_shared<RecordingObserver>()),
        side_(std::make_shared<CountingScriptSide>()) {
    manager_->AddObserver(observer_);
    manager_->SetScriptSide(side_);
  }

  base::scoped_refptr<ManualTaskRunner> runner_;
  std::shared_ptr<AudioRoutingManager> manager_;
  std::shared_ptr<RecordingObserver> observer_;
  std::shared_ptr<CountingScriptSide> side_;
};

TEST_F(AudioRoutingManagerTest, DeviceTypesMapToRoutes) {
  // Several device types share a route, and types without an entry, negative ones included, give
  // kUnknown.
  const struct Case {
    int32_t device_type;
    int32_t route;
  } kCases[] = {{1, kEarPhone},  {2, kSpeaker},   {3, kWired},   {4, kWired},   {22, kWired},
                {7, kBluetooth}, {8, kBluetooth}, {0, kUnknown}, {5, kUnknown}, {-1, kUnknown}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.device_type);
    EXPECT_EQ(AudioRoutingManager::RouteOfDeviceType(c.device_type), c.route);
  }
}

TEST_F(AudioRoutingManagerTest, SystemRouteChangesAreReportedOnceOnTheQueue) {
  HilogLines lines;
  manager_->NotifyPreferredOutputDeviceChange(3);
  // The stored route changes inside the notify call; only the observer has to wait for the queue.
  EXPECT_EQ(manager_->GetSystemRoute(), kWired);
  EXPECT_TRUE(observer_->routes.empty());  // not before the queue runs
  runner_->RunUntilIdle();
  ASSERT_EQ(observer_->routes.size(), 1u);
  EXPECT_EQ(observer_->routes[0], std::make_tuple(0, kUnknown, kWired));

  // A device outside the table reports -1 once; the same again is silent.
  manager_->NotifyPreferredOutputDeviceChange(99);
  // Repeats are judged by route and not by device type: 99 and 98 differ, but both map to
  // kUnknown, so only the first is a change.
  manager_->NotifyPreferredOutputDeviceChange(98);
  runner_->RunUntilIdle();
  ASSERT_EQ(observer_->routes.size(), 2u);
  EXPECT_EQ(observer_->routes[1], std::make_tuple(0, kWired, kUnknown));
  // One log line for each reported change: kUnknown to kWired, then kWired to kUnknown.
  EXPECT_EQ(lines.TextsWith("NotifySystemRouteChange").size(), 2u);
  EXPECT_EQ(lines.TextsWith("NotifySystemRouteChange from[kWiredHeadset] to [kUnknown]").size(),
            1u);
}

TEST_F(AudioRoutingManagerTest, AudioSceneThreeIsVoiceChat) {
  manager_->NotifyAudioSceneChange(3);
  manager_->NotifyAudioSceneChange(0);
  runner_->RunUntilIdle();
  EXPECT_EQ(observer_->scenes, std::vector<bool>({true, false}));
}

TEST_F(AudioRoutingManagerTest, UserPreferredRouteKeepsOnlySpeakerAndEarpiece) {
  // The rows run in order on one manager, so each starts from the route the row before it stored.
  // kWired is stored as kUnknown, which is already the value, and notifies nobody; kBluetooth
  // after kSpeaker also becomes kUnknown, but that is a change and brings the total to 3.
  const struct Case {
    int32_t route;
    int32_t stored;
    int notifications;  // total so far
  } kCases[] = {{kWired, kUnknown, 0},   {kEarPhone, kEarPhone, 1}, {kEarPhone, kEarPhone, 1},
                {kSpeaker, kSpeaker, 2}, {kBluetooth, kUnknown, 3}, {-5, kUnknown, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.route);
    manager_->SetUserPreferredRoute(c.route);
    EXPECT_EQ(manager_->GetUserPreferredRoute(), c.stored);
    EXPECT_EQ(observer_->preferred_changes, c.notifications);
  }
}

TEST_F(AudioRoutingManagerTest, VoipModeNotifiesOnChangeOnly) {
  // Voip mode starts out false, so setting false changes nothing.
  manager_->SetVoipMode(false);
  EXPECT_EQ(observer_->voip_changes, 0);
  manager_->SetVoipMode(true);
  manager_->SetVoipMode(true);
  EXPECT_TRUE(manager_->IsVoipMode());
  EXPECT_EQ(observer_->voip_changes, 1);
}

TEST_F(AudioRoutingManagerTest, TrackedUsagePrefersCommunication) {
  int a = 0, b = 0, c = 0;
  // The answer while no player is tracked.
  EXPECT_EQ(manager_->GetTrackedAudioUsage(), 10);
  // The variables' addresses serve only as player keys; their values are never used.
  manager_->SetTrackedAudioUsage(&a, 1);
  EXPECT_EQ(manager_->GetTrackedAudioUsage(), 1);
  manager_->SetTrackedAudioUsage(&b, 17);
  EXPECT_EQ(manager_->GetTrackedAudioUsage(), 17);
  manager_->SetTrackedAudioUsage(&c, 2);
  // The first communication usage in player order.
  const void* first = std::min({static_cast<const void*>(&b), static_cast<const void*>(&c)});
  // Usages 17 and 2 both win over 1, and between them the lower key decides. The order of locals
  // in memory is not fixed, so the expected value is worked out at run time.
  EXPECT_EQ(manager_->GetTrackedAudioUsage(), first == &b ? 17 : 2);
  // Usage 0 drops the player; once b and c are gone, only a's usage 1 is left.
  manager_->SetTrackedAudioUsage(&b, 0);
  manager_->SetTrackedAudioUsage(&c, 0);
  EXPECT_EQ(manager_->GetTrackedAudioUsage(), 1);
  // One update for each of the five Set calls, even when the chosen usage stays the same:
  // whichever of b and c comes first, the result changes only four times.
  EXPECT_EQ(side_->usage_changes, 5);
}

TEST_F(AudioRoutingManagerTest, StopForgetsTheRoutesOnly) {
  manager_->StartMonitoring();
  manager_->SetVoipMode(true);
  manager_->SetUserPreferredRoute(kEarPhone);
  // Device type 2 is the speaker, so both routes hold something other than kUnknown before the
  // stop and the reset can be seen.
  manager_->NotifyPreferredOutputDeviceChange(2);
  manager_->StopMonitoring();
  EXPECT_EQ(side_->starts, 1);
  EXPECT_EQ(side_->stops, 1);
  EXPECT_EQ(manager_->GetSystemRoute(), kUnknown);
  EXPECT_EQ(manager_->GetUserPreferredRoute(), kUnknown);
  EXPECT_TRUE(manager_->IsVoipMode());
}

}  // namespace
}  // namespace mirava
