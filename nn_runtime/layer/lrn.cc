#include "nn_runtime/layer/lrn.h"

#include <cmath>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

LRN::LRN() : region_kind(kAcrossChannels), window_size(5), alpha(1.f), beta(0.75f), bias(1.f) {
  single_blob_io = true;
  supports_in_place = true;
}

LRN::~LRN() = default;

int LRN::load_param(const ParamDict& pd) {
  region_kind = pd.get_int(0, 0);
  window_size = pd.get_int(1, 5);
  alpha = pd.get_float(2, 1.f);
  beta = pd.get_float(3, 0.75f);
  bias = pd.get_float(4, 1.f);
  // The scale divides by the window, and a window must hold the value; its
  // area and the work per value grow as its square (see the header).
  if (window_size < 1 || window_size > kMaxWindowSize) {
    vexa_log(kLogError, "LRN window_size %d must be from 1 to %d", window_size, kMaxWindowSize);
    return -1;
  }
  return 0;
}

size_t LRN::values_per_channel(const Mat& blob) {
  if (blob.dims == 1)
    return blob.w;
  const size_t d = blob.dims == 4 ? blob.d : 1;
  return static_cast<size_t>(blob.w) * blob.h * d;
}

int LRN::channels_of(const Mat& blob) {
  return blob.dims >= 3 ? blob.c : 1;
}

int LRN::across_channel_sums(const Mat& blob, Mat& sums, const NetOptions& opt) const {
  const size_t n = values_per_channel(blob);
  const int c = channels_of(blob);
  Mat squares;
  squares.create(static_cast<int>(n), c, 4u, opt.temp_alloc);
  sums.create(static_cast<int>(n), c, 4u, opt.temp_alloc);
  if (squares.empty() || sums.empty())
    return -100;
  for (int q = 0; q < c; q++) {
    const float* x = static_cast<const float*>(blob.data) + q * blob.cstep;
    float* sq = static_cast<float*>(squares.data) + q * n;
    for (size_t i = 0; i < n; i++)
      sq[i] = x[i] * x[i];
  }
  std::memset(sums.data, 0, n * c * sizeof(float));
  const int half = window_size / 2;
  for (int q = 0; q < c; q++) {
    float* ss = static_cast<float*>(sums.data) + q * n;
    for (int p = q - half; p <= q + half; p++) {
      if (p < 0 || p >= c)
        continue;
      const float* sq = static_cast<const float*>(squares.data) + p * n;
      for (size_t i = 0; i < n; i++)
        ss[i] += sq[i];
    }
  }
  return 0;
}

int LRN::other_region(const Mat& blob, const NetOptions& opt) {
  Mat squares;
  squares.create(blob.w, blob.h, blob.c, blob.elemsize, opt.temp_alloc);
  return squares.empty() ? -100 : 0;
}

int LRN::within_channel(Mat& blob, const NetOptions& opt, bool fused) const {
  const int w = blob.w;
  const int h = blob.dims >= 2 ? blob.h : 1;
  const int slices = blob.dims == 4 ? blob.d : 1;
  const int c = channels_of(blob);
  const size_t plane = static_cast<size_t>(w) * h;
  const int n = window_size;
  const int before = n / 2;
  Mat squares;
  squares.create(static_cast<int>(plane * slices), c, 4u, opt.temp_alloc);
  if (squares.empty())
    return -100;
  const float area_reciprocal = 1.f / static_cast<float>(n * n);
  for (int q = 0; q < c; q++) {
    float* x = static_cast<float*>(blob.data) + q * blob.cstep;
    float* sq = static_cast<float*>(squares.data) + q * plane * slices;
    for (size_t i = 0; i < plane * slices; i++)
      sq[i] = x[i] * x[i];
    for (int z = 0; z < slices; z++) {
      const float* sqz = sq + z * plane;
      float* xz = x + z * plane;
      for (int y = 0; y < h; y++) {
        for (int x0 = 0; x0 < w; x0++) {
          // Window rows and columns in table order; those beyond the plane
          // are the zero border and add nothing.
          float sum = 0.f;
          for (int i = 0; i < n; i++) {
            const int row = y - before + i;
            if (row < 0 || row >= h)
              continue;
            for (int j = 0; j < n; j++) {
              const int column = x0 - before + j;
              if (column < 0 || column >= w)
                continue;
              sum += sqz[row * w + column];
            }
          }
          const float base = fused ? std::fma(area_reciprocal, sum * alpha, bias)
                                   : sum * alpha * area_reciprocal + bias;
          xz[y * w + x0] *= std::pow(base, -beta);
        }
      }
    }
  }
  return 0;
}

int LRN::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (bottom_top_blob.empty() || bottom_top_blob.dims < 1 || bottom_top_blob.dims > 4)
    return -100;
  if (region_kind == kWithinChannel)
    return within_channel(bottom_top_blob, opt, false);
  if (region_kind != kAcrossChannels)
    return other_region(bottom_top_blob, opt);
  Mat sums;
  if (across_channel_sums(bottom_top_blob, sums, opt) != 0)
    return -100;
  const size_t n = values_per_channel(bottom_top_blob);
  const float scale_reciprocal = 1.f / static_cast<float>(window_size);
  for (int q = 0; q < channels_of(bottom_top_blob); q++) {
    float* x = static_cast<float*>(bottom_top_blob.data) + q * bottom_top_blob.cstep;
    const float* ss = static_cast<const float*>(sums.data) + q * n;
    for (size_t i = 0; i < n; i++)
      x[i] *= std::pow(ss[i] * alpha * scale_reciprocal + bias, -beta);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
