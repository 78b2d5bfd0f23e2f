/*
 * Keeps one float of evidence per bin, changed only by a clamped addition or by clearing. Add and
 * Get check the index themselves, so a caller may pass a lag outside the bins without testing it
 * first.
 */
#include "src/delay/internal/delay_histogram.h"

#include <stdlib.h>
#include <string.h>

ZelDelayHistogram* ZelDelayHistogram_Create(int32_t length, float lower, float upper) {
  if (length < 1)
    return nullptr;
  ZelDelayHistogram* histogram =
      static_cast<ZelDelayHistogram*>(calloc(1, sizeof(ZelDelayHistogram)));
  if (!histogram)
    return nullptr;
  histogram->values = static_cast<float*>(calloc(static_cast<size_t>(length), sizeof(float)));
  if (!histogram->values) {
    free(histogram);
    return nullptr;
  }
  histogram->length = length;
  histogram->lower = lower;
  histogram->upper = upper;
  return histogram;
}

void ZelDelayHistogram_Free(ZelDelayHistogram* histogram) {
  if (!histogram)
    return;
  free(histogram->values);
  free(histogram);
}

void ZelDelayHistogram_Clear(ZelDelayHistogram* histogram) {
  if (histogram)
    memset(histogram->values, 0, static_cast<size_t>(histogram->length) * sizeof(float));
}

void ZelDelayHistogram_Add(ZelDelayHistogram* histogram, int32_t index, float amount) {
  if (!histogram || index < 0 || index >= histogram->length)
    return;
  // The clamp acts on the stored value, so excess is lost and not remembered: with limits 0 and
  // 1.2, a bin at 1.0 given 0.5 holds 1.2, and a later -0.5 leaves 0.7.
  float value = histogram->values[index] + amount;
  if (value < histogram->lower)
    value = histogram->lower;
  if (value > histogram->upper)
    value = histogram->upper;
  histogram->values[index] = value;
}

float ZelDelayHistogram_Get(const ZelDelayHistogram* histogram, int32_t index) {
  // An index outside the bins reads the same as a bin without evidence.
  if (!histogram || index < 0 || index >= histogram->length)
    return 0.0f;
  return histogram->values[index];
}
