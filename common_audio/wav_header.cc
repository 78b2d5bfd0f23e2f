/*
 * Builds and parses the headers that precede WAV sample data, with one set of limits,
 * CheckWavParameters, applied in both directions. WriteWavHeader validates its arguments, then
 * stores the fields at fixed offsets of the caller's buffer. ReadWavHeader walks the file forward
 * from RIFF to "fmt " to "data"; the file position is the state its helpers share, so a "data"
 * chunk placed before "fmt " is skipped like an unknown one. The caller's struct is filled only
 * after the last check has passed.
 */
#include "common_audio/wav_header.h"

#include <string.h>

#include <limits>

#include "base/files/file.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "WAV fields are written and read as little-endian host integers");

// Bytes of the header after the RIFF size field, for each written layout.
constexpr uint32_t kPcmRiffOverhead = 36;
// Header size less the 8 bytes of the RIFF id and size field: 58 - 8 = 50 here, and 44 - 8 = 36
// for PCM.
constexpr uint32_t kFloatRiffOverhead = 50;

// Read from the file as one 8-byte block, so the fields must keep this order and leave no padding.
struct ChunkHeader {
  char id[4];
  uint32_t size;
};

// The 16 bytes every "fmt " chunk starts with.
struct FmtSubchunk {
  uint16_t format_tag;
  uint16_t num_channels;
  uint32_t sample_rate;
  uint32_t byte_rate;
  uint16_t block_align;
  uint16_t bits_per_sample;
};
static_assert(sizeof(FmtSubchunk) == 16, "packed as in the file");

void PutId(uint8_t* at, const char* id) {
  memcpy(at, id, 4);
}
// Copies bytes instead of storing through a cast pointer, because some header fields sit at
// offsets that are not multiples of their size, such as the 32-bit one at 42.
void PutLe16(uint8_t* at, uint16_t value) {
  memcpy(at, &value, 2);
}
void PutLe32(uint8_t* at, uint32_t value) {
  memcpy(at, &value, 4);
}

// A short read counts as failure, and the position may have moved by then; callers give up instead
// of retrying.
bool ReadExactly(base::File* file, void* out, int size) {
  return file->ReadAtCurrentPos(static_cast<char*>(out), size) == size;
}

// Reads chunk headers from the current position until one named |id|,
// skipping the others with their RIFF pad byte. Leaves the position after the
// found header and answers its size.
bool FindWaveChunk(base::File* file, const char* id, uint32_t* size) {
  for (;;) {
    ChunkHeader header;
    // Without a match the search ends here, once fewer than 8 bytes are left to read.
    if (!ReadExactly(file, &header, sizeof(header)))
      return false;
    if (memcmp(header.id, id, 4) == 0) {
      *size = header.size;
      return true;
    }
    // Widened before the addition: in 32 bits an odd size of 0xFFFFFFFF plus its pad byte would
    // wrap to 0. A size of 5 skips 6 bytes.
    const int64_t skip = static_cast<int64_t>(header.size) + (header.size & 1);
    if (file->Seek(base::File::Whence::kFromCurrent, skip) < 0)
      return false;
  }
}

}  // namespace

size_t WavBytesPerSample(WavFormat format) {
  switch (format) {
    case kWavFormatPcm:
    case kWavFormatAdpcm:
    case kWavFormatVselp:
    case kWavFormatIbmCvsd:
      return 2;
    case kWavFormatIeeeFloat:
      return 4;
    case kWavFormatALaw:
    case kWavFormatMuLaw:
      return 1;
  }
  return 0;
}

