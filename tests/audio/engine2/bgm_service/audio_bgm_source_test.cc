// Background-music sources and providers: backward reads of precise sources,
// decode retries, the preload limit and progress, replay from the PCM cache,
// a file's last partial frame, channel selection, the publish-track drain
// before the end, and (on a gated decoder and a fake clock) the blocked time
// and the pacing of progress. Files are
// made at test time with sox; the playout track is read by the test itself,
// which drives the playback.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"
#include "audio/engine2/bgm_service/audio_bgm_source.h"
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"
#include "base/bind.h"
#include "base/memory/byte_buffer.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "tests/audio/engine2/audio_track_test_support.h"
#include "tests/audio/engine2/bgm_service/bgm_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

using bgm_test::EventRecorder;
using bgm_test::RunOnMain;
using bgm_test::TrackReader;

using bgm_test::Clock;
using test_support::RunCommand;
using test_support::TempFolder;
using test_support::WaitUntil;

std::vector<int16_t> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The time of the last write into a track; told by the writer before it
// goes on, so it precedes whatever the writer decides after the write.
class WriteClock : public AudioTrackWriteObserver {
 public:
  void OnCaptureData(const std::string&, int32_t, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    last_ = Clock::now();
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point last_;
};

class AudioBgmSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    service_ = CreateAudioBgmService();
    RunOnMain([this] {
      service_->Initialize();
      service_->SetGlobalVolume(100);  // samples as decoded
    });
  }
  void TearDown() override {
    RunOnMain([this] {
      for (int64_t id = 1; id <= 8; ++id)
        service_->Destroy(id);
    });
    RunOnMain([] {});
    service_.reset();
  }

  // A 48 kHz stereo wav of |seconds| made by sox with |synth| as its
  // generator; empty (and a failure) when sox failed.
  std::string MakeWav(const std::string& name, double seconds, const std::string& synth) {
    const std::string path = folder_.path() + "/" + name;
    int exit_code = -1;
    RunCommand("sox -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) + " " +
                   synth + " 2>/dev/null",
               "", &exit_code);
    EXPECT_EQ(exit_code, 0) << synth;
    return exit_code == 0 ? path : std::string();
  }
  // The PCM samples of |wav| (raw, interleaved).
  std::vector<int16_t> Pcm(const std::string& wav) {
    const std::string raw = wav + ".raw";
    int exit_code = -1;
    RunCommand("sox " + wav + " -t raw " + raw + " 2>/dev/null", "", &exit_code);
    EXPECT_EQ(exit_code, 0);
    return ReadSamples(raw);
  }

  std::shared_ptr<AudioTrack> PlayoutTrack(int64_t id) {
    std::shared_ptr<AudioTrack> track =
        CreateAudioTrack(AudioTrackType::kBgmSourcePlayout, "bgm" + std::to_string(id));
    RunOnMain([&] { service_->SetPlayoutTrack(id, track); });
    return track;
  }

  // Plays |params| on |id| to its end; answers the samples played.
  std::vector<int16_t> PlayToEnd(int64_t id, const BgmPlayParams& params) {
    EventRecorder events(id);
    std::shared_ptr<AudioTrack> track = PlayoutTrack(id);
    RunOnMain([&] { service_->Start(id, params); });
    TrackReader reader(track);
    BgmEvent end;
    EXPECT_TRUE(events.WaitFor(kBgmEventPlayEnd, &end));
    reader.Join();
    EXPECT_EQ(end.code, 0) << end.message;
    return reader.samples();
  }

  TempFolder folder_;
  std::shared_ptr<AudioBgmService> service_;
};

BgmPlayParams ParamsFor(const std::string& path) {
  BgmPlayParams params;
  params.path = path;
  params.publish = false;
  return params;
}

// A precise source with a negative scratch speed reads the music backwards
// from its position: after the effector's first (ramping) block the output
// is the file reversed, running back from the seek position towards 0.
TEST_F(AudioBgmSourceTest, PreciseSourceScratchesBackwards) {
  const std::string wav = MakeWav("scratch.wav", 4.0, "sine 200-600 sine 250-700 gain -6");
  ASSERT_FALSE(wav.empty());
  const std::vector<int16_t> file = Pcm(wav);
  EventRecorder events(1);
  std::shared_ptr<AudioTrack> track = PlayoutTrack(1);
  BgmPlayParams params = ParamsFor(wav);
  params.enable_seek_precisely = true;
  RunOnMain([&] { service_->Start(1, params); });
  BgmEvent start;
  ASSERT_TRUE(events.WaitFor(kBgmEventPlayStart, &start));
  ASSERT_EQ(start.code, 0) << start.message;
  constexpr int64_t kFromMs = 3000;
  RunOnMain([&] {
    service_->Seek(1, kFromMs, 0);
    service_->SetScratchSpeedRate(1, -1.0f);
  });
  TrackReader reader(track);
  ASSERT_TRUE(WaitUntil([&] { return reader.size() >= 2 * 48000 * 2; }, 60000));
  reader.Join();
  const std::vector<int16_t> played = reader.samples();

  // Output sample frame k, once past the first blocks, is file frame
  // (from - 1 - k - d) for a small d that the ramp left behind.
  const int64_t from = kFromMs * 48;
  const int64_t first = 200 * 48;  // 200 ms into the output
  const int64_t window = 4096;
  double best = -1.0;
  int64_t best_d = 0;
  for (int64_t d = -2400; d <= 2400; ++d) {
    double dot = 0, a2 = 0, b2 = 0;
    for (int64_t k = first; k < first + window; ++k) {
      const int64_t f = from - 1 - k - d;
      if (f < 0 || f * 2 >= static_cast<int64_t>(file.size()))
        continue;
      const double a = played[2 * k];
      const double b = file[2 * f];
      dot += a * b;
      a2 += a * a;
      b2 += b * b;
    }
    const double correlation = a2 > 0 && b2 > 0 ? dot / std::sqrt(a2 * b2) : 0.0;
    if (correlation > best) {
      best = correlation;
      best_d = d;
    }
  }
  EXPECT_GT(best, 0.99) << "at d=" << best_d;
  // The ramp through standstill eats at most one 20 ms block of input.
  EXPECT_LE(std::abs(best_d), 960);
}

