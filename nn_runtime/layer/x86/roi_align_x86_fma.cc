// ROIAlign, FMA: the shared table walk with the 4-lane bin sum of
// roi_align_table.h (VEX encoded).
#include "nn_runtime/layer/x86/internal/roi_align_table.h"
#include "nn_runtime/layer/x86/roi_align_x86.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

struct RoiAlignTag {};

float roi_align_bin_sum_fma(const float* plane,
                            const SampleEntry* entries,
                            int rows,
                            int row_entries) {
  return roi_align_lanes4_bin_sum<RoiAlignTag>(plane, entries, rows, row_entries);
}

}  // namespace

ROIAlign_fma::ROIAlign_fma() = default;

ROIAlign_fma::~ROIAlign_fma() = default;

int ROIAlign_fma::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  Region region;
  const int code = prepare(bottom_blobs, top_blobs, opt, &region);
  if (code != 0)
    return code;
  return roi_align_table_forward(*this, region, bottom_blobs[0], top_blobs[0],
                                 &roi_align_bin_sum_fma);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
