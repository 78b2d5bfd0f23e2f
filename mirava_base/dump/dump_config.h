// DumpConfig: what one reading of the DEBUG file allows, and the names of
// every place in the system where debug data can be captured.
//
// A plain value: made with its defaults by the dump writer, filled by
// DumpConfigParser::Parse, used on one thread and thrown away.
#ifndef MIRAVA_BASE_DUMP_DUMP_CONFIG_H_
#define MIRAVA_BASE_DUMP_DUMP_CONFIG_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_set>

namespace mirava {

// The dump point names, in their fixed order. The same list decides which
// files of the dump folder are dump files (a name as a substring of the file
// name), so a point is never renamed or removed.
inline constexpr const char* kDumpPointNames[] = {
    "video_local_encoded",
    "video_remote_encoded",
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
    "audio_dsp_command_loopback",
    "plix_local_audio_packet",
    "plix_local_video_packet",
    "plix_remote_audio_packet",
    "plix_remote_video_packet",
    "wwise_session",
    "wwise_source",
    "wwise_receive",
    "wwise_send",
    "chorus_voice_send",
    "chorus_bgm_send",
    "asr_send",
    "tts_receive",
    "live_shell_dump",
};
inline constexpr size_t kDumpPointCount = sizeof(kDumpPointNames) / sizeof(kDumpPointNames[0]);

struct DumpConfig {
  DumpConfig() { enabled_points.max_load_factor(1.0f); }

  // Seconds a DEBUG file stays valid after it is placed.
  int32_t valid_time_s = 3600;
  // Seconds after which dump files are deleted, and the inactivity time
  // after which the dump folder is emptied while no point is on.
  int32_t clean_time_s = 3600;
  // KiB; every limit is compared as an unsigned value.
  int32_t max_storage_kb = 204800;
  int32_t max_single_file_size_kb = 10240;
  // Empty means no dumping at all, whatever the reason.
  std::unordered_set<std::string> enabled_points;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_DUMP_CONFIG_H_
