// ZelRealDft_Transform: the in-place real DFT of the voice feature extractor
// (the 512-point spectra of its LPC polynomials). The n samples are taken as
// n/2 complex values, transformed by a radix-4 complex FFT and separated into
// the spectrum of the real signal. Separate from ZelFft: it keeps its tables
// in arrays the caller owns and runs in place.
//
//   size_t work[2 + 16] = {0};   // at least 2 + sqrt(n / 2) entries
//   float table[256];            // n / 2 floats
//   ZelRealDft_Transform(512, 1, data, work, table);
//
// Packed result (n floats, unscaled): data[0] = X(0), data[1] = X(n/2),
// data[2k], data[2k + 1] = real and imaginary parts of X(k) for 0 < k < n/2,
// with X(k) = sum x(j) exp(-2 pi i j k / n).
//
// Tables: work[0] and work[1] count the twiddles and cosines |table| holds,
// work[2..] keeps the bit-reversal offsets (rebuilt on every call); |table|
// holds the n/4 twiddle floats as (cos, sin) pairs of the first quadrant in
// bit-reversed pair order, then the n/4 cosine floats. Zeroed work arrays
// make the next call build them (the results do not depend on whether they
// were built before). The complex stages run a first radix-4 stage, middle
// ones, and a last stage that is radix-2 when n/2 is an odd power of two.
//
// Threads: reentrant; the arrays belong to one caller.
// Errors: none reported. n must be a power of two of at least 4 and
// |direction| 1 (forward, the only direction the library uses); anything
// else, or a null array, leaves the data untouched.
#ifndef SRC_COMMON_ZEL_REAL_DFT_H_
#define SRC_COMMON_ZEL_REAL_DFT_H_

#include <stddef.h>

void ZelRealDft_Transform(int n, int direction, float* data, size_t* work, float* table);

#endif  // SRC_COMMON_ZEL_REAL_DFT_H_
