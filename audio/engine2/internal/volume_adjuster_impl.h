// The VolumeAdjuster behind CreateVolumeAdjuster, and its two volume-to-gain
// curves.
#ifndef AUDIO_ENGINE2_INTERNAL_VOLUME_ADJUSTER_IMPL_H_
#define AUDIO_ENGINE2_INTERNAL_VOLUME_ADJUSTER_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include "audio/engine2/audio_format.h"
#include "audio/engine2/internal/boost_limiter.h"
#include "audio/engine2/volume_adjuster.h"

namespace mirava {

// Gains are unsigned Q16 fixed point (65536 is unity) held in an int32.
constexpr int32_t kUnityGainQ16 = 65536;

enum class VolumeCurve {
  // v / 100 up to 100, then (v - 100) / 10 + 1 (x6 at 150).
  kLinear,
  // 0.3 dB per step above 50, 0.4 dB from 26 to 50, 0.6 dB below (+15 dB at
  // 150, -15 dB at 50, -25 dB at 25).
  kDecibel,
};

// The Q16 gain of |volume| (clamped to 0..150) on |curve|; 0 for volume 0.
int32_t VolumeToGainQ16(VolumeCurve curve, int32_t volume);

class VolumeAdjusterImpl final : public VolumeAdjuster {
 public:
  explicit VolumeAdjusterImpl(VolumeCurve curve);
  VolumeAdjusterImpl(const VolumeAdjusterImpl&) = delete;
  VolumeAdjusterImpl& operator=(const VolumeAdjusterImpl&) = delete;

  void SetVolume(int32_t volume) override;
  int32_t GetVolume() const override { return volume_; }
  bool IsMuted() const override { return volume_ == 0; }
  int32_t ProcessFrame(AudioFrame* frame) override;
  int32_t ProcessSamples(size_t byte_count, int16_t* samples, const AudioFormat& format) override;
  void ResetVolume() override;

 private:
  // Scales |count| samples of |channels| interleaved channels by the target
  // gain, lowered for a boosted block whose peak would pass full scale.
  void ApplyGain(int16_t* samples, size_t count, int32_t channels);

  const VolumeCurve curve_;
  int32_t volume_ = 100;
  int32_t target_gain_ = kUnityGainQ16;
  // The gain the last processed sample used; each channel keeps using it
  // until its first zero crossing in a boosted block. 0 stands for the
  // target gain.
  int32_t previous_gain_ = 0;
  BoostLimiter limiter_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_INTERNAL_VOLUME_ADJUSTER_IMPL_H_
