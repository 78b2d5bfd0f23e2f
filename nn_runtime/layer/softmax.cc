#include "nn_runtime/layer/softmax.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The running maximum starts at the lowest finite float (not −∞), as the
// x86 classes do.
constexpr float kSoftmaxLowest = -3.4028235e38f;

// One line of n values, `stride` floats apart.
void softmax_line(float* x, int n, size_t stride) {
  float m = kSoftmaxLowest;
  for (int i = 0; i < n; i++)
    m = std::max(m, x[i * stride]);
  float s = 0.f;
  for (int i = 0; i < n; i++) {
    x[i * stride] = std::exp(x[i * stride] - m);
    s += x[i * stride];
  }
  const float r = 1.f / s;
  for (int i = 0; i < n; i++)
    x[i * stride] *= r;
}

}  // namespace

Softmax::Softmax() : softmax_axis(0) {
  single_blob_io = true;
  supports_in_place = true;
}

int Softmax::load_param(const ParamDict& pd) {
  softmax_axis = pd.get_int(0, 0);
  if (pd.get_int(1, 0) == 0 && softmax_axis != 0) {
    vexa_log(kLogError, "param is too old, please regenerate!");
    return -1;
  }
  return 0;
}

int Softmax::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  float* data = static_cast<float*>(m.data);
  const int a = softmax_axis < 0 ? softmax_axis + m.dims : softmax_axis;
  const size_t w = m.w;
  const size_t plane = w * m.h;
  if (m.dims == 1) {
    softmax_line(data, m.w, 1);
    return 0;
  }
  if (m.dims == 2) {
    if (a == 0) {
      for (size_t x = 0; x < w; x++)
        softmax_line(data + x, m.h, w);
    } else if (a == 1) {
      for (int y = 0; y < m.h; y++)
        softmax_line(data + y * w, m.w, 1);
    }
    return 0;
  }
  if (m.dims != 3 && m.dims != 4)
    return 0;
  const size_t positions = plane * m.d;
  // Axes after the channel axis: 3-D (c, h, w) maps a = 1, 2 to h, w; 4-D
  // (c, d, h, w) maps a = 1, 2, 3 to d, h, w.
  const int inner = m.dims == 3 ? a + 1 : a;  // 1 = d, 2 = h, 3 = w
  if (a == 0) {
    for (size_t i = 0; i < positions; i++)
      softmax_line(data + i, m.c, m.cstep);
    return 0;
  }
  if (a < 0 || a >= m.dims)
    return 0;
  for (int q = 0; q < m.c; q++) {
    float* channel = data + q * m.cstep;
    if (inner == 1) {
      for (size_t i = 0; i < plane; i++)
        softmax_line(channel + i, m.d, plane);
      continue;
    }
    for (int z = 0; z < m.d; z++) {
      float* slice = channel + z * plane;
      if (inner == 2) {
        for (size_t x = 0; x < w; x++)
          softmax_line(slice + x, m.h, w);
      } else {
        for (int y = 0; y < m.h; y++)
          softmax_line(slice + y * w, m.w, 1);
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