// The order matters: the zero checks on channels and sample size come before the division and the
// modulo that use them.
bool CheckWavParameters(size_t num_channels,
                        int sample_rate,
                        WavFormat format,
                        size_t bytes_per_sample,
                        size_t num_samples) {
  if (num_channels < 1 || num_channels > std::numeric_limits<uint16_t>::max())
    return false;
  if (sample_rate <= 0)
    return false;
  if (bytes_per_sample < 1 || bytes_per_sample >= 8192)
    return false;
  // Cannot overflow 64 bits after the checks above: the factors are below 2^31, 2^16 and 2^13, so
  // the product is below 2^60.
  const uint64_t byte_rate = static_cast<uint64_t>(sample_rate) * num_channels * bytes_per_sample;
  if (byte_rate > std::numeric_limits<uint32_t>::max())
    return false;
  switch (format) {
    case kWavFormatALaw:
    case kWavFormatMuLaw:
      if (bytes_per_sample != 1)
        return false;
      break;
    case kWavFormatIeeeFloat:
      if (bytes_per_sample != 4)
        return false;
      break;
    case kWavFormatPcm:
      if (bytes_per_sample != 1 && bytes_per_sample != 2)
        return false;
      break;
    // The ADPCM, VSELP and CVSD tags end here, although WavBytesPerSample has a size for them.
    default:
      return false;
  }
  // The RIFF size field must hold the data bytes plus the 36 header bytes
  // after it.
  const uint64_t max_samples =
      (static_cast<uint64_t>(std::numeric_limits<uint32_t>::max()) - 36) / bytes_per_sample;
  if (num_samples > max_samples)
    return false;
  // Whole frames only: 7 samples in 2 channels are refused, while 0 samples pass.
  return num_samples % num_channels == 0;
}

void WriteWavHeader(size_t num_channels,
                    int sample_rate,
                    WavFormat format,
                    size_t num_samples,
                    uint8_t* buf,
                    size_t* header_size) {
  if (!buf || !header_size) {
    LogPrintf(1, __FILE__, __LINE__, "Write wav header invalid params.");
    return;
  }
  // A-law and mu-law also get 2 here, which the check below refuses because they need 1.
  const size_t bytes_per_sample = format == kWavFormatIeeeFloat ? 4 : 2;
  // Nothing is returned, so besides the log an unchanged *header_size is the caller's only sign of
  // failure.
  if (!CheckWavParameters(num_channels, sample_rate, format, bytes_per_sample, num_samples)) {
    LogPrintf(1, __FILE__, __LINE__, "CheckWavParameters failed.");
    return;
  }
  if (format != kWavFormatPcm && format != kWavFormatIeeeFloat)
    return;

  const bool is_float = format == kWavFormatIeeeFloat;
  const uint32_t data_bytes = static_cast<uint32_t>(num_samples * bytes_per_sample);
  const uint16_t block_align = static_cast<uint16_t>(num_channels * bytes_per_sample);
  PutId(buf, "RIFF");
  // For 10 stereo frames (20 samples) this is 40 + 36 = 76 in PCM and 80 + 50 = 130 in float.
  PutLe32(buf + 4, data_bytes + (is_float ? kFloatRiffOverhead : kPcmRiffOverhead));
  PutId(buf + 8, "WAVE");
  PutId(buf + 12, "fmt ");
  // The float layout counts the 2-byte extension length at offset 36 as part of this chunk, which
  // moves the next chunk to 38.
  PutLe32(buf + 16, is_float ? 18 : 16);
  PutLe16(buf + 20, format);
  PutLe16(buf + 22, static_cast<uint16_t>(num_channels));
  PutLe32(buf + 24, static_cast<uint32_t>(sample_rate));
  PutLe32(buf + 28, static_cast<uint32_t>(sample_rate * block_align));
  PutLe16(buf + 32, block_align);
  PutLe16(buf + 34, static_cast<uint16_t>(8 * bytes_per_sample));
  if (!is_float) {
    PutId(buf + 36, "data");
    PutLe32(buf + 40, data_bytes);
    *header_size = kWavPcmHeaderSize;
    return;
  }
  PutLe16(buf + 36, 0);  // no format extension
  PutId(buf + 38, "fact");
  PutLe32(buf + 42, 4);
  // The fact chunk counts sample frames: samples per channel.
  PutLe32(buf + 46, static_cast<uint32_t>(num_samples / num_channels));
  PutId(buf + 50, "data");
  PutLe32(buf + 54, data_bytes);
  *header_size = kWavIeeeFloatHeaderSize;
}

