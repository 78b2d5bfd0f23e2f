// The Ogg/Opus reader on any byte stream, fed in pieces.
//
// The first input byte chooses the piece size (0: the whole stream at once),
// the rest is the stream. Properties: no crash, every frame is whole 48 kHz
// mono or stereo PCM with a timestamp of the samples before it, and, when
// every page has a granule position, the reader never outputs more samples
// per channel than the largest one allows (pages found by libogg in the
// whole input, so a superset of what the reader reads; a page without one
// trims nothing).
#include <ogg/ogg.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/ogg_opus_reader/ogg_opus_reader.h"

namespace {

// The largest granule position of the pages (-1 without pages); false when
// a page has none.
bool LargestGranulePosition(const std::string& stream, int64_t* largest_out) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  int64_t largest = -1;
  bool all_valid = true;
  if (!stream.empty()) {
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(stream.size()));
    memcpy(buffer, stream.data(), stream.size());
    ogg_sync_wrote(&sync, static_cast<long>(stream.size()));
    ogg_page page;
    int result;
    while ((result = ogg_sync_pageout(&sync, &page)) != 0) {
      if (result > 0) {
        const int64_t granulepos = ogg_page_granulepos(&page);
        all_valid = all_valid && granulepos >= 0;
        largest = std::max<int64_t>(largest, granulepos);
      }
    }
  }
  ogg_sync_clear(&sync);
  *largest_out = largest;
  return all_valid;
}

}  // namespace

MIRAVA_FUZZ_TARGET(ogg_opus) {
  mirava_fuzz::InputReader input(data, size);
  const size_t piece = input.Byte();
  const std::string stream = input.Rest();

  mirava::OggOpusReader reader;
  mirava::OggOpusReader::FrameList frames;
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  for (size_t offset = 0; offset < stream.size();) {
    const size_t length = piece == 0 ? stream.size() : std::min(piece, stream.size() - offset);
    if (!reader.Feed(bytes + offset, length, &frames))
      break;
    offset += length;
  }
  reader.Flush(&frames);

  int64_t emitted = 0;
  for (const auto& frame : frames) {
    const int32_t channels = frame->channels();
    FUZZ_CHECK(channels == 1 || channels == 2);
    FUZZ_CHECK(frame->sample_rate() == 48000);
    FUZZ_CHECK(frame->codec_type() == mirava::kAudioCodecPcm);
    FUZZ_CHECK(frame->size() > 0 && frame->size() % (2 * channels) == 0);
    FUZZ_CHECK(frame->timestamp_ms() == static_cast<int32_t>(emitted / 48));
    emitted += frame->samples_per_channel();
  }
  int64_t largest = -1;
  if (LargestGranulePosition(stream, &largest))
    FUZZ_CHECK(emitted <= std::max<int64_t>(0, largest));
  return 0;
}
