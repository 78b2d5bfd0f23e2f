#include "nn_runtime/layer/roi_pooling.h"

#include <algorithm>
#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

ROIPooling::ROIPooling() : pooled_width(0), pooled_height(0), spatial_scale(1.f) {}

ROIPooling::~ROIPooling() = default;

int ROIPooling::load_param(const ParamDict& pd) {
  pooled_width = pd.get_int(0, 0);
  pooled_height = pd.get_int(1, 0);
  spatial_scale = pd.get_float(2, 1.f);
  if (pooled_width < 0 || pooled_height < 0) {
    vexa_log(kLogError, "ROIPooling pooled size %dx%d is negative", pooled_width, pooled_height);
    return -1;
  }
  return 0;
}

int ROIPooling::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty() || bottom_blobs[1].empty() ||
      bottom_blobs[1].total() < 4) {
    vexa_log(kLogError, "ROIPooling needs a feature map and a region of four floats");
    return -1;
  }
  const Mat& map = bottom_blobs[0];
  const int w = map.w;
  const int h = map.dims >= 2 ? map.h : 1;
  const int c = map.dims >= 3 ? map.c : 1;
  const size_t map_step = map.dims >= 3 ? map.cstep : 0;
  Mat& top = top_blobs[0];
  top.create(pooled_width, pooled_height, c, map.elemsize, opt.blob_alloc);
  if (top.empty())
    return -100;

  const float* region = static_cast<const float*>(bottom_blobs[1].data);
  const int roi_x1 = static_cast<int>(std::round(region[0] * spatial_scale));
  const int roi_y1 = static_cast<int>(std::round(region[1] * spatial_scale));
  const int roi_x2 = static_cast<int>(std::round(region[2] * spatial_scale));
  const int roi_y2 = static_cast<int>(std::round(region[3] * spatial_scale));
  const int roi_w = std::max(roi_x2 - roi_x1, 0) + 1;
  const int roi_h = std::max(roi_y2 - roi_y1, 0) + 1;
  const float bin_w = static_cast<float>(roi_w) / static_cast<float>(pooled_width);
  const float bin_h = static_cast<float>(roi_h) / static_cast<float>(pooled_height);

  for (int q = 0; q < c; q++) {
    const float* plane = static_cast<const float*>(map.data) + q * map_step;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    for (int ph = 0; ph < pooled_height; ph++) {
      const int hstart =
          std::min(std::max(static_cast<int>(std::floor(ph * bin_h)) + roi_y1, 0), h);
      const int hend =
          std::min(std::max(static_cast<int>(std::ceil((ph + 1) * bin_h)) + roi_y1, 0), h);
      for (int pw = 0; pw < pooled_width; pw++) {
        const int wstart =
            std::min(std::max(static_cast<int>(std::floor(pw * bin_w)) + roi_x1, 0), w);
        const int wend =
            std::min(std::max(static_cast<int>(std::ceil((pw + 1) * bin_w)) + roi_x1, 0), w);
        float m = 0.f;
        if (hend > hstart && wend > wstart) {
          m = plane[hstart * w + wstart];
          for (int y = hstart; y < hend; y++)
            for (int x = wstart; x < wend; x++)
              m = std::max(m, plane[y * w + x]);
        }
        out[ph * pooled_width + pw] = m;
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
