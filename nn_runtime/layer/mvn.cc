/*
 * Normalises a blob in separate passes: sum the input planes, write the centred values to the top,
 * then, if asked, rescale the top in place from the sums of its own squares. The cross_channel
 * flag decides whether the planes use their own statistics or pool them.
 */
#include "nn_runtime/layer/mvn.h"

#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

MVN::MVN() : variance_norm(0), cross_channel(0), epsilon(0.0001f) {
  single_blob_io = true;
}

MVN::~MVN() = default;

int MVN::load_param(const ParamDict& pd) {
  variance_norm = pd.get_int(0, 0);
  cross_channel = pd.get_int(1, 0);
  epsilon = pd.get_float(2, 0.0001f);
  return 0;
}

int MVN::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 3) {
    vexa_log(kLogError, "MVN takes 1-D to 3-D blobs, not %d-D", bottom_blob.dims);
    return -1;
  }
  const int w = bottom_blob.w;
  const int h = bottom_blob.dims >= 2 ? bottom_blob.h : 1;
  const int c = bottom_blob.dims == 3 ? bottom_blob.c : 1;
  const int size = w * h;
  // A 1-D or 2-D blob is a single plane, so no channel step is needed.
  const size_t in_step = bottom_blob.dims == 3 ? bottom_blob.cstep : 0;
  top_blob.create(w, h, c, bottom_blob.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  Mat sums;
  sums.create(c, 4u, opt.temp_alloc);
  if (sums.empty())
    return -100;
  float* sum = static_cast<float*>(sums.data);
  for (int q = 0; q < c; q++) {
    const float* x = static_cast<const float*>(bottom_blob.data) + q * in_step;
    float s = 0.f;
    for (int i = 0; i < size; i++)
      s += x[i];
    sum[q] = s;
  }
  auto plane_in = [&](int q) { return static_cast<const float*>(bottom_blob.data) + q * in_step; };
  auto plane_out = [&](int q) { return static_cast<float*>(top_blob.data) + q * top_blob.cstep; };

  const float size_reciprocal = 1.f / size;
  float total_mean = 0.f;
  // The pooled mean divides the sum over all planes by the count of all values.
  if (cross_channel != 0) {
    float total = 0.f;
    for (int q = 0; q < c; q++)
      total += sum[q];
    total_mean = total / static_cast<float>(c * size);
  }
  for (int q = 0; q < c; q++) {
    const float mean = cross_channel != 0 ? total_mean : sum[q] * size_reciprocal;
    const float* x = plane_in(q);
    float* y = plane_out(q);
    for (int i = 0; i < size; i++)
      y[i] = x[i] - mean;
  }
  // The top already holds the centred values, which is the whole result without variance_norm.
  if (variance_norm == 0)
    return 0;

  Mat squares;
  squares.create(c, 4u, opt.temp_alloc);
  if (squares.empty())
    return -100;
  float* sqsum = static_cast<float*>(squares.data);
  for (int q = 0; q < c; q++) {
    // Squares are taken from the centred output, so their mean is the variance.
    const float* y = plane_out(q);
    float s = 0.f;
    for (int i = 0; i < size; i++)
      s += y[i] * y[i];
    sqsum[q] = s;
  }
  if (cross_channel != 0) {
    float total = 0.f;
    for (int q = 0; q < c; q++)
      total += sqsum[q];
    // One factor serves all planes, keeping their relative magnitudes.
    const float scale = 1.f / (std::sqrt(total / static_cast<float>(c * size)) + epsilon);
    for (int q = 0; q < c; q++) {
      float* y = plane_out(q);
      for (int i = 0; i < size; i++)
        y[i] *= scale;
    }
    return 0;
  }
  for (int q = 0; q < c; q++) {
    // Traced for a plane of 1, 2, 3: the mean is 2, the centred values −1, 0, 1, the squares sum
    // to 2, and d is about 0.816 plus epsilon, giving about −1.22, 0, 1.22. With a positive
    // epsilon, a constant plane divides by epsilon rather than by 0.
    const float d = std::sqrt(sqsum[q] * size_reciprocal) + epsilon;
    float* y = plane_out(q);
    for (int i = 0; i < size; i++)
      y[i] /= d;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
