// DeformableConv2D, AVX-512 (16 lanes, fused): the shared kernels over this level's vectors,
// with gathered sums for outputs of packing 1.
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"

#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/deformable_conv2d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// Lanes folded by halves: lane i + lane i + 2, then i + 1.
inline float fold4(__m128 v) {
  const __m128 two = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

// Lane i + lane i + 4 first, then as fold4.
inline float fold8(__m256 v) {
  return fold4(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

// Lane i + lane i + 8 first, then as fold8.
inline float fold16(__m512 v) {
  const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  return fold8(_mm256_add_ps(_mm512_castps512_ps256(v), high));
}

struct DeformLevel {
  static constexpr int kMaxPacking = 16;
  using V4 = avx512::V4;
  using V8 = avx512::V8;
  using V16 = avx512::V16;

  // One output channel of packed input groups (in_pack 4, 8 or 16): from
  // `sum`, for each kernel element that counts (counts[t] nonzero; the
  // others passed over) its input groups 16 at a time, lane
  // index by lane index (the lane of 16 groups gathered from the samples and
  // from the weights, one fused multiply-add onto a 16-lane sum whose lane
  // g keeps group g's part), that sum folded by halves and added; then each
  // group left over as one vector of its products, folded by halves and
  // added. `samples` and `weights` run kernel element, group, lane.
  static float scalar_output_sum(const float* samples,
                                 const float* counts,
                                 const float* weights,
                                 int maxk,
                                 int groups,
                                 int in_pack,
                                 float sum) {
    const __m512i step =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(in_pack));
    const size_t row = static_cast<size_t>(groups) * in_pack;
    for (int t = 0; t < maxk; t++) {
      if (counts[t] == 0.f)
        continue;
      const float* s = samples + t * row;
      const float* w = weights + t * row;
      int cp = 0;
      if (groups >= 16) {
        __m512 acc = _mm512_setzero_ps();
        for (; cp + 16 <= groups; cp += 16) {
          for (int i = 0; i < in_pack; i++) {
            const size_t at = static_cast<size_t>(cp) * in_pack + i;
            acc = _mm512_fmadd_ps(_mm512_i32gather_ps(step, s + at, 4),
                                  _mm512_i32gather_ps(step, w + at, 4), acc);
          }
        }
        sum += fold16(acc);
      }
      for (; cp < groups; cp++) {
        const size_t at = static_cast<size_t>(cp) * in_pack;
        if (in_pack == 16)
          sum += fold16(_mm512_mul_ps(_mm512_loadu_ps(s + at), _mm512_loadu_ps(w + at)));
        else if (in_pack == 8)
          sum += fold8(_mm256_mul_ps(_mm256_loadu_ps(s + at), _mm256_loadu_ps(w + at)));
        else
          sum += fold4(_mm_mul_ps(_mm_loadu_ps(s + at), _mm_loadu_ps(w + at)));
      }
    }
    return sum;
  }

  // One output channel of unpacked inputs: from `sum`, for each kernel
  // element t that counts its channels 8 at a time (the weights, `maxk` apart in the
  // loaded order, gathered; one fused multiply-add onto an 8-lane sum whose
  // lane l keeps channel c + l's part), that sum folded by halves and
  // added; then each channel left one fused multiply-add. `samples` run
  // kernel element, channel; `weights` channel, kernel element.
  static float scalar_sum(const float* samples,
                          const float* counts,
                          const float* weights,
                          int maxk,
                          int channels,
                          float sum) {
    const __m256i step =
        _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(maxk));
    for (int t = 0; t < maxk; t++) {
      if (counts[t] == 0.f)
        continue;
      const float* s = samples + static_cast<size_t>(t) * channels;
      int c = 0;
      if (channels >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; c + 8 <= channels; c += 8) {
          acc = _mm256_fmadd_ps(
              _mm256_loadu_ps(s + c),
              _mm256_i32gather_ps(weights + static_cast<size_t>(c) * maxk + t, step, 4), acc);
        }
        sum += fold8(acc);
      }
      for (; c < channels; c++)
        sum = __builtin_fmaf(s[c], weights[static_cast<size_t>(c) * maxk + t], sum);
    }
    return sum;
  }
};

const DeformableConv2DKernels kDeformableKernels = {
    &deformable_kernels::deformable_fill_columns<DeformLevel>,
    &deformable_kernels::deformable_direct<DeformLevel>};

}  // namespace

DeformableConv2D_avx512::DeformableConv2D_avx512() : DeformableConv2D_x86(16, kDeformableKernels) {}
DeformableConv2D_avx512::~DeformableConv2D_avx512() = default;

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
