/*
 * Tests reading and writing of WAV files against sox, Python's wave module and files built byte by
 * byte. Helpers assemble chunks into RIFF files, run commands in a temporary folder and turn raw
 * bytes into samples. Reader tests create a file first, then compare rate, channels, counts and
 * samples. Writer tests let the writer close, by a call or at the end of a scope, before they
 * inspect the file. Expected failures are looked up in captured log lines, so the capture object
 * has to exist before the code that logs. The last test checks the header functions alone.
 */
#include "common_audio/wav_file.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common_audio/wav_header.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

// The text must hold no single quote, as that would end the shell word early.
std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

// A file that cannot be opened gives an empty string just like an empty file, so a size of 0 does
// not tell the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file when the
// call returns and a reader can open it at once.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Copies the value's own memory, so the low byte comes first, as WAV wants it, on a little-endian
// host.
std::string Le16(uint16_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 2);
}
std::string Le32(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}
// The declared size goes into the chunk header as given and may differ from the body, which lets
// tests build broken or cut files. The pad byte depends on the real length of the body.
std::string Chunk(const std::string& id, const std::string& body, uint32_t declared_size) {
  std::string chunk = id + Le32(declared_size) + body;
  if (body.size() % 2 == 1)
    chunk += '\0';  // RIFF pad byte
  return chunk;
}
// Declares the true length of the body. A pad byte is not counted in it, as RIFF requires.
std::string Chunk(const std::string& id, const std::string& body) {
  return Chunk(id, body, static_cast<uint32_t>(body.size()));
}
// |missing| bytes that the sizes declare but the file lacks (cut short).
std::string Riff(const std::string& chunks, size_t missing = 0) {
  // The RIFF size leaves out its own first 8 bytes but counts the 4 bytes of "WAVE", hence the 4
  // added to the chunks.
  return "RIFF" + Le32(static_cast<uint32_t>(chunks.size() + 4 + missing)) + "WAVE" + chunks;
}
// Builds the 16 bytes that begin a fmt chunk; callers append extension fields themselves. For 2
// channels of 16 bits at 8000 Hz, a frame takes 2 * 16 / 8 = 4 bytes and the byte rate is 32000.
std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
}

// An odd last byte is left out, since the division rounds down.
std::vector<int16_t> ToSamples(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Makes a single request for up to |limit| samples, 1048576 by default, then shrinks the vector to
// the number delivered. A test with more samples than that must pass a larger limit.
std::vector<int16_t> ReadAll(WavReader* reader, size_t limit = 1 << 20) {
  std::vector<int16_t> samples(limit);
  samples.resize(reader->ReadSamples(samples.size(), samples.data()));
  return samples;
}

// GoogleTest builds a new fixture object for each test, so the folder is made anew each time and
// lives until the test ends.
class WavFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.path().Append(name).value(); }

  // Runs |command| in the folder and fails the test when it fails.
  std::string Run(const std::string& command) {
    // Starts at a failing value, so a run that never reports an exit code does not pass as a
    // success.
    int code = -1;
    const std::string output = test_support::RunCommand(
        "cd " + Quote(folder_.path().value()) + " && " + command, "", &code);
    // A failed command is recorded but does not stop the test; the output is still returned, and
    // callers that depend on it check it themselves.
    EXPECT_EQ(0, code) << command;
    return output;
  }

  files_test::TempDir folder_;
};

