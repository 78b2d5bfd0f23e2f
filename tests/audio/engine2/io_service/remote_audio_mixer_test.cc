#include "audio/engine2/io_service/remote_audio_mixer.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "mirava_base/core/event_notifier.h"
#include "tests/audio/engine2/audio_track_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

using audio_test::ConstantFrame;
using audio_test::FakeTickClock;
using logger_test::HilogLines;
using test_support::WaitUntil;

constexpr int32_t kRate = 16000;
constexpr size_t kTenMsBytes = 320;  // 16 kHz mono

std::vector<int16_t> Mix(RemoteAudioMixer* mixer, bool asynchronous, bool* delivered) {
  std::vector<int16_t> out(kTenMsBytes / 2, 111);
  *delivered = mixer->MixPlayout(kRate, 1, out.data(), kTenMsBytes, asynchronous);
  return out;
}

// A playout track holding |count| 10 ms frames of the values 1, 2, ...
std::shared_ptr<AudioTrack> NumberedFrames(int16_t count) {
  std::shared_ptr<AudioTrack> track =
      CreateAudioTrack(AudioTrackType::kExternalPlayout, "numbered");
  for (int16_t value = 1; value <= count; ++value)
    track->WriteFrame(ConstantFrame(10, kRate, 1, value));
  return track;
}

// Mixes asynchronously until the entries |first| to |last| (frames of
// constant value) have come out, each once and in order. Taking an entry
// lets the cache task read the next one, in its own time.
void MixesInOrder(RemoteAudioMixer* mixer, int16_t first, int16_t last) {
  for (int16_t value = first; value <= last; ++value) {
    SCOPED_TRACE(value);
    bool delivered = false;
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<int16_t> out = Mix(mixer, true, &delivered);
      if (delivered) {
        EXPECT_EQ(out[0], value);
      }
      return delivered;
    }));
  }
}

std::shared_ptr<AudioTrack> TrackWith(AudioTrackType type, int16_t value, int32_t ms) {
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(type, "track");
  track->WriteFrame(ConstantFrame(ms, kRate, 1, value));
  return track;
}

TEST(RemoteAudioMixerTest, LoudTracksSaturateInsteadOfWrapping) {
  struct Case {
    const char* name;
    int16_t a;
    int16_t b;
    int16_t mixed;
  };
  const Case kCases[] = {
      {"positive", 30000, 30000, 32767},
      {"negative", -30000, -30000, -32768},
      {"in range", 1000, -3000, -2000},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
    std::shared_ptr<AudioTrack> a = TrackWith(AudioTrackType::kExternalPlayout, test.a, 20);
    std::shared_ptr<AudioTrack> b = TrackWith(AudioTrackType::kBgmSourcePlayout, test.b, 20);
    mixer->AddTrack(a->GetSharedHandle());
    mixer->AddTrack(b->GetSharedHandle());
    mixer->AddTrack(b->GetSharedHandle());  // once only
    EXPECT_EQ(mixer->GetTrackCount(), 2);
    EXPECT_EQ(mixer->GetTrackCountOfType(AudioTrackType::kBgmSourcePlayout), 1);
    bool delivered = false;
    for (int16_t sample : Mix(mixer.get(), false, &delivered))
      ASSERT_EQ(sample, test.mixed);
    EXPECT_TRUE(delivered);
  }
}

TEST(RemoteAudioMixerTest, NothingDeliveredLeavesTheBufferAlone) {
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  std::shared_ptr<AudioTrack> empty = CreateAudioTrack(AudioTrackType::kExternalPlayout, "e");
  mixer->AddTrack(empty->GetSharedHandle());
  bool delivered = true;
  for (int16_t sample : Mix(mixer.get(), false, &delivered))
    ASSERT_EQ(sample, 111);
  EXPECT_FALSE(delivered);
}

