// GridSample, x86: the sampling table builders and the forward frame shared
// by every level (baseline code), and the SSE2 class.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "nn_runtime/layer/x86/grid_sample_x86.h"
#include "nn_runtime/layer/x86/internal/grid_sample_kernels.h"
#include "nn_runtime/layer/x86/internal/grid_sample_table.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace grid_sample_x86 {
namespace {

// Coordinates beyond this (and NaN) are outside: their floor would not fit
// an int.
constexpr float kFar = 1e8f;

// Both comparisons are false for NaN, so it counts as outside without a test of its own. The limit
// is well below 2^31, which leaves room for the +1 and +2 neighbours added after the floor.
bool near_enough(float c) {
  return c > -kFar && c < kFar;
}

// One axis of the input: its size and the floats between neighbours.
struct Axis {
  int size;
  long long step;
};

// Unnormalised coordinate; `scaled` is s × S, which the unaligned
// reflection folds.
template <bool kAlign>
float unnormalize(float g, int size, float* scaled) {
  // Maps g from [-1, 1] to s in [0, 1]. For size 4 and g 0.5, s is 0.75: aligned gives 0.75·3 =
  // 2.25, unaligned 0.75·4 − 0.5 = 2.5.
  const float s = g * 0.5f + 0.5f;
  // The aligned path leaves *scaled untouched, which is why callers initialise it.
  if (kAlign)
    return s * static_cast<float>(size - 1);
  *scaled = s * static_cast<float>(size);
  return *scaled - 0.5f;
}

// The argument order matters for NaN: std::max and std::min return their first argument when the
// comparison is false, so NaN passes through and near_enough rejects it later. An infinity becomes
// a border index instead.
float clamp_axis(float c, int size) {
  return std::min(std::max(c, 0.f), static_cast<float>(size - 1));
}

// The padding rule of a continuous coordinate.
template <int kPadding, bool kAlign>
float pad_coordinate(float g, int size) {
  float scaled = 0.f;
  const float u = unnormalize<kAlign>(g, size, &scaled);
  // Mode 1 falls through to the plain coordinate; neighbours off the input are then dropped one by
  // one in offset_of.
  if (kPadding == 2)
    return clamp_axis(u, size);
  if (kPadding == 3) {
    const float last = static_cast<float>(size - 1);
    // Folds once about the centres of the first and last samples. For size 4, u 4 gives 3 − |4 −
    // 3| = 2 and u −1 gives 3 − |1 − 3| = 1. A coordinate too far for one fold is clamped.
    if (kAlign)
      return clamp_axis(last - std::fabs(std::fabs(u) - last), size);
    // Folds about the outer sample edges, 0 and size in scaled units. For size 4, scaled 5 gives 4
    // − 1 − 0.5 = 2.5; the clamp trims the half sample beyond the outermost centres, so scaled 4.2
    // gives 3.3 and then 3.
    return clamp_axis(size - std::fabs(std::fabs(scaled) - size) - 0.5f, size);
  }
  return u;
}

// The padding rule of an integer neighbour index (bicubic).
template <int kPadding, bool kAlign>
int pad_index(int k, int size) {
  // The index may stay out of range here; offset_of turns it into -1.
  if (kPadding == 1)
    return k;
  const float f = static_cast<float>(k);
  if (kPadding == 2)
    return static_cast<int>(clamp_axis(f, size));
  const float last = static_cast<float>(size - 1);
  // Aligned reflection does not repeat the edge sample: for size 4, index 4 becomes 2 and −1
  // becomes 1.
  if (kAlign)
    return static_cast<int>(clamp_axis(last - std::fabs(std::fabs(f) - last), size));
  // The 0.5 moves the index to scaled units, so the edge sample is repeated: for size 4, index 4
  // gives 4 − |4.5 − 4| − 0.5 = 3, and −1 gives 0.
  return static_cast<int>(clamp_axis(size - std::fabs(std::fabs(f + 0.5f) - size) - 0.5f, size));
}

// Offset in floats from the start of a channel, or -1 when an index is off its axis; real offsets
// are not negative, so the two cannot be confused. With width 10 and packing 4, x 2 and y 1 give
// 2·4 + 1·40 = 48. The sum is 64-bit so that it can be compared with INT32_MAX before narrowing.
int32_t offset_of(const Axis* axes, const int* index, int count) {
  long long offset = 0;
  for (int i = 0; i < count; i++) {
    if (index[i] < 0 || index[i] >= axes[i].size)
      return -1;
    offset += index[i] * axes[i].step;
  }
  return offset > INT32_MAX ? -1 : static_cast<int32_t>(offset);
}

// Keeps the bit pattern, so that interpolation fractions can sit beside offsets in a table of
// 32-bit integers; a cast would cut them to 0.
int32_t float_word(float f) {
  int32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// Calls point(i, coords) for every output point, with its grid coordinates.
template <int kCoords, typename Point>
void walk_grid(const Mat& grid, int planar_grid, Point point) {
  const float* g = static_cast<const float*>(grid.data);
  const size_t plane = static_cast<size_t>(grid.w) * grid.h * grid.d;
  float coords[3];
  // Planar grids keep each coordinate in its own channel, cstep floats apart, so one index reaches
  // all coordinates of a point.
  if (planar_grid) {
    for (size_t i = 0; i < plane; i++) {
      for (int k = 0; k < kCoords; k++)
        coords[k] = g[k * grid.cstep + i];
      point(i, coords);
    }
    return;
  }
  // Interleaved points are numbered on across channels, while each channel is addressed through
  // cstep because it may be padded at its end. A grid of w 2, h 5, c 3 gives points 0–4, 5–9 and
  // 10–14, the order of a 5-wide, 3-high output.
  size_t index = 0;
  for (int q = 0; q < grid.c; q++) {
    const float* channel = g + q * grid.cstep;
    for (size_t j = 0; j + kCoords <= plane; j += kCoords) {
      for (int k = 0; k < kCoords; k++)
        coords[k] = channel[j + k];
      point(index++, coords);
    }
  }
}

// Steps count floats, not packed elements: width 10, height 5 and packing 4 give 4, 40 and 200.
// The 2D builders leave the third axis unread.
void input_axes(const Mat& bottom, Axis* axes) {
  const long long p = bottom.packing;
  axes[0] = {bottom.w, p};
  axes[1] = {bottom.h, p * bottom.w};
  axes[2] = {bottom.d, p * bottom.w * bottom.h};
}

// Each record has 6 words: the offsets of the four corners, x running fastest, then the x and y
// fractions as float bits.
template <int kPadding, bool kAlign>
void bilinear2d(const Mat& bottom, const Mat& grid, Mat& table, int planar_grid) {
  Axis axes[3];
  input_axes(bottom, axes);
  int32_t* out = static_cast<int32_t*>(table.data);
  walk_grid<2>(grid, planar_grid, [&](size_t i, const float* g) {
    int32_t* r = out + i * 6;
    const float cx = pad_coordinate<kPadding, kAlign>(g[0], axes[0].size);
    const float cy = pad_coordinate<kPadding, kAlign>(g[1], axes[1].size);
    // Every word is still written for an outside point, since the table is not cleared beforehand.
    if (!near_enough(cx) || !near_enough(cy)) {
      r[0] = r[1] = r[2] = r[3] = -1;
      r[4] = r[5] = float_word(0.f);
      return;
    }
    // Floor rather than a plain cast: −0.3 must give corner −1 with fraction 0.7, where truncation
    // would give 0 and a negative fraction.
    const int x0 = static_cast<int>(std::floor(cx)), y0 = static_cast<int>(std::floor(cy));
    // A coordinate clamped to the last sample has its +1 neighbour off the axis. That corner gets
    // -1, and the fraction is 0 there, so it would carry no weight.
    const int corners[4][2] = {{x0, y0}, {x0 + 1, y0}, {x0, y0 + 1}, {x0 + 1, y0 + 1}};
    for (int k = 0; k < 4; k++)
      r[k] = offset_of(axes, corners[k], 2);
    r[4] = float_word(cx - static_cast<float>(x0));
    r[5] = float_word(cy - static_cast<float>(y0));
  });
}

// Rounds with floor(c + 0.5), so halves go up. Far and NaN coordinates return -1, which offset_of
// also treats as off the axis, so one bad coordinate marks the whole point as outside.
template <int kPadding, bool kAlign>
int nearest_index(float g, int size) {
  if (kPadding == 1 && !kAlign) {
    // Halves round up: floor(s × S − 0.5 + 0.5) taken directly.
    const float scaled = (g * 0.5f + 0.5f) * static_cast<float>(size);
    return near_enough(scaled) ? static_cast<int>(std::floor(scaled)) : -1;
  }
  const float c = pad_coordinate<kPadding, kAlign>(g, size);
  return near_enough(c) ? static_cast<int>(std::floor(c + 0.5f)) : -1;
}

// A record is the single offset, and kCoords serves both the 2D and the 3D input.
template <int kCoords, int kPadding, bool kAlign>
void nearest(const Mat& bottom, const Mat& grid, Mat& table, int planar_grid) {
  Axis axes[3];
  input_axes(bottom, axes);
  int32_t* out = static_cast<int32_t*>(table.data);
  walk_grid<kCoords>(grid, planar_grid, [&](size_t i, const float* g) {
    int index[3];
    for (int k = 0; k < kCoords; k++)
      index[k] = nearest_index<kPadding, kAlign>(g[k], axes[k].size);
    out[i] = offset_of(axes, index, kCoords);
  });
}

// Each record has 18 words, fractions first this time: x and y fraction, then the 4 × 4 offsets
// row by row.
template <int kPadding, bool kAlign>
void bicubic2d(const Mat& bottom, const Mat& grid, Mat& table, int planar_grid) {
  Axis axes[3];
  input_axes(bottom, axes);
  int32_t* out = static_cast<int32_t*>(table.data);
  walk_grid<2>(grid, planar_grid, [&](size_t i, const float* g) {
    int32_t* r = out + i * 18;
    float scaled = 0.f;
    // The coordinate is not padded before the floor, because the fractions must come from the true
    // position; padding is applied to each neighbour index below. An infinite coordinate is
    // therefore outside in every padding mode, unlike in bilinear2d, where border padding clamps
    // it first.
    const float ux = unnormalize<kAlign>(g[0], axes[0].size, &scaled);
    const float uy = unnormalize<kAlign>(g[1], axes[1].size, &scaled);
    if (!near_enough(ux) || !near_enough(uy)) {
      r[0] = r[1] = float_word(0.f);
      for (int k = 2; k < 18; k++)
        r[k] = -1;
      return;
    }
    const int xb = static_cast<int>(std::floor(ux)), yb = static_cast<int>(std::floor(uy));
    r[0] = float_word(ux - static_cast<float>(xb));
    r[1] = float_word(uy - static_cast<float>(yb));
    for (int row = 0; row < 4; row++) {
      for (int col = 0; col < 4; col++) {
        // The neighbours run from one before the base to two after it. For size 4 and ux 0.25 they
        // are −1, 0, 1, 2, which border padding turns into 0, 0, 1, 2.
        const int index[2] = {pad_index<kPadding, kAlign>(xb - 1 + col, axes[0].size),
                              pad_index<kPadding, kAlign>(yb - 1 + row, axes[1].size)};
        r[2 + 4 * row + col] = offset_of(axes, index, 2);
      }
    }
  });
}

// Each record has 11 words: eight corner offsets, then the x, y and z fractions as float bits.
template <int kPadding, bool kAlign>
void trilinear3d(const Mat& bottom, const Mat& grid, Mat& table, int planar_grid) {
  Axis axes[3];
  input_axes(bottom, axes);
  int32_t* out = static_cast<int32_t*>(table.data);
  walk_grid<3>(grid, planar_grid, [&](size_t i, const float* g) {
    int32_t* r = out + i * 11;
    float c[3];
    bool inside = true;
    for (int k = 0; k < 3; k++) {
      c[k] = pad_coordinate<kPadding, kAlign>(g[k], axes[k].size);
      inside = inside && near_enough(c[k]);
    }
    if (!inside) {
      for (int k = 0; k < 8; k++)
        r[k] = -1;
      r[8] = r[9] = r[10] = float_word(0.f);
      return;
    }
    int base[3];
    for (int k = 0; k < 3; k++)
      base[k] = static_cast<int>(std::floor(c[k]));
    for (int k = 0; k < 8; k++) {
      // The bits of k choose the corner: bit 0 steps x, bit 1 y and bit 2 z, so k 5 is the corner
      // at x + 1, y, z + 1.
      const int index[3] = {base[0] + (k & 1), base[1] + ((k >> 1) & 1), base[2] + (k >> 2)};
      r[k] = offset_of(axes, index, 3);
    }
    for (int k = 0; k < 3; k++)
      r[8 + k] = float_word(c[k] - static_cast<float>(base[k]));
  });
}

using Builder = void (*)(const Mat&, const Mat&, Mat&, int);

// The six variants of a builder, by padding mode (1–3) and alignment.
template <template <int, bool> class B>
void dispatch(const Mat& bottom,
              const Mat& grid,
              Mat& table,
              int planar_grid,
              int padding_mode,
              bool align_corners) {
  // Indexed by padding_mode − 1 without a check, so the mode must already be known to be 1, 2 or
  // 3; forward returns before building a table otherwise.
  static const Builder variants[3][2] = {{&B<1, false>::run, &B<1, true>::run},
                                         {&B<2, false>::run, &B<2, true>::run},
                                         {&B<3, false>::run, &B<3, true>::run}};
  variants[padding_mode - 1][align_corners ? 1 : 0](bottom, grid, table, planar_grid);
}

// A function template cannot be passed as a template argument, so this and the structs below wrap
// each builder in a class template that dispatch can instantiate for all six variants.
template <int P, bool A>
struct Bilinear2d {
  static void run(const Mat& b, const Mat& g, Mat& t, int pg) { bilinear2d<P, A>(b, g, t, pg); }
};
template <int P, bool A>
struct Nearest2d {
  static void run(const Mat& b, const Mat& g, Mat& t, int pg) { nearest<2, P, A>(b, g, t, pg); }
};
template <int P, bool A>
struct Bicubic2d {
  static void run(const Mat& b, const Mat& g, Mat& t, int pg) { bicubic2d<P, A>(b, g, t, pg); }
};
template <int P, bool A>
struct Trilinear3d {
  static void run(const Mat& b, const Mat& g, Mat& t, int pg) { trilinear3d<P, A>(b, g, t, pg); }
};
template <int P, bool A>
struct Nearest3d {
  static void run(const Mat& b, const Mat& g, Mat& t, int pg) { nearest<3, P, A>(b, g, t, pg); }
};

}  // namespace

// Must equal the record stride in each builder (i * 6, i * 18, i * 11, i): forward sizes the table
// from it, and a smaller value would let a builder write past the end.
int record_words(RecordKind kind) {
  switch (kind) {
    case kBilinear2d:
      return 6;
    case kBicubic2d:
      return 18;
    case kTrilinear3d:
      return 11;
    default:
      return 1;
  }
}

// This and the builders below fill a table the caller has allocated with record_words words per
// output point; they neither allocate nor check its size.
void build_bilinear2d_offsets(const Mat& bottom,
                              const Mat& grid,
                              Mat& table,
                              int planar_grid,
                              int padding_mode,
                              bool align_corners) {
  dispatch<Bilinear2d>(bottom, grid, table, planar_grid, padding_mode, align_corners);
}
void build_nearest2d_offsets(const Mat& bottom,
                             const Mat& grid,
                             Mat& table,
                             int planar_grid,
                             int padding_mode,
                             bool align_corners) {
  dispatch<Nearest2d>(bottom, grid, table, planar_grid, padding_mode, align_corners);
}
void build_bicubic2d_offsets(const Mat& bottom,
                             const Mat& grid,
                             Mat& table,
                             int planar_grid,
                             int padding_mode,
                             bool align_corners) {
  dispatch<Bicubic2d>(bottom, grid, table, planar_grid, padding_mode, align_corners);
}
void build_trilinear3d_offsets(const Mat& bottom,
                               const Mat& grid,
                               Mat& table,
                               int planar_grid,
                               int padding_mode,
                               bool align_corners) {
  dispatch<Trilinear3d>(bottom, grid, table, planar_grid, padding_mode, align_corners);
}
void build_nearest3d_offsets(const Mat& bottom,
                             const Mat& grid,
                             Mat& table,
                             int planar_grid,
                             int padding_mode,
                             bool align_corners) {
  dispatch<Nearest3d>(bottom, grid, table, planar_grid, padding_mode, align_corners);
}

// Checks the inputs, turns the grid into one table of offsets and fractions, then runs the level's
// kernel over each channel with that table. The coordinate work is thus done once however many
// channels there are.
int forward(const GridSample& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt,
            const Kernels& kernels) {
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "gridsample needs an input and a grid");
    return -1;
  }
  const Mat& in = bottom_blobs[0];
  Mat& top = top_blobs[0];
  const int dims = in.dims;
  if (dims != 3 && dims != 4)
    return 0;
  // Has to come before any builder runs, since dispatch uses the mode as an array index.
  if (layer.padding_mode < 1 || layer.padding_mode > 3) {
    vexa_log(kLogError, "gridsample padding_mode error\n");
    return -100;
  }
  Mat grid = bottom_blobs[1];
  if (grid.packing != 1) {
    NetOptions unpack = opt;
    // The unpacked grid is needed only while the table is built, so it comes from the temporary
    // allocator and not the one for outputs.
    unpack.blob_alloc = opt.temp_alloc;
    Mat flat;
    repack_mat(grid, flat, 1, unpack);
    if (flat.empty())
      return -100;
    grid = flat;
  }
  const bool planar = layer.planar_grid != 0;
  // The grid's shape sets the output size. Planar grids have it in w, h, d; interleaved ones spend
  // w on the coordinates, which moves each size up one axis: w 2, h 5, c 3 means an output 5 wide
  // and 3 high.
  int outw, outh, outd = 1;
  bool fits = grid.dims == dims && grid.elemsize == 4 && grid.packing == 1 &&
              in.elemsize == 4u * static_cast<size_t>(in.packing);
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
  // Stays null for an unlisted packing and for one the level supplies no kernel for; both are
  // refused below.
  Kernel kernel = nullptr;
  switch (in.packing) {
    case 1:
      kernel = kernels.packing1;
      break;
    case 4:
      kernel = kernels.packing4;
      break;
    case 8:
      kernel = kernels.packing8;
      break;
    case 16:
      kernel = kernels.packing16;
      break;
  }
  if (!kernel) {
    vexa_log(kLogError, "GridSample takes no packing of %d here", in.packing);
    return -1;
  }
  // Offsets are 32-bit: a channel larger than that is not sampled.
  if (static_cast<unsigned long long>(in.cstep) * in.packing > INT32_MAX)
    return -100;

  if (dims == 3)
    top.create(outw, outh, in.c, in.elemsize, in.packing, opt.blob_alloc);
  else
    top.create(outw, outh, outd, in.c, in.elemsize, in.packing, opt.blob_alloc);
  if (top.data == nullptr || top.c * top.cstep == 0)
    return -100;
  // Must precede the choice of kind, which tests for bicubic before it looks at dims and would
  // pick the 2D record for a 3D input.
  if (dims == 4 && layer.sample_type == 3) {
    vexa_log(kLogError, "unsupported bicubic when dims == 4");
    return -100;
  }

  // Any sample_type other than 2 or 3 means linear interpolation, with the record chosen by dims.
  const RecordKind kind = layer.sample_type == 2   ? kNearest
                          : layer.sample_type == 3 ? kBicubic2d
                          : dims == 3              ? kBilinear2d
                                                   : kTrilinear3d;
  const size_t points = static_cast<size_t>(outw) * outh * outd;
  const size_t words = points * record_words(kind);
  // The table length is passed as an int. At 18 words a point, bicubic reaches this limit above
  // 119304647 output points.
  if (words > static_cast<size_t>(INT_MAX))
    return -100;
  Mat table;
  table.create(static_cast<int>(words), 4u, opt.temp_alloc);
  if (table.empty())
    return -100;
  const bool align = layer.align_corners != 0;
  if (kind == kBilinear2d)
    build_bilinear2d_offsets(in, grid, table, layer.planar_grid, layer.padding_mode, align);
  else if (kind == kBicubic2d)
    build_bicubic2d_offsets(in, grid, table, layer.planar_grid, layer.padding_mode, align);
  else if (kind == kTrilinear3d)
    build_trilinear3d_offsets(in, grid, table, layer.planar_grid, layer.padding_mode, align);
  else if (dims == 3)
    build_nearest2d_offsets(in, grid, table, layer.planar_grid, layer.padding_mode, align);
  else
    build_nearest3d_offsets(in, grid, table, layer.planar_grid, layer.padding_mode, align);

  const int32_t* records = static_cast<const int32_t*>(table.data);
  for (int q = 0; q < in.c; q++) {
    // cstep counts packed elements, so it is multiplied by packing to step in floats. Offsets in
    // the table are relative to a channel's start, which is what lets all channels share it.
    kernel(static_cast<const float*>(in.data) + q * in.cstep * in.packing,
           static_cast<float*>(top.data) + q * top.cstep * top.packing, records, points, kind);
  }
  return 0;
}

}  // namespace grid_sample_x86

namespace sse2 {

GridSample_sse2::GridSample_sse2() {
  supports_packing = true;
}

GridSample_sse2::~GridSample_sse2() = default;

int GridSample_sse2::forward(const std::vector<Mat>& bottom_blobs,
                             std::vector<Mat>& top_blobs,
                             const NetOptions& opt) const {
  // This level supplies kernels for single floats and for 4 lanes only; the null entries make the
  // shared forward refuse packings 8 and 16 with -1.
  static const grid_sample_x86::Kernels kernels = {&grid_sample_kernel<GridSampleLaneOf1>,
                                                   &grid_sample_kernel<V4>, nullptr, nullptr};
  return grid_sample_x86::forward(*this, bottom_blobs, top_blobs, opt, kernels);
}

}  // namespace sse2

}  // namespace vexa
}  // namespace mirava
