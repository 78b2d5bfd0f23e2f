/*
 * Estimates, for each bin of a frame, how much echo power is left in the linear filter's error.
 * Process runs a band regression and a bin regression of error power on echo power, two coherence
 * residuals and an over-estimated echo reference; the level chooses which of them reach the
 * caller. The band estimate serves only a side path, which condenses the frame into the single
 * value that GetResidualValue reads. Smoothed powers, regressions and minima carry over from frame
 * to frame until Reset. Inside Process the stages share a few scratch arrays, so their order
 * matters.
 */
#include "src/aecns/zel_residual_echo_estimator.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/internal/linear_filter_blocks.h"
#include "src/aecns/noise_estimator.h"
#include "src/aecns/zel_suppression_gain.h"
#include "src/common/audio_utils.h"
#include "src/common/internal/vector_loops.h"
#include "src/common/numeric_routines.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_spectral_activity.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

// Edge points of the band stage at 513 bins; the 257-bin table is the first
// 71 of them followed by 257.
constexpr int32_t kBandEdges513[kZelResidualMaxBandPoints] = {
    0,   1,   2,   3,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
    32,  34,  36,  38,  40,  42,  44,  46,  48,  50,  52,  54,  56,  58,  60,  62,  64,  66,
    68,  82,  86,  90,  94,  98,  102, 106, 110, 114, 118, 122, 126, 130, 134, 138, 140, 144,
    150, 156, 162, 168, 174, 180, 186, 192, 198, 204, 210, 216, 222, 228, 235, 242, 249, 256,
    263, 270, 277, 284, 291, 298, 305, 312, 319, 326, 333, 340, 347, 354, 361, 368, 375, 382,
    389, 396, 403, 410, 417, 424, 431, 438, 445, 452, 459, 466, 473, 481, 489, 497, 505, 513};
// Closing with 257 instead of the table's 256 makes the last segment run from 249 to 257, eight
// bins wide, where 256 would leave a final segment of one bin.
constexpr int32_t kBandPoints257 = 72;

// The coherence statistics look at these bins whatever the rate.
constexpr int32_t kPreferredFirst = 10;
constexpr int32_t kPreferredCount = 60;
// A rank near the median of the 60 preferred bins, so a few outlying bins don't steer the
// overdrive.
constexpr int32_t kOverdriveRank = 29;

// Keeps divisions and logarithms away from zero, and is the smallest estimate a regression gives
// before the cap at the error power.
constexpr float kTiny = 1e-10f;
// The far-end power the coherence counts at least.
constexpr float kFarPowerFloor = 15.0f;

// Adding 1.5 before truncation rounds to the nearest bin and steps one further: 16.06 becomes 17.
// The result can pass the end of the spectrum, which is why Create caps b6000 at bins.
int32_t BandEdgeBin(int32_t frequency, int32_t bins, int32_t rate) {
  return static_cast<int32_t>(static_cast<float>(frequency) * bins / rate + 1.5f);
}

// Spreads each bin over the two edge points around it with triangular weights that add up to 1, so
// the total power is kept. Between edges 4 and 6, bin 4 goes wholly to the lower point and bin 5
// is split in halves.
void BinsToBands(const ZelResidualEchoEstimator* r, const float* bins, float* bands) {
  for (int32_t j = 0; j < r->band_points; ++j)
    bands[j] = 0.0f;
  // The two sums of a segment in registers (the arrays share nothing).
  for (int32_t j = 0; j + 1 < r->band_points; ++j) {
    const int32_t from = r->band_edges[j];
    const int32_t width = r->band_edges[j + 1] - from;
    // The lower point already holds the rising part of the previous segment, so the sum has to
    // continue from it instead of starting at zero.
    float lower = bands[j];
    float upper = bands[j + 1];
    for (int32_t t = 0; t < width && from + t < r->bins; ++t) {
      const float part = static_cast<float>(t) / width;
      lower += (1.0f - part) * bins[from + t];
      upper += part * bins[from + t];
    }
    bands[j] = lower;
    bands[j + 1] = upper;
  }
}

