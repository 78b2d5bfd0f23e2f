/*
 * Runs float-array kernels for spectra and 16-bit sample buffers on 256-bit AVX vectors. Most
 * functions hand their arguments unchanged to a shared template from vector_loops.h, instantiated
 * with the eight-lane Avx type. The format conversions process blocks of eight with intrinsics and
 * pass what remains to the same template, while the two searches finish with scalar loops of their
 * own. Nothing is kept between calls: inputs and results live in the caller's arrays. The
 * processor must support AVX before any of these functions is called.
 */
#include "src/common/x86/vector_loops_avx.h"

#include <immintrin.h>

#include "src/common/internal/vector_loops.h"

namespace zel_vector_loops {
namespace avx {
namespace {

// Type argument that fixes the vector width of the templates. The two members must agree: a
// 32-byte V holds 32 / 4 = 8 floats, which is kLanes.
struct Avx {
  static constexpr int kLanes = 8;
  typedef float V __attribute__((vector_size(32)));
};

// Puts four floats from each address into one vector, the first four in the lower half. The
// addresses need be neither adjacent nor aligned. The cast leaves the upper half undefined until
// the insert fills it.
inline __m256 Join(const float* low, const float* high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

}  // namespace

void MultiplyAccumulate(const ZelSpectrumView* x_partitions,
                        const ZelSpectrumView* h_partitions,
                        int partitions,
                        int bins,
                        float* out_re,
                        float* out_im) {
  // The namespace has to be spelled out here and in the wrappers below: the bare name would find
  // this namespace's own function, which hides the template.
  zel_vector_loops::MultiplyAccumulate<Avx>(x_partitions, h_partitions, partitions, bins, out_re,
                                            out_im);
}

void PartitionStep(float* w_re,
                   float* w_im,
                   const float* x_re,
                   const float* x_im,
                   const float* e_re,
                   const float* e_im,
                   const float* rate,
                   float prop,
                   int bins) {
  zel_vector_loops::PartitionStep<Avx>(w_re, w_im, x_re, x_im, e_re, e_im, rate, prop, bins);
}

void CrossSpectrum(float* out_re,
                   float* out_im,
                   const float* a_re,
                   const float* a_im,
                   const float* b_re,
                   const float* b_im,
                   int n) {
  zel_vector_loops::CrossSpectrum<Avx>(out_re, out_im, a_re, a_im, b_re, b_im, n);
}

void SmoothSpectrum(float* out_re,
                    float* out_im,
                    const float* a_re,
                    const float* a_im,
                    const float* b_re,
                    const float* b_im,
                    int n,
                    float x) {
  zel_vector_loops::SmoothSpectrum<Avx>(out_re, out_im, a_re, a_im, b_re, b_im, n, x);
}

void PhaseTransform(float* out_re,
                    float* out_im,
                    const float* re,
                    const float* im,
                    int n,
                    float floor) {
  zel_vector_loops::PhaseTransform<Avx>(out_re, out_im, re, im, n, floor);
}

void MagnitudesOver(float* values, int n, float divisor) {
  zel_vector_loops::MagnitudesOver<Avx>(values, n, divisor);
}

void Multiply(float* out, const float* a, const float* b, int n) {
  zel_vector_loops::Multiply<Avx>(out, a, b, n);
}

// The compiler's own vectors of these two moves cross the 128-bit halves
// lane by lane; here eight pairs go through two in-half shuffles, with the
// template's arithmetic for the rest.
void DeinterleaveScaled(float* re, float* im, const float* pairs, int n, float scale) {
  const __m256 factor = _mm256_set1_ps(scale);
  int k = 0;
  // Only full blocks of eight run here, so no load or store passes the end. With n = 19 the loop
  // stops at k = 16 and leaves three pairs; with n below 8 it does not run.
  for (; k + 8 <= n; k += 8) {
    const float* p = pairs + 2 * k;
    // (r0 i0 r1 i1 | r4 i4 r5 i5), (r2 i2 r3 i3 | r6 i6 r7 i7).
    const __m256 low = Join(p, p + 8);
    // The shuffles work inside each 128-bit half, so pairs 4 to 7 must already sit in the upper
    // halves. That way the results come out as 0 to 7 in order, with no further permute.
    const __m256 high = Join(p + 4, p + 12);
    _mm256_storeu_ps(re + k,
                     _mm256_mul_ps(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)), factor));
    // Same two vectors, odd positions: selectors 1 and 3 pick the imaginary parts where 0 and 2
    // picked the real ones.
    _mm256_storeu_ps(im + k,
                     _mm256_mul_ps(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)), factor));
  }
  zel_vector_loops::DeinterleaveScaled<Avx>(re + k, im + k, pairs + 2 * k, n - k, scale);
}

