/*
 * Cancels echo with a partitioned frequency-domain filter whose step size is set per bin from
 * running statistics of far end, echo and error. Each block shifts the far-end history, applies
 * the update that the block before prepared, filters again for the output, and ends by computing
 * the error spectrum and the rates for the next block. Calls therefore have to follow the stream
 * without reordering. A divergence count kept across blocks can send the whole state back to its
 * start values.
 */
#include "src/aecns/zel_linear_filter_mdf.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/audio_utils.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_spectral_activity.h"

namespace {

constexpr float kActiveThreshold = 0.3f;
// Far-end blocks that must have been active before the error power joins
// the learning-rate regularisation.
constexpr int32_t kStartupActiveBlocks = 251;

// Create, Reset and Free all use this one list, so a buffer added to the struct has to be added
// here.
template <typename Visit>
void ForEachRealBuffer(ZelLinearFilterMdf* f, Visit visit) {
  for (ZelRealBuffer* b : {&f->near, &f->far, &f->echo, &f->error, &f->scratch, &f->error_avg,
                           &f->echo_avg, &f->far_power, &f->error_power, &f->rate})
    visit(b);
}

template <typename Visit>
void ForEachSpectrum(ZelLinearFilterMdf* f, Visit visit) {
  visit(&f->error_spectrum);
  visit(&f->echo_spectrum);
  for (ZelSpectrumView& x : f->X)
    visit(&x);
  for (ZelSpectrumView& w : f->W)
    visit(&w);
}

void Forward(ZelLinearFilterMdf* f, float* samples, ZelSpectrumView* spectrum) {
  const ZelTimeView time = {samples, f->fft_size};
  ZelFft_ForwardView(f->fft, &time, spectrum);
}

void Inverse(ZelLinearFilterMdf* f, const ZelSpectrumView* spectrum, float* samples) {
  ZelTimeView time = {samples, f->fft_size};
  ZelFft_InverseView(f->fft, spectrum, &time);
}

// One pass of the filter: echo buffer = inverse of sum X_k W_k, error block
// = near - second half of the echo buffer. Answers the error energy.
float FilterPass(ZelLinearFilterMdf* f) {
  const int32_t n = f->block;
  spectrum_multiply_accumulate(f->X, f->W, f->partitions, f->bins, &f->echo_spectrum);
  Inverse(f, &f->echo_spectrum, f->echo.data);
  float* error = f->error.data + n;
  // near holds just the current block and is read from 0, while the usable echo lies in the second
  // half of its buffer, past the samples wrapped by the circular convolution.
  for (int32_t t = 0; t < n; ++t)
    error[t] = f->near.data[t] - f->echo.data[n + t];
  return float_dot_product(error, error, n);
}

}  // namespace

ZelLinearFilterMdf* ZelLinearFilterMdf_Create(int32_t block, int32_t sample_rate) {
  if (block < 1 || block > kZelMdfMaxBlock || sample_rate < 1)
    return nullptr;
  ZelLinearFilterMdf* f = static_cast<ZelLinearFilterMdf*>(calloc(1, sizeof(ZelLinearFilterMdf)));
  if (!f)
    return nullptr;
  f->block = block;
  f->fft_size = 2 * block;
  f->bins = block + 1;
  f->partitions = kZelMdfPartitions;
  const float rate = static_cast<float>(sample_rate);
  // These three grow with the block duration: 80 samples at 16 kHz give 0.005, 0.01 and 0.0025.
  // The division is why a sample rate below 1 is refused.
  f->spec_average = static_cast<float>(block) / rate;
  f->beta0 = 2.0f * static_cast<float>(block) / rate;
  f->beta_max = 0.5f * static_cast<float>(block) / rate;
  f->preemphasis = kZelLinearFilterPreemphasis;
  f->rate_scale = 1.1f;
  bool ok = true;
  // A failed allocation only clears ok and the walk goes on; Free then releases whatever was
  // obtained.
  ForEachRealBuffer(
      f, [&ok](ZelRealBuffer* b) { ok = ZelRealBuffer_Allocate(b, 2 * kZelMdfMaxBlock) && ok; });
  ForEachSpectrum(f, [&ok](ZelSpectrumView* s) {
    ok = ZelOwnedSpectrum_Allocate(s, kZelMdfMaxBlock + 1) && ok;
  });
  f->fft = ZelFft_Create(2 * block, block, false);
  f->activity = ZelSpectralActivity_Create(block + 1);
  if (!ok || !f->fft || !f->activity) {
    ZelLinearFilterMdf_Free(f);
    return nullptr;
  }
  ZelLinearFilterMdf_Reset(f);
  return f;
}

