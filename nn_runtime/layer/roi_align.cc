/*
 * Averages bilinear samples of a feature map over the bins of one region, channel by channel.
 * prepare validates the inputs, turns the scaled corners into a start, a bin size and, for an
 * adaptive mode 1, a shared grid, and creates the top. forward relies on all of that and uses the
 * Region only when prepare returns 0. It then walks channels, bins and grid points, calling
 * roi_align_sample for the points that contribute.
 */
#include "nn_runtime/layer/roi_align.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Grid counts beyond this cannot be counted in an int (the float ceiling of
// a huge bin would overflow the conversion).
constexpr float kRoiAlignGridLimit = 2147483520.f;

// A bilinear sample of `plane` (w × h) at (x, y), both ≥ 0. Positions on or
// past the last column or row read that column or row (both modes; the
// clipped-bin mode reaches there when the map's edge cuts a bin).
float roi_align_sample(const float* plane, int w, int h, float x, float y) {
  // Capping at w also bounds the conversion to int. For w = 4, x = 2.25 gives columns 2 and 3 with
  // weights 0.75 and 0.25, while x = 4 falls to the last-column case below.
  x = std::min(x, static_cast<float>(w));
  y = std::min(y, static_cast<float>(h));
  int x0 = static_cast<int>(x);
  int y0 = static_cast<int>(y);
  int x1 = x0 + 1;
  int y1 = y0 + 1;
  float lx = x - static_cast<float>(x0);
  float hx = static_cast<float>(x1) - x;
  float ly = y - static_cast<float>(y0);
  float hy = static_cast<float>(y1) - y;
  if (x1 >= w) {
    x1 = w - 1;
    hx = 1.f;
    lx = 0.f;
  }
  if (y1 >= h) {
    y1 = h - 1;
    hy = 1.f;
    ly = 0.f;
  }
  // Without this, x = w would index one element past the row. Both columns become w - 1 with the
  // full weight on one, which also covers a map one column wide.
  if (x0 >= w - 1) {
    x0 = x1 = w - 1;
    hx = 1.f;
    lx = 0.f;
  }
  if (y0 >= h - 1) {
    y0 = y1 = h - 1;
    hy = 1.f;
    ly = 0.f;
  }
  return hy * (hx * plane[y0 * w + x0] + lx * plane[y0 * w + x1]) +
         ly * (hx * plane[y1 * w + x0] + lx * plane[y1 * w + x1]);
}

}  // namespace

ROIAlign::ROIAlign()
    : output_width(0),
      output_height(0),
      coord_scale(1.f),
      bin_samples(0),
      half_pixel(false),
      sampling_mode(0) {}

ROIAlign::~ROIAlign() = default;

int ROIAlign::load_param(const ParamDict& pd) {
  output_width = pd.get_int(0, 0);
  output_height = pd.get_int(1, 0);
  coord_scale = pd.get_float(2, 1.f);
  bin_samples = pd.get_int(3, 0);
  half_pixel = pd.get_int(4, 0) != 0;
  sampling_mode = pd.get_int(5, 0);
  if (output_width < 0 || output_height < 0) {
    vexa_log(kLogError, "ROIAlign output size %dx%d is negative", output_width, output_height);
    return -1;
  }
  // Any other mode would leave the output unwritten.
  if (sampling_mode != 0 && sampling_mode != 1) {
    vexa_log(kLogError, "ROIAlign sampling_mode %d is neither 0 nor 1", sampling_mode);
    return -1;
  }
  return 0;
}

int ROIAlign::prepare(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt,
                      Region* region) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty() || bottom_blobs[1].data == nullptr ||
      static_cast<size_t>(bottom_blobs[1].w) * bottom_blobs[1].h * bottom_blobs[1].d *
              bottom_blobs[1].c <
          4) {
    vexa_log(kLogError, "ROIAlign needs a feature map and a region of four floats");
    return -1;
  }
  // A map with no channels passes the next check and ends as -100 once the top turns out empty.
  const Mat& map = bottom_blobs[0];
  // Every sample reads at least the map's first element.
  if (map.c > 0 && (map.data == nullptr || map.w <= 0 || map.h <= 0)) {
    vexa_log(kLogError, "ROIAlign feature map %dx%d has no elements", map.w, map.h);
    return -1;
  }
  const float* r = static_cast<const float*>(bottom_blobs[1].data);
  const float x1 = r[0] * coord_scale;
  const float y1 = r[1] * coord_scale;
  const float x2 = r[2] * coord_scale;
  const float y2 = r[3] * coord_scale;
  float start_x = x1;
  float start_y = y1;
  float extent_x = x2 - start_x;
  float extent_y = y2 - start_y;
  // Testing the two differences covers all four corners: an infinite or NaN corner makes its
  // difference infinite or NaN, as inf - inf is NaN.
  if (!std::isfinite(extent_x) || !std::isfinite(extent_y)) {
    vexa_log(kLogError, "ROIAlign region coordinates are not finite");
    return -1;
  }
  // The extents were taken before the shift, so -0.5 moves the region without resizing it. In the
  // other branch, corners 10 and 10 give an extent of 1.
  if (half_pixel) {
    start_x -= 0.5f;
    start_y -= 0.5f;
  } else {
    extent_x = std::max(extent_x, 1.f);
    extent_y = std::max(extent_y, 1.f);
  }
  region->start_x = start_x;
  region->start_y = start_y;
  region->bin_w = extent_x / static_cast<float>(output_width);
  region->bin_h = extent_y / static_cast<float>(output_height);
  region->grid_w = bin_samples;
  region->grid_h = bin_samples;
  if (sampling_mode == 1 && bin_samples <= 0) {
    // A bin 2.3 wide gets 3 samples across; a bin of zero width gets a count of 0, which forward
    // turns into zeros.
    const float grid_w = std::ceil(region->bin_w);
    const float grid_h = std::ceil(region->bin_h);
    // The negated < makes NaN fail too. An output size of 0 gives an infinite or NaN bin size,
    // which is not logged here but goes on to the failed create and its -100.
    if (!(grid_w < kRoiAlignGridLimit && grid_h < kRoiAlignGridLimit)) {
      if (output_width > 0 && output_height > 0) {
        vexa_log(kLogError, "ROIAlign region gives a sampling grid too large to count");
        return -1;
      }
    } else {
      region->grid_w = static_cast<int>(grid_w);
      region->grid_h = static_cast<int>(grid_h);
    }
  }

  Mat& top = top_blobs[0];
  top.create(output_width, output_height, map.c, map.elemsize, opt.blob_alloc);
  if (top.data == nullptr || top.cstep * top.c == 0)
    return -100;
  return 0;
}

