// ROIAlign, AVX: the shared table walk with a bin sum of 4 lanes (VEX encoded).
#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/roi_align_table.h"
#include "nn_runtime/layer/x86/roi_align_x86.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Lane k of acc collects the products of neighbour k over the whole bin, and the four lanes meet
// only after the loop. A count of 0 gives 0.
float roi_align_bin_sum_avx(const float* plane, const SampleEntry* entries, int count) {
  __m128 acc = _mm_setzero_ps();
  for (int i = 0; i < count; i++) {
    const int32_t* o = entries[i].offsets;
    // setr puts o[0] in lane 0, so each value lines up with the weight of the same index.
    const __m128 v = _mm_setr_ps(plane[o[0]], plane[o[1]], plane[o[2]], plane[o[3]]);
    acc = _mm_add_ps(acc, _mm_mul_ps(v, _mm_loadu_ps(entries[i].weights)));
  }
  // _mm_store_ps needs a 16-byte aligned address, hence the alignas.
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

ROIAlign_avx::ROIAlign_avx() = default;

ROIAlign_avx::~ROIAlign_avx() = default;

int ROIAlign_avx::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  Region region;
  const int code = prepare(bottom_blobs, top_blobs, opt, &region);
  // A nonzero code from prepare goes back unchanged, before region or top_blobs[0] is used.
  if (code != 0)
    return code;
  return roi_align_table_forward(*this, region, bottom_blobs[0], top_blobs[0],
                                 &roi_align_bin_sum_avx);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
