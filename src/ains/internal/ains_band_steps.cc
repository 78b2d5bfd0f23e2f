/*
 * Computes one factor from the low-band gains, then sends each upper band through its own ring and
 * scales it in place by that factor.
 */
#include "src/ains/internal/ains_band_steps.h"

#include <stddef.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"

namespace ains_internal {

namespace {

// Bins 120..159 (6-8 kHz) set the gain of the upper bands.
constexpr int kTopBinsFirst = 120;
constexpr int kTopBinsCount = 40;

}  // namespace

void DelayAndScaleUpperBands(const float* bin_gains,
                             ZelRingBuffer* const* upper_delay,
                             int16_t* low_band,
                             int offset,
                             int bands,
                             int band_length) {
  if (bands <= 1)
    return;
  float top = 0.0f;
  for (int k = kTopBinsFirst; k < kTopBinsFirst + kTopBinsCount; ++k)
    top += bin_gains[k];
  const float factor = top / static_cast<float>(kTopBinsCount);
  for (int band = 1; band < bands; ++band) {
    // Bands lie back to back: with band_length 320 and offset 160, band 2 starts at 2 * 320 + 160
    // = 800.
    int16_t* samples = low_band + band * band_length + offset;
    ZelRingBuffer* ring = upper_delay[band - 1];
    // Written before the read, so the delay is whatever the ring already held; the input must be
    // stored before the output overwrites it.
    ZelRingBuffer_WriteAudioData(ring, samples, kBandHop);
    int16_t delayed[kBandHop];
    const size_t read = ZelRingBuffer_ReadAudioData(ring, delayed, kBandHop);
    // After a short read the tail is zeroed, so uninitialised samples are not scaled into the
    // output.
    for (size_t i = read; i < static_cast<size_t>(kBandHop); ++i)
      delayed[i] = 0;
    float scaled[kBandHop];
    for (int i = 0; i < kBandHop; ++i)
      scaled[i] = static_cast<float>(delayed[i]) * factor;
    float_to_int16_scaled(scaled, samples, kBandHop, 1.0f);
  }
}

}  // namespace ains_internal
