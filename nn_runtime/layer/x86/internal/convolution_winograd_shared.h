// The Winograd F(2,3), F(4,3) and F(6,3) routines of the FMA class, written
// once over the level's lane types and instantiated in the FMA object
// (x86/convolution_winograd_fma.cc, fused) and in the AVX object
// (x86/convolution_winograd_shared_avx.cc, every product rounded on its own),
// so that the AVX class runs the same layouts without an FMA instruction.
// The layouts, the contract and each level's names are in
// internal/convolution_winograd_fma.h.
//
//   conv_winograd_shared::forward<Kind23, V8>(padded, top, weights, bias, threads, opt, stages);
//
// Channel groups of 8 run in 8-lane vectors, groups of 4 in 4-lane ones;
// groups of 2 and 1 run in 4-lane vectors with their unused lanes zero, so
// every group sums in the same order and only lanes differ.
// Include only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_SHARED_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_SHARED_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/worker_scratch.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace conv_winograd_shared {

static inline int wgs_ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The width of the group that starts at `first` of `count` when a count is
// cut into 8s, then one each of 4, 2, 1 (the 8-split) ...
static inline int wgs_group8(int first, int count) {
  const int left = count - first;
  return left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
}
// ... and into 12s, then one each of 8, 4, 2, 1.
static inline int wgs_group12(int first, int count) {
  const int left = count - first;
  return left >= 12 ? 12 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
}

// The 2-D view of channel c, depth z of a 4-D Mat (shares the storage).
static inline Mat wgs_plane(const Mat& blocks, int c, int z) {
  float* data = static_cast<float*>(blocks.data) + static_cast<size_t>(c) * blocks.cstep +
                static_cast<size_t>(z) * blocks.w * blocks.h;
  Mat view(blocks.w, data, 4u);
  view.dims = 2;
  view.h = blocks.h;
  view.cstep = static_cast<size_t>(blocks.w) * blocks.h;
  return view;
}

// A thread count as the tile rule reads it: 0 (or below) is the default one.
static inline int wgs_resolved_threads(int threads) {
  return threads > 0 ? threads : isa_max(gemm_cpu_shape().default_thread_count, 1);
}

// The level's tile rule, conv_choose_tiles_fma.
using WgsChooseTiles =
    void (*)(int M, int N, int K, int* tile_m, int* tile_n, int* tile_k, int nthreads);

// ------------------------------------------------------------------ kinds
//
// Each kind: output side kM, transformed side kT = kM + 2, kBatch = kT²
// positions; Input (one pass of B^T over kT values), Output (one pass of A^T
// over kT values, without and with the bias) on vectors, and Kernel (one
// pass of G over three values, each product rounded, no fused step; the
// lane type only gives the instantiation its level's name).

struct Kind23 {
  static constexpr int kM = 2, kT = 4, kBatch = 16;
  template <typename V, typename X = float>
  static void Kernel(X x0, X x1, X x2, X* o) {
    o[0] = x0;
    o[1] = (0.5f * x0 + 0.5f * x1) + 0.5f * x2;
    o[2] = (0.5f * x0 - 0.5f * x1) + 0.5f * x2;
    o[3] = x2;
  }
  template <typename V>
  static void Input(const typename V::Vec* x, typename V::Vec* o) {
    o[0] = V::Sub(x[0], x[2]);
    o[1] = V::Add(x[1], x[2]);
    o[2] = V::Sub(x[2], x[1]);
    o[3] = V::Sub(x[3], x[1]);
  }
  template <typename V>
  static void Output(const typename V::Vec* r, typename V::Vec* o) {
    o[0] = V::Add(V::Add(r[0], r[1]), r[2]);
    o[1] = V::Add(V::Sub(r[1], r[2]), r[3]);
  }
  template <typename V>
  static void OutputBias(const typename V::Vec* r, typename V::Vec b, typename V::Vec* o) {
    o[0] = V::Add(V::Add(V::Add(r[0], r[1]), r[2]), b);
    o[1] = V::Add(V::Add(V::Sub(r[1], r[2]), r[3]), b);
  }
};

struct Kind43 {
  static constexpr int kM = 4, kT = 6, kBatch = 36;
  template <typename V, typename X = float>
  static void Kernel(X x0, X x1, X x2, X* o) {
    const float g1 = -0.666666687f, g2 = 0.471404523f, g3 = 0.333333343f, g4 = 0.166666672f,
                g5 = 0.235702261f;
    o[0] = x0;
    o[1] = (g1 * x0) - ((g2 * x1) + (g3 * x2));
    o[2] = ((g1 * x0) + (g2 * x1)) - (g3 * x2);
    o[3] = ((g5 * x1) + (g4 * x0)) + (g3 * x2);
    o[4] = ((g4 * x0) - (g5 * x1)) + (g3 * x2);
    o[5] = x2;
  }
  template <typename V>
  static void Input(const typename V::Vec* x, typename V::Vec* o) {
    const typename V::Vec sqrt2 = V::Set1(1.41421354f), half_sqrt2 = V::Set1(0.707106769f);
    o[0] = V::MulAdd(V::Set1(-2.5f), x[2], V::Add(x[0], x[4]));
    const typename V::Vec s = V::MulAdd(V::Set1(-2.f), x[2], x[4]);
    const typename V::Vec z = V::NegMulAdd(half_sqrt2, x[3], V::Mul(sqrt2, x[1]));
    o[1] = V::Sub(s, z);
    o[2] = V::Add(s, z);
    const typename V::Vec s2 = V::MulAdd(V::Set1(-0.5f), x[2], x[4]);
    const typename V::Vec z2 = V::NegMulAdd(half_sqrt2, x[1], V::Mul(sqrt2, x[3]));
    o[3] = V::Add(z2, s2);
    o[4] = V::Sub(s2, z2);
    o[5] = V::MulAdd(V::Set1(-2.5f), x[3], V::Add(x[1], x[5]));
  }
  template <typename V>
  static void Output(const typename V::Vec* r, typename V::Vec* o) {
    const typename V::Vec a12 = V::Add(r[1], r[2]), b12 = V::Sub(r[1], r[2]);
    const typename V::Vec a34 = V::Add(r[3], r[4]), b34 = V::Sub(r[3], r[4]);
    o[0] = V::Add(V::Add(a12, r[0]), a34);
    o[1] = V::MulAdd(b34, V::Set1(1.41421354f), V::Mul(V::Set1(0.707106769f), b12));
    o[2] = V::MulAdd(V::Set1(2.f), a34, V::Mul(V::Set1(0.5f), a12));
    o[3] = V::MulAdd(V::Set1(2.82842708f), b34, V::MulAdd(V::Set1(0.353553385f), b12, r[5]));
  }
  template <typename V>
  static void OutputBias(const typename V::Vec* u, typename V::Vec b, typename V::Vec* o) {
    const typename V::Vec a12 = V::Add(u[1], u[2]), b12 = V::Sub(u[1], u[2]);
    const typename V::Vec a34 = V::Add(u[3], u[4]), b34 = V::Sub(u[3], u[4]);
    o[0] = V::Add(V::Add(V::Add(b, u[0]), a12), a34);
    o[1] = V::MulAdd(b34, V::Set1(1.41421354f), V::MulAdd(b12, V::Set1(0.707106769f), b));
    o[2] = V::MulAdd(a34, V::Set1(2.f), V::MulAdd(a12, V::Set1(0.5f), b));
    o[3] = V::MulAdd(b34, V::Set1(2.82842708f),
                     V::MulAdd(b12, V::Set1(0.353553385f), V::Add(b, u[5])));
  }
};

