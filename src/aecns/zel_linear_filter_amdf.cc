/*
 * Estimates the echo with a frequency-domain filter whose gains come from a Kalman recursion in
 * every bin. Each block is pre-emphasised, its far-end spectrum enters the line of partition
 * spectra, and the filter runs twice: first with the old coefficients, whose error drives the
 * gains, then with the updated ones, whose error and echo are de-emphasised for output. After that
 * the error output may be replaced by the plain capture, and the divergence guard has the last
 * word. Spectra, uncertainties, counters and emphasis memories carry over from block to block, so
 * blocks have to arrive in stream order.
 */
#include "src/aecns/zel_linear_filter_amdf.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/audio_utils.h"
#include "src/common/numeric_routines.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"
#include "src/common/zel_spectral_activity.h"

namespace {

constexpr float kTransition = 0.998001f;  // A^2, A = 0.999
constexpr float kInitialUncertainty = 20.0f;
constexpr float kInitialErrorPower = 1e-4f;
constexpr int32_t kPeriod = 3000;
constexpr int32_t kFullStepBlocks = 300;
constexpr float kActiveThreshold = 0.3f;
// A capture block whose mean absolute sample is at most this is quiet; ten
// quiet blocks followed by a louder one count as an unmute.
constexpr float kQuietLevel = 5.0f;
constexpr int32_t kMutedBlocks = 10;
constexpr int32_t kCrossfade = 10;  // samples of the bypass crossfade
constexpr int32_t kMillisecondsPerBlock = 5;

// Every real buffer of the filter, for allocation, clearing and release.
template <typename Visit>
void ForEachRealBuffer(ZelLinearFilterAmdf* f, Visit visit) {
  for (ZelRealBuffer* b :
       {&f->near, &f->far, &f->echo, &f->error, &f->scratch, &f->error_power_smooth,
        &f->error_power, &f->echo_power, &f->innovation_power, &f->gain_sum})
    visit(b);
  for (int32_t k = 0; k < kZelAmdfPartitions; ++k) {
    visit(&f->far_power[k]);
    visit(&f->P[k]);
  }
}

// Reset clears W through this walk, which is what makes the filter forget the echo path. A
// spectrum added to the struct has to be listed here, or it is neither allocated, cleared nor
// released.
template <typename Visit>
void ForEachSpectrum(ZelLinearFilterAmdf* f, Visit visit) {
  for (ZelSpectrumView* s : {&f->error_spectrum, &f->echo_spectrum, &f->posterior_spectrum})
    visit(s);
  for (int32_t k = 0; k < kZelAmdfPartitions; ++k) {
    visit(&f->X[k]);
    visit(&f->W[k]);
  }
}

void Fill(ZelRealBuffer* buffer, float value) {
  std::fill(buffer->data, buffer->data + buffer->capacity, value);
}

// Reads 2N samples, so callers pass the start of a buffer and not its current half.
void Forward(ZelLinearFilterAmdf* f, float* samples, ZelSpectrumView* spectrum) {
  const ZelTimeView time = {samples, f->fft_size};
  ZelFft_ForwardView(f->fft, &time, spectrum);
}

void Inverse(ZelLinearFilterAmdf* f, const ZelSpectrumView* spectrum, float* samples) {
  ZelTimeView time = {samples, f->fft_size};
  ZelFft_InverseView(f->fft, spectrum, &time);
}

// Y = sum X_k W_k, its inverse into the echo buffer, and the error buffer
// [N zeros, d - y].
void Filter(ZelLinearFilterAmdf* f) {
  const int32_t n = f->block;
  spectrum_multiply_accumulate(f->X, f->W, f->partitions, f->bins, &f->echo_spectrum);
  Inverse(f, &f->echo_spectrum, f->echo.data);
  float* error = f->error.data;
  // Overlap-save: a product of spectra is a circular convolution, so the first N samples of the
  // inverse are wrapped and only the last N are the echo of the current block.
  const float* near = f->near.data + n;
  const float* echo = f->echo.data + n;
  memset(error, 0, sizeof(float) * static_cast<size_t>(n));
  for (int32_t t = 0; t < n; ++t)
    error[n + t] = near[t] - echo[t];
}

// With three partitions holding A, B, C from newest to oldest, the order becomes C, A, B, and
// Process then overwrites C with the new block. The powers turn in step with the spectra because
// Adapt pairs the two by index.
void ShiftPartitions(ZelLinearFilterAmdf* f) {
  // The oldest storage becomes the newest: the spectra move, not the data.
  const int32_t last = f->partitions - 1;
  const ZelSpectrumView oldest = f->X[last];
  const ZelRealBuffer oldest_power = f->far_power[last];
  for (int32_t k = last; k > 0; --k) {
    f->X[k] = f->X[k - 1];
    f->far_power[k] = f->far_power[k - 1];
  }
  f->X[0] = oldest;
  f->far_power[0] = oldest_power;
}

// Full step until 300 blocks have been active, then the activity itself scales the gain. Every
// block number divisible by 3000 opens a new learning phase: at block 3000 the period count drops
// to 0, and the step stays 1 until the count is back at 300. Process counts the current block
// before it calls this, so the block that brings the count to 300 already gets the scaled step.
float StepFactor(ZelLinearFilterAmdf* f, float activity) {
  if (f->active_total < f->full_step_blocks)
    return 1.0f;
  if (f->block_count % f->period == 0) {
    f->active_in_period = 0;
    return 1.0f;
  }
  return f->active_in_period < f->full_step_blocks ? 1.0f : activity;
}

// Kalman update of every partition and bin; G (gain_sum) collects the gains
// per bin for the posterior shaping, and the partition with the most
// coefficient energy becomes the dominant one.
void Adapt(ZelLinearFilterAmdf* f, float step) {
  const int32_t bins = f->bins;
  const double keep = static_cast<double>(f->transition);
  const double renew = 1.0 - keep;
  float* gain_sum = f->gain_sum.data;
  memset(gain_sum, 0, sizeof(float) * static_cast<size_t>(bins));
  const float* e_re = f->error_spectrum.real;
  const float* e_im = f->error_spectrum.imag;
  const float* innovation = f->innovation_power.data;
  float largest = -1.0f;
  for (int32_t k = 0; k < f->partitions; ++k) {
    float* p = f->P[k].data;
    const float* power = f->far_power[k].data;
    const float* x_re = f->X[k].real;
    const float* x_im = f->X[k].imag;
    float* w_re = f->W[k].real;
    float* w_im = f->W[k].imag;
    float energy = 0.0f;
    for (int32_t i = 0; i < bins; ++i) {
      // The 1e-10 keeps the division defined for a bin without error and far end. The innovation
      // already contains p * power of every partition, so the gains of one bin add up to no more
      // than the step, apart from rounding.
      const float mu = static_cast<float>(static_cast<double>(p[i]) /
                                          (static_cast<double>(innovation[i]) + 1e-10)) *
                       step;
      const float g = power[i] * mu;
      gain_sum[i] += g;
      // Taken before the update below, so the dominant partition reflects the coefficients as they
      // stood when the block began.
      const float w2 = w_re[i] * w_re[i] + w_im[i] * w_im[i];
      energy += w2;
      const double c = std::min(std::max(static_cast<double>(g), 1e-4), 1.0);
      // The uncertainty shrinks by up to half as the gain nears 1, and the coefficient energy
      // feeds back the share 1 - A^2. With p = 4, g = 0.5 and zero coefficients it becomes 4 *
      // 0.998001 * 0.75 = 2.994.
      const float updated = static_cast<float>(static_cast<double>(w2) * renew +
                                               static_cast<double>(p[i]) * keep * (1.0 - 0.5 * c));
      // The floor leaves a converged bin able to learn again. The ceiling lies below the initial
      // 20, so that start value acts for one block only.
      p[i] = std::min(std::max(updated, 1e-6f), 5.0f);
      // The step is mu * conj(X) * E, the correlation of far end and error, written out in real
      // and imaginary parts.
      w_re[i] += mu * (x_re[i] * e_re[i] + x_im[i] * e_im[i]);
      w_im[i] += mu * (x_re[i] * e_im[i] - x_im[i] * e_re[i]);
    }
    // Greater-or-equal: a later partition wins a tie.
    if (energy >= largest) {
      largest = energy;
      f->dominant_partition = k;
    }
  }
}

// Runs between Adapt and the second Filter, so the output comes from the same coefficients the
// next block starts with. The choice of partitions depends on block_count, which therefore has to
// advance once per block.
void Constrain(ZelLinearFilterAmdf* f) {
  for (int32_t k = 0; k < f->partitions; ++k) {
    if (ZelPartitionConstrainedNow(f->block_count, f->partitions, k))
      ZelConstrainPartition(f->fft, &f->W[k], f->scratch.data, f->block);
  }
}

// While the filter converges, shapes the error by 1 - G per bin.
void ShapePosteriorError(ZelLinearFilterAmdf* f) {
  // Transformed again because the second Filter has replaced the error block since the last
  // transform.
  Forward(f, f->error.data, &f->error_spectrum);
  const float* g = f->gain_sum.data;
  for (int32_t i = 0; i < f->bins; ++i) {
    // A gain sum of 0.75 leaves a quarter of the bin, a sum of 1 or more removes it, and a sum of
    // 0 passes it almost whole, at 0.9999.
    const float scale = 1.0f - std::min(std::max(g[i], 1e-4f), 1.0f);
    f->posterior_spectrum.real[i] = f->error_spectrum.real[i] * scale;
    f->posterior_spectrum.imag[i] = f->error_spectrum.imag[i] * scale;
  }
  // This overwrites all 2N samples, so the first half is no longer zero. Process reads only the
  // second half afterwards, and the next Filter writes the zeros again.
  Inverse(f, &f->posterior_spectrum, f->error.data);
}

// Switches between the filtered output and the unprocessed capture with a
// 10-sample crossfade at each switch.
void ApplyBypass(ZelLinearFilterAmdf* f,
                 const float* capture,
                 double capture_energy,
                 double error_energy,
                 float* out) {
  const int32_t n = f->block;
  const int32_t fade = std::min(kCrossfade, n);
  // The error may exceed the capture by a tenth before the filter is judged harmful: for a capture
  // energy of 100, an error energy of 109 keeps the filtered output and 111 switches to the
  // capture.
  if (1.1 * capture_energy >= error_energy) {
    if (f->bypass == 1) {
      for (int32_t i = 1; i < fade; ++i) {
        const float x = static_cast<float>(i) / kCrossfade;
        out[i] = (1.0f - x) * capture[i] + x * out[i];
      }
      // On the way back the filtered output has weight i / 10, so sample 0 is pure capture; the
      // loop starts at 1 and leaves it to this line.
      out[0] = capture[0];
    }
    f->bypass = 0;
    return;
  }
  // On the way in the capture has weight i / 10: sample 0 stays filtered, sample 5 is half and
  // half, and from sample 10 on the block is pure capture.
  if (f->bypass == 0) {
    for (int32_t i = 1; i < fade; ++i) {
      const float x = static_cast<float>(i) / kCrossfade;
      out[i] = x * capture[i] + (1.0f - x) * out[i];
    }
    for (int32_t i = fade; i < n; ++i)
      out[i] = capture[i];
  } else {
    memcpy(out, capture, sizeof(float) * static_cast<size_t>(n));
  }
  f->bypass = 1;
}

}  // namespace

