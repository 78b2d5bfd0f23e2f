#include "audio/engine2/io_service/audio_io_service_impl.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"

namespace mirava {
namespace {

void FlushQueue(std::shared_ptr<DispatchQueue> queue) {
  base::SyncEvent done;
  queue->PostTask(FROM_HERE,
                  base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &done));
  done.Wait();
}

void FlushPreprocessQueue() {
  FlushQueue(GetDispatchQueue(kThreadBizIdAudioPreprocess));
}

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
  void SetListener(std::weak_ptr<AudioDeviceEventListener>) override {}
  void SetDeviceParams(const AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return 20; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> recording{false};
};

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
  void SetListener(std::weak_ptr<AudioDeviceEventListener>) override {}
  void SetDeviceParams(const AudioDeviceParams&) override {}
  int32_t GetBufferLengthMs() override { return 40; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> playing{false};
};

std::vector<int16_t> Pcm(int32_t rate, int32_t channels, int32_t ms, int16_t value) {
  return std::vector<int16_t>(static_cast<size_t>(rate / 1000 * ms * channels), value);
}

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
  void SetUp() override {
    service_->Initialize();
    service_->SetRecorder(recorder_);
    service_->SetPlayer(player_);
  }
  void TearDown() override {
    service_.reset();
    FlushPreprocessQueue();
  }
  std::shared_ptr<AudioTrackHandle> Track(AudioTrackType type, const std::string& id) {
    return CreateAudioTrack(type, id)->GetSharedHandle();
  }
  void Capture(int32_t rate,
               int32_t channels,
               int32_t ms,
               int16_t value,
               AudioCaptureDevice* recorder = nullptr) {
    std::vector<int16_t> pcm = Pcm(rate, channels, ms, value);
    service_->OnCapturedData(rate, channels, pcm.data(), pcm.size() * sizeof(int16_t), 0,
                             recorder ? recorder : recorder_.get());
  }
  std::vector<int16_t> Render(int32_t rate,
                              int32_t channels,
                              size_t bytes,
                              AudioPlayoutDevice* player = nullptr) {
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
  EXPECT_EQ(1, recorder_->starts.load());
}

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
      EXPECT_NEAR(4000, samples[160], 40);
    }
  }
  EXPECT_EQ(10, frames);
  // Buffers of another recorder are dropped.
  FakeRecorder stranger;
  Capture(48000, 2, 20, 4000, &stranger);
  FlushPreprocessQueue();
  EXPECT_EQ(0, track->GetCachedMs());
  service_->RemoveOutputTrack(track->GetSharedHandle());
}

TEST_F(AudioIOServiceTest, RenderCallbackMixesWholeStepsIntoItsCache) {
  // No input track: silence, still whole steps.
  std::vector<int16_t> out = Render(48000, 2, 1000);
  EXPECT_EQ(std::vector<int16_t>(500, 0), out);
  EXPECT_EQ(14, service_->GetPlayoutCacheDuration());  // 2840 bytes left
  // Another format drops the cache.
  Render(16000, 1, 640);
  EXPECT_EQ(0, service_->GetPlayoutCacheDuration());
  // A player that is not the current one gets zeros.
  FakePlayer stranger;
  EXPECT_EQ(std::vector<int16_t>(320, 0), Render(16000, 1, 640, &stranger));

  std::shared_ptr<AudioTrack> tts = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
  service_->AddInputTrack(tts->GetSharedHandle());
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
  EXPECT_EQ(14, service_->GetPlayoutCacheDuration());  // a 20 ms step again
}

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
    std::vector<int16_t> out = Render(48000, 2, 3840);
    EXPECT_EQ(test.heard, out[1000]);
  }
  service_->EnableMonitoring(false);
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
  registration.format = {48000, 2, 960};
  registration.id = InterceptorId::kInterceptor_RawCapture;
  service_->AddInterceptor(FROM_HERE, registration, raw);
  registration.id = InterceptorId::kInterceptor_PlayoutMixAll;
  service_->AddInterceptor(FROM_HERE, registration, mixed);
  registration.id = InterceptorId::kInterceptor_BeforeEncoded;  // no point: ignored
  service_->AddInterceptor(FROM_HERE, registration, raw);

  std::shared_ptr<AudioTrack> output = CreateAudioTrack(AudioTrackType::kVoicePublish, "asr");
  service_->AddOutputTrack(output->GetSharedHandle());
  for (int i = 0; i < 25; ++i)
    Capture(48000, 2, 8, 100);  // 200 ms in buffers that are not whole frames
  EXPECT_EQ(10, raw->frames.load());

  // Silence without input tracks does not pass the playout-mix point.
  Render(48000, 2, 3840);
  EXPECT_EQ(0, mixed->frames.load());
  std::shared_ptr<AudioTrack> tts = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
  service_->AddInputTrack(tts->GetSharedHandle());
  for (int i = 0; i < 3; ++i) {
    tts->GetSharedHandle()->WriteFrame(PlayoutFrame(48000, 2, 10));
    Render(48000, 2, 1920);  // half a step: every other call mixes
    Render(48000, 2, 1920);
  }
  EXPECT_EQ(3, mixed->frames.load());
  service_->RemoveInterceptor(InterceptorId::kInterceptor_RawCapture, raw);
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
  done = true;
  capture.join();
  render.join();
  EXPECT_EQ(0, service_->GetOutputTrackCount());
  EXPECT_EQ(0, service_->GetInputTrackCount());
  EXPECT_GE(recorder_->starts.load(), 1);
  EXPECT_EQ(recorder_->starts.load(), recorder_->stops.load());
  EXPECT_EQ(player_->starts.load(), player_->stops.load());
  EXPECT_FALSE(recorder_->recording.load());
  EXPECT_FALSE(player_->playing.load());
}

}  // namespace
}  // namespace mirava
