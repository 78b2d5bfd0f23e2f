/*
 * Splits the byte stream into Ogg pages and the pages into Opus packets, using one libogg state
 * for each step. Control runs down from Feed through ReadPages to ReadPage, where the number of
 * packets handled so far picks the handler: identification header, tags, then audio. PCM from a
 * decoded packet waits in pending_ until the next packet or the end of the stream sends it through
 * Emit, where all trimming is applied. The inner methods record an error kind and return false;
 * Feed and Flush set the lasting failed state, which Reset clears.
 */
#include "sdk/sonaric/ogg_opus_reader/ogg_opus_reader.h"

#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "audio/engine2/codec/opus/opus_decoder2.h"
#include "base/logging.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kSampleRate = 48000;
// Input not yet parsed into pages, and input fed without a page appearing.
constexpr size_t kMaxBufferedInput = 1 << 20;
// Packet data paged in but not yet returned as packets.
constexpr size_t kMaxBufferedPacketBytes = 1 << 16;
// One second at 48 kHz: more pre-skip than any encoder needs.
constexpr int32_t kMaxPreSkip = 48000;
// RFC 6716: the largest Opus packet, 48 frames of at most 1275 bytes each
// behind a code 3 header (table of contents, frame count, 47 two-byte frame
// lengths): 61,296 bytes. A single frame stops at 1275 bytes, a joined
// packet of 80 to 120 ms does not (see the departure in the header).
constexpr size_t kMaxOpusPacketBytes = 1 + 1 + 47 * 2 + 48 * 1275;
// Magic (8), version (1), channel count (1), pre-skip (2), input rate (4), gain (2) and mapping
// family (1) make 19 bytes, the whole header when the mapping family is 0.
constexpr size_t kOpusHeadBytes = 19;
// Magic (8), vendor length (4) and comment count (4): the size with an empty vendor string and no
// comments.
constexpr size_t kOpusTagsMinBytes = 16;

uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Bytes are widened to unsigned 32 bits before shifting; as a plain int, a top byte of 128 or more
// would be shifted into the sign bit.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// libogg counts in signed long. Clamping at 0 keeps a negative difference from turning into a huge
// size_t in the limit checks.
size_t Remainder(long fill, long returned) {
  return fill > returned ? static_cast<size_t>(fill - returned) : 0;
}

}  // namespace

const char* OggOpusReaderErrorName(OggOpusReaderError error) {
  switch (error) {
    case OggOpusReaderError::kNone:
      return "none";
    case OggOpusReaderError::kInvalidStream:
      return "invalid stream";
    case OggOpusReaderError::kDecodeFailed:
      return "decode failed";
    case OggOpusReaderError::kTruncated:
      return "truncated";
    case OggOpusReaderError::kLimitExceeded:
      return "limit exceeded";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new kind has no name here.
  return "unknown";
}

// Both libogg states must be initialised before Reset, which works on existing states. The serial
// number -1 is a placeholder until the first page binds the stream.
OggOpusReader::OggOpusReader() {
  ogg_sync_init(&sync_);
  ogg_stream_init(&stream_, -1);
  Reset();
}

OggOpusReader::~OggOpusReader() {
  decoder_.reset();
  ogg_stream_clear(&stream_);
  ogg_sync_clear(&sync_);
}

// Keeps the buffers libogg has allocated but drops their contents. The decoder is replaced because
// Opus carries prediction state from packet to packet, which must not leak into a new stream.
// Clearing bound_ lets the next stream have a different serial number.
void OggOpusReader::Reset() {
  decoder_ = std::make_unique<OpusDecoder2>();
  ogg_sync_reset(&sync_);
  ogg_stream_reset(&stream_);
  bound_ = false;
  channels_ = 1;
  pre_skip_ = 0;
  skipped_ = 0;
  decoded_ = 0;
  max_granulepos_ = -1;
  page_granule_valid_ = false;
  eos_granulepos_ = 0;
  eos_granule_valid_ = false;
  packets_ = 0;
  emitted_ = 0;
  pending_.clear();
  bytes_without_page_ = 0;
  eos_seen_ = false;
  finished_ = false;
  failed_ = false;
  error_ = OggOpusReaderError::kNone;
}

// Records only the kind. Setting failed_ is left to Feed and Flush, so a new public entry point
// that calls the inner methods has to set it as well.
bool OggOpusReader::Fail(OggOpusReaderError error) {
  error_ = error;
  return false;
}

// The checks before ReadPages return without setting failed_, so a misused call leaves the stream
// usable. Frames appended before a fault stay in |frames| even though the answer is false.
bool OggOpusReader::Feed(const uint8_t* data, size_t length, FrameList* frames) {
  if (frames == nullptr)
    return false;
  if (failed_) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]reader is in error state, call Reset() before reuse");
    return false;
  }
  if (finished_) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]stream already finished, call Reset() before reuse");
    return false;
  }
  if (data == nullptr || length == 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__, "[sonaric-ogg-opus]empty input data");
    return false;
  }
  if (length > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]input data too large: %zu", length);
    return false;
  }
  if (!ReadPages(data, length, frames)) {
    failed_ = true;
    return false;
  }
  // Runs after all pages of this input are parsed, so a page that follows the end page in the same
  // call is still caught as an error.
  if (eos_seen_)
    Finish(frames);
  return true;
}