ZelLinearFilterAmdf* ZelLinearFilterAmdf_Create(int32_t block) {
  if (block < 1 || block > kZelAmdfMaxBlock)
    return nullptr;
  // Zeroed memory, so that Free meets no stray pointers when a later step of Create fails.
  ZelLinearFilterAmdf* f =
      static_cast<ZelLinearFilterAmdf*>(calloc(1, sizeof(ZelLinearFilterAmdf)));
  if (!f)
    return nullptr;
  f->block = block;
  f->fft_size = 2 * block;
  f->bins = block + 1;
  f->partitions = kZelAmdfPartitions;
  f->transition = kTransition;
  f->preemphasis = kZelLinearFilterPreemphasis;
  f->period = kPeriod;
  f->full_step_blocks = kFullStepBlocks;
  bool ok = true;
  // The allocation stands before the && so that it is tried for every buffer even after one has
  // failed.
  ForEachRealBuffer(f, [&ok](ZelRealBuffer* b) {
    // Sample buffers hold 2N samples, per-bin arrays N + 1 values.
    ok = ZelRealBuffer_Allocate(b, 2 * kZelAmdfMaxBlock) && ok;
  });
  ForEachSpectrum(f, [&ok](ZelSpectrumView* s) {
    ok = ZelOwnedSpectrum_Allocate(s, kZelAmdfMaxBlock + 1) && ok;
  });
  f->fft = ZelFft_Create(2 * block, block, false);
  f->activity = ZelSpectralActivity_Create(block + 1);
  if (!ok || !f->fft || !f->activity) {
    ZelLinearFilterAmdf_Free(f);
    return nullptr;
  }
  ZelLinearFilterAmdf_Reset(f);
  return f;
}