void ZelLinearFilterMdf_Free(ZelLinearFilterMdf* filter) {
  if (!filter)
    return;
  ForEachRealBuffer(filter, ZelRealBuffer_Release);
  ForEachSpectrum(filter, ZelOwnedSpectrum_Release);
  ZelFft_Free(filter->fft);
  ZelSpectralActivity_Free(filter->activity);
  free(filter);
}

void ZelLinearFilterMdf_Reset(ZelLinearFilterMdf* filter) {
  if (!filter)
    return;
  ZelLinearFilterMdf* f = filter;
  f->block_count = 0;
  f->active_count = 0;
  f->divergence_count = 0;
  f->far_memory = 0.0f;
  f->near_memory = 0.0f;
  f->error_memory = 0.0f;
  f->far_total = 0.0f;
  f->echo_total = 0.0f;
  f->dominant_partition = 0;
  ForEachRealBuffer(f, ZelRealBuffer_Clear);
  ForEachSpectrum(f, ZelOwnedSpectrum_Clear);
  memset(f->prop, 0, sizeof(f->prop));
  // Has to follow the clearing above. These ones are the rates of the first block, since Process
  // computes new ones only at its end.
  std::fill(f->rate.data, f->rate.data + f->bins, 1.0f);
  f->leak.pey = 1.0f;
  f->leak.pyy = 1.0f;
  ZelSpectralActivity_Reset(f->activity);
}

