/*
 * Turns a block of 480 samples at 16 kHz into pitch gain, pitch frequency and spectral peak for
 * each of its three 10 ms subframes. ZelFeatureExtractor_Extract high-passes the block into a
 * history behind 80 samples kept from the block before and gives up if a subframe is silent.
 * Otherwise the new samples go through the low-band splitter to the pitch estimator, and the
 * history goes through windowed linear prediction to SpectralPeak. Filter states, history and the
 * last pitch estimate carry over, so blocks must arrive in order.
 */
#include "src/vad/zel_feature_extractor.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/zel_real_dft.h"

namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kSubframe = 160;
constexpr int32_t kSubframes = 3;
constexpr int32_t kBlock = kSubframe * kSubframes;  // 480
constexpr int32_t kPast = 80;
constexpr int32_t kHistory = kPast + kBlock;  // 560
constexpr int32_t kLowBand = kBlock / 2;      // 240 at 8 kHz
constexpr int32_t kLpcOrder = 16;
constexpr int32_t kLpcWindow = kSubframe + kPast;  // 240
constexpr int32_t kDftSize = 512;
constexpr int32_t kDftBins = kDftSize / 2 + 1;
// A subframe whose high-passed RMS stays below this is silence.
constexpr double kSilenceRms = 5.0;

constexpr float kHighpassNumerator[3] = {0.974827f, -1.94965f, 0.974827f};
constexpr float kHighpassDenominator[3] = {1.0f, -1.971999f, 0.972457f};

// sin(pi n / 239) to 8 decimals, and 0.985^i to 6 decimals.
struct LpcTables {
  double window[kLpcWindow];
  double lag_weights[kLpcOrder + 1];
  // The window falls to zero at both ends, which softens the cuts at the frame edges. The lag
  // weights fall from 1 at lag 0 to about 0.785 at lag 16.
  LpcTables() {
    for (int n = 0; n < kLpcWindow; ++n)
      window[n] = round(sin(M_PI * n / (kLpcWindow - 1)) * 1e8) / 1e8;
    for (int i = 0; i <= kLpcOrder; ++i)
      lag_weights[i] = round(pow(0.985, i) * 1e6) / 1e6;
  }
};
// Built on first use. Create calls this once, so the first block does not pay for it.
const LpcTables& Tables() {
  static const LpcTables tables;
  return tables;
}

// Frequency (Hz) of the first envelope peak of the polynomial |a|: the
// first interior minimum of its power spectrum, refined by a parabola
// through the reciprocals.
double SpectralPeak(ZelFeatureExtractor* x, const double* a) {
  float data[kDftSize] = {0.0f};
  for (int i = 0; i <= kLpcOrder; ++i)
    data[i] = static_cast<float>(a[i]);
  // The coefficients are padded with zeros to 512 points. The result is read as packed: data[0] is
  // bin 0, data[1] is bin 256, and the real and imaginary parts of bins 1 to 255 follow in pairs.
  ZelRealDft_Transform(kDftSize, 1, data, x->fft_work, x->fft_table);
  float power[kDftBins];
  power[0] = data[0] * data[0];
  power[kDftBins - 1] = data[1] * data[1];
  for (int k = 1; k < kDftBins - 1; ++k)
    power[k] = data[2 * k] * data[2 * k] + data[2 * k + 1] * data[2 * k + 1];

  int index = -1;
  float fraction = 0.0f;
  for (int k = 1; k <= kDftBins - 3; ++k) {
    const float prev = power[k - 1];
    const float curr = power[k];
    const float next = power[k + 1];
    if (curr < prev && curr < next) {
      index = k;
      // Vertex of the parabola through the three reciprocals, at most half a bin from k. Powers 4,
      // 1 and 2 give 0.5 * (0.25 - 0.5) / (0.75 - 2) = 0.1, so k = 32 answers 32.1 * 31.25 =
      // 1003.125 Hz.
      fraction = 0.5f * (1.0f / prev - 1.0f / next) / (1.0f / prev + 1.0f / next - 2.0f / curr);
      break;
    }
  }
  if (index < 0) {
    const int last = kDftBins - 2;  // 255
    // The loop ends at bin 254, so bin 255 is tested here. With no minimum at all the answer is 0
    // Hz.
    index = power[last] < power[last - 1] && power[last] < power[last + 1] ? kDftBins - 1 : 0;
    fraction = 0.0f;
  }
  return (index + fraction) * static_cast<double>(kRate) / kDftSize;
}