void ZelLinearFilterAmdf_Free(ZelLinearFilterAmdf* filter) {
  if (!filter)
    return;
  ForEachRealBuffer(filter, ZelRealBuffer_Release);
  ForEachSpectrum(filter, ZelOwnedSpectrum_Release);
  ZelFft_Free(filter->fft);
  ZelSpectralActivity_Free(filter->activity);
  free(filter);
}

void ZelLinearFilterAmdf_Reset(ZelLinearFilterAmdf* filter) {
  if (!filter)
    return;
  ZelLinearFilterAmdf* f = filter;
  f->block_count = 0;
  f->active_total = 0;
  f->active_in_period = 0;
  f->divergence_count = 0;
  f->near_muted_count = 0;
  f->bypass = 0;
  f->dominant_partition = 0;
  f->far_memory = 0.0f;
  f->near_memory = 0.0f;
  f->error_memory = 0.0f;
  f->echo_memory = 0.0f;
  f->period = kPeriod;
  f->full_step_blocks = kFullStepBlocks;
  ForEachRealBuffer(f, ZelRealBuffer_Clear);
  ForEachSpectrum(f, ZelOwnedSpectrum_Clear);
  // Has to follow the clearing, which would wipe these start values. A large uncertainty over a
  // tiny error power makes the first gains high, so the filter learns fast at the start.
  Fill(&f->error_power_smooth, kInitialErrorPower);
  for (int32_t k = 0; k < f->partitions; ++k)
    Fill(&f->P[k], kInitialUncertainty);
  ZelSpectralActivity_Reset(f->activity);
}

