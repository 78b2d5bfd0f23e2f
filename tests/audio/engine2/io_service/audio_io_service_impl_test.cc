/*
 * Drives the audio I/O service with a fake recorder and a fake player, so device callbacks, routes
 * and time come from the tests instead of hardware. Adding and removing tracks starts and stops
 * the fakes; PCM pushed in through Capture comes out of the output tracks, and input tracks are
 * mixed into the buffers that Render asks for. Capture processing and engine events finish on
 * dispatch queues, so a test flushes the matching queue before it reads such a result. The delay
 * report test builds its own service, whose timer is a manually advanced task runner.
 */
#include "audio/engine2/io_service/audio_io_service_impl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

// Posts a signal behind the tasks already queued and waits for it, so on a queue that runs in
// order everything posted earlier is finished on return. Never call it from a task on the same
// queue: the wait would block the very thread that has to signal.
void FlushQueue(std::shared_ptr<DispatchQueue> queue) {
  base::SyncEvent done;
  // The task holds a bare pointer to |done| on this stack frame, so the function must not return
  // before the signal; the Wait below sees to that.
  queue->PostTask(FROM_HERE,
                  base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &done));
  done.Wait();
}

// Needed between Capture and reading an output track, because the captured audio is processed on
// this queue.
void FlushPreprocessQueue() {
  FlushQueue(GetDispatchQueue(kThreadBizIdAudioPreprocess));
}

// Makes no audio of its own. It ignores the data sink, because tests push PCM straight into the
// service and name this object as the sender.
class FakeRecorder : public AudioCaptureDevice {
 public:
  void StartRecording() override {
    ++starts;
    recording = true;
  }
  void StopRecording() override {
    ++stops;
    recording = false;
  }
  bool IsRecording() override { return recording; }
  int32_t GetRecordingState() override { return recording ? 2 : 0; }
  void SetDataSink(std::weak_ptr<AudioCaptureDataSink>) override {}
  void SetListener(std::weak_ptr<AudioDeviceEventListener> l) override { listener = l; }
  void SetDeviceParams(const AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return buffer_length_ms; }

  // Atomic because the service can start or stop the device on whichever thread adds or removes a
  // track, while the test thread reads the counts.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> recording{false};
  // Shows up as the record delay in the delay report; that test changes it between two timer runs.
  std::atomic<int32_t> buffer_length_ms{20};
  std::weak_ptr<AudioDeviceEventListener> listener;  // what the service handed in
};

// The playout counterpart of FakeRecorder. Its buffer length starts at 40 ms against the
// recorder's 20, so a report that swapped the two sides would show the wrong number.
class FakePlayer : public AudioPlayoutDevice {
 public:
  void StartPlayout() override {
    ++starts;
    playing = true;
  }
  void StopPlayout() override {
    ++stops;
    playing = false;
  }
  bool IsPlaying() override { return playing; }
  void SetDataSource(std::weak_ptr<AudioPlayoutDataSource>) override {}
  void SetListener(std::weak_ptr<AudioDeviceEventListener> l) override { listener = l; }
  void SetDeviceParams(const AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return buffer_length_ms; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> playing{false};
  std::atomic<int32_t> buffer_length_ms{40};
  std::weak_ptr<AudioDeviceEventListener> listener;  // what the service handed in
};

void FlushMainQueue() {
  FlushQueue(GetMainDispatchQueue());
}

// The engine events of the I/O service (family 1, empty name) as text:
// "<id> <kind> <message>|<detail>|<system code> <system text>|<text>", or
// "33 <old> <new>" for the remote track count.
class EventJournal {
 public:
  // The callbacks hold a bare |this|, so the journal must outlive every delivery. Ids outside this
  // list are not recorded, and an empty journal says nothing about them.
  EventJournal() {
    for (int32_t id : {13, 14, 27, 28, 29, 30, 31, 32, 33}) {
      EventNotifier::Get(kAudioEngineEventFamily)
          ->AddObserver(id, "", token_,
                        base::BindRepeating(
                            [](EventJournal* journal, uint64_t value) {
                              // The notifier carries a plain 64-bit value, here the address of the
                              // event. Add turns the event into text at once and keeps no pointer
                              // to it.
                              journal->Add(*reinterpret_cast<const AudioIOEvent*>(
                                  static_cast<uintptr_t>(value)));
                            },
                            this));
    }
  }
  // The events sent so far (they go out on the main queue), then forgets
  // them.
  std::vector<std::string> Take() {
    // Flush before taking the lock. The tasks being waited for call Add, which needs the same
    // lock, so the other order would deadlock.
    FlushMainQueue();
    base::AutoLock hold(lock_);
    return std::move(events_);
  }

