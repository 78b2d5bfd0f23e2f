/*
 * Maps the engine's dump points onto their stretch of the process-wide name list and passes audio
 * bytes on to the platform dump writer. A frame narrows step by step: DumpAudioFrame unpacks it,
 * DumpPcm turns its format into a file name, and DumpBytes adds the point name and calls the
 * writer. Nothing is buffered here; the one shared state is the writer pointer.
 */
#include "audio/engine2/audio_device2/audio_dump_points.h"

#include "audio/engine2/audio_device2/audio_frame.h"
#include "mirava_base/dump/dump_config.h"
#include "mirava_base/dump/dump_writer.h"

namespace mirava {
namespace {

// The engine's points are a run of the process-wide dump point list, in the
// same order, starting at "audio_raw_capture".
constexpr int32_t kFirstAudioPoint = 2;
constexpr int32_t kLastAudioPoint = static_cast<int32_t>(AudioDumpPoint::kDspCommandLoopback);
static_assert(sizeof(kDumpPointNames) / sizeof(kDumpPointNames[0]) >=
                  kFirstAudioPoint + kLastAudioPoint,
              "the dump point list holds every engine point");

const char* PointName(int32_t index) {
  // Takes a zero-based index and does no range check: 0 reads list entry 2, and 17, the last
  // point, reads entry 19.
  return kDumpPointNames[kFirstAudioPoint + index];
}

}  // namespace

const char* AudioDumpPointName(AudioDumpPoint point) {
  const int32_t index = static_cast<int32_t>(point) - 1;
  if (index < 0 || index >= kLastAudioPoint)
    return "";
  return PointName(index);
}

std::string AudioDumpPcmFileName(int32_t sample_rate, int32_t channels) {
  // Raw PCM has no header, so the name carries the format; a switch from 48000-2 to 16000-1
  // changes the file name too.
  return std::to_string(sample_rate) + "-" + std::to_string(channels) + ".pcm";
}

DumpWriter* GetAudioDumpWriter() {
  // A function-local static is initialised once even when several audio threads make the first
  // call together.
  static DumpWriter* const writer = DumpWriter::GetInstance();
  return writer;
}

void ResetAudioDumpFiles() {
  DumpWriter* writer = GetAudioDumpWriter();
  for (int32_t index = 0; index < kAudioDumpPointCount; ++index)
    writer->ResetDumpFiles(PointName(index), std::string());
}

void DumpPcm(AudioDumpPoint point,
             int32_t sample_rate,
             int32_t channels,
             size_t length,
             const void* data) {
  DumpBytes(point, AudioDumpPcmFileName(sample_rate, channels), data, length);
}

void DumpAudioFrame(AudioDumpPoint point, const AudioFrame& frame) {
  DumpPcm(point, frame.sample_rate(), frame.channels(), frame.size(), frame.data());
}

void DumpBytes(AudioDumpPoint point,
               const std::string& file_name,
               const void* data,
               size_t length) {
  GetAudioDumpWriter()->Write(AudioDumpPointName(point), file_name,
                              static_cast<const uint8_t*>(data), length, std::string());
}

}  // namespace mirava
