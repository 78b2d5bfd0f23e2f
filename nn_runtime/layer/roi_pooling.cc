#include "nn_runtime/layer/roi_pooling.h"

#include <algorithm>
#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The scaled, rounded corners an int holds: [-2^31, 2^31). Both bounds are
// floats exactly; the largest float below the upper one is 2^31 - 128.
constexpr float kRoiPoolingCornerMin = -2147483648.f;
constexpr float kRoiPoolingCornerLimit = 2147483648.f;

// The floats that lie one after another from the blob's start, where the
// region's four are read: a 3-D blob's first channel (its total counts the
// padding between channels).
size_t floats_at_start(const Mat& blob) {
  const size_t elements =
      blob.dims >= 3 ? static_cast<size_t>(blob.w) * blob.h * blob.d : blob.total();
  return elements * blob.packing;
}

}  // namespace

ROIPooling::ROIPooling() : pooled_width(0), pooled_height(0), spatial_scale(1.f) {}

ROIPooling::~ROIPooling() = default;

int ROIPooling::load_param(const ParamDict& pd) {
  pooled_width = pd.get_int(0, 0);
  pooled_height = pd.get_int(1, 0);
  spatial_scale = pd.get_float(2, 1.f);
  return 0;
}

int ROIPooling::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty() || bottom_blobs[1].empty() ||
      floats_at_start(bottom_blobs[1]) < 4) {
    vexa_log(kLogError, "ROIPooling needs a feature map and a region of four floats");
    return -1;
  }
  const Mat& map = bottom_blobs[0];
  const int w = map.w;
  const int h = map.dims >= 2 ? map.h : 1;
  const int c = map.dims >= 3 ? map.c : 1;
  const size_t map_step = map.dims >= 3 ? map.cstep : 0;

  // The corners on the map, rounded half away from zero. A corner that is
  // not finite or does not fit an int has no cell to name; the spans and
  // bin edges below are counted in 64 bits, where no corner pair overflows.
  const float* region = static_cast<const float*>(bottom_blobs[1].data);
  long long corners[4];
  for (int i = 0; i < 4; i++) {
    const float scaled = region[i] * spatial_scale;
    if (!std::isfinite(scaled)) {
      vexa_log(kLogError, "ROIPooling region coordinates are not finite once scaled");
      return -1;
    }
    const float rounded = std::round(scaled);
    if (!(rounded >= kRoiPoolingCornerMin && rounded < kRoiPoolingCornerLimit)) {
      vexa_log(kLogError, "ROIPooling region corner %g passes an int once scaled", rounded);
      return -1;
    }
    corners[i] = static_cast<long long>(rounded);
  }
  const long long roi_x1 = corners[0];
  const long long roi_y1 = corners[1];
  const long long roi_x2 = corners[2];
  const long long roi_y2 = corners[3];

  Mat& top = top_blobs[0];
  top.create(pooled_width, pooled_height, c, map.elemsize, opt.blob_alloc);
  if (top.empty())
    return -100;

  const long long roi_w = std::max(roi_x2 - roi_x1, 0LL) + 1;
  const long long roi_h = std::max(roi_y2 - roi_y1, 0LL) + 1;
  const float bin_w = static_cast<float>(roi_w) / static_cast<float>(pooled_width);
  const float bin_h = static_cast<float>(roi_h) / static_cast<float>(pooled_height);
  // A bin edge: the floored or ceiled product (at most about 2^32, exact in
  // 64 bits) moved by the region's corner and clamped into [0, bound].
  const auto edge = [](float product, long long corner, int bound) {
    const long long at = static_cast<long long>(product) + corner;
    return static_cast<int>(std::min(std::max(at, 0LL), static_cast<long long>(bound)));
  };

  for (int q = 0; q < c; q++) {
    const float* plane = static_cast<const float*>(map.data) + q * map_step;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    for (int ph = 0; ph < pooled_height; ph++) {
      const int hstart = edge(std::floor(ph * bin_h), roi_y1, h);
      const int hend = edge(std::ceil((ph + 1) * bin_h), roi_y1, h);
      for (int pw = 0; pw < pooled_width; pw++) {
        const int wstart = edge(std::floor(pw * bin_w), roi_x1, w);
        const int wend = edge(std::ceil((pw + 1) * bin_w), roi_x1, w);
        float m = 0.f;
        if (hend > hstart && wend > wstart) {
          m = plane[static_cast<size_t>(hstart) * w + wstart];
          for (int y = hstart; y < hend; y++)
            for (int x = wstart; x < wend; x++)
              m = std::max(m, plane[static_cast<size_t>(y) * w + x]);
        }
        out[ph * pooled_width + pw] = m;
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