 private:
  void Add(const AudioIOEvent& event) {
    // Empty parts keep their separators: an event 13 of kind 0 that has only the message "m"
    // becomes "13 0 m||0 |". The expected strings rely on this.
    const std::string text =
        event.id == kAudioEventRemoteTrackCountChanged
            ? "33 " + std::to_string(event.old_count) + " " + std::to_string(event.new_count)
            : std::to_string(event.id) + " " + std::to_string(event.kind) + " " +
                  event.error.message + "|" + event.error.detail + "|" +
                  std::to_string(event.system_error.code) + " " + event.system_error.text + "|" +
                  event.text;
    base::AutoLock hold(lock_);
    events_.push_back(text);
  }

  const std::shared_ptr<int> token_ = std::make_shared<int>(0);  // alive with the journal
  base::Lock lock_;
  std::vector<std::string> events_;
};

// A playout track that says it is a remote stream's jitter buffer, a type
// the track factory does not make; everything else is a frame-list track's.
class JitterBufferTrack : public AudioTrackHandle,
                          public std::enable_shared_from_this<JitterBufferTrack> {
 public:
  // The real track is an ordinary kExternalPlayout one. Calls are forwarded to it, except for the
  // type and the two GetShared methods.
  explicit JitterBufferTrack(const std::string& id)
      : inner_(CreateAudioTrack(AudioTrackType::kExternalPlayout, id)->GetSharedHandle()) {}
  AudioTrackType GetType() const override { return AudioTrackType::kRemoteAudioJitterBuffer; }
  std::string GetId() const override { return inner_->GetId(); }
  int32_t GetCachedMs() override { return inner_->GetCachedMs(); }
  // Hands out the wrapper and not |inner_|; through the inner handle a caller would see
  // kExternalPlayout and not count a remote stream. shared_from_this needs an owner, so create
  // these with std::make_shared.
  std::shared_ptr<AudioTrack> GetSharedTrack() override { return shared_from_this(); }
  std::shared_ptr<AudioTrackHandle> GetSharedHandle() override { return shared_from_this(); }
  void SetWriteObserver(std::weak_ptr<AudioTrackWriteObserver> o) override {
    inner_->SetWriteObserver(std::move(o));
  }
  void SetVolume(int32_t volume) override { inner_->SetVolume(volume); }
  int32_t GetVolume() override { return inner_->GetVolume(); }
  void SetMaxCacheMs(int32_t ms) override { inner_->SetMaxCacheMs(ms); }
  void SetMinCacheMs(int32_t ms) override { inner_->SetMinCacheMs(ms); }
  void SetForceLoadingMs(int32_t ms) override { inner_->SetForceLoadingMs(ms); }
  bool HasReceivedData() override { return inner_->HasReceivedData(); }
  int16_t TakePeakLevel() override { return inner_->TakePeakLevel(); }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t ms) override { return inner_->ReadFrame(ms); }
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat& wanted, int32_t ms) override {
    return inner_->ReadFrameInFormat(wanted, ms);
  }
  void SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver> o) override {
    inner_->SetDataRequestObserver(std::move(o));
  }
  void Clear() override { inner_->Clear(); }
  int64_t WriteFrame(const std::shared_ptr<AudioFrame>& frame) override {
    return inner_->WriteFrame(frame);
  }
  bool ReservedQuery() override { return inner_->ReservedQuery(); }

 private:
  const std::shared_ptr<AudioTrackHandle> inner_;
};

// Interleaved samples of one constant value: 48000 Hz, 2 channels and 20 ms give 48 * 20 * 2 =
// 1920 samples, or 3840 bytes. The rate is divided by 1000 first, so use multiples of 1000; 44100
// would count as 44 samples per ms.
std::vector<int16_t> Pcm(int32_t rate, int32_t channels, int32_t ms, int16_t value) {
  return std::vector<int16_t>(static_cast<size_t>(rate / 1000 * ms * channels), value);
}

// Holds 20 ms, the same as the service's default step, so one frame feeds one mix: 640 bytes at 16
// kHz mono, 3840 at 48 kHz stereo.
std::shared_ptr<AudioFrame> PlayoutFrame(int32_t rate, int32_t channels, int16_t value) {
  std::vector<int16_t> pcm = Pcm(rate, channels, 20, value);
  auto frame = std::make_shared<AudioFrame>();
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  return frame;
}