class BgmRecorder : public PlayoutMixerObserver {
 public:
  void OnRemoteStreamBeforeVolumeAdjust(const std::shared_ptr<AudioFrame>&,
                                        const std::string&) override {}
  void OnRemoteStreamAfterVolumeAdjust(const std::shared_ptr<AudioFrame>&,
                                       const std::string&) override {}
  void OnSingleBgmPlayout(const std::shared_ptr<AudioFrame>& frame,
                          const std::string& track_id) override {
    seen.push_back(track_id);
    // Changes here reach the mix: the observer sees the frame before.
    frame->Mute();
  }
  std::vector<std::string> seen;
};

TEST(RemoteAudioMixerTest, BgmFramesReachTheObserverBeforeTheyAreMixed) {
  auto observer = std::make_shared<BgmRecorder>();
  auto mixer = std::make_shared<RemoteAudioMixer>(observer);
  std::shared_ptr<AudioTrack> bgm = CreateAudioTrack(AudioTrackType::kBgmSourcePlayout, "bgm");
  std::shared_ptr<AudioTrack> tts = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
  bgm->WriteFrame(ConstantFrame(20, kRate, 1, 500));
  tts->WriteFrame(ConstantFrame(20, kRate, 1, 7));
  mixer->AddTrack(bgm->GetSharedHandle());
  mixer->AddTrack(tts->GetSharedHandle());
  bool delivered = false;
  EXPECT_EQ(Mix(mixer.get(), false, &delivered)[0], 7);
  EXPECT_EQ(observer->seen, std::vector<std::string>{"bgm"});
}

TEST(RemoteAudioMixerTest, CachedModeDeliversFramesInOrder) {
  HilogLines lines;
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  std::shared_ptr<AudioTrack> track = NumberedFrames(20);
  mixer->AddTrack(track->GetSharedHandle());

  bool delivered = true;
  Mix(mixer.get(), true, &delivered);
  EXPECT_FALSE(delivered);  // the first request only records the format
  // The task reads ahead until the queue holds its limit (3) plus one.
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedMs() == 200 - 40; }));
  EXPECT_EQ(mixer->cache_queue_limit(), 3);
  MixesInOrder(mixer.get(), 1, 20);
  mixer->RemoveTrack(track->GetSharedHandle());
  EXPECT_FALSE(mixer->cache_task_running());
  EXPECT_EQ(lines.TextsWith("Start player async task").size(), 1u);
  EXPECT_EQ(lines.TextsWith("Stop player async task").size(), 1u);
}

// NotifyWhenRendered waits for the render call after the last mix begun:
// with the cache task reading ahead, for the render that takes the entry
// after the last one queued; on the render thread in the synchronous mode,
// for the next render; at once when nothing is pending. Dropping the queue
// counts as rendered.
TEST(RemoteAudioMixerTest, NotifyWhenRenderedWaitsForTheRenderAfterTheMixesBegun) {
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  bool at_once = false;
  mixer->NotifyWhenRendered(base::BindOnce([](bool* ran) { *ran = true; }, &at_once));
  EXPECT_TRUE(at_once) << "nothing was pending";
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kExternalPlayout, "n");
  for (int16_t value = 1; value <= 20; ++value)
    track->WriteFrame(ConstantFrame(10, kRate, 1, value));
  mixer->AddTrack(track->GetSharedHandle());

  bool delivered = false;
  Mix(mixer.get(), true, &delivered);  // format
  // The task has begun the mixes of values 1 to 4.
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedMs() == 200 - 40; }));
  std::atomic<int> notified{0};
  mixer->NotifyWhenRendered(base::BindOnce([](std::atomic<int>* count) { ++*count; }, &notified));
  for (int16_t value = 1; value <= 5; ++value) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<int16_t> out = Mix(mixer.get(), true, &delivered);
      if (delivered) {
        EXPECT_EQ(out[0], value);
      }
      return delivered;
    }));
    // The render of value 5 comes after the one of value 4 returned.
    EXPECT_EQ(notified.load(), value == 5 ? 1 : 0);
  }
  mixer->NotifyWhenRendered(base::BindOnce([](std::atomic<int>* count) { ++*count; }, &notified));
  mixer->StopCacheTask();  // drops what was read ahead
  EXPECT_EQ(notified.load(), 2);

  // Synchronous: the waiter of a render in progress runs at the next.
  std::shared_ptr<AudioTrack> sync_track = CreateAudioTrack(AudioTrackType::kExternalPlayout, "s");
  auto sync_mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  class Registrar : public AudioTrackDataRequestObserver {
   public:
    Registrar(RemoteAudioMixer* mixer, std::atomic<int>* count) : mixer_(mixer), count_(count) {}
    void OnTrackDataRequested(const std::string&, int32_t) override {
      if (!registered_.exchange(true)) {
        mixer_->NotifyWhenRendered(
            base::BindOnce([](std::atomic<int>* count) { ++*count; }, count_));
      }
    }

   private:
    RemoteAudioMixer* const mixer_;
    std::atomic<int>* const count_;
    std::atomic<bool> registered_{false};
  };
  std::atomic<int> sync_notified{0};
  auto registrar = std::make_shared<Registrar>(sync_mixer.get(), &sync_notified);
  sync_track->SetDataRequestObserver(registrar);
  sync_mixer->AddTrack(sync_track->GetSharedHandle());
  Mix(sync_mixer.get(), false, &delivered);
  EXPECT_EQ(sync_notified.load(), 0);
  Mix(sync_mixer.get(), false, &delivered);
  EXPECT_EQ(sync_notified.load(), 1);
}

