/*
 * Normalises each channel group in place: one pass for the mean, a second for the variance and a
 * third that rewrites the values. load_param must run before load_model, which takes the weight
 * lengths from channel_count and reads nothing without affine. forward_in_place relies on
 * check_blob for the blob and weight sizes, and goes on only when it returns 1.
 */
#include "nn_runtime/layer/group_norm.h"

#include <xmmintrin.h>

#include <cstddef>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// 1/√v from the processor's 12-bit estimate and one Newton–Raphson step.
float group_norm_rsqrt(float v) {
  // v must be above 0: the estimate for 0 is infinite and the step turns it into NaN, so a group
  // of equal values depends on a positive eps. For v = 4, an estimate of 0.499 becomes about
  // 0.499997.
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
  return (-0.5f * r) * (v * r * r - 3.f);
}

}  // namespace

GroupNorm::GroupNorm() : group_count(1), channel_count(0), eps(0.001f), affine(1) {
  single_blob_io = true;
  supports_in_place = true;
}

GroupNorm::~GroupNorm() = default;

int GroupNorm::load_param(const ParamDict& pd) {
  group_count = pd.get_int(0, 1);
  channel_count = pd.get_int(1, 0);
  eps = pd.get_float(2, 0.001f);
  affine = pd.get_int(3, 1);
  return 0;
}

int GroupNorm::load_model(ModelBin& mb) {
  if (!affine)
    return 0;
  gamma = mb.load(channel_count, 1);
  if (gamma.empty())
    return -100;
  beta = mb.load(channel_count, 1);
  if (beta.empty())
    return -100;
  return 0;
}

int GroupNorm::check_blob(const Mat& m) const {
  // No groups: the layer leaves the blob as it is (and K is not divided out).
  if (group_count < 1)
    return 0;
  if (m.dims < 1 || m.dims > 4 || m.w * m.h * m.d * m.c == 0)
    return 0;
  const int channels = m.dims == 1 ? m.w : m.dims == 2 ? m.h : m.c;
  if (channels < channel_count) {
    vexa_log(kLogError, "GroupNorm blob has %d channels, fewer than channel_count %d", channels,
             channel_count);
    return -1;
  }
  if (affine && (gamma.total() < static_cast<size_t>(channel_count) ||
                 beta.total() < static_cast<size_t>(channel_count))) {
    vexa_log(kLogError, "GroupNorm weights hold fewer than channel_count %d values", channel_count);
    return -1;
  }
  // More groups than channels makes K 0, as 4 / 8 does, and the blob is left alone; going on would
  // divide by n = 0.
  return channel_count / group_count >= 1 ? 1 : 0;
}

int GroupNorm::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const int state = check_blob(m);
  if (state <= 0)
    return state;
  // 10 channels in 4 groups give K = 2, and channels 8 and 9 stay untouched.
  const int per_group = channel_count / group_count;
  // Values of one channel, and the distance from one channel to the next.
  const int size = m.dims == 1 ? 1 : m.dims == 2 ? m.w : m.w * m.h * m.d;
  const size_t stride = m.dims == 1 ? 1 : m.dims == 2 ? static_cast<size_t>(m.w) : m.cstep;
  const float* g = static_cast<const float*>(gamma.data);
  const float* b = static_cast<const float*>(beta.data);
  const int n = per_group * size;
  const float inv = 1.f / static_cast<float>(n);
  for (int group = 0; group < group_count; group++) {
    float* first = static_cast<float*>(m.data) + group * per_group * stride;
    float sum = 0.f;
    for (int j = 0; j < per_group; j++) {
      const float* x = first + j * stride;
      for (int i = 0; i < size; i++)
        sum += x[i];
    }
    const float mean = sum * inv;
    float sqsum = 0.f;
    for (int j = 0; j < per_group; j++) {
      const float* x = first + j * stride;
      for (int i = 0; i < size; i++)
        sqsum += (x[i] - mean) * (x[i] - mean);
    }
    const float r = group_norm_rsqrt(sqsum * inv + eps);
    if (m.dims == 1 && !affine) {
      // A value per channel: its difference from the mean, scaled.
      for (int i = 0; i < per_group; i++)
        first[i] = (first[i] - mean) * r;
      continue;
    }
    for (int j = 0; j < per_group; j++) {
      float* x = first + j * stride;
      const int c = group * per_group + j;
      // Normalising and the affine step fold into one multiply and add: ((x - mean) * r) * gamma +
      // beta = x * a + (beta - a * mean). With mean 3, r 0.5, gamma 2 and beta 1, a is 1 and shift
      // is -2, so x = 5 gives 3.
      const float a = affine ? r * g[c] : r;
      const float shift = affine ? b[c] - a * mean : a * -mean;
      for (int i = 0; i < size; i++)
        x[i] = x[i] * a + shift;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
