// The x86 Pooling forward, written once over the lane types of a level
// (simd.h) and instantiated in each ISA file of pooling_x86.h. A packed
// blob holds p floats per element, one per channel of a group of p; every
// kernel here pools the p lanes of an element at once, so each lane sees
// exactly the operations, in the order, of the generic forward (the one
// exception is the average without padding, see pooling_x86.h).
//
// Every instantiation carries the ISA namespace of its Tag (simd.h). Include
// only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_POOLING_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_POOLING_KERNELS_H_

#include <immintrin.h>

#include <cstddef>

#include "nn_runtime/layer/pooling.h"
#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/scratch_options.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace pooling_x86 {

// The unpacked 2x2 stride-2 max kernel of a level; null where the level has
// none.
using Pack1Kernel = void (*)(const Mat& padded, Mat& top);

// 2x2 stride 2 over channel q of a padded p-lane plane: two row pointers
// that each output advances by 2 elements; after an output row both skip the
// rest of their row and the next one.
template <typename V>
void max_pool_2x2s2(const Mat& padded, Mat& top, int q) {
  constexpr int p = V::kLanes;
  const int row_skip = 2 * (padded.w - top.w) * p;
  const float* r0 = static_cast<const float*>(padded.data) + q * padded.cstep * p;
  const float* r1 = r0 + padded.w * p;
  float* out = static_cast<float*>(top.data) + q * top.cstep * p;
  for (int i = 0; i < top.h; i++) {
    int j = 0;
    for (; j + 1 < top.w; j += 2) {
      const auto a =
          V::Max(V::Max(V::Load(r0), V::Load(r0 + p)), V::Max(V::Load(r1), V::Load(r1 + p)));
      const auto b = V::Max(V::Max(V::Load(r0 + 2 * p), V::Load(r0 + 3 * p)),
                            V::Max(V::Load(r1 + 2 * p), V::Load(r1 + 3 * p)));
      V::Store(out, a);
      V::Store(out + p, b);
      r0 += 4 * p;
      r1 += 4 * p;
      out += 2 * p;
    }
    for (; j < top.w; j++) {
      V::Store(out,
               V::Max(V::Max(V::Load(r0), V::Load(r0 + p)), V::Max(V::Load(r1), V::Load(r1 + p))));
      r0 += 2 * p;
      r1 += 2 * p;
      out += p;
    }
    r0 += row_skip;
    r1 += row_skip;
  }
}

// One row of n 3x3 stride-2 max windows whose three rows start at r0, r1
// and r2: the column a window shares with its right neighbour (column
// 2j + 2) is reduced over its three rows once.
template <typename V>
void max_3x3s2_row(const float* r0, const float* r1, const float* r2, float* out, int n) {
  constexpr int p = V::kLanes;
  auto shared = V::Max(V::Max(V::Load(r0), V::Load(r1)), V::Load(r2));
  for (int j = 0; j < n; j++) {
    const auto middle = V::Max(V::Max(V::Load(r0 + p), V::Load(r1 + p)), V::Load(r2 + p));
    const auto right =
        V::Max(V::Max(V::Load(r0 + 2 * p), V::Load(r1 + 2 * p)), V::Load(r2 + 2 * p));
    V::Store(out, V::Max(V::Max(shared, middle), right));
    shared = right;
    r0 += 2 * p;
    r1 += 2 * p;
    r2 += 2 * p;
    out += p;
  }
}

// 3x3 stride 2 max over channel q of a padded p-lane plane, row by row.
template <typename V>
void max_pool_3x3s2(const Mat& padded, Mat& top, int q) {
  constexpr int p = V::kLanes;
  const float* plane = static_cast<const float*>(padded.data) + q * padded.cstep * p;
  float* out = static_cast<float*>(top.data) + q * top.cstep * p;
  for (int i = 0; i < top.h; i++) {
    const float* r0 = plane + static_cast<size_t>(2 * i) * padded.w * p;
    max_3x3s2_row<V>(r0, r0 + padded.w * p, r0 + 2 * padded.w * p,
                     out + static_cast<size_t>(i) * top.w * p, top.w);
  }
}