// A service over fake devices and without a device service.
class AudioIOServiceTest : public ::testing::Test {
 protected:
  // The fakes have to be in place before a test adds a track, since the first track starts the
  // device of its side.
  void SetUp() override {
    service_->Initialize();
    service_->SetRecorder(recorder_);
    service_->SetPlayer(player_);
  }
  // Lets go of the service first and then drains the queue, so capture work posted by this test is
  // over before the fakes are destroyed and the next test begins.
  void TearDown() override {
    service_.reset();
    FlushPreprocessQueue();
  }
  std::shared_ptr<AudioTrackHandle> Track(AudioTrackType type, const std::string& id) {
    return CreateAudioTrack(type, id)->GetSharedHandle();
  }
  // Acts as a device delivering one buffer. |recorder| is the sender the service checks against
  // its current recorder; null stands for the fixture's own. Output tracks may get the audio only
  // after this returns, so flush before reading them.
  void Capture(int32_t rate,
               int32_t channels,
               int32_t ms,
               int16_t value,
               AudioCaptureDevice* recorder = nullptr) {
    std::vector<int16_t> pcm = Pcm(rate, channels, ms, value);
    service_->OnCapturedData(rate, channels, pcm.data(), pcm.size() * sizeof(int16_t), 0,
                             recorder ? recorder : recorder_.get());
  }
  // |bytes| is the size of the device's buffer, so the result has bytes / 2 samples over all
  // channels. A |player| other than the current one gets zeros.
  std::vector<int16_t> Render(int32_t rate,
                              int32_t channels,
                              size_t bytes,
                              AudioPlayoutDevice* player = nullptr) {
    // Prefilled with a value no test expects, so a buffer the service never wrote to cannot pass
    // for silence.
    std::vector<int16_t> out(bytes / 2, 12345);
    service_->OnNeedPlayoutData(rate, channels, out.data(), bytes, player ? player : player_.get(),
                                0);
    return out;
  }

  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::shared_ptr<AudioIOService> service_ =
      std::make_shared<AudioIOService>([] { return std::shared_ptr<AudioDeviceService>(); });
};

// Adding a track twice counts once, and removing one that was never added or is already gone does
// nothing. Three adds therefore give a count of 2 and a single start, and the stop comes only when
// the second distinct track leaves.
TEST_F(AudioIOServiceTest, FirstTrackStartsADeviceAndTheLastStopsIt) {
  std::shared_ptr<AudioTrackHandle> first = Track(AudioTrackType::kVoicePublish, "a");
  std::shared_ptr<AudioTrackHandle> second = Track(AudioTrackType::kVoicePublish, "b");
  service_->AddOutputTrack(first);
  service_->AddOutputTrack(first);
  service_->AddOutputTrack(second);
  EXPECT_EQ(2, service_->GetOutputTrackCount());
  EXPECT_EQ(1, recorder_->starts.load());
  service_->RemoveOutputTrack(Track(AudioTrackType::kVoicePublish, "never added"));
  service_->RemoveOutputTrack(first);
  EXPECT_EQ(0, recorder_->stops.load());
  service_->RemoveOutputTrack(second);
  service_->RemoveOutputTrack(second);
  EXPECT_EQ(1, recorder_->stops.load());
  EXPECT_EQ(0, service_->GetOutputTrackCount());

  std::shared_ptr<AudioTrackHandle> tts = Track(AudioTrackType::kExternalPlayout, "tts");
  std::shared_ptr<AudioTrackHandle> bgm = Track(AudioTrackType::kBgmSourcePlayout, "bgm");
  service_->AddInputTrack(tts);
  service_->AddInputTrack(bgm);
  EXPECT_EQ(1, player_->starts.load());
  EXPECT_EQ(2, service_->GetInputTrackCount());
  EXPECT_EQ(1, service_->GetInputTrackCount(AudioTrackType::kBgmSourcePlayout));
  service_->RemoveInputTrack(tts);
  service_->RemoveInputTrack(bgm);
  EXPECT_EQ(1, player_->stops.load());
  // Still the one start from the output tracks: the input side leaves the recorder alone.
  EXPECT_EQ(1, recorder_->starts.load());
}

// 200 ms go in and are read back in 20 ms frames. At 16 kHz mono a frame is 16 * 20 = 320 samples,
// or 640 bytes, so ten frames come out before the read returns null and ends the loop.
TEST_F(AudioIOServiceTest, CaptureReachesAnOutputTrackAs16kMono) {
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kVoicePublish, "asr");
  service_->AddOutputTrack(track->GetSharedHandle());
  for (int i = 0; i < 20; ++i)
    Capture(48000, 2, 10, 4000);  // 200 ms in 10 ms device buffers
  FlushPreprocessQueue();
  int frames = 0;
  while (std::shared_ptr<AudioFrame> frame =
             track->ReadFrameInFormat(AudioFormat{16000, 1, kAudioCodecPcm}, 20)) {
    ASSERT_EQ(16000, frame->sample_rate());
    ASSERT_EQ(1, frame->channels());
    ASSERT_EQ(640u, frame->size());
    if (++frames > 3) {  // past the resampler's start-up
      const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
      // Sample 160 is the middle of the 320, and the tolerance of 40 is 1% of the input level.
      EXPECT_NEAR(4000, samples[160], 40);
    }
  }
  EXPECT_EQ(10, frames);
  // Buffers of another recorder are dropped.
  FakeRecorder stranger;
  Capture(48000, 2, 20, 4000, &stranger);
  FlushPreprocessQueue();
  // The loop has emptied the track, so 0 ms shows that the other recorder's 20 ms never arrived.
  // Without the flush before it, this could pass too early.
  EXPECT_EQ(0, track->GetCachedMs());
  service_->RemoveOutputTrack(track->GetSharedHandle());
}

