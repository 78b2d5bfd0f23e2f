/*
 * Checks how the manager chooses between media and voice-call volume from the play route, config
 * keys, remote-track events, Bluetooth state and the wish to record or play. Each test sets some
 * of these inputs and then looks at up to three outputs: the decided type, the changes reported to
 * the observer, and the voice-call modes handed to the platform. The manager reaches the fake
 * platform through a real AudioSystemApiSafeWrapper, so modes arrive on the device queue and are
 * read after a flush. Config values live in a process-wide singleton, which the fixture tidies up
 * after each test.
 */
#include "audio/engine2/audio_device2/audio_volume_type_manager/audio_volume_type_manager_impl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/event_notifier.h"
#include "tests/audio/engine2/audio_device2/device_test_support.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

using audio_test::Flush;
using test_support::WaitUntil;

constexpr int32_t kSpeaker = static_cast<int32_t>(PlayRoute::kSpeakerPhone);
constexpr int32_t kWired = static_cast<int32_t>(PlayRoute::kWiredHeadset);
constexpr int32_t kBluetooth = static_cast<int32_t>(PlayRoute::kBluetoothHeadset);
constexpr SystemVolumeType kAuto = SystemVolumeType::kAuto;
constexpr SystemVolumeType kMedia = SystemVolumeType::kMedia;
constexpr SystemVolumeType kVoip = SystemVolumeType::kVoip;
constexpr SystemVolumeType kWhenCapture = SystemVolumeType::kVoipWhenCapture;
constexpr SystemVolumeType kWhenPlayAndCapture = SystemVolumeType::kVoipWhenPlayAndCapture;

const std::string& Key(AudioCommonConfigKey key) {
  return GetAudioCommonConfigKeys()[key];
}

// The platform as the manager sees it: a route, and the voice-call modes
// it was given.
class FakePlatform : public device_test::NullAudioSystemApi {
 public:
  // Runs on the device queue while the test thread may be copying the list, hence the lock here
  // and in the getter.
  void SetVoipMode(bool voip) override {
    std::lock_guard<std::mutex> hold(lock_);
    voip_modes_.push_back(voip);
  }
  int32_t GetPlayRoute() override { return route; }

  std::vector<bool> voip_modes() {
    std::lock_guard<std::mutex> hold(lock_);
    return voip_modes_;
  }

  // Starts on the speaker, so tests that leave the route alone are judged by the speaker rules.
  std::atomic<int32_t> route{kSpeaker};

 private:
  std::mutex lock_;
  std::vector<bool> voip_modes_;
};

// Locked because changes can come from the test thread, through the setters, or from a queue,
// through route and config notices.
class RecordingObserver : public AudioVolumeTypeObserver {
 public:
  void OnDecidedVolumeTypeChanged(SystemVolumeType old_type, SystemVolumeType new_type) override {
    std::lock_guard<std::mutex> hold(lock_);
    changes_.emplace_back(old_type, new_type);
  }
  std::vector<std::pair<SystemVolumeType, SystemVolumeType>> changes() {
    std::lock_guard<std::mutex> hold(lock_);
    return changes_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<SystemVolumeType, SystemVolumeType>> changes_;
};

class AudioVolumeTypeManagerTest : public device_test::SafeWrapperFixture {
 protected:
  AudioVolumeTypeManagerTest() : SafeWrapperFixture("vtm") {
    wrapper_ = std::make_shared<AudioSystemApiSafeWrapper>(WrapperOptions(platform_));
    wrapper_->Init();
    manager_ = std::make_shared<AudioVolumeTypeManagerImpl>(wrapper_);
    // observer_ and platform_ have default initializers, so both already exist when this
    // constructor body uses them.
    manager_->AddObserver(observer_);
  }

  ~AudioVolumeTypeManagerTest() override {
    // ConfigCenter outlives the test. A forcing key left at 1, for example, would make the next
    // test's idle manager decide kVoip.
    for (AudioCommonConfigKey key :
         {kForceSystemVolumeTypeKey, kForceMediaWithWiredHeadsetKey, kForceVoipWithBluetoothKey}) {
      ConfigCenter::GetInstance()->Remove(Key(key), 0);
    }
    // The manager is released before the wrapper it was built on, and both go before the inherited
    // queues.
    manager_.reset();
    wrapper_.reset();
  }

