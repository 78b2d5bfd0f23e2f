/*
 * Converts between WAV files and 16-bit samples in memory: reading turns float, 8-bit and 16-bit
 * data into int16_t, and writing stores int16_t input as 16-bit PCM or 32-bit float. Reader and
 * writer both use the validity of file_ as their only error state, so a failed open or a rejected
 * header closes the file and later calls do nothing. The writer reserves space for the header
 * first, counts samples as they are appended, and fills in the header at Close, when the length is
 * known.
 */
#include "common_audio/wav_file.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "base/files/file_path.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {
namespace {

// Samples moved per file access.
constexpr size_t kChunkSamples = 4096;

// Full scale 1.0 maps to 32768, so 0.5 gives 16384 and -1.0 gives -32768, while 1.0 is one step
// too large and is clamped to 32767. Clamping comes before the cast because an out-of-range value
// would not survive the narrowing.
int16_t FloatToInt16(float value) {
  const float scaled = value * 32768.0f;
  // NaN fails both range comparisons below and would otherwise reach lroundf, which has no defined
  // result for it.
  if (isnan(scaled))
    return 0;
  if (scaled >= 32767.0f)
    return 32767;
  if (scaled <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(lroundf(scaled));
}

// 8-bit WAV samples are unsigned with 128 as silence.
int16_t UnsignedByteToInt16(uint8_t value) {
  // 0 becomes -32768, 128 becomes 0 and 255 becomes 32512, so the product always fits in 16 bits.
  return static_cast<int16_t>((static_cast<int32_t>(value) - 128) * 256);
}

}  // namespace

WavReader::WavReader(base::File file) : file_(std::move(file)) {
  if (!file_.IsValid()) {
    LogPrintf(1, __FILE__, __LINE__, "Invalid file.");
    return;
  }
  WavHeaderInfo info;
  if (!ReadWavHeader(&file_, &info)) {
    LogPrintf(1, __FILE__, __LINE__, "Read wav header failed.");
    // Closing makes file_ invalid, which is how ReadSamples learns that there is nothing to read.
    file_.Close();
    return;
  }
  sample_rate_ = info.sample_rate;
  num_channels_ = info.num_channels;
  format_ = info.format;
  bytes_per_sample_ = info.bytes_per_sample;
  num_samples_ = info.num_samples;
  num_unread_samples_ = info.num_samples;
  data_start_pos_ = info.data_start_pos;
}

WavReader::~WavReader() = default;

size_t WavReader::ReadSamples(size_t num_samples, int16_t* samples) {
  if (!file_.IsValid() || !samples)
    return 0;
  size_t delivered = 0;
  while (delivered < num_samples && num_unread_samples_ > 0) {
    // The chunk is limited by the caller's remaining space, by the audio left according to the
    // header, so that bytes after the audio data are not read as samples, and by the stack
    // buffers. A request for 10000 samples with 5000 unread runs as 4096 and then 904.
    const size_t chunk = std::min({num_samples - delivered, num_unread_samples_, kChunkSamples});
    int16_t* out = samples + delivered;
    size_t got = 0;
    if (format_ == kWavFormatIeeeFloat) {
      float values[kChunkSamples];
      const int read = file_.ReadAtCurrentPos(reinterpret_cast<char*>(values),
                                              static_cast<int>(chunk * sizeof(float)));
      // An error or end of file counts as zero samples, and the division drops a value that was
      // only partly read.
      got = read > 0 ? static_cast<size_t>(read) / sizeof(float) : 0;
      for (size_t i = 0; i < got; ++i)
        out[i] = FloatToInt16(values[i]);
    } else if (bytes_per_sample_ == 1) {
      uint8_t values[kChunkSamples];
      const int read =
          file_.ReadAtCurrentPos(reinterpret_cast<char*>(values), static_cast<int>(chunk));
      got = read > 0 ? static_cast<size_t>(read) : 0;
      for (size_t i = 0; i < got; ++i)
        out[i] = UnsignedByteToInt16(values[i]);
    } else {
      // 16-bit data needs no conversion, so it is read straight into the caller's buffer.
      const int read = file_.ReadAtCurrentPos(reinterpret_cast<char*>(out),
                                              static_cast<int>(chunk * sizeof(int16_t)));
      got = read > 0 ? static_cast<size_t>(read) / sizeof(int16_t) : 0;
    }
    if (got < chunk)
      break;
    delivered += chunk;
    num_unread_samples_ -= chunk;
  }
  return delivered;
}

std::unique_ptr<WavReader> WavReaderFromPath(const std::string& path) {
  // The result is never null; if the open fails, the reader exists but delivers 0 samples.
  return std::make_unique<WavReader>(
      base::File(base::FilePath(path), base::File::kFileOpen | base::File::kFileRead));
}

WavWriter::WavWriter(const std::string& path, int sample_rate, size_t num_channels, bool is_float)
    : sample_rate_(sample_rate),
      num_channels_(num_channels),
      format_(is_float ? kWavFormatIeeeFloat : kWavFormatPcm),
      file_(base::FilePath(path), base::File::kFileCreateAlways | base::File::kFileWrite) {
  if (!file_.IsValid()) {
    LogPrintf(1, __FILE__, __LINE__, "Invalid file. Could not create wav file.");
    return;
  }
  if (!CheckWavParameters(num_channels_, sample_rate_, format_, is_float ? 4 : 2, 0)) {
    LogPrintf(1, __FILE__, __LINE__, "Check wav parameters failed.");
    file_.Close();
    return;
  }
  // Room for the header that Close writes once the length is known.
  const uint8_t placeholder[kWavMaxHeaderSize] = {};
  // This must be the same size that Close assumes for the format, because the samples start right
  // after it.
  const size_t header_size = is_float ? kWavIeeeFloatHeaderSize : kWavPcmHeaderSize;
  if (!file_.WriteAtCurrentPosChecked(reinterpret_cast<const char*>(placeholder), header_size)) {
    LogPrintf(1, __FILE__, __LINE__, "write at currentPos failed.");
    file_.Close();
  }
}

WavWriter::~WavWriter() {
  // Does nothing if the caller has already closed the file.
  Close();
}

// num_samples counts single values over all channels, not frames, and a call may end in the middle
// of a frame.
void WavWriter::WriteSamples(const int16_t* samples, size_t num_samples) {
  if (!file_.IsValid() || !samples)
    return;
  for (size_t done = 0; done < num_samples;) {
    const size_t chunk = std::min(num_samples - done, kChunkSamples);
    bool written;
    if (format_ == kWavFormatIeeeFloat) {
      float values[kChunkSamples];
      // The inverse of the reader's scaling; dividing by a power of two is exact in float, so
      // 16384 is stored as 0.5 and reads back as 16384.
      for (size_t i = 0; i < chunk; ++i)
        values[i] = static_cast<float>(samples[done + i]) * (1.0f / 32768.0f);
      written = file_.WriteAtCurrentPosChecked(reinterpret_cast<const char*>(values),
                                               chunk * sizeof(float));
    } else {
      written = file_.WriteAtCurrentPosChecked(reinterpret_cast<const char*>(samples + done),
                                               chunk * sizeof(int16_t));
    }
    if (!written) {
      LogPrintf(1, __FILE__, __LINE__, "Write samples failed.");
      return;
    }
    // Counted only after the whole chunk is written, so the header does not claim samples from a
    // failed write.
    num_samples_ += static_cast<int64_t>(chunk);
    done += chunk;
  }
}

void WavWriter::Close() {
  if (!file_.IsValid())
    return;
  // A header can only describe whole frames: samples of a last frame that
  // the caller left incomplete are cut off, so that the file stays valid
  // with everything before them.
  const int64_t partial = num_samples_ % static_cast<int64_t>(num_channels_);
  // With 7 stereo samples, partial is 1, 6 samples (3 frames) stay, and a 16-bit file is cut to
  // the header plus 12 bytes.
  if (partial > 0) {
    num_samples_ -= partial;
    const int64_t bytes_per_sample = format_ == kWavFormatIeeeFloat ? 4 : 2;
    const int64_t header_size = static_cast<int64_t>(
        format_ == kWavFormatIeeeFloat ? kWavIeeeFloatHeaderSize : kWavPcmHeaderSize);
    LogPrintf(1, __FILE__, __LINE__,
              "Partial last frame dropped: %lld of %zu samples; %lld whole frames kept.",
              static_cast<long long>(partial), num_channels_,
              static_cast<long long>(num_samples_ / static_cast<int64_t>(num_channels_)));
    if (!file_.SetLength(header_size + num_samples_ * bytes_per_sample))
      LogPrintf(1, __FILE__, __LINE__, "Truncate partial frame failed.");
  }
  // Seek returns the new position, so anything other than 0 means the header would land in the
  // wrong place.
  if (file_.Seek(base::File::Whence::kFromBegin, 0) != 0) {
    LogPrintf(1, __FILE__, __LINE__, "Seek file failed.");
  } else {
    uint8_t header[kWavMaxHeaderSize];
    size_t header_size = 0;
    WriteWavHeader(num_channels_, sample_rate_, format_, static_cast<size_t>(num_samples_), header,
                   &header_size);
    // A refused header was logged by WriteWavHeader.
    if (header_size > 0 &&
        !file_.WriteAtCurrentPosChecked(reinterpret_cast<const char*>(header), header_size)) {
      LogPrintf(1, __FILE__, __LINE__, "Write wav file size failed.");
    }
  }
  // Leaves file_ invalid, so a second Close or a later WriteSamples returns at once.
  file_.Close();
}

}  // namespace mirava
