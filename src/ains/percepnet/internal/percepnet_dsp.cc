/*
 * Does the pitch and gain arithmetic of one hop. PitchAnalysis halves the sample rate and whitens
 * the history, PitchSearch finds a lag in a coarse and then a fine pass, and RemoveDoubling trades
 * it for a shorter period when one fits nearly as well. ComputeBinGains expands the network's band
 * values to bins and limits them. Nothing is kept here between calls: the caller passes the
 * previous period, gain and speech ratio back in.
 */
#include "src/ains/percepnet/internal/percepnet_dsp.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace percepnet {

// Bins at which the bands peak, strictly rising so that no width is 0. The 34 edges bound 33
// intervals, and the last band peaks at bin 160.
const int kBandEdges[kBands] = {0,  1,  2,  3,  4,  5,   6,   7,   8,   10, 12, 14,
                                16, 18, 20, 22, 24, 26,  29,  32,  36,  40, 45, 51,
                                57, 64, 72, 81, 91, 102, 114, 128, 143, 160};

namespace {

// Extra weight of the pitch comb in bins 0..9 while speech dominates.
const float kLowFrequencyWeights[kLowFrequencyBins] = {3.0f, 3.0f, 3.0f, 3.0f, 2.5f,
                                                       2.0f, 1.8f, 1.6f, 1.4f, 1.2f};

// Sizes in the decimated (8 kHz) domain of the pitch analysis.
constexpr int kDecimated = kPitchBuffer / 2;              // 288
// In input-rate samples: 256 - 60 = 196. The search therefore reaches periods from 62 to 256;
// shorter ones come only from RemoveDoubling.
constexpr int kSearchLags = kMaxPeriod - 3 * kMinPeriod;  // 196

float Dot(const float* a, const float* b, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i)
    sum += a[i] * b[i];
  return sum;
}

// The two lags of |xcorr| (|lags| values) with the largest normalised
// correlation against |y| over |len| samples.
void FindBestPitch(const float* xcorr, const float* y, int len, int lags, int* best) {
  float energy = 1.0f;
  float best_num[2] = {-1.0f, -1.0f};
  float best_den[2] = {0.0f, 0.0f};
  best[0] = 0;
  best[1] = 1;
  for (int j = 0; j < len; ++j)
    energy += y[j] * y[j];
  for (int i = 0; i < lags; ++i) {
    if (xcorr[i] > 0.0f) {
      // Scaled down so that the square stays within float range.
      const float scaled = xcorr[i] * 1e-12f;
      const float num = scaled * scaled;
      // Compares num / energy with the runner-up by cross-multiplying, without a division. The
      // starting -1 over 0 lets the first positive lag win; with no positive lag, best stays 0 and
      // 1.
      if (num * best_den[1] > best_num[1] * energy) {
        if (num * best_den[0] > best_num[0] * energy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best[1] = best[0];
          best_num[0] = num;
          best_den[0] = energy;
          best[0] = i;
        } else {
          best_num[1] = num;
          best_den[1] = energy;
          best[1] = i;
        }
      }
    }
    energy += y[i + len] * y[i + len] - y[i] * y[i];
    energy = std::max(1.0f, energy);
  }
}

// Pitch search of |x| (|len| decimated samples) against |y| over |lags|
// lags; answers the lag index, |correlation| the normalised correlation at
// the fine search's best lag.
int PitchSearch(const float* x, const float* y, int len, int lags, float* correlation) {
  float x4[kPitchFrame / 4];
  float y4[(kPitchFrame + kSearchLags) / 4];
  float xcorr[kSearchLags / 2];
  // len and lags count input-rate samples: 320 and 196 become 80 and 49 here, then 160 and 98 in
  // the fine pass.
  const int len4 = len / 4;
  const int lags4 = lags / 4;
  for (int j = 0; j < len4; ++j)
    x4[j] = x[2 * j];
  for (int j = 0; j < (len + lags) / 4; ++j)
    y4[j] = y[2 * j];
  for (int i = 0; i < lags4; ++i)
    xcorr[i] = Dot(x4, y4 + i, len4);
  int best[2];
  FindBestPitch(xcorr, y4, len4, lags4, best);

  const int len2 = len / 2;
  const int lags2 = lags / 2;
  for (int i = 0; i < lags2; ++i) {
    xcorr[i] = 0.0f;
    // Only lags within 2 of a doubled coarse candidate are tried: a coarse 20 opens 38 to 42. The
    // rest stay 0, which FindBestPitch passes over.
    if (abs(i - 2 * best[0]) > 2 && abs(i - 2 * best[1]) > 2)
      continue;
    xcorr[i] = std::max(-1.0f, Dot(x, y + i, len2));
  }
  FindBestPitch(xcorr, y, len2, lags2, best);
  const float energy_x = Dot(x, x, len2);
  const float energy_y = Dot(y + best[0], y + best[0], len2);
  *correlation = 2.0f * xcorr[best[0]] / (1.0f + energy_x + energy_y);

  int offset = 0;
  if (best[0] > 0 && best[0] < lags2 - 1) {
    const float a = xcorr[best[0] - 1];
    const float b = xcorr[best[0]];
    const float c = xcorr[best[0] + 1];
    if (c - a > 0.7f * (b - a))
      offset = 1;
    else if (a - c > 0.7f * (b - c))
      offset = -1;
  }
  return 2 * best[0] - offset;
}

