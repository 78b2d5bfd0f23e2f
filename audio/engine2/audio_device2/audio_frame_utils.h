// Sample routines that the engine shares: downmix with anti-phase detection,
// upmix, channel extraction and remixing, saturating mixing, the peak meter
// and the 0-100 volume level.
//
// Every routine works on interleaved int16 samples. Those that take frames
// set the destination's channel count and size and leave its other
// properties alone. They run on the realtime capture and render threads:
// they allocate only when a destination needs more room and never log.
//
// Threads: the routines hold no state of their own; an AntiPhaseDetector and
// a PeakLevelMeter belong to one stream. PeakLevelMeter::TakePeak may be
// called on another thread than Update.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_UTILS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace mirava {

class AudioFrame;

// Per-stream state of DownmixStereoToMono: for the first 2000 ms it counts
// anti-phase and in-phase frames; on the first frame past 2000 ms it decides
// once whether the stream is downmixed as a difference (L - R) / 2.
struct AntiPhaseDetector {
  int32_t elapsed_ms = 0;
  int32_t anti_phase_frames = 0;
  int32_t in_phase_frames = 0;
  bool use_difference = false;
};

// Stereo |src| to mono |dst| ((L + R) / 2, or (L - R) / 2 once |detector|
// decided so). |detector| may be null: the sum form is then used. |dst| may
// be |src|.
void DownmixStereoToMono(const AudioFrame& src, AudioFrame* dst, AntiPhaseDetector* detector);

// Mono |src| to stereo |dst|, every sample written twice. |dst| may be |src|.
void UpmixMonoToStereo(const AudioFrame& src, AudioFrame* dst);

// Mono copy of the left (|use_left|) or right channel of stereo |src|. |dst|
// may be |src|.
void ExtractStereoChannel(const AudioFrame& src, AudioFrame* dst, bool use_left);

// For every input frame of |in_channels| samples, the truncated integer mean
// written |out_channels| times. |src| holds ((size / in_channels) >> 1) input
// frames; with none, |dst| is left alone. |dst| must not be |src|.
void RemixChannels(const AudioFrame& src,
                   int32_t in_channels,
                   AudioFrame* dst,
                   int32_t out_channels);

// dst[i] = clamp(src[i] + dst[i]) for n_bytes / 2 samples; nothing when
// n_bytes is 0 or a pointer is null.
void MixSaturating(const int16_t* src, size_t n_bytes, int16_t* dst);

// Correlation of the centred left and right channels of |n_bytes| of stereo
// samples, in [-1, 1]; 0 unless samples is non-null, n_bytes >= 4 and
// channels is 2.
float ChannelCorrelation(const int16_t* samples, size_t n_bytes, int32_t channels);

// Peak absolute value of n_bytes / 2 samples, limited to 32767 (|-32768|
// counts as 32767); 0 for a null buffer or 0 bytes.
int16_t PeakOfSamples(const int16_t* samples, size_t n_bytes);

// Maps a peak amplitude (0..32767) to a 0-100 level on a piecewise-linear
// scale; 32767 gives 100. Values outside the range are clamped to it.
int32_t AmplitudeToVolumeLevel(int32_t amplitude);

// The highest peak since it was last taken. Update runs on the audio thread;
// TakePeak and Reset may run elsewhere.
class PeakLevelMeter {
 public:
  void Reset() { peak_.store(0, std::memory_order_relaxed); }
  // Answers the buffer's peak and raises the stored peak to it.
  int16_t Update(const int16_t* samples, size_t n_bytes);
  // The stored peak, set back to 0 in one atomic exchange.
  int16_t TakePeak() { return peak_.exchange(0, std::memory_order_relaxed); }

 private:
  std::atomic<int16_t> peak_{0};
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_FRAME_UTILS_H_
