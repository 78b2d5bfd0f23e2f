// ROIAlign, SSE2 (the baseline): the sample table every x86 class shares,
// the table-driven forward, and the 4-lane bin sum (roi_align_table.h) of
// this level.
#include "nn_runtime/layer/x86/roi_align_x86.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn_runtime/layer/x86/internal/roi_align_table.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The bilinear sample at (x, y), both ≥ 0, as an entry; positions on or past
// the last column or row take that column or row (the generic rule).
SampleEntry roi_align_entry(int w, int h, float x, float y) {
  // Clamping before the cast keeps a far-off position within int range; x == w still gets through
  // and is handled below.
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
  // The right neighbour is off the map, so the left column takes the whole weight: with w = 4, x =
  // 3.5 gives x0 = 3 and x1 = 4, which becomes column 3 with weights 1 and 0.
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
  // Still needed after the check above for x == w, where x0 itself is one past the last column.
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
  // Order is top-left, top-right, bottom-left, bottom-right, as element offsets into one channel.
  // On a 4 x 4 map, (1.25, 2.5) gives offsets 9, 10, 13, 14 and weights 0.375, 0.125, 0.375,
  // 0.125.
  return SampleEntry{{y0 * w + x0, y0 * w + x1, y1 * w + x0, y1 * w + x1},
                     {hy * hx, hy * lx, ly * hx, ly * lx}};
}

// One bin of the clipped-bin mode: its clipped extent and own grid.
struct ClippedBin {
  float hstart, hend, wstart, wend;
  int grid_h, grid_w;
  // A bin wholly off the map is clamped to zero extent. With a fixed bin_samples it still has a
  // grid, so empty() does not imply that entries() is 0.
  bool empty() const { return hend <= hstart || wend <= wstart; }
  // Entries the table holds for this bin.
  size_t entries() const {
    return grid_h >= 1 && grid_w >= 1 ? static_cast<size_t>(grid_h) * grid_w : 0;
  }
};

ClippedBin clipped_bin(int h,
                       int w,
                       int bin_samples,
                       float start_y,
                       float start_x,
                       float bin_h,
                       float bin_w,
                       int ph,
                       int pw) {
  ClippedBin b;
  const float fh = static_cast<float>(h);
  const float fw = static_cast<float>(w);
  b.hstart = std::min(std::max(start_y + ph * bin_h, 0.f), fh);
  b.hend = std::min(std::max(start_y + (ph + 1) * bin_h, 0.f), fh);
  b.wstart = std::min(std::max(start_x + pw * bin_w, 0.f), fw);
  b.wend = std::min(std::max(start_x + (pw + 1) * bin_w, 0.f), fw);
  // Without a fixed sample count, the grid has about one sample per map cell of the clipped
  // extent: h = 8, start_y = 6.5 and bin_h = 2 clip the first bin to 6.5..8, and ceil(1.5) gives 2
  // rows.
  b.grid_h = bin_samples > 0 ? bin_samples : static_cast<int>(std::ceil(b.hend - b.hstart));
  b.grid_w = bin_samples > 0 ? bin_samples : static_cast<int>(std::ceil(b.wend - b.wstart));
  return b;
}

// a += b, false on overflow.
bool roi_align_add(size_t* a, size_t b) {
  // Compared before adding, because an unsigned sum would wrap silently; on false, *a is left
  // unchanged.
  if (b > SIZE_MAX - *a)
    return false;
  *a += b;
  return true;
}

// Being in the unnamed namespace, this tag gives the template below an instantiation private to
// this file, so the linker cannot merge it with one compiled for another instruction set.
struct RoiAlignTag {};

float roi_align_bin_sum_sse2(const float* plane,
                             const SampleEntry* entries,
                             int rows,
                             int row_entries) {
  return roi_align_lanes4_bin_sum<RoiAlignTag>(plane, entries, rows, row_entries);
}

}  // namespace

