// ZelDspQualityStatistics: running statistics of the DSP status of every
// processed capture frame, published on the engine's AudioIOProperties: the
// frame's noise level (slot 17), a packed 64-bit summary of speech, noise,
// music, echo and level shares (slot 18), and the 95th-percentile signal
// bandwidth for VoIP (slot 19) and non-VoIP operation (slot 20).
//
//   auto statistics = std::make_shared<ZelDspQualityStatistics>();
//   statistics->Update(frame, status, device_status, true);   // per frame
//
// Summary bytes, high to low: 7 DCCRN speech share of the DCCRN frames (%),
// 6 music share of all frames (%), 5 noise-only share of the DCCRN frames
// (%), 4 echo share of all frames (%), 3 mean |speech level|, 2 mean |noise
// level| of noise-only frames, 1 mean |echo level| (dB), 0 |95th percentile
// of the level of counted frames| (dBFS).
//
// Threads: one thread (the engine filter's); the property set locks for
// itself. Errors: none; every quotient is guarded.
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_DSP_QUALITY_STATISTICS_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_DSP_QUALITY_STATISTICS_H_

#include <stdint.h>

#include <vector>

#include "audio/engine2/audio_device2/audio_properties.h"

struct ZelDspStatus;

namespace mirava {

class AudioFrame;
struct AudioDeviceStatus;

// Counts of int32 values in |bucket_count| equal buckets over [lower,
// upper]; values outside land in the first or last bucket.
class ValueHistogram {
 public:
  ValueHistogram(int32_t bucket_count, int32_t lower, int32_t upper);

  void Add(int32_t value);
  // The lower edge of the first bucket where the running count reaches
  // total x |fraction|; 0 for a fraction outside [0, 1] or fewer than 100
  // values.
  int32_t Percentile(float fraction) const;

 private:
  std::vector<int32_t> buckets_;
  int32_t lower_;
  int32_t upper_;
  int32_t width_;
};

// The level of a 16-bit PCM frame in dBFS (-90 for near silence; 0 for an
// unsupported format). Stereo takes the louder sample of each pair.
double FrameLevelDbfs(const AudioFrame& frame);

class ZelDspQualityStatistics : public AudioPropertiesHolder {
 public:
  ZelDspQualityStatistics();
  virtual ~ZelDspQualityStatistics();
  ZelDspQualityStatistics(const ZelDspQualityStatistics&) = delete;
  ZelDspQualityStatistics& operator=(const ZelDspQualityStatistics&) = delete;

  // One processed frame: counts it, then publishes. |use_first_core| picks
  // the status values of core 1, else core 2.
  void Update(const AudioFrame& frame,
              const ZelDspStatus& status,
              const AudioDeviceStatus& device_status,
              bool use_first_core);

 private:
  void Publish();

  int32_t music_frames_ = 0;
  int32_t dccrn_speech_frames_ = 0;
  int32_t dccrn_noise_exclusive_frames_ = 0;
  int32_t dccrn_noise_frames_ = 0;
  int32_t echo_level_frames_ = 0;
  int32_t frames_ = 0;
  float dccrn_speech_sum_ = 0.0f;
  float dccrn_noise_sum_ = 0.0f;
  float echo_level_sum_ = 0.0f;
  ValueHistogram level_histogram_{100, -100, 0};
  // Index 0 outside VoIP, 1 in VoIP.
  ValueHistogram bandwidth_histograms_[2] = {{16, 0, 16000}, {16, 0, 16000}};
};

}  // namespace mirava

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_DSP_QUALITY_STATISTICS_H_