// Keeps the last 80 samples at the front for the next block.
void ShiftHistory(ZelFeatureExtractor* x) {
  // Needs all three subframes appended: 560 - 480 leaves 80. Called earlier, the count would be
  // negative and the sizes below meaningless.
  const int32_t keep = x->history_filled - kBlock;
  memmove(x->history, x->history + kBlock, keep * sizeof(float));
  memset(x->history + keep, 0, (kHistory - keep) * sizeof(float));
  x->history_filled = keep;
}

}  // namespace

void ZelLowBandSplitter_Reset(ZelLowBandSplitter* splitter) {
  if (splitter)
    memset(splitter, 0, sizeof(*splitter));
}

void ZelLowBandSplitter_Split(ZelLowBandSplitter* s, const float* input, double* low_band) {
  constexpr float kA = -0.05101826f;
  constexpr float kB = 0.05015484f;
  constexpr float kC = 1.9489596f;
  constexpr float kD = -0.94984514f;
  float odd[kLowBand];
  float even[kLowBand];
  for (int n = 0; n < kBlock; ++n) {
    const float x = input[n];
    // Both lines need the old states, so v and s0 come before the shift. Together they form a
    // second-order high-pass whose numerator is nearly 1, -2, 1, which rejects a constant input.
    const float v = x + kA * s->highpass_state[0] + kB * s->highpass_state[1];
    const float s0 = x + kC * s->highpass_state[0] + kD * s->highpass_state[1];
    s->highpass_state[1] = s->highpass_state[0];
    s->highpass_state[0] = s0;
    if (n % 2)
      odd[n / 2] = v;
    else
      even[n / 2] = v;
  }
  // Filters a branch in place and keeps its state for the next block. After two sections each, the
  // branches agree in phase at low frequencies and oppose at high ones, so their mean is the lower
  // half-band at 8 kHz.
  const auto all_pass = [](float* branch, float factor, float* state) {
    for (int k = 0; k < kLowBand; ++k) {
      const float y = *state + factor * branch[k];
      *state = branch[k] - factor * y;
      branch[k] = y;
    }
  };
  all_pass(odd, 0.0347f, &s->upper_state[0]);
  all_pass(odd, 0.3826f, &s->upper_state[1]);
  all_pass(even, 0.1544f, &s->lower_state[0]);
  all_pass(even, 0.744f, &s->lower_state[1]);
  for (int k = 0; k < kLowBand; ++k)
    low_band[k] = 0.5f * (odd[k] + even[k]);
}

ZelFeatureExtractor* ZelFeatureExtractor_Create(int32_t sample_rate,
                                                int32_t subframe_samples,
                                                int32_t subframe_count) {
  // The buffers and tables below are sized for this one geometry.
  if (sample_rate != kRate || subframe_samples != kSubframe || subframe_count != kSubframes)
    return nullptr;
  ZelFeatureExtractor* x =
      static_cast<ZelFeatureExtractor*>(calloc(1, sizeof(ZelFeatureExtractor)));
  if (!x)
    return nullptr;
  x->sample_rate = sample_rate;
  x->subframe_samples = subframe_samples;
  x->lpc_order = kLpcOrder;
  x->dft_size = kDftSize;
  x->dft_bins = kDftBins;
  x->subframe_count = subframe_count;
  x->block_samples = kBlock;
  x->past_samples = kPast;
  x->pitch_subframes = 4;
  x->history_length = kHistory;
  x->history = static_cast<float*>(calloc(kHistory, sizeof(float)));
  x->pitch = static_cast<ZelPitchEstimator*>(calloc(1, sizeof(ZelPitchEstimator)));
  x->splitter = static_cast<ZelLowBandSplitter*>(calloc(1, sizeof(ZelLowBandSplitter)));
  x->highpass = ZelIirFilter_Create(kHighpassNumerator, 2, kHighpassDenominator, 2);
  if (!x->history || !x->pitch || !x->splitter || !x->highpass) {
    // calloc left the pointers null and free accepts null, so a partly built extractor can be
    // released this way.
    ZelFeatureExtractor_Free(x);
    return nullptr;
  }
  Tables();
  ZelFeatureExtractor_Reset(x);
  return x;
}

void ZelFeatureExtractor_Free(ZelFeatureExtractor* x) {
  if (!x)
    return;
  free(x->history);
  free(x->highpass);
  free(x->pitch);
  free(x->splitter);
  free(x);
}