void Interleave(float* pairs, const float* re, const float* im, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 r = _mm256_loadu_ps(re + k);
    const __m256 i = _mm256_loadu_ps(im + k);
    // (r0 i0 r1 i1 | r4 i4 r5 i5), (r2 i2 r3 i3 | r6 i6 r7 i7).
    const __m256 low = _mm256_unpacklo_ps(r, i);
    const __m256 high = _mm256_unpackhi_ps(r, i);
    float* p = pairs + 2 * k;
    // 0x20 joins the two lower halves, pairs 0 to 3, and 0x31 below joins the two upper halves,
    // pairs 4 to 7. Storing low and high directly would put pairs 4 and 5 ahead of 2 and 3.
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
  }
  zel_vector_loops::Interleave<Avx>(pairs + 2 * k, re + k, im + k, n - k);
}

// Eight samples a step: minimum and maximum are the template's choices (the
// first operand unless the comparison fails, so a non-number goes to the
// limit and then to 0 by its mask), truncation as the conversion does it,
// and a saturating pack that meets only values already in range.
void FloatToInt16Scaled(int16_t* dst, const float* src, int n, float scale) {
  const __m256 factor = _mm256_set1_ps(scale);
  const __m256 high = _mm256_set1_ps(32767.0f);
  const __m256 low = _mm256_set1_ps(-32768.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 value = _mm256_mul_ps(_mm256_loadu_ps(src + i), factor);
    // Limiting has to come before the conversion: a float too large for 32 bits converts to the
    // most negative integer, which the pack would turn into -32768 even for a positive input. With
    // the limit, a scaled 40000 gives 32767 and -1.9 truncates to -1.
    __m256 limited = _mm256_max_ps(_mm256_min_ps(value, high), low);
    // The test looks at the value before limiting, because by now a non-number has become 32767.
    // It compares unequal to itself, so its mask is zero.
    limited = _mm256_and_ps(limited, _mm256_cmp_ps(value, value, _CMP_EQ_OQ));
    const __m256i whole = _mm256_cvttps_epi32(limited);
    // The pack takes the lower half first, which keeps the samples in source order.
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extractf128_si256(whole, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
  }
  zel_vector_loops::FloatToInt16Scaled<Avx>(dst + i, src + i, n - i, scale);
}

// Eight samples a step, widened in two halves (exact), converted (exact)
// and scaled once each.
void Int16ToFloatScaled(float* dst, const int16_t* src, int n, float scale) {
  const __m256 factor = _mm256_set1_ps(scale);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // The widening instruction reads only the lower four samples, so the unpack first moves the
    // upper four down.
    const __m256i wide =
        _mm256_insertf128_si256(_mm256_castsi128_si256(_mm_cvtepi16_epi32(samples)),
                                _mm_cvtepi16_epi32(_mm_unpackhi_epi64(samples, samples)), 1);
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(wide), factor));
  }
  zel_vector_loops::Int16ToFloatScaled<Avx>(dst + i, src + i, n - i, scale);
}

void SparseFir4(float* out,
                const float* coefficients,
                const float* in,
                int from,
                int length,
                int sparsity,
                int offset) {
  // The 4 is a compile-time argument of the template; length, sparsity and offset stay run-time
  // values.
  zel_vector_loops::SparseFir<Avx, 4>(out, coefficients, in, from, length, sparsity, offset);
}

void AddScaled(float* out, float scale, const float* in, int n) {
  zel_vector_loops::AddScaled<Avx>(out, scale, in, n);
}

void Combine3(float* out,
              float a,
              const float* x,
              float b,
              const float* y,
              float c,
              const float* z,
              int n) {
  zel_vector_loops::Combine3<Avx>(out, a, x, b, y, c, z, n);
}

void CoherenceStep(const CoherenceState& state,
                   const CoherenceInput& in,
                   float far_floor,
                   float tiny,
                   int n,
                   float* coherence_ed,
                   float* coherence_xd) {
  zel_vector_loops::CoherenceStep<Avx>(state, in, far_floor, tiny, n, coherence_ed, coherence_xd);
}

