/*
 * Spreads each power spectrum over band edge points, smooths them over time and tracks a slowly
 * rising minimum at each, then interpolates the minima back to per-bin magnitudes and gives these
 * pseudo-random phases. Reset derives the floor limits from the bin count, so Create stores the
 * count before calling it. Smoothed powers, floors and generator state carry over between calls,
 * so the output depends on the order of frames since the last reset.
 */
#include "src/aecns/zel_comfort_noise.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace {

constexpr int32_t kSeed = 42;
constexpr float kInitialFloor = 1e6f;
// Output scale of the magnitudes: 2^-9.
constexpr float kOutputScale = 1.0f / 512.0f;
constexpr float kFloorRise = 1.0002f;
constexpr int32_t kPhases = 32;

// sqrt(2) sin(2 pi i / 32); the cosine of entry i is entry (i + 8) mod 32.
float PhaseTable(int32_t i) {
  // Sine and cosine squares sum to 2, so a bin's magnitude is sqrt(2) times its level at every
  // phase.
  static const float kTable[kPhases] = {
      0.0f,         0.27589938f,  0.54119610f,  0.78569496f,  1.0f,         1.17587560f,
      1.30656296f,  1.38703985f,  1.41421356f,  1.38703985f,  1.30656296f,  1.17587560f,
      1.0f,         0.78569496f,  0.54119610f,  0.27589938f,  0.0f,         -0.27589938f,
      -0.5411961f,  -0.78569496f, -1.0f,        -1.17587560f, -1.30656296f, -1.38703985f,
      -1.41421356f, -1.38703985f, -1.30656296f, -1.17587560f, -1.0f,        -0.78569496f,
      -0.5411961f,  -0.27589938f};
  return kTable[i];
}

// Left edge of band j; band 63 reaches to the last bin.
int32_t BandEdge(int32_t bins, int32_t j) {
  // The integer step is 4 for 257 bins and 8 for 513, which alone would leave out the last bin;
  // with 257 bins, band 63 covers bins 252 to 256, five instead of four.
  return j == kZelComfortBands ? bins : j * ((bins - 1) / kZelComfortBands);
}

}  // namespace

ZelComfortNoise* ZelComfortNoise_Create(int32_t bins) {
  if (bins != 257 && bins != 513)
    return nullptr;
  auto* comfort = static_cast<ZelComfortNoise*>(calloc(1, sizeof(ZelComfortNoise)));
  if (!comfort)
    return nullptr;
  comfort->bins = bins;
  ZelComfortNoise_Reset(comfort);
  return comfort;
}

void ZelComfortNoise_Free(ZelComfortNoise* comfort) {
  free(comfort);
}

void ZelComfortNoise_Reset(ZelComfortNoise* comfort) {
  if (!comfort)
    return;
  comfort->seed = kSeed;
  std::fill_n(comfort->smoothed, kZelComfortBands + 1, 0.0f);
  std::fill_n(comfort->floor, kZelComfortBands + 1, kInitialFloor);
  const double top = pow(10.0, -5.7250614 / 20.0) * comfort->bins;
  // This limit must stay above zero: the floor rises by multiplication and could not climb from
  // zero.
  const double bottom = pow(10.0, -90.309 / 20.0) * comfort->bins;
  comfort->floor_max = static_cast<float>(top * top);
  comfort->floor_min = static_cast<float>(bottom * bottom);
}

float ZelComfortNoise_Process(ZelComfortNoise* comfort,
                              const float* power,
                              int32_t bins,
                              ZelSpectrumView* shaped,
                              ZelSpectrumView* flat) {
  if (!comfort || !power || bins != comfort->bins || !shaped || !flat || shaped->bins < bins ||
      flat->bins < bins || !shaped->real || !shaped->imag || !flat->real || !flat->imag) {
    return 0.0f;
  }
  float points[kZelComfortBands + 1] = {};
  for (int32_t j = 0; j < kZelComfortBands; ++j) {
    const int32_t low = BandEdge(bins, j);
    const int32_t width = BandEdge(bins, j + 1) - low;
    for (int32_t t = 0; t < width; ++t) {
      // With 257 bins, bin 6 has t = 2 in a band of width 4, so edge points 1 and 2 each get half
      // its power; the two shares sum to 1.
      const float share = static_cast<float>(t) / width;
      points[j] += power[low + t] * (1.0f - share);
      points[j + 1] += power[low + t] * share;
    }
  }
  for (int32_t b = 0; b <= kZelComfortBands; ++b) {
    comfort->smoothed[b] += 0.1f * (256.0f * points[b] - comfort->smoothed[b]);
    float next = comfort->floor[b];
    // Drops are followed quickly, rises slowly: floor 100 with smoothed 50 gives 55, then 55.011
    // after the rise, while doubling takes about 3466 frames.
    if (comfort->smoothed[b] < next)
      next = 0.1f * next + 0.9f * comfort->smoothed[b];
    comfort->floor[b] = std::clamp(next * kFloorRise, comfort->floor_min, comfort->floor_max);
  }

  // Magnitudes go through the shaped real array first.
  float* magnitude = shaped->real;
  for (int32_t j = 0; j < kZelComfortBands; ++j) {
    const int32_t low = BandEdge(bins, j);
    const int32_t width = BandEdge(bins, j + 1) - low;
    const float step = (comfort->floor[j + 1] - comfort->floor[j]) / width;
    for (int32_t t = 0; t < width; ++t)
      magnitude[low + t] = sqrtf(comfort->floor[j] + step * t);
  }
  float upper_sum = 0.0f;
  for (int32_t k = bins / 2; k < bins; ++k)
    upper_sum += magnitude[k];
  // Must be computed before the loop below, which overwrites the magnitudes with real parts.
  const float flat_magnitude = upper_sum / (bins - bins / 2) * kOutputScale;

  uint32_t seed = static_cast<uint32_t>(comfort->seed);
  for (int32_t k = 1; k < bins - 1; ++k) {
    seed = (seed * 69069u + 1u) & 0x7fffffffu;
    // The top five of 31 bits choose the phase, since the low bits of such a generator repeat
    // soon; seed 42 becomes 2900899, giving index 0.
    const int32_t i = static_cast<int32_t>(seed >> 26);
    const float sine = PhaseTable(i);
    const float cosine = PhaseTable((i + 8) % kPhases);
    const float m = magnitude[k] * kOutputScale;
    shaped->real[k] = m * sine;
    shaped->imag[k] = m * cosine;
    flat->real[k] = flat_magnitude * sine;
    flat->imag[k] = flat_magnitude * cosine;
  }
  comfort->seed = static_cast<int32_t>(seed);
  // A real signal's DC and Nyquist bins carry no phase; their imaginary
  // parts are left as the caller holds them.
  for (ZelSpectrumView* out : {shaped, flat}) {
    out->real[0] = 0.0f;
    out->real[bins - 1] = 0.0f;
  }
  return flat_magnitude;
}
