// The background-music service end to end: files made at test time with sox
// and ffmpeg, played through sources whose playout track the test reads
// itself (the reader drives the playback), with events observed as the
// denoise player observes them.
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"
#include "base/bind.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "tests/audio/engine2/bgm_service/bgm_test_support.h"
#include "tests/support/command_output.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

using bgm_test::EventRecorder;
using bgm_test::RunOnMain;
using bgm_test::TrackReader;

using test_support::RunCommand;
using test_support::TempFolder;
using test_support::WaitUntil;

// Makes |path| with |command| (sox or ffmpeg); fails the test when it did not.
void MakeFile(const std::string& command, const std::string& path) {
  int exit_code = -1;
  RunCommand(command + " 2>/dev/null", "", &exit_code);
  ASSERT_EQ(exit_code, 0) << command;
  ASSERT_TRUE(std::ifstream(path).good()) << path;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class AudioBgmServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    service_ = CreateAudioBgmService();
    RunOnMain([this] {
      service_->Initialize();
      // 100 leaves the samples as decoded.
      service_->SetGlobalVolume(100);
    });
  }
  void TearDown() override {
    RunOnMain([this] {
      for (int64_t id = 1; id <= 20; ++id)
        service_->Destroy(id);
    });
    RunOnMain([] {});
    service_.reset();
  }

  // A 48 kHz stereo sweep of |seconds|.
  std::string MakeWav(const std::string& name, double seconds) {
    const std::string path = folder_.path() + "/" + name;
    MakeFile("sox -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) +
                 " sine 200-4000 sine 300-900 gain -3",
             path);
    return path;
  }

  std::shared_ptr<AudioTrack> PlayoutTrack(int64_t id) {
    std::shared_ptr<AudioTrack> track =
        CreateAudioTrack(AudioTrackType::kBgmSourcePlayout, "bgm" + std::to_string(id));
    RunOnMain([&] { service_->SetPlayoutTrack(id, track); });
    return track;
  }

  // Starts |path| on |id| and reads it to its end; answers the bytes played.
  std::vector<uint8_t> PlayToEnd(int64_t id,
                                 const BgmPlayParams& params,
                                 EventRecorder* events,
                                 std::function<void()> after_start = nullptr) {
    std::shared_ptr<AudioTrack> track = PlayoutTrack(id);
    RunOnMain([&] {
      service_->Start(id, params);
      if (after_start)
        after_start();
    });
    TrackReader reader(track);
    BgmEvent end;
    EXPECT_TRUE(events->WaitFor(kBgmEventPlayEnd, &end));
    reader.Join();
    EXPECT_EQ(end.code, 0) << end.message;
    return reader.bytes();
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

TEST(SeekablePcmBufferTest, RingKeepsOffsetsAcrossWrapsSeeksAndGrowth) {
  SeekablePcmBuffer buffer;
  buffer.Reset(1000);
  buffer.Grow(8);
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(buffer.Write(bytes.data(), 6));
  EXPECT_FALSE(buffer.Write(bytes.data(), 3));  // 2 free
  uint8_t out[6] = {};
  ASSERT_TRUE(buffer.ReadBytes(out, 4));
  EXPECT_EQ(out[3], 4);
  ASSERT_TRUE(buffer.Write(bytes.data(), 6));  // wraps; head moves to 1004
  EXPECT_EQ(buffer.GetHead(), 1004);
  ASSERT_TRUE(buffer.ReadBytes(out, 6));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{5, 6, 1, 2, 3, 4}));
  // Backward: the bytes just before the read offset.
  ASSERT_TRUE(buffer.ReadBytesBackward(out, 2));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(buffer.GetRead(), 1008);
  // Inside, beyond and before the held range.
  EXPECT_EQ(buffer.Seek(1005), 0);
  EXPECT_EQ(buffer.Seek(1020), 8);
  EXPECT_EQ(buffer.Seek(900), -104);
  EXPECT_EQ(buffer.GetReadableForward(), 0);
  // Growing keeps what is held.
  ASSERT_TRUE(buffer.Write(bytes.data(), 6));
  buffer.Grow(64);
  ASSERT_TRUE(buffer.ReadBytes(out, 6));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), bytes);
}

