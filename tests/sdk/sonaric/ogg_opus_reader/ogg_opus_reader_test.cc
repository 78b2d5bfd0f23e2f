// The Ogg/Opus reader, checked against independent decoders: opusdec on
// files that opusenc made from speech and music, and libopus called directly
// on streams that the test writes with libogg (exact pre-skip, granule
// positions and packet durations).
#include "sdk/sonaric/ogg_opus_reader/ogg_opus_reader.h"

#include <math.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hilog/log.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/ogg_packets.h"
#include "tests/support/opus_packets.h"

namespace mirava {
namespace {

using Frames = OggOpusReader::FrameList;
using Samples = std::vector<int16_t>;
using test_support::kMaxOpusPacketBytes;

// The count is per channel at 48 kHz: a 20 ms packet gives 960 and a 120 ms packet 5760, so
// dividing by 48 yields milliseconds.
int PacketSamples(const std::string& packet) {
  return test_support::OpusPacketSamples(packet);
}

std::vector<std::string> EncodePackets(int channels, int count, double frame_ms = 20) {
  return test_support::EncodeOpusPackets(channels, count, frame_ms);
}

// Gives the whole decoded audio, interleaved, with neither pre-skip nor end trim applied. The
// tests cut their expected samples out of it, so the reader's own trimming is never used to judge
// itself.
Samples DecodeDirectly(int channels, const std::vector<std::string>& packets) {
  return test_support::DecodeOpusDirectly(channels, packets);
}

// ---------------------------------------------------------------------------
// Streams written by the test.

// Writes packets into pages of one logical stream with libogg.
class OggWriter {
 public:
  // Pages with the same serial number belong to one logical stream. WriteStream and the hand-made
  // page in the fault test both use 0x5eed for that reason.
  explicit OggWriter(int serial) { ogg_stream_init(&stream_, serial); }
  ~OggWriter() { ogg_stream_clear(&stream_); }

