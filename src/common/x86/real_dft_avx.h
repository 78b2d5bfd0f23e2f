// The radix-4 stages of the voice feature extractor's real DFT
// (zel_real_dft.cc) on AVX: four butterflies side by side, complex values
// kept interleaved, each value through the operations of the baseline's
// butterfly (products, then sums and differences; a sum of two products
// with its terms swapped, which is the same float). Compiled with -mavx;
// call it only when the processor has AVX. Private to the DSP library.
#ifndef SRC_COMMON_X86_REAL_DFT_AVX_H_
#define SRC_COMMON_X86_REAL_DFT_AVX_H_

namespace zel_real_dft {
namespace avx {

// One stage over |h| interleaved complex values in groups of 4 |span|
// (|span| a multiple of 4): in each group the quarters at k, k + span,
// k + 2 span, k + 3 span hold a0, a2, a1, a3; a1, a2, a3 are multiplied by
// w1(k), w2(k), w3(k), and the outputs go back to the quarters in natural
// order: a0 + a2 + (a1 + a3), a0 - a2 + i (a1 - a3), a0 + a2 - (a1 + a3),
// a0 - a2 - i (a1 - a3). |twiddles| holds six rows of 2 |span| floats, each
// value twice in a row: w1's real parts, w1's imaginary parts, then w2's
// and w3's.
void RadixFourStage(float* a, int h, int span, const float* twiddles);

}  // namespace avx
}  // namespace zel_real_dft

#endif  // SRC_COMMON_X86_REAL_DFT_AVX_H_