// Interpolates linearly between edge points. Band values are sums and are not divided by the
// segment width, so a bin can receive more than its own power; Process caps the result at the
// error power before using it.
void BandsToBins(const ZelResidualEchoEstimator* r, const float* bands, float* bins) {
  for (int32_t j = 0; j + 1 < r->band_points; ++j) {
    const int32_t from = r->band_edges[j];
    const int32_t width = r->band_edges[j + 1] - from;
    const float lower = bands[j];
    const float upper = bands[j + 1];
    for (int32_t t = 0; t < width && from + t < r->bins; ++t)
      bins[from + t] = lower + (upper - lower) * static_cast<float>(t) / width;
  }
  const int32_t last = r->band_edges[r->band_points - 1];
  if (last < r->bins)
    bins[last] = bands[r->band_points - 1];
}

// One regression step of entry i on error power e and echo power y; answers
// the gain g (1 when the regression explains more than half).
float RegressionStep(ZelBandEchoRegression* reg, int32_t i, float e, float y, float lower) {
  // Both deviations are taken against the means of earlier frames, so they must be computed before
  // the means are updated.
  const float dE = e - reg->Em[i];
  const float dY = y - reg->Ym[i];
  reg->Em[i] = 0.99f * reg->Em[i] + 0.01f * e;
  reg->Ym[i] = 0.99f * reg->Ym[i] + 0.01f * y;
  // A silent frame's 0 / 0 is NaN, which float_min drops for the limit.
  const float mu = float_min(0.016f * y / e, 0.004f);
  // Dividing by the size of dY leaves only its sign, so C follows the error's deviation signed by
  // the echo's, while A follows the size of the echo's deviation. The step reaches its limit of
  // 0.004 once y is a quarter of e.
  float C = (1.0f - mu) * reg->C[i] + mu * dE * dY / (fabsf(dY) + kTiny);
  // The floor of 1 keeps the division below defined after Reset, when A is 0. Clamping C between
  // lower * A and A then keeps G between lower and 1.
  const float A = std::max((1.0f - mu) * reg->A[i] + mu * fabsf(dY), 1.0f);
  C = std::min(std::max(C, lower * A), A);
  reg->C[i] = C;
  reg->A[i] = A;
  const float G = C / A;
  return G > 0.5f ? 1.0f : G;
}

// RegressionStep over bins 0 to n - 1 with the lower bound 0.005, each
// estimate R[i] = min(max(G y, kTiny), e): the same arithmetic through
// pointers that share nothing, so that the loop vectorises.
void BinRegression(ZelEchoRegression* reg,
                   int32_t n,
                   const float* __restrict e,
                   const float* __restrict y) {
  constexpr float kLower = 0.005f;
  float* __restrict C = reg->C;
  float* __restrict A = reg->A;
  float* __restrict Em = reg->Em;
  float* __restrict Ym = reg->Ym;
  float* __restrict R = reg->R;
  for (int32_t i = 0; i < n; ++i) {
    const float dE = e[i] - Em[i];
    const float dY = y[i] - Ym[i];
    Em[i] = 0.99f * Em[i] + 0.01f * e[i];
    Ym[i] = 0.99f * Ym[i] + 0.01f * y[i];
    const float mu = float_min(0.016f * y[i] / e[i], 0.004f);
    float c = (1.0f - mu) * C[i] + mu * dE * dY / (fabsf(dY) + kTiny);
    const float a = std::max((1.0f - mu) * A[i] + mu * fabsf(dY), 1.0f);
    c = std::min(std::max(c, kLower * a), a);
    C[i] = c;
    A[i] = a;
    const float ratio = c / a;
    const float g = ratio > 0.5f ? 1.0f : ratio;
    // The cap at the error power comes last, so a bin with zero error power yields 0 and not
    // kTiny.
    R[i] = std::min(std::max(g * y[i], kTiny), e[i]);
  }
}

// Follows |target| quickly upward and slowly downward.
float TrackLevel(float level, float target) {
  // A single frame at 100 lifts a level of 0 to 99; about 69 silent frames then pass before it has
  // halved.
  return target >= level ? 0.99f * target + 0.01f * level : 0.01f * target + 0.99f * level;
}

