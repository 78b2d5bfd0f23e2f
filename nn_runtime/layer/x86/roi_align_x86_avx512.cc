// ROIAlign, AVX-512: the shared table walk with a gathered bin sum. Each
// sample row of a bin is consumed 32 entries at a time while 32 remain, then
// 8 at a time while 8 remain, then one at a time. A block's entries are
// transposed (strided gathers over the table) into one offset vector and one
// weight vector per neighbour; the neighbours' values are gathered by those
// offsets and fused into lane sums, which are reduced into the bin sum when
// the blocks of that width end. A 32-entry block is two halves of 16 lanes,
// each neighbour 0 to 3 in turn; the reduction adds lane i to lane i + 8,
// then i + 4, i + 2 and i + 1. A single entry takes one 4-lane gather, its
// products added across as in the other classes.
#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/roi_align_table.h"
#include "nn_runtime/layer/x86/roi_align_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

struct RoiAlignTag {};

// int32 words from one entry to the next.
constexpr int kEntryWords = static_cast<int>(sizeof(SampleEntry) / sizeof(int32_t));
static_assert(sizeof(SampleEntry) == 8 * sizeof(int32_t), "four offsets, four weights");

float reduce8(__m256 lanes) {
  __m128 four = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
  four = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(four, _mm_shuffle_ps(four, four, 1)));
}

float reduce16(__m512 lanes) {
  return reduce8(
      _mm256_add_ps(_mm512_castps512_ps256(lanes),
                    _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lanes), 1))));
}

// 16 entries from `block` into `acc`, neighbour by neighbour.
__m512 fuse16(const float* plane, const SampleEntry* block, __m512 acc) {
  const __m512i stride =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(kEntryWords));
  const int32_t* offsets = block->offsets;
  const float* weights = block->weights;
  for (int k = 0; k < 4; k++) {
    const __m512i at = _mm512_i32gather_epi32(stride, offsets + k, 4);
    const __m512 weight = _mm512_i32gather_ps(stride, weights + k, 4);
    acc = _mm512_fmadd_ps(_mm512_i32gather_ps(at, plane, 4), weight, acc);
  }
  return acc;
}

// 8 entries from `block` into `acc`, neighbour by neighbour.
__m256 fuse8(const float* plane, const SampleEntry* block, __m256 acc) {
  const __m256i stride =
      _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kEntryWords));
  const int32_t* offsets = block->offsets;
  const float* weights = block->weights;
  for (int k = 0; k < 4; k++) {
    const __m256i at = _mm256_i32gather_epi32(offsets + k, stride, 4);
    const __m256 weight = _mm256_i32gather_ps(weights + k, stride, 4);
    acc = _mm256_fmadd_ps(_mm256_i32gather_ps(plane, at, 4), weight, acc);
  }
  return acc;
}

float roi_align_bin_sum_avx512(const float* plane,
                               const SampleEntry* entries,
                               int rows,
                               int row_entries) {
  float sum = 0.f;
  for (int r = 0; r < rows; r++) {
    const SampleEntry* row = entries + static_cast<size_t>(r) * row_entries;
    int i = 0;
    if (row_entries - i >= 32) {
      __m512 acc = _mm512_setzero_ps();
      for (; row_entries - i >= 32; i += 32)
        acc = fuse16(plane, row + i + 16, fuse16(plane, row + i, acc));
      sum += reduce16(acc);
    }
    if (row_entries - i >= 8) {
      __m256 acc = _mm256_setzero_ps();
      for (; row_entries - i >= 8; i += 8)
        acc = fuse8(plane, row + i, acc);
      sum += reduce8(acc);
    }
    for (; i < row_entries; i++) {
      const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i].offsets));
      const __m128 v = _mm_i32gather_ps(plane, at, 4);
      sum += roi_align_across<RoiAlignTag>(_mm_mul_ps(v, _mm_loadu_ps(row[i].weights)));
    }
  }
  return sum;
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
