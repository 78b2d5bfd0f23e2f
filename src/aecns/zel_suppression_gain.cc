/*
 * Turns three per-bin power spectra into one gain per bin by running the same estimator against
 * the echo, then against the noise, and keeping the smaller result. Process folds bins into bands
 * where the counts differ, calls ComputeGain once per pass with that pass's own state, and spreads
 * the gains back. Each state carries history from frame to frame, so frames must come in order.
 * Both passes share the gain table and the presence array, which the later pass overwrites.
 */
#include "src/aecns/zel_suppression_gain.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "src/aecns/internal/speech_presence_weight.h"
#include "src/common/zel_bark_bands.h"

namespace {

constexpr float kTiny = 1e-10f;
constexpr float kMinSnr = 1e-5f;
// From this on, expf(-v) is 0.
constexpr float kExpUnderflow = 104.0f;
constexpr int32_t kFloorMinus12Db = 0;
constexpr int32_t kFloorMinus17Db = 1;
constexpr int32_t kFloorMinus20Db = 2;
constexpr int32_t kFloorMinus70Db = 3;
// Bands whose gains and presence set the limit of the bands from
// kCapFirstBand up in the echo pass.
constexpr int32_t kCapReferenceBand = 17;
constexpr int32_t kCapFirstBand = 20;

// E1(x) = -gamma - ln x - sum_{k>=1} (-x)^k / (k k!), in double precision; the
// series converges well for the x up to 5.12 that the table needs.
double ExponentialIntegralE1(double x) {
  constexpr double kEulerGamma = 0.57721566490153286;
  double sum = 0.0;
  double term = 1.0;  // (-x)^k / k!
  for (int k = 1; k < 200; ++k) {
    term *= -x / k;
    const double add = term / k;
    sum += add;
    if (fabs(add) < 1e-17 * fabs(sum))
      break;
  }
  return -kEulerGamma - log(x) - sum;
}

}  // namespace

ZelSuppressionGain* ZelSuppressionGain_Create(int32_t rate, int32_t bins, int32_t use_bands) {
  if (rate < 2 || bins < 2 || bins > kZelSuppressionMaxBins)
    return nullptr;
  auto* gain = static_cast<ZelSuppressionGain*>(calloc(1, sizeof(ZelSuppressionGain)));
  if (!gain)
    return nullptr;
  gain->rate = rate;
  gain->bins = bins;
  gain->bands = use_bands == 1 ? kZelSuppressionBarkBands : bins;
  gain->mapper = ZelBarkBands_Create(gain->bands, rate, bins);
  if (!gain->mapper) {
    free(gain);
    return nullptr;
  }
  gain->floors[kFloorMinus12Db] = 0.25118864f;
  gain->floors[kFloorMinus17Db] = 0.14125374f;
  gain->floors[kFloorMinus20Db] = 0.1f;
  gain->floors[kFloorMinus70Db] = 0.00031622776f;
  gain->noise_floor = gain->floors[kFloorMinus20Db];
  // The first entry, for v = 0.01, is about exp(0.5 * 4.038) = 7.53. ComputeGain multiplies it by
  // xi / (1 + xi), which cannot exceed v because gamma is at least 1, so the product stays small.
  for (int32_t i = 0; i < kZelSuppressionGainTableSize - 1; ++i)
    gain->gain_table[i] = static_cast<float>(exp(0.5 * ExponentialIntegralE1((i + 1) / 100.0)));
  gain->gain_table[kZelSuppressionGainTableSize - 1] = 1.0f;
  ZelSuppressionGain_Reset(gain);
  return gain;
}

void ZelSuppressionGain_Free(ZelSuppressionGain* gain) {
  if (!gain)
    return;
  ZelBarkBands_Free(gain->mapper);
  free(gain);
}

void ZelSuppressionGain_Reset(ZelSuppressionGain* gain) {
  if (!gain)
    return;
  gain->echo_state = ZelSuppressionGainState{};
  gain->noise_state = ZelSuppressionGainState{};
  gain->erle_db = -1.0f;
}