  // Queues one packet; nothing reaches bytes() until EndPage. libogg copies the body into its own
  // stream state, so the const_cast leads to no write and the caller's string may go away after
  // the call.
  void Packet(const std::string& bytes, int64_t granulepos, bool eos = false) {
    ogg_packet packet{};
    packet.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    packet.bytes = static_cast<long>(bytes.size());
    // Read before packets_ is incremented below, so it holds for the first packet alone.
    packet.b_o_s = packets_ == 0;
    packet.e_o_s = eos;
    packet.granulepos = granulepos;
    packet.packetno = packets_++;
    ogg_stream_packetin(&stream_, &packet);
  }
  // Ends the current page; its bytes are appended to bytes().
  void EndPage() {
    ogg_page page;
    // One flush may not empty the stream, because a page holds at most 255 segments of 255 bytes,
    // 65,025 in all; a 70 KiB packet therefore needs two rounds. The page points into the stream's
    // own memory, so its bytes are copied before the next libogg call. With nothing queued,
    // nothing is appended.
    while (ogg_stream_flush(&stream_, &page)) {
      bytes_.append(reinterpret_cast<const char*>(page.header), page.header_len);
      bytes_.append(reinterpret_cast<const char*>(page.body), page.body_len);
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  ogg_stream_state stream_;
  int64_t packets_ = 0;
  std::string bytes_;
};

// Builds the 19-byte identification header of an Opus stream; its numbers are little-endian.
// Rejoin reads the channel count back from byte 9 and the pre-skip from bytes 10 and 11, so these
// offsets must hold.
std::string OpusHead(int channels, int pre_skip) {
  std::string head("OpusHead", 8);
  head += static_cast<char>(1);         // version
  head += static_cast<char>(channels);  // channel count
  // Low byte first: a pre-skip of 312 is 0x0138 and becomes 0x38, 0x01.
  head += static_cast<char>(pre_skip & 0xFF);
  head += static_cast<char>(pre_skip >> 8);
  // The explicit length keeps the two zero bytes, at which a plain C string would end.
  head += std::string("\x80\xBB\x00\x00", 4);  // 48000 Hz
  head += std::string("\x00\x00", 2);          // output gain
  head += static_cast<char>(0);                // mapping family
  return head;
}

// The length is 8 + 4 + 4 + 4 + 4 + 5 = 29 and has to be given because the literal contains zero
// bytes. The literal is split before the comment text since a hex escape takes every hex digit
// after it: joined up, "\x00a" would read as one escape.
std::string OpusTags() {
  // Vendor "test", one comment "a=b c".
  return std::string(
      "OpusTags\x04\x00\x00\x00"
      "test"
      "\x01\x00\x00\x00\x05\x00\x00\x00"
      "a=b c",
      29);
}

// Which audio pages carry a granule position; the others carry -1.
enum class Granules { kEveryPage, kAllButTheLastPage, kNoPage };

// The test tables fill this positionally, as in {1, 312, 500, 4, true}, so the order of the fields
// is part of their meaning. Sample counts here are per channel.
struct StreamSpec {
  int channels = 1;
  // Goes into the header only; the packets and the granule positions stay as they are.
  int pre_skip = 0;
  // The last page's granule position is this many samples short of the
  // decoded total.
  int64_t end_trim = 0;
  // Must not be 0, since WriteStream takes a remainder by it.
  size_t packets_per_page = 1;
  // Whether the last packet carries the end-of-stream flag. Without it the stream simply stops
  // after a complete page.
  bool end_page = true;
  Granules granules = Granules::kEveryPage;
};

// Head and tags pages, then the packets, |packets_per_page| to a page.
std::string WriteStream(const StreamSpec& spec, const std::vector<std::string>& packets) {
  OggWriter writer(0x5eed);
  writer.Packet(OpusHead(spec.channels, spec.pre_skip), 0);
  writer.EndPage();
  writer.Packet(OpusTags(), 0);
  writer.EndPage();
  // Counts every decoded sample, those of the pre-skip included. Twelve 20 ms packets reach
  // 11,520; with an end trim of 500 the last page says 11,020, and a reader that also drops a
  // pre-skip of 312 must output 10,708 samples.
  int64_t granulepos = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    granulepos += PacketSamples(packets[i]);
    const bool last = i + 1 == packets.size();
    const bool without = spec.granules == Granules::kNoPage ||
                         (last && spec.granules == Granules::kAllButTheLastPage);
    // libogg gives a page the granule position of its last packet.
    writer.Packet(packets[i],
                  without ? -1
                  : last  ? granulepos - spec.end_trim
                          : granulepos,
                  last && spec.end_page);
    // The last packet closes its page even when that page is not full: twelve packets at five to a
    // page give pages of 5, 5 and 2.
    if (last || (i + 1) % spec.packets_per_page == 0)
      writer.EndPage();
  }
  return writer.bytes();
}

// The pages of |stream| as separate byte strings.
std::vector<std::string> SplitPages(const std::string& stream) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // libogg owns this buffer: it is requested for the needed size, filled, and then ogg_sync_wrote
  // says how much of it is valid. Pages can be taken out only after that.
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(stream.size()));
  memcpy(buffer, stream.data(), stream.size());
  ogg_sync_wrote(&sync, static_cast<long>(stream.size()));
  std::vector<std::string> pages;
  ogg_page page;
  // Answers 1 for each complete page, 0 once the data runs out and a negative value where bytes
  // had to be skipped, so the loop also ends at the first damaged spot. Each page points into the
  // sync buffer and is copied before the next call.
  while (ogg_sync_pageout(&sync, &page) > 0) {
    pages.emplace_back(reinterpret_cast<const char*>(page.header), page.header_len);
    pages.back().append(reinterpret_cast<const char*>(page.body), page.body_len);
  }
  ogg_sync_clear(&sync);
  return pages;
}

// ---------------------------------------------------------------------------
// Feeding the reader.

enum class Split { kWhole, kByteByByte, kRandomChunks };

// The sizes always add up to |total|, so Read can walk the stream by them without a bounds check
// of its own.
std::vector<size_t> ChunkSizes(Split split, size_t total) {
  std::vector<size_t> sizes;
  if (split == Split::kWhole) {
    sizes.push_back(total);
  } else if (split == Split::kByteByByte) {
    sizes.assign(total, 1);
  } else {
    // Seeded with the stream length, so the same stream is cut in the same places on every run and
    // a failure can be repeated.
    std::mt19937 random(static_cast<uint32_t>(total));
    std::uniform_int_distribution<size_t> size(1, 700);
    for (size_t fed = 0; fed < total;) {
      // The last chunk is cut to what remains; otherwise Feed would be given bytes past the end of
      // the stream.
      sizes.push_back(std::min(size(random), total - fed));
      fed += sizes.back();
    }
  }
  return sizes;
}

// When a Feed is refused, Flush is not called, so |flushed| keeps its initial false. The samples
// are interleaved.
struct ReadResult {
  bool fed = true;  // every Feed answered true
  bool flushed = false;
  OggOpusReaderError error = OggOpusReaderError::kNone;
  Samples samples;
};

// Checks the format and timestamps of the reader's frames and joins them.
void AppendFrames(const Frames& frames, int channels, Samples* samples) {
  for (const auto& frame : frames) {
    EXPECT_EQ(frame->sample_rate(), 48000);
    EXPECT_EQ(frame->channels(), channels);
    EXPECT_EQ(frame->codec_type(), kAudioCodecPcm);
    // Taken before this frame is appended, so it is the frame's start position per channel. The
    // timestamp rounds down: after 648 samples, which is 13.5 ms, it must be 13.
    const int64_t emitted = static_cast<int64_t>(samples->size()) / channels;
    EXPECT_EQ(frame->timestamp_ms(), emitted / 48);
    const auto* data = reinterpret_cast<const int16_t*>(frame->data());
    // size() counts bytes, hence the division to get the number of samples over all channels.
    samples->insert(samples->end(), data, data + frame->size() / sizeof(int16_t));
  }
}

// Feeds the chunks in order until one is refused, and flushes only when all were taken. One list
// collects the frames of all calls, so audio that came out before a fault is still compared. The
// reader is the caller's, which lets a test go on using it after a failure or a Reset.
ReadResult Read(OggOpusReader& reader, const std::string& stream, Split split, int channels) {
  ReadResult result;
  Frames frames;
  size_t offset = 0;
  for (size_t size : ChunkSizes(split, stream.size())) {
    if (!reader.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + offset, size, &frames)) {
      result.fed = false;
      break;
    }
    offset += size;
  }
  if (result.fed)
    result.flushed = reader.Flush(&frames);
  // Asked after Flush, because a stream cut short is reported there and not by Feed.
  result.error = reader.error();
  AppendFrames(frames, channels, &result.samples);
  return result;
}

