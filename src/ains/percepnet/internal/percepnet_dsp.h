// The per-hop arithmetic of the percepnet filter, kept apart from the
// filter's buffers so that tests can drive each step: band sums and their
// expansion to bins, the open-loop pitch analysis, and the turn of the
// network's band gains and pitch-filter strengths into bin gains.
//
// Threads: pure functions; no state of their own.
#ifndef SRC_AINS_PERCEPNET_INTERNAL_PERCEPNET_DSP_H_
#define SRC_AINS_PERCEPNET_INTERNAL_PERCEPNET_DSP_H_

#include <stdint.h>

namespace percepnet {

constexpr int kHop = 160;
constexpr int kFftSize = 320;
constexpr int kBins = 161;
constexpr int kBands = 34;
constexpr int kMinPeriod = 20;
constexpr int kMaxPeriod = 256;
constexpr int kPitchFrame = 320;
constexpr int kPitchBuffer = 576;
constexpr int kHistory = 736;
constexpr int kLowFrequencyBins = 10;

extern const int kBandEdges[kBands];

// Band sums of a per-bin quantity (161 values) into 34 bands: each bin is
// shared between its band and the next by its distance, the first and last
// bands are doubled.
void BandSums(const float* bins, float* bands);
// Linear interpolation of 34 band values over the 161 bins.
void ExpandBands(const float* bands, float* bins);

// Open-loop pitch analysis of |history| (kPitchBuffer samples, the newest
// last): decimation with whitening, coarse and fine search, doubling
// removal. Updates |previous_period| and |previous_gain| and answers the
// period (kMinPeriod to kMaxPeriod); |correlation| gets the normalised
// correlation of the last 160 decimated samples with their copy at the
// search's best lag.
int PitchAnalysis(const float* history,
                  int* previous_period,
                  float* previous_gain,
                  float* correlation);

// First bin of the low-frequency limit for a pitch period.
int LowFrequencyStart(int period);

// Steps from the network's outputs to the 161 bin gains. |x| and |p| are the
// analysis and pitch-comb spectra, |band_energy| the band sums of |x|², |g|
// and |r| the 34 band gains and strengths. |speech_ratio| is the filter's
// state, updated.
struct GainInputs {
  const float* x_real;
  const float* x_imag;
  const float* p_real;
  const float* p_imag;
  const float* band_energy;
  const float* g;
  const float* r;
  int period;
};
void ComputeBinGains(const GainInputs& in, float* speech_ratio, float* bin_gains);

}  // namespace percepnet

#endif  // SRC_AINS_PERCEPNET_INTERNAL_PERCEPNET_DSP_H_