TEST_F(AudioIOServiceTest, RenderCallbackMixesWholeStepsIntoItsCache) {
  // No input track: silence, still whole steps.
  std::vector<int16_t> out = Render(48000, 2, 1000);
  EXPECT_EQ(std::vector<int16_t>(500, 0), out);
  // A 20 ms step at 48 kHz stereo is 3840 bytes, of which the call took 1000. The 2840 left over
  // are 14.8 ms at 192 bytes per ms, cut to 14.
  EXPECT_EQ(14, service_->GetPlayoutCacheDuration());  // 2840 bytes left
  // Another format drops the cache.
  Render(16000, 1, 640);
  // 640 bytes are exactly one 20 ms step at 16 kHz mono, so 0 also proves that the old stereo
  // bytes are gone.
  EXPECT_EQ(0, service_->GetPlayoutCacheDuration());
  // A player that is not the current one gets zeros.
  FakePlayer stranger;
  EXPECT_EQ(std::vector<int16_t>(320, 0), Render(16000, 1, 640, &stranger));
  // So does a step under one sample: 40 Hz over 20 ms, or no io duration.
  EXPECT_EQ(std::vector<int16_t>(50, 0), Render(40, 1, 100));
  // With no duration a step holds no bytes, so there is nothing to mix or cache. It goes back to
  // 20 below because the rest of the test counts on 20 ms steps.
  service_->SetIoDuration(0);
  EXPECT_EQ(std::vector<int16_t>(500, 0), Render(48000, 2, 1000));
  service_->SetIoDuration(20);

  std::shared_ptr<AudioTrack> tts = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
  service_->AddInputTrack(tts->GetSharedHandle());
  // Queues 100 ms, more than the two 20 ms renders below take, so the silence at volume 0 comes
  // from the volume and not from a track that ran dry.
  for (int i = 0; i < 5; ++i)
    tts->GetSharedHandle()->WriteFrame(PlayoutFrame(16000, 1, 1000));
  // The mixer may read ahead asynchronously; the flag 0 asks for a
  // synchronous read.
  out = Render(16000, 1, 640);
  EXPECT_EQ(1000, out[0]);
  EXPECT_EQ(1000, out[319]);
  service_->SetAudioPlayoutVolume(0);
  out = Render(16000, 1, 640);
  EXPECT_EQ(0, out[100]);
  service_->RemoveInputTrack(tts->GetSharedHandle());
}

// What the devices report becomes the engine events 13, 14 and 27 to 32
// (on the main queue): interruptions and resumptions by side, first frames
// and stops, and errors with their system error and text. A capture device
// of type 11 (custom I/O) starts without event 27.
TEST_F(AudioIOServiceTest, DeviceReportsBecomeEngineEvents) {
  EventJournal journal;
  service_->AddOutputTrack(Track(AudioTrackType::kVoicePublish, "asr"));
  service_->AddInputTrack(Track(AudioTrackType::kExternalPlayout, "tts"));
  std::shared_ptr<AudioDeviceEventListener> recorder = recorder_->listener.lock();
  std::shared_ptr<AudioDeviceEventListener> player = player_->listener.lock();
  ASSERT_TRUE(recorder && player);
  ASSERT_NE(recorder, player);  // the two sides take different paths
  AudioDeviceParams microphone;
  microphone.source_type = static_cast<int32_t>(AudioSourceType::kRecorder);
  microphone.sample_rate = 48000;
  microphone.channels = 2;
  microphone.device.name = "built-in mic";
  microphone.device.device_type = 15;
  AudioDeviceParams custom_io = microphone;
  custom_io.device.device_type = 11;
  AudioDeviceParams speaker;
  speaker.source_type = static_cast<int32_t>(AudioSourceType::kPlayer);
  speaker.device.name = "speaker";
  const std::string kNone = "|0 |";
  // Reads the status afresh at each call. Entry 6 follows the recorder's interruption: 2000 while
  // it lasts and 0 otherwise. Interrupting the player does not move it.
  const auto status = [&] { return service_->GetIOStatus().values[6]; };

  struct Case {
    const char* name;
    std::function<void()> report;
    std::vector<std::string> events;
    int32_t recorder_interruption;
  };
  // The cases share one service and run in order, so each resumption ends the interruption before
  // it. Events 13 and 14 serve both sides and tell them apart by kind, 0 for the recorder and 2
  // for the player; 27 to 32 have an id per side and kind 0 for both.
  const Case kCases[] = {
      {"recorder interrupted",
       [&] { recorder->OnDeviceInterrupted(); },
       {"13 0 AudioDevice:recorder interrupted|" + kNone},
       2000},
      {"recorder resumed",
       [&] { recorder->OnDeviceResumed(); },
       {"14 0 AudioDevice:recorder resumed from interruption|" + kNone},
       0},
      {"player interrupted",
       [&] { player->OnDeviceInterrupted(); },
       {"13 2 AudioDevice:player interrupted|" + kNone},
       0},
      {"player resumed",
       [&] { player->OnDeviceResumed(); },
       {"14 2 AudioDevice:player resumed from interruption|" + kNone},
       0},
      {"capture started",
       [&] { recorder->OnFirstFrame(microphone); },
       {"27 0 start capture device success|" + AudioDeviceParamsToString(microphone) + kNone},
       0},
      {"capture stopped",
       [&] { recorder->OnDeviceStopped(); },
       {"28 0 AudioDevice:stop capture device success|" + kNone},
       0},
      {"custom I/O capture started", [&] { recorder->OnFirstFrame(custom_io); }, {}, 0},
      {"playout started",
       [&] { player->OnFirstFrame(speaker); },
       {"29 0 start play device success|speaker" + kNone},
       0},
      {"playout stopped",
       [&] { player->OnDeviceStopped(); },
       {"30 0 AudioDevice:stop play device success|" + kNone},
       0},
      {"recorder error",
       [&] {
         recorder->OnDeviceError(AudioSystemError(-15, "start capture device failed"), "no mic",
                                 microphone);
       },
       {"31 0 ||-15 start capture device failed|no mic"},
       0},
      {"player error",
       [&] {
         player->OnDeviceError(AudioSystemError(-16, "start play device failed"), "no speaker",
                               speaker);
       },
       {"32 0 ||-16 start play device failed|no speaker"},
       0},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    test.report();
    // Take also empties the journal, so each case is compared with its own events only. For custom
    // I/O the list must come back empty.
    EXPECT_EQ(test.events, journal.Take());
    EXPECT_TRUE(status().present);
    EXPECT_EQ(test.recorder_interruption, status().value);
  }
  service_->RemoveInputTrack(Track(AudioTrackType::kExternalPlayout, "tts"));
}

