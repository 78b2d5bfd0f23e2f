// The sample table of the x86 ROIAlign classes: the bilinear positions and
// weights of one region, worked out once per forward and walked for every
// channel. Bins follow row-major (output row outer), and inside a bin the
// samples follow sample row outer.
//
// The table and its builders are plain scalar code of the baseline object;
// each level supplies only the sum over a bin's entries. Include only from
// ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ROI_ALIGN_TABLE_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ROI_ALIGN_TABLE_H_

#include <emmintrin.h>

#include <cstdint>
#include <vector>

#include "nn_runtime/layer/roi_align.h"

namespace mirava {
namespace vexa {

// One bilinear sample: element indexes inside a channel of the top-left,
// top-right, bottom-left and bottom-right neighbours, and their weights in
// the same order. A sample the whole-bin mode skips has all zeros.
struct SampleEntry {
  int32_t offsets[4];
  float weights[4];
};

// Clipped-bin mode: grid_h × grid_w entries for each bin whose own grid is
// at least 1 × 1, none for the others.
void build_clipped_bin_table(int h,
                             int w,
                             int output_height,
                             int output_width,
                             int bin_samples,
                             SampleEntry* table,
                             float start_y,
                             float start_x,
                             float bin_h,
                             float bin_w);

// Whole-bin mode: grid_h × grid_w entries for every bin.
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
                           float bin_w);

// Σ over a bin's `rows` × `row_entries` entries (sample rows in order) of
// the four products weight × plane[offset].
using RoiAlignBinSum = float (*)(const float* plane,
                                 const SampleEntry* entries,
                                 int rows,
                                 int row_entries);

// The four products of one entry added across, as (p0 + p2) + (p1 + p3).
template <typename Tag>
inline float roi_align_across(__m128 products) {
  const __m128 pairs = _mm_add_ps(products, _mm_movehl_ps(products, products));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// The bin sum of the SSE2, AVX and FMA classes: per entry four scalar
// loads, one 4-lane multiply by the weights, the products added across and
// that added to the bin sum, entry by entry. Instantiated in each level's
// file with its own Tag.
template <typename Tag>
inline float roi_align_lanes4_bin_sum(const float* plane,
                                      const SampleEntry* entries,
                                      int rows,
                                      int row_entries) {
  const int count = rows * row_entries;
  float sum = 0.f;
  for (int i = 0; i < count; i++) {
    const int32_t* o = entries[i].offsets;
    const __m128 v = _mm_setr_ps(plane[o[0]], plane[o[1]], plane[o[2]], plane[o[3]]);
    sum += roi_align_across<Tag>(_mm_mul_ps(v, _mm_loadu_ps(entries[i].weights)));
  }
  return sum;
}

// The x86 forward: the layer's checks and geometry, the table, then every
// channel through `bin_sum`. Codes as ROIAlign::forward.
int roi_align_table_forward(const ROIAlign& layer,
                            const ROIAlign::Region& region,
                            const Mat& map,
                            Mat& top,
                            RoiAlignBinSum bin_sum);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_ROI_ALIGN_TABLE_H_