struct Kind63 {
  static constexpr int kM = 6, kT = 8, kBatch = 64;
  template <typename V, typename X = float>
  static void Kernel(X x0, X x1, X x2, X* o) {
    // Rows 1 to 6 of G; rows 0 and 7 pass x0 and x2 through.
    static const float kG[6][3] = {
        {-2.f / 9, -2.f / 9, -2.f / 9},  {-2.f / 9, 2.f / 9, -2.f / 9},
        {1.f / 90, 1.f / 45, 2.f / 45},  {1.f / 90, -1.f / 45, 2.f / 45},
        {1.f / 45, 1.f / 90, 1.f / 180}, {1.f / 45, -1.f / 90, 1.f / 180}};
    o[0] = x0;
    for (int j = 0; j < 6; j++)
      o[j + 1] = (kG[j][0] * x0 + kG[j][1] * x1) + kG[j][2] * x2;
    o[7] = x2;
  }
  template <typename V>
  static void Input(const typename V::Vec* r, typename V::Vec* t) {
    using Vec = typename V::Vec;
    t[0] = V::MulAdd(V::Set1(5.25f), V::Sub(r[4], r[2]), V::Sub(r[0], r[6]));
    const Vec m425 = V::Set1(-4.25f);
    const Vec s1 = V::MulAdd(m425, r[4], V::Add(r[2], r[6]));
    const Vec s2 = V::MulAdd(m425, r[3], V::Add(r[1], r[5]));
    t[1] = V::Add(s1, s2);
    t[2] = V::Sub(s1, s2);
    const Vec m125 = V::Set1(-1.25f), m25 = V::Set1(-2.5f);
    const Vec s3 = V::MulAdd(m125, r[4], V::MulAdd(V::Set1(0.25f), r[2], r[6]));
    const Vec s4 = V::MulAdd(V::Set1(2.f), r[5], V::MulAdd(m25, r[3], V::Mul(V::Set1(0.5f), r[1])));
    t[3] = V::Add(s3, s4);
    t[4] = V::Sub(s3, s4);
    const Vec s5 = V::MulAdd(V::Set1(4.f), V::MulAdd(m125, r[4], r[2]), r[6]);
    const Vec s6 = V::MulAdd(V::Set1(0.5f), r[5], V::MulAdd(m25, r[3], V::Add(r[1], r[1])));
    t[5] = V::Add(s5, s6);
    t[6] = V::Sub(s5, s6);
    t[7] = V::MulAdd(V::Set1(5.25f), V::Sub(r[3], r[5]), V::Sub(r[7], r[1]));
  }
  template <typename V>
  static void Output(const typename V::Vec* r, typename V::Vec* o) {
    using Vec = typename V::Vec;
    const Vec a12 = V::Add(r[1], r[2]), b12 = V::Sub(r[1], r[2]);
    const Vec a34 = V::Add(r[3], r[4]), b34 = V::Sub(r[3], r[4]);
    const Vec a56 = V::Add(r[5], r[6]), b56 = V::Sub(r[5], r[6]);
    o[0] = V::Add(V::Add(r[0], a12), V::Add(a34, V::Mul(V::Set1(32.f), a56)));
    o[1] = V::Add(V::Add(b12, V::Mul(V::Set1(2.f), b34)), V::Mul(V::Set1(16.f), b56));
    o[2] = V::Add(V::Add(a12, V::Mul(V::Set1(4.f), a34)), V::Mul(V::Set1(8.f), a56));
    o[3] = V::Add(V::Add(b12, V::Mul(V::Set1(8.f), b34)), V::Mul(V::Set1(4.f), b56));
    o[4] = V::Add(V::Add(a12, V::Mul(V::Set1(16.f), a34)), V::Mul(V::Set1(2.f), a56));
    o[5] = V::Add(V::Add(b12, r[7]), V::Add(b56, V::Mul(V::Set1(32.f), b34)));
  }
  template <typename V>
  static void OutputBias(const typename V::Vec* r, typename V::Vec b, typename V::Vec* o) {
    using Vec = typename V::Vec;
    const Vec a12 = V::Add(r[1], r[2]), b12 = V::Sub(r[1], r[2]);
    const Vec a34 = V::Add(r[3], r[4]), b34 = V::Sub(r[3], r[4]);
    const Vec a56 = V::Add(r[5], r[6]), b56 = V::Sub(r[5], r[6]);
    o[0] = V::Add(V::Add(V::Add(b, r[0]), a12), V::Add(a34, V::Mul(V::Set1(32.f), a56)));
    o[1] = V::Add(V::Add(V::Add(b12, V::Mul(V::Set1(2.f), b34)), V::Mul(V::Set1(16.f), b56)), b);
    o[2] = V::Add(V::Add(V::Add(a12, V::Mul(V::Set1(4.f), a34)), V::Mul(V::Set1(8.f), a56)), b);
    o[3] = V::Add(V::Add(V::Add(b12, V::Mul(V::Set1(8.f), b34)), V::Mul(V::Set1(4.f), b56)), b);
    o[4] = V::Add(V::Add(V::Add(a12, V::Mul(V::Set1(16.f), a34)), V::Mul(V::Set1(2.f), a56)), b);
    o[5] = V::Add(V::Add(V::Add(b12, b), r[7]), V::Add(b56, V::Mul(V::Set1(32.f), b34)));
  }
};

// ------------------------------------------------------------------ lanes