// Event 33 tells of each change in the number of remote streams' jitter
// buffers among the input tracks; the system's own tracks change nothing.
TEST_F(AudioIOServiceTest, RemoteStreamCountChangesSendEvent33) {
  EventJournal journal;
  auto first = std::make_shared<JitterBufferTrack>("remote-1");
  auto second = std::make_shared<JitterBufferTrack>("remote-2");
  std::shared_ptr<AudioTrackHandle> tts = Track(AudioTrackType::kExternalPlayout, "tts");
  std::shared_ptr<AudioTrackHandle> bgm = Track(AudioTrackType::kBgmSourcePlayout, "bgm");
  service_->AddInputTrack(tts);
  service_->AddInputTrack(first);
  service_->AddInputTrack(bgm);
  service_->AddInputTrack(second);
  service_->RemoveInputTrack(first);
  service_->RemoveInputTrack(tts);
  service_->RemoveInputTrack(bgm);
  service_->RemoveInputTrack(second);
  // Eight track changes, four events. If the tts track counted, |first| would move the number from
  // 1 to 2 and not from 0 to 1.
  EXPECT_EQ((std::vector<std::string>{"33 0 1", "33 1 2", "33 2 1", "33 1 0"}), journal.Take());
}

// The output track keeps the current recorder running, so a swap has to stop the old device and
// start the new one without any track being added again. A null or repeated recorder must not
// disturb the running one.
TEST_F(AudioIOServiceTest, SwappingARecordingRecorderRestartsOnTheNewOne) {
  service_->AddOutputTrack(Track(AudioTrackType::kVoicePublish, "asr"));
  auto next = std::make_shared<FakeRecorder>();
  service_->SetRecorder(next);
  EXPECT_EQ(1, recorder_->stops.load());
  EXPECT_EQ(1, next->starts.load());
  service_->SetRecorder(nullptr);  // refused
  service_->SetRecorder(next);     // already held
  EXPECT_EQ(1, next->starts.load());
}

// A track on one side is enough to start the report, as the first check shows. Losing the last
// track of either side cancels it even while the other side still has one, and the next track
// added starts it again.
TEST_F(AudioIOServiceTest, DelayReportStopsWhenEitherSideHasNoTrack) {
  std::shared_ptr<AudioTrackHandle> output = Track(AudioTrackType::kVoicePublish, "asr");
  std::shared_ptr<AudioTrackHandle> input = Track(AudioTrackType::kExternalPlayout, "tts");
  service_->AddOutputTrack(output);
  EXPECT_TRUE(service_->delay_report_pending());
  service_->AddInputTrack(input);
  service_->RemoveInputTrack(input);
  EXPECT_FALSE(service_->delay_report_pending());
  service_->AddInputTrack(input);
  EXPECT_TRUE(service_->delay_report_pending());
  service_->RemoveInputTrack(input);
  service_->RemoveOutputTrack(output);
}