  // An empty value removes the key, which is a different state from storing 0: the Bluetooth key
  // distinguishes unset, false and true.
  static void SetConfig(AudioCommonConfigKey key, std::optional<int64_t> value) {
    if (value)
      ConfigCenter::GetInstance()->SetInt(Key(key), *value, 0, std::nullopt);
    else
      ConfigCenter::GetInstance()->Remove(Key(key), 0);
  }

  // The flush lets mode changes already queued reach the fake before its list is copied.
  std::vector<bool> AppliedModes() {
    Flush(device_.task_runner().get());
    return platform_->voip_modes();
  }

  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<AudioSystemApiSafeWrapper> wrapper_;
  std::shared_ptr<AudioVolumeTypeManagerImpl> manager_;
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(AudioVolumeTypeManagerTest, DecisionTable) {
  struct Case {
    const char* name;
    int32_t route;
    // 1 forces voice call, though a wired headset with its key set, or recording over A2DP, still
    // gives media. 2 gives media even when kVoip is expected. 3 and 4 look at the streams first:
    // with 3, playout alone gives media, while recording alone falls back to the expected type.
    int64_t force_type;  // the forcing key (0: unset behaviour)
    bool force_media_wired;
    // Unset leaves the usual Bluetooth rules in charge. True gives kVoip even while recording over
    // A2DP with kMedia expected; false gives kMedia.
    std::optional<bool> force_voip_bluetooth;
    // The type asked for by the caller. With kAuto and no forcing, the speaker gets kVoip when
    // recording, playout and a remote track are all present; take away the remote track and it is
    // kMedia.
    SystemVolumeType expected;
    // The rows fill these four by position, so a new row must keep this order; a swapped pair
    // would still compile.
    bool record, playout, remote, a2dp;
    SystemVolumeType decided;
  };
  // T and F keep the table one case a line.
  constexpr bool T = true;
  constexpr bool F = false;
  // clang-format off
  const Case kCases[] = {
      {"defaults: all three", kSpeaker, 0, F, {}, kAuto, T, T, T, F, kVoip},
      {"defaults: no remote track", kSpeaker, 0, F, {}, kAuto, T, T, F, F, kMedia},
      {"defaults: nothing", kSpeaker, 0, F, {}, kAuto, F, F, F, F, kMedia},
      {"defaults: headset", kWired, 0, F, {}, kAuto, T, T, T, F, kMedia},
      {"bluetooth recording over a2dp", kBluetooth, 0, F, {}, kAuto, T, F, F, T, kMedia},
      {"bluetooth recording", kBluetooth, 0, F, {}, kAuto, T, F, F, F, kVoip},
      {"forced voip", kSpeaker, 1, F, {}, kAuto, F, F, F, F, kVoip},
      {"forced voip, wired key", kWired, 1, T, {}, kAuto, F, F, F, F, kMedia},
      {"forced voip, wired", kWired, 1, F, {}, kAuto, F, F, F, F, kVoip},
      {"forced voip, a2dp recording", kBluetooth, 1, F, {}, kAuto, T, F, F, T, kMedia},
      {"forced media", kSpeaker, 2, F, {}, kVoip, T, T, T, F, kMedia},
      {"mode 3: all three", kSpeaker, 3, F, {}, kMedia, T, T, T, F, kVoip},
      {"mode 3: playout only", kSpeaker, 3, F, {}, kVoip, F, T, F, F, kMedia},
      {"mode 3: else expected", kSpeaker, 3, F, {}, kVoip, T, F, F, F, kVoip},
      {"mode 4: recording", kSpeaker, 4, F, {}, kMedia, T, F, F, F, kVoip},
      {"mode 4: recording on headset", kWired, 4, F, {}, kMedia, T, F, F, F, kMedia},
      {"when capture: idle", kSpeaker, 0, F, {}, kWhenCapture, F, T, F, F, kMedia},
      {"when capture: speaker", kSpeaker, 0, F, {}, kWhenCapture, T, F, F, F, kVoip},
      {"when capture: headset", kWired, 0, F, {}, kWhenCapture, T, F, F, F, kMedia},
      {"when play and capture", kSpeaker, 0, F, {}, kWhenPlayAndCapture, T, T, T, F, kVoip},
      {"when play and capture: headset", kWired, 0, F, {}, kWhenPlayAndCapture, T, T, T, F, kMedia},
      {"bluetooth key true", kBluetooth, 0, F, T, kMedia, T, F, F, T, kVoip},
      {"bluetooth key false", kBluetooth, 0, F, F, kMedia, T, F, F, F, kMedia},
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One manager serves all rows, so each row sets every input and nothing carries over from the
    // row before. Neighbouring rows may differ in a config key alone, as the two "forced voip"
    // rows on the wired headset do, so the decision has to follow even when the setters repeat
    // their values.
    SetConfig(kForceSystemVolumeTypeKey, c.force_type);
    SetConfig(kForceMediaWithWiredHeadsetKey, c.force_media_wired ? 1 : 0);
    SetConfig(kForceVoipWithBluetoothKey, c.force_voip_bluetooth
                                              ? std::optional<int64_t>(*c.force_voip_bluetooth)
                                              : std::nullopt);
    platform_->route = c.route;
    NotifyEvent(1, AudioVolumeTypeManagerImpl::kRemoteTrackEvent, c.remote ? 1 : 0);
    manager_->SetBluetoothA2dp(c.a2dp);
    manager_->SetRecordNeedStart(c.record);
    manager_->SetPlayoutNeedStart(c.playout);
    manager_->SetExpectVolumeType(c.expected);
    // Only the state after the last setter counts; decisions made while a row is half applied are
    // not checked.
    EXPECT_EQ(manager_->GetDecidedVolumeType(), c.decided);
  }
}

TEST_F(AudioVolumeTypeManagerTest, FirstDecisionIsAChangeAndRepeatsAreSilent) {
  // No input has been set, so this gives the idle decision, kMedia. It still counts as a change
  // because the type starts as kInvalid, and the platform is told false once.
  manager_->UpdateDecidedVolumeType();
  using Change = std::pair<SystemVolumeType, SystemVolumeType>;
  EXPECT_EQ(observer_->changes(), std::vector<Change>({{SystemVolumeType::kInvalid, kMedia}}));
  EXPECT_EQ(AppliedModes(), std::vector<bool>({false}));

  NotifyEvent(1, AudioVolumeTypeManagerImpl::kRemoteTrackEvent, 2);
  manager_->SetRecordNeedStart(true);
  // Recording with a remote track was not enough under kAuto; adding playout completes the three
  // conditions and moves the decision to kVoip.
  manager_->SetPlayoutNeedStart(true);
  EXPECT_EQ(AppliedModes(), std::vector<bool>({false, true}));
  manager_->SetRecordNeedStart(true);
  manager_->SetPlayoutNeedStart(true);
  // Like the two repeated setters above, this leaves the decision at kVoip, so neither the
  // observer nor the platform hears anything new.
  manager_->SetBluetoothSco(false);
  EXPECT_EQ(observer_->changes(),
            std::vector<Change>({{SystemVolumeType::kInvalid, kMedia}, {kMedia, kVoip}}));
  EXPECT_EQ(AppliedModes(), std::vector<bool>({false, true}));
}

TEST_F(AudioVolumeTypeManagerTest, RouteChangeAloneReDecides) {
  NotifyEvent(1, AudioVolumeTypeManagerImpl::kRemoteTrackEvent, 1);
  manager_->SetRecordNeedStart(true);
  manager_->SetPlayoutNeedStart(true);
  ASSERT_EQ(manager_->GetDecidedVolumeType(), kVoip);

  // The route is changed before the notice is sent, because the fake answers GetPlayRoute() from
  // this field and the new decision needs the new value.
  platform_->route = kWired;
  platform_listener_.lock()->OnPlayRouteChanged(kSpeaker, kWired);
  // Media on the headset, handed to the platform after the observers.
  EXPECT_TRUE(WaitUntil([&] { return AppliedModes() == std::vector<bool>({false, true, false}); }));
  // No wait is needed here: the final false reached the platform, so the decision behind it has
  // already been made.
  EXPECT_EQ(manager_->GetDecidedVolumeType(), kMedia);
}

TEST_F(AudioVolumeTypeManagerTest, ForcingKeyChangeReDecides) {
  manager_->UpdateDecidedVolumeType();
  ASSERT_EQ(manager_->GetDecidedVolumeType(), kMedia);
  // The config centre tells its observers on the main queue.
  ConfigCenter::GetInstance()->SetInt(Key(kForceSystemVolumeTypeKey), 1, 0, std::nullopt);
  // The new value is stored first and then announced, so the observer finds 1 when it reads the
  // key. The result is kVoip although nothing records or plays, as in the "forced voip" row of the
  // table.
  ConfigCenter::GetInstance()->PostNotify(Key(kForceSystemVolumeTypeKey));
  EXPECT_TRUE(WaitUntil([&] { return manager_->GetDecidedVolumeType() == kVoip; }));
}

}  // namespace
}  // namespace mirava