// Replay through the PCM cache: a played-out short file goes into the cache
// at Destroy and the next playback of its path is served from there, even
// with the file gone, sample for sample as the first.
TEST_F(AudioBgmSourceTest, ReplayOfACachedFileComesFromTheCache) {
  const std::string wav = MakeWav("cached.wav", 1.5, "sine 300-900 sine 500 gain -3");
  ASSERT_FALSE(wav.empty());
  const std::vector<int16_t> first = PlayToEnd(1, ParamsFor(wav));
  RunOnMain([&] {
    service_->Destroy(1);
    EXPECT_TRUE(service_->pcm_cache()->Get(wav));
  });
  ASSERT_EQ(std::remove(wav.c_str()), 0);
  const std::vector<int16_t> second = PlayToEnd(2, ParamsFor(wav));
  EXPECT_GE(first.size(), static_cast<size_t>(1.5 * 96000 - 1920));
  EXPECT_EQ(first, second);
}

// A file that ends inside a 20 ms frame plays to its last sample, decoded
// and again from the PCM cache: the provider hands out the short rest and
// the end completes the track's last frame with silence, which the track
// would otherwise hold back.
TEST_F(AudioBgmSourceTest, AFileEndingInsideAFramePlaysToItsLastSample) {
  const std::string wav = MakeWav("tail.wav", 0.513, "sine 300-900 gain -3");
  ASSERT_FALSE(wav.empty());
  const std::vector<int16_t> file = Pcm(wav);
  ASSERT_EQ(file.size(), 24624u * 2);
  const size_t whole_frames = (file.size() + 1919) / 1920 * 1920;
  for (const int64_t id : {1, 2}) {
    SCOPED_TRACE(id == 1 ? "decoded" : "from the cache");
    const std::vector<int16_t> played = PlayToEnd(id, ParamsFor(wav));
    ASSERT_EQ(played.size(), whole_frames);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + file.size(), played.end(),
                            [](int16_t sample) { return sample == 0; }));
    RunOnMain([&] { service_->Destroy(id); });
  }
  RunOnMain([&] { EXPECT_TRUE(service_->pcm_cache()->Get(wav)); });
}

// Active channel on a stereo file with a different tone per channel.
TEST_F(AudioBgmSourceTest, ActiveChannelSelectsOrMixesTheChannels) {
  const std::string wav = MakeWav("channels.wav", 0.5, "sine 300 sine 1100 gain -6");
  ASSERT_FALSE(wav.empty());
  const std::vector<int16_t> file = Pcm(wav);
  struct Case {
    ActiveChannel channel;
    std::function<void(int16_t left, int16_t right, int16_t* out_left, int16_t* out_right)> expect;
    int tolerance;
  };
  const Case kCases[] = {
      {ActiveChannel::kDefault,
       [](int16_t l, int16_t r, int16_t* ol, int16_t* orr) { *ol = l, *orr = r; }, 0},
      {ActiveChannel::kLeft,
       [](int16_t l, int16_t, int16_t* ol, int16_t* orr) { *ol = l, *orr = l; }, 0},
      {ActiveChannel::kRight,
       [](int16_t, int16_t r, int16_t* ol, int16_t* orr) { *ol = r, *orr = r; }, 0},
      {ActiveChannel::kMix,
       [](int16_t l, int16_t r, int16_t* ol, int16_t* orr) {
         *ol = *orr = static_cast<int16_t>((l + r) / 2);
       },
       1},
  };
  int64_t id = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.channel));
    // Set before the source exists: it travels in the pending settings.
    RunOnMain([&] { service_->SetActiveChannel(id, static_cast<int32_t>(c.channel)); });
    const std::vector<int16_t> played = PlayToEnd(id, ParamsFor(wav));
    ASSERT_GE(played.size(), file.size() - 1920);
    int mismatches = 0;
    for (size_t i = 0; i + 1 < std::min(played.size(), file.size()); i += 2) {
      int16_t left = 0, right = 0;
      c.expect(file[i], file[i + 1], &left, &right);
      if (std::abs(played[i] - left) > c.tolerance || std::abs(played[i + 1] - right) > c.tolerance)
        ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    if (c.channel == ActiveChannel::kMix) {
      for (size_t i = 0; i + 1 < played.size(); i += 2)
        ASSERT_EQ(played[i], played[i + 1]) << i;
    }
    ++id;
  }
}

