// The music decoder over FFmpeg, its factory and the dummy: files made at
// test time by ffmpeg, opusenc and sox, durations checked against ffprobe,
// http(s) URLs from a local Python server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg_dummy.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using test_support::RunCommand;

// Media files are made by command-line tools in one folder that all fixture tests share, opened by
// a decoder, and pulled through it step by step into a collector that DecodeAll attaches and
// detaches again. The collected PCM is then held against an outside reference: ffprobe's duration,
// a raw dump by sox, or an earlier decode of the same file. Failures are checked by the code that
// opening gives and, in places, by the log lines. The fixture's folder lives as long as the suite,
// while configuration set by a test is removed after it.
constexpr int32_t kTestConfigLevel = 0;
// Bounds DecodeAll, so that a decoder which reports neither an end nor an error fails the test
// instead of hanging it.
constexpr int kMaxSteps = 100000;

// Serves the folder argv[1] over HTTP, or HTTPS with argv[2] (certificate)
// and argv[3] (key). With argv[1] == "--silent" it accepts connections and
// never answers.
const char kFileServerProgram[] = R"(
import http.server, os, socket, ssl, sys, threading, time
if sys.argv[1] == '--silent':
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)
    print(s.getsockname()[1], flush=True)
    held = []
    while True:
        held.append(s.accept()[0])
os.chdir(sys.argv[1])
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Keeps everything a decoder delivers. Completions and errors are counted rather than flagged, so
// a second completion shows up. There is no lock: the callbacks must come on the thread that runs
// DecodeNext.
class PcmCollector : public MusicResourceDecoderCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    // Checked on every frame, also in tests that never call SetOutputFormat, so 48 kHz stereo has
    // to be the decoder's default output as well.
    EXPECT_EQ(frame->sample_rate(), 48000);
    EXPECT_EQ(frame->channels(), 2);
    const int16_t* samples = reinterpret_cast<const int16_t*>(frame->data());
    // size() is in bytes and a sample takes two: 3840 bytes append 1920 interleaved samples, which
    // is 20 ms of stereo.
    pcm.insert(pcm.end(), samples, samples + frame->size() / 2);
    bytes += static_cast<int64_t>(frame->size());
    chunk_bytes.push_back(frame->size());
  }
  void OnDecodeError(int32_t code, const std::string& message) override {
    errors.push_back(code);
    last_message = message;
  }
  void OnDecodeComplete() override { ++completes; }

  // An error ends the run just as a completion does, so callers still have to check which of the
  // two happened.
  bool done() const { return completes > 0 || !errors.empty(); }
  // Two samples make one stereo frame: 1,200,000 samples are 600,000 frames, or 12.5 s.
  double seconds() const { return pcm.size() / 2 / 48000.0; }

  std::vector<int16_t> pcm;
  int64_t bytes = 0;
  std::vector<size_t> chunk_bytes;  // of each OnDecodedData
  std::vector<int32_t> errors;
  std::string last_message;
  int completes = 0;
};

// Runs DecodeNext until the end or an error; false when it never ends.
bool DecodeAll(MusicResourceDecoder* decoder, PcmCollector* collector) {
  // A collector that is already done makes the loop run zero steps, so each decode needs a fresh
  // one.
  decoder->SetCallback(collector);
  for (int step = 0; step < kMaxSteps && !collector->done(); ++step)
    decoder->DecodeNext();
  // The decoder holds a plain pointer, and in several tests it outlives the collector, which is
  // declared after it. Detaching here keeps it from calling into a destroyed object.
  decoder->SetCallback(nullptr);
  return collector->done();
}

// Makes a path one shell word. The text must not hold a single quote itself, as that would end the
// quoting early.
std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

// ffprobe's duration of the file, and the part a decoder plays: without
// the encoder's delay, which the container counts and marks with a positive
// start time (mp3, aac) and the decoder drops.
struct Probe {
  double duration = 0;
  double start = 0;
  // A duration of 12.55 s with a start of 0.025 s gives 12.525 s played. A zero or negative start
  // takes nothing off.
  double played() const { return duration - (start > 0 ? start : 0); }
};

