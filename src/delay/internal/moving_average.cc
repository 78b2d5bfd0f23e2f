/*
 * Keeps a ring of the latest values together with their running sum, so that a push and a mean
 * cost the same for any window size. Push, Clear and Resize all keep the sum in step with the
 * slots; code that writes a slot directly would break the mean.
 */
#include "src/delay/internal/moving_average.h"

#include <stdlib.h>
#include <string.h>

ZelMovingAverage* ZelMovingAverage_Create(int32_t size) {
  if (size < 1)
    return nullptr;
  ZelMovingAverage* average = static_cast<ZelMovingAverage*>(calloc(1, sizeof(ZelMovingAverage)));
  if (!average)
    return nullptr;
  average->values = static_cast<float*>(calloc(static_cast<size_t>(size), sizeof(float)));
  if (!average->values) {
    free(average);
    return nullptr;
  }
  average->size = size;
  return average;
}

void ZelMovingAverage_Free(ZelMovingAverage* average) {
  if (!average)
    return;
  free(average->values);
  free(average);
}

void ZelMovingAverage_Clear(ZelMovingAverage* average) {
  if (!average)
    return;
  memset(average->values, 0, static_cast<size_t>(average->size) * sizeof(float));
  average->write_index = 0;
  average->sum = 0.0f;
}

bool ZelMovingAverage_Resize(ZelMovingAverage* average, int32_t size) {
  if (!average || size < 1)
    return false;
  if (size == average->size)
    return true;
  // The new window is allocated before the old one is released, so a failure leaves the old
  // values, index and sum usable.
  float* values = static_cast<float*>(calloc(static_cast<size_t>(size), sizeof(float)));
  if (!values)
    return false;
  free(average->values);
  average->values = values;
  average->size = size;
  average->write_index = 0;
  average->sum = 0.0f;
  return true;
}

void ZelMovingAverage_Push(ZelMovingAverage* average, float value) {
  if (!average)
    return;
  // write_index points at the oldest slot, whose value must leave the sum before it is
  // overwritten. With slots 1, 2, 3 and a sum of 6, pushing 7 over the 1 gives 12.
  average->sum += value - average->values[average->write_index];
  average->values[average->write_index] = value;
  average->write_index = (average->write_index + 1) % average->size;
}

float ZelMovingAverage_Mean(const ZelMovingAverage* average) {
  return average ? average->sum / static_cast<float>(average->size) : 0.0f;
}
