// ROIAlign, AVX-512: the shared table walk with a bin sum that gathers four
// samples (16 neighbours) per step and fuses the weighting; the last
// entries of a bin go one 4-lane gather each.
#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/roi_align_table.h"
#include "nn_runtime/layer/x86/roi_align_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

float roi_align_bin_sum_avx512(const float* plane, const SampleEntry* entries, int count) {
  // Two 64-byte loads hold four entries (offsets then weights each); the
  // permutes pick the sixteen offsets and the sixteen weights.
  const __m512i pick_offsets =
      _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
  const __m512i pick_weights =
      _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  __m512 acc = _mm512_setzero_ps();
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m512i a = _mm512_loadu_si512(entries + i);
    const __m512i b = _mm512_loadu_si512(entries + i + 2);
    const __m512i offsets = _mm512_permutex2var_epi32(a, pick_offsets, b);
    const __m512 weights = _mm512_castsi512_ps(_mm512_permutex2var_epi32(a, pick_weights, b));
    acc = _mm512_fmadd_ps(_mm512_i32gather_ps(offsets, plane, 4), weights, acc);
  }
  __m128 tail = _mm_setzero_ps();
  for (; i < count; i++) {
    const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries[i].offsets));
    tail =
        _mm_fmadd_ps(_mm_i32gather_ps(plane, offsets, 4), _mm_loadu_ps(entries[i].weights), tail);
  }
  acc = _mm512_add_ps(acc, _mm512_zextps128_ps512(tail));
  return _mm512_reduce_add_ps(acc);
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