// `g` lanes from p (the others zero) and back; whole vectors when g fills it.
template <typename V>
inline typename V::Vec wgs_load_lanes(const float* p, int g) {
  if (g == V::kLanes)
    return V::Load(p);
  float lanes[V::kLanes] = {};
  for (int e = 0; e < g; e++)
    lanes[e] = p[e];
  return V::Load(lanes);
}
template <typename V>
inline void wgs_store_lanes(float* p, typename V::Vec v, int g) {
  if (g == V::kLanes) {
    V::Store(p, v);
    return;
  }
  float lanes[V::kLanes];
  V::Store(lanes, v);
  for (int e = 0; e < g; e++)
    p[e] = lanes[e];
}

// One pixel of `g` channels of a blob of packing P as lanes: `base` points
// at the first channel's group, `group_floats` is the distance from one
// channel group (P = 4, 8) or channel (P = 1) to the next.
template <typename V, int P>
inline typename V::Vec wgs_load_pixel(const float* base, size_t group_floats, size_t at, int g) {
  if constexpr (P == V::kLanes) {
    return V::Load(base + at * P);
  } else if constexpr (P == 4) {
    // An 8-lane vector from two 4-float elements of neighbouring groups.
    const float* p = base + at * 4;
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)),
                                _mm_loadu_ps(p + group_floats), 1);
  } else {
    float lanes[V::kLanes] = {};
    for (int e = 0; e < g; e++)
      lanes[e] = base[e * group_floats + at];
    return V::Load(lanes);
  }
}

template <typename V, int P>
inline void wgs_store_pixel(float* base, size_t group_floats, size_t at, typename V::Vec v, int g) {
  if constexpr (P == V::kLanes) {
    V::Store(base + at * P, v);
  } else if constexpr (P == 4) {
    float* p = base + at * 4;
    _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    _mm_storeu_ps(p + group_floats, _mm256_extractf128_ps(v, 1));
  } else {
    float lanes[V::kLanes];
    V::Store(lanes, v);
    for (int e = 0; e < g; e++)
      base[e * group_floats + at] = lanes[e];
  }
}

// Hides a pointer's value from the optimiser. The transforms walk their
// kBatch positions, a stride apart, as one pointer stepped by the stride:
// without this, GCC turns each position into its own pointer stepped per
// tile, and with 36 or 64 of them they live on the stack and every load or
// store first reloads its address.
template <typename T>
inline void wgs_opaque(T*& p) {
  asm("" : "+r"(p));
}

// ------------------------------------------------------------------ input tiles
//
// The transforms' fixed loops are unrolled for GCC, which otherwise keeps
// their small arrays of vectors in memory (a third of the time of a
// 64-channel layer). Not for clang: fully unrolled and instrumented, the
// transforms take it minutes in the sanitizer build that CI runs.

template <typename Kind, typename V, int P>
__attribute__((no_sanitize("signed-integer-overflow", "pointer-overflow"))) void
wgs_input_group(const Mat& in, float* dst, int c0, int g, int j, int bn) {
  using Vec = typename V::Vec;
  constexpr int T = Kind::kT;
  const int w = in.w, h = in.h;
  const int tiles_w = (w + Kind::kM - 3) / Kind::kM;
  const size_t group_floats = in.cstep * P;
  const float* base =
      static_cast<const float*>(in.data) + static_cast<size_t>(c0 / P) * group_floats;
  const size_t stride = static_cast<size_t>(bn) * g;
  for (int jo = 0; jo < bn; jo++) {
    const int t = j + jo;
    const int y0 = t / tiles_w * Kind::kM;
    const int x0 = t % tiles_w * Kind::kM;
    Vec rows[T * T];  // rows[a][p]: patch row a through B^T
    // Pixels outside the input count as zero and are never read: the last
    // tiles may reach past the input's storage. A patch wholly inside
    // (most of them) loads without a test per pixel.
    auto transform_rows = [&](auto inside_c) {
      constexpr bool kInside = decltype(inside_c)::value;
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int a = 0; a < T; a++) {
        Vec d[T];
        const int y = y0 + a;
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
        for (int b = 0; b < T; b++) {
          const int x = x0 + b;
          d[b] = (kInside || (y < h && x < w))
                     ? wgs_load_pixel<V, P>(base, group_floats, static_cast<size_t>(y) * w + x, g)
                     : V::Zero();
        }
        Kind::template Input<V>(d, rows + a * T);
      }
    };
    if (y0 + T <= h && x0 + T <= w)
      transform_rows(std::true_type{});
    else
      transform_rows(std::false_type{});
    // Position q + T · p of this tile; positions lie `stride` floats apart.
    float* position = dst + static_cast<size_t>(jo) * g;
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (int p = 0; p < T; p++) {
      Vec col[T], out[T];
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int a = 0; a < T; a++)
        col[a] = rows[a * T + p];
      Kind::template Input<V>(col, out);
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int q = 0; q < T; q++) {
        wgs_store_lanes<V>(position, out[q], g);
        position += stride;
        wgs_opaque(position);
      }
    }
  }
}

// Channels c0 … c0 + g − 1 (one group of the 8-split) of tiles j … j + bn − 1
// through the input transform, at dst in the layout of input_tiles' groups.
template <typename Kind, typename V8, typename V4>
void wgs_input_channels(const Mat& in, float* dst, int c0, int g, int j, int bn) {
  const int P = in.packing;
  if (g == 8) {
    if (P == 8)
      wgs_input_group<Kind, V8, 8>(in, dst, c0, g, j, bn);
    else if (P == 4)
      wgs_input_group<Kind, V8, 4>(in, dst, c0, g, j, bn);
    else
      wgs_input_group<Kind, V8, 1>(in, dst, c0, g, j, bn);
  } else if (P == 4) {
    wgs_input_group<Kind, V4, 4>(in, dst, c0, g, j, bn);
  } else {
    wgs_input_group<Kind, V4, 1>(in, dst, c0, g, j, bn);
  }
}

// Tiles j … j + bn − 1, channels k … k + bk − 1 into scratch in the
// input-transform layout: the channel group (kk0, g) of the 8-split at
// kk0 · kBatch · bn.
template <typename Kind, typename V8, typename V4>
void input_tiles(const Mat& in, Mat& scratch, int j, int bn, int k, int bk) {
  float* dst = static_cast<float*>(scratch.data);
  for (int kk0 = 0; kk0 < bk;) {
    const int g = wgs_group8(kk0, bk);
    wgs_input_channels<Kind, V8, V4>(in, dst + static_cast<size_t>(kk0) * Kind::kBatch * bn,
                                     k + kk0, g, j, bn);
    kk0 += g;
  }
}

// ------------------------------------------------------------------ output tiles

