// The packed Convolution1D kernel (x86/convolution1d_x86.h), written once
// over a level's lane types and instantiated in each ISA file:
//
//   packed_conv1d_kernel<Conv1dLevel>(padded, top, weight_packed, bias, ...);
//
// Level: kMaxTile (4, 8 or 16), kFused (scalar products fused too), and V4,
// V8, V16 (the lane types up to kMaxTile; the others are never named).
// The caller has made `top` at its packing and checked that the input's
// channels and packing match weight_packed. Include only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION1D_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION1D_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace conv1d_kernels {

// The largest tile size up to kMaxTile that fits in the rest.
template <int kMaxTile>
inline int tile_at(int channel, int channels) {
  int size = kMaxTile;
  while (size > channels - channel)
    size /= 2;
  return size;
}

template <bool kFused>
inline float mul_add(float a, float b, float c) {
  if constexpr (kFused)
    return std::fma(a, b, c);
  else
    return a * b + c;
}

// Where the input channels of one tile sit, relative to position 0 of the
// padded input: channel i of the tile at offset[i] (+ position × in_pack).
struct InputTile {
  int first;
  int size;
  // 0: contiguous scalars; 1: one scalar per row, row_step apart; 2: the
  // offsets below.
  int form;
  int row_step;
  int offset[16];
};

inline InputTile input_tile(int q, int size, int in_pack, int row_step) {
  InputTile t;
  t.first = q;
  t.size = size;
  t.row_step = row_step;
  t.form = in_pack >= size ? 0 : in_pack == 1 ? 1 : 2;
  for (int i = 0; i < size; i++)
    t.offset[i] = (q + i) / in_pack * row_step + (q + i) % in_pack;
  return t;
}

inline float input_at(const InputTile& t, const float* base, int i) {
  switch (t.form) {
    case 0:
      return base[t.offset[0] + i];
    case 1:
      return base[t.offset[0] + static_cast<size_t>(i) * t.row_step];
    default:
      return base[t.offset[i]];
  }
}

// kPositions neighbouring output positions of one vector tile at once, each
// with one running sum: every weight vector loaded feeds kPositions products,
// which keeps a tile's weights (often larger than the first-level cache)
// from being streamed once per position.
template <typename V, int kPositions>
void vector_tile_positions(const float* in,
                           int in_pack,
                           const InputTile* tiles,
                           int tile_count,
                           const float* weights,
                           const float* bias,
                           int p,
                           float* out_row,
                           int out_pack,
                           size_t M,
                           int j0,
                           int kernel_w,
                           int dilation_w,
                           int stride_w,
                           int activation_type,
                           typename V::Vec va0,
                           typename V::Vec va1) {
  using Vec = typename V::Vec;
  constexpr int P = V::kLanes;
  Vec sums[kPositions];
  const Vec start = bias ? V::Load(bias + p) : V::Zero();
#pragma GCC unroll 16
  for (int t = 0; t < kPositions; t++)
    sums[t] = start;
  const size_t step = static_cast<size_t>(stride_w) * in_pack;
  const float* w = weights;
  for (int tile_index = 0; tile_index < tile_count; tile_index++) {
    const InputTile& tile = tiles[tile_index];
    for (int k = 0; k < kernel_w; k++) {
      const float* base = in + static_cast<size_t>(j0 * stride_w + k * dilation_w) * in_pack;
      if (tile.form == 0) {
        const float* x = base + tile.offset[0];
        for (int i = 0; i < tile.size; i++, w += P) {
          const Vec weight = V::Load(w);
#pragma GCC unroll 16
          for (int t = 0; t < kPositions; t++)
            sums[t] = V::MulAdd(V::Set1(x[t * step + i]), weight, sums[t]);
        }
      } else {
        for (int i = 0; i < tile.size; i++, w += P) {
          const Vec weight = V::Load(w);
#pragma GCC unroll 16
          for (int t = 0; t < kPositions; t++)
            sums[t] = V::MulAdd(V::Set1(input_at(tile, base + t * step, i)), weight, sums[t]);
        }
      }
    }
  }
  for (int t = 0; t < kPositions; t++) {
    const Vec sum = vector_math::vector_activation<V>(activation_type, va0, va1, sums[t]);
    float* dst = out_row + static_cast<size_t>(j0 + t) * out_pack;
    if (out_pack == P) {
      V::Store(dst, sum);
    } else {
      float lanes[P];
      V::Store(lanes, sum);
      for (int l = 0; l < P; l++)
        dst[static_cast<size_t>(l / out_pack) * M + l % out_pack] = lanes[l];
    }
  }
}