float Mean(const float* values, int32_t from, int32_t to) {
  return to > from ? float_vector_mean(values + from, to - from) : 0.0f;
}

}  // namespace

ZelResidualEchoEstimator* ZelResidualEchoEstimator_Create(int32_t frame,
                                                          int32_t rate,
                                                          int32_t fft_size,
                                                          int32_t bins) {
  // The transform must match the spectrum length, as 512 points do for 257 bins, and a frame can't
  // be longer than the transform whose history it fills.
  if (bins < 2 || bins > kZelResidualMaxBins || fft_size != 2 * (bins - 1) || frame < 1 ||
      frame > fft_size || rate < 1)
    return nullptr;
  // Zeroed memory matters on the failure path below, where a partly built estimator goes to Free
  // with its unset pointers still null.
  auto* r = static_cast<ZelResidualEchoEstimator*>(calloc(1, sizeof(ZelResidualEchoEstimator)));
  if (!r)
    return nullptr;
  r->frame = frame;
  r->fft_size = fft_size;
  r->bins = bins;
  r->rate = rate;
  // Until SetLevel is called, Process takes the default case and answers zeros. Reset leaves the
  // level, the early phase and the jitter flag alone.
  r->level = -1;
  if (bins == 257) {
    r->band_points = kBandPoints257;
    memcpy(r->band_edges, kBandEdges513, sizeof(int32_t) * (kBandPoints257 - 1));
    r->band_edges[kBandPoints257 - 1] = 257;
  } else {
    // Other spectrum lengths take the edges below them, closed by bins.
    int32_t points = 0;
    while (points < kZelResidualMaxBandPoints && kBandEdges513[points] < bins)
      r->band_edges[points] = kBandEdges513[points], ++points;
    r->band_edges[points++] = bins;
    r->band_points = points;
  }
  r->b1000 = BandEdgeBin(1000, bins, rate);
  r->b6000 = std::min(BandEdgeBin(6000, bins, rate), bins);
  r->noise_a = ZelNoiseEstimator_Create(rate, bins, frame);
  r->suppression = ZelSuppressionGain_Create(rate, bins, 0);
  r->noise_b = ZelNoiseEstimator_Create(rate, bins, frame);
  r->band_meter = ZelSpectralActivity_Create(bins);
  r->post_meter = ZelSpectralActivity_Create(bins);
  r->kth_scratch = kth_smallest_scratch_alloc();
  r->fft = ZelFft_Create(fft_size, frame, true);
  const bool spectra = ZelOwnedSpectrum_Allocate(&r->cross_ed, kZelResidualMaxBins) &&
                       ZelOwnedSpectrum_Allocate(&r->cross_xd, kZelResidualMaxBins) &&
                       ZelOwnedSpectrum_Allocate(&r->mag_spec, kZelResidualMaxBins) &&
                       ZelOwnedSpectrum_Allocate(&r->dist_spec, kZelResidualMaxBins);
  if (!spectra || !r->noise_a || !r->suppression || !r->noise_b || !r->band_meter ||
      !r->post_meter || !r->kth_scratch || !r->fft) {
    ZelResidualEchoEstimator_Free(r);
    return nullptr;
  }
  ZelNoiseEstimator_SetType(r->noise_a, 2);
  ZelNoiseEstimator_SetType(r->noise_b, 4);
  ZelResidualEchoEstimator_Reset(r);
  return r;
}

// Accepts null, and also serves Create when one of the allocations fails.
void ZelResidualEchoEstimator_Free(ZelResidualEchoEstimator* r) {
  if (!r)
    return;
  ZelNoiseEstimator_Free(r->noise_a);
  ZelNoiseEstimator_Free(r->noise_b);
  ZelSuppressionGain_Free(r->suppression);
  ZelSpectralActivity_Free(r->band_meter);
  ZelSpectralActivity_Free(r->post_meter);
  free(r->kth_scratch);
  ZelFft_Free(r->fft);
  ZelOwnedSpectrum_Release(&r->cross_ed);
  ZelOwnedSpectrum_Release(&r->cross_xd);
  ZelOwnedSpectrum_Release(&r->mag_spec);
  ZelOwnedSpectrum_Release(&r->dist_spec);
  free(r);
}