TEST(AudioBgmPcmCacheTest, HoldsTenPathsAndEvictsTheLeastRecent) {
  AudioBgmPcmCache cache;
  for (int i = 0; i < 10; ++i)
    cache.Put("p" + std::to_string(i), std::make_shared<base::ByteBuffer>(4));
  ASSERT_TRUE(cache.Get("p0"));  // now the most recent
  cache.Put("p10", std::make_shared<base::ByteBuffer>(4));
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_TRUE(cache.Get("p0"));
  EXPECT_FALSE(cache.Get("p1"));
  // A removed path answers like one never cached until it is put again.
  cache.Remove("p5");
  EXPECT_FALSE(cache.Get("p5"));
  cache.Put("p5", std::make_shared<base::ByteBuffer>(8));
  ASSERT_TRUE(cache.Get("p5"));
  EXPECT_EQ(cache.Get("p5")->size(), 8u);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.Get("p0"));
}

TEST_F(AudioBgmServiceTest, SettingsBeforeASourceAndCommandsWithoutOne) {
  EventRecorder events(7);
  RunOnMain([this] {
    service_->SetPlayoutVolume(7, 30);
    service_->SetGlobalVolume(80);  // overwrites the pending 30
    service_->SetProgressCallbackInterval(50);
    EXPECT_EQ(GetBgmProgressIntervalMs(), 100);
    service_->SetProgressCallbackInterval(5000);
    EXPECT_EQ(GetBgmProgressIntervalMs(), 1000);
    service_->SetProgressCallbackInterval(300);
    EXPECT_EQ(service_->GetTrackCount(7), -1);
    EXPECT_EQ(service_->GetDuration(7), 0);
    service_->Stop(7);  // no source: no event 7
    // A publish track is refused as the playout track.
    service_->SetPlayoutTrack(7, CreateAudioTrack(AudioTrackType::kBgmSourcePublish, "pub"));
    service_->Start(7, ParamsFor(folder_.path() + "/missing.mp3"));
    EXPECT_EQ(service_->source_count(), 1u);
    service_->Seek(7, -20, 0);
  });
  BgmEvent seek;
  ASSERT_TRUE(events.WaitFor(kBgmEventSeek, &seek));
  EXPECT_EQ(seek.position_ms, -20);
  for (const BgmEvent& event : events.events())
    EXPECT_NE(event.id, kBgmEventStop);
}

// Loudness equalisation needs the DSP of version 2 in use: the 3A mode that
// the capture preprocessor publishes (I/O slot 7), the configured version
// only while none is published. Custom 3A (mode 0) turns it off whatever
// the configuration says.
TEST_F(AudioBgmServiceTest, EqualizationFollowsThePublished3AMode) {
  const std::string& version_key = GetAudioCommonConfigKeys()[kDspVersionKey];
  const std::string& strategy_key = GetAudioCommonConfigKeys()[kSmart3aStrategyFlagKey];
  ConfigCenter::GetInstance()->SetInt(strategy_key, 0x20, 0, std::nullopt);
  struct Case {
    const char* name;
    std::optional<int32_t> three_a_mode;  // none: not published
    int32_t configured_version;
    bool equalize;
  };
  const Case kCases[] = {
      {"custom 3A", 0, 2, false},
      {"DSP version 2 in use", 2, 1, true},
      {"DSP version 1 in use", 1, 2, false},
      {"nothing published", std::nullopt, 2, true},
      {"nothing published, version 1", std::nullopt, 1, false},
  };
  int64_t id = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigCenter::GetInstance()->SetInt(version_key, c.configured_version, 0, std::nullopt);
    if (c.three_a_mode)
      GetAudioIOProperties()->three_a_mode.Set(*c.three_a_mode);
    else
      GetAudioIOProperties()->three_a_mode.Reset();
    RunOnMain([&] {
      service_->Start(id, ParamsFor(folder_.path() + "/missing.mp3"));
      EXPECT_EQ(service_->volume_equalizer_enabled(), c.equalize);
    });
    ++id;
  }
  GetAudioIOProperties()->three_a_mode.Reset();
  ConfigCenter::GetInstance()->Remove(version_key, 0);
  ConfigCenter::GetInstance()->Remove(strategy_key, 0);
}