// Moves only the floor of the noise pass; the echo pass reads its -70 dB entry directly. The
// states are kept, so a switch acts from the next noise pass.
void ZelSuppressionGain_SetType(ZelSuppressionGain* gain, int32_t type) {
  if (!gain)
    return;
  switch (type) {
    case 0:
      gain->noise_floor = gain->floors[kFloorMinus12Db];
      break;
    case 1:
    case 2:
      gain->noise_floor = gain->floors[kFloorMinus17Db];
      break;
    case 3:
    case 4:
      gain->noise_floor = gain->floors[kFloorMinus70Db];
      break;
    case 5:
    case 6:
      break;
    default:
      gain->noise_floor = gain->floors[kFloorMinus20Db];
      break;
  }
}

void ZelSuppressionGain_SetErleDb(ZelSuppressionGain* gain, float erle_db) {
  if (gain)
    gain->erle_db = erle_db;
}

void ZelSuppressionGain_SetHighBandCap(ZelSuppressionGain* gain, int32_t on) {
  if (gain)
    gain->high_band_cap = on;
}

void ZelSuppressionGain_ComputeGain(ZelSuppressionGain* gain,
                                    ZelSuppressionGainState* state,
                                    const float* signal,
                                    const float* disturbance,
                                    int32_t pass,
                                    float* gain_out) {
  if (!gain || !state || !signal || !disturbance || !gain_out)
    return;
  const int32_t m = gain->bands;
  const float floor =
      pass == kZelSuppressionEchoPass ? gain->floors[kFloorMinus70Db] : gain->noise_floor;
  // Per band: a-posteriori SNR in gain_out for now, a-priori SNR and local
  // presence in scratch.
  float snr[kZelSuppressionMaxBins];
  float local[kZelSuppressionMaxBins];
  // The per-band arithmetic first, in a loop of its own that vectorises;
  // the sum and the logarithms (library calls) after it, band by band.
  for (int32_t k = 0; k < m; ++k) {
    // The disturbance is held to the signal, so an estimate above the signal gives gamma = 1: the
    // current frame then adds nothing to the a-priori SNR, and only the previous clean power x
    // carries it.
    const float d = std::min(disturbance[k], signal[k]) + kTiny;
    const float gamma = std::max(signal[k] / d, 1.0f);
    const float x = state->previous_clean[k];
    // h shifts weight to the current frame as the previous clean power grows; the weights 0.3 + h
    // and 0.7 - h sum to 1. With x = d, h is 0.3, so gamma = 5 gives xi = 4 * 0.6 + 1 * 0.4 = 2.8.
    const float h = 0.6f * x / (d + x);
    float xi = (gamma - 1.0f) * (0.3f + h) + x / d * (0.7f - h);
    // The negated test also catches a NaN, which would otherwise stay in the recursive
    // smoothed_snr.
    if (!(xi > 0.0f))
      xi = kMinSnr;
    state->smoothed_snr[k] = 0.8f * xi + 0.2f * state->smoothed_snr[k];
    snr[k] = xi;
    gain_out[k] = gamma;
  }
  float snr_sum = 0.0f;
  for (int32_t k = 0; k < m; ++k) {
    snr_sum += state->smoothed_snr[k];
    local[k] = ZelSpeechWeight(state->smoothed_snr[k] + kTiny);
  }
  const float global_level = 10.0f * log10f(snr_sum / m + kTiny);
  // The slope meets both limits: at -10 dB it gives -1.8 + 1.9 = 0.1, at -5 dB -0.9 + 1.9 = 1.0. A
  // frame that is weak on average thus lowers the presence of each band, whatever its local value.
  float global;
  if (global_level <= -10.0f)
    global = 0.1f;
  else if (global_level >= -5.0f)
    global = 1.0f;
  else
    global = 1.8000001f * global_level / 10.0f + 1.9000001f;

  for (int32_t k = 0; k < m; ++k) {
    const float xi = snr[k];
    const float gamma = gain_out[k];
    const float v = gamma * xi / (1.0f + xi);
    // Written so that a NaN lands on the first entry of the table.
    const float vc = v > 5.12f ? 5.12f : (v > 0.01f ? v : 0.01f);
    const float q = std::min(1.0f - local[k] * global, 0.998f);
    state->smoothed_absence[k] = 0.95f * q + 0.05f * state->smoothed_absence[k];
    // Taking the larger value lets absence rise at once but fall a little late: from 0.9 down to q
    // = 0.1, the smoothed 0.095 + 0.045 = 0.14 is used.
    const float qa = std::max(state->smoothed_absence[k], q);
    float p = 0.001f;
    if (qa < 0.9f) {
      // e^-v rounds to 0 in single precision from v = 103.97 on, where the
      // library takes a slow underflow path to say so (a NaN still goes
      // through expf).
      const float decay = v >= kExpUnderflow ? 0.0f : expf(-v);
      p = (1.0f - qa) / ((1.0f - qa) + qa * (1.0f + xi) * decay);
    }
    const int32_t index = static_cast<int32_t>(vc * 100.0f + 0.5f) - 1;
    const float lsa = xi / (1.0f + xi) * gain->gain_table[index];
    // With gamma 2, xi 1 and qa 0.5, v is 1, p is 0.5 / (0.5 + 0.368) = 0.58 and lsa 0.56, so a
    // floor of 0.1 gives about 0.36. The upper clamp is needed because lsa can slightly exceed 1.
    const float g = std::min(std::max(floor + p * (lsa - floor), floor), 1.0f);
    // Stored before the high-band cap below, so a capped gain does not enter the next frame's
    // a-priori SNR.
    state->previous_clean[k] = g * g * signal[k];
    gain->presence[k] = p;
    gain_out[k] = g;
  }

  if (pass != kZelSuppressionEchoPass || gain->high_band_cap != 1)
    return;
  if (m > kCapFirstBand) {
    const float a = (gain_out[kCapReferenceBand] + gain_out[kCapReferenceBand + 1] +
                     gain_out[kCapReferenceBand + 2]) /
                    3.0f;
    const float s = (gain->presence[kCapReferenceBand] + gain->presence[kCapReferenceBand + 1] +
                     gain->presence[kCapReferenceBand + 2]) /
                    3.0f;
    // 10^(-erle_db / 20), at most 1.
    const float c = std::min(expf(-0.11512925f * gain->erle_db), 1.0f);
    // Runs from a * c without speech to a with full presence. An ERLE of 20 dB makes c 0.1, so a =
    // 0.5 and s = 0.5 give 0.05 + 0.5 * 0.45 = 0.275. The -1 dB left by a reset makes c 1 and the
    // limit a.
    const float limit = a * c + s * (a - a * c);
    for (int32_t k = kCapFirstBand; k < m; ++k)
      gain_out[k] = std::min(gain_out[k], limit);
  }
  int32_t open = 0;
  for (int32_t k = 0; k < m; ++k)
    open += gain_out[k] >= 0.1f ? 1 : 0;
  if (open <= 2)
    std::fill_n(gain_out, m, gain->floors[kFloorMinus70Db]);
}