// Writes entries bin by bin in row-major order, and row by row within a bin. The table must hold
// the sum of entries() over all bins, and roi_align_table_forward reads it back in this same
// order.
void build_clipped_bin_table(int h,
                             int w,
                             int output_height,
                             int output_width,
                             int bin_samples,
                             SampleEntry* table,
                             float start_y,
                             float start_x,
                             float bin_h,
                             float bin_w) {
  for (int ph = 0; ph < output_height; ph++) {
    for (int pw = 0; pw < output_width; pw++) {
      const ClippedBin b = clipped_bin(h, w, bin_samples, start_y, start_x, bin_h, bin_w, ph, pw);
      if (b.entries() == 0)
        continue;
      for (int iy = 0; iy < b.grid_h; iy++) {
        // The spacing comes from the full bin_h, not the clipped extent, so samples can pass the
        // map's edge: the 6.5..8 bin above samples y = 7 and y = 8, and roi_align_entry takes the
        // last row for both.
        const float y = b.hstart + (iy + 0.5f) * bin_h / static_cast<float>(b.grid_h);
        for (int ix = 0; ix < b.grid_w; ix++) {
          const float x = b.wstart + (ix + 0.5f) * bin_w / static_cast<float>(b.grid_w);
          *table++ = roi_align_entry(w, h, x, y);
        }
      }
    }
  }
}

// Gives each bin exactly grid_h * grid_w slots, whether or not its samples fall on the map, so a
// bin's entries can be found by stepping a constant amount.
void build_whole_bin_table(int h,
                           int w,
                           int output_height,
                           int output_width,
                           int grid_h,
                           int grid_w,
                           SampleEntry* table,
                           float start_y,
                           float start_x,
                           float bin_h,
                           float bin_w) {
  for (int ph = 0; ph < output_height; ph++) {
    for (int pw = 0; pw < output_width; pw++) {
      const float ystart = start_y + ph * bin_h;
      const float xstart = start_x + pw * bin_w;
      for (int iy = 0; iy < grid_h; iy++) {
        const float y = ystart + (iy + 0.5f) * bin_h / static_cast<float>(grid_h);
        if (y < -1.f || y > static_cast<float>(h)) {
          // Skipped samples stay zero (the table is zero-initialised).
          table += grid_w;
          continue;
        }
        // The loop header advances table, so a skipped x also uses up its slot. Samples from -1 up
        // to 0 are kept and pulled to 0.
        for (int ix = 0; ix < grid_w; ix++, table++) {
          const float x = xstart + (ix + 0.5f) * bin_w / static_cast<float>(grid_w);
          if (x < -1.f || x > static_cast<float>(w))
            continue;
          *table = roi_align_entry(w, h, std::max(x, 0.f), std::max(y, 0.f));
        }
      }
    }
  }
}

