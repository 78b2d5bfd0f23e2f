/*
 * Splits the input in two along one axis and scales the first half by the sigmoid of the second,
 * so the top has half the length there. forward resolves the axis, sizes the top and then reduces
 * every case to calls of glu_run on contiguous runs: long runs where the halves lie unbroken in
 * memory, single rows when the split is along the width of a 2-D or 3-D blob.
 */
#include "nn_runtime/layer/glu.h"

#include <emmintrin.h>

#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

namespace {

// out[i] = value[i] / (1 + e^−gate[i]) over one contiguous run. Groups of
// four divide through the reciprocal estimate and one Newton step; where
// the divisor or the value is infinite they take the exact quotient, so an
// overflowing gate gives a signed zero there as in the tail.
void glu_run(const float* value, const float* gate, float* out, int n) {
  const __m128 inf = _mm_set1_ps(INFINITY);
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    alignas(16) float u4[4];
    for (int j = 0; j < 4; j++)
      u4[j] = 1.f + expf(-gate[i + j]);
    const __m128 u = _mm_load_ps(u4);
    const __m128 v = _mm_loadu_ps(value + i);
    const __m128 r = _mm_rcp_ps(u);
    const __m128 q0 = _mm_mul_ps(v, r);
    // The step adds the remainder times the estimate: v 8, u 4 and an estimate of 0.2499 give q0
    // 1.9992, remainder 0.0032 and a result near 1.9999997.
    const __m128 refined = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(v, _mm_mul_ps(u, q0)), r), q0);
    // An infinite u has the estimate 0, and infinity times 0 makes the refined value NaN; an
    // infinite v leads to infinity minus infinity.
    const __m128 infinite = _mm_or_ps(_mm_cmpeq_ps(_mm_and_ps(u, abs_mask), inf),
                                      _mm_cmpeq_ps(_mm_and_ps(v, abs_mask), inf));
    const __m128 exact = _mm_div_ps(v, u);
    _mm_storeu_ps(out + i,
                  _mm_or_ps(_mm_and_ps(infinite, exact), _mm_andnot_ps(infinite, refined)));
  }
  for (; i < n; i++)
    out[i] = value[i] / (1.f + expf(-gate[i]));
}

}  // namespace

GLU::GLU() : axis(0) {
  single_blob_io = true;
}

int GLU::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  return 0;
}

int GLU::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const Mat& in = bottom_blob;
  const int dims = in.dims;
  if (dims < 1 || dims > 3)
    return -100;
  // A negative axis counts from the end, so -1 on a 3-D blob is 2; a 1-D blob ignores the
  // parameter.
  const int a = dims == 1 ? 0 : (axis < 0 ? axis + dims : axis);
  if (a < 0 || a >= dims)
    return -100;
  const float* src = static_cast<const float*>(in.data);

  if (dims == 1) {
    // An odd length leaves its last element unused: 5 gives values 0 and 1 and gates 2 and 3.
    const int half = in.w / 2;
    top_blob.create(half, 4u, opt.blob_alloc);
    if (half > 0 && top_blob.empty())
      return -100;
    if (half > 0)
      glu_run(src, src + half, static_cast<float*>(top_blob.data), half);
    return 0;
  }
  if (dims == 2) {
    const int outw = a == 1 ? in.w / 2 : in.w;
    const int outh = a == 0 ? in.h / 2 : in.h;
    top_blob.create(outw, outh, 4u, opt.blob_alloc);
    if (static_cast<long long>(outw) * outh > 0 && top_blob.empty())
      return -100;
    float* out = static_cast<float*>(top_blob.data);
    if (a == 0) {
      const int n = outw * outh;
      if (n > 0)
        glu_run(src, src + n, out, n);
    } else {
      // Rows are in.w apart in the input but outw in the top: at width 6, row 1 takes values 6 to
      // 8 and gates 9 to 11.
      for (int y = 0; y < outh && outw > 0; y++)
        glu_run(src + static_cast<size_t>(y) * in.w, src + static_cast<size_t>(y) * in.w + outw,
                out + static_cast<size_t>(y) * outw, outw);
    }
    return 0;
  }
  const int outw = a == 2 ? in.w / 2 : in.w;
  const int outh = a == 1 ? in.h / 2 : in.h;
  const int outc = a == 0 ? in.c / 2 : in.c;
  top_blob.create(outw, outh, outc, 4u, opt.blob_alloc);
  if (static_cast<long long>(outw) * outh * outc > 0 && top_blob.empty())
    return -100;
  const int plane = outw * outh;
  if (plane <= 0)
    return 0;
  for (int q = 0; q < outc; q++) {
    float* out = static_cast<float*>(top_blob.data) + q * top_blob.cstep;
    const float* chan = src + q * in.cstep;
    if (a == 0) {
      // The gates lie outc channels further on and are reached by cstep, which covers the gap
      // between channels.
      glu_run(chan, src + (q + outc) * in.cstep, out, plane);
    } else if (a == 1) {
      glu_run(chan, chan + plane, out, plane);
    } else {
      for (int y = 0; y < outh; y++)
        glu_run(chan + static_cast<size_t>(y) * in.w, chan + static_cast<size_t>(y) * in.w + outw,
                out + static_cast<size_t>(y) * outw, outw);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
