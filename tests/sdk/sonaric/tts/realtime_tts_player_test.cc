#include "sdk/sonaric/tts/realtime_tts_player.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/process/process_wind_down.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/support/earlier_speakers.h"
#include "tests/support/sounding_frames.h"

namespace sonaric {
namespace {

constexpr char kTrackNamePrefix[] = "sonaric_tts_player_track_";

std::vector<uint8_t> Pcm(int32_t rate, int32_t channels, int32_t ms, int16_t value) {
  std::vector<int16_t> samples(static_cast<size_t>(rate / 1000 * ms * channels), value);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  return std::vector<uint8_t>(bytes, bytes + samples.size() * sizeof(int16_t));
}

// Runs what the main queue holds now, then returns.
void FlushMainQueue() {
  base::SyncEvent done;
  mirava::PostTaskToMainQueue(
      FROM_HERE, base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &done));
  done.Wait();
}

// Serves a scripted list of slices, one per pull, as the pipeline serves its
// queue; with nothing queued it answers an empty slice that says whether the
// input was closed and not yet drained. Called on the pulling thread.
class ScriptedListener : public RealtimeTTSPlayerListener {
 public:
  void Queue(std::vector<uint8_t> pcm, int32_t rate, int32_t channels) {
    TtsPlayoutSlice slice;
    slice.pcm = std::move(pcm);
    slice.sample_rate = rate;
    slice.channels = channels;
    std::lock_guard<std::mutex> lock(mutex_);
    slices_.push_back(std::move(slice));
  }
  void CloseInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Keeps |player| until the next pull, which lets it go on the pulling
  // thread: the player's last reference ends inside its own pull.
  void ReleaseAtNextPull(std::shared_ptr<RealtimeTTSPlayer> player) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_player_ = std::move(player);
  }

  TtsPlayoutSlice PullAudio(int32_t duration_ms) override {
    std::shared_ptr<RealtimeTTSPlayer> released;  // let go after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    released = std::move(held_player_);
    requested_ms_.push_back(duration_ms);
    TtsPlayoutSlice slice;
    if (slices_.empty()) {
      slice.all_synthesized = closed_;
      return slice;
    }
    slice = std::move(slices_.front());
    slices_.pop_front();
    return slice;
  }
  void OnPlaybackCompleted() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++completions_;
    // As the pipeline does: the drain is reported once.
    closed_ = false;
    changed_.notify_all();
  }
  void OnPlaybackFailed(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(message);
    changed_.notify_all();
  }

  int completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  std::vector<int32_t> requested_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_ms_;
  }
  // Waits for the first completion (30 s at most); true when it came.
  bool WaitForCompletion() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return completions_ > 0; });
  }
  // Waits for the first failure (30 s at most); the failures so far.
  std::vector<std::string> WaitForFailure() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !failures_.empty(); });
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TtsPlayoutSlice> slices_;
  bool closed_ = false;
  int completions_ = 0;
  std::vector<std::string> failures_;
  std::vector<int32_t> requested_ms_;
  std::shared_ptr<RealtimeTTSPlayer> held_player_;
};

// A player over an I/O service without devices: tracks register, nothing
// pulls them, and the test reads the track itself.
class RealtimeTTSPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_service_->Initialize();
    player_->SetListener(listener_);
  }
  void TearDown() override {
    player_.reset();
    FlushMainQueue();
  }
  int32_t RegisteredTracks() {
    return io_service_->GetInputTrackCount(mirava::AudioTrackType::kExternalPlayout);
  }

  std::shared_ptr<mirava::AudioIOService> io_service_ = std::make_shared<mirava::AudioIOService>(
      [] { return std::shared_ptr<mirava::AudioDeviceService>(); });
  std::shared_ptr<ScriptedListener> listener_ = std::make_shared<ScriptedListener>();
  std::shared_ptr<RealtimeTTSPlayer> player_ =
      std::make_shared<RealtimeTTSPlayer>([this] { return io_service_; });
};

