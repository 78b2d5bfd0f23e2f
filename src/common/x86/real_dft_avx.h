// The radix-4 stages of the voice feature extractor's real DFT
// (zel_real_dft.cc) on AVX: four butterflies of a group side by side,
// complex values kept interleaved, each value through the operations of the
// baseline's butterfly (sums and differences, then the twiddle products; a
// sum of two products with its terms swapped, which is the same float).
// Compiled with -mavx; call it only when the processor has AVX. Private to
// the DSP library.
#ifndef SRC_COMMON_X86_REAL_DFT_AVX_H_
#define SRC_COMMON_X86_REAL_DFT_AVX_H_

namespace zel_real_dft {
namespace avx {

// One group of four quarters of |m| interleaved complex values each (|m| a
// multiple of 4) starting at |p|: A, B, C, D become A + B + (C + D),
// w1 (A - B + i (C - D)), w2 (A + B - (C + D)) and w3 (A - B - i (C - D)).
// |w| holds w1, w2, w3 as (re, im) pairs; null means all three are 1 and
// nothing is multiplied.
void RadixFourGroup(float* p, int m, const float* w);

}  // namespace avx
}  // namespace zel_real_dft

#endif  // SRC_COMMON_X86_REAL_DFT_AVX_H_
