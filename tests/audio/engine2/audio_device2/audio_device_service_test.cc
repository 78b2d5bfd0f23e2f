/*
 * Runs an AudioDeviceService with its player and recorder managers over a fake platform and fake
 * devices. Platform callbacks are called directly on the service, which turns them into
 * AudioDeviceEvents and property updates; EventRecorder collects the events. In the other
 * direction, routes set on the service end up in the fake platform, and recording starts and stops
 * are counted in the shared DeviceCalls. Events are checked right after the call, whereas routes,
 * device starts and log lines arrive through queues and need WaitUntil or FlushQueues first.
 */
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"

#include <stdint.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_properties.h"
#include "gtest/gtest.h"
#include "mirava_base/core/event_notifier.h"
#include "tests/audio/engine2/audio_device2/device_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using device_test::DeviceCalls;
using device_test::FakeAudioSystemApi;
using device_test::FakeCaptureDevice;
using device_test::FakePlayoutDevice;
using device_test::FlushQueues;
using device_test::WaitUntil;
using logger_test::HilogLines;

// The name follows from the id, so "m1" becomes "device m1", which the expected messages rely on.
// Fields not set here keep their defaults.
AudioDeviceInfo Device(const std::string& id, AudioStreamDirection direction) {
  AudioDeviceInfo device;
  device.id = id;
  device.name = "device " + id;
  device.direction = static_cast<int32_t>(direction);
  return device;
}

// Copies every device-layer event it hears.
class EventRecorder {
 public:
  // Subscribes to each id in the audio engine family. The bound callback holds a plain pointer to
  // this recorder, so a test creates the recorder before the calls whose events it wants and keeps
  // it in scope while they arrive.
  explicit EventRecorder(const std::vector<int32_t>& ids) {
    for (int32_t id : ids) {
      EventNotifier::Get(kAudioEngineEventFamily)
          ->AddObserver(id, "", token_,
                        base::BindRepeating(
                            [](EventRecorder* recorder, uint64_t value) {
                              // The notifier passes only a 64-bit number, which here carries the
                              // address of the event. The event is copied at once, so the test
                              // never reads the sender's object after the callback has returned.
                              const auto* event = reinterpret_cast<const AudioDeviceEvent*>(
                                  static_cast<uintptr_t>(value));
                              std::lock_guard<std::mutex> hold(recorder->lock_);
                              recorder->events_.push_back(*event);
                            },
                            this));
    }
  }
  // Returns a copy made under the lock, so a test can walk the list while further events come in.
  std::vector<AudioDeviceEvent> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  std::mutex lock_;
  std::vector<AudioDeviceEvent> events_;
};

