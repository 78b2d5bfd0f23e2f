// ZelMovingAverage: the mean of the last |size| values pushed, over the whole
// window (slots not yet filled count as 0).
//
// Threads: none inside. Ownership: ZelMovingAverage_Create allocates,
// ZelMovingAverage_Free releases (null accepted).
#ifndef SRC_DELAY_INTERNAL_MOVING_AVERAGE_H_
#define SRC_DELAY_INTERNAL_MOVING_AVERAGE_H_

#include <stdint.h>

struct ZelMovingAverage {
  int32_t size;   // window size
  float* values;  // |size| slots
  int32_t write_index;
  float sum;  // of all slots
};

// Null for a size below 1 or exhausted memory.
ZelMovingAverage* ZelMovingAverage_Create(int32_t size);
void ZelMovingAverage_Free(ZelMovingAverage* average);
// Every slot and the sum to 0.
void ZelMovingAverage_Clear(ZelMovingAverage* average);
// A different size reallocates and clears the window; the same size keeps
// it. Answers false, keeping the old window, when memory runs out or the
// size is below 1.
bool ZelMovingAverage_Resize(ZelMovingAverage* average, int32_t size);
void ZelMovingAverage_Push(ZelMovingAverage* average, float value);
// sum / size; 0 for null.
float ZelMovingAverage_Mean(const ZelMovingAverage* average);

#endif  // SRC_DELAY_INTERNAL_MOVING_AVERAGE_H_
