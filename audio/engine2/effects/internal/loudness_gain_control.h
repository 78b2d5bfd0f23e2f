// LoudnessGainControl: the gain state behind AudioBgmVolumeEqualizer. Measures
// short-term loudness (ITU-R BS.1770 K-weighting, 3 s window of 20 ms
// frames) and drives a smoothed gain toward kTargetLufs, within
// kMinGainDb..kMaxGainDb, followed by a peak limiter at -1 dBFS. Silence
// (below -70 LUFS) holds the gain.
//
// Threads: none of its own; the owner serialises calls.
#ifndef AUDIO_ENGINE2_EFFECTS_INTERNAL_LOUDNESS_GAIN_CONTROL_H_
#define AUDIO_ENGINE2_EFFECTS_INTERNAL_LOUDNESS_GAIN_CONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace mirava {
namespace internal {

class LoudnessGainControl {
 public:
  static constexpr double kTargetLufs = -14.0;
  static constexpr double kMaxGainDb = 30.0;
  static constexpr double kMinGainDb = -10.0;

  // Processes one 20 ms frame of interleaved samples in place. Frames of any
  // other length, other than 1 or 2 channels, or a rate outside 8000..48000
  // are left unchanged.
  void Process(int16_t* samples, int32_t sample_rate, int32_t channels, int32_t frames);
  // Gain 0 dB, measurements forgotten.
  void Reset();

  double gain_db() const { return gain_db_; }

 private:
  struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1[2] = {0, 0};
    double z2[2] = {0, 0};
    double Run(double x, int channel);
  };
  void Configure(int32_t sample_rate);

  int32_t sample_rate_ = 0;
  Biquad shelf_;
  Biquad high_pass_;
  // Mean square of the K-weighted signal (summed over channels) per frame.
  std::vector<double> history_;
  size_t history_next_ = 0;
  size_t history_count_ = 0;
  double gain_db_ = 0.0;
  double limiter_gain_ = 1.0;
  // Linear gain applied at the end of the previous frame (ramps start here).
  double applied_gain_ = 1.0;
};

}  // namespace internal
}  // namespace mirava

#endif  // AUDIO_ENGINE2_EFFECTS_INTERNAL_LOUDNESS_GAIN_CONTROL_H_