TEST_F(RealtimeTTSPlayerTest, EachInitRegistersANewlyNamedTrackAndUninitRemovesIt) {
  ASSERT_EQ(player_->Init(), 0);
  std::shared_ptr<mirava::AudioTrack> first = player_->GetTrackForTesting();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetType(), mirava::AudioTrackType::kExternalPlayout);
  EXPECT_EQ(RegisteredTracks(), 1);
  const std::string name = first->GetId();
  ASSERT_EQ(name.rfind(kTrackNamePrefix, 0), 0u) << name;
  const int64_t number = std::stoll(name.substr(sizeof(kTrackNamePrefix) - 1));
  EXPECT_GE(number, 1);

  // A second Init keeps the track it has.
  EXPECT_EQ(player_->Init(), 0);
  EXPECT_EQ(player_->GetTrackForTesting(), first);
  EXPECT_EQ(RegisteredTracks(), 1);

  player_->Uninit();
  EXPECT_EQ(RegisteredTracks(), 0);
  EXPECT_FALSE(player_->GetTrackForTesting());
  // The old track no longer asks the player for audio.
  first->ReadFrame(20);
  EXPECT_TRUE(listener_->requested_ms().empty());
  player_->Uninit();

  ASSERT_EQ(player_->Init(), 0);
  EXPECT_EQ(player_->GetTrackForTesting()->GetId(), kTrackNamePrefix + std::to_string(number + 1));
  EXPECT_EQ(RegisteredTracks(), 1);
  player_->Uninit();
}

TEST_F(RealtimeTTSPlayerTest, InitFailsWithoutAnIoServiceAndCanBeRetried) {
  auto player =
      std::make_shared<RealtimeTTSPlayer>([] { return std::shared_ptr<mirava::AudioIOService>(); });
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(player->Init(), RealtimeTTSPlayer::kInitFailed);
    EXPECT_FALSE(player->GetTrackForTesting());
  }
  player->Uninit();
}

