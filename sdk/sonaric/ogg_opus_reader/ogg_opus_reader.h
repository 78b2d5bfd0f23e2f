// OggOpusReader: turns the Ogg/Opus byte stream of one synthesis request,
// delivered in pieces of any size, into 48 kHz interleaved 16-bit PCM frames.
//
//   OggOpusReader reader;
//   OggOpusReader::FrameList frames;
//   reader.Feed(bytes, length, &frames);   // as often as bytes arrive
//   if (!reader.Flush(&frames))            // the input is complete
//     Fail(reader.error());                // frames already output stay valid
//
// It reads the first logical stream (OpusHead, OpusTags, then audio), mono or
// stereo, drops the pre-skip samples at the start and trims the end to the
// granule position of the last page, so the output is exactly the stream's
// audio. Output never runs past the largest page granule position read, so a
// final page that trims more than its last packet is honoured too; a page
// without a granule position (-1) trims nothing, so a stream that lacks them
// keeps all its decoded audio. The PCM of the newest packet is held back
// until the next packet or the end shows whether it must be trimmed. Frames: sample rate 48000, the stream's
// channel count, PCM codec, timestamp in ms of their first sample.
//
// Limits: 1 MiB of input not yet parsed into pages, 64 KiB of packet data
// not yet assembled, 1 MiB fed without a complete page, audio packets of 1
// to 61,296 bytes; beyond them the reader fails.
//
// Threads: not synchronised; one thread uses a reader at a time. Decoding
// happens inside Feed.
//
// Ownership: the reader owns its Ogg states and its decoder; the frames it
// appends are shared AudioFrames that the caller's list holds.
//
// Errors: Feed and Flush answer false. A fault of the stream (a bad page or
// header, a failed decode, a limit passed, input cut inside a page or packet
// at Flush) leaves the reader failed: it refuses input until Reset, and
// error() says what went wrong. Misuse (no list, empty input, input after
// the end page) answers false without failing the reader. Every failure is
// logged with the tag "[sonaric-ogg-opus]" at error level.
//
// Departures from the documented behaviour:
// - The largest audio packet. Described: 1,275 bytes, a larger packet
//   failing the stream as invalid. Here: 61,296 bytes, the largest packet
//   Opus allows (RFC 6716: 48 frames of up to 1,275 bytes behind a code 3
//   header of 96 bytes), and each packet decodes with room for 120 ms (see
//   OpusDecoder2). Why: 1,275 bytes is the limit of one Opus frame, not of a
//   packet; a packet of several frames (up to 120 ms) is valid and commonly
//   longer, so the described limit refused valid streams.
// - The end of the audio. Described: the stream's end is trimmed only at
//   the end-of-stream page, by what the decoded total exceeds its granule
//   position, and that trim comes off the last packet. Here, besides,
//   while the page being read has a granule position, the output never runs
//   past the largest one read so far, so a final page whose granule
//   position lies before its last packet's start (it trims more than that
//   packet) is honoured as well. A page without one (-1) holds nothing
//   back, as the described "skip end-trim" says. Why: the stream's granule
//   positions say how much audio it holds; past them is padding the
//   encoder added, which would have been played.
#ifndef SDK_SONARIC_OGG_OPUS_READER_OGG_OPUS_READER_H_
#define SDK_SONARIC_OGG_OPUS_READER_OGG_OPUS_READER_H_

#include <ogg/ogg.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

class OpusDecoder2;

// Why a reader failed.
enum class OggOpusReaderError {
  kNone,
  // Not an Ogg/Opus stream this reader takes: page order, headers, packet
  // sizes, a lost packet.
  kInvalidStream,
  // libopus refused an audio packet.
  kDecodeFailed,
  // Flush found the input cut inside a page or packet, or before the two
  // header packets.
  kTruncated,
  // More input than the buffer limits allow.
  kLimitExceeded,
};

// "none", "invalid stream", "decode failed", "truncated", "limit exceeded".
const char* OggOpusReaderErrorName(OggOpusReaderError error);

class OggOpusReader {
 public:
  using FrameList = std::vector<std::shared_ptr<AudioFrame>>;

  OggOpusReader();
  ~OggOpusReader();
  OggOpusReader(const OggOpusReader&) = delete;
  OggOpusReader& operator=(const OggOpusReader&) = delete;

  // Makes the reader fresh for a new stream, with a new decoder.
  void Reset();

  // Reads |length| more bytes of the stream and appends the PCM that became
  // final to |frames|. When the end-of-stream page arrives, the rest is
  // appended and the reader is finished. False on any failure (see Errors).
  bool Feed(const uint8_t* data, size_t length, FrameList* frames);

  // The input is complete: appends the held PCM (end-trimmed when the end
  // page was read) and finishes. False, with the held PCM still appended,
  // when the stream was cut short (kTruncated); true on a finished reader.
  bool Flush(FrameList* frames);

  // kNone unless the reader failed.
  OggOpusReaderError error() const { return error_; }
  // From OpusHead; 1 before it.
  int32_t channels() const { return channels_; }

 private:
  bool ReadPages(const uint8_t* data, size_t length, FrameList* frames);
  bool ReadPage(ogg_page* page, FrameList* frames);
  bool ReadOpusHead(const ogg_packet& packet);
  bool ReadOpusTags(const ogg_packet& packet);
  bool DecodeAudio(const ogg_packet& packet, FrameList* frames);
  void Emit(int64_t end_trim, FrameList* frames);
  void Finish(FrameList* frames);
  // Sets the reader's error kind and answers false.
  bool Fail(OggOpusReaderError error);

  std::unique_ptr<OpusDecoder2> decoder_;
  ogg_sync_state sync_;
  ogg_stream_state stream_;
  bool bound_ = false;
  int32_t channels_ = 1;
  int32_t pre_skip_ = 0;             // samples per channel at 48 kHz
  int64_t skipped_ = 0;              // pre-skip samples already dropped
  int64_t decoded_ = 0;              // samples per channel decoded, pre-skip included
  int64_t max_granulepos_ = -1;      // largest granule position of the stream's pages
  bool page_granule_valid_ = false;  // the newest page has a granule position
  int64_t eos_granulepos_ = 0;
  bool eos_granule_valid_ = false;
  // 0 before OpusHead, 1 before OpusTags, then 2 plus the audio packets.
  int32_t packets_ = 0;
  int64_t emitted_ = 0;           // samples per channel output
  std::vector<int16_t> pending_;  // PCM of the newest packet, held back
  int64_t bytes_without_page_ = 0;
  bool eos_seen_ = false;
  bool finished_ = false;
  bool failed_ = false;
  OggOpusReaderError error_ = OggOpusReaderError::kNone;
};

}  // namespace mirava

#endif  // SDK_SONARIC_OGG_OPUS_READER_OGG_OPUS_READER_H_
