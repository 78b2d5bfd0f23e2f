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
#include <limits>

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

// 2x2 stride 2 over a padded p-lane plane: two row pointers that each
// output advances by 2 elements; after an output row both skip the rest of
// their row and the next one.
template <typename V>
void max_pool_2x2s2(const Mat& padded, Mat& top) {
  constexpr int p = V::kLanes;
  const int row_skip = 2 * (padded.w - top.w) * p;
  for (int q = 0; q < padded.c; q++) {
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
        V::Store(out, V::Max(V::Max(V::Load(r0), V::Load(r0 + p)),
                             V::Max(V::Load(r1), V::Load(r1 + p))));
        r0 += 2 * p;
        r1 += 2 * p;
        out += p;
      }
      r0 += row_skip;
      r1 += row_skip;
    }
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

// One row of n 3x3 stride-2 average windows that lie inside the plane:
// each sums its nine elements row by row from zero, the order of the
// general path, and scales by 1/9.
template <typename V>
void avg_3x3s2_row(const float* r0,
                   const float* r1,
                   const float* r2,
                   float* out,
                   int n,
                   typename V::Vec ninth) {
  constexpr int p = V::kLanes;
  for (int j = 0; j < n; j++) {
    auto sum = V::Add(V::Zero(), V::Load(r0));
    sum = V::Add(sum, V::Load(r0 + p));
    sum = V::Add(sum, V::Load(r0 + 2 * p));
    sum = V::Add(sum, V::Load(r1));
    sum = V::Add(sum, V::Load(r1 + p));
    sum = V::Add(sum, V::Load(r1 + 2 * p));
    sum = V::Add(sum, V::Load(r2));
    sum = V::Add(sum, V::Load(r2 + p));
    sum = V::Add(sum, V::Load(r2 + 2 * p));
    V::Store(out, V::Mul(sum, ninth));
    r0 += 2 * p;
    r1 += 2 * p;
    r2 += 2 * p;
    out += p;
  }
}

