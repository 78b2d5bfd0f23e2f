#include "src/common/x86/decimator_avx.h"

#include <immintrin.h>
#include <math.h>

namespace zel_decimator {
namespace avx {
namespace {

// Outputs per block of the phase-split path: two vectors.
constexpr int32_t kBlock = 16;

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

// Round() of four sums: below -32767.5 the floor is at most -32768, above
// 32766.5 at least 32767, so clamping after the floor gives the same limits.
inline __m128i RoundFour(__m128 sums) {
  const __m256d floored =
      _mm256_floor_pd(_mm256_add_pd(_mm256_cvtps_pd(sums), _mm256_set1_pd(0.5)));
  const __m256d clamped =
      _mm256_min_pd(_mm256_max_pd(floored, _mm256_set1_pd(-32768.0)), _mm256_set1_pd(32767.0));
  return _mm256_cvttpd_epi32(clamped);
}

inline void RoundAndStore(__m256 sums, int16_t* out) {
  const __m128i low = RoundFour(_mm256_castps256_ps128(sums));
  const __m128i high = RoundFour(_mm256_extractf128_ps(sums, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(low, high));
}

constexpr int32_t RoundUpToEight(int64_t value) {
  return static_cast<int32_t>((value + 7) / 8 * 8);
}

// Entries of each phase's row: output n reads row (j mod factor) at
// n + j / factor for tap j.
int32_t PhaseStride(int32_t taps, int32_t factor, int32_t count) {
  return RoundUpToEight(static_cast<int64_t>(count) + (taps - 1) / factor);
}

// The outputs 16 at a time with the signal split by phase: row p holds
// signal[factor m + p] at m, so that tap j of sixteen neighbouring outputs
// is one run of sixteen floats of one row. Lane l of output n still sums
// taps l, l + 4, l + 8, ... in that order, as the one-output loop below
// does, and the lanes finish the same way; only the outputs move from
// vector halves into vector lanes. The phases repeat every |kPeriod| taps,
// which the inner loop spells out.
template <int kFactor>
int32_t DecimateByPhase(const float* signal,
                        const float* filter,
                        int32_t taps,
                        int32_t count,
                        float* phases,
                        int16_t* out) {
  constexpr int kPeriod =
      kFactor % 4 == 0 ? kFactor : (kFactor % 2 == 0 ? 2 * kFactor : 4 * kFactor);
  const int32_t blocked = count / kBlock * kBlock;
  if (blocked == 0)
    return 0;
  const int32_t stride = PhaseStride(taps, kFactor, count);
  const int32_t needed = kFactor * (blocked - 1) + taps;
  const int32_t whole_rows = needed / kFactor;
  for (int32_t m = 0; m < whole_rows; ++m) {
    for (int p = 0; p < kFactor; ++p)
      phases[p * stride + m] = signal[kFactor * m + p];
  }
  for (int32_t i = whole_rows * kFactor; i < needed; ++i)
    phases[(i % kFactor) * stride + i / kFactor] = signal[i];

  for (int32_t n = 0; n < blocked; n += kBlock) {
    __m256 sums[4][2];
    for (int l = 0; l < 4; ++l) {
      sums[l][0] = _mm256_setzero_ps();
      sums[l][1] = _mm256_setzero_ps();
    }
    // rows[p]: phase p's row from where tap j of output n reads.
    const float* rows[kFactor];
    for (int p = 0; p < kFactor; ++p)
      rows[p] = phases + p * stride + n;
    int32_t j = 0;
    for (; j + kPeriod <= taps; j += kPeriod) {
#pragma GCC unroll 16
      for (int t = 0; t < kPeriod; ++t) {
        const float* run = rows[t % kFactor] + t / kFactor;
        const __m256 tap = _mm256_broadcast_ss(filter + j + t);
        sums[t % 4][0] = _mm256_add_ps(sums[t % 4][0], _mm256_mul_ps(_mm256_loadu_ps(run), tap));
        sums[t % 4][1] =
            _mm256_add_ps(sums[t % 4][1], _mm256_mul_ps(_mm256_loadu_ps(run + 8), tap));
      }
      for (int p = 0; p < kFactor; ++p)
        rows[p] += kPeriod / kFactor;
    }
    // |taps| is a multiple of 8, so a tail of less than a period is whole
    // groups of four, lane l again tap l of its group.
    for (; j < taps; j += 4) {
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) {
        const float* run = phases + ((j + l) % kFactor) * stride + n + (j + l) / kFactor;
        const __m256 tap = _mm256_broadcast_ss(filter + j + l);
        sums[l][0] = _mm256_add_ps(sums[l][0], _mm256_mul_ps(_mm256_loadu_ps(run), tap));
        sums[l][1] = _mm256_add_ps(sums[l][1], _mm256_mul_ps(_mm256_loadu_ps(run + 8), tap));
      }
    }
    for (int half = 0; half < 2; ++half) {
      const __m256 total = _mm256_add_ps(_mm256_add_ps(sums[0][half], sums[2][half]),
                                         _mm256_add_ps(sums[1][half], sums[3][half]));
      RoundAndStore(total, out + n + 8 * half);
    }
  }
  return blocked;
}

}  // namespace

int64_t PhaseScratchFloats(int32_t taps, int32_t factor, int32_t count) {
  if (count < kBlock)
    return 0;
  return static_cast<int64_t>(factor) * PhaseStride(taps, factor, count);
}

void Decimate(const float* signal,
              const float* filter,
              int32_t taps,
              int32_t factor,
              int32_t count,
              float* phases,
              int16_t* out) {
  int32_t n = 0;
  switch (factor) {
    case 2:
      n = DecimateByPhase<2>(signal, filter, taps, count, phases, out);
      break;
    case 3:
      n = DecimateByPhase<3>(signal, filter, taps, count, phases, out);
      break;
    case 4:
      n = DecimateByPhase<4>(signal, filter, taps, count, phases, out);
      break;
    case 6:
      n = DecimateByPhase<6>(signal, filter, taps, count, phases, out);
      break;
    default:
      break;
  }
  // Four outputs at a time: two accumulators of two outputs each (one per
  // 128-bit half), so that the additions of one wait less on the last.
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