TEST_F(AudioBgmServiceTest, StartLimitRefusesTheThirteenthPlayback) {
  EventRecorder events(13);
  RunOnMain([this] {
    for (int64_t id = 1; id <= 12; ++id)
      service_->Start(id, ParamsFor(folder_.path() + "/missing.mp3"));
    service_->Start(13, ParamsFor(folder_.path() + "/missing.mp3"));
    EXPECT_EQ(service_->source_count(), 12u);
  });
  BgmEvent start;
  ASSERT_TRUE(events.WaitFor(kBgmEventPlayStart, &start));
  EXPECT_EQ(start.code, kBgmPlayCountOverLimit);
  EXPECT_EQ(start.message, "Play BGM count over max.");
}

// Files that cannot be played reach the caller as event 0 with the code of
// what went wrong, or (a stream that breaks off after opening) as event 3.
TEST_F(AudioBgmServiceTest, BrokenFilesGiveTheirCodes) {
  const std::string good = MakeWav("good.wav", 2.0);
  ASSERT_FALSE(good.empty());
  const std::string mp3_path = folder_.path() + "/good.mp3";
  MakeFile("ffmpeg -y -i " + good + " -c:a libmp3lame -b:a 128k " + mp3_path, mp3_path);
  const std::vector<uint8_t> mp3 = ReadBytes(mp3_path);
  {
    std::ofstream truncated(folder_.path() + "/truncated.mp3", std::ios::binary);
    truncated.write(reinterpret_cast<const char*>(mp3.data()), 300);
  }
  for (const char* name : {"notes.txt", "notes"}) {
    std::ofstream text(folder_.path() + "/" + name);
    text << "not music at all\n";
  }
  {
    std::ofstream junk(folder_.path() + "/junk.mp3", std::ios::binary);
    std::mt19937 random(7);
    for (int i = 0; i < 4096; ++i)
      junk.put(static_cast<char>(random()));
  }
  struct Case {
    const char* name;
    std::vector<int32_t> codes;  // any of these
  };
  const Case kCases[] = {
      {"missing.mp3", {kBgmFileNotFound}},
      {"notes.txt", {kBgmUnsupportedFormat}},
      // A file that is there, without any extension.
      {"notes", {kBgmUnsupportedFormat}},
      {"junk.mp3", {kBgmOpenFailed, kBgmNoAudioStream}},
      {"truncated.mp3", {kBgmOpenFailed, kBgmNoAudioStream, kBgmDecodeFailed}},
  };
  int64_t id = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EventRecorder events(id);
    std::shared_ptr<AudioTrack> track = PlayoutTrack(id);
    RunOnMain([&] { service_->Start(id, ParamsFor(folder_.path() + "/" + c.name)); });
    TrackReader reader(track);
    BgmEvent start;
    ASSERT_TRUE(events.WaitFor(kBgmEventPlayStart, &start));
    int32_t code = start.code;
    if (code == 0) {
      // Opened: the stream must then end with an error rather than play.
      BgmEvent end;
      ASSERT_TRUE(events.WaitFor(kBgmEventPlayEnd, &end));
      code = end.code;
    }
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
    ++id;
  }
}

TEST_F(AudioBgmServiceTest, SeekToTenSecondsMatchesSoxTrim) {
  const std::string wav = MakeWav("sweep.wav", 13.0);
  const std::string trimmed = folder_.path() + "/trimmed.raw";
  MakeFile("sox " + wav + " -t raw " + trimmed + " trim 10", trimmed);
  const std::vector<uint8_t> expected = ReadBytes(trimmed);
  ASSERT_EQ(expected.size(), 3u * 192000);

  EventRecorder events(1);
  const std::vector<uint8_t> played =
      PlayToEnd(1, ParamsFor(wav), &events, [this] { service_->Seek(1, 10000, 0); });
  // The last partial 20 ms are not played.
  ASSERT_GE(played.size(), expected.size() - 3840);
  ASSERT_LE(played.size(), expected.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));
}

