/*
 * Resamples maps and volumes in two passes. forward first turns the grid tuples into input element
 * coordinates, stored as one plane per axis in output order, then samples each channel from those
 * same planes, so the grid is decoded once however many channels there are. Padding is applied in
 * the first pass for volumes and in the second for 2-D maps. Zero padding changes no coordinate:
 * GridSamplePlane answers 0 for positions outside it. load_param must have accepted the
 * parameters, because forward does not check their ranges again.
 */
#include "nn_runtime/layer/grid_sample.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// Coordinates beyond this (and NaN) read as outside: floor() of them would
// not fit an int.
constexpr float kGridSampleFar = 1e8f;

// NaN fails both comparisons, so it needs no test of its own.
bool grid_sample_near(float u) {
  return u > -kGridSampleFar && u < kGridSampleFar;
}

// With align, -1 and +1 land on the centres of the first and last elements; without it, on their
// outer edges. For size 5, g = 1 gives 4 or 4.5.
float grid_sample_unnormalize(float g, int size, bool align) {
  return align ? (g * 0.5f + 0.5f) * (size - 1) : (g + 1.f) * (size * 0.5f) - 0.5f;
}

// The padding rule on one coordinate along an axis of `size` elements.
float grid_sample_pad(float u, int size, int mode, bool align) {
  const float last = static_cast<float>(size - 1);
  // std::max and std::min return their first argument when the comparison is false, so NaN passes
  // through the clamp and is left for grid_sample_near to catch.
  if (mode == 2)
    return std::min(std::max(u, 0.f), last);
  // The mirrors lie at 0 and size - 1 with align, at -0.5 and size - 0.5 without. For size 5, u =
  // 5 folds to 3 with align and to 4 without.
  if (mode == 3) {
    // One fold, then clamped: a coordinate past one fold reads the edge.
    if (align)
      u = last - std::fabs(std::fabs(u) - last);
    else
      u = size - std::fabs(std::fabs(u + 0.5f) - size) - 0.5f;
    return std::min(std::max(u, 0.f), last);
  }
  return u;
}

// A view of one slice that does not own its data. With w 0, at() returns 0 everywhere, which the
// volume path uses for slices outside the input.
struct GridSamplePlane {
  const float* data;
  int w;
  int h;
  float at(int x, int y) const {
    return x < 0 || y < 0 || x >= w || y >= h ? 0.f : data[static_cast<size_t>(y) * w + x];
  }
};

// Both coordinates must have passed grid_sample_near, or the casts are undefined. At ux = 4 with w
// 5, the neighbour x0 + 1 reads 0 but its weight a is 0 too, so the edge value survives.
float grid_sample_bilinear(const GridSamplePlane& p, float ux, float uy) {
  const float fx = std::floor(ux), fy = std::floor(uy);
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  const float a = ux - fx, b = uy - fy;
  const float t = p.at(x0 + 1, y0) * a + p.at(x0, y0) * (1.f - a);
  const float r = p.at(x0, y0 + 1) * (1.f - a) + p.at(x0 + 1, y0 + 1) * a;
  return (r - t) * b + t;
}

// Weights for the taps at offsets -1, 0, 1 and 2, from the cubic convolution kernel with a =
// -0.75. The last is the remainder, so the four sum to 1 up to rounding and a flat input stays
// flat. f = 0.5 gives -0.09375, 0.59375, 0.59375, -0.09375.
void grid_sample_cubic_weights(float f, float* w) {
  auto w1 = [](float t) { return (1.25f * t - 2.25f) * t * t + 1.f; };
  auto w2 = [](float t) { return 3.f - 6.f * t + (3.75f - 0.75f * t) * t * t; };
  w[0] = w2(f + 1.f);
  w[1] = w1(f);
  w[2] = w1(1.f - f);
  w[3] = 1.f - w[0] - w[1] - w[2];
}

}  // namespace

GridSample::GridSample() : sample_type(1), padding_mode(1), align_corners(0), planar_grid(0) {
  single_blob_io = false;
  supports_in_place = false;
}

