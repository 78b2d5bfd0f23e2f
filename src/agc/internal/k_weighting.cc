/*
 * Computes K-weighting coefficients for a given sample rate. ZelKWeighting_ForRate answers 48000
 * Hz from a fixed table and sends other rates to ZelKWeighting_Design, which turns the two
 * analogue stages into digital ones and multiplies them into a single section. Nothing is kept
 * between calls.
 */
#include "src/agc/internal/k_weighting.h"

#include <math.h>

namespace {

// Analogue prototype of the two stages: the shelf's corner, gain and Q, and
// the high-pass corner and Q.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

}  // namespace

ZelKWeighting ZelKWeighting_Design(int32_t sample_rate) {
  // A rate of 0 or less is designed as 48000 Hz, which keeps the divisions by rate finite.
  const double rate = sample_rate > 0 ? sample_rate : 48000;
  // Stage 1: high shelf.
  double k = tan(M_PI * kShelfHz / rate);
  const double vh = pow(10.0, kShelfGainDb / 20.0);
  const double vb = pow(vh, 0.4996667741545416);
  double a0 = 1.0 + k / kShelfQ + k * k;
  const double b1[3] = {(vh + vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0,
                        (vh - vb * k / kShelfQ + k * k) / a0};
  const double a1[3] = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / kShelfQ + k * k) / a0};
  // Stage 2: high-pass.
  k = tan(M_PI * kHighPassHz / rate);
  a0 = 1.0 + k / kHighPassQ + k * k;
  // Not divided by a0, so the high-pass gain at half the sample rate is a0, about 1.005 at 48000
  // Hz.
  const double b2[3] = {1.0, -2.0, 1.0};
  const double a2[3] = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / kHighPassQ + k * k) / a0};
  // The cascade as one section: the product of the polynomials.
  double b[5] = {0, 0, 0, 0, 0};
  double a[5] = {0, 0, 0, 0, 0};
  // Products of equal delay i + j add up; a[0] is 1 * 1 = 1, as ZelKWeighting requires.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      b[i + j] += b1[i] * b2[j];
      a[i + j] += a1[i] * a2[j];
    }
  }
  ZelKWeighting filter;
  for (int i = 0; i < 5; ++i) {
    filter.b[i] = static_cast<float>(b[i]);
    filter.a[i] = static_cast<float>(a[i]);
  }
  return filter;
}

ZelKWeighting ZelKWeighting_ForRate(int32_t sample_rate) {
  // The same numbers as kZelKWeighting in the header; change both together.
  if (sample_rate == 48000) {
    return {{1.5351248f, -5.7619457f, 8.11691f, -5.0884819f, 1.1983927f},
            {1.0f, -3.6807065f, 5.0870447f, -3.1315465f, 0.72520894f}};
  }
  return ZelKWeighting_Design(sample_rate);
}