ReadResult Read(const std::string& stream, Split split, int channels) {
  OggOpusReader reader;
  return Read(reader, stream, split, channels);
}

// Compares only the length both have in common, so callers must check the sizes themselves. Equal
// or empty input gives infinity, which passes a lower bound; 60 dB means the difference has a
// millionth of the signal's power.
double SnrDb(const Samples& reference, const Samples& test) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < reference.size() && i < test.size(); ++i) {
    signal += double(reference[i]) * reference[i];
    noise += double(reference[i] - test[i]) * (reference[i] - test[i]);
  }
  return noise == 0 ? INFINITY : 10 * log10(signal / noise);
}

// Copies in the host's byte order and drops an odd last byte. The check for empty input keeps
// memcpy away from a data pointer that may be null.
Samples ToSamples(const std::string& bytes) {
  Samples samples(bytes.size() / 2);
  if (!samples.empty())
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// ---------------------------------------------------------------------------
// OggOpusReader against opusdec

class OggOpusReaderFilesTest : public testing::Test {
 protected:
  // Makes the two source recordings once for the suite, since each needs an external program.
  // Besides espeak-ng and sox, the tests need opusenc and opusdec to be installed.
  static void SetUpTestSuite() {
    dir_ = new files_test::TempDir();
    const std::string speech = dir_->Child("speech.wav").value();
    const std::string music = dir_->Child("music.wav").value();
    int status = 0;
    test_support::RunCommand("espeak-ng -w '" + speech +
                                 "' 'Online synthesis, decoded from Ogg Opus, sample by sample.'",
                             "", &status);
    ASSERT_EQ(status, 0);
    // The stereo source, 1.5 s long and already at the 48 kHz that the reader outputs.
    test_support::RunCommand(
        "sox -n -r 48000 -c 2 -b 16 '" + music + "' synth 1.5 sine 200-3000 pinknoise vol 0.5", "",
        &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Encode(const std::string& source, const std::string& frame_size) {
    int status = 0;
    const std::string ogg = test_support::RunCommand(
        "opusenc --quiet --framesize " + frame_size + " '" + dir_->Child(source).value() + "' -",
        "", &status);
    EXPECT_EQ(status, 0);
    return ogg;
  }

  // The rate is given explicitly because opusdec may otherwise resample to the rate of the
  // original recording, while the reader delivers 48 kHz.
  static Samples Opusdec(const std::string& ogg) {
    int status = 0;
    const std::string pcm =
        test_support::RunCommand("opusdec --quiet --rate 48000 - -", ogg, &status);
    EXPECT_EQ(status, 0);
    return ToSamples(pcm);
  }

  // The same audio with every |group| packets joined into one.
  static std::string Rejoin(const std::string& ogg, size_t group, int* longest_ms) {
    int channels = 1;
    int pre_skip = 0;
    const test_support::OggPackets read = test_support::ReadOggPackets(ogg);
    const std::vector<std::string>& packets = read.packets;
    const int64_t last_granulepos = read.last_granulepos;
    // The first two packets are the head and the tags, so at least a third is needed for there to
    // be audio. On the early return *longest_ms is left as the caller set it.
    EXPECT_GT(packets.size(), 2u);
    if (packets.size() <= 2)
      return std::string();
    channels = packets[0][9];
    // The casts stop a byte of 0x80 or more from being sign-extended and spoiling the bits above
    // it.
    pre_skip = static_cast<uint8_t>(packets[0][10]) | (static_cast<uint8_t>(packets[0][11]) << 8);

    // Packets join while they share a mode; a change of mode starts a new
    // packet.
    std::vector<std::string> joined;
    // The repacketizer keeps pointers to the packets it is given, not copies. |packets| outlives
    // it and is not changed in between, which this needs.
    OpusRepacketizer* joiner = opus_repacketizer_create();
    // Writes out what has been gathered and then initialises the joiner again; without that, the
    // next packet would be added to the ones already written.
    auto take = [&] {
      unsigned char out[kMaxOpusPacketBytes];
      const int n = opus_repacketizer_out(joiner, out, sizeof(out));
      EXPECT_GT(n, 0);
      joined.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(std::max(n, 0)));
      opus_repacketizer_init(joiner);
    };
    int joined_samples = 0;
    for (size_t i = 2; i < packets.size(); ++i) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(packets[i].data());
      const auto size = static_cast<opus_int32>(packets[i].size());
      const int samples = PacketSamples(packets[i]);
      // The first packet of a group skips the cat in this condition, so it is added once, below.
      // For later ones the cat itself is the test: if libopus refuses the packet, the group so far
      // is written and the packet opens a new one.
      if (joined_samples == 0 || opus_repacketizer_cat(joiner, bytes, size) != OPUS_OK) {
        if (joined_samples > 0)
          take();
        EXPECT_EQ(opus_repacketizer_cat(joiner, bytes, size), OPUS_OK);
        joined_samples = 0;
      }
      joined_samples += samples;
      // Works in samples: with a group of 4 and 20 ms packets the limit is 4 * 960 = 3840, reached
      // at the fourth packet. The joined packet then lasts 80 ms.
      if (joined_samples >= static_cast<int>(group) * samples) {
        take();
        joined_samples = 0;
      }
    }
    // Writes the incomplete group left at the end; dropping it would shorten the audio.
    if (joined_samples > 0)
      take();
    opus_repacketizer_destroy(joiner);
    int64_t total = 0;
    *longest_ms = 0;
    for (const std::string& packet : joined) {
      total += PacketSamples(packet);
      *longest_ms = std::max(*longest_ms, PacketSamples(packet) / 48);
    }
    StreamSpec spec;
    spec.channels = channels;
    spec.pre_skip = pre_skip;
    // Joining does not alter the number of decoded samples, so this trim makes WriteStream put the
    // original last granule position on the last page again. The expected length of the audio
    // stays that of the unjoined stream.
    spec.end_trim = total - last_granulepos;
    spec.packets_per_page = 3;
    return WriteStream(spec, joined);
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite; the static helpers rely on it.
  static files_test::TempDir* dir_;
};

files_test::TempDir* OggOpusReaderFilesTest::dir_ = nullptr;

TEST_F(OggOpusReaderFilesTest, MatchesOpusdecForEveryFrameSizeAndSplit) {
  struct Case {
    const char* source;
    int channels;
    const char* frame_size;  // opusenc --framesize
    size_t joined;           // encoder packets joined into one, 1 for none
    // Compared only in rows where packets are joined. The rows reach 120 ms, by 3 * 40 and by 2 *
    // 60, which is the longest an Opus packet may last.
    int packet_ms;           // the longest packet of the stream
  };
  const Case kCases[] = {
      {"speech.wav", 1, "2.5", 1, 0},  {"speech.wav", 1, "5", 1, 0},
      {"speech.wav", 1, "10", 1, 0},   {"speech.wav", 1, "20", 1, 0},
      {"speech.wav", 1, "40", 1, 0},   {"speech.wav", 1, "60", 1, 0},
      {"music.wav", 2, "2.5", 1, 0},   {"music.wav", 2, "20", 1, 0},
      {"music.wav", 2, "60", 1, 0},    {"speech.wav", 1, "20", 4, 80},
      {"speech.wav", 1, "20", 5, 100}, {"music.wav", 2, "40", 3, 120},
      {"music.wav", 2, "60", 2, 120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + " framesize " + c.frame_size + " joined " +
                 std::to_string(c.joined));
    std::string ogg = Encode(c.source, c.frame_size);
    if (c.joined > 1) {
      int longest_ms = 0;
      ogg = Rejoin(ogg, c.joined, &longest_ms);
      // Shows that joining really took place. If every cat had been refused, the audio would still
      // match and the row would test nothing new.
      EXPECT_EQ(longest_ms, c.packet_ms);
    }
    const Samples reference = Opusdec(ogg);
    ASSERT_FALSE(reference.empty());

    const ReadResult whole = Read(ogg, Split::kWhole, c.channels);
    ASSERT_TRUE(whole.fed && whole.flushed);
    // Comes before SnrDb, which ignores a surplus at the end of either side. The samples
    // themselves are compared by ratio, since two decoders may round to 16 bits differently.
    ASSERT_EQ(whole.samples.size(), reference.size());
    EXPECT_GT(SnrDb(reference, whole.samples), 60);

    // The same reader code decodes here, so the result has to be identical and not merely close:
    // where the input is cut must have no influence.
    for (Split split : {Split::kByteByByte, Split::kRandomChunks}) {
      SCOPED_TRACE(split == Split::kByteByByte ? "byte by byte" : "random chunks");
      const ReadResult pieces = Read(ogg, split, c.channels);
      EXPECT_TRUE(pieces.fed && pieces.flushed);
      EXPECT_EQ(pieces.samples, whole.samples);
    }
  }
}

// ---------------------------------------------------------------------------
// OggOpusReader on streams written here

TEST(OggOpusReaderTest, DropsPreSkipAndTrimsToTheLastGranulePosition) {
  struct Case {
    const char* name;
    int channels;
    double frame_ms;
    int packets;
    // Its channel count has to equal the one above, because the header is written from this one
    // and the packets are encoded with the other.
    StreamSpec spec;
  };
  const Case kCases[] = {
      {"pre-skip 312", 1, 20, 12, {1, 312, 0, 1, true}},
      {"end 960 short", 2, 40, 12, {2, 0, 960, 2, true}},
      {"pre-skip and end trim", 1, 20, 12, {1, 312, 500, 4, true}},
      // The last page trims more than its last packet.
      {"end trim over two packets", 1, 10, 12, {1, 0, 700, 5, true}},
      // Pre-skip longer than several packets.
      {"pre-skip of 2.5 ms packets", 2, 2.5, 40, {2, 3840, 100, 7, true}},
      {"no end page", 1, 20, 12, {1, 312, 0, 3, false}},
  };
  // Worked through for the 2.5 ms row: 40 packets of 120 samples are 4800 per channel. The
  // pre-skip of 3840 swallows 32 whole packets, and the trim of 100 leaves 860. In the 10 ms row
  // the last page holds two packets, and a trim of 700 reaches 220 samples into the first of them.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> packets = EncodePackets(c.channels, c.packets, c.frame_ms);
    const std::string stream = WriteStream(c.spec, packets);
    const Samples all = DecodeDirectly(c.channels, packets);
    // Pre-skip and trim are per channel while the vector is interleaved, hence the factor on both
    // ends.
    const Samples expected(all.begin() + c.spec.pre_skip * c.channels,
                           all.end() - c.spec.end_trim * c.channels);
    for (Split split : {Split::kWhole, Split::kByteByByte}) {
      const ReadResult result = Read(stream, split, c.channels);
      EXPECT_TRUE(result.fed && result.flushed);
      EXPECT_EQ(result.samples, expected);
    }
  }
}

// Without a granule position there is nothing to trim to: the decoded audio
// stays, only the pre-skip goes.
TEST(OggOpusReaderTest, KeepsTheAudioWherePagesLackGranulePositions) {
  struct Case {
    const char* name;
    StreamSpec spec;
    // Expected only where a page is marked as the end but has no position to trim to; the row
    // without an end page must stay silent.
    bool end_warning;  // "skip end-trim"
  };
  const Case kCases[] = {
      {"end page without one", {1, 0, 0, 2, true, Granules::kAllButTheLastPage}, true},
      {"no page with one", {1, 0, 0, 2, true, Granules::kNoPage}, true},
      {"none, pre-skip 312", {1, 312, 0, 2, true, Granules::kNoPage}, true},
      {"none, stereo, no end page", {2, 0, 0, 2, false, Granules::kNoPage}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> packets = EncodePackets(c.spec.channels, 6);
    const std::string stream = WriteStream(c.spec, packets);
    const Samples all = DecodeDirectly(c.spec.channels, packets);
    // Six packets of 960 samples per channel.
    ASSERT_EQ(all.size(), 5760u * c.spec.channels);
    const Samples expected(all.begin() + c.spec.pre_skip * c.spec.channels, all.end());
    for (Split split : {Split::kWhole, Split::kByteByByte}) {
      // Made before the read and anew for each split, so the warnings counted below belong to one
      // read.
      logger_test::HilogLines lines;
      const ReadResult result = Read(stream, split, c.spec.channels);
      EXPECT_TRUE(result.fed && result.flushed);
      EXPECT_EQ(result.samples, expected);
      const std::vector<logger_test::HilogLine> warned = lines.With("skip end-trim");
      ASSERT_EQ(warned.size(), c.end_warning ? 1u : 0u);
      if (c.end_warning) {
        EXPECT_EQ(warned[0].level, LOG_WARN);
      }
    }
  }
}

TEST(OggOpusReaderTest, ReportsEachFaultOfTheStream) {
  const std::vector<std::string> packets = EncodePackets(1, 6);
  const std::string stream = WriteStream(StreamSpec{}, packets);
  const std::vector<std::string> pages = SplitPages(stream);
  // The table below indexes up to pages[7] and derives its cuts from the page sizes, so a
  // different page layout must stop the test here.
  ASSERT_EQ(pages.size(), 8u);  // head, tags, six audio pages
  const Samples all = DecodeDirectly(1, packets);

  // A second beginning-of-stream page of the same serial, numbered to follow
  // the head page.
  OggWriter again(0x5eed);
  again.Packet(OpusTags(), 0);
  again.EndPage();
  std::string second_bos = again.bytes();
  // Byte 18 is the lowest byte of the page number, which libogg set to 0 for a writer's first
  // page. As 1 it follows the head page, leaving the repeated beginning-of-stream flag as the only
  // irregularity.
  second_bos[18] = 1;
  {
    // The packet has 29 bytes and so needs a single segment entry: the header is 27 + 1 bytes and
    // the body starts at 28.
    ogg_page page{reinterpret_cast<unsigned char*>(&second_bos[0]), 27 + 1,
                  reinterpret_cast<unsigned char*>(&second_bos[28]),
                  static_cast<long>(second_bos.size() - 28)};
    // The checksum also covers the page number just altered. Left stale, it would make libogg
    // discard the page before the reader could see its flag.
    ogg_page_checksum_set(&page);
  }
  // An audio packet that libopus refuses: code 3 with no frames.
  std::vector<std::string> broken = packets;
  // Three packets decode before this one, yet the table expects only 2 * 960 samples: the reader
  // holds back its newest packet, and a Feed that fails does not give it out.
  broken[3] = std::string("\x03\x00", 2);

  struct Case {
    const char* name;
    std::string input;
    bool fed;
    bool flushed;
    OggOpusReaderError error;
    // When the stream is cut, Flush still delivers the held packet even though it answers false,
    // so five complete pages give 5 * 960. After a failed Feed the held packet is missing: six
    // good pages and a stray one also give 5 * 960.
    size_t samples;  // per channel, output before the fault
  };
  const Case kCases[] = {
      {"complete", stream, true, true, OggOpusReaderError::kNone, all.size()},
      {"first page not beginning-of-stream", stream.substr(pages[0].size()), false, false,
       OggOpusReaderError::kInvalidStream, 0},
      {"second beginning-of-stream packet", pages[0] + second_bos, false, false,
       OggOpusReaderError::kInvalidStream, 0},
      {"audio that does not decode", WriteStream(StreamSpec{}, broken), false, false,
       OggOpusReaderError::kDecodeFailed, 2 * 960},
      {"cut inside the last page", stream.substr(0, stream.size() - 10), true, false,
       OggOpusReaderError::kTruncated, 5 * 960},
      {"cut inside a page header", stream.substr(0, stream.size() - pages[7].size() + 5), true,
       false, OggOpusReaderError::kTruncated, 5 * 960},
      {"cut before the tags", pages[0], true, false, OggOpusReaderError::kTruncated, 0},
      {"cut between pages", stream.substr(0, stream.size() - pages[7].size()), true, true,
       OggOpusReaderError::kNone, 5 * 960},
      {"headers only", pages[0] + pages[1], true, true, OggOpusReaderError::kNone, 0},
      // The newest packet is still held when the stray page fails the reader.
      {"page after the end page", stream + pages[7], false, false,
       OggOpusReaderError::kInvalidStream, 5 * 960},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OggOpusReader reader;
    logger_test::HilogLines lines;
    const ReadResult result = Read(reader, c.input, Split::kWhole, 1);
    // A stream cut short is a failure like the others, at error level.
    const std::vector<logger_test::HilogLine> cut = lines.With("flush truncated Ogg Opus stream");
    ASSERT_EQ(cut.size(), c.error == OggOpusReaderError::kTruncated ? 1u : 0u);
    if (!cut.empty()) {
      EXPECT_EQ(cut[0].level, LOG_ERROR);
    }
    EXPECT_EQ(result.fed, c.fed);
    EXPECT_EQ(result.flushed, c.flushed);
    EXPECT_EQ(result.error, c.error) << OggOpusReaderErrorName(result.error);
    EXPECT_EQ(result.samples, Samples(all.begin(), all.begin() + c.samples));

    // A failed reader refuses input until it is reset; then it reads again.
    Frames frames;
    // One byte is enough to see the refusal. The empty list shows that the held packet is not
    // delivered late either.
    if (c.error != OggOpusReaderError::kNone) {
      EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(stream.data()), 1, &frames));
      EXPECT_FALSE(reader.Flush(&frames));
      EXPECT_TRUE(frames.empty());
    }
    reader.Reset();
    EXPECT_EQ(reader.error(), OggOpusReaderError::kNone);
    // Reads the complete stream with the reader that has just failed, so anything Reset left
    // behind in the buffers, the decoder or the positions would show in the samples.
    EXPECT_EQ(Read(reader, stream, Split::kWhole, 1).samples, all);
  }
}