// An output tile of V::kLanes channels from output channel p: four partial
// sums, channel i of an input tile feeding sum i mod 4.
template <typename V>
void vector_tile(const float* in,
                 int in_pack,
                 const InputTile* tiles,
                 int tile_count,
                 const float* weights,
                 const float* bias,
                 int p,
                 float* out,
                 int out_pack,
                 int outw,
                 int kernel_w,
                 int dilation_w,
                 int stride_w,
                 int activation_type,
                 float a0,
                 float a1) {
  using Vec = typename V::Vec;
  constexpr int P = V::kLanes;
  const size_t M = static_cast<size_t>(outw) * out_pack;
  const Vec va0 = V::Set1(a0);
  const Vec va1 = V::Set1(a1);
  float* out_row = out + static_cast<size_t>(p / out_pack) * M;
  constexpr int kBlock = 8;
  int j = 0;
  for (; j + kBlock <= outw; j += kBlock)
    vector_tile_positions<V, kBlock>(in, in_pack, tiles, tile_count, weights, bias, p, out_row,
                                     out_pack, M, j, kernel_w, dilation_w, stride_w,
                                     activation_type, va0, va1);
  // The last positions one at a time, with four partial sums.
  for (; j < outw; j++) {
    const float* w = weights;
    Vec s0 = bias ? V::Load(bias + p) : V::Zero();
    Vec s1 = V::Zero();
    Vec s2 = V::Zero();
    Vec s3 = V::Zero();
    for (int t = 0; t < tile_count; t++) {
      const InputTile& tile = tiles[t];
      for (int k = 0; k < kernel_w; k++) {
        const float* base = in + static_cast<size_t>(j * stride_w + k * dilation_w) * in_pack;
        int i = 0;
        if (tile.form == 0) {
          const float* x = base + tile.offset[0];
          for (; i + 4 <= tile.size; i += 4, w += 4 * P) {
            s0 = V::MulAdd(V::Set1(x[i]), V::Load(w), s0);
            s1 = V::MulAdd(V::Set1(x[i + 1]), V::Load(w + P), s1);
            s2 = V::MulAdd(V::Set1(x[i + 2]), V::Load(w + 2 * P), s2);
            s3 = V::MulAdd(V::Set1(x[i + 3]), V::Load(w + 3 * P), s3);
          }
        } else {
          for (; i + 4 <= tile.size; i += 4, w += 4 * P) {
            s0 = V::MulAdd(V::Set1(input_at(tile, base, i)), V::Load(w), s0);
            s1 = V::MulAdd(V::Set1(input_at(tile, base, i + 1)), V::Load(w + P), s1);
            s2 = V::MulAdd(V::Set1(input_at(tile, base, i + 2)), V::Load(w + 2 * P), s2);
            s3 = V::MulAdd(V::Set1(input_at(tile, base, i + 3)), V::Load(w + 3 * P), s3);
          }
        }
        if (i < tile.size) {
          s0 = V::MulAdd(V::Set1(input_at(tile, base, i)), V::Load(w), s0);
          w += P;
          i++;
        }
        if (i < tile.size) {
          s1 = V::MulAdd(V::Set1(input_at(tile, base, i)), V::Load(w), s1);
          w += P;
        }
      }
    }
    Vec sum = V::Add(V::Add(s0, s1), V::Add(s2, s3));
    sum = vector_math::vector_activation<V>(activation_type, va0, va1, sum);
    float* dst = out_row + static_cast<size_t>(j) * out_pack;
    if (out_pack == P) {
      V::Store(dst, sum);
    } else {
      float lanes[P];
      V::Store(lanes, sum);
      for (int l = 0; l < P; l++)
        dst[static_cast<size_t>(l / out_pack) * M + l % out_pack] = lanes[l];
    }
  }
}

