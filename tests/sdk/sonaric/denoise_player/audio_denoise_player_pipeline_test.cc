#include "sdk/sonaric/denoise_player/audio_denoise_player_pipeline.h"

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "base/bind.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/support/earlier_speakers.h"
#include "tests/support/sounding_frames.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace base {
namespace {

// Runs each task at once, on the posting thread: the player's reports then
// reach the listener on the main queue.
class InlineTaskRunner : public TaskRunner {
 public:
  bool PostDelayedTask(const Location&, OneShotClosure task, TimeDelta) override {
    std::move(task).Run();
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }
};

}  // namespace

// The JS-thread runner lives in the script module, which a native test
// does not link.
scoped_refptr<TaskRunner> CreateJsThreadTaskRunner() {
  return MakeRefCounted<InlineTaskRunner>();
}

}  // namespace base

namespace sonaric {
namespace {

TEST(AudioDenoisePlayerPipelineTest, MapsBackgroundMusicCodesBySource) {
  struct Case {
    const char* name;
    int32_t bgm_code;
    const char* source;
    int32_t code;
  };
  const Case kCases[] = {
      {"ok", mirava::kBgmOk, "/data/a.mp3", kDenoisePlayerPlayedToEnd},
      {"open failed, file", mirava::kBgmOpenFailed, "/data/a.mp3", kDenoisePlayerSourceUnavailable},
      {"open failed, https", mirava::kBgmOpenFailed, "https://host/a.mp3",
       kDenoisePlayerUrlOpenFailed},
      {"open failed, http", mirava::kBgmOpenFailed, "http://host/a.mp3",
       kDenoisePlayerUrlOpenFailed},
      // Only a prefix makes a URL.
      {"open failed, https later", mirava::kBgmOpenFailed, "/x/https://host/a.mp3",
       kDenoisePlayerSourceUnavailable},
      // Not found and unreachable are one code for files and URLs alike.
      {"not found, file", mirava::kBgmFileNotFound, "/data/a.mp3", kDenoisePlayerSourceUnavailable},
      {"not found, URL", mirava::kBgmFileNotFound, "http://host/a.mp3",
       kDenoisePlayerSourceUnavailable},
      {"network unavailable, URL", mirava::kBgmNetworkUnavailable, "https://host/a.mp3",
       kDenoisePlayerSourceUnavailable},
      {"network unavailable, file", mirava::kBgmNetworkUnavailable, "/data/a.mp3",
       kDenoisePlayerSourceUnavailable},
      {"decode failed", mirava::kBgmDecodeFailed, "https://host/a.mp3",
       kDenoisePlayerPlaybackFailed},
      {"no audio stream", mirava::kBgmNoAudioStream, "/data/a.wav", kDenoisePlayerPlaybackFailed},
      {"unsupported", mirava::kBgmUnsupportedFormat, "/data/a.txt", kDenoisePlayerPlaybackFailed},
      {"over the limit", mirava::kBgmPlayCountOverLimit, "/data/a.mp3",
       kDenoisePlayerPlaybackFailed},
      {"unknown", -1, "/data/a.mp3", kDenoisePlayerPlaybackFailed},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(AudioDenoisePlayerPipeline::MapBgmCode(test_case.bgm_code, test_case.source),
              test_case.code);
  }
}

// Records the reports; they arrive on the main queue (InlineTaskRunner).
class RecordingListener : public AudioDenoisePlayerListener {
 public:
  void onStarted() override {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  void onProgress(int64_t, int64_t) override {}
  void onCompleted(int32_t code, const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    completions_.push_back(code);
    messages_.push_back(message);
    changed_.notify_all();
  }

  // The bounds only turn a lost report into a failure instead of a hang.
  bool WaitForStart() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return started_; });
  }
  std::vector<int32_t> WaitForCompletion() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(30), [this] { return !completions_.empty(); });
    return completions_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<int32_t> completions_;
  std::vector<std::string> messages_;
};