float PitchGain(float xy, float xx, float yy) {
  return xy / sqrtf(1.0f + xx * yy);
}

// Looks for a submultiple of |*period| (decimated buffer |x|) that
// correlates nearly as well; answers the pitch gain.
float RemoveDoubling(const float* buffer, int* period, int previous_period, float previous_gain) {
  static const int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  const int max_period = kMaxPeriod / 2;
  const int min_period = kMinPeriod / 2;
  const int n = kPitchFrame / 2;
  previous_period /= 2;
  int t0 = *period / 2;
  if (t0 >= max_period)
    t0 = max_period - 1;
  const float* x = buffer + max_period;
  float energies[kMaxPeriod / 2 + 1];
  const float xx = Dot(x, x, n);
  float xy = Dot(x, x - t0, n);
  energies[0] = xx;
  float yy = xx;
  // energies[i] becomes the energy of the 160 samples that start i earlier: one sample enters in
  // front, one leaves behind. Rounding could take it below 0, hence the max.
  for (int i = 1; i <= max_period; ++i) {
    yy += x[-i] * x[-i] - x[n - i] * x[n - i];
    energies[i] = std::max(0.0f, yy);
  }
  yy = energies[t0];
  float best_xy = xy;
  float best_yy = yy;
  const float g0 = PitchGain(xy, xx, yy);
  float g = g0;
  int t = t0;
  for (int k = 2; k <= 15; ++k) {
    // t0 / k, rounded: 100 gives 50, 33, 25 and, at k = 10, 10. k = 11 gives 9, under the minimum,
    // and a larger k cannot give more, so the loop ends.
    const int t1 = (2 * t0 + k) / (2 * k);
    if (t1 < min_period)
      break;
    int t1b;
    if (k == 2)
      t1b = t1 + t0 > max_period ? t0 : t0 + t1;
    else
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    // The second lag is another multiple of the candidate: for t0 = 100 and k = 3, 33 is checked
    // along with 67. A true period matches at both, a chance match less often.
    xy = 0.5f * (Dot(x, x - t1, n) + Dot(x, x - t1b, n));
    yy = 0.5f * (energies[t1] + energies[t1b]);
    const float g1 = PitchGain(xy, xx, yy);
    float continuity = 0.0f;
    if (abs(t1 - previous_period) <= 1)
      continuity = previous_gain;
    else if (abs(t1 - previous_period) <= 2 && 5 * k * k < t0)
      continuity = 0.5f * previous_gain;
    // With g0 = 0.8 a candidate needs more than 0.56, or only 0.3 when it lies next to a previous
    // period whose gain was 0.5.
    float threshold = std::max(0.3f, 0.7f * g0 - continuity);
    // Short periods (below three times the shortest) are more easily taken
    // for doubling: stricter.
    if (t1 < 3 * min_period)
      threshold = std::max(0.4f, 0.85f * g0 - continuity);
    // There is no break: each candidate is measured against g0, so the shortest that passes is the
    // one kept.
    if (g1 > threshold) {
      best_xy = xy;
      best_yy = yy;
      t = t1;
      g = g1;
    }
  }
  best_xy = std::max(0.0f, best_xy);
  float gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  float xcorr[3];
  for (int k = 0; k < 3; ++k)
    xcorr[k] = Dot(x, x - (t + k - 1), n);
  // Refines the halved period to one input-rate sample: correlations 4, 10, 9 around t = 50 give 5
  // > 4.2, so offset 1 and period 101. The final max is needed because t = 10 with offset -1 would
  // give 19.
  int offset = 0;
  if (xcorr[2] - xcorr[0] > 0.7f * (xcorr[1] - xcorr[0]))
    offset = 1;
  else if (xcorr[0] - xcorr[2] > 0.7f * (xcorr[1] - xcorr[2]))
    offset = -1;
  if (gain > g)
    gain = g;
  *period = std::max(kMinPeriod, 2 * t + offset);
  return gain;
}

}  // namespace

