// ROIAlign, AVX-512: the shared table walk with a fused 4-lane bin sum.
// Gathering four samples (16 neighbours) per instruction was tried and lost:
// on the AMD EPYC of the benchmark machine it took twice the time of these
// scalar loads (240 µs against 120 µs for 7×7 bins over 256 channels), the
// gather's microcode costing more than the loads it replaces.
#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/roi_align_table.h"
#include "nn_runtime/layer/x86/roi_align_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

float roi_align_bin_sum_avx512(const float* plane, const SampleEntry* entries, int count) {
  __m128 acc = _mm_setzero_ps();
  for (int i = 0; i < count; i++) {
    const int32_t* o = entries[i].offsets;
    const __m128 v = _mm_setr_ps(plane[o[0]], plane[o[1]], plane[o[2]], plane[o[3]]);
    acc = _mm_fmadd_ps(v, _mm_loadu_ps(entries[i].weights), acc);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

ROIAlign_avx512::ROIAlign_avx512() = default;

ROIAlign_avx512::~ROIAlign_avx512() = default;

int ROIAlign_avx512::forward(const std::vector<Mat>& bottom_blobs,
                             std::vector<Mat>& top_blobs,
                             const NetOptions& opt) const {
  Region region;
  const int code = prepare(bottom_blobs, top_blobs, opt, &region);
  if (code != 0)
    return code;
  return roi_align_table_forward(*this, region, bottom_blobs[0], top_blobs[0],
                                 &roi_align_bin_sum_avx512);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
