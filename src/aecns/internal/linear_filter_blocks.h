// Block machinery shared by the three adaptive linear echo filters
// (ZelLinearFilterAmdf, ZelLinearFilterMdf, ZelLinearFilterSmdf): aligned
// buffers, pre-/de-emphasis, the gradient constraint and its schedule, and
// the divergence guard. Private to src/aecns/.
//
// Departures from the documented behaviour (the guard of all three filters):
// - Infinite energies. Described: a block is abnormal when an energy is
//   negative or NaN, or when an energy reaches the runaway bound and the
//   tested error energy also exceeds 6 Sdd + 6. Here an infinite energy
//   (Sdd and the tested one included) is abnormal too. Why: an infinite
//   capture makes both sides of the 6 Sdd test infinite, so the block
//   passed as normal and infinities reached the coefficients, with
//   non-finite outputs for one more block.
// - The abnormal block's echo output. Described: only the error output is
//   set to zeros; the echo output stays as computed. Here the echo output
//   becomes the capture block, its non-finite samples as 0. Why: the
//   post-processor kept a NaN echo estimate in its history for several
//   frames, and the MDF filters' echo output is the capture minus the
//   error output on every other block.
#ifndef SRC_AECNS_INTERNAL_LINEAR_FILTER_BLOCKS_H_
#define SRC_AECNS_INTERNAL_LINEAR_FILTER_BLOCKS_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

struct ZelFft;

// Pre-emphasis coefficient of every filter: s'(t) = s(t) - 0.9 s(t - 1).
constexpr float kZelLinearFilterPreemphasis = 0.9f;
// Score at which the divergence guard resets a filter; an abnormal block
// adds all of it at once.
constexpr int32_t kZelDivergenceResetScore = 50;

// A real buffer owned by a filter: 32-byte aligned, zero-filled.
struct ZelRealBuffer {
  float* data;
  int32_t capacity;
  bool owned;
};

// False when memory runs out (the buffer is then empty).
bool ZelRealBuffer_Allocate(ZelRealBuffer* buffer, int32_t capacity);
void ZelRealBuffer_Release(ZelRealBuffer* buffer);
void ZelRealBuffer_Clear(ZelRealBuffer* buffer);

// A spectrum of |capacity| bins with its own aligned, zeroed arrays.
bool ZelOwnedSpectrum_Allocate(ZelSpectrumView* spectrum, int32_t capacity);
void ZelOwnedSpectrum_Release(ZelSpectrumView* spectrum);
void ZelOwnedSpectrum_Clear(ZelSpectrumView* spectrum);

// A 32-byte aligned, zeroed array of |count| floats (release with free());
// null when memory runs out.
float* ZelAlignedFloats(int32_t count);

// out[t] = in[t] - 0.9 * previous input; |memory| carries the last input
// sample from block to block. |out| may be |in|.
void ZelPreemphasize(const float* in, float* out, int32_t count, float* memory);
// out[t] = in[t] + 0.9 * previous output; |memory| carries the last output.
void ZelDeemphasize(const float* in, float* out, int32_t count, float* memory);

// Forces the coefficients |w| to a causal block of |block| taps: inverse
// transform into |scratch| (2 * block samples), zero its second half and
// transform back.
void ZelConstrainPartition(ZelFft* fft, ZelSpectrumView* w, float* scratch, int32_t block);

// Whether partition |k| is constrained in the block numbered |block_count|
// (counted from 1): partition 0 always, partition k >= 1 when
// block_count mod (partitions - 1) = k - 1.
bool ZelPartitionConstrainedNow(int32_t block_count, int32_t partitions, int32_t k);

// Energies of one block in the pre-emphasised domain.
struct ZelBlockEnergies {
  float tested_error;  // the error energy the variant tests for divergence
  float final_error;   // See of the block's final error
  float echo;          // Syy
  float near;          // Sdd
  float far;           // Sxx
};

// Updates |divergence_count| for one block. A block is abnormal when an
// energy is negative or not finite, or when the tested error, Syy or Sxx
// reaches 1e11 * fft_size while the tested error also exceeds
// 6 * Sdd + 6; it scores 50. A normal block whose tested error exceeds
// 100 * Sdd + 100 scores 1, any other clears the score. |abnormal|: the
// caller silences this block's output; |reset|: the score reached 50 and the
// caller resets the filter.
struct ZelGuardResult {
  bool abnormal;
  bool reset;
};
ZelGuardResult ZelDivergenceGuard(int32_t* divergence_count,
                                  const ZelBlockEnergies& energies,
                                  int32_t fft_size);

// What an abnormal block hands back: a silent error and, as the echo
// estimate, the capture itself with non-finite samples replaced by 0 (so the
// echo still equals capture minus error for finite input).
void ZelSilenceAbnormalBlock(const float* capture,
                             int32_t count,
                             float* out_error,
                             float* out_echo);

#endif  // SRC_AECNS_INTERNAL_LINEAR_FILTER_BLOCKS_H_
