// The sample table of the x86 ROIAlign classes: the bilinear positions and
// weights of one region, worked out once per forward and walked for every
// channel. Bins follow row-major (output row outer), and inside a bin the
// samples follow sample row outer.
//
// The table and its builders are plain scalar code of the baseline object;
// each level supplies only the sum over a bin's entries.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ROI_ALIGN_TABLE_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ROI_ALIGN_TABLE_H_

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

// Σ over `count` entries of the four products weight × plane[offset].
using RoiAlignBinSum = float (*)(const float* plane, const SampleEntry* entries, int count);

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