template <typename Kind, typename V, int P>
__attribute__((no_sanitize("signed-integer-overflow", "pointer-overflow"))) void
wgs_output_group(const float* src, Mat& out, const float* bias, int c0, int g, int j, int bn) {
  using Vec = typename V::Vec;
  constexpr int T = Kind::kT, Mo = Kind::kM;
  const int outw = out.w, outh = out.h;
  const int tiles_w = (outw + Mo - 1) / Mo;
  const size_t group_floats = out.cstep * P;
  float* base = static_cast<float*>(out.data) + static_cast<size_t>(c0 / P) * group_floats;
  const Vec beta = bias ? wgs_load_lanes<V>(bias + c0, g) : V::Zero();
  const size_t stride = static_cast<size_t>(bn) * g;
  for (int jo = 0; jo < bn; jo++) {
    const int t = j + jo;
    const int y0 = t / tiles_w * Mo;
    const int x0 = t % tiles_w * Mo;
    Vec cols[Mo * T];  // cols[y][p]: transformed column p through A^T
    // Position q + T · p of this tile; positions lie `stride` floats apart.
    const float* position = src + static_cast<size_t>(jo) * g;
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (int p = 0; p < T; p++) {
      Vec r[T], o[Mo];
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int q = 0; q < T; q++) {
        r[q] = wgs_load_lanes<V>(position, g);
        position += stride;
        wgs_opaque(position);
      }
      Kind::template Output<V>(r, o);
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int y = 0; y < Mo; y++)
        cols[y * T + p] = o[y];
    }
    const int rows = isa_min(Mo, outh - y0);
    const int width = isa_min(Mo, outw - x0);
    if (rows == Mo && width == Mo) {
      // A whole tile (most of them) in fixed loops, which keep the
      // columns' values out of memory.
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int y = 0; y < Mo; y++) {
        Vec o[Mo];
        Kind::template OutputBias<V>(cols + y * T, beta, o);
        const size_t at = static_cast<size_t>(y0 + y) * outw + x0;
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
        for (int x = 0; x < Mo; x++)
          wgs_store_pixel<V, P>(base, group_floats, at + x, o[x], g);
      }
      continue;
    }
    for (int y = 0; y < rows; y++) {
      Vec o[Mo];
      Kind::template OutputBias<V>(cols + y * T, beta, o);
      const size_t at = static_cast<size_t>(y0 + y) * outw + x0;
      if (width == Mo) {
        // A whole row in a fixed loop: the runtime one below is turned by
        // GCC into a call of memcpy from the stack.
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
        for (int x = 0; x < Mo; x++)
          wgs_store_pixel<V, P>(base, group_floats, at + x, o[x], g);
      } else {
        for (int x = 0; x < width; x++)
          wgs_store_pixel<V, P>(base, group_floats, at + x, o[x], g);
      }
    }
  }
}

// The top tile of output channels i … i + bm − 1 and tiles j … j + bn − 1
// through A^T, plus the bias, into the output's pixels (those outside it
// dropped).
template <typename Kind, typename V8, typename V4>
void output_tiles(const float* top_tile,
                  Mat& out,
                  const Mat& bias_data,
                  int i,
                  int bm,
                  int j,
                  int bn) {
  const float* bias = static_cast<const float*>(bias_data.data);
  const int P = out.packing;
  for (int io = 0; io < bm;) {
    const int g = wgs_group8(io, bm);
    const float* group = top_tile + static_cast<size_t>(io) * Kind::kBatch * bn;
    const int c0 = i + io;
    if (g == 8) {
      if (P == 8)
        wgs_output_group<Kind, V8, 8>(group, out, bias, c0, g, j, bn);
      else if (P == 4)
        wgs_output_group<Kind, V8, 4>(group, out, bias, c0, g, j, bn);
      else
        wgs_output_group<Kind, V8, 1>(group, out, bias, c0, g, j, bn);
    } else if (P == 4) {
      wgs_output_group<Kind, V4, 4>(group, out, bias, c0, g, j, bn);
    } else {
      wgs_output_group<Kind, V4, 1>(group, out, bias, c0, g, j, bn);
    }
    io += g;
  }
}

// ------------------------------------------------------------------ packing and GEMM

// Four tiles of 8 channels (src: tile-major, 8 floats apart) to 8 rows of
// 4 tiles (dst: channel e at e · row_floats).
template <typename V8>
inline void wgs_transpose_4x8(const float* src, float* dst, int row_floats) {
  const __m256 r0 = _mm256_loadu_ps(src), r1 = _mm256_loadu_ps(src + 8);
  const __m256 r2 = _mm256_loadu_ps(src + 16), r3 = _mm256_loadu_ps(src + 24);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  // Lanes 0-3 hold channels 0-3, lanes 4-7 channels 4-7.
  const __m256 c04 = _mm256_shuffle_ps(t0, t2, 0x44), c15 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 c26 = _mm256_shuffle_ps(t1, t3, 0x44), c37 = _mm256_shuffle_ps(t1, t3, 0xEE);
  _mm_storeu_ps(dst, _mm256_castps256_ps128(c04));
  _mm_storeu_ps(dst + row_floats, _mm256_castps256_ps128(c15));
  _mm_storeu_ps(dst + 2 * row_floats, _mm256_castps256_ps128(c26));
  _mm_storeu_ps(dst + 3 * row_floats, _mm256_castps256_ps128(c37));
  _mm_storeu_ps(dst + 4 * row_floats, _mm256_extractf128_ps(c04, 1));
  _mm_storeu_ps(dst + 5 * row_floats, _mm256_extractf128_ps(c15, 1));
  _mm_storeu_ps(dst + 6 * row_floats, _mm256_extractf128_ps(c26, 1));
  _mm_storeu_ps(dst + 7 * row_floats, _mm256_extractf128_ps(c37, 1));
}

// B row m: per group of the 12-split of the tiles (from jo0, gh wide), per
// channel ko, the gh tiles' values.
template <typename V8>
void pack_tile(const Mat& src, Mat& dst, int batch, int bn, int bk) {
  const float* from = static_cast<const float*>(src.data);
  for (int m = 0; m < batch; m++) {
    float* row = static_cast<float*>(dst.data) + static_cast<size_t>(m) * dst.w;
    for (int jo0 = 0; jo0 < bn;) {
      const int gh = wgs_group12(jo0, bn);
      float* block = row + static_cast<size_t>(jo0) * bk;
      for (int kk0 = 0; kk0 < bk;) {
        const int gk = wgs_group8(kk0, bk);
        const float* group =
            from + static_cast<size_t>(kk0) * batch * bn + (static_cast<size_t>(m) * bn + jo0) * gk;
        // A gh × gk block (tile-major) goes in channel-major.
        if (gk == 8 && gh % 4 == 0) {
          for (int t = 0; t < gh; t += 4)
            wgs_transpose_4x8<V8>(group + t * 8, block + kk0 * gh + t, gh);
        } else {
          for (int t = 0; t < gh; t++)
            for (int e = 0; e < gk; e++)
              block[(kk0 + e) * gh + t] = group[t * gk + e];
        }
        kk0 += gk;
      }
      jo0 += gh;
    }
  }
}

