/*
 * Cancels echo block by block in the frequency domain with two coefficient sets, F and W, applied
 * to the same history of far-end spectra X. Process runs F, corrects W with the error spectrum and
 * rate left by the previous call, runs W, and copies one set over the other when the error
 * energies favour it. It then derives the spectra and rate that the next call consumes, so blocks
 * must arrive in order. Create ends in Reset, which fills the window and the starting rate that
 * Process relies on.
 */
#include "src/aecns/zel_linear_filter_smdf.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/audio_utils.h"
#include "src/common/zel_fft.h"

namespace {

// Blocks after a reset during which the start-up rate always applies.
constexpr int32_t kStartupBlocks = 249;
// The start-up rate 0.5 / (power + 10) has been applied this often (in
// units of 0.5) before the normal rate may take over.
constexpr float kAdaptedSum = 25.0f;

// Create, Reset and Free all reach the buffers through this list. A ZelRealBuffer added to the
// struct must be added here too, or it is neither allocated, cleared nor released.
template <typename Visit>
void ForEachRealBuffer(ZelLinearFilterSmdf* f, Visit visit) {
  for (ZelRealBuffer* b :
       {&f->near, &f->far, &f->background_echo, &f->foreground_echo, &f->error, &f->scratch,
        &f->error_avg, &f->echo_avg, &f->far_power, &f->rate, &f->window})
    visit(b);
}

template <typename Visit>
void ForEachSpectrum(ZelLinearFilterSmdf* f, Visit visit) {
  visit(&f->error_spectrum);
  visit(&f->echo_spectrum);
  for (ZelSpectrumView& x : f->X)
    visit(&x);
  for (ZelSpectrumView& w : f->W)
    visit(&w);
  for (ZelSpectrumView& c : f->F)
    visit(&c);
}

void Forward(ZelLinearFilterSmdf* f, float* samples, ZelSpectrumView* spectrum) {
  const ZelTimeView time = {samples, f->fft_size};
  ZelFft_ForwardView(f->fft, &time, spectrum);
}

// echo = inverse of sum X_k C_k; error block = near - second half of echo.
// Answers the error energy.
float FilterPass(ZelLinearFilterSmdf* f, const ZelSpectrumView* coefficients, float* echo) {
  const int32_t n = f->block;
  // Only X[0] to X[partitions - 1] take part. The spare last entry of X is left out.
  spectrum_multiply_accumulate(f->X, coefficients, f->partitions, f->bins, &f->echo_spectrum);
  ZelTimeView time = {echo, f->fft_size};
  ZelFft_InverseView(f->fft, &f->echo_spectrum, &time);
  float* error = f->error.data + n;
  // The transform is circular over 2N samples, so the first N output samples contain wrapped
  // products and only the second N are valid echo. Both passes write the same half of the error
  // buffer, so the later pass wins.
  for (int32_t t = 0; t < n; ++t)
    error[t] = f->near.data[t] - echo[n + t];
  return float_dot_product(error, error, n);
}

void CopyCoefficients(ZelSpectrumView* to, const ZelSpectrumView* from, int32_t partitions) {
  for (int32_t k = 0; k < partitions; ++k) {
    memcpy(to[k].real, from[k].real, sizeof(float) * static_cast<size_t>(from[k].bins));
    memcpy(to[k].imag, from[k].imag, sizeof(float) * static_cast<size_t>(from[k].bins));
  }
}

// min(energy of W_0, energy of W_24) / (max(1, largest energy) + 1), each
// energy accumulated from 1 and truncated toward zero after every bin. The
// bin's |W|² is single precision like the rest of the filter; the integer
// is held in a double, which keeps it exact and free of overflow.
float EdgeRatio(const ZelLinearFilterSmdf* f) {
  // Truncation after each bin means that a bin with |W|² below 1 adds nothing: 1 + 0.6 goes back
  // to 1. All-zero coefficients give energies of 1 and a ratio of 1 / (1 + 1) = 0.5, not 0.
  double largest = 0.0;
  double first = 0.0;
  double last = 0.0;
  for (int32_t k = 0; k < f->partitions; ++k) {
    double energy = 1.0;
    for (int32_t i = 0; i < f->bins; ++i) {
      const float w2 = f->W[k].real[i] * f->W[k].real[i] + f->W[k].imag[i] * f->W[k].imag[i];
      energy = trunc(energy + static_cast<double>(w2));
    }
    largest = std::max(largest, energy);
    if (k == 0)
      first = energy;
    if (k == f->partitions - 1)
      last = energy;
  }
  const double bound = std::max(1.0, largest) + 1.0;
  return static_cast<float>(std::min(first, last) / bound);
}

}  // namespace

