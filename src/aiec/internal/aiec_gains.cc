/*
 * Holds the arithmetic on both sides of the networks: spectra become compressed magnitudes going
 * in, and masks become gains coming out. A mask passes through ComplexMaskedPowers and
 * MaskedRatio, in some classes PowerLawRatio, and ends in LimitedGain. Nothing here keeps state
 * between calls; smoothed factors and running averages belong to the caller, who passes them in
 * each frame.
 */
#include "src/aiec/internal/aiec_gains.h"

#include <float.h>
#include <math.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace aiec {

float CompressedMagnitude(float re, float im) {
  // The small term keeps silence off zero: a zero bin gives about 0.00025, and a squared magnitude
  // of 4096 gives about 1. In single precision the term would vanish beside such a sum.
  const float scaled = (re * re + im * im) * 0.000244140625f;  // 2^-12
  return static_cast<float>(pow(static_cast<double>(scaled) + 1e-12, 0.3));
}

void CompressedFeatures(const ZelSpectrumView* capture,
                        const ZelSpectrumView* far,
                        const ZelSpectrumView* error,
                        const ZelSpectrumView* echo,
                        int bins,
                        int row_length,
                        float* features) {
  const ZelSpectrumView* rows[4] = {capture, far, error, echo};
  for (int row = 0; row < 4; ++row) {
    float* out = features + row * row_length;
    for (int k = 0; k < bins; ++k)
      out[k] = CompressedMagnitude(rows[row]->real[k], rows[row]->imag[k]);
    for (int k = bins; k < row_length; ++k)
      out[k] = 0.0f;
  }
}

BinPowers ComplexMaskedPowers(float a, float b, float er, float ei) {
  const float sr = a * er - b * ei, si = a * ei + b * er;
  return {sr * sr + si * si, er * er + ei * ei};
}

float MaskedRatio(float masked_power, float error_power) {
  const float numerator = sqrtf(masked_power) + 1e-10f;
  // The second small term makes a bin with both powers zero give 1e-10 / 2e-10 = 0.5 rather than
  // 1.
  const float denominator = (sqrtf(error_power) + 1e-10f) + 1e-10f;
  const double g = static_cast<double>(numerator) / static_cast<double>(denominator);
  if (!(g >= 1e-10))  // not a number, too
    return 1e-10f;
  return g > 1.0 ? 1.0f : static_cast<float>(g);
}

float PowerLawRatio(float g) {
  const float d = g - 1.0f;
  // This equals g to the power (g - 1)^2, so small ratios barely change and large ones move
  // towards 1: 0.1 gives about 0.155, 0.9 about 0.999. It expects g above 0, which MaskedRatio's
  // lower clamp provides.
  const float r = powf(g, d * d + 1.0f) / g;
  if (!(r >= 1e-10f))
    return 1e-10f;
  return r > 1.0f ? 1.0f : r;
}

float LimitedGain(float factor, float masked_power, float error_power) {
  const float scaled = factor * factor * masked_power;
  // Capping the power before the root keeps the gain at or below 1: with f = 1, P = 4 and Q = 1
  // the result is 1. A silent error bin gives 0, since the small term below avoids 0/0.
  const float limited = scaled < error_power ? scaled : error_power;
  return sqrtf(limited / (error_power + 1e-10f));
}

float ScaledValue105m(float v) {
  const float scaled = 10.0f * v;
  if (!(scaled > 0.0f))  // not a number, too
    return 0.0f;
  return scaled > 1.0f ? 1.0f : scaled;
}

float SmoothedFactor95m(float v, float s) {
  float m;
  // v is first bent into m, with both branches meeting at 0.7 for v = 0.7. m only picks the band;
  // the middle target uses v itself.
  if (v < 0.7f) {
    const float x = v * 1.4285714f;
    m = 0.7f * (x * x * x);
  } else {
    m = 0.7f + 0.3f * cbrtf(3.3333333f * v - 2.3333333f);
  }
  // High bands move fast and low ones slowly. From s = 0, v = 1 gives 0.5 and then 0.75; v = 0.7
  // aims at 0.65 and gives 0.065. From s = 1, v = 0 gives only 0.965.
  float target = 0.3f, rate = 0.05f;
  if (m > 0.9f) {
    target = 1.0f;
    rate = 0.5f;
  } else if (m >= 0.5f) {
    target = 1.7500001f * v - 0.57500005f;
    rate = 0.1f;
  }
  return s + (target - s) * rate;
}

float UpperStep95m(float v) {
  if (v > 0.9f)
    return 0.5f;
  // The ramp reaches 0.5 at v = 0.9, so it joins the upper step without a jump; v = 0.7 gives
  // 0.25.
  if (v >= 0.5f)
    return 1.2500001f * v - 0.62500006f;
  return 0.0f;
}

float TopQuarterMean(const float* gains) {
  float sum = 0.0f;
  for (int k = kTopQuarterFirst; k < kTopQuarterFirst + kTopQuarterCount; ++k)
    sum += gains[k];
  return sum / kTopQuarterCount;
}

