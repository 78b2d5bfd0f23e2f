// The audio engine's debug dump points and the calls through which engine
// code writes its audio to dump files.
//
//   DumpAudioFrame(AudioDumpPoint::kRawCapture, frame);  // ".../audio_raw_capture...48000-2.pcm"
//
// Whether anything is written, and the copying and writing on the
// low-priority queue, belong to the platform dump writer (DumpWriter): these
// calls only name the file and forward. PCM dumps go to a file named
// "<rate>-<channels>.pcm" of the point; the sub-point is always empty.
//
// Threads: any thread, the platform audio callback threads included; the
// dump writer copies the bytes before returning. Errors: none reported.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_POINTS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_POINTS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace mirava {

class AudioFrame;
class DumpWriter;

enum class AudioDumpPoint : int32_t {
  kRawCapture = 1,           // "audio_raw_capture"
  kBeforeDspProcessed,       // "audio_before_dsp_processed"
  kDspProcessed,             // "audio_dsp_processed"
  kUserCaptureProcessed,     // "audio_user_capture_processed"
  kEffectsProcessed,         // "audio_effects_processed"
  kResampledForSend,         // "audio_resampled_for_send"
  kMixedBgm,                 // "audio_mixed_bgm"
  kMixedCustomTrack,         // "audio_mixed_custom_track"
  kMixedLoopback,            // "audio_mixed_loopback"
  kUserSendStreamProcessed,  // "audio_user_send_stream_processed"
  kLoopbackRawCapture,       // "audio_loopback_raw_capture"
  kLoopbackResampled,        // "audio_loopback_resampled"
  kLoopbackDspProcessed,     // "audio_loopback_dsp_processed"
  kRemoteTracks,             // "audio_remote_tracks"
  kUserPlayoutProcessed,     // "audio_user_playout_processed"
  kEarMonitoring,            // "audio_ear_monitoring"
  kDspCommand,               // "audio_dsp_command"
  // The loopback DSP command log's point; not among the 17 that
  // ResetAudioDumpFiles renews.
  kDspCommandLoopback,  // "audio_dsp_command_loopback"
};
// The points that ResetAudioDumpFiles renews: kRawCapture to kDspCommand.
inline constexpr int32_t kAudioDumpPointCount = 17;

// The point's name as the DEBUG file enables it; "" for other values.
const char* AudioDumpPointName(AudioDumpPoint point);
// "<rate>-<channels>.pcm".
std::string AudioDumpPcmFileName(int32_t sample_rate, int32_t channels);

// DumpWriter::GetInstance(), taken once and kept for the process.
DumpWriter* GetAudioDumpWriter();

// Starts new files for all 17 points (the writer ignores disabled ones).
void ResetAudioDumpFiles();
// |length| bytes of interleaved int16 PCM.
void DumpPcm(AudioDumpPoint point,
             int32_t sample_rate,
             int32_t channels,
             size_t length,
             const void* data);
// The frame's samples in its format.
void DumpAudioFrame(AudioDumpPoint point, const AudioFrame& frame);
// Any bytes, to the point's file with the suffix |file_name|.
void DumpBytes(AudioDumpPoint point, const std::string& file_name, const void* data, size_t length);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_POINTS_H_
