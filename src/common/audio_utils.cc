/*
 * Converts samples and levels between formats, computes statistics over arrays and selects values
 * by rank, keeping no state between calls. The level functions share one scheme: a fast base-10
 * logarithm in one direction and a power of two in the other, with fixed results for zero or
 * unusable input. The scaled int16 and float conversions and the spectrum product hand their work
 * to shared loops, taking the AVX form when it is built in and the processor has it, otherwise the
 * baseline form.
 */
#include "src/common/audio_utils.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <cmath>

#include "src/common/internal/vector_loops.h"
#include "src/common/numeric_routines.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

// log2(10) / 20 and log2(10) / 10: 10^(d/20) = 2^(d * kDbToLog2Amplitude).
constexpr float kDbToLog2Amplitude = 0.1660964f;
// Twice the amplitude factor, because a power is a squared amplitude: 10 dB gives 2^3.3219 = 10 as
// a power, while an amplitude needs 20 dB for the same factor.
constexpr float kDbToLog2Power = 0.3321928f;
constexpr float kInt16FullScaleInverse = 1.0f / 32768.0f;

// |dst| must be apart from |src|: with several channels, plane 0 would overwrite samples that
// later planes still read. With 2 channels, sample 5 of channel 1 goes from src[11] to dst[1925].
template <typename Sample>
void Deinterleave(const Sample* src, int channels, int frames, Sample* dst) {
  if (channels < 1 || frames < 1 || frames > kZelPlanarStride)
    return;
  for (int c = 0; c < channels; ++c) {
    Sample* plane = dst + c * kZelPlanarStride;
    for (int i = 0; i < frames; ++i)
      plane[i] = src[i * channels + c];
  }
}

// The inverse of Deinterleave under the same limits; plane elements from |frames| up to the stride
// are not read.
template <typename Sample>
void Interleave(const Sample* src, int channels, int frames, Sample* dst) {
  if (channels < 1 || frames < 1 || frames > kZelPlanarStride)
    return;
  for (int c = 0; c < channels; ++c) {
    const Sample* plane = src + c * kZelPlanarStride;
    for (int i = 0; i < frames; ++i)
      dst[i * channels + c] = plane[i];
  }
}

}  // namespace

// The comparison sends a NaN to the floor as well. The floor stands in for levels without a
// logarithm and is no lower limit: 0.000001 gives about -120.
float amplitude_to_db(float x) {
  return x > 0.0f ? 20.0f * fast_log10f(x) : kZelDbFloor;
}

// Plus infinity gives 0 too, not only minus infinity.
float db_to_amplitude(float d) {
  return std::isfinite(d) ? exp2f(d * kDbToLog2Amplitude) : 0.0f;
}

float int16_amplitude_to_dbfs(float x) {
  return x > 0.0f ? 20.0f * fast_log10f(x * kInt16FullScaleInverse) : kZelDbFloor;
}

void int16_magnitudes_to_dbfs(const float* samples, int count, float* levels) {
  // The logarithm of every sample, then the choice, made on the bits: GCC
  // vectorises no loop that chooses by a comparison of floats (it might
  // trap). A magnitude has no sign; from 0 exclusive to +infinity inclusive
  // its bits minus one lie below those of +infinity, and 0 (wrapping round)
  // and the non-numbers above. Values of the other magnitudes are not used.
  uint32_t floor_bits;
  memcpy(&floor_bits, &kZelDbFloor, sizeof(floor_bits));
  for (int i = 0; i < count; ++i) {
    const float magnitude = fabsf(samples[i]);
    const float db = 20.0f * fast_log10f(magnitude * kInt16FullScaleInverse);
    uint32_t magnitude_bits;
    uint32_t db_bits;
    memcpy(&magnitude_bits, &magnitude, sizeof(magnitude_bits));
    memcpy(&db_bits, &db, sizeof(db_bits));
    // All ones or all zeros, so the next line picks one of the two bit patterns without a branch.
    const uint32_t positive = magnitude_bits - 1u < 0x7f800000u ? ~0u : 0u;
    const uint32_t level_bits = (db_bits & positive) | (floor_bits & ~positive);
    // Stored after samples[i] has been read, which is what lets |levels| be |samples|.
    memcpy(&levels[i], &level_bits, sizeof(level_bits));
  }
}

float dbfs_to_int16_amplitude(float d) {
  return std::isfinite(d) ? 32768.0f * exp2f(d * kDbToLog2Amplitude) : 0.0f;
}