// Asks for bare key=value lines and finds each key by text search; 9 and 11 are the lengths of
// "duration=" and "start_time=". A key that isn't printed leaves its field at 0, so a failed probe
// yields a zero duration rather than an error.
Probe ProbeFile(const std::string& path) {
  const std::string out = RunCommand(
      "ffprobe -v error -show_entries format=duration,start_time -of default=nw=1 " + Quote(path));
  Probe probe;
  const size_t duration = out.find("duration=");
  const size_t start = out.find("start_time=");
  if (duration != std::string::npos)
    probe.duration = atof(out.c_str() + duration + 9);
  if (start != std::string::npos)
    probe.start = atof(out.c_str() + start + 11);  // "N/A" reads as 0
  return probe;
}

// Copies the leading fraction of the file's bytes, rounded down. The cut ignores frame and box
// borders, which is what makes the copy a damaged file.
void Truncate(const std::string& from, const std::string& to, double fraction) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream is a temporary, closed at the end of this statement, so the copy is complete on
  // disk before a decoder opens it.
  std::ofstream(to, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * fraction));
}

// Reads the file as raw bytes. A file that can't be opened gives an empty string, not a failure.
std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The caller must make sure that four bytes follow |at|. Each byte goes through uint8_t because a
// signed char such as 0x80 would be sign-extended and overwrite the higher bits. 00 00 00 6c reads
// as 108.
uint32_t ReadBigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Writes the low |size| bytes of the value, highest first: 120 in 4 bytes shifts by 24, 16, 8 and
// 0 and gives 00 00 00 78. |size| must not exceed 8, the width of the value.
void AppendBigEndian(std::string* bytes, uint64_t value, size_t size) {
  for (size_t i = size; i > 0; --i)
    bytes->push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xff));
}

// An MP4 file as ffmpeg writes it (a version 0 movie header; the movie box
// after the media data) with its movie header rewritten as version 1,
// claiming |duration| in the header's own time scale. The header and the
// movie box grow by 12 bytes; no chunk offset moves. Empty on another
// layout.
std::string WithClaimedDuration(const std::string& mp4, uint64_t duration) {
  // In MP4 a box starts with a 4-byte size followed by its 4-byte type, so the position of a type
  // name less 4 is where that box begins.
  const size_t moov = mp4.find("moov");
  const size_t mvhd = mp4.find("mvhd", moov);
  // A version 0 movie header is 108 bytes: 4 of size, then 104 counted from its type. The version
  // byte follows the type. With these checks passed, the fixed offsets below stay inside the
  // string.
  if (moov == std::string::npos || moov < 4 || mvhd == std::string::npos ||
      mvhd + 104 > mp4.size() || mp4[mvhd + 4] != 0 || ReadBigEndian32(mp4, mvhd - 4) != 108) {
    return "";
  }
  // Three fields (creation time, modification time, duration) grow from 4 to 8 bytes in version 1,
  // hence 108 + 12 = 120.
  std::string header;
  AppendBigEndian(&header, 120, 4);
  header += "mvhd";
  AppendBigEndian(&header, 1u << 24, 4);  // version 1, no flags
  AppendBigEndian(&header, 0, 8);         // creation time
  AppendBigEndian(&header, 0, 8);         // modification time
  header += mp4.substr(mvhd + 16, 4);     // time scale
  AppendBigEndian(&header, duration, 8);
  header += mp4.substr(mvhd + 24, 80);  // rate, volume, matrix, next track id
  // Replaces exactly the old 108 bytes, from the size field at mvhd - 4 up to mvhd + 104, and
  // keeps everything on either side.
  std::string patched = mp4.substr(0, mvhd - 4) + header + mp4.substr(mvhd + 104);
  std::string moov_size;
  // The enclosing box must count the 12 added bytes, or a parser would end it too early. Its size
  // field lies before the splice, so moov - 4 is still the right place in the patched string.
  AppendBigEndian(&moov_size, ReadBigEndian32(mp4, moov - 4) + 12, 4);
  patched.replace(moov - 4, 4, moov_size);
  return patched;
}