// Counts what a manager passes on.
class RecordingObserver : public AudioDeviceManagerObserver {
 public:
  void OnDeviceAdded(const AudioDeviceInfo& device) override { Record("added " + device.id); }
  // Joins id, direction, route and volume with single spaces. An empty id therefore leaves two
  // spaces in a row, as in "volume  0 -1 9".
  void OnHardwareVolumeChanged(const AudioDeviceInfo& device, int32_t volume) override {
    Record("volume " + device.id + " " + std::to_string(device.direction) + " " +
           std::to_string(device.route) + " " + std::to_string(volume));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  // Both callbacks write through here, so the lock covers each change to the list whichever thread
  // reports.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// A service over its own components: a safe wrapper over a fake platform,
// a volume-type manager over it, and managers whose wrappers make fake
// devices.
class AudioDeviceServiceTest : public ::testing::Test {
 protected:
  // The order matters: the safe wrapper comes first because the other components take it, and the
  // recorder manager comes before the player manager, which takes it too. The service gets the
  // finished set, and Init follows once the shared pointer owns it.
  AudioDeviceServiceTest() {
    AudioSystemApiSafeWrapper::Options options;
    // Ignores the listener and hands out the fixture's own fake, so tests can inspect through api_
    // what reached the platform.
    options.api_factory = [api = api_](std::weak_ptr<AudioSystemApiListener>) { return api; };
    components_.safe_wrapper = std::make_shared<AudioSystemApiSafeWrapper>(options);
    components_.volume_type_manager =
        std::make_shared<AudioVolumeTypeManagerImpl>(components_.safe_wrapper);
    components_.recorder_manager = std::make_shared<AudioRecorderManagerImpl>(
        components_.safe_wrapper,
        [calls = calls_](int32_t) { return std::make_shared<FakeCaptureDevice>(calls); });
    components_.player_manager = std::make_shared<AudioPlayerManagerImpl>(
        components_.safe_wrapper, components_.recorder_manager,
        [calls = calls_](const AudioDeviceParams&) {
          return std::make_shared<FakePlayoutDevice>(calls);
        });
    service_ = std::make_shared<AudioDeviceService>(components_);
    service_->Init();
  }
  // Stops capture even if a test returned early from a failed ASSERT. The first flush lets the
  // queued stop run while the service still exists; the second runs work queued by its release.
  ~AudioDeviceServiceTest() override {
    service_->GetRecorderWrapper()->StopRecording();
    FlushQueues();
    service_.reset();
    FlushQueues();
  }

  std::shared_ptr<FakeAudioSystemApi> api_ = std::make_shared<FakeAudioSystemApi>();
  // Shared by the capture and playout fakes, so its counters add up both sides.
  std::shared_ptr<DeviceCalls> calls_ = std::make_shared<DeviceCalls>();
  AudioDeviceService::Components components_;
  std::shared_ptr<AudioDeviceService> service_;
};

TEST_F(AudioDeviceServiceTest, RouteChangeEventAndDeviceProperties) {
  EventRecorder recorder({kAudioEventRouteChanged});
  service_->OnPlayRouteChanged(static_cast<int32_t>(PlayRoute::kSpeakerPhone),
                               static_cast<int32_t>(PlayRoute::kWiredHeadset));
  const std::vector<AudioDeviceEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error.message,
            "AudioDevice:audio route changed from kSpeakerPhone to kWiredHeadset");
  // The event carries the routes as numbers, 0 for kSpeakerPhone and 2 for kWiredHeadset, while
  // its message spells out their names.
  EXPECT_EQ(events[0].old_route, 0);
  EXPECT_EQ(events[0].new_route, 2);
  // One route change fills the device of both the capture and the playout properties. The id is
  // the route number as text, "2", and the name is the route's name. GetOr supplies a blank device
  // if nothing was stored, which the id check would catch.
  for (const AudioDeviceInfo& device :
       {GetAudioIOProperties()->capture_device.GetOr(AudioDeviceInfo()),
        GetAudioDeviceProperties()->playout_device.GetOr(AudioDeviceInfo())}) {
    EXPECT_EQ(device.id, "2");
    EXPECT_EQ(device.name, "kWiredHeadset");
    EXPECT_EQ(device.route, 2);
    EXPECT_FALSE(device.is_default);
  }
}

// The messages of the device events, by event.
TEST_F(AudioDeviceServiceTest, EventMessages) {
  EventRecorder recorder({kAudioEventDeviceAdded, kAudioEventHardwareVolumeChanged,
                          kAudioEventHardwareMuteChanged, kAudioEventBoostLevelChanged,
                          kAudioEventApplicationVolumeChanged, kAudioEventVolumeTypeChanged});
  AudioDeviceInfo microphone = Device("m1", AudioStreamDirection::kInput);
  microphone.is_default = true;
  const AudioDeviceInfo speaker = Device("s1", AudioStreamDirection::kOutput);
  AudioBoostInfo boost;
  boost.current = 1.5f;
  boost.minimum = 0;
  boost.maximum = 10;
  boost.step = 0.5f;
  boost.valid = true;
  // Same levels as the valid one, so only the flag can make the difference between the two boost
  // calls below.
  AudioBoostInfo invalid = boost;
  invalid.valid = false;

  service_->OnDeviceAdded(microphone);
  service_->OnDeviceAdded(speaker);
  service_->OnHardwareVolumeChanged(microphone, 40);
  service_->OnHardwareVolumeChanged(speaker, 60);
  service_->OnHardwareMuteChanged(speaker, true);
  // An invalid boost produces no event: nine calls are made here, but only eight messages are
  // expected.
  service_->OnBoostLevelChanged(microphone, invalid);
  service_->OnBoostLevelChanged(microphone, boost);
  service_->OnApplicationVolumeChanged(speaker, 30, true);
  service_->OnVolumeTypeChanged(static_cast<int32_t>(SystemVolumeType::kVoip));

  // The messages are compared as whole strings and in call order, so a change to spacing,
  // punctuation or number format in the service fails this test.
  const std::vector<std::string> expected = {
      "AudioDevice:System add microphone [id:m1,name:device m1, is default microphone:1]. ",
      "AudioDevice:System add speaker [id:s1,name:device s1, is default speaker:0]. ",
      "AudioDevice:microphone hardware volume changed to 40",
      "AudioDevice:speaker hardware volume changed to 60",
      "AudioDevice:speaker hardware mute state changed to true",
      "AudioDevice:Boost level changed|CurrentLevel:1.5|MinLevel:0|MaxLevel:10|StepLevel:0.5",
      "AudioDevice:application volume changed to 30mute state changed to 1. ",
      "AudioDevice:volume type changed to kVoip",
  };
  std::vector<std::string> messages;
  const std::vector<AudioDeviceEvent> events = recorder.events();
  for (const AudioDeviceEvent& event : events)
    messages.push_back(event.error.message);
  EXPECT_EQ(messages, expected);
  // Stops the test before the fixed indices below could read past the end of a shorter list.
  ASSERT_EQ(events.size(), expected.size());
  EXPECT_TRUE(events[2].volume_db.has_value());   // microphone: with its dB information
  EXPECT_FALSE(events[3].volume_db.has_value());  // speaker: without
}

// A device change of one side becomes event 25 with the old and new
// parameters, and the new device in that side's property set.
TEST_F(AudioDeviceServiceTest, DeviceChangeUpdatesCachedParameters) {
  EventRecorder recorder({kAudioEventDeviceParamsChanged});
  const AudioDeviceInfo speaker = Device("s2", AudioStreamDirection::kOutput);
  service_->OnDeviceChanged(Device("", AudioStreamDirection::kOutput), speaker);
  const std::vector<AudioDeviceEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].old_params.device.id, "");
  EXPECT_EQ(events[0].new_params.device.id, "s2");
  EXPECT_EQ(events[0].new_params.source_type, static_cast<int32_t>(AudioSourceType::kPlayer));
  // Slot 2 belongs to the player and takes the new device, while slot 0, the capture side, keeps
  // its empty id.
  EXPECT_EQ(service_->cached_params(2).device.id, "s2");
  EXPECT_EQ(service_->cached_params(0).device.id, "");
  EXPECT_EQ(GetAudioDeviceProperties()->playout_device.GetOr(AudioDeviceInfo()).id, "s2");

  // Unlike a device change, a volume type applies to both sides. Each side raises its own event,
  // so the one from above plus two makes three.
  service_->OnVolumeTypeApplied(static_cast<int32_t>(SystemVolumeType::kVoip));
  EXPECT_EQ(recorder.events().size(), 3u);  // one per side
  EXPECT_EQ(service_->cached_params(0).volume_type, 2);
  EXPECT_EQ(service_->cached_params(2).volume_type, 2);
}