// The unpacked 2x2 stride-2 max window, vectorised across output columns:
// V::kLanes outputs from 2 · V::kLanes consecutive floats of each row
// (vertical maximum first, then the maximum of each adjacent pair), the
// rest of a row one output at a time.
template <typename V>
void max_pool_2x2s2_pack1(const Mat& padded, Mat& top) {
  constexpr int n = V::kLanes;
  for (int q = 0; q < padded.c; q++) {
    const float* plane = static_cast<const float*>(padded.data) + q * padded.cstep;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    for (int i = 0; i < top.h; i++) {
      const float* r0 = plane + 2 * i * padded.w;
      const float* r1 = r0 + padded.w;
      float* o = out + i * top.w;
      int j = 0;
      for (; j + n <= top.w; j += n) {
        const float* a0 = r0 + 2 * j;
        const float* a1 = r1 + 2 * j;
        if constexpr (n == 8) {
          // Halves arranged so that the in-lane shuffle yields outputs in order.
          const __m256 lo =
              _mm256_max_ps(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a0)),
                                                 _mm_loadu_ps(a0 + 8), 1),
                            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a1)),
                                                 _mm_loadu_ps(a1 + 8), 1));
          const __m256 hi =
              _mm256_max_ps(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a0 + 4)),
                                                 _mm_loadu_ps(a0 + 12), 1),
                            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a1 + 4)),
                                                 _mm_loadu_ps(a1 + 12), 1));
          const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
          const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
          _mm256_storeu_ps(o + j, _mm256_max_ps(even, odd));
        } else {
          static_assert(n == 4, "4 or 8 outputs a step");
          const __m128 lo = _mm_max_ps(_mm_loadu_ps(a0), _mm_loadu_ps(a1));
          const __m128 hi = _mm_max_ps(_mm_loadu_ps(a0 + 4), _mm_loadu_ps(a1 + 4));
          const __m128 even = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
          const __m128 odd = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
          _mm_storeu_ps(o + j, _mm_max_ps(even, odd));
        }
      }
      for (; j < top.w; j++) {
        const float v0 = r0[2 * j] > r0[2 * j + 1] ? r0[2 * j] : r0[2 * j + 1];
        const float v1 = r1[2 * j] > r1[2 * j + 1] ? r1[2 * j] : r1[2 * j + 1];
        o[j] = v0 > v1 ? v0 : v1;
      }
    }
  }
}

// Windows pooled side by side by the offset table's general loop.
constexpr int kWindowBlock = 4;

// N neighbouring windows, `step` floats apart from `origin`, over the
// whole offset table: the max from the origin element, or the sum from 0
// times `reciprocal`. Each window keeps its own chain, in the table's
// order; the N chains only interleave.
template <typename V, int N>
inline void whole_windows(const float* origin,
                          int step,
                          float* out,
                          const int* window_offsets,
                          int kernel_area,
                          bool is_max,
                          typename V::Vec reciprocal) {
  constexpr int p = V::kLanes;
  // Unrolled, so that the chains live in registers.
  typename V::Vec acc[N];
#pragma GCC unroll 4
  for (int t = 0; t < N; t++)
    acc[t] = is_max ? V::Load(origin + t * step) : V::Zero();
  auto chains = [&](auto combine) {
    for (int k = 0; k < kernel_area; k++) {
      const float* cell = origin + window_offsets[k];
#pragma GCC unroll 4
      for (int t = 0; t < N; t++)
        acc[t] = combine(acc[t], V::Load(cell + t * step));
    }
  };
  if (is_max)
    chains([](typename V::Vec a, typename V::Vec b) { return V::Max(a, b); });
  else
    chains([](typename V::Vec a, typename V::Vec b) { return V::Add(a, b); });
#pragma GCC unroll 4
  for (int t = 0; t < N; t++)
    V::Store(out + t * p, is_max ? acc[t] : V::Mul(acc[t], reciprocal));
}

// Windows j_begin .. j_end - 1 of one output row through whole_windows,
// kWindowBlock at a time.
template <typename V>
inline void whole_windows_of_row(const float* row_origin,
                                 int step,
                                 float* out,
                                 int j_begin,
                                 int j_end,
                                 const int* window_offsets,
                                 int kernel_area,
                                 bool is_max,
                                 typename V::Vec reciprocal) {
  constexpr int p = V::kLanes;
  int j = j_begin;
  for (; j + kWindowBlock <= j_end; j += kWindowBlock)
    whole_windows<V, kWindowBlock>(row_origin + j * step, step, out + j * p, window_offsets,
                                   kernel_area, is_max, reciprocal);
  for (; j < j_end; j++)
    whole_windows<V, 1>(row_origin + j * step, step, out + j * p, window_offsets, kernel_area,
                        is_max, reciprocal);
}

