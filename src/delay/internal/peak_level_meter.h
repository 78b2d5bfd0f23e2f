// ZelPeakLevelMeter: a peak level in dBFS that falls by a fixed number of
// decibels per sample (266.67 dB per second) unless a louder sample holds it
// up. Plain data, embedded in its owner.
//
// Threads: none inside.
#ifndef SRC_DELAY_INTERNAL_PEAK_LEVEL_METER_H_
#define SRC_DELAY_INTERNAL_PEAK_LEVEL_METER_H_

#include <stdint.h>

struct ZelPeakLevelMeter {
  float level;             // held level in dBFS, -150 after a reset
  float decay_per_sample;  // dB
};

// Decay for |rate| samples per second; held level -150 dBFS.
void ZelPeakLevelMeter_Init(ZelPeakLevelMeter* meter, int32_t rate);
void ZelPeakLevelMeter_Reset(ZelPeakLevelMeter* meter);
// Runs the meter over |count| samples and answers the mean of the per-sample
// levels (the held level itself for count < 1). A zero sample reads -90.3.
float ZelPeakLevelMeter_Process(ZelPeakLevelMeter* meter, const int16_t* samples, int count);

#endif  // SRC_DELAY_INTERNAL_PEAK_LEVEL_METER_H_
