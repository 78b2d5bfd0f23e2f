// The inner loop of the DSP library's whole-number downsampler
// (zel_resampler.cc) on AVX: each output the dot product of |taps| taps
// with the signal from |factor| times its index on, summed as libspeexdsp's
// SSE build sums it (four lanes, taps eight at a time into one accumulator,
// then lanes 0 + 2 and 1 + 3, then their sum); then rounded to 16 bits as
// that library rounds (half up, saturating). Compiled with -mavx; call it
// only when the processor has AVX. Private to the DSP library.
#ifndef SRC_COMMON_X86_DECIMATOR_AVX_H_
#define SRC_COMMON_X86_DECIMATOR_AVX_H_

#include <stdint.h>

namespace zel_decimator {
namespace avx {

// Floats of the |phases| scratch that Decimate needs for |count| outputs.
int64_t PhaseScratchFloats(int32_t taps, int32_t factor, int32_t count);

// out[n] for n < count: signal[factor n .. factor n + taps - 1] against
// filter[0 .. taps - 1]; |taps| a multiple of 8. |phases| is scratch of
// PhaseScratchFloats(taps, factor, count) floats (its contents do not
// matter), 32-byte aligned.
void Decimate(const float* signal,
              const float* filter,
              int32_t taps,
              int32_t factor,
              int32_t count,
              float* phases,
              int16_t* out);

}  // namespace avx
}  // namespace zel_decimator

#endif  // SRC_COMMON_X86_DECIMATOR_AVX_H_