void Pcen(const float* weights,
          const float* magnitudes,
          float* fast,
          float* slow,
          float* pcen,
          float* ratio) {
  int j = 0;
#if defined(__SSE2__)
  // Four entries at a time: the reciprocal and the square root from their
  // estimates refined by one Newton step, as the reference does.
  const __m128 k_fast_keep = _mm_set1_ps(0.92f), k_fast_take = _mm_set1_ps(0.08f);
  const __m128 k_slow_keep = _mm_set1_ps(0.985f), k_slow_take = _mm_set1_ps(0.015f);
  const __m128 k_floor = _mm_set1_ps(1e-10f), k_two = _mm_set1_ps(2.0f);
  const __m128 k_half = _mm_set1_ps(0.5f), k_three_halves = _mm_set1_ps(1.5f);
  const __m128 k_sqrt2 = _mm_set1_ps(1.4142135f), k_min_normal = _mm_set1_ps(FLT_MIN);
  for (; j + 4 <= kPcenEntries; j += 4) {
    const __m128 v = _mm_loadu_ps(magnitudes + j);
    // Both averages take in the current magnitude before they are used, so this frame already
    // counts in its own normalisation.
    const __m128 f =
        _mm_add_ps(_mm_mul_ps(k_fast_keep, _mm_loadu_ps(fast + j)), _mm_mul_ps(k_fast_take, v));
    const __m128 s =
        _mm_add_ps(_mm_mul_ps(k_slow_keep, _mm_loadu_ps(slow + j)), _mm_mul_ps(k_slow_take, v));
    _mm_storeu_ps(fast + j, f);
    _mm_storeu_ps(slow + j, s);
    // Weight 0 follows the fast average and weight 1 the slow one. The floor keeps the base of the
    // negative power above zero after long silence.
    const __m128 smoothed =
        _mm_add_ps(_mm_add_ps(f, k_floor), _mm_mul_ps(_mm_sub_ps(s, f), _mm_loadu_ps(weights + j)));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, smoothed);
    for (float& lane : lanes)
      lane = powf(lane, -0.3f);
    const __m128 x = _mm_add_ps(_mm_mul_ps(v, _mm_load_ps(lanes)), k_two);  // >= 2
    // The added 2 keeps x away from zero, so the reciprocal root stays finite; x times y below is
    // then the square root.
    __m128 y = _mm_rsqrt_ps(x);
    y = _mm_mul_ps(y,
                   _mm_sub_ps(k_three_halves, _mm_mul_ps(_mm_mul_ps(k_half, x), _mm_mul_ps(y, y))));
    const __m128 p = _mm_sub_ps(_mm_mul_ps(x, y), k_sqrt2);
    __m128 inverse = _mm_rcp_ps(v);
    inverse = _mm_mul_ps(inverse, _mm_sub_ps(k_two, _mm_mul_ps(v, inverse)));
    // For v = 0 the estimate is infinite and its refinement not a number; the mask turns such
    // lanes into 0, matching the scalar loop.
    inverse = _mm_and_ps(inverse, _mm_cmpge_ps(v, k_min_normal));
    _mm_storeu_ps(pcen + j, p);
    _mm_storeu_ps(ratio + j, _mm_mul_ps(p, inverse));
  }
#endif
  // Handles the whole table without SSE2. With it nothing is left over, as 1024 is a multiple of
  // four.
  for (; j < kPcenEntries; ++j) {
    const float v = magnitudes[j];
    fast[j] = 0.92f * fast[j] + 0.08f * v;
    slow[j] = 0.985f * slow[j] + 0.015f * v;
    const float smoothed = fast[j] + 1e-10f + (slow[j] - fast[j]) * weights[j];
    const float p = sqrtf(v * powf(smoothed, -0.3f) + 2.0f) - 1.4142135f;
    pcen[j] = p;
    ratio[j] = v >= FLT_MIN ? p / v : 0.0f;
  }
}

// Works in two passes, because the smallest and largest spread values must be known before the
// entries can be stretched to reach lo and hi.
void BuildPcenWeights(const PcenTableSpec& spec, float* weights) {
  constexpr int kHalf = kPcenEntries / 2;
  constexpr double kGolden = 0.6180339887498949;
  double lo_u = 1.0, hi_u = 0.0;
  double u[kPcenEntries];
  for (int j = 0; j < kPcenEntries; ++j) {
    u[j] = fmod(j * kGolden, 1.0);
    // Head entries are left out of the extremes, since their spread values are not used. The test
    // is per half: entry 513 is position 1 of the error half.
    if (j % kHalf >= spec.head) {
      lo_u = u[j] < lo_u ? u[j] : lo_u;
      hi_u = u[j] > hi_u ? u[j] : hi_u;
    }
  }
  const double scale = spec.decimals > 0 ? pow(10.0, spec.decimals) : 0.0;
  for (int j = 0; j < kPcenEntries; ++j) {
    const int within = j % kHalf;
    if (within < spec.head) {
      weights[j] = j < kHalf ? spec.echo_head[within] : spec.error_head[within];
      continue;
    }
    // The divisor is not zero here: even a head of 511 leaves two entries with different values,
    // and a head of 512 never gets this far.
    double w = spec.lo + (spec.hi - spec.lo) * (u[j] - lo_u) / (hi_u - lo_u);
    if (scale > 0.0)
      w = round(w * scale) / scale;
    weights[j] = static_cast<float>(w);
  }
}

}  // namespace aiec