TEST_F(AudioDeviceServiceTest, DeviceParamsBySourceType) {
  // The source type alone decides the direction: 0 gives input parameters, while 3 gives output
  // ones and keeps its own number.
  const AudioDeviceParams capture = service_->GetDeviceParams(0);
  EXPECT_EQ(capture.source_type, 0);
  EXPECT_EQ(capture.device.direction, static_cast<int32_t>(AudioStreamDirection::kInput));
  const AudioDeviceParams playout = service_->GetDeviceParams(3);
  EXPECT_EQ(playout.source_type, 3);
  EXPECT_EQ(playout.device.direction, static_cast<int32_t>(AudioStreamDirection::kOutput));
  EXPECT_EQ(service_->GetVersion(), 2);
  EXPECT_TRUE(service_->IsMute(0));  // the fake answers the output's mute
  EXPECT_FALSE(service_->IsMute(1));
}

// The first route goes to the platform at once, the next no earlier than
// one interval later; Reset sends the unknown route even right after a
// change (which the limiter would otherwise have held back and dropped).
TEST_F(AudioDeviceServiceTest, RouteLimiterAndReset) {
  HilogLines lines;
  // Taken before the first route is set, so the measured time includes the whole interval and a
  // slow machine can only lengthen it.
  const auto begin = std::chrono::steady_clock::now();
  service_->SetPlayRoute(2);
  service_->SetPlayRoute(3);
  ASSERT_TRUE(WaitUntil([&] { return api_->routes().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ(api_->routes(), (std::vector<int32_t>{2, 3}));

  // Whether route 1 still gets to the platform depends on timing, so only the last route is
  // checked below; it must be the unknown one, -1.
  service_->SetPlayRoute(1);
  service_->Reset();
  FlushQueues();
  ASSERT_FALSE(api_->routes().empty());
  EXPECT_EQ(api_->routes().back(), -1);
  EXPECT_TRUE(WaitUntil([&] { return lines.TextsWith("reset audio device service").size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !lines.TextsWith("SetPlayRoute kUnknown").empty(); }));
}

// Capture that starts keeps the player's device running (idle run) until
// capture stops.
TEST_F(AudioDeviceServiceTest, RecorderStartEnablesPlayerIdleRun) {
  std::shared_ptr<AudioRecorderCommonWrapper> recorder = service_->GetRecorderWrapper();
  recorder->StartRecording();
  // One capture device and one idle-running playout device.
  ASSERT_TRUE(WaitUntil([&] { return calls_->starts.load() == 2; }));
  recorder->StopRecording();
  // Two stops mean that the end of capture also ended the idle run and stopped the playout device.
  ASSERT_TRUE(WaitUntil([&] { return calls_->stops.load() == 2; }));
}

TEST_F(AudioDeviceServiceTest, ManagersPassOnOnlyTheirDirection) {
  HilogLines lines;
  auto speakers = std::make_shared<RecordingObserver>();
  auto microphones = std::make_shared<RecordingObserver>();
  components_.player_manager->AddObserver(speakers);
  components_.recorder_manager->AddObserver(microphones);

  const AudioDeviceInfo microphone = Device("m", AudioStreamDirection::kInput);
  // The same microphone goes to both managers, but only the recorder's observer hears of it.
  components_.player_manager->OnDeviceAdded(microphone);
  components_.recorder_manager->OnDeviceAdded(microphone);
  // Without a device, the player manager reports a blank one with an empty id, direction 0 and
  // route -1, and the recorder manager passes nothing on.
  components_.player_manager->OnHardwareVolumeChanged(std::nullopt, 9);
  components_.recorder_manager->OnHardwareVolumeChanged(std::nullopt, 9);
  // Setting the expected speaker is logged but does not count as a change of the current speaker,
  // as the checks on the log show.
  components_.player_manager->SetExpectSpeaker(Device("x", AudioStreamDirection::kOutput));

  EXPECT_EQ(speakers->calls(), std::vector<std::string>{"volume  0 -1 9"});
  EXPECT_EQ(microphones->calls(), std::vector<std::string>{"added m"});
  EXPECT_TRUE(
      WaitUntil([&] { return lines.TextsWith("Set expect speaker: device x").size() == 1; }));
  // Checked after the wait above, because an absent line proves little until the later "Set expect
  // speaker" line has arrived.
  EXPECT_TRUE(lines.TextsWith("System add new speaker").empty());
  EXPECT_TRUE(lines.TextsWith("Current speaker changed").empty());
  EXPECT_TRUE(components_.player_manager->IsMute());
}

// Service id 4 of the shared map is the process's device service.
TEST(AudioDeviceServiceRegistryTest, ServiceIdFourIsTheDeviceService) {
  // Works on the service shared by the whole process, not on one built by the fixture. The
  // comparisons are between pointers, so the map, a repeated call and GetSelf must all give the
  // same object.
  std::shared_ptr<AudioDeviceService> service = GetAudioDeviceService();
  ASSERT_TRUE(service);
  EXPECT_EQ(GetSharedServiceMap().Get(kAudioDeviceServiceId), service);
  EXPECT_EQ(GetAudioDeviceService(), service);
  EXPECT_EQ(service->GetSelf(), service);
}

}  // namespace
}  // namespace mirava
