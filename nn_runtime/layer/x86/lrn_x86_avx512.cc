// LRN, AVX-512: the across-channel power as FMA (8 lanes here too); the
// within-channel window sums in 16- and 8-lane partial sums over a zero-
// bordered copy of the squares.
#include "nn_runtime/layer/x86/lrn_x86.h"

#include <immintrin.h>

#include <cmath>

#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/lrn_kernels.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// Lanes folded by halves: lane i + lane i + 4, then i + 2, then i + 1.
inline float lrn_sum_halves8(__m256 v) {
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_movehdup_ps(two)));
}

// Lane i + lane i + 8 first, then as lrn_sum_halves8.
inline float lrn_sum_halves16(__m512 v) {
  const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  return lrn_sum_halves8(_mm256_add_ps(_mm512_castps512_ps256(v), high));
}

// The sum of corner[offsets[k]] over the n2 window positions: whole blocks
// of 64 positions into one 16-lane sum (four gathers each), then blocks of
// 8 into one 8-lane sum, then the rest one by one from 0; each partial sum
// folded by halves, and the three added in that order.
inline float lrn_window_sum(const float* corner, const int* offsets, int n2) {
  int k = 0;
  float wide = 0.f;
  float narrow = 0.f;
  float single = 0.f;
  if (n2 >= 64) {
    __m512 acc = _mm512_setzero_ps();
    for (; k + 64 <= n2; k += 64) {
      for (int g = 0; g < 64; g += 16) {
        const __m512i at = _mm512_loadu_si512(offsets + k + g);
        acc = _mm512_add_ps(acc, _mm512_i32gather_ps(at, corner, 4));
      }
    }
    wide = lrn_sum_halves16(acc);
  }
  if (k + 8 <= n2) {
    __m256 acc = _mm256_setzero_ps();
    for (; k + 8 <= n2; k += 8) {
      const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + k));
      acc = _mm256_add_ps(acc, _mm256_i32gather_ps(corner, at, 4));
    }
    narrow = lrn_sum_halves8(acc);
  }
  for (; k < n2; k++)
    single += corner[offsets[k]];
  return (wide + narrow) + single;
}

// lrn_window_sum of 16 neighbouring windows (corners corner … corner + 15)
// at once, one window a lane: the partial sum of table lane l is a vector of
// its own, filled by plain loads in the same order, and the lanes are folded
// by halves as vectors, so every window gets the bits lrn_window_sum gives.
inline void lrn_window_sums16(const float* corner, const int* offsets, int n2, float* sums) {
  int k = 0;
  __m512 wide = _mm512_setzero_ps();
  if (n2 >= 64) {
    __m512 acc[16];
    for (int l = 0; l < 16; l++)
      acc[l] = _mm512_setzero_ps();
    for (; k + 64 <= n2; k += 64) {
      for (int g = 0; g < 64; g += 16) {
        for (int l = 0; l < 16; l++)
          acc[l] = _mm512_add_ps(acc[l], _mm512_loadu_ps(corner + offsets[k + g + l]));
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
        acc[l] = _mm512_add_ps(acc[l], _mm512_loadu_ps(corner + offsets[k + l]));
    }
    for (int half = 4; half >= 1; half /= 2) {
      for (int l = 0; l < half; l++)
        acc[l] = _mm512_add_ps(acc[l], acc[l + half]);
    }
    narrow = acc[0];
  }
  __m512 single = _mm512_setzero_ps();
  for (; k < n2; k++)
    single = _mm512_add_ps(single, _mm512_loadu_ps(corner + offsets[k]));
  _mm512_storeu_ps(sums, _mm512_add_ps(_mm512_add_ps(wide, narrow), single));
}

// The within-channel region: the squares of every plane (a depth slice of a
// 4-D blob is a plane of its own), bordered with zeros (top and left n / 2,
// bottom and right n − n / 2 − 1) so that every window reads n · n values
// through one offset table; the base fused as (1 / n²) · (S · alpha) + bias.
int lrn_within_channel(const LRN& layer, Mat& blob, const NetOptions& opt) {
  const int w = blob.w;
  const int h = blob.dims >= 2 ? blob.h : 1;
  const int slices = blob.dims == 4 ? blob.d : 1;
  const int c = LRN::channels_of(blob);
  const size_t plane = static_cast<size_t>(w) * h;
  const int n = layer.window_size;
  Mat squares;
  squares.create(w, h, c * slices, 4u, opt.temp_alloc);
  if (squares.empty())
    return -100;
  for (int q = 0; q < c; q++) {
    for (int z = 0; z < slices; z++) {
      const float* x = static_cast<const float*>(blob.data) + q * blob.cstep + z * plane;
      float* sq =
          static_cast<float*>(squares.data) + (static_cast<size_t>(q) * slices + z) * squares.cstep;
      for (size_t i = 0; i < plane; i++)
        sq[i] = x[i] * x[i];
    }
  }
  Mat padded = squares;
  if (n >= 2) {
    NetOptions pad_opt = opt;
    pad_opt.blob_alloc = opt.temp_alloc;
    pad_opt.packing_layout = false;
    const int before = n / 2;
    const int after = n - n / 2 - 1;
    padded.release();
    if (copy_pad_border(squares, padded, before, after, before, after, 0, 0.f, pad_opt) != 0 ||
        padded.empty())
      return -100;
  }
  const int wp = padded.w;
  const int n2 = n * n;
  KernelArray<int> offsets(static_cast<size_t>(n2));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      offsets[static_cast<size_t>(i) * n + j] = i * wp + j;
  const float area_reciprocal = 1.f / static_cast<float>(n2);
  for (int q = 0; q < c; q++) {
    for (int z = 0; z < slices; z++) {
      float* x = static_cast<float*>(blob.data) + q * blob.cstep + z * plane;
      const float* sq = static_cast<const float*>(padded.data) +
                        (static_cast<size_t>(q) * slices + z) * padded.cstep;
      for (int y = 0; y < h; y++) {
        int x0 = 0;
        for (; x0 + 16 <= w; x0 += 16) {
          float sums[16];
          lrn_window_sums16(sq + static_cast<size_t>(y) * wp + x0, offsets.data(), n2, sums);
          for (int l = 0; l < 16; l++) {
            const float base = __builtin_fmaf(area_reciprocal, sums[l] * layer.alpha, layer.bias);
            x[y * w + x0 + l] *= __builtin_powf(base, -layer.beta);
          }
        }
        for (; x0 < w; x0++) {
          const float sum =
              lrn_window_sum(sq + static_cast<size_t>(y) * wp + x0, offsets.data(), n2);
          const float base = __builtin_fmaf(area_reciprocal, sum * layer.alpha, layer.bias);
          x[y * w + x0] *= __builtin_powf(base, -layer.beta);
        }
      }
    }
  }
  return 0;
}

}  // namespace

LRN_avx512::LRN_avx512() = default;

LRN_avx512::~LRN_avx512() = default;

int LRN_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (region_kind == kWithinChannel && !bottom_top_blob.empty() && bottom_top_blob.dims >= 1 &&
      bottom_top_blob.dims <= 4)
    return lrn_within_channel(*this, bottom_top_blob, opt);
  return lrn_x86::forward<V8>(*this, bottom_top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
