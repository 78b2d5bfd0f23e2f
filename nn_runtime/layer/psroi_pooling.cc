/*
 * Averages one region of a feature map into a small grid, with each output cell reading its own
 * input channel. forward checks the blobs, the channel count, the raw coordinates and the scaled
 * ones before it creates the top, and the loops rely on those checks. The bin edges pass through
 * psroi_edge, which keeps the pixel loops inside the map.
 */
#include "nn_runtime/layer/psroi_pooling.h"

#include <algorithm>
#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// floor or ceil of `v`, clamped into [0, bound] before the conversion so that
// a region far outside the map cannot overflow the int.
int psroi_edge(float v, int bound) {
  // v must not be NaN, which max and min in this argument order would hand on to the conversion.
  // With a bound of 14, −3 gives 0 and 20 gives 14.
  return static_cast<int>(std::min(std::max(v, 0.f), static_cast<float>(bound)));
}

}  // namespace

PSROIPooling::PSROIPooling()
    : output_width(7), output_height(7), coord_scale(0.0625f), output_channels(0) {}

PSROIPooling::~PSROIPooling() = default;

int PSROIPooling::load_param(const ParamDict& pd) {
  output_width = pd.get_int(0, 7);
  output_height = pd.get_int(1, 7);
  coord_scale = pd.get_float(2, 0.0625f);
  output_channels = pd.get_int(3, 0);
  return 0;
}

int PSROIPooling::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty() || bottom_blobs[1].data == nullptr ||
      static_cast<size_t>(bottom_blobs[1].w) * bottom_blobs[1].h * bottom_blobs[1].d *
              bottom_blobs[1].c <
          4) {
    vexa_log(kLogError, "PSROIPooling needs a feature map and a region of four floats");
    return -1;
  }
  const Mat& map = bottom_blobs[0];
  const long long groups = static_cast<long long>(output_width) * output_height * output_channels;
  // This equality keeps the channel index k in the loops below map.c.
  if (map.c != groups) {
    vexa_log(kLogError, "PSROIPooling map has %d channels, not %lld", map.c, groups);
    return -1;
  }
  const float* r = static_cast<const float*>(bottom_blobs[1].data);
  if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2]) ||
      !std::isfinite(r[3])) {
    vexa_log(kLogError, "PSROIPooling region coordinates are not finite");
    return -1;
  }
  // With a scale of 0.0625, x1 = 33 and x2 = 100 give a start of 2.0625, an end of 101 · 0.0625 =
  // 6.3125 and an extent of 4.25.
  const float start_x = std::round(r[0]) * coord_scale;
  const float start_y = std::round(r[1]) * coord_scale;
  const float end_x = std::round(r[2] + 1.f) * coord_scale;
  const float end_y = std::round(r[3] + 1.f) * coord_scale;
  // The floor of 0.1 keeps a reversed or empty region from having bins without width. For x1 = 32
  // and x2 = 31 both ends scale to 2, and each bin still covers column 2. A NaN extent passes
  // through max and is caught by the next check.
  const float extent_x = std::max(end_x - start_x, 0.1f);
  const float extent_y = std::max(end_y - start_y, 0.1f);
  // An infinite or NaN coord_scale, or a product or extent past the float
  // range, would make NaN bin edges, which no int holds. Finite ones give
  // edges that are finite or infinite, and psroi_edge clamps both.
  if (!std::isfinite(start_x) || !std::isfinite(start_y) || !std::isfinite(extent_x) ||
      !std::isfinite(extent_y)) {
    vexa_log(kLogError, "PSROIPooling region coordinates are not finite once scaled");
    return -1;
  }
  Mat& top = top_blobs[0];
  top.create(output_width, output_height, output_channels, map.elemsize, opt.blob_alloc);
  if (top.data == nullptr || top.cstep * top.c == 0)
    return -100;

  const int w = map.w;
  const int h = map.h;
  const float bin_w = extent_x / static_cast<float>(output_width);
  const float bin_h = extent_y / static_cast<float>(output_height);

  for (int q = 0; q < output_channels; q++) {
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    for (int ph = 0; ph < output_height; ph++) {
      // The start is rounded down and the end up, so a cell partly covered counts in full and
      // neighbouring bins can share cells. A start of 2.0625 and a bin size of 0.607 give cells
      // 2..2 for bin 0 and 2..3 for bin 1.
      const int hstart = psroi_edge(std::floor(static_cast<float>(ph) * bin_h + start_y), h);
      const int hend = psroi_edge(std::ceil(static_cast<float>(ph + 1) * bin_h + start_y), h);
      for (int pw = 0; pw < output_width; pw++) {
        const int wstart = psroi_edge(std::floor(static_cast<float>(pw) * bin_w + start_x), w);
        const int wend = psroi_edge(std::ceil(static_cast<float>(pw + 1) * bin_w + start_x), w);
        const int k = (q * output_height + ph) * output_width + pw;
        // Clamping can leave a bin without cells; skipping it here also avoids a division by zero
        // below.
        if (hend <= hstart || wend <= wstart) {
          out[ph * output_width + pw] = 0.f;
          continue;
        }
        const float* plane = static_cast<const float*>(map.data) + k * map.cstep;
        float sum = 0.f;
        for (int y = hstart; y < hend; y++) {
          for (int x = wstart; x < wend; x++)
            sum += plane[y * w + x];
        }
        // The divisor counts the cells left after clamping, so a bin that crosses the map's border
        // is not diluted by the part outside.
        out[ph * output_width + pw] = sum / static_cast<float>((hend - hstart) * (wend - wstart));
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
