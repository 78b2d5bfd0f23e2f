// ZelDelayHistogram: evidence per delay candidate, accumulated by the delay
// estimators and clamped to a fixed range so that a long-standing lag cannot
// outweigh a new one forever.
//
// Threads: none inside; a histogram belongs to its estimator.
// Ownership: ZelDelayHistogram_Create allocates, ZelDelayHistogram_Free
// releases (null accepted).
#ifndef SRC_DELAY_INTERNAL_DELAY_HISTOGRAM_H_
#define SRC_DELAY_INTERNAL_DELAY_HISTOGRAM_H_

#include <stdint.h>

struct ZelDelayHistogram {
  float* values;  // |length| bins, zero after creation and Clear
  int32_t length;
  float lower;  // clamp of every bin after an addition
  float upper;
};

// Null for a length below 1 or exhausted memory.
ZelDelayHistogram* ZelDelayHistogram_Create(int32_t length, float lower, float upper);
void ZelDelayHistogram_Free(ZelDelayHistogram* histogram);
void ZelDelayHistogram_Clear(ZelDelayHistogram* histogram);
// values[index] = clamp(values[index] + amount, lower, upper); nothing for
// an index outside the bins.
void ZelDelayHistogram_Add(ZelDelayHistogram* histogram, int32_t index, float amount);
// The bin's value; 0 outside the bins.
float ZelDelayHistogram_Get(const ZelDelayHistogram* histogram, int32_t index);

#endif  // SRC_DELAY_INTERNAL_DELAY_HISTOGRAM_H_