int32_t ZelLinearFilterAmdf_Process(ZelLinearFilterAmdf* filter,
                                    const float* capture,
                                    const float* far,
                                    float* out_error,
                                    float* out_echo) {
  if (!filter || !capture || !far || !out_error || !out_echo)
    return 0;
  ZelLinearFilterAmdf* f = filter;
  const int32_t n = f->block;
  const int32_t bins = f->bins;
  // Counted before use: the first block after a reset is number 1, so StepFactor meets its first
  // period boundary at block 3000.
  ++f->block_count;

  // A capture that comes back after ten or more quiet blocks (a near-end
  // unmute) may meet a changed path: the uncertainty starts over.
  float level = 0.0f;
  for (int32_t t = 0; t < n; ++t)
    level += fabsf(capture[t]);
  if (level / static_cast<float>(n) > kQuietLevel) {
    if (f->near_muted_count >= kMutedBlocks) {
      // Only P is raised. W keeps its values, so the filter relearns from the old path instead of
      // from nothing.
      for (int32_t k = 0; k < f->partitions; ++k)
        Fill(&f->P[k], kInitialUncertainty);
      ZEL_LOG(kZelLogLinearFilterUnmuteReset,
              "linear filter: pts %d ms, reset P because of nearend unmute",
              f->block_count * kMillisecondsPerBlock);
    }
    f->near_muted_count = 0;
  } else {
    ++f->near_muted_count;
  }

  memmove(f->near.data, f->near.data + n, sizeof(float) * static_cast<size_t>(n));
  ZelPreemphasize(capture, f->near.data + n, n, &f->near_memory);
  // The last block slides into the first half and the new one fills the second, which gives the 2N
  // window that overlap-save needs.
  memmove(f->far.data, f->far.data + n, sizeof(float) * static_cast<size_t>(n));
  ZelPreemphasize(far, f->far.data + n, n, &f->far_memory);

  // The shift has to come before the transform, which would otherwise overwrite the spectrum of
  // the previous block.
  ShiftPartitions(f);
  Forward(f, f->far.data, &f->X[0]);

  // First pass, still with the coefficients of the previous block: its error is the prediction
  // error that Adapt works on.
  Filter(f);
  Forward(f, f->error.data, &f->error_spectrum);

  // far_power[0] is the array recycled by ShiftPartitions and holds the values of the oldest block
  // until this loop fills it.
  float* far_power = f->far_power[0].data;
  float* error_power = f->error_power.data;
  float* echo_power = f->echo_power.data;
  for (int32_t i = 0; i < bins; ++i) {
    far_power[i] = f->X[0].real[i] * f->X[0].real[i] + f->X[0].imag[i] * f->X[0].imag[i];
    error_power[i] = f->error_spectrum.real[i] * f->error_spectrum.real[i] +
                     f->error_spectrum.imag[i] * f->error_spectrum.imag[i];
    echo_power[i] = f->echo_spectrum.real[i] * f->echo_spectrum.real[i] +
                    f->echo_spectrum.imag[i] * f->echo_spectrum.imag[i] + 1e-10f;
  }

  // The activity is measured on the estimated echo, not on the far end. Right after a reset that
  // estimate is zero apart from the 1e-10 floor.
  const float activity = ZelSpectralActivity_Process(f->activity, echo_power, bins);
  const bool active = activity >= kActiveThreshold;
  if (active) {
    ++f->active_total;
    ++f->active_in_period;
  }
  const float step = StepFactor(f, activity);

  // An average over roughly 50 blocks that already includes the current one: an error power of 100
  // adds about 2 at once.
  float* smooth = f->error_power_smooth.data;
  for (int32_t i = 0; i < bins; ++i)
    smooth[i] = 0.98f * smooth[i] + 0.01999998f * error_power[i];
  float* innovation = f->innovation_power.data;
  // The gain denominator is the smoothed error power plus P_k * |X_k|^2 of every partition. It has
  // to be complete before Adapt, which changes P partition by partition.
  memcpy(innovation, smooth, sizeof(float) * static_cast<size_t>(bins));
  for (int32_t k = 0; k < f->partitions; ++k)
    ZelVectorMac(innovation, f->P[k].data, f->far_power[k].data, bins);

  Adapt(f, step);
  Constrain(f);
  // Second pass: echo and error of the first are overwritten by those of the updated coefficients,
  // and these go to the output.
  Filter(f);
  if (f->active_total <= f->full_step_blocks && active)
    ShapePosteriorError(f);

  ZelDeemphasize(f->error.data + n, out_error, n, &f->error_memory);
  ZelDeemphasize(f->echo.data + n, out_echo, n, &f->echo_memory);

  // Measured on the pre-emphasised signals and after any shaping, so bypass and guard judge the
  // error that is really put out.
  ZelBlockEnergies energies;
  energies.final_error = float_dot_product(f->error.data + n, f->error.data + n, n);
  energies.tested_error = energies.final_error;
  energies.echo = float_dot_product(f->echo.data + n, f->echo.data + n, n);
  energies.near = float_dot_product(f->near.data + n, f->near.data + n, n);
  energies.far = float_dot_product(f->far.data + n, f->far.data + n, n);

  // Changes only the output samples. error_memory keeps following the filter during a bypass, so
  // the de-emphasis is up to date when the filtered output returns.
  ApplyBypass(f, capture, energies.near, energies.final_error, out_error);

  // The guard comes after the bypass, so an abnormal block is silenced whichever output was
  // chosen.
  const ZelGuardResult guard = ZelDivergenceGuard(&f->divergence_count, energies, f->fft_size);
  if (guard.abnormal)
    ZelSilenceAbnormalBlock(capture, n, out_error, out_echo);
  if (guard.reset) {
    ZEL_LOG(kZelLogLinearFilterReset,
            "linear filter: pts %d ms, reset linear filter because of divergence",
            f->block_count * kMillisecondsPerBlock);
    // Comes after the log line, because it sets block_count back to 0.
    ZelLinearFilterAmdf_Reset(f);
  }
  return 0;
}

int32_t ZelLinearFilterAmdf_GetDelay(const ZelLinearFilterAmdf* filter) {
  if (!filter)
    return 0;
  // Partition 3 with blocks of 80 samples gives 240 samples, which is 15 ms at 16 kHz.
  return filter->block * filter->dominant_partition;
}