// The tests share one folder, so a test adds files under names of its own and must leave
// source.wav and source48.wav as they are.
class MusicResourceDecoderTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is why the folder is held in a static
  // pointer and not in a member of each test object.
  static void SetUpTestSuite() {
    folder_ = new test_support::TempFolder();
    const std::string dir = folder_->path();
    // 12.5 s of a stereo chord at 44.1 kHz, and a 48 kHz one for exact seeks.
    Make("sox -n -r 44100 -c 2 -b 16 " + Quote(dir + "/source.wav") +
         " synth 12.5 sine 440 sine 660 gain -6");
    Make("sox -n -r 48000 -c 2 -b 16 " + Quote(dir + "/source48.wav") +
         " synth 20 sine 300-3000 sine 500 gain -6");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void TearDown() override {
    // ConfigCenter is a singleton that outlives the test. Removing both keys here also covers a
    // test that returned early at a failed ASSERT, and the CA bundle key is removed nowhere else.
    ConfigCenter::GetInstance()->Remove(kBgmCaBundleConfigKey, kTestConfigLevel);
    ConfigCenter::GetInstance()->Remove(kBgmMaxDownloadBytesConfigKey, kTestConfigLevel);
  }

  // A failing ASSERT returns from Make only: the test is marked as failed, but its next lines
  // still run. The exit code starts at -1, so a command that never reports one counts as failed
  // too.
  static void Make(const std::string& command) {
    int code = -1;
    RunCommand(command + " 2>/dev/null", "", &code);
    ASSERT_EQ(code, 0) << command;
  }
  static std::string Path(const std::string& name) { return folder_->path() + "/" + name; }

  static test_support::TempFolder* folder_;
};

test_support::TempFolder* MusicResourceDecoderTest::folder_ = nullptr;

