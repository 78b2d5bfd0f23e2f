// ZelDelayEstimatorGccPhat: the delay aligner's default delay estimator. It
// keeps the last 12288 samples (768 ms at 16 kHz) of the far-end (playout)
// and near-end (microphone) signals, correlates them with the phase
// transform over a recursively smoothed cross spectrum, picks the peak
// between 5 and 650 ms and adopts a new delay once peak evidence has
// accumulated. Besides the delay it reports a confidence (peak height above
// the correlation floor), a stable flag (the adopted delay was confirmed)
// and a jitter flag (a competing peak while stable) for the echo
// suppression core. Resolution: one sample at 16 kHz.
//
//   ZelDelayEstimatorGccPhat* gcc = ZelDelayEstimatorGccPhat_Create();
//   if (ZelDelayEstimatorGccPhat_Process(gcc, far, near, 48000, 1, 960)) {
//     float ms; ZelDelayEstimatorGccPhat_GetDelayMs(gcc, &ms);
//   }
//
// Cost: two forward and one inverse 12288-point FFT per call, whatever the
// block size; the fingerprint estimator is the low-power alternative.
//
// Threads: none inside; the aligner's frame thread only.
// Ownership: ZelDelayEstimatorGccPhat_Create allocates every buffer;
// ZelDelayEstimatorGccPhat_Free releases. Every operation accepts null and
// then does nothing (getters leave their output alone, GetJitterState
// answers -13).
// Errors: none are reported. Adopted delays and the first confirmation are
// logged (zel_log_write, kZelLogDelayEstimateChanged and kZelLogPlain).
//
// Departures from the documented behaviour:
// - The initial delay. Described: delay = (int)(delay_ms x 0.001 x rate)
//   samples. Here NaN and values at or below -1 sample give -1, and values
//   above one hour are held at one hour, before the conversion. Why: the
//   value comes from the host (request 100), and converting NaN or a huge
//   value to an integer is undefined. A negative delay reads as 0 ms and
//   decides every rule as -80 would.
// - Oversized blocks. Described: a block converting to more than 12288
//   samples is ignored after the converters have run. Here it is refused
//   before, so the converters' histories stay as they were. Why: its
//   conversion does not fit the 12288-sample scratch.
#ifndef SRC_DELAY_DELAY_ESTIMATOR_GCCPHAT_H_
#define SRC_DELAY_DELAY_ESTIMATOR_GCCPHAT_H_

#include <stdint.h>

struct ZelDelayHistogram;
struct ZelFft;
struct ZelResampler;

constexpr int32_t kZelGccPhatLength = 12288;
constexpr int32_t kZelGccPhatBins = kZelGccPhatLength / 2 + 1;

// Read it only through the functions below; the layout is shown for
// debugging and tests. Arrays of kZelGccPhatLength samples or
// kZelGccPhatBins bins, 32-byte aligned.
struct ZelDelayEstimatorGccPhat {
  int32_t rate;                  // 16000
  int32_t length;                // 12288
  int32_t bins;                  // 6145
  int64_t samples;               // near-end samples at 16 kHz since the last reset
  float alpha;                   // weight of the previous smoothed cross spectrum
  ZelResampler* near_converter;  // to 16 kHz mono
  ZelResampler* far_converter;
  float* far_time;  // the current window, newest samples at the end
  float* near_time;
  // Each window slides through storage of twice its length, so that a
  // frame's new samples are appended without moving the rest; only when
  // the end is reached is the window moved back to the start.
  float* far_storage;
  float* near_storage;
  int32_t window_start;
  float* smoothed_real;
  float* smoothed_imag;
  ZelDelayHistogram* histogram;  // 12288 bins, clamps 0 and 1.2
  float candidate;               // lag in samples of the peak candidate
  float evidence;                // near-end activity weight gathered for it
  float max_peak;                // highest peak seen for it
  int32_t delay;                 // adopted, in samples; -1 for none
  int32_t stable;
  int32_t unstable_count;  // observations in the prominence statistics
  float prominence_m2;     // sum of squared deviations
  float prominence_mean;
  float confidence;  // peak minus floor of the last search
  int32_t jitter;
  ZelFft* fft;  // 12288 points, no window
  int32_t ai_echo_mode;
  int32_t max_bin;  // 5762: bins from here up (about 7500 Hz) are left out
  // The windows' spectra and the phase-weighted cross spectrum in the FFT's
  // packed order (see ZelFft_InversePacked); kZelGccPhatLength + 2 floats
  // for the spectra, kZelGccPhatLength for the weighted one.
  float* far_packed;
  float* near_packed;
  float* phat_packed;
  float* correlation;
  int16_t* far_converted;  // conversion scratch, kZelGccPhatLength + 1 samples
  int16_t* near_converted;
};

// Null when any part cannot be made.
ZelDelayEstimatorGccPhat* ZelDelayEstimatorGccPhat_Create();
void ZelDelayEstimatorGccPhat_Free(ZelDelayEstimatorGccPhat* estimator);
// Restarts buffering and statistics; |full| also forgets the candidate and
// the adopted delay.
void ZelDelayEstimatorGccPhat_Reset(ZelDelayEstimatorGccPhat* estimator, bool full);
// A reset that also forgets the candidate, then adopts |delay_ms| (not yet
// confirmed).
void ZelDelayEstimatorGccPhat_SetInitialDelay(ZelDelayEstimatorGccPhat* estimator, float delay_ms);
// |far| and |near|: |count| interleaved samples of |channels| (1 or 2) at
// |sample_rate| each. A block that converts to more than 12288 samples is
// ignored. Answers 1 when the adopted delay changed, else 0.
int32_t ZelDelayEstimatorGccPhat_Process(ZelDelayEstimatorGccPhat* estimator,
                                         const int16_t* far,
                                         const int16_t* near,
                                         int32_t sample_rate,
                                         int32_t channels,
                                         int32_t count);
// The adopted delay in ms, 0 while there is none.
void ZelDelayEstimatorGccPhat_GetDelayMs(const ZelDelayEstimatorGccPhat* estimator,
                                         float* delay_ms);
void ZelDelayEstimatorGccPhat_GetConfidence(const ZelDelayEstimatorGccPhat* estimator,
                                            float* confidence);
void ZelDelayEstimatorGccPhat_GetStableState(const ZelDelayEstimatorGccPhat* estimator,
                                             int32_t* stable);
// The jitter flag of the last search; -13 for null.
int32_t ZelDelayEstimatorGccPhat_GetJitterState(const ZelDelayEstimatorGccPhat* estimator);
// On: a clearly earlier echo path is adopted on less evidence.
void ZelDelayEstimatorGccPhat_SetAiEchoMode(ZelDelayEstimatorGccPhat* estimator, int32_t on);

#endif  // SRC_DELAY_DELAY_ESTIMATOR_GCCPHAT_H_