// The end waits for the publish track: reported as soon as a reader has
// drained it, or one second after the music ended when nobody reads it.
TEST_F(AudioBgmSourceTest, EndWaitsForThePublishTrackToDrainOrOneSecond) {
  const std::string wav = MakeWav("publish.wav", 0.6, "sine 440 gain -6");
  ASSERT_FALSE(wav.empty());
  int64_t id = 1;
  for (const bool drained : {true, false}) {
    SCOPED_TRACE(drained ? "drained" : "not read");
    EventRecorder events(id);
    std::shared_ptr<AudioTrack> playout = PlayoutTrack(id);
    auto writes = std::make_shared<WriteClock>();
    playout->SetWriteObserver(writes);
    std::shared_ptr<AudioTrack> publish =
        CreateAudioTrack(AudioTrackType::kBgmSourcePublish, "pub" + std::to_string(id));
    RunOnMain([&] {
      service_->SetPublishTrack(id, publish);
      service_->Start(id, ParamsFor(wav));
    });
    std::unique_ptr<TrackReader> publish_reader;
    if (drained)
      publish_reader = std::make_unique<TrackReader>(publish);
    TrackReader reader(playout);
    BgmEvent end;
    Clock::time_point end_time;
    ASSERT_TRUE(events.WaitFor(kBgmEventPlayEnd, &end, nullptr, &end_time));
    reader.Join();
    EXPECT_EQ(end.code, 0);
    // The last write precedes the moment the source saw the end.
    const auto after_last_frame =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_time - writes->last());
    if (drained) {
      publish_reader->Join();
      EXPECT_LT(after_last_frame.count(), 1000);
      EXPECT_EQ(publish_reader->samples(), reader.samples());
    } else {
      EXPECT_GE(after_last_frame.count(), 1000);
      EXPECT_GT(publish->GetCachedMs(), 0);
    }
    ++id;
  }
}

// Preloads: progress climbs to 100; two precise NonClean preloads are the
// most there may be, a third id is refused with -4003 while a repeat preload
// of an existing one is not (it answers 100 at once without reopening).
TEST_F(AudioBgmSourceTest, PreloadLimitAndProgress) {
  const std::string wav = MakeWav("preload.wav", 2.0, "sine 300-900 gain -6");
  ASSERT_FALSE(wav.empty());
  BgmPlayParams params = ParamsFor(wav);
  params.enable_seek_precisely = true;
  params.cache_clean_mode = static_cast<int32_t>(CacheCleanMode::kNonClean);
  auto is_100 = [](const BgmEvent& e) { return e.percent == 100; };
  EventRecorder first(1);
  EventRecorder second(2);
  EventRecorder third(3);
  RunOnMain([&] {
    service_->Preload(1, params);
    service_->Preload(2, params);
  });
  ASSERT_TRUE(first.WaitFor(kBgmEventPreloadProgress, nullptr, is_100));
  ASSERT_TRUE(second.WaitFor(kBgmEventPreloadProgress, nullptr, is_100));
  // Progress only climbs, and ends at 100.
  std::vector<int32_t> percents;
  for (const BgmEvent& event : first.events()) {
    if (event.id == kBgmEventPreloadProgress)
      percents.push_back(event.percent);
  }
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);

  RunOnMain([&] {
    service_->Preload(3, params);
    EXPECT_EQ(service_->source_count(), 2u);
    service_->Preload(1, params);
  });
  BgmEvent refused;
  ASSERT_TRUE(third.WaitFor(kBgmEventPreloadResult, &refused));
  EXPECT_EQ(refused.code, kBgmNumberOverLimit);
  EXPECT_EQ(refused.message, "Preload bgm count over max.");
  // The repeat reports 100 a second time.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<BgmEvent> events = first.events();
    return std::count_if(events.begin(), events.end(), [](const BgmEvent& e) {
             return e.id == kBgmEventPreloadProgress && e.percent == 100;
           }) == 2;
  }));
  RunOnMain([] {});
  for (const BgmEvent& event : first.events())
    EXPECT_NE(event.id, kBgmEventPreloadResult) << event.code;
}

// A decoder that opens once, then fails mid-stream as it is told, and
// refuses every reopen; it records when it was opened.
// What the test decoders share: a decoder of one track that opens, seeks and
// takes its settings without a word; each says what it decodes.
class TestDecoder : public MusicResourceDecoder {
 public:
  int32_t Open(const std::string&) override { return 0; }
  void Close() override {}
  bool Seek(int64_t) override { return true; }
  void SetOutputFormat(int32_t, int32_t) override {}
  void SetOpenTimeout(int32_t) override {}
  void SetCallback(MusicResourceDecoderCallback* callback) override { callback_ = callback; }
  bool SetTrackIndex(int32_t) override { return false; }
  int32_t GetTrackCount() override { return 1; }
  std::string GetTrackInfo(int32_t) override { return std::string(); }
  MusicResourceDecoderStatistics GetStatistics() override { return {}; }

 protected:
  MusicResourceDecoderCallback* callback_ = nullptr;
};