// Builds the region's sample table once, then applies it to each channel with the level's bin_sum.
// The top must already be allocated with map.c channels of out_w * out_h floats. Returns 0, or
// -100 when the table allocation fails.
int roi_align_table_forward(const ROIAlign& layer,
                            const ROIAlign::Region& region,
                            const Mat& map,
                            Mat& top,
                            RoiAlignBinSum bin_sum) {
  const int w = map.w;
  const int h = map.h;
  const int out_w = layer.output_width;
  const int out_h = layer.output_height;
  const size_t bin_count = static_cast<size_t>(out_w) * out_h;
  const bool whole = layer.sampling_mode == 1;
  // A grid without samples has no mean to take, and the scale below would divide by zero, so the
  // output is zero-filled.
  if (whole && (region.grid_w < 1 || region.grid_h < 1)) {
    for (int q = 0; q < map.c; q++)
      std::memset(static_cast<float*>(top.data) + q * top.cstep, 0, bin_count * sizeof(float));
    return 0;
  }

  // Entries of the whole region, counted with the builders' own rules.
  size_t entries = 0;
  bool fits = true;
  if (whole) {
    const size_t per_bin = static_cast<size_t>(region.grid_h) * region.grid_w;
    fits = per_bin == 0 || bin_count <= SIZE_MAX / sizeof(SampleEntry) / per_bin;
    entries = fits ? per_bin * bin_count : 0;
  } else {
    // Clipped bins can differ in grid size, so they are counted one at a time with the function
    // the builder uses; a different rule here would let the builder write past the table.
    for (int ph = 0; ph < out_h && fits; ph++) {
      for (int pw = 0; pw < out_w && fits; pw++) {
        fits =
            roi_align_add(&entries, clipped_bin(h, w, layer.bin_samples, region.start_y,
                                                region.start_x, region.bin_h, region.bin_w, ph, pw)
                                        .entries());
      }
    }
    fits = fits && entries <= SIZE_MAX / sizeof(SampleEntry);
  }
  SampleEntry* table = nullptr;
  // Zero entries is valid in clipped mode: with adaptive grids and every bin off the map, the
  // table stays null and each output is 0 without reading it.
  if (entries > 0) {
    table =
        fits ? static_cast<SampleEntry*>(hooked_malloc(entries * sizeof(SampleEntry))) : nullptr;
    if (!table) {
      vexa_log(kLogError, "ROIAlign sample table of %zu entries cannot be allocated", entries);
      return -100;
    }
    // build_whole_bin_table leaves skipped samples unwritten; zeroed, they read element 0 with
    // weight 0.
    std::memset(table, 0, entries * sizeof(SampleEntry));
    if (whole) {
      build_whole_bin_table(h, w, out_h, out_w, region.grid_h, region.grid_w, table, region.start_y,
                            region.start_x, region.bin_h, region.bin_w);
    } else {
      build_clipped_bin_table(h, w, out_h, out_w, layer.bin_samples, table, region.start_y,
                              region.start_x, region.bin_h, region.bin_w);
    }
  }

  // Samples skipped off the map still count in this mean: a 2 x 2 grid scales by 0.25 even if only
  // one sample landed.
  const float whole_scale =
      whole ? 1.f / (static_cast<float>(region.grid_w) * static_cast<float>(region.grid_h)) : 0.f;
  for (int q = 0; q < map.c; q++) {
    const float* plane = static_cast<const float*>(map.data) + q * map.cstep;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    // Sample positions do not depend on the channel, so each channel rereads the table from its
    // start.
    const SampleEntry* entry = table;
    for (int ph = 0; ph < out_h; ph++) {
      for (int pw = 0; pw < out_w; pw++) {
        if (whole) {
          const int n = region.grid_h * region.grid_w;
          *out++ = bin_sum(plane, entry, region.grid_h, region.grid_w) * whole_scale;
          entry += n;
          continue;
        }
        // The table stores no bin boundaries, so the bin is derived again from the same arguments
        // to learn its grid.
        const ClippedBin b = clipped_bin(h, w, layer.bin_samples, region.start_y, region.start_x,
                                         region.bin_h, region.bin_w, ph, pw);
        const int n = static_cast<int>(b.entries());
        *out++ = b.empty() ? 0.f
                           : bin_sum(plane, entry, b.grid_h, b.grid_w) /
                                 (static_cast<float>(b.grid_h) * static_cast<float>(b.grid_w));
        // Moves on for empty bins too: with bin_samples = 2 an off-map bin outputs 0 but still
        // owns 4 entries, and not skipping them would shift every later bin.
        entry += n;
      }
    }
  }
  hooked_free(table);
  return 0;
}

namespace sse2 {

ROIAlign_sse2::ROIAlign_sse2() = default;

ROIAlign_sse2::~ROIAlign_sse2() = default;

// prepare must come first, since the table forward works from the region it fills in; its nonzero
// code is returned unchanged. Only the bin-sum function passed here is specific to SSE2.
int ROIAlign_sse2::forward(const std::vector<Mat>& bottom_blobs,
                           std::vector<Mat>& top_blobs,
                           const NetOptions& opt) const {
  Region region;
  const int code = prepare(bottom_blobs, top_blobs, opt, &region);
  if (code != 0)
    return code;
  return roi_align_table_forward(*this, region, bottom_blobs[0], top_blobs[0],
                                 &roi_align_bin_sum_sse2);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