void ZelFeatureExtractor_Reset(ZelFeatureExtractor* x) {
  if (!x)
    return;
  memset(x->history, 0, kHistory * sizeof(float));
  // The first block thus sees 80 zeros as its past.
  x->history_filled = kPast;
  ZelPitchEstimator_Reset(x->pitch);
  ZelLowBandSplitter_Reset(x->splitter);
  x->log_old_gain = -2.0;
  // Stands in for the last lag of a previous block; 50 samples at 8 kHz are 160 Hz.
  x->old_lag = 50.0;
  memset(x->fft_work, 0, sizeof(x->fft_work));
  memset(x->fft_table, 0, sizeof(x->fft_table));
  // A throw-away transform builds the tables once, outside the frame path.
  float scratch[kDftSize] = {0.0f};
  ZelRealDft_Transform(kDftSize, 1, scratch, x->fft_work, x->fft_table);
}

int32_t ZelFeatureExtractor_Extract(ZelFeatureExtractor* x,
                                    const int16_t* samples,
                                    ZelVoiceFeatures* features) {
  if (!x || !samples || !features)
    return 1;
  int32_t silent = 0;
  for (int j = 0; j < kSubframes; ++j) {
    float* filtered = x->history + x->history_filled;
    ZelIirFilter_Filter(x->highpass, samples + kSubframe * j, kSubframe, filtered);
    double square_sum = 0.0;
    for (int n = 0; n < kSubframe; ++n)
      square_sum += static_cast<double>(filtered[n]) * filtered[n];
    const double rms = sqrt(square_sum / kSubframe);
    // Negated so that a NaN also counts as silence. The loop still continues, because the filter
    // and the history must take in the whole block.
    if (!(rms >= kSilenceRms))
      silent = 1;
    x->history_filled += kSubframe;
  }
  // One silent subframe rejects the whole block. The features stay unwritten, and the splitter,
  // the pitch estimator and the old gain and lag keep what the last analysed block left.
  if (silent) {
    ShiftHistory(x);
    return 1;
  }

  double low_band[kLowBand];
  ZelLowBandSplitter_Split(x->splitter, x->history + kPast, low_band);
  double lags[4];
  double gains[4];
  ZelPitchEstimator_Analyze(x->pitch, low_band, lags, gains);

  double g[4];
  for (int i = 0; i < 4; ++i)
    g[i] = log(gains[i] + 1e-12);
  // Maps four estimates to three subframes. On the estimates' own grid the results lie at -1/6,
  // 7/6 and 5/2, evenly 4/3 apart; the first needs the last estimate of the previous block, so the
  // old values are replaced only afterwards.
  features->log_pitch_gain[0] = x->log_old_gain / 6.0 + 5.0 * g[0] / 6.0;
  features->log_pitch_gain[1] = 5.0 * g[1] / 6.0 + g[2] / 6.0;
  features->log_pitch_gain[2] = (g[2] + g[3]) / 2.0;
  const double lag[3] = {x->old_lag / 6.0 + 5.0 * lags[0] / 6.0,
                         5.0 * lags[1] / 6.0 + lags[2] / 6.0, (lags[2] + lags[3]) / 2.0};
  for (int j = 0; j < kSubframes; ++j)
    features->pitch_frequency[j] = (kRate * 0.5) / lag[j];
  x->log_old_gain = g[3];
  x->old_lag = lags[3];

  const LpcTables& tables = Tables();
  for (int j = 0; j < kSubframes; ++j) {
    double windowed[kLpcWindow];
    // Each window covers the 80 samples before its subframe and the 160 in it; for j = 2 it ends
    // at sample 559, the last in the history.
    for (int n = 0; n < kLpcWindow; ++n)
      windowed[n] = x->history[kSubframe * j + n] * tables.window[n];
    double r[kLpcOrder + 1];
    ZelAutocorrelation(r, windowed, kLpcWindow, kLpcOrder);
    // Raising lag 0 by 0.01 percent acts like a faint noise floor and keeps the recursion well
    // conditioned for highly predictable signals. The lag weights then broaden sharp spectral
    // peaks.
    r[0] *= 1.0001;
    for (int i = 0; i <= kLpcOrder; ++i)
      r[i] *= tables.lag_weights[i];
    double a[kLpcOrder + 1];
    double reflection[kLpcOrder];
    ZelLevinsonDurbin(a, reflection, r, kLpcOrder);
    features->spectral_peak[j] = SpectralPeak(x, a);
  }

  // Has to wait until here, since the loop above reads the full 560 samples.
  ShiftHistory(x);
  return 0;
}