class ScriptedDecoder : public TestDecoder {
 public:
  struct Script {
    int64_t duration_ms = 60000;
    int32_t chunk_ms_before_error = 0;  // delivered in the call that fails
    std::mutex mutex;
    std::vector<Clock::time_point> opens;
  };
  explicit ScriptedDecoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  int32_t Open(const std::string&) override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    script_->opens.push_back(Clock::now());
    return script_->opens.size() == 1 ? 0 : 5;
  }
  void DecodeNext() override {
    if (!callback_)
      return;
    if (calls_++ > 0) {
      callback_->OnDecodeComplete();
      return;
    }
    if (script_->chunk_ms_before_error > 0) {
      const size_t bytes = static_cast<size_t>(script_->chunk_ms_before_error) * 192;
      auto chunk =
          std::shared_ptr<AudioFrame>(AudioFrame::AudioFramePcm(bytes, 48000, 2).release());
      std::vector<uint8_t> pcm(bytes, 1);
      chunk->SetData(pcm.data(), bytes);
      callback_->OnDecodedData(chunk);
    }
    callback_->OnDecodeError(kBgmDecodeFailed, "scripted failure");
  }
  int64_t GetDuration() override { return script_->duration_ms; }

 private:
  std::shared_ptr<Script> script_;
  int calls_ = 0;
};

class ProviderListener : public AudioBgmDataProviderListener {
 public:
  void OnDecodeProgress(const std::string&, int64_t position_ms, int64_t, int64_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    progress.push_back(position_ms);
    cv.notify_all();
  }
  void OnDecodeError(int32_t code, const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex);
    errors.push_back(code);
    error_message = message;
    error_time = Clock::now();
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> progress;
  std::vector<int32_t> errors;
  std::string error_message;
  Clock::time_point error_time;
};

// Mid-stream decode errors: a long non-precise file is reopened after 1 s,
// 3 s and 5 s and the error reported when the third reopen fails; a short
// file reports at once; an error with more than 20 ms still buffered is left
// to play out. The retry case is the one test here that waits real seconds
// (the provider's delays have no seam).
TEST(AudioBgmDataProviderRetryTest, DecodeErrorsAreRetriedAfterOneThreeAndFiveSeconds) {
  struct Case {
    const char* name;
    int64_t duration_ms;
    int32_t buffered_ms;
    size_t opens;  // decoder opens in all
    bool error;    // reported to the listener
  };
  const Case kCases[] = {
      {"short file", 20000, 0, 1, true},
      {"audio still buffered", 60000, 40, 1, false},
      {"long file", 60000, 0, 4, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedDecoder::Script>();
    script->duration_ms = c.duration_ms;
    script->chunk_ms_before_error = c.buffered_ms;
    AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(
        [script](const std::string& path, int32_t* error, int32_t) {
          auto decoder = std::make_unique<ScriptedDecoder>(script);
          *error = decoder->Open(path);
          return decoder;
        });
    auto listener = std::make_shared<ProviderListener>();
    std::shared_ptr<AudioBgmDataProviderByDecode> provider =
        AudioBgmDataProviderByDecode::Create(9);
    std::atomic<int32_t> open_code{1};
    RunOnMain([&] {
      provider->SetListener(listener);
      provider->Open("scripted.mp3", 0, 0, false,
                     base::BindOnce([](std::atomic<int32_t>* code, const std::string&,
                                       int32_t result, const std::string&) { code->store(result); },
                                    &open_code));
      provider->Start(10);
    });
    {
      std::unique_lock<std::mutex> hold(listener->mutex);
      ASSERT_TRUE(listener->cv.wait_for(hold, std::chrono::seconds(60), [&] {
        // Done: an error, or (when left to play out) the completion.
        return !listener->errors.empty() ||
               (!listener->progress.empty() && listener->progress.back() == c.duration_ms);
      }));
      EXPECT_EQ(listener->errors.size(), c.error ? 1u : 0u);
      if (c.error) {
        EXPECT_EQ(listener->errors[0], kBgmDecodeFailed);
        EXPECT_EQ(listener->error_message, "scripted failure");
      }
    }
    EXPECT_EQ(open_code.load(), 0);
    {
      std::lock_guard<std::mutex> hold(script->mutex);
      ASSERT_EQ(script->opens.size(), c.opens);
      // A delayed task never runs early; each wait is shorter than the next
      // delay, so the order 1, 3, 5 shows.
      const int64_t kDelaysMs[] = {1000, 3000, 5000};
      const int64_t kBelowMs[] = {3000, 5000, INT64_MAX};
      for (size_t i = 1; i < script->opens.size(); ++i) {
        const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                                script->opens[i] - script->opens[i - 1])
                                .count();
        EXPECT_GE(gap, kDelaysMs[i - 1]) << i;
        EXPECT_LT(gap, kBelowMs[i - 1]) << i;
      }
      if (c.error && c.opens > 1) {
        EXPECT_GE(listener->error_time, script->opens.back());
      }
    }
    EXPECT_EQ(provider->GetRetryCount(), static_cast<int32_t>(c.opens - 1));
    RunOnMain([&] { provider->Release(); });
    RunOnMain([] {});
    AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(nullptr);
  }
}