// How far ahead (floats) of the weights it multiplies a product that streams
// them from memory asks for them: 4 KB, some 32 channel steps at 12
// multiply-adds each, about a memory latency. This core's own prefetchers
// leave the 12-tile product waiting on every fresh line of a panel.
constexpr int kWgsFetchAhead = 1024;

// NG groups of G channels × H tiles of one position, G = 8 or 4 with the
// channels in the lanes (V = V8 or V4), one accumulator per group and tile:
// group n's A panel at pa + n · a_step (G values per channel ko), its
// products at out + n · out_step; tile s's B value of channel ko at
// pb[ko · b_stride + s]. Each accumulator sums over ko in order whatever NG
// and H are. `Fetch`: the A panels come from memory; each asks for its
// values kWgsFetchAhead floats ahead.
template <typename V, int NG, int H, bool Fetch = false>
inline void wgs_gemm_groups(const float* pa,
                            size_t a_step,
                            const float* pb,
                            int b_stride,
                            float* out,
                            size_t out_step,
                            int bk,
                            bool first) {
  using Vec = typename V::Vec;
  constexpr int G = V::kLanes;
  // Unrolled, so that the accumulators live in registers.
  Vec acc[NG][H];
#pragma GCC unroll 4
  for (int n = 0; n < NG; n++) {
#pragma GCC unroll 12
    for (int s = 0; s < H; s++)
      acc[n][s] = first ? V::Zero() : V::Load(out + n * out_step + s * G);
  }
  for (int ko = 0; ko < bk; ko++) {
    Vec a[NG];
#pragma GCC unroll 4
    for (int n = 0; n < NG; n++) {
      const float* panel = pa + n * a_step + ko * G;
      if constexpr (Fetch)
        _mm_prefetch(reinterpret_cast<const char*>(panel + kWgsFetchAhead), _MM_HINT_T0);
      a[n] = V::Load(panel);
    }
    const float* b = pb + ko * b_stride;
#pragma GCC unroll 12
    for (int s = 0; s < H; s++) {
      const Vec bv = V::Set1(b[s]);
#pragma GCC unroll 4
      for (int n = 0; n < NG; n++)
        acc[n][s] = V::MulAdd(a[n], bv, acc[n][s]);
    }
  }
#pragma GCC unroll 4
  for (int n = 0; n < NG; n++) {
#pragma GCC unroll 12
    for (int s = 0; s < H; s++)
      V::Store(out + n * out_step + s * G, acc[n][s]);
  }
}

// H tiles × G channels of one position (one group).
template <typename V, int H>
inline void wgs_gemm_lanes(const float* pa, const float* pb, float* out, int bk, bool first) {
  wgs_gemm_groups<V, 1, H>(pa, 0, pb, H, out, 0, bk, first);
}

// H tiles (12, 8 or 4) × G channels (2 or 1): the tiles in the lanes of
// 4-lane vectors, per channel.
template <typename V4, int H, int G>
inline void wgs_gemm_tiles(const float* pa, const float* pb, float* out, int bk, bool first) {
  using Vec = typename V4::Vec;
  constexpr int NV = H / 4;
  Vec acc[G][NV];
  for (int t = 0; t < G; t++)
    for (int c = 0; c < NV; c++) {
      if (first) {
        acc[t][c] = V4::Zero();
      } else {
        float lanes[4];
        for (int u = 0; u < 4; u++)
          lanes[u] = out[(c * 4 + u) * G + t];
        acc[t][c] = V4::Load(lanes);
      }
    }
  for (int ko = 0; ko < bk; ko++) {
    const float* b = pb + ko * H;
#pragma GCC unroll 2
    for (int t = 0; t < G; t++) {
      const Vec a = V4::Set1(pa[ko * G + t]);
#pragma GCC unroll 3
      for (int c = 0; c < NV; c++)
        acc[t][c] = V4::MulAdd(a, V4::Load(b + c * 4), acc[t][c]);
    }
  }
  for (int t = 0; t < G; t++)
    for (int c = 0; c < NV; c++) {
      float lanes[4];
      V4::Store(lanes, acc[t][c]);
      for (int u = 0; u < 4; u++)
        out[(c * 4 + u) * G + t] = lanes[u];
    }
}

// 2 or 1 tiles × 2 or 1 channels: plain sums.
static inline void
wgs_gemm_scalar(const float* pa, const float* pb, float* out, int h, int g, int bk, bool first) {
  for (int s = 0; s < h; s++)
    for (int t = 0; t < g; t++) {
      float sum = first ? 0.f : out[s * g + t];
      for (int ko = 0; ko < bk; ko++)
        sum += pa[ko * g + t] * pb[ko * h + s];
      out[s * g + t] = sum;
    }
}

template <typename V, int G>
inline void wgs_gemm_block(const float* pa,
                           const float* pb,
                           float* out,
                           int h,
                           int bk,
                           bool first) {
  if constexpr (G >= 4) {
    switch (h) {
      case 12:
        return wgs_gemm_lanes<V, 12>(pa, pb, out, bk, first);
      case 8:
        return wgs_gemm_lanes<V, 8>(pa, pb, out, bk, first);
      case 4:
        return wgs_gemm_lanes<V, 4>(pa, pb, out, bk, first);
      case 2:
        return wgs_gemm_lanes<V, 2>(pa, pb, out, bk, first);
      default:
        return wgs_gemm_lanes<V, 1>(pa, pb, out, bk, first);
    }
  } else {
    switch (h) {
      case 12:
        return wgs_gemm_tiles<V, 12, G>(pa, pb, out, bk, first);
      case 8:
        return wgs_gemm_tiles<V, 8, G>(pa, pb, out, bk, first);
      case 4:
        return wgs_gemm_tiles<V, 4, G>(pa, pb, out, bk, first);
      default:
        return wgs_gemm_scalar(pa, pb, out, h, G, bk, first);
    }
  }
}