// Packed forward with V::kLanes lanes (global and window pooling).
template <typename V>
int forward_packed(const Pooling& layer, const Mat& bottom, Mat& top, const NetOptions& opt) {
  constexpr int p = V::kLanes;
  const int w = bottom.w;
  const int h = bottom.h;
  const int channels = bottom.c;
  if (layer.global_pool != 0) {
    top.create(channels, bottom.elemsize, p, opt.blob_alloc);
    if (top.empty())
      return -100;
    const int size = w * h;
    const auto reciprocal = V::Set1(1.f / size);
    for (int q = 0; q < channels; q++) {
      const float* plane = static_cast<const float*>(bottom.data) + q * bottom.cstep * p;
      float* out = static_cast<float*>(top.data) + q * p;
      if (layer.pool_type == Pooling::kMax) {
        auto m = V::Load(plane);
        for (int i = 0; i < size; i++)
          m = V::Max(m, V::Load(plane + i * p));
        V::Store(out, m);
      } else {
        auto sum = V::Zero();
        for (int i = 0; i < size; i++)
          sum = V::Add(sum, V::Load(plane + i * p));
        V::Store(out, V::Mul(sum, reciprocal));
      }
    }
    return 0;
  }

  // Every window reads the bordered plane (a copy in the full and explicit
  // schemes whenever they add a cell), bordered channel by channel.
  Mat padded;
  Pooling::PackedBorder border;
  if (int code = layer.begin_packed_border(bottom, padded, opt, border))
    return code;
  const int padded_w = padded.w;
  const int padded_h = padded.h;
  if (layer.check_window(padded_w, padded_h) != 0)
    return -1;
  const int kernel_w = layer.kernel_w;
  const int kernel_h = layer.kernel_h;
  const int stride_w = layer.stride_w;
  const int stride_h = layer.stride_h;
  const int outw = (padded_w - kernel_w) / stride_w + 1;
  const int outh = (padded_h - kernel_h) / stride_h + 1;
  top.create(outw, outh, channels, bottom.elemsize, p, opt.blob_alloc);
  if (top.empty())
    return -100;

  const bool is_max = layer.pool_type == Pooling::kMax;
  if (is_max && kernel_w == kernel_h && stride_w == 2 && stride_h == 2 &&
      (kernel_w == 2 || kernel_w == 3)) {
    for (int q = 0; q < channels; q++) {
      layer.border_packed_channel(bottom, padded, border, q);
      if (kernel_w == 2)
        max_pool_2x2s2<V>(padded, top, q);
      else
        max_pool_3x3s2<V>(padded, top, q);
    }
    return 0;
  }

  const int kernel_area = kernel_w * kernel_h;
  int* window_offsets = static_cast<int*>(hooked_malloc(sizeof(int) * kernel_area));
  if (!window_offsets)
    return -100;
  for (int ki = 0; ki < kernel_h; ki++)
    for (int kj = 0; kj < kernel_w; kj++)
      window_offsets[ki * kernel_w + kj] = (ki * padded_w + kj) * p;
  const Pooling::InsideBounds inside = layer.inside_bounds(w, h, padded_w, padded_h);
  const auto area_reciprocal = V::Set1(1.f / kernel_area);
  const int step = stride_w * p;
  // The windows whose columns all lie inside the input: [j_inside, j_end_inside).
  const int j_inside = (inside.left + stride_w - 1) / stride_w;
  const int j_end_inside =
      inside.right >= kernel_w ? isa_min(outw, (inside.right - kernel_w) / stride_w + 1) : 0;

  for (int q = 0; q < channels; q++) {
    layer.border_packed_channel(bottom, padded, border, q);
    const float* plane = static_cast<const float*>(padded.data) + q * padded.cstep * p;
    float* out = static_cast<float*>(top.data) + q * top.cstep * p;
    for (int i = 0; i < outh; i++) {
      const int sy0 = i * stride_h;
      const float* row_origin = plane + static_cast<size_t>(sy0) * padded_w * p;
      float* o = out + static_cast<size_t>(i) * outw * p;
      if (is_max || layer.avg_include_pad != 0) {
        whole_windows_of_row<V>(row_origin, step, o, 0, outw, window_offsets, kernel_area, is_max,
                                area_reciprocal);
        continue;
      }
      // The average without padding: the window's rows and columns inside
      // the input, walked in increasing order as the generic forward walks
      // them. The rows are the row's; the windows whose columns all lie
      // inside, [j_inside, j_end_inside), sum that band of the offset table.
      const int ky_begin = isa_min(kernel_h, isa_max(0, inside.top - sy0));
      const int ky_end = isa_max(ky_begin, isa_min(kernel_h, inside.bottom - sy0));
      auto edge = [&](int j) {
        const int sx0 = j * stride_w;
        const int kx_begin = isa_max(0, inside.left - sx0);
        const int kx_end = isa_min(kernel_w, inside.right - sx0);
        auto sum = V::Zero();
        int count = 0;
        if (kx_begin < kx_end) {
          for (int ki = ky_begin; ki < ky_end; ki++) {
            const float* cell = row_origin + (ki * padded_w + sx0 + kx_begin) * p;
            for (int kj = kx_begin; kj < kx_end; kj++, cell += p)
              sum = V::Add(sum, V::Load(cell));
            count += kx_end - kx_begin;
          }
        }
        V::Store(o + j * p, V::Mul(sum, V::Set1(1.f / static_cast<float>(count))));
      };
      int j = 0;
      for (; j < j_inside && j < outw; j++)
        edge(j);
      const int band = (ky_end - ky_begin) * kernel_w;
      whole_windows_of_row<V>(row_origin, step, o, j, isa_max(j, j_end_inside),
                              window_offsets + ky_begin * kernel_w, band, false,
                              V::Set1(1.f / static_cast<float>(band)));
      for (j = isa_max(j, j_end_inside); j < outw; j++)
        edge(j);
    }
  }
  hooked_free(window_offsets);
  return 0;
}