// A failed open is answered with the decoder's open code as the service maps
// it, and a text that shows the same code.
TEST(AudioBgmDataProviderOpenTest, FailedOpenTextShowsTheOpenCode) {
  struct Case {
    const char* name;
    int32_t open_code;
    const char* text;
  };
  const Case kCases[] = {
      {"no audio stream", kMusicDecoderErrorNoAudioStream,
       "ffmpeg_error_code:1381258232|Path:scripted.mp3"},
      {"not found", kMusicDecoderErrorFileNotFound, "ffmpeg_error_code:2|Path:scripted.mp3"},
      {"the decoder's own failure", kMusicDecoderErrorOpenFailed,
       "ffmpeg_error_code:-1|Path:scripted.mp3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(
        [code = c.open_code](const std::string&, int32_t* error, int32_t) {
          *error = code;
          return std::unique_ptr<MusicResourceDecoder>();
        });
    std::shared_ptr<AudioBgmDataProviderByDecode> provider =
        AudioBgmDataProviderByDecode::Create(10);
    struct Answer {
      int32_t code = 0;
      std::string text;
    };
    Answer answer;
    RunOnMain([&] {
      provider->Open(
          "scripted.mp3", 0, 0, false,
          base::BindOnce(
              [](Answer* out, const std::string&, int32_t code, const std::string& text) {
                out->code = code;
                out->text = text;
              },
              &answer));
    });
    // The answer arrives on the main queue: read there.
    ASSERT_TRUE(WaitUntil([&] {
      std::string seen;
      RunOnMain([&] { seen = answer.text; });
      return !seen.empty();
    }));
    EXPECT_EQ(answer.code, c.open_code);
    EXPECT_EQ(answer.text, c.text);
    RunOnMain([&] { provider->Release(); });
    RunOnMain([] {});
  }
  AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(nullptr);
}

// A decoder of a silent-format file of |duration_ms| that hands out chunks
// of |chunk_ms|, each byte set to the chunk's number (mod 256), and then
// reports the end.
class ChunkedDecoder : public TestDecoder {
 public:
  ChunkedDecoder(int64_t duration_ms, int64_t chunk_ms)
      : duration_ms_(duration_ms), chunk_ms_(chunk_ms) {}
  bool Seek(int64_t position_ms) override {
    next_ms_ = position_ms;
    return true;
  }
  void DecodeNext() override {
    if (!callback_)
      return;
    if (next_ms_ >= duration_ms_) {
      callback_->OnDecodeComplete();
      return;
    }
    const int64_t ms = std::min(chunk_ms_, duration_ms_ - next_ms_);
    const size_t bytes = static_cast<size_t>(ms) * 192;
    auto chunk = std::shared_ptr<AudioFrame>(AudioFrame::AudioFramePcm(bytes, 48000, 2).release());
    std::vector<uint8_t> pcm(bytes, static_cast<uint8_t>(next_ms_ / chunk_ms_));
    chunk->SetData(pcm.data(), bytes);
    next_ms_ += ms;
    callback_->OnDecodedData(chunk);
  }
  int64_t GetDuration() override { return duration_ms_; }

 private:
  const int64_t duration_ms_;
  const int64_t chunk_ms_;
  int64_t next_ms_ = 0;
};

// The ring is sized by the open it serves: a precise 120 s range gets the
// whole range plus a second (23,232,000 bytes) even on a new provider, is
// decoded to its end and read whole; a plain open after it gets the
// configured 31 s (5,952,000 bytes), and a precise one after that the large
// ring again.
TEST(AudioBgmDataProviderOpenTest, BufferIsSizedByThePreciseFlagOfTheOpenServed) {
  static constexpr int64_t kDurationMs = 120000;
  static constexpr int64_t kChunkMs = 1000;
  AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(
      [](const std::string&, int32_t* error, int32_t) {
        *error = 0;
        return std::make_unique<ChunkedDecoder>(kDurationMs, kChunkMs);
      });
  auto listener = std::make_shared<ProviderListener>();
  std::shared_ptr<AudioBgmDataProviderByDecode> provider = AudioBgmDataProviderByDecode::Create(11);
  // Opens (after a stop) with |precise| and waits for the answer.
  auto open = [&](bool precise) {
    std::atomic<int32_t> open_code{1};
    RunOnMain([&] {
      provider->SetListener(listener);
      provider->Stop();
      provider->Open("long.mp3", 0, 0, precise,
                     base::BindOnce([](std::atomic<int32_t>* code, const std::string&,
                                       int32_t result, const std::string&) { code->store(result); },
                                    &open_code));
    });
    EXPECT_TRUE(WaitUntil([&] { return open_code.load() != 1; }));
    EXPECT_EQ(open_code.load(), 0);
  };

  open(true);
  EXPECT_EQ(provider->buffer_capacity(), 23232000);
  RunOnMain([&] { provider->Start(1); });
  {
    // Decoding complete reports the duration.
    std::unique_lock<std::mutex> hold(listener->mutex);
    EXPECT_TRUE(listener->cv.wait_for(hold, std::chrono::seconds(30), [&] {
      return !listener->progress.empty() && listener->progress.back() == kDurationMs;
    }));
  }
  EXPECT_TRUE(provider->IsFullyCached());
  std::shared_ptr<AudioFrame> all = provider->ReadForward(static_cast<int32_t>(kDurationMs));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), static_cast<size_t>(kDurationMs) * 192);
  for (int64_t chunk = 0; chunk < kDurationMs / kChunkMs; ++chunk) {
    ASSERT_EQ(all->data()[chunk * kChunkMs * 192], static_cast<uint8_t>(chunk)) << chunk;
    ASSERT_EQ(all->data()[(chunk + 1) * kChunkMs * 192 - 1], static_cast<uint8_t>(chunk)) << chunk;
  }

  open(false);
  EXPECT_EQ(provider->buffer_capacity(), 5952000);
  open(true);
  EXPECT_EQ(provider->buffer_capacity(), 23232000);

  RunOnMain([&] { provider->Release(); });
  RunOnMain([] {});
  AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(nullptr);
}

