// WavReader and WavWriter: WAV files exchanged as int16 samples.
//
// WavReader reads 8- and 16-bit PCM and 32-bit IEEE-float files; WavWriter
// writes 16-bit PCM or 32-bit float files. Samples are interleaved; keeping
// whole frames together is the caller's business.
//
// Threads: each object is used by one thread at a time.
// Ownership: each object owns its open file; WavWriter completes its header
// on Close or destruction.
// Errors: nothing throws. A failure is logged and leaves a reader that reads
// 0 samples (with rate, channels and length 0 when the header was refused) or
// a writer that writes nothing more.
//
// Departures from the documented behaviour:
// - 8-bit PCM. Described: PCM read as 16-bit samples straight into the
//   output. Here 8-bit samples are converted ((v - 128) * 256). Why: the
//   header accepts 8-bit files, whose bytes were read as 16-bit samples,
//   past the data chunk.
// - A partial last frame at Close. Described: the header is built for the
//   written count. Here the partial frame is dropped, the file cut back and
//   "Partial last frame dropped: ..." logged. Why: a count that is not a
//   multiple of the channels fails the header check and left a file no
//   reader opens.
// - Float NaN reads as 0. Described: clamped and rounded, which has no
//   value for NaN. Why: converting NaN to an integer is undefined.
#ifndef COMMON_AUDIO_WAV_FILE_H_
#define COMMON_AUDIO_WAV_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file.h"
#include "common_audio/wav_header.h"

namespace mirava {

class WavReader {
 public:
  // Reads the header of |file|, open for reading at its start.
  explicit WavReader(base::File file);
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

  // Fills |samples| with up to |num_samples| samples (all channels) and
  // answers how many it delivered. Never reads past the data chunk. A file
  // cut short delivers the whole blocks read before the cut (blocks of up to
  // 4096 samples).
  size_t ReadSamples(size_t num_samples, int16_t* samples);

  int sample_rate() const { return sample_rate_; }
  size_t num_channels() const { return num_channels_; }
  // Samples of all channels in the data chunk.
  size_t num_samples() const { return num_samples_; }

 private:
  int sample_rate_ = 0;
  size_t num_channels_ = 0;
  WavFormat format_ = kWavFormatPcm;
  size_t bytes_per_sample_ = 0;
  size_t num_samples_ = 0;
  size_t num_unread_samples_ = 0;
  base::File file_;
  int64_t data_start_pos_ = 0;
};

// Opens |path| for reading; the reader logs "Invalid file." when that fails.
std::unique_ptr<WavReader> WavReaderFromPath(const std::string& path);

class WavWriter {
 public:
  // Creates (or truncates) |path| for a 16-bit PCM file, or a 32-bit float
  // file when |is_float|.
  WavWriter(const std::string& path, int sample_rate, size_t num_channels, bool is_float);
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  void WriteSamples(const int16_t* samples, size_t num_samples);
  // Writes the final header and closes the file. Later calls do nothing.
  // Samples of a last frame left incomplete are cut off (and logged): the
  // header describes whole frames only.
  void Close();

  int sample_rate() const { return sample_rate_; }
  size_t num_channels() const { return num_channels_; }
  // Samples of all channels written so far.
  int64_t num_samples() const { return num_samples_; }

 private:
  const int sample_rate_;
  const size_t num_channels_;
  const WavFormat format_;
  int64_t num_samples_ = 0;
  base::File file_;
};

}  // namespace mirava

#endif  // COMMON_AUDIO_WAV_FILE_H_
