#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_player_common_wrapper.h"
#include "audio/engine2/audio_device2/audio_recorder_common_wrapper.h"
#include "audio/engine2/audio_device2/ohos/ohaudio_player.h"
#include "base/threading/thread_mark.h"
#include "gtest/gtest.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/audio/engine2/audio_device2/device_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using device_test::DeviceCalls;
using device_test::FakeCaptureDevice;
using device_test::FakePlayoutDevice;
using device_test::FlushQueues;
using device_test::RecordingListener;
using device_test::SamplesSource;
using device_test::WaitUntil;
using logger_test::HilogLines;

AudioDeviceInfo Speaker(const std::string& id) {
  AudioDeviceInfo device;
  device.id = id;
  device.name = "speaker " + id;
  return device;
}

// The first frames reported after the first "stopped" event.
size_t FirstFramesAfterStop(const std::vector<std::string>& events) {
  auto stop = std::find(events.begin(), events.end(), "stopped");
  if (stop == events.end())
    return 0;
  return static_cast<size_t>(std::count(stop, events.end(), "first_frame"));
}

class CommonWrapperTest : public ::testing::Test {
 protected:
  CommonWrapperTest() {
    ohaudio::SetPlayoutSink(std::make_shared<ohaudio::MemoryPlayoutSink>());
    ohaudio::SetPace(10);
  }
  ~CommonWrapperTest() override {
    if (player_) {
      player_->StopPlayout();
      FlushQueues();
      player_.reset();
    }
    if (recorder_) {
      recorder_->StopRecording();
      FlushQueues();
      recorder_.reset();
    }
    FlushQueues();
    ohaudio::ResetForTesting();
  }

  // A player wrapper over fake devices (or the OHAudio player when |real|).
  void MakePlayer(bool real = false) {
    AudioCommonWrapperEnvironment environment;
    AudioPlayerCommonWrapper::DeviceFactory factory;
    if (!real) {
      factory = [calls = calls_](const AudioDeviceParams&) {
        ++calls->made;
        return std::make_shared<FakePlayoutDevice>(calls);
      };
    }
    player_ = std::make_shared<AudioPlayerCommonWrapper>(environment, factory);
    player_->SetDataSource(source_);
    player_->SetListener(listener_);
  }
  void MakeRecorder() {
    AudioCommonWrapperEnvironment environment;
    recorder_ =
        std::make_shared<AudioRecorderCommonWrapper>(environment, [calls = calls_](int32_t) {
          ++calls->made;
          return std::make_shared<FakeCaptureDevice>(calls);
        });
    recorder_->SetListener(listener_);
  }

  std::shared_ptr<DeviceCalls> calls_ = std::make_shared<DeviceCalls>();
  std::shared_ptr<SamplesSource> source_ = std::make_shared<SamplesSource>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<AudioPlayerCommonWrapper> player_;
  std::shared_ptr<AudioRecorderCommonWrapper> recorder_;
};

