// The per-band speech weight of the suppression gain's absence estimate,
// from the band's smoothed a-priori SNR: 0.1 at or below -20 dB, 1 from
// -15 dB on, a straight line in dB between. Private to src/aecns/.
#ifndef SRC_AECNS_INTERNAL_SPEECH_PRESENCE_WEIGHT_H_
#define SRC_AECNS_INTERNAL_SPEECH_PRESENCE_WEIGHT_H_

#include <math.h>

// The weight at |level| dB (a non-number gives 1).
inline float ZelSpeechWeightAtLevel(float level) {
  if (level <= -20.0f)
    return 0.1f;
  if (level < -15.0f)
    return 1.8000001f * level / 10.0f + 3.7f;
  return 1.0f;
}

// Smoothed SNRs whose level 10 log10 lies surely at or below -20 dB
// (10 log10 0.00999 = -20.004) or surely above -15 dB
// (10 log10 0.0317 = -14.989): a margin far beyond the logarithm's error.
constexpr float kZelSpeechWeightLowEnd = 0.00999f;
constexpr float kZelSpeechWeightHighStart = 0.0317f;

// ZelSpeechWeightAtLevel(10 log10 |snr|), the same value, with the library
// logarithm called only on the ramp and its edges (the bands off the ramp
// are most of them). Non-numbers and negative values still go through it.
inline float ZelSpeechWeight(float snr) {
  if (snr >= 0.0f && snr <= kZelSpeechWeightLowEnd)
    return 0.1f;
  if (snr >= kZelSpeechWeightHighStart)
    return 1.0f;
  return ZelSpeechWeightAtLevel(10.0f * log10f(snr));
}

#endif  // SRC_AECNS_INTERNAL_SPEECH_PRESENCE_WEIGHT_H_