// Music over 30 s is equalized however its playback began: started at once,
// or preloaded and then started on the preload's open.
TEST(AudioBgmSourceEqualizerTest, LongMusicIsEqualizedAfterAPreloadToo) {
  AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(
      [](const std::string&, int32_t* error, int32_t) {
        *error = 0;
        return std::make_unique<ChunkedDecoder>(40000, 1000);
      });
  BgmPlayParams params;
  params.path = "long.mp3";
  for (const bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "preloaded, then started" : "started");
    logger_test::HilogLines lines;
    std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kBgmSourcePlayout, "bgm");
    std::shared_ptr<AudioBgmSource> source;
    RunOnMain([&] {
      source = AudioBgmSource::Create(1, {}, std::make_shared<AudioBgmVolumeEqualizer>(), nullptr,
                                      params, nullptr);
      source->SetPlayoutTrack(track);
      if (preload)
        source->Preload(params);
    });
    if (preload) {
      ASSERT_TRUE(WaitUntil([&] { return source->load_state() == BgmLoadState::kLoaded; }));
    }
    RunOnMain([&] { source->Start(params); });
    // The read asks the source for the frame, which it equalizes on the way.
    ASSERT_TRUE(WaitUntil([&] { return track->ReadFrame(20) != nullptr; }));
    EXPECT_EQ(lines.TextsWith("create dsp handle.").size(), 1u);
    RunOnMain([&] {
      source->Destroy();
      source.reset();
    });
  }
  RunOnMain([] {});
  AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(nullptr);
}

// A start served from the PCM cache learns its open's result on a later turn
// of the main queue, once the start has set the playback going: an open that
// fails (a range past the end of the cached 1.5 s) leaves the source stopped.
// Calls in odd states: the speed rate is held to [0.5, 2.0]; a pause before
// playing warns and leaves a preloaded source ready; a start issued while the
// previous start's open is pending gets that open's failure reported with
// its own code, and the failure does not stop the newer start.
TEST_F(AudioBgmSourceTest, CallsInOddStatesKeepTheirState) {
  const std::string wav = MakeWav("odd.wav", 1.5, "sine 440 gain -6");
  ASSERT_FALSE(wav.empty());
  logger_test::HilogLines lines;
  const BgmPlayParams params = ParamsFor(wav);
  std::shared_ptr<AudioBgmSource> source;
  RunOnMain([&] {
    source = AudioBgmSource::Create(1, {}, nullptr, nullptr, params, nullptr);
    const struct {
      float asked;
      float stored;
    } kRates[] = {{3.0f, 2.0f}, {0.1f, 0.5f}, {1.25f, 1.25f}};
    for (const auto& rate : kRates) {
      source->SetSpeedRate(rate.asked);
      EXPECT_EQ(source->speed_rate(), rate.stored) << rate.asked;
    }
    source->Preload(params);
    source->Pause();
    EXPECT_EQ(source->state(), BgmSourceState::kReady);
  });
  EXPECT_EQ(lines.TextsWith("Failed to pause. The current state is not kPlaying.").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return source->load_state() == BgmLoadState::kLoaded; }));
  EXPECT_EQ(source->state(), BgmSourceState::kReady);

  BgmPlayParams past_the_end = params;
  past_the_end.start_time_ms = 10000;
  RunOnMain([&] {
    source->Start(past_the_end);
    source->Start(params);  // the first start's open has not answered yet
  });
  ASSERT_TRUE(WaitUntil([&] { return lines.TextsWith("Play start.").size() >= 2; }));
  RunOnMain([] {});
  const std::vector<std::string> starts = lines.TextsWith("Play start.");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find("Play range invalid  code= " + BgmErrorCodeToString(kBgmOpenFailed)),
            std::string::npos)
      << starts[0];
  EXPECT_NE(starts[1].find("code= " + BgmErrorCodeToString(kBgmOk)), std::string::npos)
      << starts[1];
  EXPECT_EQ(source->state(), BgmSourceState::kPlaying);
  EXPECT_EQ(source->load_state(), BgmLoadState::kLoaded);
  RunOnMain([&] {
    source->Destroy();
    source.reset();
  });
}