ZelLinearFilterSmdf* ZelLinearFilterSmdf_Create(int32_t block, int32_t sample_rate) {
  // The upper bound also protects Process, whose stack arrays are sized by kZelSmdfMaxBlock.
  if (block < 1 || block > kZelSmdfMaxBlock || sample_rate < 1)
    return nullptr;
  // Zeroed memory matters for the failure path below: Free then meets null pointers, not garbage,
  // in whatever was not allocated.
  ZelLinearFilterSmdf* f =
      static_cast<ZelLinearFilterSmdf*>(calloc(1, sizeof(ZelLinearFilterSmdf)));
  if (!f)
    return nullptr;
  f->block = block;
  f->fft_size = 2 * block;
  f->bins = block + 1;
  f->partitions = kZelSmdfPartitions;
  const float rate = static_cast<float>(sample_rate);
  // For 64 samples at 16000 Hz these are 0.004, 0.008 and 0.002.
  f->spec_average = static_cast<float>(block) / rate;
  f->beta0 = 2.0f * static_cast<float>(block) / rate;
  f->beta_max = 0.5f * static_cast<float>(block) / rate;
  f->preemphasis = kZelLinearFilterPreemphasis;
  f->rate_scale = 1.0f;
  bool ok = true;
  // The allocation stands before && ok so that it still runs after an earlier failure; the flag
  // only remembers that one occurred.
  ForEachRealBuffer(
      f, [&ok](ZelRealBuffer* b) { ok = ZelRealBuffer_Allocate(b, 2 * kZelSmdfMaxBlock) && ok; });
  ForEachSpectrum(f, [&ok](ZelSpectrumView* s) {
    ok = ZelOwnedSpectrum_Allocate(s, kZelSmdfMaxBlock + 1) && ok;
  });
  f->fft = ZelFft_Create(2 * block, block, false);
  if (!ok || !f->fft) {
    ZelLinearFilterSmdf_Free(f);
    return nullptr;
  }
  ZelLinearFilterSmdf_Reset(f);
  return f;
}

void ZelLinearFilterSmdf_Free(ZelLinearFilterSmdf* filter) {
  if (!filter)
    return;
  ForEachRealBuffer(filter, ZelRealBuffer_Release);
  ForEachSpectrum(filter, ZelOwnedSpectrum_Release);
  ZelFft_Free(filter->fft);
  free(filter);
}

void ZelLinearFilterSmdf_Reset(ZelLinearFilterSmdf* filter) {
  if (!filter)
    return;
  ZelLinearFilterSmdf* f = filter;
  f->block_count = 0;
  f->divergence_count = 0;
  f->sum_adapt = 0.0f;
  f->adapted = 0;
  f->edge_ratio = 0.0f;
  f->far_memory = 0.0f;
  f->near_memory = 0.0f;
  f->error_memory = 0.0f;
  f->dominant_partition = 0;
  f->error_energy_avg = 0.0f;
  f->near_energy_avg = 0.0f;
  f->fore_energy_avg = 0.0f;
  // Clearing must come before the fills below, because rate and window are in the same buffer
  // list.
  ForEachRealBuffer(f, ZelRealBuffer_Clear);
  ForEachSpectrum(f, ZelOwnedSpectrum_Clear);
  memset(f->prop, 0, sizeof(f->prop));
  std::fill(f->rate.data, f->rate.data + f->bins, 1.0f);
  f->leak.pey = 1.0f;
  f->leak.pyy = 1.0f;
  // The window is part of the geometry, not of the state; cleared above
  // with the other buffers, it is filled again here.
  const double pi = 3.14159265358979323846;
  // The two halves add up to 1 at every offset, so the crossfade keeps the level. For N = 64, w[0]
  // = 0 pairs with w[64] = 1, and w[32] = 0.5 with w[96] = 0.5.
  for (int32_t i = 0; i < f->fft_size; ++i)
    f->window.data[i] = static_cast<float>(0.5 - 0.5 * cos(2.0 * pi * i / f->fft_size));
}