// One tile group (h of the 12-split, B panel pb) against ng full groups of
// 8 channels (products out_step apart) whose A panels are the weights' rows
// from pa, group n at pa + n · 8 · bk. `cached`: the panels are in cache (a
// tile group before this one read them, or the position's weights are
// small); several channel groups then go at once (up to 12 accumulators,
// fewer loads per multiply-add), each pass over the panels from the first
// group to the last. Otherwise two neighbouring groups run all their tiles
// before the next two start, so that the weights stream from memory in one
// run: more runs at once keep this core's prefetchers from streaming them
// (two to three times slower on 512 channels); the pair's first pass asks
// for its weights ahead of their use, the second reads them from cache.
template <typename V8>
inline void wgs_gemm_full_groups(const float* pa,
                                 const float* pb,
                                 float* out,
                                 size_t out_step,
                                 int ng,
                                 int h,
                                 int bk,
                                 bool first,
                                 bool cached) {
  const size_t a_group = static_cast<size_t>(8) * bk;
  const int paired = ng / 2 * 2;
  int n = 0;
  // NG groups × H tiles (h wide in B) from tile s0, while whole pairs last.
  auto run = [&](auto ng_c, auto h_c, int s0) {
    constexpr int NG = decltype(ng_c)::value, H = decltype(h_c)::value;
    for (; n + NG <= paired; n += NG)
      wgs_gemm_groups<V8, NG, H>(pa + n * a_group, a_group, pb + s0, h, out + n * out_step + s0 * 8,
                                 out_step, bk, first);
  };
  // Two groups at a time: tiles 0 … H − 1 asking for the weights ahead, then
  // the rest of the h tiles, H2 wide (none when 0).
  auto stream = [&](auto h_c, auto h2_c) {
    constexpr int H = decltype(h_c)::value, H2 = decltype(h2_c)::value;
    for (; n + 2 <= paired; n += 2) {
      const float* panel = pa + n * a_group;
      wgs_gemm_groups<V8, 2, H, true>(panel, a_group, pb, h, out + n * out_step, out_step, bk,
                                      first);
      if constexpr (H2 > 0)
        wgs_gemm_groups<V8, 2, H2>(panel, a_group, pb + H, h, out + n * out_step + H * 8, out_step,
                                   bk, first);
    }
  };
  // The last group of an odd count, alone.
  auto lone = [&](auto h_c, auto fetch_c) {
    constexpr int H = decltype(h_c)::value;
    constexpr bool Fetch = decltype(fetch_c)::value;
    if (n < ng)
      wgs_gemm_groups<V8, 1, H, Fetch>(pa + n * a_group, 0, pb, h, out + n * out_step, 0, bk,
                                       first);
  };
  using I0 = std::integral_constant<int, 0>;
  using I1 = std::integral_constant<int, 1>;
  using I2 = std::integral_constant<int, 2>;
  using I4 = std::integral_constant<int, 4>;
  using I6 = std::integral_constant<int, 6>;
  using I8 = std::integral_constant<int, 8>;
  using I12 = std::integral_constant<int, 12>;
  using Yes = std::true_type;
  using No = std::false_type;
  if (!cached) {
    switch (h) {
      case 12:
        stream(I6{}, I6{});
        return lone(I12{}, Yes{});
      case 8:
        stream(I4{}, I4{});
        return lone(I8{}, Yes{});
      case 4:
        stream(I4{}, I0{});
        return lone(I4{}, Yes{});
      case 2:
        stream(I2{}, I0{});
        return lone(I2{}, No{});
      default:
        stream(I1{}, I0{});
        return lone(I1{}, No{});
    }
  }
  switch (h) {
    case 12:
      run(I2{}, I6{}, 0);
      n = 0;
      run(I2{}, I6{}, 6);
      return lone(I12{}, No{});
    case 8:
      run(I2{}, I4{}, 0);
      n = 0;
      run(I2{}, I4{}, 4);
      return lone(I8{}, No{});
    case 4:
      run(I2{}, I4{}, 0);
      return lone(I4{}, No{});
    case 2:
      run(I4{}, I2{}, 0);
      run(I2{}, I2{}, 0);
      return lone(I2{}, No{});
    default:
      run(I4{}, I1{}, 0);
      run(I2{}, I1{}, 0);
      return lone(I1{}, No{});
  }
}

// A slice's weights (every position's bm × bk) up to this many floats count
// as cached in tile_gemm: larger ones come from memory on the first tile
// group of each position (they are read once per forward).
constexpr int64_t kWgsCachedWeights = 65536;

// Per position, per group of the 12-split of the tiles, per group of the
// 8-split of the rows (several at once): the
// position's weights (bm × bk, one run in the slice) stream once in order
// on the first tile group and come from cache for the others, and the tile
// group's B panel stays in the first-level cache across the row groups and
// the position's B row in the second-level one (the tile sizes are chosen
// for that). Each product sums over the channels in the same order
// whatever the blocking.
template <typename V8, typename V4>
void tile_gemm(const Mat& a, const Mat& b, float* out, int batch, int bm, int bn, int k, int bk) {
  const bool first = k == 0;
  const size_t out_group = static_cast<size_t>(8) * batch * bn;
  const int full = bm / 8 * 8;
  const bool small = static_cast<int64_t>(batch) * bm * bk <= kWgsCachedWeights;
  for (int m = 0; m < batch; m++) {
    const float* a_row = static_cast<const float*>(a.data) + static_cast<size_t>(m) * a.w;
    const float* b_row = static_cast<const float*>(b.data) + static_cast<size_t>(m) * b.w;
    for (int jo0 = 0; jo0 < bn;) {
      const int h = wgs_group12(jo0, bn);
      const float* pb = b_row + static_cast<size_t>(jo0) * bk;
      if (full > 0)
        wgs_gemm_full_groups<V8>(a_row, pb, out + (static_cast<size_t>(m) * bn + jo0) * 8,
                                 out_group, full / 8, h, bk, first, small || jo0 > 0);
      for (int io = full; io < bm;) {
        const int g = wgs_group8(io, bm);
        const float* pa = a_row + static_cast<size_t>(io) * bk;
        float* dst =
            out + static_cast<size_t>(io) * batch * bn + (static_cast<size_t>(m) * bn + jo0) * g;
        switch (g) {
          case 4:
            wgs_gemm_block<V4, 4>(pa, pb, dst, h, bk, first);
            break;
          case 2:
            wgs_gemm_block<V4, 2>(pa, pb, dst, h, bk, first);
            break;
          default:
            wgs_gemm_block<V4, 1>(pa, pb, dst, h, bk, first);
            break;
        }
        io += g;
      }
      jo0 += h;
    }
  }
}

// ------------------------------------------------------------------ weights