// Files that another program made: every layout it produces for the formats
// we read, plus odd-sized extra chunks placed before and after the samples.
TEST_F(WavFileTest, ReadsFilesMadeBySoxLikeSoxDoes) {
  struct Case {
    const char* name;
    const char* format;  // sox output options
    int rate;
    size_t channels;
    double seconds;
    int tolerance;  // float input rounds to 16 bits
  };
  const Case kCases[] = {
      {"mono16", "-b 16 -e signed-integer", 16000, 1, 0.3, 0},
      {"stereo16", "-b 16 -e signed-integer", 44100, 2, 0.25, 0},
      {"mono8", "-b 8 -e unsigned-integer", 8000, 1, 0.001125, 0},  // 9 bytes: padded
      {"stereo8", "-b 8 -e unsigned-integer", 11025, 2, 0.6, 0},
      {"monofloat", "-b 32 -e floating-point", 16000, 1, 0.3, 1},
      {"stereofloat", "-b 32 -e floating-point", 48000, 2, 0.2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string plain = std::string(c.name) + ".wav";
    // -D turns off sox's dithering, whose random noise would spoil an exact comparison.
    // std::to_string prints six decimals, just enough for 0.001125, which gives 8000 * 0.001125 =
    // 9 samples.
    Run("sox -D -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " " +
        c.format + " " + plain + " synth " + std::to_string(c.seconds) +
        " sine 440 sine 1234 vol 0.9");
    // Sox's own conversion to signed 16-bit samples is the reference, for the 8-bit and float
    // files too.
    const std::vector<int16_t> expected =
        ToSamples(Run("sox -D " + plain + " -t raw -e signed-integer -b 16 -"));
    ASSERT_FALSE(expected.empty());

    // The same file with a LIST chunk of odd size before the samples and
    // another after them.
    const std::string original = ReadFile(PathOf(plain));
    // Takes fmt to be the first chunk: the RIFF header fills 12 bytes and the chunk name 4, so the
    // size is at 16 and the body at 20. A 16-byte fmt therefore ends at 36.
    uint32_t fmt_size;
    memcpy(&fmt_size, original.data() + 16, 4);
    const size_t fmt_end = 20 + fmt_size;
    // The explicit length keeps the zero bytes, at which a plain literal would be cut. The body is
    // 4 + 4 + 4 + 5 = 17 bytes, an odd size, so a pad byte follows and a reader that does not skip
    // it loses its place.
    const std::string list_before = Chunk("LIST", std::string("INFOICMT\x05\0\0\0hello", 17));
    const std::string list_after = Chunk("LIST", std::string(101, '\x7f'));
    // Bytes 12 up to fmt_end are the fmt chunk with its header. What followed it, the data chunk
    // included, is moved behind the first LIST unchanged, and Riff then writes a new total size.
    const std::string chunks =
        original.substr(12, fmt_end - 12) + list_before + original.substr(fmt_end) + list_after;
    const std::string with_lists = std::string(c.name) + "_lists.wav";
    WriteFile(PathOf(with_lists), Riff(chunks));

    for (const std::string& file : {plain, with_lists}) {
      std::unique_ptr<WavReader> reader = WavReaderFromPath(PathOf(file));
      EXPECT_EQ(c.rate, reader->sample_rate());
      EXPECT_EQ(c.channels, reader->num_channels());
      EXPECT_EQ(expected.size(), reader->num_samples());
      const std::vector<int16_t> samples = ReadAll(reader.get());
      // Stops here on a difference, because the loop below indexes both vectors with the same i.
      ASSERT_EQ(expected.size(), samples.size()) << file;
      for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_NEAR(expected[i], samples[i], c.tolerance) << file << " sample " << i;
      int16_t more;
      // Once the samples are used up, a further read gives 0 and not an error or old data.
      EXPECT_EQ(0u, reader->ReadSamples(1, &more));
    }
  }
}

// A refused file still yields a reader object, one with zero rate, channels and samples that
// delivers nothing. Callers can therefore recognise failure by these values and need no null
// check.
TEST_F(WavFileTest, RefusesWhatItCannotRead) {
  Run("sox -n -r 16000 -c 1 -b 24 pcm24.wav synth 0.01 sine 440");
  Run("sox -n -r 8000 -c 1 -e a-law alaw.wav synth 0.01 sine 440");
  Run("sox -n -r 8000 -c 3 -b 16 three.wav synth 0.01 sine 440");  // extensible header
  const std::string samples(64, '\x10');
  // The fmt body is 16 + 2 + 2 = 20 bytes but declares 18, so its extension length of 2 points
  // past the declared end.
  WriteFile(PathOf("ext2.wav"),
            Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16) + Le16(2) + "xx", 18) + Chunk("data", samples)));
  // A coding we do not know, with sizes that look like float.
  WriteFile(PathOf("tag55.wav"), Riff(Chunk("fmt ", Fmt(0x55, 1, 8000, 32) + Le16(0)) +
                                      Chunk("fact", Le32(16)) + Chunk("data", samples)));
  WriteFile(PathOf("nodata.wav"), Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16))));
  WriteFile(PathOf("nofmt.wav"), Riff(Chunk("data", samples)));
  // The byte rate says 1, while 8000 frames of 2 bytes need 16000.
  WriteFile(PathOf("badrate.wav"),
            Riff(Chunk("fmt ", Le16(1) + Le16(1) + Le32(8000) + Le32(1) + Le16(2) + Le16(16)) +
                 Chunk("data", samples)));
  // A frame of 2 channels at 16 bits takes 4 bytes, so 6 bytes are one and a half frames.
  WriteFile(PathOf("halfframe.wav"),
            Riff(Chunk("fmt ", Fmt(1, 2, 8000, 16)) + Chunk("data", std::string(6, '\0'))));
  WriteFile(PathOf("text.wav"), "not a wave file at all");

  struct Case {
    const char* file;
    const char* logged;  // besides "Read wav header failed."
  };
  // A null entry means that no special message is looked for; the zeroed reader is still checked
  // for that file.
  const Case kCases[] = {
      {"pcm24.wav", "Cannot read 'fmt ' chunk."},
      {"alaw.wav", nullptr},
      {"three.wav", nullptr},
      {"ext2.wav", "Cannot read 'fmt ' chunk."},
      {"tag55.wav", nullptr},
      {"nodata.wav", "Cannot find 'data' chunk."},
      {"nofmt.wav", "Cannot find 'fmt ' chunk."},
      {"badrate.wav", nullptr},
      {"halfframe.wav", nullptr},
      {"text.wav", nullptr},
      {"missing.wav", "Invalid file."},
  };
  // Created after the files are made and before the first reader, so it sees what the readers log.
  logger_test::HilogLines lines;
  for (const Case& c : kCases) {
    std::unique_ptr<WavReader> reader = WavReaderFromPath(PathOf(c.file));
    EXPECT_EQ(0, reader->sample_rate()) << c.file;
    EXPECT_EQ(0u, reader->num_channels()) << c.file;
    EXPECT_EQ(0u, reader->num_samples()) << c.file;
    int16_t buffer[16];
    EXPECT_EQ(0u, reader->ReadSamples(16, buffer)) << c.file;
    if (c.logged) {
      EXPECT_FALSE(lines.With(c.logged).empty()) << c.file;
    }
  }
  EXPECT_FALSE(lines.With("Read wav header failed.").empty());
}