// A playout track that delivers nothing, for tracks whose reads are the test.
class SilentTrackHandle : public AudioTrackHandle {
 public:
  AudioTrackType GetType() const override { return AudioTrackType::kExternalPlayout; }
  std::string GetId() const override { return "silent"; }
  int32_t GetCachedMs() override { return 0; }
  std::shared_ptr<AudioTrack> GetSharedTrack() override { return nullptr; }
  std::shared_ptr<AudioTrackHandle> GetSharedHandle() override { return nullptr; }
  void SetWriteObserver(std::weak_ptr<AudioTrackWriteObserver>) override {}
  void SetVolume(int32_t) override {}
  int32_t GetVolume() override { return 100; }
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedData() override { return false; }
  int16_t TakePeakLevel() override { return 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t) override { return nullptr; }
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat&, int32_t) override {
    return nullptr;
  }
  void SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver>) override {}
  void Clear() override {}
  int64_t WriteFrame(const std::shared_ptr<AudioFrame>&) override { return 0; }
  bool ReservedQuery() override { return false; }
};

// A track whose next read takes the time set, on the mixer's clock.
class TimedReadTrack : public SilentTrackHandle {
 public:
  explicit TimedReadTrack(FakeTickClock* clock) : clock_(clock) {}
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat&, int32_t) override {
    clock_->AdvanceMs(next_read_ms_.exchange(0));
    return nullptr;
  }
  void SetNextReadMs(int64_t ms) { next_read_ms_.store(ms); }

 private:
  FakeTickClock* const clock_;
  std::atomic<int64_t> next_read_ms_{0};
};

// Steady 10 ms render calls make jitter level 2, and so a queue limit of 2;
// a task read that took a whole request (10 ms) since the last underrun
// check makes it 3. The clock moves only while the task is idle (its queue
// is full) or inside a read, so every read costs exactly what is set.
TEST(RemoteAudioMixerTest, QueueLimitFollowsJitterAndSlowTaskReads) {
  struct Case {
    const char* name;
    int64_t last_read_ms;  // the read after the mix before the last
    int32_t limit;
  };
  const Case kCases[] = {{"reads take no time", 0, 2}, {"one read takes 10 ms", 10, 3}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    FakeTickClock clock;
    auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>(), &clock);
    auto track = std::make_shared<TimedReadTrack>(&clock);
    mixer->AddTrack(track);
    const auto task_idle = [&] { return mixer->cache_queue_size() > mixer->cache_queue_limit(); };
    bool delivered = false;
    Mix(mixer.get(), true, &delivered);  // format
    ASSERT_TRUE(WaitUntil(task_idle));
    // 200 intervals of 10 ms (bin 1 of width 10) make 2 s of history, and
    // level 2 at mix 201 (the queue then shrinks to 3 entries by one mix
    // that reads nothing); the underrun check at 2 s clears the slow reads
    // before.
    constexpr int kMixes = 210;
    for (int i = 1; i <= kMixes; ++i) {
      if (i == kMixes)
        track->SetNextReadMs(test.last_read_ms);
      clock.AdvanceMs(10);
      Mix(mixer.get(), true, &delivered);
      ASSERT_TRUE(WaitUntil(task_idle)) << i;
    }
    EXPECT_EQ(mixer->jitter_level(), 2);
    // The read's time counts toward the next interval, which stays 10 ms.
    clock.AdvanceMs(10 - test.last_read_ms);
    Mix(mixer.get(), true, &delivered);
    EXPECT_EQ(mixer->jitter_level(), 2);
    EXPECT_EQ(mixer->cache_queue_limit(), test.limit);
    mixer->StopCacheTask();
  }
}

