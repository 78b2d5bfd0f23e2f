#include "src/common/x86/decimator_avx.h"

#include <immintrin.h>
#include <math.h>

namespace zel_decimator {
namespace avx {
namespace {

inline __m256 Join(const float* low, const float* high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

// The final sum of one four-lane accumulator: (l0 + l2) + (l1 + l3).
inline float Finish(__m128 sum) {
  const __m128 pairs = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 0x55)));
}

// Half up, saturating: floor(0.5 + x) in double precision within range.
inline int16_t Round(float x) {
  if (x < -32767.5f)
    return -32768;
  if (x > 32766.5f)
    return 32767;
  return static_cast<int16_t>(floor(0.5 + static_cast<double>(x)));
}

}  // namespace

void Decimate(const float* signal,
              const float* filter,
              int32_t taps,
              int32_t factor,
              int32_t count,
              int16_t* out) {
  int32_t n = 0;
  // Four outputs at a time: two accumulators of two outputs each, so that
  // the additions of one wait less on the last.
  for (; n + 4 <= count; n += 4) {
    const float* x0 = signal + factor * n;
    const float* x1 = x0 + factor;
    const float* x2 = x1 + factor;
    const float* x3 = x2 + factor;
    __m256 sum01 = _mm256_setzero_ps();
    __m256 sum23 = _mm256_setzero_ps();
    for (int32_t i = 0; i < taps; i += 8) {
      const __m256 low = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(filter + i));
      const __m256 high = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(filter + i + 4));
      sum01 = _mm256_add_ps(sum01, _mm256_mul_ps(Join(x0 + i, x1 + i), low));
      sum23 = _mm256_add_ps(sum23, _mm256_mul_ps(Join(x2 + i, x3 + i), low));
      sum01 = _mm256_add_ps(sum01, _mm256_mul_ps(Join(x0 + i + 4, x1 + i + 4), high));
      sum23 = _mm256_add_ps(sum23, _mm256_mul_ps(Join(x2 + i + 4, x3 + i + 4), high));
    }
    out[n] = Round(Finish(_mm256_castps256_ps128(sum01)));
    out[n + 1] = Round(Finish(_mm256_extractf128_ps(sum01, 1)));
    out[n + 2] = Round(Finish(_mm256_castps256_ps128(sum23)));
    out[n + 3] = Round(Finish(_mm256_extractf128_ps(sum23, 1)));
  }
  for (; n < count; ++n) {
    const float* x = signal + factor * n;
    __m128 sum = _mm_setzero_ps();
    for (int32_t i = 0; i < taps; i += 8) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(filter + i)));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_loadu_ps(filter + i + 4)));
    }
    out[n] = Round(Finish(sum));
  }
}

}  // namespace avx
}  // namespace zel_decimator