void BandSums(const float* bins, float* bands) {
  for (int b = 0; b < kBands; ++b)
    bands[b] = 0.0f;
  for (int b = 0; b < kBands - 1; ++b) {
    const int width = kBandEdges[b + 1] - kBandEdges[b];
    for (int j = 0; j < width; ++j) {
      // Bin 11 lies halfway between edges 10 and 12 and gives half to each band. The outer bands
      // have a slope on one side only, hence the doubling below; bin 160 is not read.
      const float frac = static_cast<float>(j) / static_cast<float>(width);
      const float v = bins[kBandEdges[b] + j];
      bands[b] += (1.0f - frac) * v;
      bands[b + 1] += frac * v;
    }
  }
  bands[0] *= 2.0f;
  bands[kBands - 1] *= 2.0f;
}

void ExpandBands(const float* bands, float* bins) {
  for (int b = 0; b < kBands - 1; ++b) {
    const int width = kBandEdges[b + 1] - kBandEdges[b];
    for (int j = 0; j < width && kBandEdges[b] + j < kBins; ++j) {
      const float frac = static_cast<float>(j) / static_cast<float>(width);
      bins[kBandEdges[b] + j] = bands[b] + (bands[b + 1] - bands[b]) * frac;
    }
  }
  bins[kBandEdges[kBands - 1]] = bands[kBands - 1];
}

int PitchAnalysis(const float* history,
                  int* previous_period,
                  float* previous_gain,
                  float* correlation) {
  float x[kDecimated];
  x[0] = 0.5f * (0.5f * history[1] + history[0]);
  for (int i = 1; i < kDecimated; ++i)
    x[i] = 0.5f * (0.5f * (history[2 * i - 1] + history[2 * i + 1]) + history[2 * i]);

  float ac[5];
  for (int k = 0; k < 5; ++k) {
    float sum = 0.0f;
    for (int i = k; i < kDecimated; ++i)
      sum += x[i] * x[i - k];
    ac[k] = sum;
  }
  ac[0] *= 1.0001f;
  for (int i = 1; i < 5; ++i) {
    const float lag_window = 0.008f * static_cast<float>(i);
    ac[i] *= 1.0f - lag_window * lag_window;
  }

  // Levinson-Durbin, fourth order.
  float lpc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float error = ac[0];
  if (ac[0] != 0.0f) {
    for (int i = 0; i < 4; ++i) {
      float rr = 0.0f;
      for (int j = 0; j < i; ++j)
        rr += lpc[j] * ac[i - j];
      rr += ac[i + 1];
      const float reflection = -rr / error;
      lpc[i] = reflection;
      for (int j = 0; j < (i + 1) / 2; ++j) {
        const float a = lpc[j];
        const float b = lpc[i - 1 - j];
        lpc[j] = a + reflection * b;
        lpc[i - 1 - j] = b + reflection * a;
      }
      error -= reflection * reflection * error;
      if (error < 0.001f * ac[0])
        break;
    }
  }
  float bandwidth = 0.9f;
  for (int i = 0; i < 4; ++i) {
    lpc[i] *= bandwidth;
    bandwidth *= 0.9f;
  }
  // Whitening with a little extra low-pass (0.8 zero).
  const float fir[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1],
                        lpc[3] + 0.8f * lpc[2], 0.8f * lpc[3]};
  // Holds the unfiltered inputs, so x can be overwritten as the loop goes.
  float memory[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < kDecimated; ++i) {
    const float input = x[i];
    x[i] = input + fir[0] * memory[0] + fir[1] * memory[1] + fir[2] * memory[2] +
           fir[3] * memory[3] + fir[4] * memory[4];
    memory[4] = memory[3];
    memory[3] = memory[2];
    memory[2] = memory[1];
    memory[1] = memory[0];
    memory[0] = input;
  }

  // The newest 160 decimated samples are matched against the buffer, whose index 0 lies 256
  // input-rate samples earlier: index 56 means period 200.
  const int index = PitchSearch(x + kMaxPeriod / 2, x, kPitchFrame, kSearchLags, correlation);
  int period = kMaxPeriod - index;
  const float gain = RemoveDoubling(x, &period, *previous_period, *previous_gain);
  *previous_period = period;
  *previous_gain = gain;
  return period;
}