bool OggOpusReader::ReadPages(const uint8_t* data, size_t length, FrameList* frames) {
  const size_t held = Remainder(sync_.fill, sync_.returned);
  // The limit is compared by subtraction so that held + length cannot overflow. With 1,000,000
  // bytes held, 48,576 more are accepted and 48,577 are refused.
  if (held > kMaxBufferedInput || length > kMaxBufferedInput - held) {
    LogPrintfPlain(
        base::LOGGING_ERROR, __FILE__, __LINE__,
        "[sonaric-ogg-opus]ogg input exceeds buffered-byte limit: buffered=%zu, input=%zu", held,
        length);
    return Fail(OggOpusReaderError::kLimitExceeded);
  }
  // libogg lends room inside its own buffer; the bytes count as input only once ogg_sync_wrote
  // reports them.
  char* buffer = ogg_sync_buffer(&sync_, static_cast<long>(length));
  if (buffer == nullptr) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]ogg_sync_buffer failed, size=%zu", length);
    return Fail(OggOpusReaderError::kLimitExceeded);
  }
  memcpy(buffer, data, length);
  if (ogg_sync_wrote(&sync_, static_cast<long>(length)) != 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]ogg_sync_wrote failed, size=%zu", length);
    return Fail(OggOpusReaderError::kLimitExceeded);
  }

  bool page_seen = false;
  for (;;) {
    ogg_page page;
    const int result = ogg_sync_pageout(&sync_, &page);
    if (result == 0)
      break;
    // A negative result means libogg skipped bytes to find a page start, so the loop just asks
    // again. If a page of this stream was lost that way, ReadPage meets the gap as a lost packet.
    if (result < 0) {
      LogPrintfPlain(base::LOGGING_WARNING, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]ogg page sync lost, continue searching for next page");
      continue;
    }
    if (!ReadPage(&page, frames))
      return false;
    page_seen = true;
  }

  // The end page has been read but at most OpusHead was handled, and no later page could bring the
  // tags.
  if (eos_seen_ && packets_ <= 1) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]stream ended before OpusTags packet");
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  if (page_seen) {
    bytes_without_page_ = 0;
    return true;
  }
  // Needed besides the check on held bytes: libogg discards data that cannot start a page, so
  // endless junk could keep the held count small. This counter grows by every input without a page
  // and returns to 0 at the next one. It never exceeds the limit, so the subtraction cannot wrap.
  if (length > kMaxBufferedInput - static_cast<size_t>(bytes_without_page_)) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]no complete Ogg page after %zu buffered bytes",
                   static_cast<size_t>(bytes_without_page_));
    return Fail(OggOpusReaderError::kLimitExceeded);
  }
  bytes_without_page_ += static_cast<int64_t>(length);
  return true;
}