TEST(OggOpusReaderTest, FinishedReaderRefusesInputWithoutFailing) {
  const std::string stream = WriteStream(StreamSpec{}, EncodePackets(1, 3));
  OggOpusReader reader;
  const ReadResult first = Read(reader, stream, Split::kWhole, 1);
  ASSERT_TRUE(first.fed && first.flushed);
  Frames frames;
  EXPECT_FALSE(
      reader.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), &frames));
  // Even an empty Feed is refused once the stream has ended, while Flush may be repeated, answers
  // true and adds no frame. None of this counts as an error.
  EXPECT_FALSE(reader.Feed(nullptr, 0, &frames));
  EXPECT_TRUE(reader.Flush(&frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(reader.error(), OggOpusReaderError::kNone);
  reader.Reset();
  EXPECT_EQ(Read(reader, stream, Split::kRandomChunks, 1).samples, first.samples);
}

TEST(OggOpusReaderTest, FailsOnceTooMuchInputHoldsNoPage) {
  // Garbage without any page: sync is searched, nothing is buffered, and the
  // 1 MiB limit of input without a page ends it.
  const std::string chunk(64 * 1024, 'x');
  OggOpusReader reader;
  Frames frames;
  // 16 chunks of 64 KiB are exactly 1 MiB and still accepted; the limit is crossed only by the
  // seventeenth.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(reader.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &frames));
  EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &frames));
  EXPECT_EQ(reader.error(), OggOpusReaderError::kLimitExceeded);

  // A page body beyond the 64 KiB of packet data: one packet of 255 full
  // segments continued over many pages.
  OggWriter writer(1);
  writer.Packet(OpusHead(1, 0), 0);
  writer.EndPage();
  writer.Packet(OpusTags(), 0);
  writer.EndPage();
  // 71,680 bytes do not fit one page: the first takes 65,025 and the second the remaining 6,655.
  // The limit is thus met while a packet is being put together across pages.
  writer.Packet(std::string(70 * 1024, 'p'), 960);
  writer.EndPage();
  reader.Reset();
  frames.clear();
  EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(writer.bytes().data()),
                           writer.bytes().size(), &frames));
  EXPECT_EQ(reader.error(), OggOpusReaderError::kLimitExceeded);
}

