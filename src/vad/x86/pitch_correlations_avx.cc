/*
 * Computes correlation sums and short filters on doubles, four lags or four outputs per vector.
 * What does not fill a vector is finished by scalar code that adds its terms in the same order,
 * because floating-point sums depend on order. The functions share no state and use unaligned
 * loads, so the arrays need no special alignment.
 */
#include "src/vad/x86/pitch_correlations_avx.h"

#include <immintrin.h>

namespace zel_pitch {
namespace avx {

void Autocorrelation(double* out, const double* x, int32_t length, int32_t order) {
  int32_t i = 0;
  // A block needs lags i to i + 3 to be within order: for order 9 the blocks start at 0 and 4, and
  // lags 8 and 9 fall to the scalar loop.
  for (; i + 3 <= order; i += 4) {
    // Lane l sums x[n] x[n + i + l] while all four products exist; the
    // shorter lags' last terms follow one lane at a time, as in the
    // baseline.
    __m256d sums = _mm256_setzero_pd();
    // The longest lag in the block, i + 3, runs out of samples first. For length 10 and i = 0, the
    // vector loop covers n = 0 to 6, then n = 7 feeds lags 0 to 2, n = 8 lags 0 and 1, and n = 9
    // lag 0 alone. A lag of length or more stays 0.
    const int32_t common = length - i - 3;
    int32_t n = 0;
    for (; n < common; ++n)
      sums = _mm256_add_pd(sums, _mm256_mul_pd(_mm256_set1_pd(x[n]), _mm256_loadu_pd(x + n + i)));
    double s[4];
    _mm256_storeu_pd(s, sums);
    for (; n < length - i - 2; ++n) {
      s[0] += x[n] * x[n + i];
      s[1] += x[n] * x[n + i + 1];
      s[2] += x[n] * x[n + i + 2];
    }
    for (; n < length - i - 1; ++n) {
      s[0] += x[n] * x[n + i];
      s[1] += x[n] * x[n + i + 1];
    }
    for (; n < length - i; ++n)
      s[0] += x[n] * x[n + i];
    for (int l = 0; l < 4; ++l)
      out[i + l] = s[l];
  }
  for (; i <= order; ++i) {
    double sum = 0.0;
    for (int32_t n = 0; n < length - i; ++n)
      sum += x[n] * x[n + i];
    out[i] = sum;
  }
}

void LagFourSums(const double* current,
                 const double* delayed,
                 int count,
                 double* product,
                 double* energy) {
  // Lane 3 - l holds lag l: the load at n - 3 is delayed[n - 3 .. n].
  __m256d products = _mm256_setzero_pd();
  __m256d energies = _mm256_setzero_pd();
  for (int n = 0; n < count; ++n) {
    const __m256d d = _mm256_loadu_pd(delayed + n - 3);
    products = _mm256_add_pd(products, _mm256_mul_pd(_mm256_set1_pd(current[n]), d));
    energies = _mm256_add_pd(energies, _mm256_mul_pd(d, d));
  }
  double p[4], e[4];
  _mm256_storeu_pd(p, products);
  _mm256_storeu_pd(e, energies);
  // Undoes the reversed lanes: at n = 5 the load takes delayed[2] to delayed[5], so lane 3 belongs
  // to lag 0.
  for (int l = 0; l < 4; ++l) {
    product[l] = p[3 - l];
    energy[l] = e[3 - l];
  }
}

// Reads ahead of each output, so signal must hold count + 8 samples; the vector loop reads no
// further than the scalar one.
void TappedRun(const double* taps, const double* signal, int count, double* out) {
  int n = 0;
  for (; n + 4 <= count; n += 4) {
    __m256d sum = _mm256_setzero_pd();
#pragma GCC unroll 9
    for (int t = 0; t < 9; ++t)
      sum = _mm256_add_pd(sum,
                          _mm256_mul_pd(_mm256_set1_pd(taps[t]), _mm256_loadu_pd(signal + n + t)));
    _mm256_storeu_pd(out + n, sum);
  }
  for (; n < count; ++n) {
    double sum = 0.0;
    for (int t = 0; t < 9; ++t)
      sum += taps[t] * signal[n + t];
    out[n] = sum;
  }
}

// Reads back from each output, so line must be valid from line[-4] to line[count - 1]. Those
// values must be final before the call: a vector step loads up to line[n + 3] before it stores
// out[n].
void DampedRun(const double* damper, const double* line, int count, double* out) {
  int n = 0;
  for (; n + 4 <= count; n += 4) {
    __m256d sum = _mm256_setzero_pd();
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j)
      sum = _mm256_add_pd(sum,
                          _mm256_mul_pd(_mm256_set1_pd(damper[j]), _mm256_loadu_pd(line + n - j)));
    _mm256_storeu_pd(out + n, sum);
  }
  for (; n < count; ++n) {
    double sum = 0.0;
    for (int j = 0; j < 5; ++j)
      sum += damper[j] * line[n - j];
    out[n] = sum;
  }
}

}  // namespace avx
}  // namespace zel_pitch