TEST_F(WavFileTest, FloatSamplesRoundAndClamp) {
  // Samples are scaled by 32768, rounded and clamped. 1.0 becomes 32768 and is held at 32767,
  // -0.00002 becomes about -0.66 and rounds to -1. The last two scale to 0.5 and -1.5 and give 1
  // and -2, so halves round away from zero. NAN gives 0.
  const float values[] = {
      1.0f, -1.0f, 0.5f, -0.00002f, 2.0f, -3.0f, NAN, 0.25f / 32768.0f * 2, -1.5f / 32768.0f};
  std::string data(reinterpret_cast<const char*>(values), sizeof(values));
  const uint32_t count = sizeof(values) / sizeof(values[0]);
  // The float fmt chunk carries a two-byte extension length of zero after the common 16 bytes,
  // which makes it 18 long.
  WriteFile(PathOf("f.wav"), Riff(Chunk("fmt ", Fmt(3, 1, 16000, 32) + Le16(0)) +
                                  Chunk("fact", Le32(count)) + Chunk("data", data)));
  std::unique_ptr<WavReader> reader = WavReaderFromPath(PathOf("f.wav"));
  EXPECT_EQ((std::vector<int16_t>{32767, -32768, 16384, -1, 32767, -32768, 0, 1, -2}),
            ReadAll(reader.get()));
}

TEST_F(WavFileTest, ShortDataChunkDeliversTheWholeBlocksPresent) {
  // Sets the low byte of each sample and leaves the high byte zero, so sample i holds i & 0xff.
  std::string data(4100 * 2, '\0');
  for (size_t i = 0; i < 4100; ++i)
    data[2 * i] = static_cast<char>(i);
  // Declares 5000 samples; holds 4100.
  WriteFile(PathOf("cut.wav"),
            Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16)) + Chunk("data", data, 10000), 1800));
  std::unique_ptr<WavReader> reader = WavReaderFromPath(PathOf("cut.wav"));
  // The count comes from the declared size, 10000 / 2 = 5000, and not from the bytes in the file.
  // Callers must go by what ReadSamples returns.
  EXPECT_EQ(5000u, reader->num_samples());
  const std::vector<int16_t> samples = ReadAll(reader.get());
  // 4100 samples are one block of 4096 and 4 more. The second block cannot be filled, so its 4
  // samples are not delivered.
  ASSERT_EQ(4096u, samples.size());
  EXPECT_EQ(static_cast<int16_t>(4095 & 0xff), samples[4095]);

  // Three channels: blocks are 4096 samples all the same; putting whole
  // frames together is the caller's business.
  WriteFile(PathOf("cut3.wav"),
            Riff(Chunk("fmt ", Fmt(1, 3, 8000, 16)) + Chunk("data", data, 12000), 3800));
  reader = WavReaderFromPath(PathOf("cut3.wav"));
  // 4096 samples are 1365 frames of three and one sample over, so the delivered data ends inside a
  // frame.
  EXPECT_EQ(4096u, ReadAll(reader.get()).size());
}