// A playout track whose reads wait until released: a stalled cache task.
class StallingTrack : public SilentTrackHandle {
 public:
  std::string GetId() const override { return "stall"; }
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat&, int32_t) override {
    std::unique_lock<std::mutex> hold(lock_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return released_; });
    return nullptr;
  }

  void WaitForRead() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return reading_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

TEST(RemoteAudioMixerTest, AStalledCacheTaskRaisesTheUnderrunEvent) {
  HilogLines lines;
  FakeTickClock clock;
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>(), &clock);
  auto stalling = std::make_shared<StallingTrack>();
  mixer->AddTrack(stalling);

  auto observer = std::make_shared<int>(0);
  std::mutex event_lock;
  std::string event_text;
  EventNotifier::Get(kAudioEngineEventFamily)
      ->AddObserver(kAudioEventPlayoutUnderrun, "", observer,
                    base::BindRepeating(
                        [](std::mutex* lock, std::string* text, uint64_t value) {
                          const auto* event = reinterpret_cast<const AudioDeviceEvent*>(
                              static_cast<uintptr_t>(value));
                          std::lock_guard<std::mutex> hold(*lock);
                          *text = event->error.message;
                        },
                        &event_lock, &event_text));

  bool delivered = false;
  Mix(mixer.get(), true, &delivered);  // format; the task starts and stalls
  stalling->WaitForRead();
  Mix(mixer.get(), true, &delivered);  // first check time
  // 2 s of render requests with nothing produced.
  for (int i = 0; i < 200; ++i) {
    clock.AdvanceMs(10);
    Mix(mixer.get(), true, &delivered);
    EXPECT_FALSE(delivered);
  }
  const std::vector<std::string> texts = lines.TextsWith("Player async read underrun, interval: ");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("interval: 2000 underrun duration seconds: 2 "), std::string::npos)
      << texts[0];
  EXPECT_NE(texts[0].find(" io_thread_read_success_size_in_ms:0 "
                          "async_thread_read_timeout_size_in_ms:0 "
                          "async_thread_read_data_size_in_ms:0"),
            std::string::npos)
      << texts[0];
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(event_lock);
    return !event_text.empty();
  }));
  {
    std::lock_guard<std::mutex> hold(event_lock);
    EXPECT_NE(event_text.find("Player async read underrun"), std::string::npos);
  }
  stalling->Release();
  mixer->RemoveTrack(stalling);
  EXPECT_FALSE(mixer->cache_task_running());
  EventNotifier::Get(kAudioEngineEventFamily)
      ->RemoveObserver(kAudioEventPlayoutUnderrun, "", observer);
}

// A real track whose first read waits until released: a run of the cache
// task caught in the middle.
class FirstReadWaitsTrack : public SilentTrackHandle {
 public:
  explicit FirstReadWaitsTrack(std::shared_ptr<AudioTrack> track) : track_(std::move(track)) {}
  int32_t GetCachedMs() override { return track_->GetCachedMs(); }
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat& format, int32_t ms) override {
    if (!first_read_done_) {
      first_read_done_ = true;
      stall_.ReadFrameInFormat(format, ms);  // waits for Release
    }
    return track_->GetSharedHandle()->ReadFrameInFormat(format, ms);
  }
  void WaitForRead() { stall_.WaitForRead(); }
  void Release() { stall_.Release(); }

 private:
  const std::shared_ptr<AudioTrack> track_;
  bool first_read_done_ = false;  // the cache thread's only
  StallingTrack stall_;
};