float power_to_db(float p) {
  return p > 0.0f ? 10.0f * fast_log10f(p) : kZelDbFloor;
}

float db_to_power(float d) {
  return std::isfinite(d) ? exp2f(d * kDbToLog2Power) : 0.0f;
}

void int16_peak_and_rms_dbfs(const int16_t* samples, int count, float* peak_dbfs, float* rms_dbfs) {
  if (count < 1) {
    *peak_dbfs = kZelDbFloor;
    *rms_dbfs = kZelDbFloor;
    return;
  }
  *peak_dbfs = int16_amplitude_to_dbfs(int16_max_abs(samples, count));
  *rms_dbfs = int16_amplitude_to_dbfs(sqrtf(int16_mean_square(samples, count)));
}

float float_dot_product(const float* a, const float* b, int count) {
  if (count < 2)
    return 0.0f;
  float even = 0.0f;
  float odd = 0.0f;
  // With count 5 the pairs start at 0 and 2, and element 4 is left out.
  for (int k = 0; k + 1 < count; k += 2) {
    even += a[k] * b[k];
    odd += a[k + 1] * b[k + 1];
  }
  return even + odd;
}

float float_vector_mean(const float* values, int count) {
  if (count < 1)
    return 0.0f;
  float sum = 0.0f;
  for (int i = 0; i < count; ++i)
    sum += values[i];
  return sum / static_cast<float>(count);
}

float float_max_abs(const float* values, int count) {
  // The largest magnitude, non-numbers skipped, is the same in any order:
  // eight running maxima, a vector's width, then the largest of them.
  constexpr int kLanes = 8;
  float lanes[kLanes] = {};
  int i = 0;
  // 19 values make two groups of eight; the last three go through the single-value loop below. The
  // lanes start at 0 and a NaN never replaces a number, so they stay numbers.
  for (; i + kLanes <= count; i += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane)
      lanes[lane] = float_max(lanes[lane], fabsf(values[i + lane]));
  }
  float peak = 0.0f;
  for (float lane : lanes)
    peak = float_max(peak, lane);
  for (; i < count; ++i)
    peak = float_max(peak, fabsf(values[i]));
  return peak;
}

float int16_max_abs(const int16_t* samples, int count) {
  int32_t peak = 0;
  for (int i = 0; i < count; ++i) {
    // Widened before the negation, since 32768 does not fit an int16_t.
    const int32_t magnitude = samples[i] < 0 ? -static_cast<int32_t>(samples[i]) : samples[i];
    if (magnitude > peak)
      peak = magnitude;
  }
  return static_cast<float>(peak);
}

float int16_mean_square(const int16_t* samples, int count) {
  if (count < 1)
    return 0.0f;
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float sample = samples[i];
    sum += sample * sample;
  }
  return sum / static_cast<float>(count);
}

float float_rms(const float* values, int count) {
  if (count < 1)
    return 0.0f;
  float sum = 0.0f;
  for (int i = 0; i < count; ++i)
    sum += values[i] * values[i];
  return sqrtf(sum / static_cast<float>(count));
}

// |n| counts x itself: a mean of 4 over two samples and x = 10 give 4 + 6 / 3 = 6.
float running_mean_update(int n, float mean, float x) {
  return n > 0 ? mean + (x - mean) / static_cast<float>(n) : 0.0f;
}

// Needs the mean from before and after the same update, so the caller must keep the old one.
// Samples 2 and 6 have mean 4 and m2 8; x = 10 moves the mean to 6 and adds (10 - 6) * (10 - 4) =
// 24. The 32 is still a sum, not yet divided by a count.
float running_variance_update(int n, float m2, float old_mean, float new_mean, float x) {
  return n > 0 ? m2 + (x - new_mean) * (x - old_mean) : 0.0f;
}

// The margin is absolute: in single precision, for b above 256 it is less than half a rounding
// step, and the test becomes a plain a < b. A NaN on either side gives false.
bool float_less_by_epsilon(float a, float b) {
  return a < b - 0.00001f;
}

void int16_to_float_scaled(const int16_t* src, float* dst, int count, float scale) {
#if ZEL_DSP_AVX
  // Asked at run time, so one build serves processors with and without AVX. The loops take the
  // destination first, unlike this function.
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::Int16ToFloatScaled(dst, src, count, scale);
    return;
  }
