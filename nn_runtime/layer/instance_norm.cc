/*
 * Shifts and scales each channel of a blob in place by statistics taken from that same channel.
 * load_param must run before load_model, because the channel count and affine flag it stores
 * decide how many weights are read, if any. The forward pass then makes two summing passes per
 * channel, mean before variance, and a third that rewrites the values.
 */
#include "nn_runtime/layer/instance_norm.h"

#include <cmath>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The sum of f(x[i]) over n values in eight running sums, so that the loop
// runs in vectors (the order of the additions is free).
template <typename F>
float instance_norm_sum(const float* x, size_t n, F f) {
  float partial[8] = {};
  size_t i = 0;
  // With n = 19, two rounds fill the partial sums from 16 values and the last 3 go straight into
  // s.
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; k++)
      partial[k] += f(x[i + k]);
  }
  float s = 0.f;
  for (; i < n; i++)
    s += f(x[i]);
  for (int k = 0; k < 8; k++)
    s += partial[k];
  return s;
}

}  // namespace

InstanceNorm::InstanceNorm() : channel_count(0), epsilon(0.001f), has_affine(1) {
  single_blob_io = true;
  supports_in_place = true;
}

InstanceNorm::~InstanceNorm() = default;

int InstanceNorm::load_param(const ParamDict& pd) {
  channel_count = pd.get_int(0, 0);
  epsilon = pd.get_float(1, 0.001f);
  has_affine = pd.get_int(2, 1);
  return 0;
}

int InstanceNorm::load_model(ModelBin& mb) {
  if (!has_affine)
    return 0;
  gamma_data = mb.load(channel_count, 1);
  if (gamma_data.empty() || gamma_data.w < 1)
    return -100;
  beta_data = mb.load(channel_count, 1);
  if (beta_data.empty() || beta_data.w < 1)
    return -100;
  return 0;
}

int InstanceNorm::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  if (m.c <= 0)
    return 0;
  if (has_affine) {
    // An empty weight counts as 0, so the affine path never indexes missing data; surplus weights
    // are ignored.
    const int weights = gamma_data.empty() || beta_data.empty()
                            ? 0
                            : (gamma_data.w < beta_data.w ? gamma_data.w : beta_data.w);
    if (weights < m.c) {
      vexa_log(kLogError, "InstanceNorm has %d weights for %d channels", weights, m.c);
      return -1;
    }
  }
  // The cast comes first so that the whole product is taken in size_t; zero must leave before the
  // division below.
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  if (n == 0)
    return 0;
  const float r = 1.f / static_cast<float>(n);
  const float* gamma = static_cast<const float*>(gamma_data.data);
  const float* beta = static_cast<const float*>(beta_data.data);
  for (int q = 0; q < m.c; q++) {
    // Channels start cstep floats apart, which may exceed n; any gap is left untouched.
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    const float mean = instance_norm_sum(x, n, [](float v) { return v; }) * r;
    const float var = instance_norm_sum(x, n,
                                        [mean](float v) {
                                          const float centred = v - mean;
                                          return centred * centred;
                                        }) *
                      r;
    if (has_affine) {
      const float a = gamma[q] / std::sqrt(var + epsilon);
      // Folds (x - mean) * a + beta into one multiply and add: mean 4, a 3, beta 1 give b = -11,
      // so x = 6 becomes 7.
      const float b = beta[q] - mean * a;
      for (size_t i = 0; i < n; i++)
        x[i] = x[i] * a + b;
    } else {
      const float inverse = 1.f / std::sqrt(var + epsilon);
      for (size_t i = 0; i < n; i++)
        x[i] = (x[i] - mean) * inverse;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