// 0, -1 (logged) for counts or weights that do not make M × K kernels, -100
// when memory runs out (`out` then empty).
template <typename Kind, typename V4>
int transform_weights(const Mat& weight_data,
                      Mat& out,
                      int K,
                      int M,
                      int threads,
                      WgsChooseTiles choose_tiles) {
  constexpr int B = Kind::kBatch, T = Kind::kT;
  out.release();
  const int64_t needed = static_cast<int64_t>(M) * K * 9;
  const int64_t held =
      weight_data.data == nullptr ||
              weight_data.elemsize != 4u * static_cast<size_t>(isa_max(weight_data.packing, 1))
          ? 0
          : static_cast<int64_t>(weight_data.total()) * isa_max(weight_data.packing, 1);
  if (M < 1 || K < 1 || held < needed) {
    vexa_log(kLogError,
             "winograd F(%d,3) weights: %d x %d kernels need %lld fp32 weights, got %lld", Kind::kM,
             M, K, static_cast<long long>(needed), static_cast<long long>(held));
    return -1;
  }
  // One scratch slice per worker, and at least one whatever the count says.
  threads = wgs_resolved_threads(threads);
  int tile_m = 0, tile_n = 0, tile_k = 0;
  choose_tiles(M, 0, K, &tile_m, &tile_n, &tile_k, threads);
  const int blocks_m = wgs_ceil_div(M, tile_m);
  const int blocks_k = wgs_ceil_div(K, tile_k);
  const float* g_all = static_cast<const float*>(weight_data.data);
  Mat scratch;
  scratch.create(tile_m * tile_k * B, 1, threads, 4u, nullptr);
  out.create(tile_m * tile_k, B, blocks_k, blocks_m, 4u, nullptr);
  if (scratch.empty() || out.empty()) {
    vexa_log(kLogError, "winograd F(%d,3) weights: out of memory", Kind::kM);
    out.release();
    return -100;
  }
  // The rows of partial blocks leave floats unused: zeros, not leftovers.
  std::memset(out.data, 0, out.total() * out.elemsize);
  for (int p = 0; p < blocks_m; p++) {
    const int i = p * tile_m;
    const int bm = isa_min(tile_m, M - i);
    float* u_all = static_cast<float*>(worker_channel(scratch, current_thread_index()).data);
    for (int q = 0; q < blocks_k; q++) {
      const int k = q * tile_k;
      const int bk = isa_min(tile_k, K - k);
      for (int io = 0; io < bm; io++)
        for (int ko = 0; ko < bk; ko++) {
          const float* g = g_all + (static_cast<size_t>(i + io) * K + k + ko) * 9;
          float* u = u_all + (static_cast<size_t>(io) * bk + ko) * B;
          float rows[3][T];  // rows[r][j]: kernel row r through G row j
          for (int r = 0; r < 3; r++)
            Kind::template Kernel<V4>(g[r * 3], g[r * 3 + 1], g[r * 3 + 2], rows[r]);
          for (int jc = 0; jc < T; jc++) {
            float col[T];
            Kind::template Kernel<V4>(rows[0][jc], rows[1][jc], rows[2][jc], col);
            for (int qr = 0; qr < T; qr++)
              u[qr + T * jc] = col[qr];
          }
        }
      const Mat plane = wgs_plane(out, p, q);
      for (int m = 0; m < B; m++) {
        float* row = static_cast<float*>(plane.data) + static_cast<size_t>(m) * plane.w;
        for (int io0 = 0; io0 < bm;) {
          const int g = wgs_group8(io0, bm);
          for (int ko = 0; ko < bk; ko++)
            for (int t = 0; t < g; t++)
              row[io0 * bk + ko * g + t] = u_all[(static_cast<size_t>(io0 + t) * bk + ko) * B + m];
          io0 += g;
        }
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------------ forward

static inline bool wgs_fp32_blob(const Mat& blob) {
  return !blob.empty() && blob.dims == 3 &&
         (blob.packing == 1 || blob.packing == 4 || blob.packing == 8) &&
         blob.elemsize == 4u * static_cast<size_t>(blob.packing);
}

// The routines a level's forward runs, its own named ones
// (internal/convolution_winograd_fma.h): the tile rule, the input transform
// of one block, the packing, the tile GEMM and the output transform.
struct WgsStages {
  WgsChooseTiles choose_tiles;
  void (*input_tiles)(const Mat& padded, Mat& scratch, int j, int bn, int k, int bk);
  void (*pack_tile)(const Mat& src, Mat& dst, int batch, int bn, int bk);
  void (
      *tile_gemm)(const Mat& a, const Mat& b, float* out, int batch, int bm, int bn, int k, int bk);
  void (*output_tiles)(const float* top_tile,
                       Mat& top,
                       const Mat& bias_data,
                       int i,
                       int bm,
                       int j,
                       int bn);
};

// The forward of one kind: the tile sizes for (M, N, K, threads); every
// (tile block, channel block) pair input-transformed into the input scratch
// and packed into its B plane; then per output block and tile block the
// tile GEMM over the channel blocks in increasing k and the output
// transform. The input scratch is one shared blob where several threads
// would have fewer pairs than threads, else a channel per worker; the top
// tile a channel per worker (worker_channel, internal/worker_scratch.h).
// V8 only gives the instantiation its level's name.
template <typename Kind, typename V8>
int forward(const Mat& in,
            Mat& top,
            const Mat& weights,
            const Mat& bias_data,
            int threads,
            const NetOptions& opt,
            const WgsStages& stages) {
  constexpr int B = Kind::kBatch, Mo = Kind::kM;
  if (!wgs_fp32_blob(in) || !wgs_fp32_blob(top) || in.w != top.w + 2 || in.h != top.h + 2) {
    vexa_log(kLogError, "winograd F(%d,3): padded input %d x %d does not fit output %d x %d", Mo,
             in.w, in.h, top.w, top.h);
    return -1;
  }
  threads = wgs_resolved_threads(threads);
  const int M = top.c * top.packing;
  const int K = in.c * in.packing;
  const int tiles_w = wgs_ceil_div(top.w, Mo);
  const int N = tiles_w * wgs_ceil_div(top.h, Mo);
  int tile_m = 0, tile_n = 0, tile_k = 0;
  stages.choose_tiles(M, N, K, &tile_m, &tile_n, &tile_k, threads);
  const int blocks_m = wgs_ceil_div(M, tile_m);
  const int blocks_n = wgs_ceil_div(N, tile_n);
  const int blocks_k = wgs_ceil_div(K, tile_k);
  if (weights.dims != 4 || weights.w != tile_m * tile_k || weights.h != B ||
      weights.d != blocks_k || weights.c != blocks_m || weights.elemsize != 4u) {
    vexa_log(kLogError,
             "winograd F(%d,3): weights not tiled for %d outputs, %d inputs and %d threads", Mo, M,
             K, threads);
    return -1;
  }
  const float* bias = static_cast<const float*>(bias_data.data);
  if (bias && static_cast<int64_t>(bias_data.total()) * isa_max(bias_data.packing, 1) < M) {
    vexa_log(kLogError, "winograd F(%d,3): %d bias values for %d outputs", Mo,
             static_cast<int>(bias_data.total()), M);
    return -1;
  }

  Mat packed;
  packed.create(tile_n * tile_k, B, blocks_k, blocks_n, 4u, opt.temp_alloc);
  if (packed.empty())
    return -100;
  const int pairs = blocks_n * blocks_k;
  {
    const bool shared = threads > 1 && pairs < threads;
    Mat scratch;
    if (shared)
      scratch.create(tile_n * tile_k * B, 4u, opt.temp_alloc);
    else
      scratch.create(tile_n * tile_k * B, 1, threads, 4u, opt.temp_alloc);
    if (scratch.empty())
      return -100;
    for (int r = 0; r < pairs; r++) {
      const int J = r / blocks_k, Q = r % blocks_k;
      const int j = J * tile_n, k = Q * tile_k;
      const int bn = isa_min(N - j, tile_n);
      const int bk = isa_min(K - k, tile_k);
      Mat plane = wgs_plane(packed, J, Q);
      // The shared blob serves every pair; otherwise the pair's worker's channel.
      Mat slice = shared ? scratch : worker_channel(scratch, current_thread_index());
      stages.input_tiles(in, slice, j, bn, k, bk);
      stages.pack_tile(slice, plane, B, bn, bk);
    }
  }
  Mat top_tile;
  top_tile.create(tile_n * tile_m * B, 1, threads, 4u, opt.temp_alloc);
  if (top_tile.empty())
    return -100;
  for (int p = 0; p < blocks_m; p++) {
    const int i = p * tile_m;
    const int bm = isa_min(M - i, tile_m);
    float* tile = static_cast<float*>(worker_channel(top_tile, current_thread_index()).data);
    for (int j = 0; j < N; j += tile_n) {
      const int bn = isa_min(N - j, tile_n);
      for (int k = 0; k < K; k += tile_k) {
        const int bk = isa_min(K - k, tile_k);
        stages.tile_gemm(wgs_plane(weights, p, k / tile_k),
                         wgs_plane(packed, j / tile_n, k / tile_k), tile, B, bm, bn, k, bk);
      }
      stages.output_tiles(tile, top, bias_data, i, bm, j, bn);
    }
  }
  return 0;
}

}  // namespace conv_winograd_shared
}  // namespace vexa
}  // namespace mirava

// The routines of internal/convolution_winograd_fma.h under a level's names
// (MIRAVA_VEXA_CONV_WINOGRAD_FMA_NAMES or _AVX_NAMES), defined in the
// namespace of a level whose V8 and V4 are in scope.
// clang-format off
#define MIRAVA_VEXA_CONV_WINOGRAD_DEFINE(tiles_fn, pack_fn, gemm_fn,                               \
                                         weights23_fn, input23_fn, output23_fn, forward23_fn,      \
                                         weights43_fn, input43_fn, output43_fn, forward43_fn,      \
                                         weights63_fn, input63_fn, output63_fn, forward63_fn)      \
  void tiles_fn(int M, int N, int K, int* tile_m, int* tile_n, int* tile_k, int nthreads) {        \
    sse2::conv_choose_tiles_granular(gemm_cpu_shape(), 8, M, N, K, tile_m, tile_n, tile_k,         \
                                     nthreads);                                                    \
  }                                                                                                \
  void pack_fn(const Mat& src, Mat& dst, int batch, int bn, int bk) {                              \
    conv_winograd_shared::pack_tile<V8>(src, dst, batch, bn, bk);                                  \
  }                                                                                                \
  void gemm_fn(const Mat& a, const Mat& b, float* out, int batch, int bm, int bn, int k, int bk) { \
    conv_winograd_shared::tile_gemm<V8, V4>(a, b, out, batch, bm, bn, k, bk);                      \
  }                                                                                                \
  MIRAVA_VEXA_CONV_WINOGRAD_DEFINE_KIND(Kind23, tiles_fn, pack_fn, gemm_fn,                        \
                                        weights23_fn, input23_fn, output23_fn, forward23_fn)       \
  MIRAVA_VEXA_CONV_WINOGRAD_DEFINE_KIND(Kind43, tiles_fn, pack_fn, gemm_fn,                        \
                                        weights43_fn, input43_fn, output43_fn, forward43_fn)       \
  MIRAVA_VEXA_CONV_WINOGRAD_DEFINE_KIND(Kind63, tiles_fn, pack_fn, gemm_fn,                        \
                                        weights63_fn, input63_fn, output63_fn, forward63_fn)