// Checks two lengths for each format: the duration the decoder reports, against the container's,
// and the PCM it delivers, against the part that is played. Both may be off by one codec frame
// plus 1 ms; for MP3 that is 26.1 + 1 ms.
TEST_F(MusicResourceDecoderTest, EveryFormatDecodesToItsProbedDuration) {
  struct Case {
    const char* name;
    const char* command;   // %s: source, then output
    double frame_seconds;  // one codec frame
  };
  // The 256-sample FLAC has frames of only 5.8 ms, which puts the joining of short frames into
  // chunks to the test.
  const Case kCases[] = {
      {"song.wav", "sox %s %s", 1.0 / 44100},
      {"song.mp3", "ffmpeg -y -i %s -c:a libmp3lame -b:a 128k %s", 1152.0 / 44100},
      {"song.m4a", "ffmpeg -y -i %s -c:a aac -b:a 128k %s", 1024.0 / 44100},
      {"song.opus", "opusenc --quiet %s %s", 0.020},
      {"song.flac", "ffmpeg -y -i %s -c:a flac %s", 4608.0 / 44100},
      {"blocks256.flac", "ffmpeg -y -i %s -c:a flac -frame_size 256 %s", 256.0 / 44100},
      {"song.ogg", "ffmpeg -y -i %s -c:a libvorbis %s", 2048.0 / 44100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char command[1024];
    // The quoted source fills the first %s and the quoted output the second, so every command in
    // the table must name them in that order.
    snprintf(command, sizeof(command), c.command, Quote(Path("source.wav")).c_str(),
             Quote(Path(c.name)).c_str());
    Make(command);
    const Probe probed = ProbeFile(Path(c.name));
    // The source lasts 12.5 s. This stops a failed probe, which reads as 0, from being used as the
    // reference.
    ASSERT_GT(probed.duration, 12.0);

    // Starts at a value that isn't success, so the check for 0 proves that the factory wrote the
    // code.
    int32_t error = -99;
    // The last argument is the open timeout in microseconds, here 10 s.
    std::unique_ptr<MusicResourceDecoder> decoder =
        CreateMusicResourceDecoder(Path(c.name), &error, 10 * 1000 * 1000);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(error, 0);
    decoder->SetOutputFormat(48000, 2);
    EXPECT_NEAR(decoder->GetDuration() / 1000.0, probed.duration, c.frame_seconds + 0.001);
    EXPECT_EQ(decoder->GetTrackCount(), 1);
    EXPECT_NE(decoder->GetTrackInfo(0).find("sample_rate:"), std::string::npos);
    EXPECT_EQ(decoder->GetTrackInfo(1), "");

    PcmCollector collector;
    ASSERT_TRUE(DecodeAll(decoder.get(), &collector));
    EXPECT_EQ(collector.completes, 1);
    EXPECT_TRUE(collector.errors.empty());
    EXPECT_NEAR(collector.seconds(), probed.played(), c.frame_seconds + 0.001);
    // Every chunk but the last holds at least the least chunk, however short
    // the codec's frames.
    ASSERT_FALSE(collector.chunk_bytes.empty());
    // One millisecond at 48 kHz is 48 stereo frames of 4 bytes, so 10 ms of chunk come to 1920
    // bytes.
    const size_t least = MusicResourceDecoderFfmpeg::kMinChunkMs * 48 * 4;
    for (size_t i = 0; i + 1 < collector.chunk_bytes.size(); ++i)
      ASSERT_GE(collector.chunk_bytes[i], least) << "chunk " << i;
    const MusicResourceDecoderStatistics statistics = decoder->GetStatistics();
    EXPECT_GT(statistics.input_bytes, 0);
    EXPECT_EQ(statistics.output_bytes, collector.bytes);

    // After the end nothing more comes; Close and Open again start over.
    decoder->SetCallback(&collector);
    // DecodeAll had detached the collector. It is attached again above, as otherwise a second
    // completion would go unseen.
    decoder->DecodeNext();
    EXPECT_EQ(collector.completes, 1);
    decoder->SetCallback(nullptr);
    decoder->Close();
    EXPECT_EQ(decoder->GetStatistics().output_bytes, collector.bytes);  // read at stop
    ASSERT_EQ(decoder->Open(Path(c.name)), 0);
    decoder->SetOutputFormat(48000, 2);
    PcmCollector again;
    ASSERT_TRUE(DecodeAll(decoder.get(), &again));
    EXPECT_EQ(again.pcm.size(), collector.pcm.size());
  }
}

// A file at the output rate decodes sample for sample: a mono file's
// samples each twice, a stereo file's as they are. At another rate a mono
// file keeps its level (the resampler changes samples, not the level).
TEST_F(MusicResourceDecoderTest, MonoAndStereoFilesKeepTheirLevel) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
  };
  const Case kCases[] = {
      {"mono48.wav", 48000, 1},
      {"stereo48.wav", 48000, 2},
      {"mono16.wav", 16000, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Make("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " +
         Quote(Path(c.name)) + " synth 0.5 sine 300-1200 sine 450 gain -3");
    // The raw dump holds the file's samples without a header and serves as the reference,
    // independent of the decoder under test.
    Make("sox " + Quote(Path(c.name)) + " -t raw " + Quote(Path(std::string(c.name) + ".raw")));
    const std::string raw = FileContents(Path(std::string(c.name) + ".raw"));
    std::vector<int16_t> file(raw.size() / 2);
    memcpy(file.data(), raw.data(), file.size() * 2);

    MusicResourceDecoderFfmpeg decoder;
    ASSERT_EQ(decoder.Open(Path(c.name)), 0);
    decoder.SetOutputFormat(48000, 2);
    PcmCollector decoded;
    ASSERT_TRUE(DecodeAll(&decoder, &decoded));
    // At 48 kHz no resampling is needed, so the output can be compared sample by sample.
    if (c.rate == 48000) {
      std::vector<int16_t> expected;
      for (size_t i = 0; i < file.size(); i += c.channels) {
        expected.push_back(file[i]);
        // With one channel this is file[i] again, so a mono sample appears twice; with two it is
        // file[i + 1], the right channel.
        expected.push_back(file[i + c.channels - 1]);
      }
      EXPECT_EQ(decoded.pcm, expected);
      continue;
    }
    // Equal channels, at the level of the file (within 0.1 dB).
    double file_energy = 0;
    for (const int16_t sample : file)
      file_energy += static_cast<double>(sample) * sample;
    double decoded_energy = 0;
    size_t unequal = 0;
    for (size_t i = 0; i + 1 < decoded.pcm.size(); i += 2) {
      decoded_energy += static_cast<double>(decoded.pcm[i]) * decoded.pcm[i];
      unequal += decoded.pcm[i] != decoded.pcm[i + 1];
    }
    EXPECT_EQ(unequal, 0u);
    const double file_rms = std::sqrt(file_energy / file.size());
    // The file is mono here, so its mean is over all samples. The decoded sum took the left
    // channel only and is divided by the frame count, which makes the two levels comparable.
    const double decoded_rms = std::sqrt(decoded_energy / (decoded.pcm.size() / 2));
    EXPECT_NEAR(20 * std::log10(decoded_rms / file_rms), 0.0, 0.1);
  }
}