// A burst of device changes makes one restart, after the window.
TEST_F(CommonWrapperTest, BurstOfDeviceChangesRestartsOnce) {
  MakePlayer();
  player_->StartPlayout();
  ASSERT_TRUE(WaitUntil([&] { return calls_->starts.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  for (const char* id : {"a", "b", "c"})
    player_->OnDeviceChanged(Speaker("old"), Speaker(id));
  ASSERT_TRUE(WaitUntil([&] { return calls_->starts.load() == 2; }));
  // Not before one window after the last change.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  FlushQueues();
  EXPECT_EQ(calls_->starts.load(), 2);
  EXPECT_EQ(calls_->stops.load(), 1);
  EXPECT_EQ(calls_->made.load(), 1);  // the same device object restarts
  EXPECT_EQ(player_->params().device.id, "c");
}

// The player drops a restart while no one plays and nothing idles; the
// recorder always forwards it to its state machine (which has nothing to
// restart while idle).
TEST_F(CommonWrapperTest, RestartRequestWhileIdle) {
  HilogLines lines;
  MakePlayer();
  MakeRecorder();
  player_->OnDeviceChanged(Speaker("old"), Speaker("new"));
  AudioDeviceInfo microphone = Speaker("mic");
  microphone.direction = static_cast<int32_t>(AudioStreamDirection::kInput);
  recorder_->OnDeviceChanged(microphone, microphone);
  ASSERT_TRUE(WaitUntil([&] { return !lines.TextsWith("Try to restart recorder").empty(); }));
  FlushQueues();
  EXPECT_TRUE(lines.TextsWith("Try to restart player").empty());
  EXPECT_EQ(calls_->made.load(), 0);
}

// With idle run the device keeps running: Stop only reports the stop, a
// later Start does not restart it.
TEST_F(CommonWrapperTest, IdleRunKeepsDeviceRunning) {
  MakePlayer();
  player_->EnableIdleRun(true);
  ASSERT_TRUE(WaitUntil([&] { return calls_->starts.load() == 1; }));
  player_->StartPlayout();
  EXPECT_TRUE(player_->IsPlaying());
  player_->StopPlayout();
  EXPECT_EQ(listener_->Count("stopped"), 1u);
  player_->StartPlayout();
  FlushQueues();
  EXPECT_EQ(calls_->starts.load(), 1);
  EXPECT_EQ(calls_->stops.load(), 0);
  player_->StopPlayout();
  player_->EnableIdleRun(false);
  ASSERT_TRUE(WaitUntil([&] { return calls_->stops.load() == 1; }));
}

// The wrapper's own data path: silence when no source is set.
TEST_F(CommonWrapperTest, PlayoutDataPathWithoutSourceWritesSilence) {
  MakePlayer();
  player_->SetDataSource(std::weak_ptr<AudioPlayoutDataSource>());
  std::vector<int16_t> buffer(1920, 0x5555);
  std::thread render([&] {
    player_->OnNeedPlayoutData(48000, 2, buffer.data(), buffer.size() * sizeof(int16_t), nullptr,
                               1);
  });
  render.join();
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](int16_t s) { return s == 0; }));
}

// The render thread is marked 110, and the device's buffer length is read
// on the 1st, 101st and 201st callback after the first frame.
TEST_F(CommonWrapperTest, PlayoutDataPathMarksItsThreadAndRefreshesTheBufferLength) {
  MakePlayer();
  player_->StartPlayout();
  ASSERT_TRUE(WaitUntil([&] { return calls_->starts.load() == 1; }));
  std::vector<int16_t> buffer(1920);
  std::vector<int32_t> reads;  // after each callback
  int32_t mark = 0;
  std::thread render([&] {
    for (int i = 0; i < 201; ++i) {
      player_->OnNeedPlayoutData(48000, 2, buffer.data(), buffer.size() * sizeof(int16_t), nullptr,
                                 1);
      reads.push_back(calls_->buffer_length_reads.load());
    }
    mark = base::GetCurrentThreadMark();
  });
  render.join();
  EXPECT_EQ(mark, 110);
  struct Case {
    int callback;  // 1-based
    int32_t reads;
  };
  const Case kCases[] = {{1, 1}, {2, 1}, {100, 1}, {101, 2}, {102, 2}, {200, 2}, {201, 3}};
  for (const Case& c : kCases)
    EXPECT_EQ(reads[c.callback - 1], c.reads) << "callback " << c.callback;
  EXPECT_EQ(player_->GetBufferLengthMs(), 20);
}

