// ZelNoiseEstimator: tracks the noise power spectrum of the signal that the
// echo and noise post-processor cleans, by minimum statistics. The frame's
// power spectrum is smoothed across frequency and, with an adaptive factor,
// over time; its minimum is tracked over eight rotating sub-windows, refined
// by a recursion weighted with the speech absence, and scaled by an
// over-estimation factor. The type (from the noise suppression level) picks
// the constants and can gate learning to frames without voice or music.
//
//   ZelNoiseEstimator* noise = ZelNoiseEstimator_Create(16000, 257, 320);
//   ZelNoiseEstimator_SetType(noise, 2);
//   // per frame:
//   ZelNoiseEstimator_SetVoiceProbability(noise, p);
//   ZelNoiseEstimator_SetMusicResult(noise, -1.0f);
//   ZelNoiseEstimator_SetGainOffset(noise, level_after_gain_db);
//   ZelNoiseEstimator_Process(noise, power, estimate);  // 257 bins each
//   ZelNoiseEstimator_Free(noise);
//
// Units: |power| is the frame's power spectrum of a ZelFft forward transform
// (scaled by 1/FFT length, so the power by 1/FFT length squared); the
// estimate comes out in the same unit.
//
// Types (ZelNoiseEstimator_SetType):
//   0       learns every frame, over-estimate 0.8, sub-windows 30, 35, 50
//   1       as 2, and the estimate is withheld (all zeros) until the noise
//           level after gain has stayed inside (-40 dB, 0 dB) for 250 frames
//           in a row ("big stable noise"); then it passes until a reset
//   2       learns only after more than 10 frames without voice or music,
//           over-estimate 1.0, sub-windows 15
//   3       learns every frame, over-estimate 1.4, sub-windows 10 to 25
//   4       as 3 with sub-windows of 10
//   5, 6    keep the constants, a new sub-window every frame
//   other   (also -1, after creation) over-estimate 0: the estimate is zero
//
// Threads: none inside; an estimator belongs to the thread of its core.
// Ownership: Create allocates one zero-filled block (releasable with free()
// or Free, null accepted); no pointer to the caller's arrays is kept.
// Errors: none reported. Create answers null when memory runs out, for bins
// outside 2 to kZelNoiseMaxBins, or a rate or hop below 1. Operations on a
// null estimator do nothing; GetNoiseLevel then answers kZelDbFloor.
//
// Departure from the documented behaviour: during the start-up frames the
// estimate was described as the running maximum on the squared-FFT-length
// scale, "not divided by" that length squared as every later estimate is.
// Here it is divided like every other: it comes out in the input's unit.
// Why: undivided, the first frames' estimate was 4 (n - 1)^2 times too
// large (262144 for 257 bins), so the suppression took all of the start
// of every stream for noise, and the noise level reported with it was
// off accordingly.
#ifndef SRC_AECNS_NOISE_ESTIMATOR_H_
#define SRC_AECNS_NOISE_ESTIMATOR_H_

#include <stdint.h>

// 1024-point FFT at 32 kHz processing.
constexpr int32_t kZelNoiseMaxBins = 513;
constexpr int32_t kZelNoiseColumns = 8;
constexpr int32_t kZelNoiseScheduleLength = 10;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelNoiseEstimator {
  int32_t bins;                      // n
  float voice_probability;           // set before each frame
  float music_result;                // set before each frame; -1 without music detection
  int32_t quiet_count;               // consecutive frames without voice or music
  int32_t frame_count;               // frames learned since reset
  int32_t startup_count;             // start-up frames with energy above high_bin; survives resets
  float alpha_c;                     // smoothing correction, 0.98 after reset
  float smoothed[kZelNoiseMaxBins];  // S: time-smoothed power (FFT-length-squared scale)
  int32_t subwindow_frame;           // position inside the current sub-window
  int32_t subwindow_length;          // L: a sub-window spans L + 1 frames
  int32_t new_min[kZelNoiseMaxBins];
  float columns[kZelNoiseColumns][kZelNoiseMaxBins];  // per-sub-window minima, 1e32 empty
  int32_t column;                                     // current column 0..7
  float noise_min[kZelNoiseMaxBins];                  // N: tracked minimum
  float ratio[kZelNoiseMaxBins];                      // S / N of the last frame
  float smoothed_noise[kZelNoiseMaxBins];
  float output[kZelNoiseMaxBins];  // the estimate handed out (input scale)
  float noise_level_db;
  float gain_offset;           // noise level after gain control, dB
  int32_t big_noise_count;     // consecutive frames with gain_offset in (gate_level, 0)
  int32_t big_noise_detected;  // cleared only by a reset
  int32_t gate_mode;           // 1: learn only after more than 10 quiet frames
  float absent_low;
  float absent_high;
  float over_estimate;
  float gate_level;                                  // dB; -90.3 means no withholding
  int32_t length_schedule[kZelNoiseScheduleLength];  // 0 ends the list
  int32_t type;
  int32_t low_bin;   // (int)(n * 200 / rate + 0.5)
  int32_t high_bin;  // (int)(n * 600 / rate + 0.5)
  int32_t hop;       // samples per frame
};

ZelNoiseEstimator* ZelNoiseEstimator_Create(int32_t rate, int32_t bins, int32_t hop);
void ZelNoiseEstimator_Free(ZelNoiseEstimator* estimator);
// Ignored when |type| equals the current type (the sub-window schedule goes
// on); otherwise applies the constants of the type.
void ZelNoiseEstimator_SetType(ZelNoiseEstimator* estimator, int32_t type);
// Back to the learning state after creation; the type and its constants,
// quiet_count and startup_count stay, so a reset after start-up does not
// repeat the start-up phase.
void ZelNoiseEstimator_Reset(ZelNoiseEstimator* estimator);
// One frame: |power| and |out| hold n bins.
void ZelNoiseEstimator_Process(ZelNoiseEstimator* estimator, const float* power, float* out);
void ZelNoiseEstimator_SetVoiceProbability(ZelNoiseEstimator* estimator, float probability);
void ZelNoiseEstimator_SetMusicResult(ZelNoiseEstimator* estimator, float result);
void ZelNoiseEstimator_SetGainOffset(ZelNoiseEstimator* estimator, float level_db);
void ZelNoiseEstimator_GetType(const ZelNoiseEstimator* estimator, int32_t* type);
// dBFS of the last estimate: 20 log10(sqrt(2048 * sum / hop) / 32768).
float ZelNoiseEstimator_GetNoiseLevel(const ZelNoiseEstimator* estimator);

#endif  // SRC_AECNS_NOISE_ESTIMATOR_H_