TEST_F(WavFileTest, WrittenFilesReadBackIdenticallyElsewhere) {
  struct Case {
    const char* name;
    int rate;
    size_t channels;
    bool is_float;
  };
  const Case kCases[] = {{"mono.wav", 16000, 1, false},
                         {"stereo.wav", 11025, 2, false},
                         {"float_stereo.wav", 48000, 2, true},
                         {"float_mono.wav", 16000, 1, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Over two 4096-sample blocks, full scale included.
    std::vector<int16_t> samples(9000 * c.channels);
    // A sine scaled by 32767 cannot reach -32768, so both extremes are set by hand below.
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(32767 * sin(0.01 * i));
    samples[1] = -32768;
    samples[2] = 32767;
    {
      // The inner scope ends the writer before sox, Python and the reader open the file.
      WavWriter writer(PathOf(c.name), c.rate, c.channels, c.is_float);
      // Splits the samples at 100, away from a block boundary, so the writer has to join what two
      // calls bring.
      writer.WriteSamples(samples.data(), 100);
      writer.WriteSamples(samples.data() + 100, samples.size() - 100);
      // Counts samples over all channels, not frames: 18000 for the stereo files.
      EXPECT_EQ(static_cast<int64_t>(samples.size()), writer.num_samples());
    }  // closed by destruction
    const std::string path = Quote(PathOf(c.name));
    // soxi -s prints samples per channel, hence the division on the expected side.
    EXPECT_EQ(std::to_string(c.rate) + "\n" + std::to_string(c.channels) + "\n" +
                  std::to_string(samples.size() / c.channels) + "\n" +
                  (c.is_float ? "32\nFloating Point PCM\n" : "16\nSigned Integer PCM\n"),
              Run("soxi -r " + path + " && soxi -c " + path + " && soxi -s " + path +
                  " && soxi -b " + path + " && soxi -e " + path));
    // A float's 24-bit significand holds each 16-bit value without loss, so float files are
    // compared exactly as well.
    EXPECT_EQ(samples, ToSamples(Run("sox -D " + path + " -t raw -e signed-integer -b 16 -")));
    // Python's wave module is used for the PCM files; it does not take float samples.
    if (!c.is_float) {
      // The script writes a text line first and then raw bytes to the buffer underneath. Without
      // the flush between them the bytes could come out ahead of the text.
      const std::string program =
          "import sys, wave\n"
          "w = wave.open(sys.argv[1], 'rb')\n"
          "sys.stdout.write('%d %d %d %d\\n' % (w.getnchannels(), w.getsampwidth(),"
          " w.getframerate(), w.getnframes()))\n"
          "sys.stdout.flush()\n"
          "sys.stdout.buffer.write(w.readframes(w.getnframes()))\n";
      WriteFile(PathOf("read.py"), program);
      const std::string output = Run(test_support::PythonPath() + " read.py " + path);
      const std::string expected_head = std::to_string(c.channels) + " 2 " +
                                        std::to_string(c.rate) + " " +
                                        std::to_string(samples.size() / c.channels) + "\n";
      // Must stop on a mismatch: with output shorter than the head, the substr below would throw.
      ASSERT_EQ(expected_head, output.substr(0, expected_head.size()));
      EXPECT_EQ(samples, ToSamples(output.substr(expected_head.size())));
    }
    std::unique_ptr<WavReader> reader = WavReaderFromPath(PathOf(c.name));
    EXPECT_EQ(samples, ReadAll(reader.get()));
  }
}

TEST_F(WavFileTest, FloatHeaderLayout) {
  std::vector<int16_t> samples(20, 1000);
  {
    WavWriter writer(PathOf("f.wav"), 16000, 2, true);
    writer.WriteSamples(samples.data(), 20);
  }
  const std::string bytes = ReadFile(PathOf("f.wav"));
  // The header is 12 bytes of RIFF, 8 + 18 of fmt, 8 + 4 of fact and 8 of data header, 58 in all.
  // The 20 samples take 4 bytes each as float.
  ASSERT_EQ(58u + 80u, bytes.size());
  // Copies the bytes because offsets such as 42 are not multiples of 4, so a read through a
  // uint32_t pointer would be misaligned.
  auto u32 = [&](size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  auto u16 = [&](size_t at) {
    uint16_t value;
    memcpy(&value, bytes.data() + at, 2);
    return value;
  };
  EXPECT_EQ("RIFF", bytes.substr(0, 4));
  // The whole file less its first 8 bytes: 138 - 8 = 130.
  EXPECT_EQ(80u + 50u, u32(4));
  EXPECT_EQ("WAVEfmt ", bytes.substr(8, 8));
  EXPECT_EQ(18u, u32(16));
  EXPECT_EQ(3u, u16(20));
  EXPECT_EQ(2u, u16(22));
  EXPECT_EQ(16000u, u32(24));
  // The byte rate is the sample rate times a frame of 2 channels with 4 bytes each; the next field
  // holds that frame size alone.
  EXPECT_EQ(16000u * 8, u32(28));
  EXPECT_EQ(8u, u16(32));
  EXPECT_EQ(32u, u16(34));
  // Length of the fmt extension, which is present but empty.
  EXPECT_EQ(0u, u16(36));
  EXPECT_EQ("fact", bytes.substr(38, 4));
  EXPECT_EQ(4u, u32(42));
  EXPECT_EQ(10u, u32(46));  // sample frames: 20 samples of 2 channels
  EXPECT_EQ("data", bytes.substr(50, 4));
  EXPECT_EQ(80u, u32(54));
}

// A last frame that the caller left incomplete is cut off at Close: the file
// keeps a valid header and every whole frame, as another reader sees it.
TEST_F(WavFileTest, PartialLastFrameIsDroppedAndTheFileStaysValid) {
  struct Case {
    const char* name;
    size_t channels;
    bool is_float;
    size_t samples;
  };
  const Case kCases[] = {{"stereo.wav", 2, false, 4097},
                         {"float_stereo.wav", 2, true, 7},
                         {"three.wav", 3, false, 3 * 50 + 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logger_test::HilogLines lines;
    std::vector<int16_t> samples(c.samples);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(i * 8 + 1);
    // Integer division drops the rest: 4097 stereo samples give 4096, 7 give 6, and 152 in three
    // channels give 150.
    const size_t whole = c.samples / c.channels * c.channels;
    {
      WavWriter writer(PathOf(c.name), 16000, c.channels, c.is_float);
      writer.WriteSamples(samples.data(), samples.size());
      // Closed by hand here so that the count can be read afterwards; it must no longer include
      // the dropped samples.
      writer.Close();
      EXPECT_EQ(static_cast<int64_t>(whole), writer.num_samples());
    }
    const size_t header = c.is_float ? kWavIeeeFloatHeaderSize : kWavPcmHeaderSize;
    // For the float case this is 58 + 6 * 4 = 82 bytes, so the dropped sample leaves nothing
    // behind in the file.
    EXPECT_EQ(header + whole * (c.is_float ? 4 : 2), ReadFile(PathOf(c.name)).size());
    EXPECT_FALSE(lines.With("Partial last frame dropped").empty());
    samples.resize(whole);
    const std::string path = Quote(PathOf(c.name));
    EXPECT_EQ(std::to_string(whole / c.channels) + "\n", Run("soxi -s " + path));
    EXPECT_EQ(samples, ToSamples(Run("sox -D " + path + " -t raw -e signed-integer -b 16 -")));
    std::unique_ptr<WavReader> reader = WavReaderFromPath(PathOf(c.name));
    EXPECT_EQ(samples, ReadAll(reader.get()));
  }
}

TEST_F(WavFileTest, WriterFailuresWriteNothing) {
  logger_test::HilogLines lines;
  {
    // Zero channels fail the parameter check, but the object can still be used: the write is
    // ignored and the count stays 0.
    WavWriter writer(PathOf("zero.wav"), 16000, 0, false);
    int16_t sample = 1;
    writer.WriteSamples(&sample, 1);
    EXPECT_EQ(0, writer.num_samples());
  }
  EXPECT_EQ(0u, ReadFile(PathOf("zero.wav")).size());
  EXPECT_FALSE(lines.With("Check wav parameters failed.").empty());
  { WavWriter writer(PathOf("no/such/folder.wav"), 16000, 1, false); }
  // The folder "no/such" does not exist, and the writer logs this instead of creating it.
  EXPECT_FALSE(lines.With("Invalid file. Could not create wav file.").empty());
}

TEST(WavHeaderTest, ParameterLimits) {
  // The RIFF size has 32 bits and counts 36 header bytes besides the data. (4294967295 - 36) / 2
  // gives 2147483629 samples; one more would bring the sum to 4294967296, which no longer fits.
  const size_t kMaxPcm16 = (std::numeric_limits<uint32_t>::max() - 36) / 2;
  struct Case {
    size_t channels;
    int rate;
    WavFormat format;
    size_t bytes_per_sample;
    size_t samples;
    bool valid;
  };
  // The channel count is stored in 16 bits, so 65535 passes and 65536 does not. Sample width
  // depends on the format: PCM takes 1 or 2 bytes, float takes 4.
  const Case kCases[] = {
      {1, 16000, kWavFormatPcm, 2, 0, true},
      {2, 16000, kWavFormatPcm, 2, 3, false},  // not whole frames
      {2, 16000, kWavFormatPcm, 2, 4, true},
      {0, 16000, kWavFormatPcm, 2, 0, false},
      {65535, 8000, kWavFormatPcm, 1, 0, true},
      {65536, 8000, kWavFormatPcm, 1, 0, false},
      {1, 0, kWavFormatPcm, 2, 0, false},
      {1, 16000, kWavFormatPcm, 1, 0, true},
      {1, 16000, kWavFormatPcm, 4, 0, false},
      {1, 16000, kWavFormatIeeeFloat, 4, 0, true},
      {1, 16000, kWavFormatIeeeFloat, 2, 0, false},
      {1, 8000, kWavFormatALaw, 1, 0, true},
      {1, 8000, kWavFormatMuLaw, 2, 0, false},
      {1, 8000, kWavFormatAdpcm, 2, 0, false},
      {1, 16000, kWavFormatPcm, 2, kMaxPcm16, true},
      {1, 16000, kWavFormatPcm, 2, kMaxPcm16 + 1, false},
      {65535, std::numeric_limits<int>::max(), kWavFormatPcm, 2, 0, false},  // byte rate
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.valid,
              CheckWavParameters(c.channels, c.rate, c.format, c.bytes_per_sample, c.samples))
        << c.channels << " " << c.rate << " " << c.format << " " << c.bytes_per_sample << " "
        << c.samples;
  }
  EXPECT_EQ(2u, WavBytesPerSample(kWavFormatPcm));
  EXPECT_EQ(4u, WavBytesPerSample(kWavFormatIeeeFloat));
  EXPECT_EQ(1u, WavBytesPerSample(kWavFormatMuLaw));
  // A format value that the function does not know gives 0 bytes.
  EXPECT_EQ(0u, WavBytesPerSample(static_cast<WavFormat>(8)));

  logger_test::HilogLines lines;
  uint8_t header[kWavMaxHeaderSize];
  size_t size = 0;
  WriteWavHeader(1, 16000, kWavFormatPcm, 10, nullptr, &size);
  EXPECT_FALSE(lines.With("Write wav header invalid params.").empty());
  WriteWavHeader(2, 16000, kWavFormatPcm, 3, header, &size);
  EXPECT_FALSE(lines.With("CheckWavParameters failed.").empty());
  // A refused call leaves size as it was, so the 0 set above is still there.
  EXPECT_EQ(0u, size);
  // CheckWavParameters accepts A-law with one byte per sample, yet WriteWavHeader produces no
  // header for it.
  WriteWavHeader(1, 8000, kWavFormatALaw, 10, header, &size);
  EXPECT_EQ(0u, size);
  WriteWavHeader(1, 8000, kWavFormatPcm, 10, header, &size);
  EXPECT_EQ(kWavPcmHeaderSize, size);
  // A PCM header has no fact chunk, so "data" starts at 12 + 8 + 16 = 36.
  EXPECT_EQ(0, memcmp(header + 36, "data", 4));
}

}  // namespace
}  // namespace mirava