#define MIRAVA_VEXA_CONV_WINOGRAD_DEFINE_KIND(Kind, tiles_fn, pack_fn, gemm_fn,                    \
                                              weights_fn, input_fn, output_fn, forward_fn)         \
  int weights_fn(const Mat& weight_data, Mat& out, int K, int M, int nthreads) {                   \
    return conv_winograd_shared::transform_weights<conv_winograd_shared::Kind, V4>(                \
        weight_data, out, K, M, nthreads, tiles_fn);                                               \
  }                                                                                                \
  void input_fn(const Mat& padded, Mat& scratch, int j, int bn, int k, int bk) {                   \
    conv_winograd_shared::input_tiles<conv_winograd_shared::Kind, V8, V4>(padded, scratch, j,      \
                                                                          bn, k, bk);              \
  }                                                                                                \
  void output_fn(const float* top_tile, Mat& top, const Mat& bias_data, int i, int bm, int j,      \
                 int bn) {                                                                         \
    conv_winograd_shared::output_tiles<conv_winograd_shared::Kind, V8, V4>(                        \
        top_tile, top, bias_data, i, bm, j, bn);                                                   \
  }                                                                                                \
  int forward_fn(const Mat& padded, Mat& top, const Mat& weights, const Mat& bias_data,            \
                 int nthreads, const NetOptions& opt) {                                            \
    const conv_winograd_shared::WgsStages stages = {tiles_fn, input_fn, pack_fn, gemm_fn,          \
                                                    output_fn};                                    \
    return conv_winograd_shared::forward<conv_winograd_shared::Kind, V8>(                          \
        padded, top, weights, bias_data, nthreads, opt, stages);                                   \
  }
// clang-format on

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_SHARED_H_