// Reads go through the track as the mixer's would: each 20 ms read with
// room in the track first has the player pull up to 20 ms from the listener.
// No mix of the I/O service waits to be played, so the played-out notice of
// a read that ends playback comes at once, and the listener hears of it on
// the main queue.
TEST_F(RealtimeTTSPlayerTest, PulledSlicesReachTheTrackAndCompletionWaitsForItToDrain) {
  struct Case {
    const char* name;
    std::vector<int32_t> slice_ms;  // at 16 kHz mono, slice i holding value i + 1
    // After the input is closed (before the first read): completions seen
    // after each 20 ms read.
    std::vector<int> completions_after_read;
  };
  const Case kCases[] = {
      // Each read pulls exactly what it plays; the read after the last
      // slice finds nothing and an empty track.
      {"whole frames", {20, 20}, {0, 0, 1, 1}},
      // 20 ms stay in the track after the first read: the second read's
      // pull must not end playback while that last frame still plays.
      {"a frame still buffered", {40}, {0, 0, 1}},
      // A slice that ends inside a frame is followed at once by the next
      // one, so the track does not run dry at the boundary.
      {"slices across a frame boundary", {30, 10}, {0, 0, 1}},
      // A 10 ms remainder with nothing after it is completed with silence
      // and plays before playback ends, instead of staying in the track.
      {"a partial frame left", {30}, {0, 0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<ScriptedListener>();
    player_->SetListener(listener);
    ASSERT_EQ(player_->Init(), 0);
    std::shared_ptr<mirava::AudioTrack> track = player_->GetTrackForTesting();
    for (size_t i = 0; i < c.slice_ms.size(); ++i)
      listener->Queue(Pcm(16000, 1, c.slice_ms[i], static_cast<int16_t>(i + 1)), 16000, 1);
    listener->CloseInput();

    std::vector<int16_t> played;
    for (size_t read = 0; read < c.completions_after_read.size(); ++read) {
      if (std::shared_ptr<mirava::AudioFrame> frame = track->ReadFrame(20)) {
        EXPECT_EQ(frame->sample_rate(), 16000);
        const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
        played.insert(played.end(), samples, samples + frame->size() / sizeof(int16_t));
      }
      FlushMainQueue();
      EXPECT_EQ(listener->completions(), c.completions_after_read[read]) << "read " << read;
    }
    // Everything queued played in order, the last frame filled up with
    // silence.
    std::vector<int16_t> expected;
    for (size_t i = 0; i < c.slice_ms.size(); ++i)
      expected.insert(expected.end(), static_cast<size_t>(16 * c.slice_ms[i]),
                      static_cast<int16_t>(i + 1));
    expected.resize((expected.size() + 319) / 320 * 320, 0);
    EXPECT_EQ(played, expected);
    for (int32_t ms : listener->requested_ms())
      EXPECT_LE(ms, 20);
    player_->Uninit();
  }
}

TEST_F(RealtimeTTSPlayerTest, NoCompletionWhileTheInputIsOpenOrForUnplayableSlices) {
  ASSERT_EQ(player_->Init(), 0);
  std::shared_ptr<mirava::AudioTrack> track = player_->GetTrackForTesting();
  listener_->Queue(Pcm(16000, 1, 20, 7), 0, 1);      // no sample rate
  listener_->Queue(Pcm(16000, 1, 20, 7), 16000, 0);  // no channels
  listener_->Queue({}, 16000, 1);
  for (int read = 0; read < 4; ++read)
    EXPECT_FALSE(track->ReadFrame(20));
  EXPECT_EQ(track->GetCachedMs(), 0);
  EXPECT_EQ(listener_->requested_ms().size(), 4u);
  EXPECT_EQ(listener_->completions(), 0);

  listener_->CloseInput();
  track->ReadFrame(20);
  FlushMainQueue();
  EXPECT_EQ(listener_->completions(), 1);
}

TEST_F(RealtimeTTSPlayerTest, ClearDropsWhatTheTrackHolds) {
  ASSERT_EQ(player_->Init(), 0);
  std::shared_ptr<mirava::AudioTrack> track = player_->GetTrackForTesting();
  listener_->Queue(Pcm(16000, 1, 100, 3), 16000, 1);
  ASSERT_TRUE(track->ReadFrame(20));
  EXPECT_EQ(track->GetCachedMs(), 80);

  player_->Clear();
  FlushMainQueue();
  EXPECT_EQ(track->GetCachedMs(), 0);
  player_->Uninit();
}

TEST_F(RealtimeTTSPlayerTest, VolumeSetBeforeInitIsAppliedAtInit) {
  player_->SetVolume(40);
  FlushMainQueue();
  ASSERT_EQ(player_->Init(), 0);
  std::shared_ptr<mirava::AudioTrack> track = player_->GetTrackForTesting();
  EXPECT_EQ(track->GetVolume(), 40);

  player_->SetVolume(70);
  FlushMainQueue();
  EXPECT_EQ(track->GetVolume(), 70);
  player_->Uninit();
}

TEST_F(RealtimeTTSPlayerTest, DestructionWithoutUninitTearsDown) {
  ASSERT_EQ(player_->Init(), 0);
  std::shared_ptr<mirava::AudioTrack> track = player_->GetTrackForTesting();
  ASSERT_EQ(RegisteredTracks(), 1);
  player_.reset();
  EXPECT_EQ(RegisteredTracks(), 0);
  track->ReadFrame(20);
  EXPECT_TRUE(listener_->requested_ms().empty());
}

int64_t SamplesNear(const std::vector<int16_t>& samples, int16_t level) {
  int64_t near = 0;
  for (int16_t sample : samples)
    near += (sample > level - level / 10 && sample < level + level / 10) ? 1 : 0;
  return near;
}

// The process's own I/O service and the stand-in speaker, ten times faster
// than real time: the playout side pulls the player on its own thread.
TEST(RealtimeTTSPlayerPlayoutTest, PlaysOnTheSpeakerAndSurvivesBeingReleasedInItsPull) {
  ASSERT_TRUE(test_support::WaitForEarlierSpeakersToStop());
  auto sink = std::make_shared<ohaudio::MemoryPlayoutSink>();
  ohaudio::SetPlayoutSink(sink);
  ohaudio::SetPace(10);
  std::shared_ptr<mirava::AudioIOService> io_service = mirava::GetAudioIOService();
  ASSERT_TRUE(io_service);
  const int32_t tracks_before =
      io_service->GetInputTrackCount(mirava::AudioTrackType::kExternalPlayout);

  auto listener = std::make_shared<ScriptedListener>();
  for (int i = 0; i < 5; ++i)
    listener->Queue(Pcm(16000, 1, 20, 1000), 16000, 1);
  listener->CloseInput();
  base::SyncEvent destroyed;
  std::shared_ptr<RealtimeTTSPlayer> player(new RealtimeTTSPlayer(),
                                            [&destroyed](RealtimeTTSPlayer* gone) {
                                              delete gone;
                                              destroyed.Signal();
                                            });
  player->SetListener(listener);
  ASSERT_EQ(player->Init(), 0);
  ASSERT_TRUE(listener->WaitForCompletion());

  // The 100 ms reach the speaker in its own format (resampled, so the level
  // is near 1000, not exactly): wait for it callback by callback, as the
  // mixer may still hold the tail when playback completes.
  int64_t expected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    expected = int64_t{sink->sample_rate()} * sink->channels() / 10;
    if ((expected > 0 && SamplesNear(sink->Samples(), 1000) >= expected * 9 / 10) ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    ohaudio::WaitForCallbacks(ohaudio::StreamKind::kRenderer,
                              ohaudio::CallbackCount(ohaudio::StreamKind::kRenderer) + 1,
                              std::chrono::seconds(30));
  }
  const int64_t near_level = SamplesNear(sink->Samples(), 1000);
  EXPECT_GE(near_level, expected * 9 / 10);
  EXPECT_LE(near_level, expected * 11 / 10);

  // The silent track goes on pulling; the next pull holds the player's last
  // reference. Its teardown stops the playout side, so the pulling thread
  // must not wait for it: the player goes while the main queue is still
  // busy with the task below.
  bool destroyed_while_main_queue_busy = false;
  mirava::PostTaskToMainQueue(
      FROM_HERE,
      base::BindOnce([](base::SyncEvent* gone,
                        bool* seen) { *seen = gone->TimedWait(base::TimeDelta::FromSeconds(30)); },
                     &destroyed, &destroyed_while_main_queue_busy));
  listener->ReleaseAtNextPull(std::move(player));
  ASSERT_TRUE(destroyed.TimedWait(base::TimeDelta::FromSeconds(30)));
  FlushMainQueue();  // the task above and the teardown the player posted
  EXPECT_TRUE(destroyed_while_main_queue_busy);
  EXPECT_EQ(io_service->GetInputTrackCount(mirava::AudioTrackType::kExternalPlayout),
            tracks_before);
  ohaudio::ResetForTesting();
}

// An application may release the player's owner as soon as it hears of the
// end: by then every sample has been played. The slices are in the
// speaker's own format (48 kHz stereo), so the speaker holds them sample for
// sample; none is silent.
TEST(RealtimeTTSPlayerPlayoutTest, ReleasedAtTheEndEverySampleWasPlayed) {
  ASSERT_TRUE(test_support::WaitForEarlierSpeakersToStop());
  auto sink = std::make_shared<ohaudio::MemoryPlayoutSink>();
  ohaudio::SetPlayoutSink(sink);
  ohaudio::SetPace(10);
  auto listener = std::make_shared<ScriptedListener>();
  std::vector<int16_t> expected;
  for (int slice = 0; slice < 10; ++slice) {
    std::vector<int16_t> samples;
    for (int frame = 0; frame < 960; ++frame) {
      const int i = slice * 960 + frame;
      samples.push_back(static_cast<int16_t>(1000 + (i * 37) % 16000));
      samples.push_back(static_cast<int16_t>(-1000 - (i * 53) % 16000));
    }
    expected.insert(expected.end(), samples.begin(), samples.end());
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    listener->Queue(std::vector<uint8_t>(bytes, bytes + samples.size() * sizeof(int16_t)), 48000,
                    2);
  }
  listener->CloseInput();
  auto player = std::make_shared<RealtimeTTSPlayer>();
  player->SetListener(listener);
  ASSERT_EQ(player->Init(), 0);
  ASSERT_TRUE(listener->WaitForCompletion());
  // Its last input track gone, the mixer drops what it still holds.
  player->Uninit();
  EXPECT_EQ(test_support::SoundingFrames(sink->Samples()), expected);
  ohaudio::ResetForTesting();
}

// The main queue's thread is parked for good once the process winds down;
// a player released after that (the finalizers of an ending script engine)
// tears down on its own thread instead of waiting for the queue. In a
// process of its own, since winding down happens once per process.
TEST(RealtimeTTSPlayerWindDownTest, ReleasedAfterTheProcessWindsDownTearsDownInline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A hang ends the child instead of the test run.
        alarm(60);
        auto io_service = std::make_shared<mirava::AudioIOService>(
            [] { return std::shared_ptr<mirava::AudioDeviceService>(); });
        io_service->Initialize();
        auto player = std::make_shared<RealtimeTTSPlayer>([io_service] { return io_service; });
        if (player->Init() != 0)
          exit(1);
        base::ProcessWindDown::Run();
        player.reset();
        fputs(io_service->GetInputTrackCount() == 0 ? "torn down" : "still registered", stderr);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "torn down");
}

}  // namespace
}  // namespace sonaric
