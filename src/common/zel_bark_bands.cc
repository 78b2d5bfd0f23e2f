#include "src/common/zel_bark_bands.h"

#include <math.h>
#include <stdlib.h>

namespace {

// Single-precision frequency, double-precision arctangents.
float BarkOf(float f) {
  return static_cast<float>(13.1 * atan(0.00074f * f) + 2.24 * atan(1.85e-8f * f * f) +
                            0.0001f * f);
}

}  // namespace

ZelBarkBands* ZelBarkBands_Create(int32_t band_count, int32_t sample_rate, int32_t bin_count) {
  if (band_count < 2 || sample_rate < 2 || bin_count < 1)
    return nullptr;
  ZelBarkBands* bands = static_cast<ZelBarkBands*>(calloc(1, sizeof(ZelBarkBands)));
  if (!bands)
    return nullptr;
  bands->band_count = band_count;
  bands->bin_count = bin_count;
  bands->low_band = static_cast<int32_t*>(calloc(bin_count, sizeof(int32_t)));
  bands->high_band = static_cast<int32_t*>(calloc(bin_count, sizeof(int32_t)));
  bands->low_weight = static_cast<float*>(calloc(bin_count, sizeof(float)));
  bands->high_weight = static_cast<float*>(calloc(bin_count, sizeof(float)));
  bands->band_norm = static_cast<float*>(calloc(band_count, sizeof(float)));
  if (!bands->low_band || !bands->high_band || !bands->low_weight || !bands->high_weight ||
      !bands->band_norm) {
    ZelBarkBands_Free(bands);
    return nullptr;
  }
  const int32_t half = sample_rate / 2;
  const int32_t step = sample_rate / (2 * bin_count);
  const float top = BarkOf(static_cast<float>(half));
  const float width = top / static_cast<float>(band_count - 1);
  for (int32_t i = 0; i < bin_count; ++i) {
    const float z = BarkOf(static_cast<float>(i * step));
    if (z > top)
      break;  // this bin and the ones above stay in no band
    int32_t low = static_cast<int32_t>(floorf(z / width));
    float high_share;
    if (low > band_count - 2) {
      low = band_count - 2;
      high_share = 1.0f;
    } else {
      high_share = (z - static_cast<float>(low) * width) / width;
    }
    bands->low_band[i] = low;
    bands->high_band[i] = low + 1;
    bands->low_weight[i] = 1.0f - high_share;
    bands->high_weight[i] = high_share;
  }
  for (int32_t i = 0; i < bin_count; ++i) {
    bands->band_norm[bands->low_band[i]] += bands->low_weight[i];
    bands->band_norm[bands->high_band[i]] += bands->high_weight[i];
  }
  for (int32_t b = 0; b < band_count; ++b) {
    // A band no weight reaches gets +infinity; nothing is scaled by it.
    bands->band_norm[b] = 1.0f / bands->band_norm[b];
  }
  return bands;
}

void ZelBarkBands_Free(ZelBarkBands* bands) {
  if (!bands)
    return;
  free(bands->low_band);
  free(bands->high_band);
  free(bands->low_weight);
  free(bands->high_weight);
  free(bands->band_norm);
  free(bands);
}

void ZelBarkBands_BinsToBands(const ZelBarkBands* bands,
                              const float* bin_values,
                              float* band_values) {
  if (!bands)
    return;
  for (int32_t b = 0; b < bands->band_count; ++b)
    band_values[b] = 0.0f;
  // The sums of the current pair of neighbouring bands stay in registers
  // while consecutive bins land in the same pair (they do, but at the
  // pair's edges), instead of waiting on a store and a load per bin. Each
  // band still receives its terms in the order of the bins.
  int32_t cached = -1;
  float low_sum = 0.0f;
  float high_sum = 0.0f;
  for (int32_t i = 0; i < bands->bin_count; ++i) {
    const int32_t low = bands->low_band[i];
    const float value = bin_values[i];
    if (bands->high_band[i] != low + 1) {
      // Both terms to bands of their own (bins above the scale): in memory.
      if (cached >= 0) {
        band_values[cached] = low_sum;
        band_values[cached + 1] = high_sum;
        cached = -1;
      }
      band_values[low] += value * bands->low_weight[i];
      band_values[bands->high_band[i]] += value * bands->high_weight[i];
      continue;
    }
    if (low != cached) {
      if (cached >= 0) {
        band_values[cached] = low_sum;
        band_values[cached + 1] = high_sum;
      }
      cached = low;
      low_sum = band_values[low];
      high_sum = band_values[low + 1];
    }
    low_sum += value * bands->low_weight[i];
    high_sum += value * bands->high_weight[i];
  }
  if (cached >= 0) {
    band_values[cached] = low_sum;
    band_values[cached + 1] = high_sum;
  }
}

void ZelBarkBands_BandsToBins(const ZelBarkBands* bands,
                              const float* band_values,
                              float* bin_values) {
  if (!bands)
    return;
  for (int32_t i = 0; i < bands->bin_count; ++i) {
    bin_values[i] = bands->low_weight[i] * band_values[bands->low_band[i]] +
                    bands->high_weight[i] * band_values[bands->high_band[i]];
  }
}