TEST_F(AudioBgmServiceTest, LoopCountTwoPlaysThreeTimes) {
  const std::string wav = MakeWav("loop.wav", 1.0);
  EventRecorder events(2);
  BgmPlayParams params = ParamsFor(wav);
  params.loop_count = 2;
  const std::vector<uint8_t> played = PlayToEnd(2, params, &events);
  std::vector<int64_t> remaining;
  for (const BgmEvent& event : events.events()) {
    if (event.id == kBgmEventLoopRemain)
      remaining.push_back(event.remaining);
  }
  EXPECT_EQ(remaining, (std::vector<int64_t>{1, 0}));
  // Each pass plays the second less at most its last partial 20 ms frame.
  EXPECT_GE(played.size(), 3u * (192000 - 3840));
  EXPECT_LE(played.size(), 3u * 192000);
  const std::vector<uint8_t> file = ReadBytes(wav);
  const std::vector<uint8_t> pcm(file.end() - 192000, file.end());
  EXPECT_TRUE(std::equal(played.begin(), played.begin() + 96000, pcm.begin()));
}

TEST_F(AudioBgmServiceTest, TempoTwoHalvesTheDuration) {
  const std::string wav = MakeWav("tempo.wav", 4.0);
  EventRecorder events(3);
  const std::vector<uint8_t> played =
      PlayToEnd(3, ParamsFor(wav), &events, [this] { service_->SetSpeedRate(3, 2.0f); });
  const double seconds = static_cast<double>(played.size()) / 192000.0;
  EXPECT_NEAR(seconds, 2.0, 0.1);
}

// Lets the decoding provider's ticks run only as the reader grants them, so
// that a test speaker keeps an exact pace in ticks whatever the machine's
// load: each DecodeNext (one tick of the provider) waits for a grant.
class TickGate {
 public:
  // Reader side: grants |ticks| more and waits until they have run, or
  // decoding ended (then no tick comes any more). False after |timeout|,
  // which only guards against a hang.
  bool RunTicks(int ticks, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(mutex_);
    granted_ += ticks;
    changed_.notify_all();
    return changed_.wait_for(hold, timeout, [&] { return ran_ >= granted_ || ended_; });
  }
  bool ended() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ended_;
  }
  // Every tick runs from now on (before the provider is stopped).
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Decoder side, on the provider's queue.
  void BeforeTick() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return open_ || granted_ > ran_; });
  }
  void AfterTick() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++ran_;
    changed_.notify_all();
  }
  void OnEnded() {
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t granted_ = 0;
  int64_t ran_ = 0;
  bool ended_ = false;
  bool open_ = false;
};

// The real decoder, its DecodeNext held by a TickGate.
class GatedDecoder : public MusicResourceDecoder, public MusicResourceDecoderCallback {
 public:
  GatedDecoder(std::unique_ptr<MusicResourceDecoder> decoder, std::shared_ptr<TickGate> gate)
      : decoder_(std::move(decoder)), gate_(std::move(gate)) {}