// A 16-bit PCM WAV file of |samples| (interleaved, |channels| per frame).
void WriteWav(const std::string& path,
              int32_t rate,
              int32_t channels,
              const std::vector<int16_t>& samples) {
  auto le = [](std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  le(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  le(out, 16, 4);
  le(out, 1, 2);  // PCM
  le(out, static_cast<uint32_t>(channels), 2);
  le(out, static_cast<uint32_t>(rate), 4);
  le(out, static_cast<uint32_t>(rate * channels * 2), 4);
  le(out, static_cast<uint32_t>(channels * 2), 2);
  le(out, 16, 2);
  out.write("data", 4);
  le(out, data_bytes, 4);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// denoiserType 0 plays a 48 kHz file through the background-music service,
// both tracks and the speaker's mix as it is: a mono file's samples each
// twice, a stereo file's unchanged, every sample at its own level. The file
// ends 13 ms into its last 20 ms frame; that frame reaches the speaker
// while the main queue is held from the time the speaker plays, i.e.
// without waiting for the end of the music to pass through it (the speaker
// would meanwhile play silence before it). The file has no silent sample,
// so what the speaker played without its silent frames is the file, sample
// for sample.
TEST(AudioDenoisePlayerPlayoutTest, DenoiserTypeZeroPlaysTheFileAsItIsToItsLastSample) {
  struct Case {
    const char* name;
    int32_t channels;
  };
  const Case kCases[] = {
      {"mono", 1},
      {"stereo", 2},
  };
  constexpr int32_t kRate = 48000;
  constexpr int32_t kFrames = kRate * 313 / 1000;  // 15 frames of 20 ms and 13 ms
  test_support::TempFolder folder;
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // Never 0: a ramp over 1000..16999, another on the right channel.
    std::vector<int16_t> file;
    std::vector<int16_t> expected;
    for (int32_t i = 0; i < kFrames; ++i) {
      const int16_t left = static_cast<int16_t>(1000 + (i * 37) % 16000);
      const int16_t right = static_cast<int16_t>(-1000 - (i * 53) % 16000);
      file.push_back(left);
      if (test_case.channels == 2)
        file.push_back(right);
      expected.push_back(left);
      expected.push_back(test_case.channels == 2 ? right : left);
    }
    const std::string path = folder.path() + "/" + test_case.name + ".wav";
    WriteWav(path, kRate, test_case.channels, file);

    ASSERT_TRUE(test_support::WaitForEarlierSpeakersToStop());
    auto speaker = std::make_shared<ohaudio::MemoryPlayoutSink>();
    ohaudio::SetPlayoutSink(speaker);
    ohaudio::SetPace(4);
    auto listener = std::make_shared<RecordingListener>();
    auto player = std::make_shared<AudioDenoisePlayerPipeline>();
    player->SetListener(listener);
    player->Start({path, 0});
    ASSERT_TRUE(listener->WaitForStart());
    // Starting the speaker goes through the main queue and may come after
    // the start report. The hold begins once this speaker (its stream is
    // the one that writes to |speaker|) plays.
    ASSERT_TRUE(test_support::WaitUntil([&] { return !speaker->Samples().empty(); }))
        << "the speaker did not start";

    base::SyncEvent release;
    mirava::PostTaskToMainQueue(
        FROM_HERE, base::BindOnce([](base::SyncEvent* release) { release->Wait(); }, &release));
    const bool played_while_held = test_support::WaitUntil(
        [&] { return test_support::SoundingFrames(speaker->Samples()).size() >= expected.size(); },
        20000);
    release.Signal();
    EXPECT_TRUE(played_while_held) << "the last frame waited for the main queue";

    EXPECT_EQ(listener->WaitForCompletion(), std::vector<int32_t>{kDenoisePlayerPlayedToEnd});
    EXPECT_EQ(speaker->channels(), 2);
    const std::vector<int16_t> sounding = test_support::SoundingFrames(speaker->Samples());
    EXPECT_EQ(sounding, expected);
    player.reset();
    ohaudio::ResetForTesting();
  }
}

// A speaker that refuses to start ends the playback with code 3 and the
// device's text (the playback would otherwise wait for pulls that never
// come); the next start starts the speaker again and plays the file to its
// last sample.
TEST(AudioDenoisePlayerPlayoutTest, ASpeakerThatDoesNotStartEndsThePlaybackTheNextStartPlays) {
  constexpr int32_t kRate = 48000;
  std::vector<int16_t> file;
  for (int32_t i = 0; i < kRate / 10; ++i) {
    file.push_back(static_cast<int16_t>(1000 + (i * 37) % 16000));
    file.push_back(static_cast<int16_t>(-1000 - (i * 53) % 16000));
  }
  test_support::TempFolder folder;
  const std::string path = folder.path() + "/tone.wav";
  WriteWav(path, kRate, 2, file);
  ASSERT_TRUE(test_support::WaitForEarlierSpeakersToStop());
  auto speaker = std::make_shared<ohaudio::MemoryPlayoutSink>();
  ohaudio::SetPlayoutSink(speaker);
  ohaudio::SetPace(4);
  auto player = std::make_shared<AudioDenoisePlayerPipeline>();

  auto refused = std::make_shared<RecordingListener>();
  player->SetListener(refused);
  ohaudio::FailNextStart(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_ERROR_SYSTEM);
  player->Start({path, 0});
  EXPECT_EQ(refused->WaitForCompletion(), std::vector<int32_t>{kDenoisePlayerEngineUnavailable});
  EXPECT_EQ(refused->messages(), std::vector<std::string>{"start play device failed"});

  auto played = std::make_shared<RecordingListener>();
  player->SetListener(played);
  player->Start({path, 0});
  EXPECT_EQ(played->WaitForCompletion(), std::vector<int32_t>{kDenoisePlayerPlayedToEnd});
  EXPECT_EQ(test_support::SoundingFrames(speaker->Samples()), file);
  player.reset();
  ohaudio::ResetForTesting();
}

}  // namespace
}  // namespace sonaric