TEST(OggOpusReaderTest, TakesPacketsUpToTheLargestOpusAllows) {
  // 120 ms in one packet at a high rate: far beyond the 1275 bytes of one
  // Opus frame, and valid.
  const std::string long_packet =
      test_support::JoinOpusPackets(test_support::EncodeOpusPackets(1, 6, 20, 256000));
  ASSERT_GT(long_packet.size(), 1275u);
  // 5760 samples are 120 ms. At 256 kbit/s that is about 3,840 bytes, roughly three times the
  // limit for one frame.
  ASSERT_EQ(PacketSamples(long_packet), 5760);
  // Packets that libopus refuses (code 3, no frames) but whose size the
  // reader takes or refuses on its own.
  std::string largest("\x03\x00", 2);
  // Fills up with zero bytes. The packet stays undecodable, but its size is now the largest the
  // reader accepts.
  largest.resize(kMaxOpusPacketBytes);
  const std::string too_large = largest + '\0';

  struct Case {
    const char* name;
    std::string packet;
    // Tells the two refusals apart: kDecodeFailed means that the packet passed the size check and
    // reached the decoder, kInvalidStream that its size alone ruled it out. Both packets still fit
    // a single page.
    OggOpusReaderError error;
  };
  const Case kCases[] = {
      {"120 ms packet", long_packet, OggOpusReaderError::kNone},
      {"61,296 bytes", largest, OggOpusReaderError::kDecodeFailed},
      {"61,297 bytes", too_large, OggOpusReaderError::kInvalidStream},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OggWriter writer(7);
    writer.Packet(OpusHead(1, 0), 0);
    writer.EndPage();
    writer.Packet(OpusTags(), 0);
    writer.EndPage();
    // The granule position is fixed here, since two of the packets contain no frames from which
    // WriteStream could work out a duration.
    writer.Packet(c.packet, 5760, true);
    writer.EndPage();
    const ReadResult result = Read(writer.bytes(), Split::kWhole, 1);
    EXPECT_EQ(result.error, c.error) << OggOpusReaderErrorName(result.error);
    if (c.error == OggOpusReaderError::kNone)
      EXPECT_EQ(result.samples, DecodeDirectly(1, {long_packet}));
    else
      EXPECT_TRUE(result.samples.empty());
  }
}

}  // namespace
}  // namespace mirava