// The end-of-stream and size checks come before the serial number is looked at, so they apply to
// pages of other logical streams too.
bool OggOpusReader::ReadPage(ogg_page* page, FrameList* frames) {
  if (eos_seen_) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]received Ogg page after end-of-stream");
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  if (page->body_len < 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]invalid negative Ogg page body length");
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  // What is held here is the start of a packet that continues on this page. An Ogg page body has
  // at most 65,025 bytes (255 segments of 255), so a full page fits while no more than 511 bytes
  // are held.
  const size_t held_packet_bytes = Remainder(stream_.body_fill, stream_.body_returned);
  const size_t body_length = static_cast<size_t>(page->body_len);
  if (held_packet_bytes > kMaxBufferedPacketBytes ||
      body_length > kMaxBufferedPacketBytes - held_packet_bytes) {
    LogPrintfPlain(
        base::LOGGING_ERROR, __FILE__, __LINE__,
        "[sonaric-ogg-opus]Ogg packet exceeds buffered-byte limit: buffered=%zu, page=%zu",
        held_packet_bytes, body_length);
    return Fail(OggOpusReaderError::kLimitExceeded);
  }

  const int serial = ogg_page_serialno(page);
  // The first page decides which logical stream is read. Its serial number must be set before
  // ogg_stream_pagein, which refuses pages with another one.
  if (!bound_) {
    if (!ogg_page_bos(page)) {
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]first Ogg page is not a beginning-of-stream page");
      return Fail(OggOpusReaderError::kInvalidStream);
    }
    if (ogg_stream_reset_serialno(&stream_, serial) != 0) {
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]ogg_stream_reset_serialno failed");
      return Fail(OggOpusReaderError::kInvalidStream);
    }
    bound_ = true;
  } else if (serial != stream_.serialno) {
    LogPrintfPlain(base::LOGGING_WARNING, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]skip page of another logical stream: %d", serial);
    return true;
  }

  // Set before the page's packets decode, so that they are already held to
  // it: a last page may trim more than its last packet. A page without a
  // granule position (-1) holds nothing back: there is no position to trim
  // its audio to.
  const int64_t granulepos = ogg_page_granulepos(page);
  page_granule_valid_ = granulepos >= 0;
  max_granulepos_ = std::max(max_granulepos_, granulepos);
  if (ogg_page_eos(page)) {
    if (granulepos >= 0) {
      eos_granulepos_ = granulepos;
      eos_granule_valid_ = true;
    } else {
      LogPrintfPlain(base::LOGGING_WARNING, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]EOS Ogg page has no valid granulepos; skip end-trim");
    }
    eos_seen_ = true;
  }
  if (ogg_stream_pagein(&stream_, page) != 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]ogg_stream_pagein failed");
    return Fail(OggOpusReaderError::kInvalidStream);
  }

  // A page may complete several packets, or none when a packet runs on into the next page; the
  // open part then stays in stream_.
  for (;;) {
    ogg_packet packet;
    const int result = ogg_stream_packetout(&stream_, &packet);
    if (result == 0)
      break;
    // A gap in the page sequence means audio or header data is missing, so it fails the stream,
    // unlike skipped bytes in ReadPages.
    if (result < 0) {
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]Ogg packet lost due to stream discontinuity");
      return Fail(OggOpusReaderError::kInvalidStream);
    }
    if (packet.b_o_s && packets_ > 0) {
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]unexpected beginning-of-stream packet");
      return Fail(OggOpusReaderError::kInvalidStream);
    }
    bool ok;
    if (packets_ == 0) {
      if (!packet.b_o_s) {
        LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                       "[sonaric-ogg-opus]OpusHead packet is missing beginning-of-stream flag");
        return Fail(OggOpusReaderError::kInvalidStream);
      }
      ok = ReadOpusHead(packet);
    } else if (packets_ == 1) {
      ok = ReadOpusTags(packet);
    } else {
      ok = DecodeAudio(packet, frames);
    }
    if (!ok)
      return false;
    // Counted only after the handler succeeded, since the count selects the next handler: 0 for
    // the head, 1 for the tags, 2 and up for audio.
    ++packets_;
  }
  return true;
}

// Checks every field before storing any, so a refused header leaves channels_ and pre_skip_ at
// their reset values.
bool OggOpusReader::ReadOpusHead(const ogg_packet& packet) {
  const size_t bytes = static_cast<size_t>(packet.bytes);
  const uint8_t* p = packet.packet;
  if (bytes < kOpusHeadBytes) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]invalid OpusHead, bytes=%zu", bytes);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  if (memcmp(p, "OpusHead", 8) != 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]first packet is not OpusHead");
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  const int version = p[8];
  const int channels = p[9];
  const int pre_skip = ReadLe16(p + 10);
  const uint32_t input_sample_rate = ReadLe32(p + 12);
  // Signed, in steps of 1/256 dB: a raw value of -512 is logged as -2.00 dB. The gain is not
  // applied to the PCM.
  const int16_t output_gain = static_cast<int16_t>(ReadLe16(p + 16));
  const int mapping_family = p[18];
  // Versions 1 to 15 share the layout read here (RFC 7845).
  if (version == 0 || version > 15) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]unsupported OpusHead version=%d", version);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  if (channels == 0 || channels > 2) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]unsupported channel count=%d", channels);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  // Family 0 is mono or stereo in one Opus stream with no mapping table, which is why nothing past
  // byte 18 is read.
  if (mapping_family != 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]unsupported channel mapping family=%d", mapping_family);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  if (pre_skip > kMaxPreSkip) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]OpusHead pre_skip too large: %d samples (max=%d)", pre_skip,
                   kMaxPreSkip);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  channels_ = channels;
  pre_skip_ = pre_skip;
  LogPrintfPlain(base::LOGGING_INFO, __FILE__, __LINE__,
                 "[sonaric-ogg-opus]OpusHead: version=%d, channels=%d, pre_skip=%d "
                 "samples(%.2fms@48k), input_sample_rate=%u Hz(informational, decoder always uses "
                 "48000), output_gain=%.2f dB(ignored), channel_mapping_family=%d, head_bytes=%zu",
                 version, channels, pre_skip, pre_skip / 48.0, input_sample_rate,
                 output_gain / 256.0, mapping_family, bytes);
  return true;
}

