// WAV headers and the reader, and the writer's files read back.
//
// Reading: the input is a file. A header that parses places the data inside
// the file, and the reader never delivers more samples than the data chunk
// records or the file holds. Writing: the input's bytes as 16-bit samples
// (channels, rate and format chosen by the input's length) written as a file
// read back as the same samples.
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "common_audio/wav_file.h"
#include "common_audio/wav_header.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr size_t kBlockSamples = 4096;

base::FilePath ScratchFile(const char* name) {
  return base::FilePath(mirava_fuzz::ScratchFolder()).Append(name);
}

void CheckReading(const uint8_t* data, size_t size) {
  const base::FilePath path = ScratchFile("input.wav");
  FUZZ_CHECK(base::WriteFile(path, reinterpret_cast<const char*>(data), static_cast<int>(size)) ==
             static_cast<int>(size));

  base::File header_file(path, base::File::kFileOpen | base::File::kFileRead);
  FUZZ_CHECK(header_file.IsValid());
  mirava::WavHeaderInfo info;
  if (mirava::ReadWavHeader(&header_file, &info)) {
    FUZZ_CHECK(info.num_channels >= 1);
    FUZZ_CHECK(info.sample_rate > 0);
    FUZZ_CHECK(info.bytes_per_sample == 1 || info.bytes_per_sample == 2 ||
               info.bytes_per_sample == 4);
    FUZZ_CHECK(info.data_start_pos >= 0 && static_cast<size_t>(info.data_start_pos) <= size);
  }

  mirava::WavReader reader(base::File(path, base::File::kFileOpen | base::File::kFileRead));
  std::vector<int16_t> block(kBlockSamples);
  size_t delivered = 0;
  for (;;) {
    const size_t got = reader.ReadSamples(block.size(), block.data());
    FUZZ_CHECK(got <= block.size());
    if (got == 0)
      break;
    delivered += got;
    FUZZ_CHECK(delivered <= reader.num_samples());
  }
  if (delivered > 0) {
    // Every delivered sample came from the data chunk of this file.
    FUZZ_CHECK(info.bytes_per_sample > 0);
    FUZZ_CHECK(static_cast<size_t>(info.data_start_pos) + delivered * info.bytes_per_sample <=
               size);
  }
}

void CheckWriting(const uint8_t* data, size_t size) {
  const size_t channels = 1 + size % 3;
  const int rate = 8000 * static_cast<int>(1 + size % 6);
  const bool is_float = (size / 3) % 2 == 1;
  std::vector<int16_t> samples(size / 2 / channels * channels);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));

  const base::FilePath path = ScratchFile("written.wav");
  {
    mirava::WavWriter writer(path.value(), rate, channels, is_float);
    writer.WriteSamples(samples.data(), samples.size());
  }
  const std::unique_ptr<mirava::WavReader> reader = mirava::WavReaderFromPath(path.value());
  FUZZ_CHECK(reader->sample_rate() == rate);
  FUZZ_CHECK(reader->num_channels() == channels);
  FUZZ_CHECK(reader->num_samples() == samples.size());
  std::vector<int16_t> read_back(samples.size() + 1);
  FUZZ_CHECK(reader->ReadSamples(read_back.size(), read_back.data()) == samples.size());
  read_back.pop_back();
  FUZZ_CHECK(read_back == samples);
}

}  // namespace

MIRAVA_FUZZ_TARGET(wav) {
  CheckReading(data, size);
  CheckWriting(data, size);
  return 0;
}
