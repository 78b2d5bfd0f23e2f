#include "audio/engine2/audio_device2/audio_dump_points.h"

#include "audio/engine2/audio_device2/audio_frame.h"
#include "mirava_base/dump/dump_writer.h"

namespace mirava {
namespace {

constexpr const char* kPointNames[kAudioDumpPointCount] = {
    "audio_raw_capture",
    "audio_before_dsp_processed",
    "audio_dsp_processed",
    "audio_user_capture_processed",
    "audio_effects_processed",
    "audio_resampled_for_send",
    "audio_mixed_bgm",
    "audio_mixed_custom_track",
    "audio_mixed_loopback",
    "audio_user_send_stream_processed",
    "audio_loopback_raw_capture",
    "audio_loopback_resampled",
    "audio_loopback_dsp_processed",
    "audio_remote_tracks",
    "audio_user_playout_processed",
    "audio_ear_monitoring",
    "audio_dsp_command",
};

}  // namespace

const char* AudioDumpPointName(AudioDumpPoint point) {
  const int32_t index = static_cast<int32_t>(point) - 1;
  if (index < 0 || index >= kAudioDumpPointCount)
    return "";
  return kPointNames[index];
}

std::string AudioDumpPcmFileName(int32_t sample_rate, int32_t channels) {
  return std::to_string(sample_rate) + "-" + std::to_string(channels) + ".pcm";
}

DumpWriter* GetAudioDumpWriter() {
  static DumpWriter* const writer = DumpWriter::GetInstance();
  return writer;
}

void ResetAudioDumpFiles() {
  DumpWriter* writer = GetAudioDumpWriter();
  for (const char* name : kPointNames)
    writer->ResetDumpFiles(name, std::string());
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
  if (!data || length == 0)
    return;
  GetAudioDumpWriter()->Write(AudioDumpPointName(point), file_name,
                              static_cast<const uint8_t*>(data), length, std::string());
}

}  // namespace mirava
