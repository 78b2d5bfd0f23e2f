// ZelSuppressionGain: one real gain per frequency bin from three power
// spectra of a post-processor frame: the signal to clean, a residual echo
// estimate and a noise estimate. The same estimator runs twice, against the
// echo and against the noise, each with its own memory: a decision-directed
// a-priori SNR, local and global speech presence from its smoothed value, a
// speech-presence probability and the log-spectral-amplitude gain above a
// floor. The final gain is the smaller of the two.
//
//   ZelSuppressionGain* gain = ZelSuppressionGain_Create(16000, 257, 1);
//   ZelSuppressionGain_SetType(gain, 2);               // noise floor -17 dB
//   // per frame:
//   ZelSuppressionGain_SetErleDb(gain, erle);
//   ZelSuppressionGain_SetHighBandCap(gain, 0);
//   ZelSuppressionGain_Process(gain, Pe, R, N, G, Ge);  // 257 bins each
//   ZelSuppressionGain_Free(gain);
//
// With use_bands 1 the estimators work on 24 Bark bands (ZelBarkBands) and
// the gains are interpolated back to the bins; otherwise on every bin.
// Floors: the echo pass -70 dB; the noise pass by type: 0 -12 dB, 1 and 2
// -17 dB, 3 and 4 -70 dB, 5 and 6 unchanged, any other -20 dB (also the
// value after creation).
//
// Threads: none inside; an object belongs to the thread of its core.
// Ownership: Create allocates, Free releases (null accepted); no pointer to
// the caller's arrays is kept.
// Errors: none reported. Create answers null when memory runs out, for bins
// outside 2 to kZelSuppressionMaxBins or a rate below 2. Operations on a
// null object do nothing.
#ifndef SRC_AECNS_ZEL_SUPPRESSION_GAIN_H_
#define SRC_AECNS_ZEL_SUPPRESSION_GAIN_H_

#include <stdint.h>

struct ZelBarkBands;

constexpr int32_t kZelSuppressionMaxBins = 513;
constexpr int32_t kZelSuppressionBarkBands = 24;
// Entries of the gain table: v from 0.01 to 5.12 in steps of 0.01.
constexpr int32_t kZelSuppressionGainTableSize = 512;

// The memory of one pass, per band.
struct ZelSuppressionGainState {
  float previous_clean[kZelSuppressionMaxBins];    // gain^2 * Y of the last frame
  float smoothed_snr[kZelSuppressionMaxBins];      // smoothed a-priori SNR
  float smoothed_absence[kZelSuppressionMaxBins];  // smoothed speech absence
};

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelSuppressionGain {
  int32_t rate;
  int32_t bins;   // n
  int32_t bands;  // 24 with use_bands, else n
  int32_t high_band_cap;
  ZelBarkBands* mapper;  // bands, rate, bins
  ZelSuppressionGainState echo_state;
  ZelSuppressionGainState noise_state;
  float erle_db;    // -1 after creation and reset
  float floors[4];  // -12, -17, -20 and -70 dB as amplitudes
  float noise_floor;
  // exp(0.5 E1(v)) for v = 0.01 (i + 1), the last entry 1.0.
  float gain_table[kZelSuppressionGainTableSize];
  // Per-frame scratch, in bands.
  float band_signal[kZelSuppressionMaxBins];
  float band_echo[kZelSuppressionMaxBins];
  float band_noise[kZelSuppressionMaxBins];
  float echo_gain[kZelSuppressionMaxBins];
  float noise_gain[kZelSuppressionMaxBins];
  float presence[kZelSuppressionMaxBins];  // speech presence of the last pass
};

// Pass numbers of ZelSuppressionGain_ComputeGain.
constexpr int32_t kZelSuppressionNoisePass = 0;
constexpr int32_t kZelSuppressionEchoPass = 1;

ZelSuppressionGain* ZelSuppressionGain_Create(int32_t rate, int32_t bins, int32_t use_bands);
void ZelSuppressionGain_Free(ZelSuppressionGain* gain);
// Both passes' memory to zero, erle_db -1. The type, floor and cap stay.
void ZelSuppressionGain_Reset(ZelSuppressionGain* gain);
// The noise suppression type (that of the first noise estimator).
void ZelSuppressionGain_SetType(ZelSuppressionGain* gain, int32_t type);
// Echo return loss enhancement of the linear filter, dB (at most 30).
void ZelSuppressionGain_SetErleDb(ZelSuppressionGain* gain, float erle_db);
// 1 limits the echo gain of the bands from 20 up by that of bands 17 to 19
// and the linear filter's ERLE, and mutes a frame with at most two open
// bands.
void ZelSuppressionGain_SetHighBandCap(ZelSuppressionGain* gain, int32_t on);
// |signal|, |echo|, |noise| and |gain_out| hold n bins; |echo_gain_out|, when
// not null, receives the echo pass's gain.
void ZelSuppressionGain_Process(ZelSuppressionGain* gain,
                                const float* signal,
                                const float* echo,
                                const float* noise,
                                float* gain_out,
                                float* echo_gain_out);
// One pass over |gain->bands| values: |signal| Y and |disturbance| D in
// bands, |gain_out| the gain per band, kZelSuppressionEchoPass or
// kZelSuppressionNoisePass as |pass|. Process calls it; exposed for tests.
void ZelSuppressionGain_ComputeGain(ZelSuppressionGain* gain,
                                    ZelSuppressionGainState* state,
                                    const float* signal,
                                    const float* disturbance,
                                    int32_t pass,
                                    float* gain_out);

#endif  // SRC_AECNS_ZEL_SUPPRESSION_GAIN_H_