// Only the playout track's own requests draw audio, even with audio ready;
// the first frame is logged once, whatever follows it.
TEST_F(AudioBgmSourceTest, OnlyThePlayoutTrackDrivesTheSource) {
  const std::string wav = MakeWav("driver.wav", 1.5, "sine 440 gain -6");
  ASSERT_FALSE(wav.empty());
  logger_test::HilogLines lines;
  const BgmPlayParams params = ParamsFor(wav);
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kBgmSourcePlayout, "bgm1");
  std::shared_ptr<AudioBgmSource> source;
  RunOnMain([&] {
    source = AudioBgmSource::Create(1, {}, nullptr, nullptr, params, nullptr);
    source->SetPlayoutTrack(track);
    source->Start(params);
  });
  const std::string own_id = track->GetSharedHandle()->GetId();
  // Requests of the playout track until |ms| are in it (decoding runs ahead
  // in its own time; a request finding nothing ready adds nothing).
  const auto request_until = [&](int32_t ms) {
    return WaitUntil([&] {
      if (track->GetCachedMs() < ms)
        source->OnTrackDataRequested(own_id, 20);
      return track->GetCachedMs() >= ms;
    });
  };
  ASSERT_TRUE(request_until(100));
  EXPECT_EQ(track->GetCachedMs(), 100);
  for (int i = 0; i < 5; ++i)
    source->OnTrackDataRequested("another track", 20);
  EXPECT_EQ(track->GetCachedMs(), 100);
  ASSERT_TRUE(request_until(200));
  EXPECT_EQ(track->GetCachedMs(), 200);
  RunOnMain([] {});
  EXPECT_EQ(lines.TextsWith("Play first frame. load_time=").size(), 1u);
  RunOnMain([&] {
    source->Destroy();
    source.reset();
  });
}

TEST(AudioBgmSourceCachedStartTest, AFailedOpenLeavesTheSourceStopped) {
  struct Case {
    const char* name;
    int64_t start_ms;
    const char* state;
    BgmLoadState load_state;
  };
  const Case kCases[] = {
      {"range inside the file", 500, "kPlaying", BgmLoadState::kLoaded},
      {"range past the end", 10000, "kStopped", BgmLoadState::kLoadFailed},
  };
  auto cache = std::make_shared<AudioBgmPcmCache>();
  const std::string path = "cached.wav";
  cache->Put(path, std::make_shared<base::ByteBuffer>(1500 * kBgmBytesPerMs));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BgmPlayParams params;
    params.path = path;
    params.start_time_ms = c.start_ms;
    std::shared_ptr<AudioBgmSource> source;
    RunOnMain([&] {
      source = AudioBgmSource::Create(1, {}, nullptr, cache, params, nullptr);
      source->Start(params);
    });
    RunOnMain([] {});  // after the open's result
    EXPECT_STREQ(BgmSourceStateToString(static_cast<int32_t>(source->state())), c.state);
    EXPECT_EQ(source->load_state(), c.load_state);
    RunOnMain([&] {
      source->Destroy();
      source.reset();
    });
  }
}

// A decoder that hands out its chunks only as the test releases them (and
// its end once asked to), so that a request finds audio ready, none yet, or
// the end, as the test decides. |delivered| counts the chunks the provider
// has taken in (its buffer holds them once the count moves).
class GatedDecoder : public TestDecoder {
 public:
  struct Gate {
    int64_t duration_ms = 0;
    int64_t chunk_ms = 0;
    std::atomic<int32_t> released{0};
    std::atomic<int32_t> delivered{0};
    std::atomic<bool> release_end{false};
    std::atomic<bool> ended{false};
  };
  explicit GatedDecoder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  void DecodeNext() override {
    if (!callback_)
      return;
    const int32_t next = gate_->delivered.load();
    if (next < gate_->released.load()) {
      const size_t bytes = static_cast<size_t>(gate_->chunk_ms) * kBgmBytesPerMs;
      auto chunk =
          std::shared_ptr<AudioFrame>(AudioFrame::AudioFramePcm(bytes, 48000, 2).release());
      std::vector<uint8_t> pcm(bytes, 7);
      chunk->SetData(pcm.data(), bytes);
      callback_->OnDecodedData(chunk);
      gate_->delivered.store(next + 1);
    } else if (gate_->release_end.load() && !gate_->ended.load()) {
      callback_->OnDecodeComplete();
      gate_->ended.store(true);
    }
  }
  int64_t GetDuration() override { return gate_->duration_ms; }

 private:
  std::shared_ptr<GatedDecoder::Gate> gate_;
};

class ProgressListener : public AudioBgmSourceListener {
 public:
  void OnPlayStart(const BgmStartResult&) override {}
  void OnPlayProgress(int64_t, int64_t position_ms, int64_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    positions_.push_back(position_ms);
  }
  void OnPlayEnd(int64_t, int32_t code, const std::string&, const BgmProgress& progress) override {
    std::lock_guard<std::mutex> hold(mutex_);
    end_code_ = code;
    end_progress_ = progress;
    ended_ = true;
  }
  void OnLoopRemain(int64_t, int64_t) override {}
  void OnPreloadProgress(int64_t, int32_t) override {}
  void OnPreloadResult(int64_t, int32_t, const std::string&) override {}

  std::vector<int64_t> positions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return positions_;
  }
  bool ended(int32_t* code, BgmProgress* progress) {
    std::lock_guard<std::mutex> hold(mutex_);
    *code = end_code_;
    *progress = end_progress_;
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> positions_;
  bool ended_ = false;
  int32_t end_code_ = -1;
  BgmProgress end_progress_;
};