// Walks the length-prefixed fields only to prove that they fit the packet; no text is kept. Each
// length is compared with the bytes left before the offset moves, so offset never passes bytes and
// the subtractions cannot wrap.
bool OggOpusReader::ReadOpusTags(const ogg_packet& packet) {
  const size_t bytes = static_cast<size_t>(packet.bytes);
  const uint8_t* p = packet.packet;
  if (bytes < kOpusTagsMinBytes || memcmp(p, "OpusTags", 8) != 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]invalid OpusTags packet, bytes=%zu", bytes);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  const uint32_t vendor_length = ReadLe32(p + 8);
  if (vendor_length > bytes - 12) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]OpusTags vendor length exceeds packet: vendor=%u, bytes=%zu",
                   vendor_length, bytes);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  size_t offset = 12 + vendor_length;
  if (bytes - offset < 4) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]OpusTags missing comment count");
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  const uint32_t count = ReadLe32(p + offset);
  offset += 4;
  // Each comment needs at least its 4-byte length, which bounds the loop before it starts. With 40
  // bytes and a vendor string of 7, 17 bytes remain after the count, so at most 4 comments are
  // accepted.
  if (count > (bytes - 16 - vendor_length) / 4) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]OpusTags comment count exceeds packet: count=%u, bytes=%zu",
                   count, bytes);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  for (uint32_t index = 0; index < count; ++index) {
    if (bytes - offset < 4) {
      LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                     "[sonaric-ogg-opus]OpusTags missing comment length: index=%u", index);
      return Fail(OggOpusReaderError::kInvalidStream);
    }
    const uint32_t comment_length = ReadLe32(p + offset);
    offset += 4;
    if (comment_length > bytes - offset) {
      LogPrintfPlain(
          base::LOGGING_ERROR, __FILE__, __LINE__,
          "[sonaric-ogg-opus]OpusTags comment length exceeds packet: index=%u, length=%u", index,
          comment_length);
      return Fail(OggOpusReaderError::kInvalidStream);
    }
    offset += comment_length;
  }
  return true;
}

// Decodes the new packet, releases the previous one and holds the new PCM in its place, so output
// runs one packet behind the input.
bool OggOpusReader::DecodeAudio(const ogg_packet& packet, FrameList* frames) {
  const size_t bytes = static_cast<size_t>(packet.bytes);
  if (bytes == 0 || bytes > kMaxOpusPacketBytes) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]invalid Opus packet size=%zu", bytes);
    return Fail(OggOpusReaderError::kInvalidStream);
  }
  auto input = std::make_shared<AudioFrame>();
  input->set_sample_rate(kSampleRate);
  input->set_channels(channels_);
  input->set_codec_type(kAudioCodecOpus);
  // OpusDecoder2 silences its output for a volume of 0.
  input->set_volume(1);
  input->SetData(packet.packet, bytes);
  std::shared_ptr<AudioFrame> pcm = decoder_->Decode(input);
  if (!pcm || pcm->samples_per_channel() == 0 || pcm->size() == 0) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]opus decode failed, bytes=%zu", bytes);
    return Fail(OggOpusReaderError::kDecodeFailed);
  }
  // Must run before pending_ is refilled, or the previous packet's PCM would be overwritten. The
  // trim is 0 because a further packet followed it.
  Emit(0, frames);
  const size_t frame_bytes = static_cast<size_t>(channels_) * sizeof(int16_t);
  // Rounds down to whole samples across channels: 3,840 bytes of stereo give 960 frames and 1,920
  // values in pending_.
  const size_t whole_frames = pcm->size() / frame_bytes;
  pending_.resize(whole_frames * channels_);
  memcpy(pending_.data(), pcm->data(), whole_frames * frame_bytes);
  decoded_ += static_cast<int64_t>(whole_frames);
  return true;
}