  int32_t Open(const std::string& path) override { return decoder_->Open(path); }
  void Close() override { decoder_->Close(); }
  bool Seek(int64_t position_ms) override { return decoder_->Seek(position_ms); }
  void SetOutputFormat(int32_t rate, int32_t channels) override {
    decoder_->SetOutputFormat(rate, channels);
  }
  void SetOpenTimeout(int32_t timeout_us) override { decoder_->SetOpenTimeout(timeout_us); }
  void SetCallback(MusicResourceDecoderCallback* callback) override {
    callback_ = callback;
    decoder_->SetCallback(callback ? this : nullptr);
  }
  bool SetTrackIndex(int32_t index) override { return decoder_->SetTrackIndex(index); }
  void DecodeNext() override {
    gate_->BeforeTick();
    decoder_->DecodeNext();
    gate_->AfterTick();
  }
  int64_t GetDuration() override { return decoder_->GetDuration(); }
  int32_t GetTrackCount() override { return decoder_->GetTrackCount(); }
  std::string GetTrackInfo(int32_t index) override { return decoder_->GetTrackInfo(index); }
  MusicResourceDecoderStatistics GetStatistics() override { return decoder_->GetStatistics(); }

  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    if (callback_)
      callback_->OnDecodedData(std::move(frame));
  }
  void OnDecodeError(int32_t code, const std::string& message) override {
    if (callback_)
      callback_->OnDecodeError(code, message);
    gate_->OnEnded();
  }
  void OnDecodeComplete() override {
    if (callback_)
      callback_->OnDecodeComplete();
    gate_->OnEnded();
  }

 private:
  std::unique_ptr<MusicResourceDecoder> decoder_;
  std::shared_ptr<TickGate> gate_;
  MusicResourceDecoderCallback* callback_ = nullptr;
};

// Codec frames shorter than the provider's 10 ms tick: a 3 s tone plays
// whole and without a gap, each format at the file's own length, while the
// speaker takes one 20 ms frame per tick, twice the real pace (as on a
// device whose ticks come twice as late as asked). A gap is a read that
// found nothing after the first frame and before decoding ended. The
// length is what ffmpeg's own command decodes, made whole 20 ms frames (the
// source completes the last one with silence): 144,000 frames but for the
// m4a file, whose last AAC frame plays 384 samples of encoder padding.
TEST_F(AudioBgmServiceTest, ShortCodecFramesKeepAheadOfTheSpeaker) {
  const std::string tone = folder_.path() + "/tone.wav";
  MakeFile("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 3 sine 440 gain -6", tone);
  struct Case {
    const char* name;
    const char* command;  // %s: the tone, then the file to make
  };
  const Case kCases[] = {
      {"opus20.opus", "opusenc --quiet --framesize 20 %s %s"},
      {"opus10.opus", "opusenc --quiet --framesize 10 %s %s"},
      {"opus5.opus", "opusenc --quiet --framesize 5 %s %s"},
      {"opus2.5.opus", "opusenc --quiet --framesize 2.5 %s %s"},
      {"blocks256.flac", "ffmpeg -y -i %s -c:a flac -frame_size 256 %s"},
      {"tone.flac", "ffmpeg -y -i %s -c:a flac %s"},
      {"tone.wav", ""},
      {"tone.mp3", "ffmpeg -y -i %s -c:a libmp3lame -b:a 128k %s"},
      {"tone.m4a", "ffmpeg -y -i %s -c:a aac -b:a 128k %s"},
  };
  constexpr int kTicksPerFrame = 1;
  constexpr size_t kTrackFrame = 960;  // 20 ms
  auto gate = std::make_shared<TickGate>();
  AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(
      [&gate](const std::string& path, int32_t* error, int32_t timeout_us) {
        std::unique_ptr<MusicResourceDecoder> decoder =
            CreateMusicResourceDecoder(path, error, timeout_us);
        if (!decoder)
          return decoder;
        return std::unique_ptr<MusicResourceDecoder>(
            std::make_unique<GatedDecoder>(std::move(decoder), gate));
      });
  // Also when a case fails: the provider's queue is let go and later tests
  // get the real decoder.
  struct Restore {
    std::shared_ptr<TickGate>* gate;
    ~Restore() {
      (*gate)->Open();
      AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(nullptr);
    }
  } restore{&gate};
  int64_t id = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.path() + "/" + c.name;
    if (*c.command) {
      char command[1024];
      snprintf(command, sizeof(command), c.command, tone.c_str(), path.c_str());
      MakeFile(command, path);
    }
    int exit_code = -1;
    const size_t decoded =
        RunCommand("ffmpeg -v error -i " + path + " -f s16le -ac 2 -ar 48000 -", "", &exit_code)
            .size() /
        4;
    ASSERT_EQ(exit_code, 0);
    ASSERT_NEAR(static_cast<double>(decoded), 144000.0, 960.0);
    gate = std::make_shared<TickGate>();
    EventRecorder events(id);
    std::shared_ptr<AudioTrack> track = PlayoutTrack(id);
    RunOnMain([&] { service_->Start(id, ParamsFor(path)); });
    BgmEvent start;
    ASSERT_TRUE(events.WaitFor(kBgmEventPlayStart, &start));
    ASSERT_EQ(start.code, 0) << start.message;

    size_t frames = 0;
    int gaps = 0;
    int leading_reads = 0;
    while (true) {
      ASSERT_TRUE(gate->RunTicks(kTicksPerFrame));
      const bool ended = gate->ended();
      std::shared_ptr<AudioFrame> frame = track->ReadFrame(20);
      if (frame) {
        frames += frame->size() / 4;
        continue;
      }
      if (ended)
        break;
      if (frames == 0) {
        ASSERT_LT(++leading_reads, 100) << "nothing decoded";
        continue;
      }
      ++gaps;
    }
    gate->Open();
    RunOnMain([&] {
      service_->Stop(id);
      service_->Destroy(id);
    });
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(frames, (decoded + kTrackFrame - 1) / kTrackFrame * kTrackFrame);
    ++id;
  }
}

