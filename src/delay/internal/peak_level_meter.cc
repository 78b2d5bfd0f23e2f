/*
 * Follows the peak level of a sample stream in decibels, letting it fall at a steady rate between
 * louder samples. Init must run first because it sets the decay that Process applies, and the held
 * level links one block to the next.
 */
#include "src/delay/internal/peak_level_meter.h"

#include <math.h>

#include "src/common/audio_utils.h"

namespace {

constexpr float kResetLevelDbfs = -150.0f;
constexpr float kDecayDbPerSecond = 266.66666f;

}  // namespace

void ZelPeakLevelMeter_Init(ZelPeakLevelMeter* meter, int32_t rate) {
  // At 16000 Hz this is about 0.0167 dB per sample; a rate of 0 or below gives no decay, so a peak
  // holds until the next reset.
  meter->decay_per_sample = rate > 0 ? kDecayDbPerSecond / static_cast<float>(rate) : 0.0f;
  ZelPeakLevelMeter_Reset(meter);
}

void ZelPeakLevelMeter_Reset(ZelPeakLevelMeter* meter) {
  meter->level = kResetLevelDbfs;
}

float ZelPeakLevelMeter_Process(ZelPeakLevelMeter* meter, const int16_t* samples, int count) {
  if (count < 1)
    return meter->level;
  float level = meter->level;
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float sample_level = int16_amplitude_to_dbfs(fabsf(static_cast<float>(samples[i])));
    const float decayed = level - meter->decay_per_sample;
    level = sample_level > decayed ? sample_level : decayed;
    sum += level;
  }
  meter->level = level;
  return sum / static_cast<float>(count);
}