TEST_F(AudioIOServiceTest, ResetRestoresDefaults) {
  service_->SetAudioPlayoutVolume(40);
  service_->SetIoDuration(10);
  service_->EnableMonitoring(true);
  service_->Reset();
  EXPECT_EQ(100, service_->GetAudioPlayoutVolume());
  std::vector<int16_t> out = Render(48000, 2, 1000);
  // With the 10 ms step set above, 1920 - 1000 = 920 bytes would be left, which is 4 ms. Only the
  // restored 20 ms step gives 14.
  EXPECT_EQ(14, service_->GetPlayoutCacheDuration());  // a 20 ms step again
}

// Passes the address of a local event, so an observer must take what it needs during the call and
// not keep the pointer.
void NotifyRoute(PlayRoute route) {
  AudioDeviceEvent event;
  event.id = kAudioEventRouteChanged;
  event.new_route = static_cast<int32_t>(route);
  EventNotifier::Get(kAudioEngineEventFamily)
      ->Notify(event.id, "", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event)));
}

// The monitored voice is heard exactly while a headset route and the switch
// are both on.
TEST_F(AudioIOServiceTest, EarMonitoringFollowsRouteAndSwitch) {
  struct Case {
    PlayRoute route;
    bool enabled;
    int16_t heard;
  };
  // Each case sets both conditions anew. The sound card counts as a headset route here. No track
  // is added on either side, so monitoring must work without one.
  const Case kCases[] = {{PlayRoute::kWiredHeadset, true, 1000},
                         {PlayRoute::kSpeakerPhone, true, 0},
                         {PlayRoute::kBluetoothHeadset, false, 0},
                         {PlayRoute::kSoundCard, true, 1000}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(static_cast<int>(test.route));
    NotifyRoute(test.route);
    service_->EnableMonitoring(test.enabled);
    Render(48000, 2, 3840);  // the render side asks first
    Capture(48000, 2, 20, 1000);
    // Each render takes 3840 bytes, one whole step, so the cache is empty and this call has to mix
    // afresh. No queue is flushed in between: the capture call itself must have handed the voice
    // to the render side.
    std::vector<int16_t> out = Render(48000, 2, 3840);
    EXPECT_EQ(test.heard, out[1000]);
  }
  service_->EnableMonitoring(false);
}

// The mixed stereo playout leaves with both channels alike (the stereo
// downmix on each) exactly while the capture runs, the route is the
// speakerphone, no custom 3A is set and the DSP version is 2; otherwise it
// leaves as mixed.
TEST_F(AudioIOServiceTest, StereoPlayoutFoldsToMonoOnTheSpeakerWhileCapturing) {
  std::shared_ptr<AudioTrack> tts = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
  service_->AddInputTrack(tts->GetSharedHandle());
  service_->AddOutputTrack(Track(AudioTrackType::kVoicePublish, "asr"));
  std::shared_ptr<AudioDeviceEventListener> recorder = recorder_->listener.lock();
  ASSERT_TRUE(recorder);
  AudioDeviceParams microphone;
  microphone.device.device_type = 15;
  const std::string& dsp_version = GetAudioCommonConfigKeys()[kDspVersionKey];
  // The configuration is shared by the whole process, so the DSP version set below has to be
  // removed again. The last case does that, and its fold shows that the default acts as version 2.
  ConfigCenter* center = ConfigCenter::GetInstance();

  struct Case {
    const char* name;
    std::function<void()> setup;
    bool folds;
  };
  // Each setup changes only what differs from the case before, so the order matters. "capture
  // stopped" returns to the speakerphone first, and "DSP version 1" clears the custom 3A, so that
  // in each of them just one condition for folding is missing.
  const Case kCases[] = {
      {"speakerphone, capture running",
       [&] {
         recorder->OnFirstFrame(microphone);
         NotifyRoute(PlayRoute::kSpeakerPhone);
       },
       true},
      {"wired headset", [&] { NotifyRoute(PlayRoute::kWiredHeadset); }, false},
      {"capture stopped",
       [&] {
         NotifyRoute(PlayRoute::kSpeakerPhone);
         recorder->OnDeviceStopped();
       },
       false},
      {"custom 3A",
       [&] {
         recorder->OnFirstFrame(microphone);
         service_->SetCustom3AImplement(1, 2, 0, 0);
       },
       false},
      {"DSP version 1",
       [&] {
         service_->SetCustom3AImplement(0, 0, 0, 0);
         center->SetInt(dsp_version, 1, 0, std::nullopt);
       },
       false},
      {"DSP version 2 again", [&] { center->Remove(dsp_version, 0); }, true},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    test.setup();
    // Left 1000, right 3000; the mixer reads synchronously with flag 0.
    std::vector<int16_t> pcm = Pcm(48000, 2, 20, 1000);
    for (size_t i = 1; i < pcm.size(); i += 2)
      pcm[i] = 3000;
    auto frame = std::make_shared<AudioFrame>();
    frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
    frame->set_sample_rate(48000);
    frame->set_channels(2);
    tts->GetSharedHandle()->WriteFrame(frame);
    const std::vector<int16_t> out = Render(48000, 2, 3840);
    // The first, a middle and a late one of the 960 stereo frames, so a fold over only part of the
    // block is noticed. The folded level just has to lie between the two inputs; the downmix
    // weights are not pinned down.
    for (size_t i : {size_t{0}, size_t{480}, size_t{958}}) {
      SCOPED_TRACE(i);
      if (test.folds) {
        EXPECT_EQ(out[2 * i], out[2 * i + 1]);
        EXPECT_GT(out[2 * i], 1000);
        EXPECT_LT(out[2 * i], 3000);
      } else {
        EXPECT_EQ(1000, out[2 * i]);
        EXPECT_EQ(3000, out[2 * i + 1]);
      }
    }
  }
  recorder->OnDeviceStopped();
  service_->RemoveInputTrack(tts->GetSharedHandle());
}

