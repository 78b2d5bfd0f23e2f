// ZelPitchEstimator: pitch lags and pitch gains of 30 ms of 8 kHz speech
// (240 samples, four pitch subframes of 60).
//
// The block is high-passed, weighted by a sixth-order LPC filter per
// subframe and decimated to 4 kHz, where normalised correlations of its two
// halves form a surface over (first-half lag, second-half lag); the best
// refined peak gives one lag for subframes 0-1 and one for 2-3, in [20, 140]
// samples at 8 kHz. Two Gauss-Newton steps then fit the four gains of a
// pitch-prediction filter over the whitened block; gains lie in [0, 0.45].
//
// Usage: ZelPitchEstimator_Reset(&e) once; per block
// ZelPitchEstimator_Analyze(&e, low_band, lags, gains).
//
// Threads: none inside; one owner thread.
// Ownership: the owner (the feature extractor) allocates and frees it.
// Errors: none. The input must not be silent (the feature extractor tests
// every subframe first): the gain fit divides by the block's energy.
//
// Departures from the documented behaviour:
// - The pitch filter's fraction. Described: fraction = floor(8 (offset -
//   lag - 1.5) - 9.999778782798785e-13) selects a row of the
//   fractional-delay table. Here it is limited to the rows 0 to 7. Why: for
//   a lag at a half-integer (49.5 gives offset 51 and fraction -1) the
//   formula indexes the row before the table.
// - Points outside the correlation surface. Described: the refinement's
//   nine points and interpolation around a peak, with nothing said of
//   points past the 23 x 69 cells (a peak at the border moved half a step
//   reaches them). Here such points read 0. Why: the surface has no cells
//   there to read.
#ifndef SRC_VAD_ZEL_PITCH_ESTIMATOR_H_
#define SRC_VAD_ZEL_PITCH_ESTIMATOR_H_

#include <stdint.h>

struct ZelPitchEstimator {
  double decimated_history[72];  // last 72 smoothed 4 kHz samples
  double decimator_state[5];     // two all-pass states per branch, last input
  double highpass_state[2];
  double whitened_tail[24];     // last 24 whitened samples of the last block
  double weighting_input[240];  // the last block's high-passed input
  double weighted_state[6];     // last six weighted outputs, newest first
  double window[240];           // LPC window
};

// Zeroes every field and computes the window.
void ZelPitchEstimator_Reset(ZelPitchEstimator* estimator);
// |input|: 240 samples at 8 kHz. |lags| get four lags in samples at 8 kHz,
// |gains| four gains.
void ZelPitchEstimator_Analyze(ZelPitchEstimator* estimator,
                               const double* input,
                               double* lags,
                               double* gains);

// out[i] = sum over n < length - i of x[n] x[n + i], for i = 0 to order.
void ZelAutocorrelation(double* out, const double* x, int32_t length, int32_t order);
// Levinson-Durbin recursion: |polynomial| gets order + 1 coefficients
// (1, a1, ..., a_order), |reflection| order coefficients (may be null).
// Answers the final prediction error; all zero (and 0) when r(0) < 1e-10.
// |order| is 1 to 32 (larger orders are cut to 32; below 1 only a[0] = 1 is
// written and r(0) comes back).
double ZelLevinsonDurbin(double* polynomial,
                         double* reflection,
                         const double* autocorrelation,
                         int32_t order);

#endif  // SRC_VAD_ZEL_PITCH_ESTIMATOR_H_
