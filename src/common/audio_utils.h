// Sample, level and vector utilities shared by the DSP library's modules:
// level conversions between linear values and decibels, statistics over
// sample arrays, sample-format and layout conversions, a partitioned complex
// multiply-accumulate, an order-statistic selection and a millisecond clock.
//
// All functions are reentrant, keep no state and allocate nothing (except
// kth_smallest_scratch_alloc). Arrays come with an explicit count; a count
// below 1 makes a statistic 0 and a conversion do nothing.
//
// Levels: single precision; the logarithms are fast_log10f
// (numeric_routines.h); a zero level gives the floor kZelDbFloor.
// Layouts: interleaved int16 frames, or planar frames with the fixed channel
// stride kZelPlanarStride (channel c, sample i at c * 1920 + i).
#ifndef SRC_COMMON_AUDIO_UTILS_H_
#define SRC_COMMON_AUDIO_UTILS_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

// Decibels of a zero level.
constexpr float kZelDbFloor = -90.3f;
// Samples per channel of the planar layout, and the most any 16-bit frame of
// the library holds per channel (20 ms of 48 kHz stereo is 1920 samples).
constexpr int kZelPlanarStride = 1920;
// Elements of the scratch that float_kth_smallest works on.
constexpr int kZelKthSmallestScratchSize = 1920;

// fmaxf and fminf as inline comparisons: a non-number loses to a number, as
// there. The library calls cannot be inlined on baseline x86-64, and per
// sample their cost shows.
inline float float_max(float a, float b) {
  return (b > a || a != a) ? b : a;
}
inline float float_min(float a, float b) {
  return (b < a || a != a) ? b : a;
}

// 20 log10(x); kZelDbFloor for x <= 0.
float amplitude_to_db(float x);
// 10^(d / 20); 0 for a non-finite d.
float db_to_amplitude(float d);
// 20 log10(x / 32768); kZelDbFloor for x <= 0.
float int16_amplitude_to_dbfs(float x);
// levels[i] = int16_amplitude_to_dbfs(fabsf(samples[i])) for |count|
// samples; |levels| may be |samples|. The same values as the one-sample form,
// a vector's width at a time, so that per-sample recursions over the levels
// (meters, limiters) wait only on their own arithmetic.
void int16_magnitudes_to_dbfs(const float* samples, int count, float* levels);
// 32768 * 10^(d / 20); 0 for a non-finite d.
float dbfs_to_int16_amplitude(float d);
// 10 log10(p); kZelDbFloor for p <= 0.
float power_to_db(float p);
// 10^(d / 10); 0 for a non-finite d.
float db_to_power(float d);
// Peak and RMS of |count| samples in dBFS, each kZelDbFloor when its level
// is 0; both kZelDbFloor for count < 1.
void int16_peak_and_rms_dbfs(const int16_t* samples, int count, float* peak_dbfs, float* rms_dbfs);

// Sum of a[k] * b[k] over the count rounded down to an even number,
// accumulated in two interleaved partial sums; 0 for count < 2. Callers pass
// the same array twice for an energy.
float float_dot_product(const float* a, const float* b, int count);
float float_vector_mean(const float* values, int count);
float float_max_abs(const float* values, int count);
// -32768 counts as 32768.
float int16_max_abs(const int16_t* samples, int count);
// Sum of squares over count, in single precision.
float int16_mean_square(const int16_t* samples, int count);
float float_rms(const float* values, int count);
// Welford updates for sample |x| as the n-th: the new mean, and the new sum
// of squared deviations from |m2|; 0 for n <= 0.
float running_mean_update(int n, float mean, float x);
float running_variance_update(int n, float m2, float old_mean, float new_mean, float x);
// a < b - 0.00001.
bool float_less_by_epsilon(float a, float b);

// dst[i] = src[i] * scale.
void int16_to_float_scaled(const int16_t* src, float* dst, int count, float scale);
// dst[i] = src[i] * scale clamped to [-32768, 32767] and truncated toward
// zero; NaN gives 0.
void float_to_int16_scaled(const float* src, int16_t* dst, int count, float scale);
// (L + R) / 2 per stereo frame, integer division truncating toward zero.
// |dst| may be |src|.
void stereo_to_mono_int16(const int16_t* src, int frames, int16_t* dst);
// Each sample written to both channels. |dst| may be |src|.
void mono_to_stereo_int16(const int16_t* src, int frames, int16_t* dst);
// Interleaved <-> planar for |channels| channels of |frames| frames each.
// Nothing happens for frames above kZelPlanarStride or channels below 1.
void int16_deinterleave(const int16_t* src, int channels, int frames, int16_t* dst);
void int16_interleave(const int16_t* src, int channels, int frames, int16_t* dst);
void int32_deinterleave(const int32_t* src, int channels, int frames, int32_t* dst);
void int32_interleave(const int32_t* src, int channels, int frames, int32_t* dst);

// Zeroes out's arrays over their whole capacity, then adds H[p][k] * X[p][k]
// for every partition p < partitions and bin k < bins (complex products):
//   out.re += H.re X.re - H.im X.im, out.im += H.im X.re + H.re X.im.
// |bins| must not exceed out's capacity or the partitions' arrays, and out's
// arrays must be apart from theirs.
void spectrum_multiply_accumulate(const ZelSpectrumView* x_partitions,
                                  const ZelSpectrumView* h_partitions,
                                  int partitions,
                                  int bins,
                                  ZelSpectrumView* out);

// A zeroed scratch of kZelKthSmallestScratchSize floats for
// float_kth_smallest, owned by the caller (release it with free()); null when
// memory runs out.
float* kth_smallest_scratch_alloc();
// The value of rank k (0-based, ascending) among values[0..n-1], selected in
// place on a copy in |scratch|. 0 and nothing touched when n is outside 1 to
// 1920 or k outside [0, n).
float float_kth_smallest(float* scratch, const float* values, int n, int k);

// Wall-clock time in milliseconds: seconds * 1000 + microseconds * 0.001.
double now_ms();

#endif  // SRC_COMMON_AUDIO_UTILS_H_