// Over the OHAudio player: the first frame is reported once per start, and
// a device error reaches the wrapper's listener on the main queue with its
// code.
TEST_F(CommonWrapperTest, OverOHAudioPlayer) {
  MakePlayer(/*real=*/true);
  player_->StartPlayout();
  ASSERT_TRUE(listener_->WaitForCount("first_frame", 1));
  ASSERT_TRUE(WaitUntil([&] { return player_->GetBufferLengthMs() == 20; }));
  EXPECT_EQ(ohaudio::InjectError(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_ERROR_SYSTEM), 1);
  ASSERT_TRUE(WaitUntil([&] { return listener_->errors().size() == 1; }));
  EXPECT_EQ(listener_->errors()[0].code, -4);
  // A second start of a running wrapper restarts its device, and the
  // restarted stream reports its first frame once. The start marks a first
  // frame pending at once, so the old stream may still report one before the
  // restart stops it: one or two before the restart's stop.
  player_->StartPlayout();
  ASSERT_TRUE(WaitUntil([&] { return FirstFramesAfterStop(listener_->events()) >= 1; }));
  player_->StopPlayout();
  ASSERT_TRUE(listener_->WaitForCount("stopped", 2));  // restart and stop
  FlushQueues();
  const std::vector<std::string> events = listener_->events();
  EXPECT_EQ(FirstFramesAfterStop(events), 1u);
  const size_t before = listener_->Count("first_frame") - FirstFramesAfterStop(events);
  EXPECT_TRUE(before == 1 || before == 2) << before;
}

// Start and stop from many threads at once end in a consistent state, and
// the final stop releases the device (ThreadSanitizer, AddressSanitizer).
TEST_F(CommonWrapperTest, StartAndStopFromManyThreads) {
  auto made = std::make_shared<std::vector<std::weak_ptr<AudioPlayoutDevice>>>();
  auto made_lock = std::make_shared<std::mutex>();
  player_ = std::make_shared<AudioPlayerCommonWrapper>(
      AudioCommonWrapperEnvironment(), [made, made_lock](const AudioDeviceParams& params) {
        std::shared_ptr<AudioPlayoutDevice> device = CreateOHAudioPlayer(params);
        std::lock_guard<std::mutex> hold(*made_lock);
        made->push_back(device);
        return device;
      });
  player_->SetDataSource(source_);
  player_->SetListener(listener_);
  MakeRecorder();

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        if ((i + t) % 2 == 0) {
          player_->StartPlayout();
          recorder_->StartRecording();
        } else {
          player_->StopPlayout();
          recorder_->StopRecording();
        }
        player_->GetBufferLengthMs();
        recorder_->IsRecording();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  player_->StopPlayout();
  recorder_->StopRecording();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(*made_lock);
    return std::all_of(made->begin(), made->end(),
                       [](const std::weak_ptr<AudioPlayoutDevice>& d) { return d.expired(); });
  }));
  EXPECT_TRUE(WaitUntil([&] { return !recorder_->IsRecording(); }));
  EXPECT_FALSE(player_->IsPlaying());
  EXPECT_TRUE(listener_->errors().empty());
}

// The recorder wrapper reports its state listener's start and stop and
// follows its state machine.
TEST_F(CommonWrapperTest, RecorderLifeCycle) {
  struct StateListener : AudioRecorderStateListener {
    void OnRecorderStarting() override { ++starting; }
    void OnRecorderStopping() override { ++stopping; }
    std::atomic<int> starting{0};
    std::atomic<int> stopping{0};
  };
  auto state_listener = std::make_shared<StateListener>();
  MakeRecorder();
  recorder_->SetStateListener(state_listener);
  recorder_->StartRecording();
  EXPECT_EQ(state_listener->starting.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return calls_->starts.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return recorder_->IsRecording(); }));
  EXPECT_EQ(recorder_->GetRecordingState(), AudioRecorderCommonWrapper::kWaitingForFirstFrame);
  const int16_t frame[4] = {1, 2, 3, 4};
  recorder_->OnCapturedData(48000, 2, frame, sizeof(frame), 0, nullptr);
  EXPECT_EQ(recorder_->GetRecordingState(), AudioRecorderCommonWrapper::kFirstFrameSeen);
  EXPECT_EQ(listener_->Count("first_frame"), 1u);
  recorder_->StopRecording();
  EXPECT_EQ(state_listener->stopping.load(), 1);
  ASSERT_TRUE(WaitUntil([&] {
    return !recorder_->IsRecording() && calls_->stops.load() == 1 &&
           recorder_->GetRecordingState() == AudioRecorderCommonWrapper::kNoFrameExpected;
  }));
}

}  // namespace
}  // namespace mirava