// Decodes the whole file first and then seeks back with the same decoder, so a seek must also
// revive a stream that has already ended.
TEST_F(MusicResourceDecoderTest, SeekDeliversFromThePosition) {
  struct Case {
    const char* name;
    const char* command;
    size_t tolerance;  // samples that may differ after the seek point
  };
  const Case kCases[] = {
      {"seek.wav", "sox %s %s", 0},
      {"seek.flac", "ffmpeg -y -i %s -c:a flac %s", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char command[1024];
    snprintf(command, sizeof(command), c.command, Quote(Path("source48.wav")).c_str(),
             Quote(Path(c.name)).c_str());
    Make(command);
    MusicResourceDecoderFfmpeg decoder;
    ASSERT_EQ(decoder.Open(Path(c.name)), 0);
    decoder.SetOutputFormat(48000, 2);
    PcmCollector whole;
    ASSERT_TRUE(DecodeAll(&decoder, &whole));

    ASSERT_TRUE(decoder.Seek(10000));
    PcmCollector tail;
    ASSERT_TRUE(DecodeAll(&decoder, &tail));
    EXPECT_EQ(tail.completes, 1);
    // 10 s are 960,000 interleaved samples. The 20 s source has 1,920,000, so the tail must have
    // the other 960,000, starting at exactly this index.
    const size_t offset = 10 * 48000 * 2;
    ASSERT_EQ(tail.pcm.size(), whole.pcm.size() - offset);
    size_t differing = 0;
    for (size_t i = 0; i < tail.pcm.size(); ++i)
      differing += tail.pcm[i] != whole.pcm[offset + i];
    EXPECT_LE(differing, c.tolerance);
  }
  // A decoder that was never opened must refuse to seek.
  MusicResourceDecoderFfmpeg closed;
  EXPECT_FALSE(closed.Seek(1000));
}

// A seek at or past the end of the audio delivers nothing and ends the
// stream, also when the file claims a length that the skip to the target
// cannot count in 64 bits (2^50 ms: half of it is 2.7e19 samples at 48 kHz).
TEST_F(MusicResourceDecoderTest, SeekPastTheAudioDeliversNothing) {
  Make("ffmpeg -y -i " + Quote(Path("source48.wav")) + " -t 3 -c:a aac " + Quote(Path("3s.m4a")));
  // The duration is counted in the header's time scale, yet the same number is expected below in
  // milliseconds. The test therefore relies on a scale of 1000 units a second.
  const std::string huge = WithClaimedDuration(FileContents(Path("3s.m4a")), uint64_t{1} << 50);
  ASSERT_FALSE(huge.empty()) << "unexpected layout of the ffmpeg-made m4a";
  std::ofstream(Path("huge.m4a"), std::ios::binary) << huge;
  struct Case {
    const char* name;
    int64_t duration_ms;  // as the file claims it
    int64_t seek_ms;
  };
  const Case kCases[] = {
      {"source48.wav", 20000, 20000},
      // Halfway through the claimed length: 17,800 years in.
      {"huge.m4a", int64_t{1} << 50, int64_t{1} << 49},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MusicResourceDecoderFfmpeg decoder;
    ASSERT_EQ(decoder.Open(Path(c.name)), 0);
    decoder.SetOutputFormat(48000, 2);
    EXPECT_EQ(decoder.GetDuration(), c.duration_ms);
    PcmCollector whole;
    ASSERT_TRUE(DecodeAll(&decoder, &whole));
    // The claimed length must not affect a plain decode: all of the real audio, about 3 s in the
    // short file, still comes out.
    EXPECT_GT(whole.seconds(), 2.9);
    ASSERT_TRUE(decoder.Seek(c.seek_ms));
    PcmCollector tail;
    ASSERT_TRUE(DecodeAll(&decoder, &tail));
    EXPECT_EQ(tail.completes, 1);
    EXPECT_TRUE(tail.errors.empty());
    EXPECT_EQ(tail.bytes, 0);
  }
}

TEST_F(MusicResourceDecoderTest, BadFilesGiveTheOpenCodes) {
  Make("ffmpeg -y -i " + Quote(Path("source.wav")) + " -c:a aac " + Quote(Path("whole.m4a")));
  Truncate(Path("whole.m4a"), Path("truncated.m4a"), 0.5);  // its index is at the end
  // source.wav is 44 bytes of header and 2,205,000 of samples (551,250 frames of 4 bytes). The
  // fraction leaves about 20 bytes, not even a whole header.
  Truncate(Path("source.wav"), Path("header.wav"), 20.0 / 2205044);
  std::ofstream(Path("notes.mp3")) << "these are not the notes you are looking for\n";
  Make("ffmpeg -y -f lavfi -i color=c=red:s=16x16:d=1 -c:v mjpeg " + Quote(Path("video.avi")));
  Make("mkdir -p " + Quote(Path("folder.mp3")));
  Make("mkfifo " + Quote(Path("pipe.mp3")));  // opening it must not wait for a writer
  struct Case {
    const char* path;
    int32_t code;
  };
  const Case kCases[] = {
      {"missing.mp3", kMusicDecoderErrorFileNotFound}, {"notes.mp3", kMusicDecoderErrorOpenFailed},
      {"truncated.m4a", kMusicDecoderErrorOpenFailed}, {"header.wav", kMusicDecoderErrorOpenFailed},
      {"video.avi", kMusicDecoderErrorNoAudioStream},  {"folder.mp3", kMusicDecoderErrorOpenFailed},
      {"pipe.mp3", kMusicDecoderErrorOpenFailed},      {"", kMusicDecoderErrorOpenFailed},
  };
  logger_test::HilogLines lines;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    int32_t error = 0;
    // An empty name is passed on as an empty path; Path("") would name the folder instead.
    EXPECT_EQ(CreateMusicResourceDecoder(c.path[0] ? Path(c.path) : "", &error, 1000000), nullptr);
    EXPECT_EQ(error, c.code);
  }
  // Of the eight cases, exactly one may log this text, and likewise for the next.
  EXPECT_EQ(lines.TextsWith("Can't create decoder or open url.Error Code: 2").size(), 1u);
  EXPECT_EQ(lines.TextsWith("Can't create decoder or open url.Error Code: 1381258232").size(), 1u);
}

