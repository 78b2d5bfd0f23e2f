// ZelPeakLimiter: a per-channel soft-knee peak limiter with a gain ramp,
// shared by the adaptive and the loudness gain controllers.
//
// ZelPeakLimiter_ApplyGain moves a block of 16-bit samples from the previous
// gain to a new one (a linear ramp over the first half of the block), limits
// peaks with a gain curve driven by a decaying peak envelope (0 dB below
// -6 dBFS, about -4 dBFS at full scale), and rescales the block when it still
// exceeds full scale.
//
// Usage: limiter = ZelPeakLimiter_Create(); per block
// ZelPeakLimiter_ApplyGain(limiter, pcm, 16000, 160, old_gain, new_gain);
// free(limiter).
//
// Threads: none inside; a limiter belongs to one owner thread.
// Ownership: ZelPeakLimiter_Create allocates with calloc; the owner releases
// it with free().
// Errors: none reported. A null limiter, a count outside 1 to
// kZelPeakLimiterMaxCount or a sample rate below 1 leave the samples as
// they are.
#ifndef SRC_AGC_PEAK_LIMITER_H_
#define SRC_AGC_PEAK_LIMITER_H_

#include <stdint.h>

// The most samples one call handles: 20 ms of 48 kHz stereo.
constexpr int32_t kZelPeakLimiterMaxCount = 1920;

struct ZelPeakLimiter {
  float envelope_db;    // decaying peak envelope in dBFS, -150 after reset
  float smoothed_gain;  // linear gain reached at the last sample, 1 after reset
};

// Null when memory runs out; reset on return.
ZelPeakLimiter* ZelPeakLimiter_Create();
// Null accepted.
void ZelPeakLimiter_Reset(ZelPeakLimiter* limiter);
// Limits |count| samples on the 16-bit scale from |in| to |out|; the arrays
// may be the same. The envelope falls by 320 / |sample_rate| dB per sample,
// the gain follows its target with an attack of a factor 0.05 and a release
// of about 0.977 per millisecond.
void ZelPeakLimiter_Process(ZelPeakLimiter* limiter,
                            const float* in,
                            int32_t sample_rate,
                            int32_t count,
                            float* out);
// Applies |new_gain| (linear) to |count| samples in place, ramped from
// |old_gain| over the first count / 2 samples, then limits them and
// converts back with saturation.
void ZelPeakLimiter_ApplyGain(ZelPeakLimiter* limiter,
                              int16_t* pcm,
                              int32_t sample_rate,
                              int32_t count,
                              float old_gain,
                              float new_gain);

#endif  // SRC_AGC_PEAK_LIMITER_H_