int GridSample::load_param(const ParamDict& pd) {
  sample_type = pd.get_int(0, 1);
  padding_mode = pd.get_int(1, 1);
  align_corners = pd.get_int(2, 0);
  planar_grid = pd.get_int(3, 0);
  // forward treats a type other than 3 or 1 as nearest, so a bad value has to be stopped here.
  if (sample_type < 1 || sample_type > 3) {
    vexa_log(kLogError, "unsupported sample type %d", sample_type);
    return -1;
  }
  if (padding_mode < 1 || padding_mode > 3) {
    vexa_log(kLogError, "unsupported padding mode %d", padding_mode);
    return -1;
  }
  return 0;
}

int GridSample::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "gridsample needs an input and a grid");
    return -1;
  }
  const Mat& in = bottom_blobs[0];
  const Mat& grid = bottom_blobs[1];
  Mat& top = top_blobs[0];
  const int dims = in.dims;
  if (dims != 3 && dims != 4)
    return 0;
  const int ncoord = dims == 3 ? 2 : 3;
  const bool planar = planar_grid != 0;
  const bool align = align_corners != 0;

  // The grid must hold one coordinate tuple per output point.
  int outw, outh, outd = 1;
  bool fits = grid.dims == dims && grid.elemsize == 4 && grid.packing == 1 && in.packing == 1 &&
              in.elemsize == 4;
  if (dims == 3) {
    fits = fits && (planar ? grid.c == 2 : grid.w == 2);
    outw = planar ? grid.w : grid.h;
    outh = planar ? grid.h : grid.c;
  } else {
    fits = fits && (planar ? grid.c == 3 : grid.w == 3);
    outw = planar ? grid.w : grid.h;
    outh = planar ? grid.h : grid.d;
    outd = planar ? grid.d : grid.c;
  }
  if (!fits) {
    vexa_log(kLogError, "GridSample grid %dx%dx%dx%d (dims %d) does not fit a %s grid for dims %d",
             grid.c, grid.d, grid.h, grid.w, grid.dims, planar ? "planar" : "interleaved", dims);
    return -1;
  }

  if (dims == 3)
    top.create(outw, outh, in.c, in.elemsize, opt.blob_alloc);
  else
    top.create(outw, outh, outd, in.c, in.elemsize, opt.blob_alloc);
  if (top.data == nullptr || top.c * top.cstep == 0)
    return -100;
  // The count becomes the int width of the scratch Mat, so it is formed in size_t and bounded
  // first.
  const size_t points = static_cast<size_t>(outw) * outh * outd;
  if (points > static_cast<size_t>(INT_MAX))
    return -100;
  Mat coords;
  coords.create(static_cast<int>(points), ncoord, in.elemsize, opt.temp_alloc);
  if (coords.empty())
    return -100;

  // Coordinate pass, in output order.
  const int sizes[3] = {in.w, in.h, in.d};
  float* u[3];
  for (int i = 0; i < ncoord; i++)
    u[i] = static_cast<float*>(coords.data) + i * points;
  const float* g = static_cast<const float*>(grid.data);
  for (size_t p = 0; p < points; p++) {
    for (int i = 0; i < ncoord; i++) {
      float value;
      if (planar) {
        value = g[i * grid.cstep + p];
      } else {
        // Interleaved: each grid channel holds one output row (2-D) or slice
        // (3-D) of tuples.
        const size_t per_channel = dims == 3 ? outw : static_cast<size_t>(outw) * outh;
        // In 2-D with outw 4, point 6 and i = 1 read channel 1 at offset 2 * 2 + 1 = 5.
        value = g[(p / per_channel) * grid.cstep + (p % per_channel) * ncoord + i];
      }
      float c = grid_sample_unnormalize(value, sizes[i], align);
      // 2-D coordinates stay unpadded here because bicubic pads each of its taps, not the centre.
      if (dims == 4)
        c = grid_sample_pad(c, sizes[i], padding_mode, align);
      u[i][p] = c;
    }
  }

  if (dims == 4 && sample_type == 3) {
    vexa_log(kLogError, "unsupported bicubic when dims == 4");
    return -1;
  }

  for (int k = 0; k < in.c; k++) {
    const float* chan = static_cast<const float*>(in.data) + k * in.cstep;
    float* out = static_cast<float*>(top.data) + k * top.cstep;
    if (dims == 3) {
      const GridSamplePlane plane{chan, in.w, in.h};
      for (size_t p = 0; p < points; p++) {
        float ux = u[0][p], uy = u[1][p];
        if (sample_type == 3) {
          // Tested before padding, since the floor is taken from the raw coordinate: a huge one
          // gives 0 here even with border padding.
          if (!grid_sample_near(ux) || !grid_sample_near(uy)) {
            out[p] = 0.f;
            continue;
          }
          const float fx0 = std::floor(ux), fy0 = std::floor(uy);
          const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
          float wx[4], wy[4];
          grid_sample_cubic_weights(ux - fx0, wx);
          grid_sample_cubic_weights(uy - fy0, wy);
          float rows[4];
          // Taps run from x0 - 1 to x0 + 2 and are padded one by one. With w 5 and ux = 4.3 they
          // are 3, 4, 5, 6, which border padding turns into 3, 4, 4, 4.
          for (int j = 0; j < 4; j++) {
            const float yy =
                grid_sample_pad(static_cast<float>(y0 - 1 + j), in.h, padding_mode, align);
            float acc = 0.f;
            for (int i = 0; i < 4; i++) {
              const float xx =
                  grid_sample_pad(static_cast<float>(x0 - 1 + i), in.w, padding_mode, align);
              acc += wx[i] *
                     plane.at(static_cast<int>(std::floor(xx)), static_cast<int>(std::floor(yy)));
            }
            rows[j] = acc;
          }
          out[p] = wy[0] * rows[0] + wy[1] * rows[1] + wy[2] * rows[2] + wy[3] * rows[3];
          continue;
        }
        ux = grid_sample_pad(ux, in.w, padding_mode, align);
        uy = grid_sample_pad(uy, in.h, padding_mode, align);
        // Padding came first, so border and reflection have already brought a huge coordinate back
        // to the input, and it reads an element there rather than 0.
        if (!grid_sample_near(ux) || !grid_sample_near(uy)) {
          out[p] = 0.f;
        } else if (sample_type == 1) {
          out[p] = grid_sample_bilinear(plane, ux, uy);
        } else {
          // Halves round up: 1.5 takes element 2 and -0.5 takes element 0.
          out[p] = plane.at(static_cast<int>(std::floor(ux + 0.5f)),
                            static_cast<int>(std::floor(uy + 0.5f)));
        }
      }
    } else {
      const size_t slice = static_cast<size_t>(in.w) * in.h;
      for (size_t p = 0; p < points; p++) {
        const float ux = u[0][p], uy = u[1][p], uz = u[2][p];
        if (!grid_sample_near(ux) || !grid_sample_near(uy) || !grid_sample_near(uz)) {
          out[p] = 0.f;
          continue;
        }
        if (sample_type == 1) {
          const float fz = std::floor(uz);
          const int z0 = static_cast<int>(fz);
          const float c = uz - fz;
          // A slice outside the volume gets width 0 and so reads 0, while its pointer stays on
          // slice 0. With d 4 and uz = 3.25, z0 is 3, q1 is 0 and the result is 0.75 * q0.
          const bool in0 = z0 >= 0 && z0 < in.d, in1 = z0 + 1 >= 0 && z0 + 1 < in.d;
          const GridSamplePlane p0{chan + (in0 ? z0 : 0) * slice, in0 ? in.w : 0, in.h};
          const GridSamplePlane p1{chan + (in1 ? z0 + 1 : 0) * slice, in1 ? in.w : 0, in.h};
          const float q0 = grid_sample_bilinear(p0, ux, uy);
          const float q1 = grid_sample_bilinear(p1, ux, uy);
          out[p] = (q1 - q0) * c + q0;
        } else {
          const int zi = static_cast<int>(std::floor(uz + 0.5f));
          const bool inside = zi >= 0 && zi < in.d;
          const GridSamplePlane plane{chan + (inside ? zi : 0) * slice, inside ? in.w : 0, in.h};
          out[p] = plane.at(static_cast<int>(std::floor(ux + 0.5f)),
                            static_cast<int>(std::floor(uy + 0.5f)));
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