void NoiseSmoothing(float* smoothed,
                    const float* ratio,
                    const float* frequency_smoothed,
                    float alpha,
                    float least_step,
                    int n) {
  zel_vector_loops::NoiseSmoothing<Avx>(smoothed, ratio, frequency_smoothed, alpha, least_step, n);
}

void NoiseUpdate(float* noise_min,
                 float* ratio,
                 float* smoothed_noise,
                 float* output,
                 const float* smoothed,
                 float minimum_floor,
                 float absent_high,
                 float absent_span,
                 float noise_step,
                 float over_estimate,
                 float scale,
                 int n) {
  // Six floats in a row share one type, so a swapped pair would still compile. Their order must
  // follow the template's parameters.
  zel_vector_loops::NoiseUpdate<Avx>(noise_min, ratio, smoothed_noise, output, smoothed,
                                     minimum_floor, absent_high, absent_span, noise_step,
                                     over_estimate, scale, n);
}

void WeightedCrossSpectrum(float* packed,
                           float* smoothed_re,
                           float* smoothed_im,
                           const float* near_packed,
                           const float* far_packed,
                           float length,
                           int used_bins,
                           int bins,
                           float keep,
                           float floor) {
  zel_vector_loops::WeightedCrossSpectrum<Avx>(packed, smoothed_re, smoothed_im, near_packed,
                                               far_packed, length, used_bins, bins, keep, floor);
}

// vmaxps and vminps keep their second operand unless the first compares
// greater (less): a non-number never replaces a running value. Both
// extremes in one pass, sixteen values a step.
void MinMax(const float* values, int from, int count, float* smallest, float* largest) {
  // Every lane starts from values[from], so that element must exist even when the range is
  // otherwise empty; it is then both results. A non-number there stays to the end, since no
  // comparison with it succeeds.
  __m256 min_low = _mm256_set1_ps(values[from]);
  __m256 min_high = min_low;
  __m256 max_low = min_low;
  __m256 max_high = min_low;
  int i = from + 1;
  // |count| is the end index, not a length: from = 3 and count = 20 give one step over indices 4
  // to 19.
  for (; i + 16 <= count; i += 16) {
    const __m256 a = _mm256_loadu_ps(values + i);
    const __m256 b = _mm256_loadu_ps(values + i + 8);
    min_low = _mm256_min_ps(a, min_low);
    min_high = _mm256_min_ps(b, min_high);
    max_low = _mm256_max_ps(a, max_low);
    max_high = _mm256_max_ps(b, max_high);
  }
  alignas(32) float mins[16];
  alignas(32) float maxs[16];
  _mm256_store_ps(mins, min_low);
  _mm256_store_ps(mins + 8, min_high);
  _mm256_store_ps(maxs, max_low);
  _mm256_store_ps(maxs + 8, max_high);
  float low = mins[0];
  float high = maxs[0];
  // Lanes that no step has touched still hold the starting value, so folding all sixteen is right
  // for short ranges too.
  for (int lane = 1; lane < 16; ++lane) {
    low = mins[lane] < low ? mins[lane] : low;
    high = maxs[lane] > high ? maxs[lane] : high;
  }
  for (; i < count; ++i) {
    low = values[i] < low ? values[i] : low;
    high = values[i] > high ? values[i] : high;
  }
  *smallest = low;
  *largest = high;
}

// Finds the lowest index in [from, count) whose value equals |value|. A result of |from| means
// either a match there or no match at all, so the caller must know that the value occurs, as an
// extreme found by MinMax over the same range does. A non-number matches nothing.
int FirstIndexOf(const float* values, int from, int count, float value) {
  const __m256 wanted = _mm256_set1_ps(value);
  int i = from;
  for (; i + 8 <= count; i += 8) {
    // Bit l of the mask is lane l, so the lowest set bit is the earliest match: equal lanes 2 and
    // 5 give 36, whose two trailing zeros lead to i + 2.
    const int hits =
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(values + i), wanted, _CMP_EQ_OQ));
    // Counting trailing zeros is undefined for 0, so the builtin may only run after this test.
    if (hits != 0)
      return i + __builtin_ctz(static_cast<unsigned>(hits));
  }
  for (; i < count; ++i) {
    if (values[i] == value)
      return i;
  }
  return from;
}

}  // namespace avx
}  // namespace zel_vector_loops