// The delay report runs 5 s after the first track and then every 10 s; each
// side's line is written when one of its values moved to another range
// (preprocess time bounds 5, 15, 30; record delay 40, 80, 120; mix time 40,
// 80; playout delay 40, 80, 120), and only while that side has a track.
TEST(AudioIOServiceDelayReportTest, LinesWhenAValueMovesToAnotherRange) {
  // Time moves only through AdvanceBy, which counts in microseconds: 4999999 + 1 is the 5 s before
  // the first report.
  auto runner = base::MakeRefCounted<::audio_test::ManualTaskRunner>();
  auto service = std::make_shared<AudioIOService>(
      [] { return std::shared_ptr<AudioDeviceService>(); }, nullptr, runner);
  service->Initialize();
  auto recorder = std::make_shared<FakeRecorder>();
  auto player = std::make_shared<FakePlayer>();
  service->SetRecorder(recorder);
  service->SetPlayer(player);
  logger_test::HilogLines log;
  // Read once up front. The test renders nothing, so the mix time should stay as it is and the
  // down-link lines differ only in the playout delay.
  const std::string mix = std::to_string(service->mixer()->GetAverageLatencyMs());
  const auto up = [](int record_ms) {
    return "up-link preprocess time plus algorithm buffer is: 0 ms, microphone record delay is: " +
           std::to_string(record_ms) + " ms.";
  };
  const auto down = [&mix](int playout_ms) {
    return "down-link mix and decode time plus max sync-buffer cache is: " + mix +
           " ms, speaker playout delay is: " + std::to_string(playout_ms) + " ms.";
  };
  std::shared_ptr<AudioTrackHandle> output =
      CreateAudioTrack(AudioTrackType::kVoicePublish, "asr")->GetSharedHandle();
  std::shared_ptr<AudioTrackHandle> input =
      CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts")->GetSharedHandle();

  // A range ends at its bound: 40 is in the range up to 40, 41 above it.
  service->AddOutputTrack(output);
  // Reports fall at 5, 15, 25, 35, 45, 55 and 65 s. Those at 25 and 55 s write nothing, because 40
  // shares a range with 20 and 50 shares one with 80. A side's first report is written with no
  // earlier value to compare with.
  runner->AdvanceBy(4999999);  // not yet
  runner->AdvanceBy(1);        // up-link: 20 ms
  service->AddInputTrack(input);
  runner->AdvanceBy(10000000);  // down-link: 40 ms; the up-link stays in its range
  recorder->buffer_length_ms = 40;
  runner->AdvanceBy(10000000);  // 40 ms is in the range of 20 ms: nothing
  recorder->buffer_length_ms = 41;
  runner->AdvanceBy(10000000);  // up-link: 41 ms
  player->buffer_length_ms = 80;
  runner->AdvanceBy(10000000);  // down-link: 80 ms
  player->buffer_length_ms = 50;
  runner->AdvanceBy(10000000);  // 50 ms is in the range of 80 ms: nothing
  player->buffer_length_ms = 100;
  runner->AdvanceBy(10000000);  // down-link: 100 ms
  // Either side without a track ends the report.
  service->RemoveInputTrack(input);
  EXPECT_FALSE(service->delay_report_pending());
  // 20 ms lies in another range than 41, so a report still running during the next 60 s would add
  // an up-link line and break the comparison below.
  recorder->buffer_length_ms = 20;
  runner->AdvanceBy(60000000);
  service->RemoveOutputTrack(output);

  const std::vector<std::string> expected = {up(20), down(40), up(41), down(80), down(100)};
  std::vector<std::string> lines;
  // Log lines may arrive late, so they are collected again on each try, with whatever precedes the
  // link name cut off. The wait accepts more lines than expected; the comparison after it then
  // fails on an extra one.
  EXPECT_TRUE(test_support::WaitUntil([&] {
    lines.clear();
    for (const std::string& text : log.TextsWith("-link "))
      lines.push_back(text.substr(
          text.find(text.find("up-link") != std::string::npos ? "up-link" : "down-link")));
    return lines.size() >= expected.size();
  }));
  EXPECT_EQ(expected, lines);
  service.reset();
  FlushPreprocessQueue();
}