#endif
  zel_vector_loops::Int16ToFloatScaled<zel_vector_loops::Baseline>(dst, src, count, scale);
}

void float_to_int16_scaled(const float* src, int16_t* dst, int count, float scale) {
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::FloatToInt16Scaled(dst, src, count, scale);
    return;
  }
#endif
  zel_vector_loops::FloatToInt16Scaled<zel_vector_loops::Baseline>(dst, src, count, scale);
}

void stereo_to_mono_int16(const int16_t* src, int frames, int16_t* dst) {
  // Forward: output i overwrites input 2i at the earliest, after reading it.
  for (int i = 0; i < frames; ++i)
    dst[i] = static_cast<int16_t>((static_cast<int32_t>(src[2 * i]) + src[2 * i + 1]) / 2);
}

// Sample i lands at 2i and 2i + 1, never below i, so the backward loop overwrites only inputs it
// has already read. |dst| needs room for 2 * frames samples.
void mono_to_stereo_int16(const int16_t* src, int frames, int16_t* dst) {
  // Backward, so that |dst| may be |src|.
  for (int i = frames - 1; i >= 0; --i) {
    const int16_t sample = src[i];
    dst[2 * i] = sample;
    dst[2 * i + 1] = sample;
  }
}

void int16_deinterleave(const int16_t* src, int channels, int frames, int16_t* dst) {
  Deinterleave(src, channels, frames, dst);
}

void int16_interleave(const int16_t* src, int channels, int frames, int16_t* dst) {
  Interleave(src, channels, frames, dst);
}

void int32_deinterleave(const int32_t* src, int channels, int frames, int32_t* dst) {
  Deinterleave(src, channels, frames, dst);
}

void int32_interleave(const int32_t* src, int channels, int frames, int32_t* dst) {
  Interleave(src, channels, frames, dst);
}

void spectrum_multiply_accumulate(const ZelSpectrumView* x_partitions,
                                  const ZelSpectrumView* h_partitions,
                                  int partitions,
                                  int bins,
                                  ZelSpectrumView* out) {
  // Clears out's own capacity and not just |bins|, so higher bins end at 0, and a call without
  // partitions leaves a zero spectrum.
  if (out->bins > 0) {
    memset(out->real, 0, sizeof(float) * static_cast<size_t>(out->bins));
    memset(out->imag, 0, sizeof(float) * static_cast<size_t>(out->bins));
  }
  if (partitions < 1 || bins < 1)
    return;
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::MultiplyAccumulate(x_partitions, h_partitions, partitions, bins,
                                              out->real, out->imag);
    return;
  }
#endif
  zel_vector_loops::MultiplyAccumulate<zel_vector_loops::Baseline>(
      x_partitions, h_partitions, partitions, bins, out->real, out->imag);
}

float* kth_smallest_scratch_alloc() {
  return static_cast<float*>(calloc(kZelKthSmallestScratchSize, sizeof(float)));
}

// Quickselect: each pass partitions the range around the value now at index k, then keeps only the
// side that holds k. For 5, 1, 4, 2, 3 and k = 2 the first pass, with pivot 4, gives 3, 1, 2, 4, 5
// and keeps indices 0 to 2; the second, with pivot 2, puts 3 at index 2. |scratch| ends partly
// reordered, and |values| is untouched.
float float_kth_smallest(float* scratch, const float* values, int n, int k) {
  if (n < 1 || n > kZelKthSmallestScratchSize || k < 0 || k >= n)
    return 0.0f;
  memcpy(scratch, values, sizeof(float) * static_cast<size_t>(n));
  float* v = scratch;
  int low = 0;
  int high = n - 1;
  while (low < high) {
    const float pivot = v[k];
    int i = low;
    int j = high;
    do {
      // Both scans stop at values equal to the pivot, so in a first scan the pivot itself keeps
      // them inside the range, even when many values are equal.
      while (v[i] < pivot)
        ++i;
      while (pivot < v[j])
        --j;
      if (i <= j) {
        const float swap = v[i];
        v[i] = v[j];
        v[j] = swap;
        ++i;
        --j;
      }
    } while (i <= j);
    // When k lies strictly between j and i, both assignments apply, low passes high and the loop
    // ends: v[k] already equals the pivot.
    if (j < k)
      low = i;
    if (k < i)
      high = j;
  }
  return v[k];
}

// The system clock can be adjusted while the program runs, so the difference of two readings may
// be off or even negative.
double now_ms() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_usec) * 0.001;
}