// A source on a gated decoder and a fake clock, with a playout track and a
// publish track that nobody reads (so the end waits for the clock's 1 s).
// The test is the playout thread: it makes the requests itself.
class GatedSourceTest : public testing::Test {
 protected:
  static constexpr int64_t kChunkMs = 100;

  void SetUp() override {
    gate_->duration_ms = 2 * kChunkMs;
    gate_->chunk_ms = kChunkMs;
    std::shared_ptr<GatedDecoder::Gate> gate = gate_;
    AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(
        [gate](const std::string&, int32_t* error, int32_t) {
          *error = 0;
          return std::make_unique<GatedDecoder>(gate);
        });
    BgmPlayParams params;
    params.path = "gated.mp3";
    RunOnMain([&] {
      source_ = AudioBgmSource::Create(1, listener_, nullptr, nullptr, params, nullptr, &clock_);
      source_->SetPlayoutTrack(playout_);
      source_->SetPublishTrack(publish_);
      source_->Start(params);
    });
    ASSERT_TRUE(WaitUntil([&] { return source_->load_state() == BgmLoadState::kLoaded; }));
  }
  void TearDown() override {
    RunOnMain([&] {
      source_->Destroy();
      source_.reset();
    });
    RunOnMain([] {});
    AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(nullptr);
  }

  // Lets the decoder hand out its next chunk and waits until the provider
  // holds it; with |end|, the decoder's end follows.
  void ReleaseChunk(bool end = false) {
    const int32_t count = gate_->released.fetch_add(1) + 1;
    ASSERT_TRUE(WaitUntil([&] { return gate_->delivered.load() == count; }));
    if (end) {
      gate_->release_end.store(true);
      ASSERT_TRUE(WaitUntil([&] { return gate_->ended.load(); }));
    }
  }
  // |count| requests of 20 ms; answers the ms they put into the playout
  // track.
  int32_t Request(int count) {
    const int32_t before = playout_->GetCachedMs();
    const std::string id = playout_->GetSharedHandle()->GetId();
    for (int i = 0; i < count; ++i)
      source_->OnTrackDataRequested(id, 20);
    return playout_->GetCachedMs() - before;
  }

  audio_test::FakeTickClock clock_;
  std::shared_ptr<GatedDecoder::Gate> gate_ = std::make_shared<GatedDecoder::Gate>();
  std::shared_ptr<ProgressListener> listener_ = std::make_shared<ProgressListener>();
  std::shared_ptr<AudioTrack> playout_ =
      CreateAudioTrack(AudioTrackType::kBgmSourcePlayout, "bgm1");
  std::shared_ptr<AudioTrack> publish_ =
      CreateAudioTrack(AudioTrackType::kBgmSourcePublish, "pub1");
  std::shared_ptr<AudioBgmSource> source_;
};

// Requests that find no audio while the end is still ahead add their ms to
// the blocked time, before the first frame and in the middle; those at the
// end add nothing. The end statistics give the blocked time less the load
// time (at most 200 ms).
TEST_F(GatedSourceTest, BlockedTimeCountsOnlyBeforeTheEnd) {
  EXPECT_EQ(Request(3), 0);  // 60 ms blocked: nothing decoded yet
  ReleaseChunk();
  clock_.AdvanceMs(50);  // the first frame comes 50 ms after the open
  EXPECT_EQ(Request(5), 100);
  EXPECT_EQ(Request(1), 0);  // 20 ms blocked: the next chunk is not there
  ReleaseChunk(/*end=*/true);
  EXPECT_EQ(Request(5), 100);
  EXPECT_EQ(Request(2), 0);  // at the end: not blocked
  clock_.AdvanceMs(1000);    // the undrained publish track's wait is over
  EXPECT_EQ(Request(1), 0);

  int32_t code = -1;
  BgmProgress progress;
  ASSERT_TRUE(WaitUntil([&] { return listener_->ended(&code, &progress); }));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(progress.load_time_ms, 50);
  EXPECT_EQ(progress.requested_ms, 17 * 20);
  EXPECT_EQ(progress.block_duration_ms, 60 + 20 - 50);
}

// Progress goes out at most once per progress interval of the source's
// clock, and a position already reported is not reported again.
TEST_F(GatedSourceTest, ProgressFollowsTheIntervalAndNeverRepeatsAPosition) {
  const int64_t interval_ms = GetBgmProgressIntervalMs();
  ReleaseChunk();
  ReleaseChunk();             // 200 ms, the end not yet known
  EXPECT_EQ(Request(1), 20);  // reported: 20
  EXPECT_EQ(Request(4), 80);  // within the interval
  clock_.AdvanceMs(interval_ms - 1);
  EXPECT_EQ(Request(1), 20);
  clock_.AdvanceMs(1);
  EXPECT_EQ(Request(1), 20);  // reported: 140
  EXPECT_EQ(Request(4), 60);  // within the interval; the chunk is played out
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(interval_ms);
    EXPECT_EQ(Request(1), 0);  // due, at 200 each time: reported once
  }
  ASSERT_TRUE(WaitUntil([&] { return listener_->positions().size() >= 3; }));
  RunOnMain([] {});
  RunOnMain([] {});
  EXPECT_EQ(listener_->positions(), (std::vector<int64_t>{20, 140, 200}));
}

}  // namespace
}  // namespace mirava