// Clears the adaptive state and keeps geometry, level and flags. Create calls it last, since
// several fields must start at values other than zero.
void ZelResidualEchoEstimator_Reset(ZelResidualEchoEstimator* r) {
  if (!r)
    return;
  r->frame_count = 0;
  memset(&r->bin_regression, 0, sizeof(r->bin_regression));
  memset(&r->band_regression, 0, sizeof(r->band_regression));
  r->far_prev = 0;
  r->beta = 0.05f;
  ZelOwnedSpectrum_Clear(&r->cross_ed);
  ZelOwnedSpectrum_Clear(&r->cross_xd);
  for (int32_t i = 0; i < kZelResidualMaxBins; ++i) {
    r->psd_e[i] = 0.0f;
    r->psd_d[i] = 1.0f;
    r->psd_x[i] = 1.0f;
  }
  r->near_state = 0;
  // Exactly 1 is the mark for no recent far-end coherence; Process compares against it for
  // equality.
  r->xd_avg_min = 1.0f;
  r->overdrive = 2.0f;
  r->overdrive_smooth = 2.0f;
  // The exponent weight grows from 1 at bin 0 to nearly 2 at the top, about 1.5 a quarter of the
  // way up, so higher bins are suppressed harder.
  for (int32_t i = 0; i < r->bins; ++i)
    r->overdrive_curve[i] = sqrtf(static_cast<float>(i) / r->bins) + 1.0f;
  r->fb_low_near = 0.0f;
  r->fb_low_far = 0.0f;
  r->fb_min = 1.0f;
  r->fb_local_min = 1.0f;
  r->new_min = 0;
  r->min_count = 0;
  ZelSuppressionGain_Reset(r->suppression);
  ZelSpectralActivity_Reset(r->band_meter);
  ZelSpectralActivity_Reset(r->post_meter);
  ZelNoiseEstimator_Reset(r->noise_a);
  ZelNoiseEstimator_Reset(r->noise_b);
  r->level_res = r->level_d = r->level_e = r->q = 0.0f;
  memset(r->A1, 0, sizeof(r->A1));
  memset(r->A2, 0, sizeof(r->A2));
  memset(r->ref_smooth, 0, sizeof(r->ref_smooth));
  r->s_pe = r->s_res = r->s_noise = 0.0f;
  memset(r->mag_buf, 0, sizeof(r->mag_buf));
  memset(r->dist_buf, 0, sizeof(r->dist_buf));
  r->far_active_frames = 0;
}

void ZelResidualEchoEstimator_SetLevel(ZelResidualEchoEstimator* r, int32_t level) {
  if (r)
    r->level = level;
}

void ZelResidualEchoEstimator_SetEarlyPhase(ZelResidualEchoEstimator* r, int32_t flag) {
  if (r)
    r->early_phase = flag;
}

void ZelResidualEchoEstimator_SetJitter(ZelResidualEchoEstimator* r, int32_t flag) {
  if (r)
    r->jitter = flag;
}

// The value belongs to the last processed frame, and is 0 after Reset.
void ZelResidualEchoEstimator_GetResidualValue(const ZelResidualEchoEstimator* r, float* out) {
  if (r && out)
    *out = r->q;
}

