#include "src/common/numeric_routines.h"

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <initializer_list>
#include <limits>

#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

uint32_t FloatBits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float BitsToFloat(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

bool ZelCpuHasAvx() {
#if ZEL_DSP_AVX
  static const bool has_avx = __builtin_cpu_supports("avx");
  return has_avx;
#else
  return false;
#endif
}

void ZelVectorMac(float* accumulator, const float* a, const float* b, int n) {
  for (int i = 0; i < n; ++i)
    accumulator[i] += a[i] * b[i];
}

namespace {

// Whether an output shares bins with an input other than at the same bins:
// the vector loops then differ from one bin after another, so such calls
// take the plain loop (no caller makes them).
bool Shifted(const float* out, const float* in, int n) {
  return out != in && out < in + n && in < out + n;
}

bool OverlapsShifted(const float* out_re,
                     const float* out_im,
                     std::initializer_list<const float*> inputs,
                     int n) {
  for (const float* in : inputs) {
    if (Shifted(out_re, in, n) || Shifted(out_im, in, n))
      return true;
  }
  return Shifted(out_re, out_im, n);
}

}  // namespace

void ZelCrossSpectrum(float* out_re,
                      float* out_im,
                      const float* a_re,
                      const float* a_im,
                      const float* b_re,
                      const float* b_im,
                      int n) {
  // |out| may be |A| or |B|: the loops load the inputs over a vector's
  // bins before storing the outputs over them.
  if (OverlapsShifted(out_re, out_im, {a_re, a_im, b_re, b_im}, n)) {
    for (int i = 0; i < n; ++i) {
      const float re = a_re[i] * b_re[i] + a_im[i] * b_im[i];
      const float im = a_im[i] * b_re[i] - a_re[i] * b_im[i];
      out_re[i] = re;
      out_im[i] = im;
    }
    return;
  }
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::CrossSpectrum(out_re, out_im, a_re, a_im, b_re, b_im, n);
    return;
  }
#endif
  zel_vector_loops::CrossSpectrum<zel_vector_loops::Baseline>(out_re, out_im, a_re, a_im, b_re,
                                                              b_im, n);
}

void ZelSmoothSpectrum(float* out_re,
                       float* out_im,
                       const float* a_re,
                       const float* a_im,
                       const float* b_re,
                       const float* b_im,
                       int n,
                       float x) {
  if (OverlapsShifted(out_re, out_im, {a_re, a_im, b_re, b_im}, n)) {
    const float y = 1.0f - x;
    for (int i = 0; i < n; ++i) {
      const float re = x * a_re[i] + y * b_re[i];
      const float im = x * a_im[i] + y * b_im[i];
      out_re[i] = re;
      out_im[i] = im;
    }
    return;
  }
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::SmoothSpectrum(out_re, out_im, a_re, a_im, b_re, b_im, n, x);
    return;
  }
#endif
  zel_vector_loops::SmoothSpectrum<zel_vector_loops::Baseline>(out_re, out_im, a_re, a_im, b_re,
                                                               b_im, n, x);
}