int ROIAlign::forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt) const {
  Region region;
  const int code = prepare(bottom_blobs, top_blobs, opt, &region);
  if (code != 0)
    return code;
  const Mat& map = bottom_blobs[0];
  Mat& top = top_blobs[0];
  const int w = map.w;
  const int h = map.h;
  const float bin_w = region.bin_w;
  const float bin_h = region.bin_h;

  for (int q = 0; q < map.c; q++) {
    const float* plane = static_cast<const float*>(map.data) + q * map.cstep;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    // A grid count of 0 would end in 0 times 1 / 0, which is NaN, so the whole channel is zeroed
    // instead.
    if (sampling_mode == 1 && (region.grid_w < 1 || region.grid_h < 1)) {
      std::memset(out, 0, sizeof(float) * output_width * output_height);
      continue;
    }
    for (int ph = 0; ph < output_height; ph++) {
      for (int pw = 0; pw < output_width; pw++) {
        float sum = 0.f;
        if (sampling_mode == 0) {
          const float hstart =
              std::min(std::max(region.start_y + ph * bin_h, 0.f), static_cast<float>(h));
          const float hend =
              std::min(std::max(region.start_y + (ph + 1) * bin_h, 0.f), static_cast<float>(h));
          const float wstart =
              std::min(std::max(region.start_x + pw * bin_w, 0.f), static_cast<float>(w));
          const float wend =
              std::min(std::max(region.start_x + (pw + 1) * bin_w, 0.f), static_cast<float>(w));
          // Catches bins wholly off the map and those with a zero or negative size. Past this
          // point the clipped extents are above 0, so their ceilings are at least 1 and the mean
          // has a divisor.
          if (hend <= hstart || wend <= wstart) {
            out[ph * output_width + pw] = 0.f;
            continue;
          }
          const int grid_h =
              bin_samples > 0 ? bin_samples : static_cast<int>(std::ceil(hend - hstart));
          const int grid_w =
              bin_samples > 0 ? bin_samples : static_cast<int>(std::ceil(wend - wstart));
          for (int iy = 0; iy < grid_h; iy++) {
            const float y = hstart + (iy + 0.5f) * bin_h / static_cast<float>(grid_h);
            for (int ix = 0; ix < grid_w; ix++) {
              // The spacing comes from the unclipped bin. On a map 10 wide, an adaptive bin from 8
              // to 12 is clipped to 8 to 10 and gets samples at 9 and 11, both read from column 9.
              const float x = wstart + (ix + 0.5f) * bin_w / static_cast<float>(grid_w);
              sum += roi_align_sample(plane, w, h, x, y);
            }
          }
          out[ph * output_width + pw] =
              sum / (static_cast<float>(grid_h) * static_cast<float>(grid_w));
        } else {
          const int grid_h = region.grid_h;
          const int grid_w = region.grid_w;
          const float ystart = region.start_y + ph * bin_h;
          const float xstart = region.start_x + pw * bin_w;
          for (int iy = 0; iy < grid_h; iy++) {
            const float y = ystart + (iy + 0.5f) * bin_h / static_cast<float>(grid_h);
            // A skipped row stays in the divisor: with a 2 x 2 grid, one row skipped and samples
            // of 6 in the other, the bin is 12 / 4 = 3.
            if (y < -1.f || y > static_cast<float>(h))
              continue;
            for (int ix = 0; ix < grid_w; ix++) {
              const float x = xstart + (ix + 0.5f) * bin_w / static_cast<float>(grid_w);
              if (x < -1.f || x > static_cast<float>(w))
                continue;
              // The sampler needs positions of at least 0: -0.4 would truncate to column 0 and
              // give column 1 a negative weight.
              sum += roi_align_sample(plane, w, h, std::max(x, 0.f), std::max(y, 0.f));
            }
          }
          out[ph * output_width + pw] =
              sum * (1.f / (static_cast<float>(grid_w) * static_cast<float>(grid_h)));
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