void ZelSuppressionGain_Process(ZelSuppressionGain* gain,
                                const float* signal,
                                const float* echo,
                                const float* noise,
                                float* gain_out,
                                float* echo_gain_out) {
  if (!gain || !signal || !echo || !noise || !gain_out)
    return;
  const int32_t m = gain->bands;
  // With equal band and bin counts there is nothing to map, so the values are copied and the
  // mapper stays unused.
  const bool banded = m != gain->bins;
  if (banded) {
    ZelBarkBands_BinsToBands(gain->mapper, signal, gain->band_signal);
    ZelBarkBands_BinsToBands(gain->mapper, echo, gain->band_echo);
    ZelBarkBands_BinsToBands(gain->mapper, noise, gain->band_noise);
  } else {
    std::copy_n(signal, m, gain->band_signal);
    std::copy_n(echo, m, gain->band_echo);
    std::copy_n(noise, m, gain->band_noise);
  }
  ZelSuppressionGain_ComputeGain(gain, &gain->echo_state, gain->band_signal, gain->band_echo,
                                 kZelSuppressionEchoPass, gain->echo_gain);
  ZelSuppressionGain_ComputeGain(gain, &gain->noise_state, gain->band_signal, gain->band_noise,
                                 kZelSuppressionNoisePass, gain->noise_gain);
  if (echo_gain_out) {
    if (banded)
      ZelBarkBands_BandsToBins(gain->mapper, gain->echo_gain, echo_gain_out);
    else
      std::copy_n(gain->echo_gain, m, echo_gain_out);
  }
  // The smaller gain per band, in place of the noise pass's.
  for (int32_t k = 0; k < m; ++k)
    gain->noise_gain[k] = std::min(gain->echo_gain[k], gain->noise_gain[k]);
  if (banded)
    ZelBarkBands_BandsToBins(gain->mapper, gain->noise_gain, gain_out);
  else
    std::copy_n(gain->noise_gain, m, gain_out);
}