int32_t ZelLinearFilterSmdf_Process(ZelLinearFilterSmdf* filter,
                                    const float* capture,
                                    const float* far,
                                    float* out_error,
                                    float* out_echo) {
  if (!filter || !capture || !far || !out_error || !out_echo)
    return 0;
  ZelLinearFilterSmdf* f = filter;
  const int32_t n = f->block;
  const int32_t bins = f->bins;
  const int32_t partitions = f->partitions;
  ++f->block_count;

  ZelPreemphasize(capture, f->near.data, n, &f->near_memory);
  memmove(f->far.data, f->far.data + n, sizeof(float) * static_cast<size_t>(n));
  ZelPreemphasize(far, f->far.data + n, n, &f->far_memory);

  // The views rotate, not the samples: the oldest storage is reused for the new spectrum. After
  // the shift, the spectrum that met W[24] in the previous block sits in X[25], which is why X has
  // one entry more than W.
  const ZelSpectrumView oldest = f->X[partitions];
  for (int32_t k = partitions; k > 0; --k)
    f->X[k] = f->X[k - 1];
  f->X[0] = oldest;
  Forward(f, f->far.data, &f->X[0]);

  // Only the energy of this pass and its echo survive; the background pass below overwrites the
  // error samples.
  const float foreground_error = FilterPass(f, f->F, f->foreground_echo.data);

  float norms[kZelSmdfPartitions];
  float largest = 0.0f;
  f->dominant_partition = ZelMdfPartitionNorms(f->W, partitions, bins, norms, &largest);
  for (int32_t k = 0; k < partitions; ++k)
    f->prop[k] = 1.0f / static_cast<float>(partitions);

  // Must run before the error spectrum is recomputed further down: the error and the rate used
  // here are still those of the previous block.
  ZelMdfGradientStep(f->W, f->X, &f->error_spectrum, f->rate.data, f->prop, partitions, bins);
  for (int32_t k = 0; k < partitions; ++k) {
    if (ZelPartitionConstrainedNow(f->block_count, partitions, k))
      ZelConstrainPartition(f->fft, &f->W[k], f->scratch.data, n);
  }
  // Stays 0 until the normal rate applies, so the 0.2 test below cannot pass during start-up.
  if (f->adapted == 1)
    f->edge_ratio = EdgeRatio(f);

  float see = FilterPass(f, f->W, f->background_echo.data);
  float* e = f->error.data + n;
  const float* near = f->near.data;
  const float sdd = float_dot_product(near, near, n);
  const float sed = float_dot_product(e, near, n);

  // When the background error exceeds 1.5 times the capture energy, h = 0 drops the history and
  // the averages become this block's values. Otherwise each block contributes a tenth.
  const float h = see > 1.5f * sdd ? 0.0f : 0.9f;
  f->error_energy_avg = (1.0f - h) * see + h * f->error_energy_avg;
  f->near_energy_avg = (1.0f - h) * sdd + h * f->near_energy_avg;
  f->fore_energy_avg = (1.0f - h) * foreground_error + h * f->fore_energy_avg;

  float* yb = f->background_echo.data + n;
  const float* yf_time = f->foreground_echo.data + n;
  // The first test holds when the error is almost parallel to the capture, as with all-zero
  // coefficients, where sed, sdd and see are equal. The second needs both the smoothed and the
  // current error to be lower than the capture. A silent capture (sdd = 0) passes neither test nor
  // the one for the other direction, so both sets stay as they are.
  if (sed > 0.99f * sqrtf(sdd * see) ||
      (f->error_energy_avg < 0.5f * f->near_energy_avg && see < sdd && f->near_energy_avg > 0.0f)) {
    // The background does better: it becomes the foreground.
    CopyCoefficients(f->F, f->W, partitions);
    f->fore_energy_avg = f->error_energy_avg;
  } else if (sdd > 0.0f && (std::min(sdd, foreground_error) < std::min(see, sdd) ||
                            (foreground_error < see && f->edge_ratio > 0.2f))) {
    // The foreground does better: the background starts over from it, and
    // the block's error fades from the foreground's echo to the
    // background's.
    CopyCoefficients(f->W, f->F, partitions);
    // Reached when foreground_error is below both see and sdd, for example 80 against 90 and 100.
    // If it is below see but not below sdd, say 120 against 150 and 100, an edge ratio above 0.2
    // is required as well.
    f->error_energy_avg = f->fore_energy_avg;
    const float* w = f->window.data;
    for (int32_t t = 0; t < n; ++t)
      e[t] = near[t] - (w[n + t] * yf_time[t] + w[t] * yb[t]);
    // Has to follow the loop, which still reads the background's echo. From here on yb is the
    // foreground's echo, and the echo spectrum, echo energy and sey are measured on it.
    memcpy(yb, yf_time, sizeof(float) * static_cast<size_t>(n));
  }

  // Undoes the pre-emphasis recursively, carrying the last output sample into the next block. The
  // echo is taken from the raw capture after out_error is written, so capture must not share
  // storage with out_error.
  for (int32_t t = 0; t < n; ++t) {
    out_error[t] = e[t] + kZelLinearFilterPreemphasis * f->error_memory;
    f->error_memory = out_error[t];
    out_echo[t] = capture[t] - out_error[t];
  }

  // The first half of the echo buffer still holds the wrapped part of the inverse transform.
  // Zeroing both first halves makes the spectra describe the current N samples only.
  memset(f->error.data, 0, sizeof(float) * static_cast<size_t>(n));
  memset(f->background_echo.data, 0, sizeof(float) * static_cast<size_t>(n));
  Forward(f, f->error.data, &f->error_spectrum);
  Forward(f, f->background_echo.data, &f->echo_spectrum);
  float rf[kZelSmdfMaxBlock + 1];
  float yf[kZelSmdfMaxBlock + 1];
  float xf[kZelSmdfMaxBlock + 1];
  for (int32_t i = 0; i < bins; ++i) {
    rf[i] = f->error_spectrum.real[i] * f->error_spectrum.real[i] +
            f->error_spectrum.imag[i] * f->error_spectrum.imag[i];
    yf[i] = f->echo_spectrum.real[i] * f->echo_spectrum.real[i] +
            f->echo_spectrum.imag[i] * f->echo_spectrum.imag[i];
    xf[i] = f->X[0].real[i] * f->X[0].real[i] + f->X[0].imag[i] * f->X[0].imag[i];
  }

  const float sey = float_dot_product(e, yb, n);
  ZelBlockEnergies energies;
  energies.tested_error = foreground_error;
  energies.final_error = see;
  energies.echo = float_dot_product(yb, yb, n);
  energies.near = sdd;
  energies.far = float_dot_product(f->far.data + n, f->far.data + n, n);
  const ZelGuardResult guard = ZelDivergenceGuard(&f->divergence_count, energies, f->fft_size);
  if (guard.abnormal)
    ZelSilenceAbnormalBlock(capture, n, out_error, out_echo);
  // Returns before the power, leak and rate updates, so that the values of the failed block do not
  // enter the freshly reset state.
  if (guard.reset) {
    ZelLinearFilterSmdf_Reset(f);
    return 0;
  }

  // With 25 partitions ss is 0.014. The added 1 makes a steady power x settle at x + 1 / 0.014,
  // about x + 71, so a silent far end still leaves a positive power.
  const float ss = 0.35f / static_cast<float>(partitions);
  float* far_power = f->far_power.data;
  for (int32_t i = 0; i < bins; ++i)
    far_power[i] = (1.0f - ss) * far_power[i] + 1.0f + ss * xf[i];

  // For N = 64 the floor is 100 * 128 = 12800, which keeps near-silent errors from entering the
  // leak and rate calculations as tiny energies.
  const float see_floored = std::max(see, 100.0f * static_cast<float>(f->fft_size));
  const float leak =
      ZelMdfUpdateLeak(&f->leak, f->error_avg.data, f->echo_avg.data, rf, yf, bins, f->spec_average,
                       f->beta0, f->beta_max, energies.echo, see_floored);
  // Block 250 is the first that can switch. By then 249 start-up blocks have added 124.5 to
  // sum_adapt, well above 25, so the leak and the echo energy decide. Once set, adapted stays 1
  // until a reset.
  if (f->block_count <= kStartupBlocks)
    f->adapted = 0;
  else if (f->adapted == 0 && f->sum_adapt > kAdaptedSum && leak > 0.03f && energies.echo > 0.0f)
    f->adapted = 1;

  float* rate = f->rate.data;
  if (f->adapted == 1) {
    const float rer = ZelMdfResidualToError(leak, energies.far, energies.echo, sey, see_floored);
    for (int32_t i = 0; i < bins; ++i) {
      const float r = ZelMdfRateNumerator(leak, yf[i], rf[i], rer);
      // The added 10 and 1 keep the divisor at 10 or more even for an empty bin.
      rate[i] = f->rate_scale * r / ((far_power[i] + 10.0f) * (rf[i] + 1.0f));
    }
  } else {
    // Ignores the error and the leak. With a far end silent for long, the rate approaches 0.5 /
    // (71 + 10), about 0.006.
    for (int32_t i = 0; i < bins; ++i)
      rate[i] = 0.5f / (far_power[i] + 10.0f);
    f->sum_adapt += 0.5f;
  }
  return 0;
}

int32_t ZelLinearFilterSmdf_GetDelay(const ZelLinearFilterSmdf* filter) {
  if (!filter)
    return 0;
  // With 64-sample blocks and partition 5 dominant this gives 320 samples. The partition was
  // chosen before the last block's coefficient update.
  return filter->block * filter->dominant_partition;
}