TEST_F(MusicResourceDecoderTest, TruncatedAndDamagedStreamsEndCleanly) {
  Make("ffmpeg -y -i " + Quote(Path("source.wav")) + " -c:a libmp3lame " + Quote(Path("cut.mp3")));
  Make("opusenc --quiet " + Quote(Path("source.wav")) + " " + Quote(Path("cut.opus")));
  Make("ffmpeg -y -i " + Quote(Path("source.wav")) + " -c:a flac " + Quote(Path("cut.flac")));
  for (const char* name : {"cut.mp3", "cut.opus", "cut.flac", "source.wav"}) {
    SCOPED_TRACE(name);
    // Cut in half, and a copy with a run of garbage in the middle.
    Truncate(Path(name), Path(std::string("half-") + name), 0.5);
    std::ifstream in(Path(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The garbage is computed from the position, so each run damages the file in the same way. It
    // starts a third of the way in, past the headers, so that opening still works.
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 4000 && i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(Path(std::string("bad-") + name), std::ios::binary) << bytes;

    MusicResourceDecoderFfmpeg decoder;
    ASSERT_EQ(decoder.Open(Path(std::string("half-") + name)), 0);
    PcmCollector half;
    ASSERT_TRUE(DecodeAll(&decoder, &half));
    // Half the bytes are about 6.25 s of audio. The limits are wide because compressed formats
    // don't spread their bytes evenly over time.
    EXPECT_GT(half.seconds(), 5.0);
    EXPECT_LT(half.seconds(), 7.5);

    // Opens the next file on the same decoder without Close, so Open must drop the previous stream
    // by itself.
    ASSERT_EQ(decoder.Open(Path(std::string("bad-") + name)), 0);
    PcmCollector damaged;
    ASSERT_TRUE(DecodeAll(&decoder, &damaged));
    // Damage may pass without an error or end the stream with one, but then only with this code.
    for (int32_t code : damaged.errors)
      EXPECT_EQ(code, -4002);
  }
}

TEST_F(MusicResourceDecoderTest, TrackSelection) {
  // The order of the -map options sets the track order: the stereo chord is track 0 and the mono
  // sine track 1.
  Make("ffmpeg -y -i " + Quote(Path("source.wav")) +
       " -f lavfi -i sine=f=1000:d=3 -map 0:a -map 1:a " + "-c:a flac " + Quote(Path("two.mka")));
  MusicResourceDecoderFfmpeg decoder;
  ASSERT_EQ(decoder.Open(Path("two.mka")), 0);
  ASSERT_EQ(decoder.GetTrackCount(), 2);
  EXPECT_NE(decoder.GetTrackInfo(1).find("channels:1"), std::string::npos);
  EXPECT_FALSE(decoder.SetTrackIndex(2));
  EXPECT_FALSE(decoder.SetTrackIndex(-1));
  EXPECT_TRUE(decoder.SetTrackIndex(0));
  // The later choice wins over track 0 selected just before; the decoded length below tells the
  // two apart.
  EXPECT_TRUE(decoder.SetTrackIndex(1));
  PcmCollector second;
  ASSERT_TRUE(DecodeAll(&decoder, &second));
  EXPECT_NEAR(second.seconds(), 3.0, 0.01);  // the 3 s sine, not the 12.5 s chord
}

TEST_F(MusicResourceDecoderTest, MemoryInput) {
  std::ifstream in(Path("source.wav"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MusicResourceDecoderFfmpeg decoder;
  // The buffer is declared before the decoder and outlives it, so the input stays valid for the
  // whole decode.
  ASSERT_EQ(decoder.OpenMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  PcmCollector collector;
  ASSERT_TRUE(DecodeAll(&decoder, &collector));
  EXPECT_NEAR(collector.seconds(), 12.5, 0.001);
  EXPECT_NE(decoder.OpenMemory(nullptr, 0), 0);
}

TEST_F(MusicResourceDecoderTest, UrlsAreDownloadedOverHttpAndVerifiedHttps) {
  Make("ffmpeg -y -i " + Quote(Path("source.wav")) + " -c:a libmp3lame " + Quote(Path("web.mp3")));
  const double probed = ProbeFile(Path("web.mp3")).played();
  test_support::PythonPeer http(kFileServerProgram, {folder_->path()});
  ASSERT_NE(http.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port()) + "/";

  int32_t error = -99;
  std::unique_ptr<MusicResourceDecoder> decoder =
      CreateMusicResourceDecoder(base + "web.mp3", &error, 10 * 1000 * 1000);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(error, 0);
  PcmCollector collector;
  ASSERT_TRUE(DecodeAll(decoder.get(), &collector));
  EXPECT_NEAR(collector.seconds(), probed, 1152.0 / 44100 + 0.001);
  ASSERT_TRUE(decoder->Seek(10000));  // the download is a seekable file
  decoder.reset();

  // The Python server answers 404 for a name it doesn't have, which must map to the same code as a
  // missing local file.
  EXPECT_EQ(CreateMusicResourceDecoder(base + "absent.mp3", &error, 5000000), nullptr);
  EXPECT_EQ(error, kMusicDecoderErrorFileNotFound);

  // Larger than the configured bound: refused.
  ConfigCenter::GetInstance()->SetInt(kBgmMaxDownloadBytesConfigKey, 10000, kTestConfigLevel,
                                      std::nullopt);
  // The limit is certain to be exceeded: 10,000 bytes over 12.5 s would be 6.4 kbit/s, and MP3 at
  // 44.1 kHz starts at 32.
  EXPECT_EQ(CreateMusicResourceDecoder(base + "web.mp3", &error, 5000000), nullptr);
  EXPECT_EQ(error, kMusicDecoderErrorOpenFailed);
  // Removed before the HTTPS part, whose download of the same file would otherwise be refused for
  // its size.
  ConfigCenter::GetInstance()->Remove(kBgmMaxDownloadBytesConfigKey, kTestConfigLevel);

  // Schemes other than http and https never reach FFmpeg.
  for (const std::string& url : std::vector<std::string>{
           "file://" + Path("web.mp3"), "ftp://127.0.0.1/web.mp3", "rtmp://127.0.0.1/live"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(CreateMusicResourceDecoder(url, &error, 1000000), nullptr);
    EXPECT_EQ(error, kMusicDecoderErrorOpenFailed);
  }

  // HTTPS: trusted only through the configured CA.
  test_support::TestCa ca(folder_->path(), "bgm");
  ASSERT_TRUE(ca.ok());
  // The URL names the host by its IP address, so the certificate has to carry that address for the
  // host check to pass.
  ASSERT_TRUE(ca.IssueServerCertificate("IP:127.0.0.1"));
  test_support::PythonPeer https(kFileServerProgram,
                                 {folder_->path(), ca.server_cert_path(), ca.server_key_path()});
  ASSERT_NE(https.port(), 0);
  const std::string secure = "https://127.0.0.1:" + std::to_string(https.port()) + "/web.mp3";
  // This must come before the CA is configured: the test's own CA is unknown at this point, so
  // verification fails.
  EXPECT_EQ(CreateMusicResourceDecoder(secure, &error, 5000000), nullptr);
  EXPECT_EQ(error, kMusicDecoderErrorIo);
  ConfigCenter::GetInstance()->Set(kBgmCaBundleConfigKey, ca.ca_path(), kTestConfigLevel,
                                   std::nullopt);
  // Succeeds without any restart, so the CA setting has to be read when a URL is opened.
  decoder = CreateMusicResourceDecoder(secure, &error, 10 * 1000 * 1000);
  ASSERT_NE(decoder, nullptr);
  PcmCollector secure_collector;
  ASSERT_TRUE(DecodeAll(decoder.get(), &secure_collector));
  EXPECT_EQ(secure_collector.pcm.size(), collector.pcm.size());
}

TEST_F(MusicResourceDecoderTest, UnreachableUrlsAreReportedAsUnavailable) {
  logger_test::HilogLines lines;
  // A server that accepts and never answers: the open timeout (0.5 s) ends
  // the wait.
  test_support::PythonPeer mute(kFileServerProgram, {"--silent"});
  ASSERT_NE(mute.port(), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(mute.port()) + "/a.mp3";
  int32_t error = 0;
  EXPECT_EQ(CreateMusicResourceDecoder(silent, &error, 500000), nullptr);
  EXPECT_EQ(error, kMusicDecoderErrorTimeout);
  EXPECT_EQ(lines.TextsWith("Url is unavailable: " + silent).size(), 1u);

  // A port nobody listens on (bound, then closed again): refused at once.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in the address is still 0, so the system picks a free one; getsockname then reads
  // back which.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.mp3";
  // The timeout is a generous 5 s, so the I/O code expected below can only come from the refusal,
  // not from waiting.
  EXPECT_EQ(CreateMusicResourceDecoder(refused, &error, 5000000), nullptr);
  EXPECT_EQ(error, kMusicDecoderErrorIo);
  EXPECT_EQ(lines.TextsWith("Url is unavailable: " + refused).size(), 1u);
}

TEST(MusicResourceDecoderFfmpegDummyTest, RefusesEverythingAndLogsOncePerSecond) {
  logger_test::HilogLines lines;
  MusicResourceDecoderFfmpegDummy dummy;
  EXPECT_EQ(dummy.Open("/any/file.mp3"), -1);
  EXPECT_EQ(dummy.Open("/any/other.mp3"), -1);
  // Both opens are refused, but they follow each other within the same second, so only the first
  // leaves a line.
  EXPECT_EQ(lines.TextsWith("Used ffmpeg dummy decoder to open file!").size(), 1u);
  EXPECT_FALSE(dummy.Seek(0));
  EXPECT_FALSE(dummy.SetTrackIndex(0));
  EXPECT_EQ(dummy.GetDuration(), 0);
  EXPECT_EQ(dummy.GetTrackCount(), 0);
  EXPECT_EQ(dummy.GetTrackInfo(0), "");
  EXPECT_EQ(dummy.GetStatistics().input_bytes, 0);
  EXPECT_EQ(dummy.GetStatistics().output_bytes, 0);
}

}  // namespace
}  // namespace mirava
