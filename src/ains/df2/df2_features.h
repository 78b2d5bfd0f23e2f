// ZelDf2Features: the feature extraction and band-gain expansion shared by
// the two df2 noise-suppression filters (ASR-friendly at 16 kHz, meeting at
// 32 kHz). Per hop it turns one complex spectrum into the network's two
// inputs, ERB-band levels normalised by their running mean and the lowest
// bins' spectrum normalised by their running magnitude, and afterwards turns
// the network's band gains into bin gains.
//
//   ZelDf2Features* f = ZelDf2Features_Create(&kZelDf2AsrFriendlyParams);
//   ZelDf2Features_Compute(f, re, im);            // K bins each
//   ... network on f->erb_features, f->df_real, f->df_imag ...
//   ZelDf2Features_ExpandGains(f, band_gains, bin_gains);
//   ZelDf2Features_Free(f);
//
// Units: the spectrum is that of ZelFft (forward scaled by 1/n); the scale
// c = sqrt(n) brings it to the network's unnormalised transform. ERB means
// are in dB.
//
// Threads: none inside; an object belongs to its filter's thread.
// Ownership: Create allocates everything (32-byte aligned), Free releases
// it; Free and Reset accept null. The parameter record must outlive the
// object (the two below are static).
// Errors: Create answers null for invalid parameters (band widths that do
// not cover the bins exactly, deep-filter bins beyond K) or exhausted memory.
#ifndef SRC_AINS_DF2_DF2_FEATURES_H_
#define SRC_AINS_DF2_DF2_FEATURES_H_

#include <stdint.h>

struct ZelDf2FeatureParams {
  int32_t fft_size;             // N
  int32_t bins;                 // K = N / 2 + 1
  float spectrum_scale;         // c = sqrt(N)
  int32_t erb_bands;            // B
  const int32_t* erb_widths;    // B widths in bins, lowest band first, summing to K
  int32_t df_bins;              // D: the lowest bins that get deep-filter features
  float erb_alpha;              // ERB mean smoothing
  float erb_complement;         // 1 - erb_alpha in single precision
  float unit_norm_alpha;        // unit-norm smoothing
  double unit_norm_complement;  // 1 - unit_norm_alpha in single precision, used in double
};

// N 320, K 161, B 24, D 64.
extern const ZelDf2FeatureParams kZelDf2AsrFriendlyParams;
// N 1280, K 641, B 32, D 200.
extern const ZelDf2FeatureParams kZelDf2Meeting32kParams;

struct ZelDf2Features {
  const ZelDf2FeatureParams* params;
  float* erb_mean;      // B, dB; carried between hops
  float* unit_norm;     // D; carried between hops
  float* band_matrix;   // B x K, row b: 1.0 on the bins of band b; built once
  float* scaled_real;   // K: c * X of the last hop
  float* scaled_imag;   // K
  float* erb_features;  // B: output of the last Compute
  float* df_real;       // D: output of the last Compute
  float* df_imag;       // D
};

ZelDf2Features* ZelDf2Features_Create(const ZelDf2FeatureParams* params);
void ZelDf2Features_Free(ZelDf2Features* features);
// ERB means to -60 .. -90 dB and unit-norm state to 0.001 .. 0.0001, band
// by band and bin by bin; the band matrix stays.
void ZelDf2Features_Reset(ZelDf2Features* features);
// One hop: |real| and |imag| hold K bins. Fills erb_features, df_real and
// df_imag and advances the ERB means and the unit-norm state.
void ZelDf2Features_Compute(ZelDf2Features* features, const float* real, const float* imag);
// bin_gains[k] = the gain of the band holding bin k (K values from B).
void ZelDf2Features_ExpandGains(const ZelDf2Features* features,
                                const float* band_gains,
                                float* bin_gains);

#endif  // SRC_AINS_DF2_DF2_FEATURES_H_