// Runs the packed forward of the lane type whose width is `packing`; 1 when
// the level has none.
template <typename V0, typename... Vs>
int forward_lanes(int packing,
                  const Pooling& layer,
                  const Mat& bottom,
                  Mat& top,
                  const NetOptions& opt,
                  simd::Widths<V0, Vs...>) {
  if (packing == V0::kLanes)
    return forward_packed<V0>(layer, bottom, top, opt);
  if constexpr (sizeof...(Vs) > 0)
    return forward_lanes(packing, layer, bottom, top, opt, simd::Widths<Vs...>());
  else
    return 1;
}

// The widest lane count of the level that divides `channels` scalar
// channels; 1 when none does.
template <typename V0, typename... Vs>
int widest_lanes_dividing(long long channels, simd::Widths<V0, Vs...>) {
  if (channels % V0::kLanes == 0)
    return V0::kLanes;
  if constexpr (sizeof...(Vs) > 0)
    return widest_lanes_dividing(channels, simd::Widths<Vs...>());
  else
    return 1;
}

// The forward of a level: adaptive pooling goes to the generic forward; the
// level's packings to the lane-wise path; a 3-D blob of a packing the level
// has no lanes for is first repacked into scratch storage at the widest
// packing of the level that divides its channels (packing 1 when none
// does), a packed blob of fewer dims unpacked; an unpacked 2x2 stride-2 max
// window goes to `pack1` where the level has it, the rest to the generic
// forward.
template <typename Blocks>
int forward(const Pooling& layer,
            const Mat& bottom_blob,
            Mat& top,
            const NetOptions& opt,
            Blocks,
            Pack1Kernel pack1) {
  if (layer.adaptive_pool != 0)
    return layer.Pooling::forward(bottom_blob, top, opt);
  Mat bottom = bottom_blob;
  if (bottom.packing != 1) {
    if (bottom.dims == 3) {
      const int code = forward_lanes(bottom.packing, layer, bottom, top, opt, Blocks());
      if (code != 1)
        return code;
    }
    // Rows or values packed are one plane, pooled unpacked; channels packed
    // wider than the level's lanes are regrouped into lanes it has.
    const int packing =
        bottom.dims == 3 ? widest_lanes_dividing(1LL * bottom.c * bottom.packing, Blocks()) : 1;
    const NetOptions scratch = scratch_options(opt);
    Mat repacked;
    repack_mat(bottom, repacked, packing, scratch);
    if (repacked.empty() || repacked.packing != packing)
      return -100;
    if (packing != 1)
      return forward_lanes(packing, layer, repacked, top, opt, Blocks());
    bottom = repacked;
  }
  if (pack1 && bottom.packing == 1 && bottom.dims == 3 && layer.global_pool == 0 &&
      layer.pool_type == Pooling::kMax && layer.kernel_w == 2 && layer.kernel_h == 2 &&
      layer.stride_w == 2 && layer.stride_h == 2) {
    Mat padded;
    if (int code = layer.pad_input(bottom, padded, opt))
      return code;
    if (layer.check_window(padded.w, padded.h) != 0)
      return -1;
    top.create((padded.w - 2) / 2 + 1, (padded.h - 2) / 2 + 1, bottom.c, bottom.elemsize, 1,
               opt.blob_alloc);
    if (top.empty())
      return -100;
    pack1(padded, top);
    return 0;
  }
  return layer.Pooling::forward(bottom, top, opt);
}

}  // namespace pooling_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_POOLING_KERNELS_H_
