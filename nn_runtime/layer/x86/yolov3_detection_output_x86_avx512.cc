// Yolov3DetectionOutput, AVX-512: fused arithmetic, class values searched eight at a time.
#include "nn_runtime/layer/x86/yolov3_detection_output_x86.h"

#include <immintrin.h>

#include <cstddef>

#include "nn_runtime/layer/internal/yolov3_decode.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// Eight class values per gather; a block replaces the best only with a
// value strictly above it, and its label is the lowest class holding the
// block's highest such value (NaN lanes never qualify, as in the scalar
// search). The last class_count mod 8 classes go one at a time.
struct Yolov3Avx512Search {
  void operator()(const float* class0,
                  size_t cstep,
                  size_t cell,
                  int class_count,
                  float* best,
                  int* label) const {
    const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i step = _mm512_set1_epi64(static_cast<long long>(cstep));
    int q = 0;
    for (; q + 8 <= class_count; q += 8) {
      const __m512i index =
          _mm512_add_epi64(_mm512_mullo_epi64(_mm512_add_epi64(lanes, _mm512_set1_epi64(q)), step),
                           _mm512_set1_epi64(static_cast<long long>(cell)));
      const __m256 v = _mm512_mask_i64gather_ps(_mm256_setzero_ps(), 0xFF, index, class0, 4);
      const __mmask8 above = _mm256_cmp_ps_mask(v, _mm256_set1_ps(*best), _CMP_GT_OQ);
      if (!above)
        continue;
      alignas(32) float values[8];
      _mm256_store_ps(values, v);
      float top = *best;
      int at = 0;
      for (int k = 0; k < 8; k++) {
        if (((above >> k) & 1) && values[k] > top) {
          top = values[k];
          at = k;
        }
      }
      *best = top;
      *label = q + at;
    }
    for (; q < class_count; q++) {
      const float v = class0[q * cstep + cell];
      if (v > *best) {
        *best = v;
        *label = q;
      }
    }
  }
};

void yolov3_decode_head_avx512(const Yolov3DetectionOutput& layer,
                               const Mat& blob,
                               int b,
                               std::vector<DetectionCandidate>& all) {
  yolov3_decode_head<true>(layer, blob, b, all, Yolov3Avx512Search());
}

}  // namespace

Yolov3DetectionOutput_avx512::Yolov3DetectionOutput_avx512() = default;

Yolov3DetectionOutput_avx512::~Yolov3DetectionOutput_avx512() = default;

int Yolov3DetectionOutput_avx512::forward(const std::vector<Mat>& bottom_blobs,
                                          std::vector<Mat>& top_blobs,
                                          const NetOptions& opt) const {
  return forward_with(bottom_blobs, top_blobs, opt, &yolov3_decode_head_avx512);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
