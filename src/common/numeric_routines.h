// Numeric routines that the delay estimators, the linear echo filter, the
// noise estimator, the gain controllers and the AI filters share.
//
// All work on float arrays of n elements and do nothing for n <= 0. Results
// equal the scalar definitions below, taken bin after bin, also when the
// arrays overlap. They allocate nothing and are reentrant.
#ifndef SRC_COMMON_NUMERIC_ROUTINES_H_
#define SRC_COMMON_NUMERIC_ROUTINES_H_

#include <stdint.h>
#include <string.h>

// accumulator[i] += a[i] * b[i].
void ZelVectorMac(float* accumulator, const float* a, const float* b, int n);

// out = A * conj(B) per bin:
//   out.re = A.re B.re + A.im B.im, out.im = A.im B.re - A.re B.im.
void ZelCrossSpectrum(float* out_re,
                      float* out_im,
                      const float* a_re,
                      const float* a_im,
                      const float* b_re,
                      const float* b_im,
                      int n);

// out = x * A + (1 - x) * B for both parts.
void ZelSmoothSpectrum(float* out_re,
                       float* out_im,
                       const float* a_re,
                       const float* a_im,
                       const float* b_re,
                       const float* b_im,
                       int n,
                       float x);

// Index of the largest of values[from..count-1], the first of equal maxima;
// |from| itself when the range is empty.
int ZelArgMax(const float* values, int from, int count);
// First smallest and first largest of values[from..count-1]; both |from|
// when the range is empty.
void ZelArgMinMax(int* min_index, int* max_index, const float* values, int from, int count);

// e^x in single precision from a degree-7 polynomial and the exponent field:
// +infinity when 1.442695 x truncates above 127, 0 below -125. A NaN stays
// NaN.
float fast_expf(float x);
// log10(x) for positive x in single precision, from the exponent field and a
// polynomial of the mantissa (1.0 gives 0 within rounding). Zero, negative
// and non-finite arguments give no meaningful value. Inline, so that loops
// over arrays of levels vectorise.
inline float fast_log10f(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof(bits));
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127;
  const uint32_t mantissa_bits = (bits & 0x007fffffu) | 0x3f800000u;
  float m;
  memcpy(&m, &mantissa_bits, sizeof(m));
  const float m2 = m * m;
  return 0.30103f * static_cast<float>(exponent) - 0.99697286f + 2.2478702f * m +
         m2 * (1.9910052f * m - 2.4698007f +
               m2 * ((0.006135635f * m - 0.0717687f) * m2 + 0.3665476f * m - 1.0730164f));
}

#endif  // SRC_COMMON_NUMERIC_ROUTINES_H_