class CountingInterceptor : public AudioInterceptorListener {
 public:
  void OnInterceptAudioFrame(InterceptorId,
                             const std::string&,
                             bool,
                             AudioFrame* frame,
                             bool*) override {
    ++frames;
    last_timestamp = frame->timestamp_ms();
  }
  std::atomic<int> frames{0};
  int32_t last_timestamp = 0;
};

TEST_F(AudioIOServiceTest, InterceptorsSeeEveryFrameOnce) {
  auto raw = std::make_shared<CountingInterceptor>();
  auto mixed = std::make_shared<CountingInterceptor>();
  InterceptorRegistration registration;
  // 960 samples per channel are 20 ms at 48 kHz, the unit behind the counts below.
  registration.format = {48000, 2, 960};
  registration.id = InterceptorId::kInterceptor_RawCapture;
  service_->AddInterceptor(FROM_HERE, registration, raw);
  registration.id = InterceptorId::kInterceptor_PlayoutMixAll;
  service_->AddInterceptor(FROM_HERE, registration, mixed);
  // |raw| is the listener here too, so a callback from this point would push its count past the
  // expected 10.
  registration.id = InterceptorId::kInterceptor_BeforeEncoded;  // no point: ignored
  service_->AddInterceptor(FROM_HERE, registration, raw);

  std::shared_ptr<AudioTrack> output = CreateAudioTrack(AudioTrackType::kVoicePublish, "asr");
  service_->AddOutputTrack(output->GetSharedHandle());
  for (int i = 0; i < 25; ++i)
    Capture(48000, 2, 8, 100);  // 200 ms in buffers that are not whole frames
  // 25 * 8 = 200 ms make ten 20 ms frames, so the 8 ms buffers must be joined across calls.
  // Nothing is flushed before this check, so the interceptor has to run inside the capture call.
  EXPECT_EQ(10, raw->frames.load());

  // Silence without input tracks does not pass the playout-mix point.
  Render(48000, 2, 3840);
  EXPECT_EQ(0, mixed->frames.load());
  std::shared_ptr<AudioTrack> tts = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
  service_->AddInputTrack(tts->GetSharedHandle());
  // Each round writes 3840 bytes and renders them in two halves. The first half mixes a step and
  // passes the interceptor, the second comes from the cache, so three rounds give 3 callbacks and
  // not 6.
  for (int i = 0; i < 3; ++i) {
    tts->GetSharedHandle()->WriteFrame(PlayoutFrame(48000, 2, 10));
    Render(48000, 2, 1920);  // half a step: every other call mixes
    Render(48000, 2, 1920);
  }
  EXPECT_EQ(3, mixed->frames.load());
  service_->RemoveInterceptor(InterceptorId::kInterceptor_RawCapture, raw);
  // One more whole frame, enough for an eleventh callback if the interceptor were still
  // registered.
  Capture(48000, 2, 20, 100);
  EXPECT_EQ(10, raw->frames.load());
  service_->RemoveInputTrack(tts->GetSharedHandle());
  service_->RemoveOutputTrack(output->GetSharedHandle());
}

// Tracks come and go on several threads while both devices call in; each
// side's device is started by a first track and stopped by a last one,
// never twice in a row.
TEST_F(AudioIOServiceTest, TracksAddedAndRemovedFromSeveralThreadsWhileAudioFlows) {
  std::atomic<bool> done{false};
  std::thread capture([&] {
    while (!done)
      Capture(48000, 2, 10, 100);
  });
  std::thread render([&] {
    while (!done)
      Render(48000, 2, 1920);
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    // |c| is copied because the loop changes it while the thread runs; the fixture is shared by
    // all threads.
    clients.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) {
        auto output = Track(AudioTrackType::kVoicePublish, "out" + std::to_string(c));
        auto input = Track(AudioTrackType::kExternalPlayout, "in" + std::to_string(c));
        service_->AddOutputTrack(output);
        service_->AddInputTrack(input);
        input->WriteFrame(PlayoutFrame(48000, 2, 10));
        service_->RemoveInputTrack(input);
        service_->RemoveOutputTrack(output);
      }
    });
  }
  for (std::thread& client : clients)
    client.join();
  // Set only after the clients have finished, so tracks change under live callbacks the whole
  // time, and before joining the two device threads, which would otherwise loop forever.
  done = true;
  capture.join();
  render.join();
  EXPECT_EQ(0, service_->GetOutputTrackCount());
  EXPECT_EQ(0, service_->GetInputTrackCount());
  EXPECT_GE(recorder_->starts.load(), 1);
  // How often the clients overlap depends on timing, so the number of starts cannot be predicted.
  // With the last track gone, starts and stops must match for any interleaving, and both fakes
  // must be idle.
  EXPECT_EQ(recorder_->starts.load(), recorder_->stops.load());
  EXPECT_EQ(player_->starts.load(), player_->stops.load());
  EXPECT_FALSE(recorder_->recording.load());
  EXPECT_FALSE(player_->playing.load());
}

}  // namespace
}  // namespace mirava