// A Python https server on 127.0.0.1 with a certificate made now; the decoder
// trusts its CA through the configured bundle.
constexpr char kHttpsFileServer[] = R"(
import http.server, os, ssl, sys
os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

TEST_F(AudioBgmServiceTest, HttpAndHttpsUrlsPlayFromALocalServer) {
  const std::string wav = MakeWav("remote.wav", 1.0);
  test_support::TestCa ca(folder_.path(), "bgm");
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca.IssueServerCertificate("IP:127.0.0.1"));
  ConfigCenter::GetInstance()->Set("com.mirava.audio.bgm.ca.bundle", ca.ca_path(), 2, std::nullopt);
  test_support::PythonPeer http(kHttpsFileServer, {folder_.path()});
  test_support::PythonPeer https(kHttpsFileServer,
                                 {folder_.path(), ca.server_cert_path(), ca.server_key_path()});
  ASSERT_NE(http.port(), 0);
  ASSERT_NE(https.port(), 0);
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(http.port()) + "/remote.wav",
      "https://127.0.0.1:" + std::to_string(https.port()) + "/remote.wav",
  };
  int64_t id = 4;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EventRecorder events(id);
    const std::vector<uint8_t> played = PlayToEnd(id, ParamsFor(url), &events);
    EXPECT_GE(played.size(), 192000u - 3840);
    ++id;
  }
  ConfigCenter::GetInstance()->Remove("com.mirava.audio.bgm.ca.bundle", 2);
}

// Commands come from several threads, each posting to the main queue as the
// service's callers must, while the playout track is read on another thread
// and the file decodes on the provider's queue.
TEST_F(AudioBgmServiceTest, CommandsFromSeveralThreadsWhilePlaying) {
  const std::string wav = MakeWav("busy.wav", 8.0);
  EventRecorder events(9);
  std::shared_ptr<AudioTrack> track = PlayoutTrack(9);
  RunOnMain([&] { service_->Start(9, ParamsFor(wav)); });
  ASSERT_TRUE(events.WaitFor(kBgmEventPlayStart));
  TrackReader reader(track);
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([this, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 40; ++i) {
        const int op = static_cast<int>(random() % 4);
        const int64_t position = static_cast<int64_t>(random() % 7000);
        RunOnMain([&] {
          switch (op) {
            case 0:
              service_->Pause(9);
              break;
            case 1:
              service_->Resume(9);
              break;
            case 2:
              service_->Seek(9, position, base::MonotonicTime::NowInMilliseconds());
              break;
            default:
              service_->SetPlayoutVolume(9, 50 + static_cast<int32_t>(position % 50));
              break;
          }
        });
      }
    });
  }
  for (std::thread& caller : callers)
    caller.join();
  RunOnMain([this] {
    service_->Stop(9);
    service_->Destroy(9);
  });
  reader.Join();
}

}  // namespace
}  // namespace mirava