int LowFrequencyStart(int period) {
  // Period 200 gives 4.025 - 1, cut to 3; period 20 gives about -0.6, cut to 0.
  return static_cast<int>(static_cast<float>(period) * 161.0f * 0.000125f - 1.0f);
}

void ComputeBinGains(const GainInputs& in, float* speech_ratio, float* bin_gains) {
  // The ratio is half new odds, half old: a mean gain of 0.8 gives odds of 4, so from 0 a ratio of
  // 2 and a level of 6 dB, above the 0 dB beyond which the comb gains extra weight.
  float mean_gain = 0.0f;
  for (int b = 0; b < kBands; ++b)
    mean_gain += in.g[b];
  mean_gain /= static_cast<float>(kBands);
  *speech_ratio = (mean_gain / std::max(1.0f - mean_gain, 0.0001f) + *speech_ratio) * 0.5f;
  const float level = std::min(30.0f, std::max(-30.0f, 20.0f * log10f(*speech_ratio)));

  // lf lies in 0..4 for periods 20..256, always below kLowFrequencyBins.
  const int lf = std::max(0, std::min(kLowFrequencyBins - 1, LowFrequencyStart(in.period)));
  float energy0[kLowFrequencyBins];
  for (int k = lf; k < kLowFrequencyBins; ++k)
    energy0[k] = in.x_real[k] * in.x_real[k] + in.x_imag[k] * in.x_imag[k];

  float keep_bands[kBands];
  float alpha[kBins];
  float beta[kBins];
  for (int b = 0; b < kBands; ++b)
    keep_bands[b] = 1.0f - in.r[b];
  ExpandBands(keep_bands, alpha);
  ExpandBands(in.r, beta);

  float limit[kBins];
  // The mix is used only for its magnitude: how loud it would be relative to the plain bin.
  // Outside lf..9 the limit stays 1.
  for (int k = 0; k < kBins; ++k) {
    float weight = 1.0f;
    if (k >= lf && k < kLowFrequencyBins && level > 0.0f)
      weight = kLowFrequencyWeights[k];
    const float mixed_real = alpha[k] * in.x_real[k] + beta[k] * weight * in.p_real[k];
    const float mixed_imag = alpha[k] * in.x_imag[k] + beta[k] * weight * in.p_imag[k];
    limit[k] = 1.0f;
    if (k >= lf && k < kLowFrequencyBins)
      limit[k] =
          sqrtf((mixed_real * mixed_real + mixed_imag * mixed_imag) / std::max(energy0[k], 0.01f));
  }

  float filtered[kBands];
  // Pushes small gains down more than large ones: 0.5 becomes about 0.354, while 1 stays 1.
  for (int b = 0; b < kBands; ++b)
    filtered[b] = in.g[b] * sinf(static_cast<float>(M_PI) * 0.5f * in.g[b]);
  float plain = 0.0f;
  float post = 0.0f;
  for (int b = 0; b < kBands; ++b) {
    plain += in.band_energy[b] * in.g[b];
    post += in.band_energy[b] * filtered[b];
  }
  // Wins back level lost to the sine: ratio 1 gives 1, ratio 2 about 1.37, and the factor peaks
  // near 1.9. With no band energy the ratio is 0, and so are the gains.
  const float ratio = plain / (post + 1e-6f);
  const float compensation = sqrtf(1.02f * ratio / (0.02f * ratio * ratio + 1.0f));
  for (int b = 0; b < kBands; ++b)
    filtered[b] *= compensation;
  ExpandBands(filtered, bin_gains);
  // Compensation can lift a gain above 1, so from lf up it is cut to 1, or to 0.5 where the mix is
  // twice as loud as the bin.
  for (int k = lf; k < kBins; ++k) {
    const float ceiling = 1.0f / std::max(limit[k], 0.0001f);
    bin_gains[k] = bin_gains[k] > ceiling ? ceiling : std::max(bin_gains[k], 0.0f);
  }
}

}  // namespace percepnet
