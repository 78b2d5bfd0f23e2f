/*
 * Normalises groups of floats in place to zero mean and unit variance, with optional per-position
 * gain and offset. forward_in_place first lets blobs without a group layout through, then takes
 * the group length from checked_group_length, and that length alone tells it whether a 3-D blob is
 * handled by row or by channel. layer_norm_group does the arithmetic for one group at a time.
 */
#include "nn_runtime/layer/layer_norm.h"

#include <xmmintrin.h>

#include <cstddef>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// 1/√v from the processor's 12-bit estimate and one Newton–Raphson step.
float layer_norm_rsqrt(float v) {
  // The step computes 0.5 * r * (3 - v * r * r). For v = 4 and an estimate of 0.48, t becomes
  // 1.92, then -2.0784, and the result is 0.4988, close to the exact 0.5. A v of 0 gives an
  // infinite estimate and then NaN, so eps has to keep a group of equal values above zero.
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
  float t = v * r;
  t = t * r + -3.f;
  return (r * -0.5f) * t;
}

// Normalises the n values at x in place. A 1-D group divides its sums by n;
// rows and planes multiply them by `inv`, the reciprocal formed once per call.
void layer_norm_group(float* x,
                      int n,
                      float inv,
                      bool divide,
                      float eps,
                      const float* gamma,
                      const float* beta) {
  if (n <= 0)
    return;
  float sum = 0.f;
  for (int i = 0; i < n; i++)
    sum += x[i];
  // Dividing and multiplying by the reciprocal can differ in the last bit, so the two forms are
  // not interchangeable if results must stay identical.
  const float mean = divide ? sum / static_cast<float>(n) : sum * inv;
  float sq = 0.f;
  for (int i = 0; i < n; i++) {
    const float d = x[i] - mean;
    sq += d * d;
  }
  const float var = divide ? sq / static_cast<float>(n) : sq * inv;
  const float a = layer_norm_rsqrt(var + eps);
  // Folds the subtraction of the mean into one offset: (x - mean) * a equals x * a + b. For the
  // values 1 and 3, mean 2 and variance 1 give a near 1 and b near -2, hence about -1 and 1.
  const float b = -mean * a;
  // gamma and beta come as a pair, both set or both null, so testing one is enough.
  if (gamma) {
    for (int i = 0; i < n; i++)
      x[i] = (x[i] * a + b) * gamma[i] + beta[i];
  } else {
    for (int i = 0; i < n; i++)
      x[i] = x[i] * a + b;
  }
}

}  // namespace

LayerNorm::LayerNorm() : norm_size(0), eps(0.001f), affine(1) {
  single_blob_io = true;
  supports_in_place = true;
}

LayerNorm::~LayerNorm() = default;

int LayerNorm::load_param(const ParamDict& pd) {
  norm_size = pd.get_int(0, 0);
  eps = pd.get_float(1, 0.001f);
  affine = pd.get_int(2, 1);
  return 0;
}

int LayerNorm::load_model(ModelBin& mb) {
  // Without affine the model holds no weights for this layer, and nothing may be read from it.
  if (!affine)
    return 0;
  gamma = mb.load(norm_size, 1);
  if (gamma.empty())
    return -100;
  beta = mb.load(norm_size, 1);
  if (beta.empty())
    return -100;
  return 0;
}

bool LayerNorm::leaves_unchanged(const Mat& blob) const {
  return blob.dims < 1 || blob.dims > 3 || blob.total() == 0;
}

int LayerNorm::checked_group_length(const Mat& blob) const {
  int length = 0;
  switch (blob.dims) {
    case 1:
      // The lanes of a packed 1-D blob all belong to its single group.
      length = blob.w * blob.packing;
      break;
    case 2:
      length = blob.w;
      break;
    case 3:
      // With w = 4 and h = 3, a norm_size of 4 gives groups of 4, and other values give 12.
      length = norm_size == blob.w ? blob.w : blob.w * blob.h;
      break;
    default:
      vexa_log(kLogError, "LayerNorm takes blobs of 1 to 3 dims, got %d", blob.dims);
      return 0;
  }
  // A group shorter than norm_size passes and uses the first weights only. The totals also catch
  // weights that were never loaded.
  if (affine && (length > norm_size || gamma.total() < static_cast<size_t>(length) ||
                 beta.total() < static_cast<size_t>(length))) {
    vexa_log(kLogError, "LayerNorm group of %d values is longer than norm_size %d", length,
             norm_size);
    return 0;
  }
  // Zero is reserved for failure, so a valid result is at least 1.
  return length < 1 ? 1 : length;
}

int LayerNorm::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  // Must come before checked_group_length, which reports other dims as an error.
  if (leaves_unchanged(m))
    return 0;
  const int n = checked_group_length(m);
  if (n == 0)
    return -1;
  const float* g = affine ? static_cast<const float*>(gamma.data) : nullptr;
  const float* b = affine ? static_cast<const float*>(beta.data) : nullptr;
  float* data = static_cast<float*>(m.data);
  const float inv = 1.f / static_cast<float>(n);
  if (m.dims == 1) {
    layer_norm_group(data, n, inv, true, eps, g, b);
  } else if (m.dims == 2) {
    for (int i = 0; i < m.h; i++)
      layer_norm_group(data + static_cast<size_t>(i) * m.w, n, inv, false, eps, g, b);
  } else {
    for (int q = 0; q < m.c; q++) {
      float* channel = data + q * m.cstep;
      // Also true for a channel of height 1, where the row and the channel are the same values.
      if (n == m.w) {
        for (int i = 0; i < m.h; i++)
          layer_norm_group(channel + static_cast<size_t>(i) * m.w, n, inv, false, eps, g, b);
      } else {
        // The rows of a channel are contiguous, so its first w * h values form one group; padding
        // up to cstep stays untouched.
        layer_norm_group(channel, n, inv, false, eps, g, b);
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