namespace {

// The extreme value of values[from..count-1] under |better|, counting from
// values[from]: a value replaces the running one only when |better| says so,
// so a NaN never does. Eight running values instead of one let the
// comparisons run side by side instead of each waiting for the last; on x86
// they are two SSE registers (maxps and minps replace a running value
// exactly when the new one compares greater or less, as |better| does).
template <bool kLargest>
float ExtremeValue(const float* values, int from, int count) {
  const auto better = [](float value, float best) {
    return kLargest ? value > best : value < best;
  };
  constexpr int kLanes = 8;
  alignas(16) float lanes[kLanes];
  int i = from + 1;
#if defined(__SSE2__)
  __m128 low = _mm_set1_ps(values[from]);
  __m128 high = low;
  for (; i + kLanes <= count; i += kLanes) {
    const __m128 a = _mm_loadu_ps(values + i);
    const __m128 b = _mm_loadu_ps(values + i + 4);
    low = kLargest ? _mm_max_ps(a, low) : _mm_min_ps(a, low);
    high = kLargest ? _mm_max_ps(b, high) : _mm_min_ps(b, high);
  }
  _mm_store_ps(lanes, low);
  _mm_store_ps(lanes + 4, high);
#else
  for (float& lane : lanes)
    lane = values[from];
  for (; i + kLanes <= count; i += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane)
      lanes[lane] = better(values[i + lane], lanes[lane]) ? values[i + lane] : lanes[lane];
  }
#endif
  float extreme = lanes[0];
  for (int lane = 1; lane < kLanes; ++lane)
    extreme = better(lanes[lane], extreme) ? lanes[lane] : extreme;
  for (; i < count; ++i)
    extreme = better(values[i], extreme) ? values[i] : extreme;
  return extreme;
}

// First index in [from, count) holding |value| (equal as floats, so either
// zero matches the other), |from| when none does.
int FirstIndexOf(const float* values, int from, int count, float value) {
  int i = from;
#if defined(__SSE2__)
  const __m128 wanted = _mm_set1_ps(value);
  for (; i + 4 <= count; i += 4) {
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + i), wanted));
    if (hits != 0)
      return i + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; i < count; ++i) {
    if (values[i] == value)
      return i;
  }
  return from;
}

}  // namespace

// These answer what a single scan keeping the first strictly better entry
// answers: the extreme value is found first, then its first position. A NaN
// at |from| is never beaten, so it is the answer; NaNs elsewhere never win.
int ZelArgMax(const float* values, int from, int count) {
  if (count - from < 2 || std::isnan(values[from]))
    return from;
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    float smallest, largest;
    zel_vector_loops::avx::MinMax(values, from, count, &smallest, &largest);
    return zel_vector_loops::avx::FirstIndexOf(values, from, count, largest);
  }
#endif
  return FirstIndexOf(values, from, count, ExtremeValue<true>(values, from, count));
}

void ZelArgMinMax(int* min_index, int* max_index, const float* values, int from, int count) {
  if (count - from < 2 || std::isnan(values[from])) {
    *min_index = from;
    *max_index = from;
    return;
  }
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    float smallest, largest;
    zel_vector_loops::avx::MinMax(values, from, count, &smallest, &largest);
    *min_index = zel_vector_loops::avx::FirstIndexOf(values, from, count, smallest);
    *max_index = zel_vector_loops::avx::FirstIndexOf(values, from, count, largest);
    return;
  }
#endif
  const float smallest = ExtremeValue<false>(values, from, count);
  const float largest = ExtremeValue<true>(values, from, count);
  *min_index = FirstIndexOf(values, from, count, smallest);
  *max_index = FirstIndexOf(values, from, count, largest);
}

float fast_expf(float x) {
  const float scaled = 1.442695f * x;
  if (std::isnan(scaled))
    return x;
  // Decided on the float before the integer conversion, which would
  // overflow for large arguments: trunc(scaled) > 127 and < -125.
  if (scaled >= 128.0f)
    return std::numeric_limits<float>::infinity();
  if (scaled <= -126.0f)
    return 0.0f;
  const int k = static_cast<int>(scaled);
  const float r = x - static_cast<float>(k) * 0.6931472f;
  const float r2 = r * r;
  const float p =
      1.0f + 1.0000001f * r +
      r2 * (0.5000006f + 0.1666657f * r +
            r2 * (0.04165989f + 0.008336937f * r + r2 * (0.0014122663f + 0.00019578093f * r)));
  // Multiply by 2^k through the exponent field; p lies in (0.5, 2) and k in
  // [-125, 127], so the result stays a normal float.
  const int32_t exponent_step = static_cast<int32_t>(static_cast<uint32_t>(k) << 23);
  return BitsToFloat(FloatBits(p) + static_cast<uint32_t>(exponent_step));
}