// Dot products of the input tiles of V::kLanes channels against kTo output
// channels, added lane by lane into `sums`; `w` advances past their blocks.
template <typename V, int kTo>
void dot_tiles(const float* base_in,
               int in_pack,
               const InputTile& tile,
               const float*& w,
               int kernel_w,
               int dilation_w,
               int position,
               typename V::Vec* sums) {
  constexpr int T = V::kLanes;
  for (int k = 0; k < kernel_w; k++) {
    const float* base = base_in + static_cast<size_t>(position + k * dilation_w) * in_pack;
    typename V::Vec x;
    if (tile.form == 0) {
      x = V::Load(base + tile.offset[0]);
    } else {
      float gathered[T];
      for (int i = 0; i < T; i++)
        gathered[i] = input_at(tile, base, i);
      x = V::Load(gathered);
    }
    for (int o = 0; o < kTo; o++)
      sums[o] = V::MulAdd(x, V::Load(w + o * T), sums[o]);
    w += kTo * T;
  }
}

template <typename V>
inline float lane_sum(typename V::Vec v) {
  float lanes[V::kLanes];
  V::Store(lanes, v);
  float sum = 0.f;
  for (int l = 0; l < V::kLanes; l++)
    sum += lanes[l];
  return sum;
}

// An output tile of kTo (2 or 1) channels from output channel p, stored at
// packing 1.
template <typename Level, int kTo>
void narrow_tile(const float* in,
                 int in_pack,
                 const InputTile* tiles,
                 int tile_count,
                 const float* weights,
                 const float* bias,
                 int p,
                 float* out,
                 int outw,
                 int kernel_w,
                 int dilation_w,
                 int stride_w,
                 int activation_type,
                 const Mat& activation_params) {
  for (int j = 0; j < outw; j++) {
    const float* w = weights;
    const int position = j * stride_w;
    float total[kTo];
    for (int o = 0; o < kTo; o++)
      total[o] = bias ? bias[p + o] : 0.f;
    int t = 0;
    // The wide input tiles, widest first (their order in the tile list).
    if constexpr (Level::kMaxTile >= 16) {
      using V = typename Level::V16;
      typename V::Vec sums[kTo];
      for (int o = 0; o < kTo; o++)
        sums[o] = V::Zero();
      for (; t < tile_count && tiles[t].size == 16; t++)
        dot_tiles<V, kTo>(in, in_pack, tiles[t], w, kernel_w, dilation_w, position, sums);
      for (int o = 0; o < kTo; o++)
        total[o] += lane_sum<V>(sums[o]);
    }
    if constexpr (Level::kMaxTile >= 8) {
      using V = typename Level::V8;
      typename V::Vec sums[kTo];
      for (int o = 0; o < kTo; o++)
        sums[o] = V::Zero();
      for (; t < tile_count && tiles[t].size == 8; t++)
        dot_tiles<V, kTo>(in, in_pack, tiles[t], w, kernel_w, dilation_w, position, sums);
      for (int o = 0; o < kTo; o++)
        total[o] += lane_sum<V>(sums[o]);
    }
    {
      using V = typename Level::V4;
      typename V::Vec sums[kTo];
      for (int o = 0; o < kTo; o++)
        sums[o] = V::Zero();
      for (; t < tile_count && tiles[t].size == 4; t++)
        dot_tiles<V, kTo>(in, in_pack, tiles[t], w, kernel_w, dilation_w, position, sums);
      for (int o = 0; o < kTo; o++)
        total[o] += lane_sum<V>(sums[o]);
    }
    // Input tiles of 2 and 1 channels (the input is at packing 1 then).
    for (; t < tile_count; t++) {
      const InputTile& tile = tiles[t];
      for (int k = 0; k < kernel_w; k++) {
        const float* base = in + static_cast<size_t>(position + k * dilation_w) * in_pack;
        for (int i = 0; i < tile.size; i++) {
          const float x = input_at(tile, base, i);
          for (int o = 0; o < kTo; o++)
            total[o] = mul_add<Level::kFused>(x, w[o], total[o]);
          w += kTo;
        }
      }
    }
    for (int o = 0; o < kTo; o++) {
      out[static_cast<size_t>(p + o) * outw + j] =
          apply_activation_scalar(total[o], activation_type, activation_params);
    }
  }
}