// 3x3 stride 2 max over a padded p-lane plane, row by row.
template <typename V>
void max_pool_3x3s2(const Mat& padded, Mat& top) {
  constexpr int p = V::kLanes;
  for (int q = 0; q < padded.c; q++) {
    const float* plane = static_cast<const float*>(padded.data) + q * padded.cstep * p;
    float* out = static_cast<float*>(top.data) + q * top.cstep * p;
    for (int i = 0; i < top.h; i++) {
      const float* r0 = plane + static_cast<size_t>(2 * i) * padded.w * p;
      max_3x3s2_row<V>(r0, r0 + padded.w * p, r0 + 2 * padded.w * p,
                       out + static_cast<size_t>(i) * top.w * p, top.w);
    }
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

// One output of a window that reaches past the input: the window starts at
// row y0, column x0 of the input (h x w, p lanes) and may begin above or
// left of it. Bordered, the positions outside would hold the pad value: a
// run of them enters the max once (taking the max with the same value again
// changes nothing), and the sums skip them (adding 0 to a sum that starts
// at +0 changes nothing). In the full and explicit schemes the input is
// exactly the part of the bordered plane that the average without padding
// counts.
template <typename V>
void edge_output(const Pooling& layer,
                 const float* plane,
                 int w,
                 int h,
                 int y0,
                 int x0,
                 float* out,
                 typename V::Vec pad_value,
                 typename V::Vec area_reciprocal) {
  constexpr int p = V::kLanes;
  const int kernel_w = layer.kernel_w;
  const int kernel_h = layer.kernel_h;
  const int ky_begin = isa_max(0, -y0);
  const int ky_end = isa_min(kernel_h, h - y0);
  const int kx_begin = isa_max(0, -x0);
  const int kx_end = isa_min(kernel_w, w - x0);
  const bool columns = kx_begin < kx_end;
  auto row_of = [&](int ki) {
    return plane + (static_cast<size_t>(y0 + ki) * w + (x0 + kx_begin)) * p;
  };
  if (layer.pool_type == Pooling::kMax) {
    auto m =
        ky_begin == 0 && kx_begin == 0 && ky_end > 0 && columns ? V::Load(row_of(0)) : pad_value;
    for (int ki = 0; ki < kernel_h; ki++) {
      if (ki < ky_begin || ki >= ky_end || !columns) {
        m = V::Max(m, pad_value);
        continue;
      }
      if (kx_begin > 0)
        m = V::Max(m, pad_value);
      const float* row = row_of(ki);
      for (int kj = kx_begin; kj < kx_end; kj++, row += p)
        m = V::Max(m, V::Load(row));
      if (kx_end < kernel_w)
        m = V::Max(m, pad_value);
    }
    V::Store(out, m);
    return;
  }
  auto sum = V::Zero();
  int count = 0;
  if (columns) {
    for (int ki = ky_begin; ki < ky_end; ki++) {
      const float* row = row_of(ki);
      for (int kj = kx_begin; kj < kx_end; kj++, row += p)
        sum = V::Add(sum, V::Load(row));
      count += kx_end - kx_begin;
    }
  }
  if (layer.avg_include_pad != 0)
    V::Store(out, V::Mul(sum, area_reciprocal));
  else
    V::Store(out, V::Mul(sum, V::Set1(1.f / static_cast<float>(count))));
}

// Window pooling of a p-lane blob without a bordered copy, for the schemes
// whose border is known from the parameters alone (full and explicit).
// Outputs whose window lies inside the input read it directly (row pointers
// for the 3x3 stride-2 windows, the offset table otherwise); the others
// walk their window position by position and take the pad value wherever
// the bordered plane would hold it, so every output gets the operations,
// in the order, it gets on the bordered plane.
template <typename V>
int forward_unbordered(const Pooling& layer,
                       const Mat& bottom,
                       Mat& top,
                       const NetOptions& opt,
                       const Pooling::Border& border) {
  constexpr int p = V::kLanes;
  // The border refuses negative amounts: no padded plane.
  if (!border.addable())
    return -100;
  const int w = bottom.w;
  const int h = bottom.h;
  const int channels = bottom.c;
  const int padded_w = w + border.left + border.right;
  const int padded_h = h + border.top + border.bottom;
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

  // Outputs [i_begin, i_end) x [j_begin, j_end) have their whole window
  // inside the input.
  auto inner = [](int pad, int extent, int kernel, int stride, int count, int& begin, int& end) {
    begin = static_cast<int>(isa_min<long long>((1LL * pad + stride - 1) / stride, count));
    end = pad + extent >= kernel ? isa_min((pad + extent - kernel) / stride + 1, count) : 0;
    end = isa_max(end, begin);
  };
  int i_begin, i_end, j_begin, j_end;
  inner(border.top, h, kernel_h, stride_h, outh, i_begin, i_end);
  inner(border.left, w, kernel_w, stride_w, outw, j_begin, j_end);

  const int kernel_area = kernel_w * kernel_h;
  int* window_offsets = static_cast<int*>(hooked_malloc(sizeof(int) * kernel_area));
  if (!window_offsets)
    return -100;
  for (int ki = 0; ki < kernel_h; ki++)
    for (int kj = 0; kj < kernel_w; kj++)
      window_offsets[ki * kernel_w + kj] = (ki * w + kj) * p;
  const bool is_max = layer.pool_type == Pooling::kMax;
  const bool fixed_3x3s2 = kernel_w == 3 && kernel_h == 3 && stride_w == 2 && stride_h == 2;
  const auto area_reciprocal = V::Set1(1.f / kernel_area);
  const auto pad_value = V::Set1(is_max ? std::numeric_limits<float>::lowest() : 0.f);

  for (int q = 0; q < channels; q++) {
    const float* plane = static_cast<const float*>(bottom.data) + q * bottom.cstep * p;
    float* out = static_cast<float*>(top.data) + q * top.cstep * p;
    auto edge = [&](int i, int j) {
      edge_output<V>(layer, plane, w, h, i * stride_h - border.top, j * stride_w - border.left,
                     out + (static_cast<size_t>(i) * outw + j) * p, pad_value, area_reciprocal);
    };
    for (int i = 0; i < outh; i++) {
      if (i < i_begin || i >= i_end) {
        for (int j = 0; j < outw; j++)
          edge(i, j);
        continue;
      }
      for (int j = 0; j < j_begin; j++)
        edge(i, j);
      // Inside windows: every element counts, so both averages sum the
      // whole window and scale by 1 / kernel_area.
      const float* origin = plane + (static_cast<size_t>(i * stride_h - border.top) * w +
                                     (j_begin * stride_w - border.left)) *
                                        p;
      float* o = out + (static_cast<size_t>(i) * outw + j_begin) * p;
      const int n = j_end - j_begin;
      if (fixed_3x3s2) {
        if (is_max)
          max_3x3s2_row<V>(origin, origin + w * p, origin + 2 * w * p, o, n);
        else
          avg_3x3s2_row<V>(origin, origin + w * p, origin + 2 * w * p, o, n, area_reciprocal);
      } else {
        for (int j = 0; j < n; j++, origin += stride_w * p, o += p) {
          if (is_max) {
            auto m = V::Load(origin);
            for (int k = 0; k < kernel_area; k++)
              m = V::Max(m, V::Load(origin + window_offsets[k]));
            V::Store(o, m);
          } else {
            auto sum = V::Zero();
            for (int k = 0; k < kernel_area; k++)
              sum = V::Add(sum, V::Load(origin + window_offsets[k]));
            V::Store(o, V::Mul(sum, area_reciprocal));
          }
        }
      }
      for (int j = j_end; j < outw; j++)
        edge(i, j);
    }
  }
  hooked_free(window_offsets);
  return 0;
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

  // The 2x2 stride-2 max kernel reads the bordered plane; every other window
  // of the full and explicit schemes pools the input where it lies.
  const bool max_2x2s2 = layer.pool_type == Pooling::kMax && layer.kernel_w == 2 &&
                         layer.kernel_h == 2 && layer.stride_w == 2 && layer.stride_h == 2;
  if (!max_2x2s2 &&
      (layer.pad_scheme == Pooling::kPadFull || layer.pad_scheme == Pooling::kPadExplicit)) {
    Pooling::Border border;
    if (layer.border_amounts(w, h, border) != 0)
      return -1;
    return forward_unbordered<V>(layer, bottom, top, opt, border);
  }

  Mat padded;
  if (int code = layer.pad_input(bottom, padded, opt))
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

  if (layer.pool_type == Pooling::kMax && kernel_w == kernel_h && stride_w == 2 && stride_h == 2 &&
      (kernel_w == 2 || kernel_w == 3)) {
    if (kernel_w == 2)
      max_pool_2x2s2<V>(padded, top);
    else
      max_pool_3x3s2<V>(padded, top);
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

  for (int q = 0; q < channels; q++) {
    const float* plane = static_cast<const float*>(padded.data) + q * padded.cstep * p;
    float* out = static_cast<float*>(top.data) + q * top.cstep * p;
    for (int i = 0; i < outh; i++) {
      for (int j = 0; j < outw; j++) {
        const int sy0 = i * stride_h;
        const int sx0 = j * stride_w;
        const float* origin = plane + (sy0 * padded_w + sx0) * p;
        float* o = out + (i * outw + j) * p;
        if (layer.pool_type == Pooling::kMax) {
          auto m = V::Load(origin);
          for (int k = 0; k < kernel_area; k++)
            m = V::Max(m, V::Load(origin + window_offsets[k]));
          V::Store(o, m);
        } else if (layer.avg_include_pad != 0) {
          auto sum = V::Zero();
          for (int k = 0; k < kernel_area; k++)
            sum = V::Add(sum, V::Load(origin + window_offsets[k]));
          V::Store(o, V::Mul(sum, area_reciprocal));
        } else {
          auto sum = V::Zero();
          int count = 0;
          for (int ki = 0; ki < kernel_h; ki++) {
            const int sy = sy0 + ki;
            if (sy < inside.top)
              continue;
            if (sy >= inside.bottom)
              break;
            for (int kj = 0; kj < kernel_w; kj++) {
              const int sx = sx0 + kj;
              if (sx < inside.left)
                continue;
              if (sx >= inside.right)
                break;
              sum = V::Add(sum, V::Load(plane + (sy * padded_w + sx) * p));
              count++;
            }
          }
          V::Store(o, V::Mul(sum, V::Set1(1.f / static_cast<float>(count))));
        }
      }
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