bool ReadWavHeader(base::File* file, WavHeaderInfo* info) {
  struct {
    char riff[4];
    uint32_t size;
    char wave[4];
  } riff;
  if (!ReadExactly(file, &riff, sizeof(riff)) || memcmp(riff.riff, "RIFF", 4) != 0 ||
      memcmp(riff.wave, "WAVE", 4) != 0) {
    return false;
  }

  uint32_t fmt_size = 0;
  if (!FindWaveChunk(file, "fmt ", &fmt_size)) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot find 'fmt ' chunk.");
    return false;
  }
  // Zeroed so that the tag test below looks at a defined value even when the read falls short.
  FmtSubchunk fmt = {};
  bool fmt_ok = ReadExactly(file, &fmt, sizeof(fmt));
  // An 18-byte chunk ends in an extension length that must be 0; reading it also brings the
  // position to the next chunk header. Sizes other than 16 and 18 are refused.
  if (fmt_ok && fmt_size == 18) {
    uint16_t extension_size = 0xffff;
    fmt_ok = ReadExactly(file, &extension_size, sizeof(extension_size)) && extension_size == 0;
  } else if (fmt_size != 16) {
    fmt_ok = false;
  }
  // Only PCM and IEEE float samples are understood; any other coding would
  // be read as if it were one of them.
  if (fmt.format_tag != kWavFormatPcm && fmt.format_tag != kWavFormatIeeeFloat)
    fmt_ok = false;
  if (!fmt_ok) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot read 'fmt ' chunk.");
    return false;
  }

  uint32_t data_size = 0;
  if (!FindWaveChunk(file, "data", &data_size)) {
    LogPrintf(2, __FILE__, __LINE__, "Cannot find 'data' chunk.");
    return false;
  }

  const WavFormat format = fmt.format_tag == kWavFormatPcm ? kWavFormatPcm : kWavFormatIeeeFloat;
  // Fewer than 8 bits would give 0 bytes per sample and a division by zero two lines on.
  if (fmt.bits_per_sample < 8)
    return false;
  const size_t bytes_per_sample = fmt.bits_per_sample / 8;
  // Rounds down: 5 data bytes of 16-bit samples count as 2 samples.
  const size_t num_samples = data_size / bytes_per_sample;
  const uint64_t overhead = format == kWavFormatPcm ? kPcmRiffOverhead : kFloatRiffOverhead;
  // A lower bound, not an equality, because further chunks add to the RIFF size. The 64-bit sum
  // cannot wrap for a data size near the 32-bit limit.
  if (riff.size < static_cast<uint64_t>(data_size) + overhead)
    return false;
  if (fmt.byte_rate != static_cast<uint64_t>(bytes_per_sample) * fmt.num_channels * fmt.sample_rate)
    return false;
  if (fmt.block_align != bytes_per_sample * fmt.num_channels)
    return false;
  // The rate is compared first, so the cast to int only sees values that fit.
  if (fmt.sample_rate > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      !CheckWavParameters(fmt.num_channels, static_cast<int>(fmt.sample_rate), format,
                          bytes_per_sample, num_samples)) {
    return false;
  }
  // Seeking by 0 moves nothing and yields the current offset, which is just past the "data" chunk
  // header.
  const int64_t data_start = file->Seek(base::File::Whence::kFromCurrent, 0);
  if (data_start < 0)
    return false;

  info->num_channels = fmt.num_channels;
  info->sample_rate = static_cast<int>(fmt.sample_rate);
  info->format = format;
  info->bytes_per_sample = bytes_per_sample;
  info->num_samples = num_samples;
  info->data_start_pos = data_start;
  return true;
}

}  // namespace mirava