// A stop while a run reads: it waits for that run (no time-out), the runs
// that render calls posted meanwhile read nothing, and the task started
// again plays the track on in order, every frame once. The frame the caught
// run read goes with the queue that the stop empties.
TEST(RemoteAudioMixerTest, AStopInTheMiddleOfARunRepeatsAndReordersNothing) {
  HilogLines lines;
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  std::shared_ptr<AudioTrack> track = NumberedFrames(12);
  auto caught = std::make_shared<FirstReadWaitsTrack>(track);
  mixer->AddTrack(caught);

  bool delivered = true;
  Mix(mixer.get(), true, &delivered);  // format; the first run starts and waits
  caught->WaitForRead();
  for (int i = 0; i < 5; ++i) {  // each posts a run behind the caught one
    Mix(mixer.get(), true, &delivered);
    EXPECT_FALSE(delivered);
  }
  std::thread stopper([&] { mixer->StopCacheTask(); });
  ASSERT_TRUE(WaitUntil([&] { return !mixer->cache_task_running(); }));
  caught->Release();
  stopper.join();
  EXPECT_EQ(lines.TextsWith("Stop player async task").size(), 1u);
  EXPECT_TRUE(lines.TextsWith("Wait stop cache task timeout").empty());
  EXPECT_EQ(mixer->cache_queue_size(), 0);
  EXPECT_EQ(track->GetCachedMs(), 110);  // only the caught run read

  Mix(mixer.get(), true, &delivered);  // starts the task again
  EXPECT_FALSE(delivered);
  MixesInOrder(mixer.get(), 2, 12);
  mixer->RemoveTrack(caught);
  EXPECT_EQ(lines.TextsWith("Start player async task").size(), 2u);
}

// Writers, a render thread and threads that add and remove tracks, all at
// once: ThreadSanitizer checks the locking; the render thread checks that
// every mixed sample is a sum of whole frames.
TEST(RemoteAudioMixerTest, TracksComeAndGoWhileAudioFlows) {
  auto mixer = std::make_shared<RemoteAudioMixer>(std::weak_ptr<PlayoutMixerObserver>());
  std::atomic<bool> stop{false};
  std::atomic<int> mixes{0};
  std::thread render([&] {
    std::vector<int16_t> out(kTenMsBytes / 2);
    int i = 0;
    while (!stop.load()) {
      const bool asynchronous = (++i / 50) % 2 == 0;  // switch modes now and then
      if (mixer->MixPlayout(kRate, 1, out.data(), kTenMsBytes, asynchronous)) {
        // Every track writes 1s; a sample is the number of tracks mixed.
        ASSERT_GE(out[0], 1);
        ASSERT_LE(out[0], 8);
        mixes.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        std::shared_ptr<AudioTrack> track = CreateAudioTrack(
            t % 2 ? AudioTrackType::kBgmSourcePlayout : AudioTrackType::kExternalPlayout,
            "churn" + std::to_string(t));
        mixer->AddTrack(track->GetSharedHandle());
        for (int i = 0; i < 10; ++i)
          track->WriteFrame(ConstantFrame(10, kRate, 1, 1));
        mixer->GetTrackCountOfType(AudioTrackType::kBgmSourcePlayout);
        mixer->RemoveTrack(track->GetSharedHandle());
      }
    });
  }
  for (std::thread& churner : churners)
    churner.join();
  stop.store(true);
  render.join();
  EXPECT_EQ(mixer->GetTrackCount(), 0);
  // Render calls after the last removal restart the task; the device's stop
  // ends it in the service.
  mixer->StopCacheTask();
}

}  // namespace
}  // namespace mirava