// Drops pre-skip from the front of the held PCM and trims the back, then empties it even if
// nothing was output. All counts are per channel and are multiplied by channels_ only to index
// pending_ or size the data.
void OggOpusReader::Emit(int64_t end_trim, FrameList* frames) {
  if (pending_.empty() || channels_ < 1)
    return;
  const int64_t n = static_cast<int64_t>(pending_.size()) / channels_;
  int64_t dropped = 0;
  // Pre-skip may span packets, so skipped_ carries over. With a pre-skip of 312 and packets of 960
  // samples, the first yields 648; with 1,000, the first yields nothing and the second loses 40.
  if (skipped_ < pre_skip_) {
    dropped = std::min(n, pre_skip_ - skipped_);
    skipped_ += dropped;
  }
  // May go negative when the trims exceed the packet; nothing is output then. Take three
  // 960-sample packets on one page with granule position 1,800 and pre-skip 312: the cap below
  // allows 1,488 samples, so the packets yield 648, 840 and none.
  int64_t count = n - std::max<int64_t>(end_trim, 0) - dropped;
  // Output never runs past what the pages' granule positions allow, while
  // the page being read has one.
  if (page_granule_valid_)
    count = std::min(count, max_granulepos_ - pre_skip_ - emitted_);
  if (count > 0) {
    auto frame = AudioFrame::AudioFramePcm(0, kSampleRate, channels_);
    // Derived from the samples output so far, so pre-skip does not shift it: after 648 samples the
    // next frame is stamped 13 ms.
    frame->set_timestamp_ms(static_cast<int32_t>(emitted_ / 48));
    frame->SetData(pending_.data() + dropped * channels_,
                   static_cast<size_t>(count * channels_) * sizeof(int16_t));
    frames->push_back(std::move(frame));
    emitted_ += count;
  }
  pending_.clear();
}

// Reached from Feed at the end page or from Flush; finished_ keeps the held PCM from being handled
// twice.
void OggOpusReader::Finish(FrameList* frames) {
  if (finished_)
    return;
  finished_ = true;
  int64_t end_trim = 0;
  // Both totals include pre-skip, so they compare directly: 2,880 decoded against a granule
  // position of 2,500 trims 380 samples.
  if (eos_seen_ && eos_granule_valid_ && decoded_ > eos_granulepos_)
    end_trim = decoded_ - eos_granulepos_;
  LogPrintfPlain(base::LOGGING_INFO, __FILE__, __LINE__,
                 "[sonaric-ogg-opus]stream finished, decoded=%" PRId64 ", granulepos=%" PRId64
                 ", end_trim=%" PRId64,
                 decoded_, eos_granulepos_, end_trim);
  Emit(end_trim, frames);
}

bool OggOpusReader::Flush(FrameList* frames) {
  if (frames == nullptr)
    return false;
  if (failed_) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]reader is in error state, skip flush");
    return false;
  }
  if (finished_)
    return true;
  // Bytes left in sync_ are part of a page that never completed. A packet cut at a page boundary
  // leaves its body and lacing values in stream_ instead, though every page was whole.
  const bool sync_remainder = sync_.fill > sync_.returned;
  const bool packet_remainder =
      stream_.body_fill > stream_.body_returned || stream_.lacing_fill > stream_.lacing_returned;
  if (!bound_ || packets_ < 2 || sync_remainder || packet_remainder) {
    LogPrintfPlain(base::LOGGING_ERROR, __FILE__, __LINE__,
                   "[sonaric-ogg-opus]flush truncated Ogg Opus stream: bound=%d packets=%d "
                   "sync_remainder=%d packet_remainder=%d",
                   bound_, packets_, sync_remainder, packet_remainder);
    // The last complete packet is still delivered before the reader turns failed. No end page set
    // a trim, but the granule cap in Emit still applies.
    Finish(frames);
    failed_ = true;
    return Fail(OggOpusReaderError::kTruncated);
  }
  // Every page and packet was whole, so a missing end page is only a warning.
  if (!eos_seen_) {
    LogPrintfPlain(
        base::LOGGING_WARNING, __FILE__, __LINE__,
        "[sonaric-ogg-opus]flush without Ogg EOS: last frame not end-trimmed, packets=%d",
        packets_);
  }
  Finish(frames);
  return true;
}

}  // namespace mirava