template <typename Level>
void packed_conv1d_kernel(const Mat& padded,
                          Mat& top,
                          const Mat& weight_packed,
                          const float* bias,
                          int kernel_w,
                          int dilation_w,
                          int stride_w,
                          int activation_type,
                          const Mat& activation_params) {
  constexpr int kMaxTile = Level::kMaxTile;
  const int in_pack = padded.packing;
  const int inh = padded.h * in_pack;
  const int row_step = padded.w * in_pack;
  const int out_pack = top.packing;
  const int outh = top.h * out_pack;
  const int outw = top.w;
  const float* in = static_cast<const float*>(padded.data);
  float* out = static_cast<float*>(top.data);
  const float* params = static_cast<const float*>(activation_params.data);
  // load_param has checked that the type's parameters are there.
  const int param_count = activation_params.empty() ? 0 : activation_params.w;
  const float a0 = param_count >= 1 ? params[0] : 0.f;
  const float a1 = param_count >= 2 ? params[1] : 0.f;

  // At most 16 + 2 · 4 tiles per 16 channels; kept per call, not per tile.
  InputTile stack_tiles[64];
  const int input_tiles = (inh / kMaxTile) + 4;
  InputTile* tiles = stack_tiles;
  InputTile* heap_tiles = nullptr;
  if (input_tiles > 64)
    tiles = heap_tiles = new InputTile[input_tiles];
  int tile_count = 0;
  for (int q = 0; q < inh;) {
    const int size = tile_at<kMaxTile>(q, inh);
    tiles[tile_count++] = input_tile(q, size, in_pack, row_step);
    q += size;
  }

  int channel = 0;
  for (int p = 0; p < outh; channel++) {
    const int size = tile_at<kMaxTile>(p, outh);
    const float* weights =
        static_cast<const float*>(weight_packed.data) + weight_packed.cstep * channel;
    if constexpr (kMaxTile >= 16) {
      if (size == 16)
        vector_tile<typename Level::V16>(in, in_pack, tiles, tile_count, weights, bias, p, out,
                                         out_pack, outw, kernel_w, dilation_w, stride_w,
                                         activation_type, a0, a1);
    }
    if constexpr (kMaxTile >= 8) {
      if (size == 8)
        vector_tile<typename Level::V8>(in, in_pack, tiles, tile_count, weights, bias, p, out,
                                        out_pack, outw, kernel_w, dilation_w, stride_w,
                                        activation_type, a0, a1);
    }
    if (size == 4)
      vector_tile<typename Level::V4>(in, in_pack, tiles, tile_count, weights, bias, p, out,
                                      out_pack, outw, kernel_w, dilation_w, stride_w,
                                      activation_type, a0, a1);
    if (size == 2)
      narrow_tile<Level, 2>(in, in_pack, tiles, tile_count, weights, bias, p, out, outw, kernel_w,
                            dilation_w, stride_w, activation_type, activation_params);
    if (size == 1)
      narrow_tile<Level, 1>(in, in_pack, tiles, tile_count, weights, bias, p, out, outw, kernel_w,
                            dilation_w, stride_w, activation_type, activation_params);
    p += size;
  }
  delete[] heap_tiles;
}

}  // namespace conv1d_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION1D_KERNELS_H_
