/*
 * Folds four loaded weight vectors into one scale and one shift per position, then applies that
 * pair to blobs in place. load_param must run first, because load_model sizes its reads by
 * channels and adds eps to each variance. load_model must succeed before forward_in_place, which
 * reads just add_coeff and mul_coeff. With k the reciprocal root of variance + eps, the folding
 * keeps (x − mean)·k·gamma + offset but leaves one multiply and one add at run time.
 */
#include "nn_runtime/layer/batch_norm.h"

#include <emmintrin.h>

#include <cmath>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// Positions along the packed axis, in scalars.
long long line_count(const Mat& m) {
  // A 3-D blob with c 4 and packing 4 has 16 positions. The product is taken in long long, so it
  // cannot overflow int.
  const long long extent = m.dims == 1 ? m.w : m.dims == 2 ? m.h : m.c;
  return extent * m.packing;
}

}  // namespace

BatchNorm::BatchNorm() : channels(0), eps(0.f) {
  single_blob_io = true;
  supports_in_place = true;
}

BatchNorm::~BatchNorm() = default;

int BatchNorm::load_param(const ParamDict& pd) {
  channels = pd.get_int(0, 0);
  eps = pd.get_float(1, 0.f);
  return 0;
}

int BatchNorm::load_model(ModelBin& mb) {
  for (Mat* weights : {&gamma, &mean, &variance, &offset}) {
    *weights = mb.load(channels, 1);
    if (weights->empty())
      return -100;
  }
  add_coeff.create(channels, 4u);
  if (add_coeff.empty())
    return -100;
  mul_coeff.create(channels, 4u);
  if (mul_coeff.empty())
    return -100;

  const float* g = static_cast<const float*>(gamma.data);
  const float* mu = static_cast<const float*>(mean.data);
  const float* var = static_cast<const float*>(variance.data);
  const float* b = static_cast<const float*>(offset.data);
  float* add = static_cast<float*>(add_coeff.data);
  float* mul = static_cast<float*>(mul_coeff.data);
  int i = 0;
  if (channels >= 8) {
    // Four at a time with the hardware estimates, each refined by one
    // Newton–Raphson step: s = 0.5·v·r·(3 − v·r·r) for the root, k =
    // (1 − s·e)·e + e for its reciprocal. Lanes with |v| below the smallest
    // normal float take s = 0 (the estimate of 1/√v is infinite there).
    const __m128 kEps = _mm_set1_ps(eps);
    const __m128 kHalf = _mm_set1_ps(0.5f);
    const __m128 kThree = _mm_set1_ps(3.f);
    const __m128 kOne = _mm_set1_ps(1.f);
    const __m128 kMinNormal = _mm_set1_ps(1.17549435e-38f);
    const __m128 kAbsMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 kFloor = _mm_set1_ps(0.0001f);
    // With 10 channels this loop takes 0 to 7 and the scalar loop below takes 8 and 9, since i
    // carries over. Counts under 8 go wholly to the scalar loop.
    for (; i + 4 <= channels - channels % 4; i += 4) {
      const __m128 v = _mm_add_ps(_mm_loadu_ps(var + i), kEps);
      const __m128 r = _mm_rsqrt_ps(v);
      __m128 s = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(kHalf, v), r),
                            _mm_sub_ps(kThree, _mm_mul_ps(_mm_mul_ps(v, r), r)));
      // The sign is masked off, so a sum of −1 counts as normal and keeps its NaN root, as it does
      // with std::sqrt below.
      const __m128 normal = _mm_cmpge_ps(_mm_and_ps(v, kAbsMask), kMinNormal);
      s = _mm_and_ps(s, normal);
      const __m128 zero = _mm_cmpeq_ps(s, _mm_setzero_ps());
      // Zero lanes get the scalar loop's floor before the reciprocal, whose estimate would
      // otherwise be infinite.
      s = _mm_or_ps(_mm_and_ps(zero, kFloor), _mm_andnot_ps(zero, s));
      const __m128 e = _mm_rcp_ps(s);
      const __m128 k = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(kOne, _mm_mul_ps(s, e)), e), e);
      const __m128 gv = _mm_loadu_ps(g + i);
      _mm_storeu_ps(add + i, _mm_sub_ps(_mm_loadu_ps(b + i),
                                        _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(mu + i), gv), k)));
      _mm_storeu_ps(mul + i, _mm_mul_ps(k, gv));
    }
  }
  for (; i < channels; i++) {
    float s = std::sqrt(var[i] + eps);
    // A zero root (zero variance, no eps) stands for 0.0001, so k = 10000.
    if (s == 0.f)
      s = 0.0001f;
    const float k = 1.f / s;
    // With g 2, mu 3, variance 4, eps 0 and b 1, k is 0.5, add is 1 − 6·0.5 = −2 and mul is 1.
    // Then x = 5 gives 3, the same as (5 − 3)·0.5·2 + 1.
    add[i] = b[i] - (mu[i] * g[i]) * k;
    mul[i] = k * g[i];
  }
  return 0;
}

int BatchNorm::check_blob(const Mat& blob) const {
  // A blob with fewer positions than channels passes, and the last coefficients go unused.
  if (blob.dims >= 1 && blob.dims <= 4 && line_count(blob) > channels) {
    vexa_log(kLogError, "BatchNorm %s: a blob of %lld positions, coefficients for %d", name.c_str(),
             line_count(blob), channels);
    return -1;
  }
  return 0;
}

int BatchNorm::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  if (check_blob(m) != 0)
    return -1;
  const float* add = static_cast<const float*>(add_coeff.data);
  const float* mul = static_cast<const float*>(mul_coeff.data);
  float* data = static_cast<float*>(m.data);
  // The loops count w, h and c without the packing factor, so they expect packing 1.
  switch (m.dims) {
    case 1:
      for (int i = 0; i < m.w; i++)
        data[i] = data[i] * mul[i] + add[i];
      break;
    case 2:
      for (int i = 0; i < m.h; i++) {
        float* row = data + static_cast<size_t>(i) * m.w;
        for (int j = 0; j < m.w; j++)
          row[j] = row[j] * mul[i] + add[i];
      }
      break;
    case 3:
    case 4: {
      const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
      for (int q = 0; q < m.c; q++) {
        float* x = data + q * m.cstep;
        for (size_t j = 0; j < n; j++)
          x[j] = x[j] * mul[q] + add[q];
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