int32_t ZelLinearFilterMdf_Process(ZelLinearFilterMdf* filter,
                                   const float* capture,
                                   const float* far,
                                   float* out_error,
                                   float* out_echo) {
  if (!filter || !capture || !far || !out_error || !out_echo)
    return 0;
  ZelLinearFilterMdf* f = filter;
  const int32_t n = f->block;
  const int32_t bins = f->bins;
  const int32_t partitions = f->partitions;
  ++f->block_count;

  ZelPreemphasize(capture, f->near.data, n, &f->near_memory);
  memmove(f->far.data, f->far.data + n, sizeof(float) * static_cast<size_t>(n));
  ZelPreemphasize(far, f->far.data + n, n, &f->far_memory);

  // X_25 <- X_24 ... X_1 <- X_0: the oldest storage takes the new spectrum.
  const ZelSpectrumView oldest = f->X[partitions];
  // One spectrum more than there are partitions is kept. After the shift, X[1] to X[partitions]
  // are exactly the spectra that produced the previous block's error.
  for (int32_t k = partitions; k > 0; --k)
    f->X[k] = f->X[k - 1];
  f->X[0] = oldest;
  Forward(f, f->far.data, &f->X[0]);

  // Only the returned energy of this pass is used, by the guard. Its echo and error blocks are
  // overwritten by the second pass.
  const float first_pass_error = FilterPass(f);

  float norms[kZelMdfPartitions];
  float largest = 0.0f;
  // Read before the update, so the reported delay belongs to the coefficients as the block found
  // them.
  f->dominant_partition = ZelMdfPartitionNorms(f->W, partitions, bins, norms, &largest);
  float norm_sum = 1e-10f;
  for (int32_t k = 0; k < partitions; ++k) {
    // A tenth of the largest norm keeps weak partitions learning. If one of 25 norms is 1 and the
    // others are 0, they become 1.1 and 0.1 with sum 3.5, so the shares are about 0.31 and 0.028.
    norms[k] += 0.1f * largest;
    norm_sum += norms[k];
  }
  for (int32_t k = 0; k < partitions; ++k)
    f->prop[k] = 0.99f * norms[k] / norm_sum;

  // error_spectrum and rate still date from the end of the previous block. Refreshing either
  // before this line would pair the update with the wrong far-end spectra.
  ZelMdfGradientStep(f->W, f->X, &f->error_spectrum, f->rate.data, f->prop, partitions, bins);
  for (int32_t k = 0; k < partitions; ++k) {
    if (ZelPartitionConstrainedNow(f->block_count, partitions, k))
      ZelConstrainPartition(f->fft, &f->W[k], f->scratch.data, n);
  }

  // The output pass, run after the update and the constraint so that both show in this block
  // already.
  const float see = FilterPass(f);
  const float* e = f->error.data + n;
  for (int32_t t = 0; t < n; ++t) {
    // Undoes the pre-emphasis recursively: errors of 10, 0, 0 come out as 10, 9, 8.1 with the
    // factor 0.9. The memory carries the last output into the next block.
    out_error[t] = e[t] + kZelLinearFilterPreemphasis * f->error_memory;
    f->error_memory = out_error[t];
    // The echo output is whatever was removed, so the two outputs add up to the capture.
    out_echo[t] = capture[t] - out_error[t];
  }

  // With the first halves at zero, the spectra describe just the N valid samples; for the echo
  // this drops the wrapped part. The error spectrum made here also drives the next block's update.
  memset(f->error.data, 0, sizeof(float) * static_cast<size_t>(n));
  memset(f->echo.data, 0, sizeof(float) * static_cast<size_t>(n));
  Forward(f, f->error.data, &f->error_spectrum);
  Forward(f, f->echo.data, &f->echo_spectrum);
  float rf[kZelMdfMaxBlock + 1];
  float yf[kZelMdfMaxBlock + 1];
  float xf[kZelMdfMaxBlock + 1];
  float xf_sum = 0.0f;
  float yf_sum = 0.0f;
  for (int32_t i = 0; i < bins; ++i) {
    rf[i] = f->error_spectrum.real[i] * f->error_spectrum.real[i] +
            f->error_spectrum.imag[i] * f->error_spectrum.imag[i];
    yf[i] = f->echo_spectrum.real[i] * f->echo_spectrum.real[i] +
            f->echo_spectrum.imag[i] * f->echo_spectrum.imag[i];
    xf[i] = f->X[0].real[i] * f->X[0].real[i] + f->X[0].imag[i] * f->X[0].imag[i];
    xf_sum += xf[i];
    yf_sum += yf[i];
  }
  if (ZelSpectralActivity_Process(f->activity, xf, bins) >= kActiveThreshold)
    ++f->active_count;

  const float* y = f->echo.data + n;
  const float sey = float_dot_product(e, y, n);
  ZelBlockEnergies energies;
  energies.tested_error = first_pass_error;
  energies.final_error = see;
  energies.echo = float_dot_product(y, y, n);
  energies.near = float_dot_product(f->near.data, f->near.data, n);
  energies.far = float_dot_product(f->far.data + n, f->far.data + n, n);
  const ZelGuardResult guard = ZelDivergenceGuard(&f->divergence_count, energies, f->fft_size);
  if (guard.abnormal)
    ZelSilenceAbnormalBlock(capture, n, out_error, out_echo);
  if (guard.reset) {
    // The outputs are already written. Returning here keeps the spectra of the diverged block out
    // of the averages just cleared.
    ZelLinearFilterMdf_Reset(f);
    return 0;
  }

  // With 25 partitions ss is 0.014. The 1 added per block keeps the averages positive: for a
  // constant input x they settle at x + 1 / 0.014, about x + 71.
  const float ss = 0.35f / static_cast<float>(partitions);
  float* far_power = f->far_power.data;
  float* error_power = f->error_power.data;
  for (int32_t i = 0; i < bins; ++i) {
    far_power[i] = (1.0f - ss) * far_power[i] + 1.0f + ss * xf[i];
    error_power[i] = (1.0f - ss) * error_power[i] + 1.0f + ss * rf[i];
  }
  f->far_total = (1.0f - ss) * f->far_total + 1.0f + ss * xf_sum;
  f->echo_total = (1.0f - ss) * f->echo_total + 1.0f + ss * yf_sum;

  // The floor is 16000 for blocks of 80 samples, so a nearly silent error cannot make the ratios
  // below explode.
  const float see_floored = std::max(see, 100.0f * static_cast<float>(f->fft_size));
  const float leak =
      ZelMdfUpdateLeak(&f->leak, f->error_avg.data, f->echo_avg.data, rf, yf, bins, f->spec_average,
                       f->beta0, f->beta_max, energies.echo, see_floored);
  const float rer = ZelMdfResidualToError(leak, energies.far, energies.echo, sey, see_floored);
  // Until enough far-end blocks were active, the error power hardly counts in the denominator.
  // Later a far total equal to the echo total gives 0.05, and the limits are 0.001 and 0.1.
  float c = 1e-5f;
  if (f->active_count >= kStartupActiveBlocks)
    c = std::min(std::max(0.05f * f->far_total / f->echo_total, 0.001f), 0.1f);
  float* rate = f->rate.data;
  for (int32_t i = 0; i < bins; ++i) {
    const float r = ZelMdfRateNumerator(leak, yf[i], rf[i], rer);
    // Takes effect in the next block's update. Both factors of the denominator are at least 1, so
    // silence does not divide by zero.
    rate[i] = f->rate_scale * r / ((c * error_power[i] + far_power[i]) * (rf[i] + 1.0f));
  }
  return 0;
}

int32_t ZelLinearFilterMdf_GetDelay(const ZelLinearFilterMdf* filter) {
  if (!filter)
    return 0;
  return filter->block * filter->dominant_partition;
}