// Runs once per frame, since the smoothing and the counters advance with each call. The arrays
// behind |in| aren't checked; the power arrays need one entry per bin, and echo_block is read only
// at levels 1 and 2.
void ZelResidualEchoEstimator_Process(ZelResidualEchoEstimator* r,
                                      const ZelResidualEchoInput* in,
                                      float* residual) {
  if (!r || !in || !residual)
    return;
  const int32_t n = r->bins;
  const float* Pd = in->capture_power;
  const float* Pe = in->error_power;
  const float* Py = in->echo_power;
  const float* Px = in->far_power;
  float* Rb = r->scratch[0];
  float* R1 = r->scratch[1];
  float* R2 = r->scratch[2];
  float* work = r->scratch[3];  // h, then S, then ref
  // Holds the suppression gain until the residual value is done, then is reused for the noise
  // estimate Na.
  float* Gs = r->scratch[4];
  float* R3 = r->scratch[5];
  ++r->frame_count;

  // Band regression.
  {
    float E_b[kZelResidualMaxBandPoints];
    float Y_b[kZelResidualMaxBandPoints];
    float p_b[kZelResidualMaxBandPoints];
    BinsToBands(r, Pe, E_b);
    BinsToBands(r, Py, Y_b);
    ZelSpectralActivity_Process(r->band_meter, Y_b, r->band_points);
    ZelSpectralActivity_GetRatios(r->band_meter, p_b, r->band_points);
    // The onset of far-end activity raises the lower bound of the band regression. The decrement
    // below applies in the same frame, so the bound starts at 0.45 and is back at 0.05 about eight
    // frames later.
    if (in->far_active != r->far_prev) {
      r->far_prev = in->far_active;
      if (in->far_active == 1)
        r->beta = 0.5f;
    }
    r->beta = std::max(r->beta - 0.05f, 0.05f);
    ZelBandEchoRegression* reg = &r->band_regression;
    float R_band[kZelResidualMaxBandPoints];
    // An estimate may not drop faster than the meter's ratio, capped at 0.85, allows: after 100
    // the next frame gives at least 85 when the ratio is 0.9, unless the band's error power is
    // lower.
    for (int32_t j = 0; j < r->band_points; ++j) {
      const float g = RegressionStep(reg, j, E_b[j], Y_b[j], r->beta);
      float value = std::max(g * Y_b[j], kTiny);
      if (reg->count > 0)
        value = std::max(value, std::min(p_b[j], 0.85f) * reg->R_prev[j]);
      value = std::min(value, E_b[j]);
      reg->R_prev[j] = value;
      R_band[j] = value;
    }
    ++reg->count;
    BandsToBins(r, R_band, Rb);
  }

  // Coherence between error and capture, and between far end and capture.
  float* coh_ed = R2;  // R2 is written only after the coherences are used
  // R3 is free again once the suppression curve is built; it then serves as the zero array, as m2
  // and finally as the reference residual.
  float* coh_xd = R3;
  const ZelSpectrumView* X = in->far;
  const ZelSpectrumView* D = in->capture;
  const ZelSpectrumView* E = in->error;
  const zel_vector_loops::CoherenceState state = {
      r->psd_d,         r->psd_e,         r->psd_x,        r->cross_ed.real,
      r->cross_ed.imag, r->cross_xd.real, r->cross_xd.imag};
  const zel_vector_loops::CoherenceInput input = {Pd,      Pe,      Px,      D->real, D->imag,
                                                  E->real, E->imag, X->real, X->imag};
  const bool avx = ZelCpuHasAvx();
#if ZEL_DSP_AVX
  if (avx)
    zel_vector_loops::avx::CoherenceStep(state, input, kFarPowerFloor, kTiny, n, coh_ed, coh_xd);
#endif
  if (!avx) {
    zel_vector_loops::CoherenceStep<zel_vector_loops::Baseline>(state, input, kFarPowerFloor, kTiny,
                                                                n, coh_ed, coh_xd);
  }

  // Near-end state over the preferred bins.
  const int32_t pref_end = std::min(kPreferredFirst + kPreferredCount, n);
  const float de = Mean(coh_ed, kPreferredFirst, pref_end);
  const float xd = 1.0f - Mean(coh_xd, kPreferredFirst, pref_end);
  if (xd < 0.75f && xd < r->xd_avg_min)
    r->xd_avg_min = xd;
  // The gap between the two pairs of thresholds is hysteresis: with de at 0.96 and xd at 0.85 the
  // earlier state stays.
  if (de > 0.98f && xd > 0.9f)
    r->near_state = 1;
  else if (de < 0.95f || xd < 0.8f)
    r->near_state = 0;

  // Suppression curve.
  float* h = work;
  // Read before the minimum creeps upward below, so this frame's curve uses the minimum as the
  // coherence just left it.
  const bool far_quiet = r->xd_avg_min == 1.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (r->near_state)
      h[i] = coh_ed[i];
    else if (far_quiet)
      h[i] = std::max(1.0f - coh_xd[i], 0.0f);
    else
      h[i] = std::min(coh_ed[i], 1.0f - coh_xd[i]);
  }
  // The minimum is forgotten slowly: from 0.7 it takes about 1000 frames to return to 1. The cap
  // makes it land exactly on 1, which the equality test needs.
  r->xd_avg_min = std::min(r->xd_avg_min + 0.0003f, 1.0f);
  if (r->xd_avg_min == 1.0f)
    r->overdrive = 6.0f;

  // Overdrive tracking.
  float fb;
  if (r->near_state)
    fb = r->fb_low_near;
  else if (r->xd_avg_min == 1.0f)
    fb = r->fb_low_far;
  else
    fb = float_kth_smallest(r->kth_scratch, h + kPreferredFirst, pref_end - kPreferredFirst,
                            kOverdriveRank);
  // Only a value below both 0.6 and the creeping local minimum counts as new. The count restarts
  // at 1, so the minimum is used only after a following frame that doesn't undercut it.
  if (fb < 0.6f && fb < r->fb_local_min) {
    r->fb_min = fb;
    r->new_min = 1;
    r->fb_local_min = std::min(fb + 0.0004f, 1.0f);
    r->min_count = 1;
  } else {
    r->fb_local_min = std::min(r->fb_local_min + 0.0004f, 1.0f);
    if (r->new_min == 1)
      ++r->min_count;
  }
  if (r->min_count >= 2) {
    r->new_min = 0;
    r->min_count = 0;
    // Picks the exponent that brings the minimum down to about 1e-5: a minimum of 0.5 gives 16.6.
    // Minima under about 0.147 would give less than 6 and are held there.
    r->overdrive = std::max(-11.5f / (logf(r->fb_min + kTiny) + kTiny), 6.0f);
  }
  // Rises ten times faster than it falls, so suppression tightens quickly and relaxes slowly.
  if (r->overdrive >= r->overdrive_smooth)
    r->overdrive_smooth = 0.1f * r->overdrive + 0.9f * r->overdrive_smooth;
  else
    r->overdrive_smooth = 0.01f * r->overdrive + 0.99f * r->overdrive_smooth;

  // Coherence residuals: R1 from h, R2 from the overdriven gain.
  for (int32_t i = 0; i < n; ++i) {
    // Where the echo estimate exceeds the capture power, the excess is the least residual assumed.
    // Otherwise T is negative or zero and has no effect.
    const float T = Py[i] - Pd[i];
    // With h at 0.8, error power 100 and an exponent of 6, g is 0.26, so R1 is 4 while R2 is about
    // 54.
    const float g = powf(h[i], r->overdrive_smooth * r->overdrive_curve[i]);
    R1[i] = std::max((1.0f - h[i]) * (1.0f - h[i]) * Pe[i], T);
    R2[i] = std::max((1.0f - g) * (1.0f - g) * Pe[i], T);
  }

  // Gain against the combined estimate, for the residual value.
  float* S = work;
  // Overwrites h, which the residual loop above was the last to read.
  ZelNoiseEstimator_Process(r->noise_b, Pe, S);
  for (int32_t i = 0; i < n; ++i)
    S[i] += std::min(std::max(std::max(Rb[i], R1[i]), 0.0f), Pe[i]);
  float* zeros = R3;
  memset(zeros, 0, sizeof(float) * n);
  ZelSuppressionGain_SetHighBandCap(r->suppression, 0);
  ZelSuppressionGain_SetType(r->suppression, -1);
  ZelSuppressionGain_Process(r->suppression, Pe, S, zeros, Gs, nullptr);

  // Residual value q.
  float* Pp = work;
  for (int32_t i = 0; i < n; ++i) {
    const float a = 2.0f * Gs[i];
    // Pushes gains away from the middle: 0.25 becomes about 0.18 and 0.75 about 0.81. Both
    // branches meet at 0.5.
    const float m = Gs[i] < 0.5f ? 0.5f * a * sqrtf(a) : 0.5f * powf(a - 1.0f, 2.0f / 3.0f) + 0.5f;
    Pp[i] = m * m * Pe[i];
  }
  const int32_t b6000 = r->b6000;
  r->level_res = TrackLevel(r->level_res, sqrtf(Mean(Pp, 0, b6000)));
  const float v = powf(ZelSpectralActivity_ProcessPresence(r->post_meter, Pp, b6000), 0.3f);
  // Opens linearly between levels 20 and 30, so a level of 25 gives 0.5.
  float gate = 0.0f;
  if (r->level_res >= 30.0f)
    gate = 1.0f;
  else if (r->level_res > 20.0f)
    gate = 0.1f * r->level_res - 2.0f;
  // Without far-end presence the value is 1 before the gate is even considered; with it, a v of
  // 0.5 already yields the full gate.
  float q = in->far_presence > 0.0f ? gate * std::min(2.0f * v, 1.0f) : 1.0f;
  r->level_e = TrackLevel(r->level_e, sqrtf(Mean(Pe, 0, b6000)));
  r->level_d = TrackLevel(r->level_d, sqrtf(Mean(Pd, 0, b6000)));
  // For a quiet capture the ratio of remaining level to error level acts as a lower bound, so the
  // closed gate alone can't pull the value to 0. It needs level_e already updated for this frame.
  if (r->level_d <= 40.0f)
    q = std::min(std::max(std::max(r->level_res / (r->level_e + kTiny), q), 0.0f), 1.0f);
  r->q = q;

  // Bin regression.
  float* R2b = r->bin_regression.R;
  BinRegression(&r->bin_regression, n, Pe, Py);
  ++r->bin_regression.count;

  // Echo reference, with the distortion model at levels 1 and 2.
  const bool distortion_levels = r->level == 1 || r->level == 2;
  float* ref = work;
  if (distortion_levels) {
    // With a 512-point transform and frames of 320, the last 192 samples move to the front. At
    // other levels these histories stand still, so the first frame after a switch still contains
    // old samples.
    const int32_t keep = r->fft_size - r->frame;
    memmove(r->mag_buf, r->mag_buf + r->frame, sizeof(float) * keep);
    memmove(r->dist_buf, r->dist_buf + r->frame, sizeof(float) * keep);
    for (int32_t t = 0; t < r->frame; ++t) {
      const float y = in->echo_block[t];
      r->mag_buf[keep + t] = fabsf(y);
      // The magnitude brings in even-order distortion products, this odd curve the odd-order ones.
      // Small samples are doubled, while 32767 is compressed to about 18724.
      r->dist_buf[keep + t] = 2.0f * 32767.0f * y / (2.5f * fabsf(y) + 32767.0f);
    }
    ZelFft_ForwardPair(r->fft, r->mag_buf, r->mag_spec.real, r->mag_spec.imag, r->dist_buf,
                       r->dist_spec.real, r->dist_spec.imag);
    const float x0 = r->early_phase ? 15.0f : 0.5f;
    for (int32_t i = 0; i < n; ++i) {
      // At level 2 outside the early phase the weights are 0, 0.5 and 2 from low to high bins.
      // Level 1 quarters them, or uses a flat 15 in the early phase, which then covers the low
      // bins too.
      const float base = i < r->b1000 ? 0.0f : (i < b6000 ? x0 : 4.0f * x0);
      float w = base;
      if (r->level == 1)
        w = r->early_phase ? 15.0f : base / 4.0f;
      const float mag =
          r->mag_spec.real[i] * r->mag_spec.real[i] + r->mag_spec.imag[i] * r->mag_spec.imag[i];
      const float dist =
          r->dist_spec.real[i] * r->dist_spec.real[i] + r->dist_spec.imag[i] * r->dist_spec.imag[i];
      // Distortion can only raise the reference, never take it below the plain echo power.
      ref[i] = std::max(std::max(w * mag, Py[i]), w * dist);
    }
  } else {
    memcpy(ref, Py, sizeof(float) * n);
  }

  // Over-estimation factor from the error power the reference cannot explain.
  float* Na = Gs;
  ZelNoiseEstimator_Process(r->noise_a, Pe, Na);
  float* m2 = R3;
  for (int32_t i = 0; i < n; ++i) {
    // The smoothed reference outlasts the current one and so covers an echo tail; its cap at the
    // error power lets it fall at once when the error does.
    r->ref_smooth[i] = std::min(0.98f * r->ref_smooth[i] + 0.02f * ref[i], Pe[i]);
    m2[i] = std::max(r->ref_smooth[i], ref[i]);
  }
  const int32_t from = distortion_levels ? 4 : 0;
  const int32_t to = std::min(distortion_levels ? 49 : 96, n);
  float sum_pe = 0.0f, sum_res = 0.0f, sum_noise = 0.0f;
  for (int32_t i = from; i < to; ++i) {
    // The reference may be scaled up to 64 times to explain the error. With error power 1000, a
    // reference of 20 explains all of it, while one of 10 leaves 360 unexplained.
    const float ratio = std::min(Pe[i] / (m2[i] + kTiny), 64.0f);
    r->A1[i] = 0.95f * r->A1[i] + 0.05f * (Pe[i] - m2[i] * ratio);
    r->A2[i] = 0.95f * r->A2[i] + 0.05f * Pe[i];
    sum_pe += Pe[i];
    sum_res += r->A1[i] * Pe[i] / (r->A2[i] + kTiny);
    sum_noise += Na[i];
  }
  r->s_pe = 0.9f * r->s_pe + 0.1f * sum_pe;
  r->s_res = 0.9f * r->s_res + 0.1f * sum_res;
  r->s_noise = 0.9f * r->s_noise + 0.1f * sum_noise;
  const float res_ratio = r->s_res / (r->s_pe + kTiny);
  // The smaller the unexplained share, the larger the factor. A share of 0.01 gives about 12.6 at
  // levels 1 and 2, and reaches the limit of 64 at level 0.
  const float L = fast_log10f(std::max(res_ratio, kTiny));
  float exponent;
  if (distortion_levels)
    exponent = -L - 0.9f;
  else if (r->level == 0)
    exponent = -2.0f * L - 0.9f;
  else
    exponent = -2.0f * L;
  float factor = std::min(std::max(powf(10.0f, exponent), 2.0f), 64.0f);
  const float noise_floor = std::max(r->s_noise, distortion_levels ? 45000.0f : 96000.0f);
  // Strong unexplained power hints at near-end sound, so the factor is held to 4. At level 0 a
  // share just above 0.1 would otherwise give about 12; at levels 1 and 2 the factor is already at
  // its minimum of 2 there.
  if (r->s_res / noise_floor > 4.0f && res_ratio > 0.1f)
    factor = std::min(factor, 4.0f);
  // Equals the smaller of the error power and factor times the reference. R3 and m2 are the same
  // array, so each entry must be read before it is replaced.
  for (int32_t i = 0; i < n; ++i)
    R3[i] = std::min(Pe[i] / (m2[i] + kTiny), factor) * m2[i];

  if (in->far_active == 1)
    ++r->far_active_frames;

  switch (r->level) {
    case 0:
      // The reference residual helps out through the first 150 far-active frames since Reset; from
      // the 151st on, the bin regression stands alone.
      for (int32_t i = 0; i < n; ++i)
        residual[i] = r->far_active_frames < 151 ? std::max(R2b[i], R3[i]) : R2b[i];
      break;
    case 1:
    case 2:
      for (int32_t i = 0; i < n; ++i) {
        // With jitter the largest of the estimates wins, still limited to the error power, because
        // the reference alone may be misaligned in time.
        if (r->jitter == 1) {
          const float M = std::max(std::max(R1[i], R2[i]), R2b[i]);
          residual[i] = Pe[i] < M ? Pe[i] : std::max(M, R3[i]);
        } else {
          residual[i] = R3[i];
        }
      }
      break;
    default:
      // Only the output is zeroed; the regressions and trackers above have advanced, so a later
      // change of level starts from adapted state.
      memset(residual, 0, sizeof(float) * n);
      break;
  }
}
