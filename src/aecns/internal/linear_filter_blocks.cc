/*
 * Supplies the block-level pieces of the adaptive echo filters: zeroed storage, emphasis, the
 * coefficient constraint and divergence scoring. The emphasis pair carries one sample from block
 * to block, so blocks must be passed in time order. The guard only scores a block and reports.
 * Silencing the output and resetting the filter are left to its caller.
 */
#include "src/aecns/internal/linear_filter_blocks.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/zel_fft.h"

float* ZelAlignedFloats(int32_t count) {
  if (count < 1)
    return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t bytes = (static_cast<size_t>(count) * sizeof(float) + 31) & ~static_cast<size_t>(31);
  // For example, 9 floats take 36 bytes, rounded up to 64.
  float* data = static_cast<float*>(aligned_alloc(32, bytes));
  if (data)
    memset(data, 0, bytes);
  return data;
}

// Overwrites the fields without freeing what they held, so release a used buffer first. A capacity
// below 1 also answers false.
bool ZelRealBuffer_Allocate(ZelRealBuffer* buffer, int32_t capacity) {
  buffer->data = ZelAlignedFloats(capacity);
  buffer->capacity = buffer->data ? capacity : 0;
  buffer->owned = buffer->data != nullptr;
  return buffer->data != nullptr;
}

void ZelRealBuffer_Release(ZelRealBuffer* buffer) {
  if (buffer->owned)
    free(buffer->data);
  buffer->data = nullptr;
  buffer->capacity = 0;
  buffer->owned = false;
}

void ZelRealBuffer_Clear(ZelRealBuffer* buffer) {
  if (buffer->data)
    memset(buffer->data, 0, sizeof(float) * static_cast<size_t>(buffer->capacity));
}

bool ZelOwnedSpectrum_Allocate(ZelSpectrumView* spectrum, int32_t capacity) {
  spectrum->real = ZelAlignedFloats(capacity);
  spectrum->imag = ZelAlignedFloats(capacity);
  // Set before the check so that the release below frees the one array that may have been
  // allocated.
  spectrum->owns_arrays = true;
  spectrum->bins = capacity;
  if (spectrum->real && spectrum->imag)
    return true;
  ZelOwnedSpectrum_Release(spectrum);
  return false;
}

void ZelOwnedSpectrum_Release(ZelSpectrumView* spectrum) {
  if (spectrum->owns_arrays) {
    free(spectrum->real);
    free(spectrum->imag);
  }
  spectrum->real = nullptr;
  spectrum->imag = nullptr;
  spectrum->bins = 0;
  spectrum->owns_arrays = false;
}

void ZelOwnedSpectrum_Clear(ZelSpectrumView* spectrum) {
  if (!spectrum->real || !spectrum->imag)
    return;
  memset(spectrum->real, 0, sizeof(float) * static_cast<size_t>(spectrum->bins));
  memset(spectrum->imag, 0, sizeof(float) * static_cast<size_t>(spectrum->bins));
}

void ZelPreemphasize(const float* in, float* out, int32_t count, float* memory) {
  float previous = *memory;
  for (int32_t t = 0; t < count; ++t) {
    // Copied before out[t] is written, so that in-place use still subtracts the raw previous
    // input.
    const float sample = in[t];
    out[t] = sample - kZelLinearFilterPreemphasis * previous;
    previous = sample;
  }
  *memory = previous;
}

void ZelDeemphasize(const float* in, float* out, int32_t count, float* memory) {
  float previous = *memory;
  for (int32_t t = 0; t < count; ++t) {
    // Feeds back its own output, undoing the pre-emphasis: from zero memories, 1, 1 becomes 1, 0.1
    // there and 1, 1 again here.
    previous = in[t] + kZelLinearFilterPreemphasis * previous;
    out[t] = previous;
  }
  *memory = previous;
}

void ZelConstrainPartition(ZelFft* fft, ZelSpectrumView* w, float* scratch, int32_t block) {
  ZelTimeView time = {scratch, 2 * block};
  ZelFft_InverseView(fft, w, &time);
  // Multiplying spectra convolves circularly over 2 * block samples; taps left in the second half
  // would wrap around into the output.
  memset(scratch + block, 0, sizeof(float) * static_cast<size_t>(block));
  ZelFft_ForwardView(fft, &time, w);
}

bool ZelPartitionConstrainedNow(int32_t block_count, int32_t partitions, int32_t k) {
  // Answering here also keeps a single-partition filter from reaching the modulo by zero below.
  if (k == 0)
    return true;
  // With 5 partitions, block 6 gives 6 % 4 = 2 and picks k = 3; each later partition gets its turn
  // once in 4 blocks.
  return block_count % (partitions - 1) == k - 1;
}

ZelGuardResult ZelDivergenceGuard(int32_t* divergence_count,
                                  const ZelBlockEnergies& energies,
                                  int32_t fft_size) {
  const float limit = 1e11f * static_cast<float>(fft_size);
  const float tested = energies.tested_error;
  // An infinity counts like a NaN: an infinite capture makes both sides of
  // the 6 * Sdd comparison infinite, which would let the block pass as normal
  // and feed infinities into the adaptation.
  const bool not_finite = !isfinite(tested) || !isfinite(energies.final_error) ||
                          !isfinite(energies.echo) || !isfinite(energies.near) ||
                          !isfinite(energies.far);
  const bool negative = energies.echo < 0.0f || energies.far < 0.0f || energies.final_error < 0.0f;
  // Size alone is not enough: a loud block passes while the tested error stays in proportion to
  // the capture energy.
  const bool huge = (tested >= limit || energies.echo >= limit || energies.far >= limit) &&
                    tested > 6.0f * energies.near + 6.0f;
  ZelGuardResult result = {false, false};
  if (not_finite || negative || huge) {
    result.abnormal = true;
    *divergence_count += kZelDivergenceResetScore;
  } else if (tested > 100.0f * energies.near + 100.0f) {
    *divergence_count += 1;
  } else {
    *divergence_count = 0;
    return result;
  }
  // Mild excess must last 50 blocks in a row: at near = 1, a tested error of 250 scores 1, while
  // 199 clears the score. The score is not cleared on a reset, so if it is left at 50, another
  // scoring block resets again.
  result.reset = *divergence_count >= kZelDivergenceResetScore;
  return result;
}

void ZelSilenceAbnormalBlock(const float* capture,
                             int32_t count,
                             float* out_error,
                             float* out_echo) {
  for (int32_t t = 0; t < count; ++t) {
    // Written before capture[t] is read, so |out_error| must not be the capture array.
    out_error[t] = 0.0f;
    out_echo[t] = isfinite(capture[t]) ? capture[t] : 0.0f;
  }
}
