// RIFF/WAVE headers: writing the fixed headers of the files WavWriter makes,
// and parsing the headers of files WavReader reads.
//
// Written files are 16-bit PCM (a 44-byte header) or 32-bit IEEE float (a
// 58-byte header with a "fact" chunk). Read files may be 8- or 16-bit PCM or
// 32-bit IEEE float; chunks other than "fmt " and "data" are skipped,
// including the pad byte that follows a chunk of odd size.
//
// Threads: stateless functions; any thread. Errors: false (and a log line
// where noted) and nothing written to the outputs.
//
// Departures from the documented behaviour:
// - The "fact" chunk of a float file. Described: channels × the sample
//   count of all channels (40 for 10 stereo frames). Here the sample
//   frames, the samples per channel (10). Why: that is what the chunk
//   counts in the WAVE format, and readers that trust it took such files
//   for four times (in stereo) their length.
// - Skipped chunks. Described: skipped by their size. Here also by the pad
//   byte after an odd size. Why: the next chunk header was read one byte
//   off and the file refused.
// - Format tags. Described: tag 1 is PCM, any other tag float. Here a tag
//   other than 1 and 3 is refused ("Cannot read 'fmt ' chunk."). Why: a
//   compressed coding would be read as float samples, a plainly wrong
//   result.
#ifndef COMMON_AUDIO_WAV_HEADER_H_
#define COMMON_AUDIO_WAV_HEADER_H_

#include <stddef.h>
#include <stdint.h>

namespace base {
class File;
}

namespace mirava {

// Format tags of the "fmt " chunk.
enum WavFormat : uint16_t {
  kWavFormatPcm = 1,
  kWavFormatAdpcm = 2,
  kWavFormatIeeeFloat = 3,
  kWavFormatVselp = 4,
  kWavFormatIbmCvsd = 5,
  kWavFormatALaw = 6,
  kWavFormatMuLaw = 7,
};

inline constexpr size_t kWavPcmHeaderSize = 44;
inline constexpr size_t kWavIeeeFloatHeaderSize = 58;
inline constexpr size_t kWavMaxHeaderSize = kWavIeeeFloatHeaderSize;

// Bytes per sample that |format| (1 to 7) implies; 0 for other codes. PCM
// files may also hold 1 byte per sample.
size_t WavBytesPerSample(WavFormat format);

// Whether a file of these parameters can be described by a header: see the
// limits in the definition. |num_samples| counts the samples of all channels.
bool CheckWavParameters(size_t num_channels,
                        int sample_rate,
                        WavFormat format,
                        size_t bytes_per_sample,
                        size_t num_samples);

// Writes the header for |num_samples| samples of all channels (16-bit PCM or
// 32-bit float by |format|) into |buf| (at least kWavMaxHeaderSize bytes) and
// its size into |header_size|. Logs and writes nothing on invalid input;
// formats other than PCM and float write nothing.
void WriteWavHeader(size_t num_channels,
                    int sample_rate,
                    WavFormat format,
                    size_t num_samples,
                    uint8_t* buf,
                    size_t* header_size);

// What ReadWavHeader found.
struct WavHeaderInfo {
  size_t num_channels = 0;
  int sample_rate = 0;
  WavFormat format = kWavFormatPcm;  // PCM or IEEE float
  size_t bytes_per_sample = 0;       // 1 or 2 for PCM, 4 for float
  size_t num_samples = 0;            // all channels
  int64_t data_start_pos = 0;        // file offset of the first sample
};

// Parses the header of |file| from its current position (the file start)
// and leaves the position at the first sample. False (logged except for a
// missing RIFF/WAVE signature) when the file is no WAV file this reader can
// read.
bool ReadWavHeader(base::File* file, WavHeaderInfo* info);

}  // namespace mirava

#endif  // COMMON_AUDIO_WAV_HEADER_H_
