// LRN, AVX-512: the across-channel power as FMA (8 lanes here too); the
// within-channel window sums in 16- and 8-lane partial sums over a zero-
// bordered copy of the squares.
#include "nn_runtime/layer/x86/lrn_x86.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/lrn_kernels.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// The window sums of `count` (1 to 16) neighbouring windows of a row
// (corners corner … corner + count − 1), a window a lane. A window's sum
// of its n² values, in table order: whole blocks of 64 positions into
// 16 partial sums (partial sum l takes positions 64b + 16g + l), then
// blocks of 8 into 8 partial sums (position 8b + l into sum l), then the
// rest one by one from 0; the 16 and the 8 partial sums each folded by
// halves (sum l + sum l + L/2, down to one), and the three added in that
// order. Each partial sum is a vector over the windows, filled by loads of
// neighbouring values (masked past `count`).
template <typename Offset>
inline void lrn_window_sums(const float* corner,
                            const Offset* offsets,
                            size_t n2,
                            int count,
                            float* sums) {
  const __mmask16 lanes = static_cast<__mmask16>((1u << count) - 1u);
  size_t k = 0;
  __m512 wide = _mm512_setzero_ps();
  if (n2 >= 64) {
    __m512 acc[16];
    for (int l = 0; l < 16; l++)
      acc[l] = _mm512_setzero_ps();
    for (; k + 64 <= n2; k += 64) {
      for (int g = 0; g < 64; g += 16) {
        for (int l = 0; l < 16; l++)
          acc[l] = _mm512_add_ps(acc[l], _mm512_maskz_loadu_ps(lanes, corner + offsets[k + g + l]));
      }
    }
    for (int half = 8; half >= 1; half /= 2) {
      for (int l = 0; l < half; l++)
        acc[l] = _mm512_add_ps(acc[l], acc[l + half]);
    }
    wide = acc[0];
  }
  __m512 narrow = _mm512_setzero_ps();
  if (k + 8 <= n2) {
    __m512 acc[8];
    for (int l = 0; l < 8; l++)
      acc[l] = _mm512_setzero_ps();
    for (; k + 8 <= n2; k += 8) {
      for (int l = 0; l < 8; l++)
        acc[l] = _mm512_add_ps(acc[l], _mm512_maskz_loadu_ps(lanes, corner + offsets[k + l]));
    }
    for (int half = 4; half >= 1; half /= 2) {
      for (int l = 0; l < half; l++)
        acc[l] = _mm512_add_ps(acc[l], acc[l + half]);
    }
    narrow = acc[0];
  }
  __m512 single = _mm512_setzero_ps();
  for (; k < n2; k++)
    single = _mm512_add_ps(single, _mm512_maskz_loadu_ps(lanes, corner + offsets[k]));
  _mm512_mask_storeu_ps(sums, lanes, _mm512_add_ps(_mm512_add_ps(wide, narrow), single));
}

// The within-channel region over the generic class's bordered squares and
// offset table (every window reads its n · n values through the table);
// the base fused as (1 / n²) · (S · alpha) + bias.
template <typename Offset>
void lrn_within_channel(const LRN& layer,
                        Mat& blob,
                        const Mat& padded,
                        const Offset* offsets,
                        bool /*fused: always*/) {
  const LRN::WithinPlanes p = layer.within_planes(blob, padded);
  for (int k = 0; k < p.count; k++) {
    float* x = LRN::plane_values(blob, k);
    const float* sq = LRN::plane_squares(padded, k);
    for (int y = 0; y < p.h; y++) {
      for (int x0 = 0; x0 < p.w; x0 += 16) {
        const int count = isa_min(16, p.w - x0);
        float sums[16];
        lrn_window_sums(sq + static_cast<size_t>(y) * p.padded_w + x0, offsets, p.window_values,
                        count, sums);
        for (int l = 0; l < count; l++) {
          const float base = __builtin_fmaf(p.area_reciprocal, sums[l] * layer.alpha, layer.bias);
          x[y * p.w + x0 + l] *= __builtin_powf(base, -layer.beta);
        }
      }
    }
  }
}

constexpr LRN::WithinKernels kWithinKernels = {&lrn_within_channel<int32_t>,
                                               &lrn_within_channel<int64_t>};

}  // namespace

LRN_avx512::LRN_avx512() = default;

LRN_avx512::~LRN_avx512() = default;

int LRN_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (region_kind == kWithinChannel && !bottom_top_blob.empty() && bottom_top_blob.dims >= 1 &&
      bottom_top_blob.dims <= 4)
    return within_channel(bottom_top_blob, opt, true, &kWithinKernels);
  return lrn_x86::forward<V8>(*this, bottom_top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
