// The InnerProduct kernels of the FMA and AVX classes, written once over a
// level's lane types: L is a struct of the ISA file's namespace with
//   using V8 = <8-lane type>; using V4 = <4-lane type>;
// so that every instantiation carries that namespace (simd.h). The fused
// level multiplies and adds in one rounding, the unfused one rounds the
// product first; otherwise the steps, their order and the results' layout
// are the same, but for the unfused level's fp32 single-row steps (one
// output of a vector, the 1 x 4 and 1 x 1 tiles of a batch), which add
// four products at a time (kFourProductSteps).
//
// L also names the class whose vector activations the kernels apply
// (using Layer = InnerProduct_fma or InnerProduct_avx).
//
// Weights are fp32 (`float`) or IEEE halves (`uint16_t`, widened exactly
// just before use; instantiate those only in code built with F16C), grouped
// by P outputs as InnerProduct_x86 prepares them: element (g, i) holds
// outputs gP..gP+P-1 of input i; P = 1 is plain rows of K weights.
//
//   inner_product_kernels::innerproduct_gemv_fp32<L>(x, top, packed_weights, bias, act, P);
//   inner_product_kernels::gemm<L>(bottom, top, weights, P, bias, act);
//   inner_product_kernels::gemm_half<L>(bottom, top, halves, P, bias, act, widened);
//   inner_product_kernels::int8_rows<L>(x, rows, packed4, ...);
//   inner_product_kernels::forward<L>(layer, gemm_fp32, bottom, top, opt);
//
// Kernels allocate nothing and report nothing; the callers check shapes.
// Any thread; they only read their inputs and write their output.
// Include only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_INNER_PRODUCT_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_INNER_PRODUCT_KERNELS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/ip_math.h"
#include "nn_runtime/layer/x86/internal/packing_kernels.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace inner_product_kernels {

// The fused activation of a layer.
template <typename L>
struct Activation {
  int type;
  const Mat* args;

  Activation(int activation_type, const Mat& activation_args)
      : type(activation_type), args(&activation_args) {}

  bool vector_form() const { return type >= kActivationReLU && type <= kActivationHardSwish; }
  float scalar(float v) const { return apply_activation_scalar(v, type, *args); }
};

// The vector forms of the fused activation over V's lanes of x, in place,
// for the classes' apply_activation_vec8 and apply_activation_vec4: sigmoid
// and mish from ip_math's sigmoid_vec, exp_vec, log_vec and tanh_vec, all
// by the layer steps of the shared vector math (vector_math::LayerSteps), whose
// ReLU, ReLU with slope, clip, sigmoid, mish and hard-swish take these
// forms' steps in their order, fused at the fused level (the exponential's
// ln 2 in two parts, its + 1 and that of sigmoid and mish folded into the
// scaling, the Newton step as fma(-t, e0, e0)), each product and sum
// rounded apart at the other. The parameters are the first two floats of
// `activation_params` (0 where it has fewer), each in every lane. Other
// types leave x.
template <typename V>
inline void activation_vec(float* x, int activation_type, const Mat& activation_params) {
  if (activation_type < kActivationReLU || activation_type > kActivationHardSwish)
    return;
  const float* p = static_cast<const float*>(activation_params.data);
  const size_t count = p ? activation_params.total() : 0;
  const typename V::Vec p0 = V::Set1(count > 0 ? p[0] : 0.f);
  const typename V::Vec p1 = V::Set1(count > 1 ? p[1] : 0.f);
  V::Store(x, vector_math::apply_activation_forms<V, ip_math::Forms>(V::Load(x), activation_type,
                                                                     p0, p1));
}

// The vector activation over `count` floats (a multiple of V's lanes) in
// place, 8 or 4 at a time through the class's apply_activation_vec8 or
// apply_activation_vec4 (L::Layer).
template <typename L, typename V>
__attribute__((noinline)) void activate(const Activation<L>& act, float* p, int count) {
  if (!act.vector_form())
    return;
  for (int i = 0; i < count; i += V::kLanes) {
    if constexpr (V::kLanes == 8)
      L::Layer::apply_activation_vec8(p + i, act.type, *act.args);
    else
      L::Layer::apply_activation_vec4(p + i, act.type, *act.args);
  }
}

// Eight or four weights as floats: loaded, or halves widened.
template <typename L>
inline __m256 load8(const float* w) {
  return _mm256_loadu_ps(w);
}
template <typename L>
inline __m256 load8(const uint16_t* w) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
template <typename L>
inline __m128 load4(const float* w) {
  return _mm_loadu_ps(w);
}
template <typename L>
inline __m128 load4(const uint16_t* w) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}
template <typename L>
inline float load1(const float* w) {
  return *w;
}
template <typename L>
inline float load1(const uint16_t* w) {
  return _cvtsh_ss(*w);
}

// N rows of K weights as halves grouped by P (16, 8 or 4): element (g, i)
// holds outputs gP..gP+P-1 of input i. Every weight goes through the
// processor's conversion toward zero, whatever its place in a block.
template <typename L>
void pack_half_truncated(const float* W, uint16_t* packed, int N, int K, int P) {
  alignas(32) float lanes[16];
  for (int g = 0; g < N / P; g++) {
    const float* rows = W + static_cast<size_t>(g) * P * K;
    for (int i = 0; i < K; i++) {
      for (int k = 0; k < P; k++)
        lanes[k] = rows[static_cast<size_t>(k) * K + i];
      uint16_t* dst = packed + (static_cast<size_t>(g) * K + i) * P;
      if (P == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst),
                         _mm_cvtps_ph(_mm_load_ps(lanes), _MM_FROUND_TO_ZERO));
        continue;
      }
      for (int k = 0; k < P; k += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm256_cvtps_ph(_mm256_load_ps(lanes + k), _MM_FROUND_TO_ZERO));
    }
  }
}

// c + a·b in the level's form.
template <typename L>
inline float mul_add(float a, float b, float c) {
  if constexpr (L::V4::kFused)
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  else
    return a * b + c;
}

// ((l1 + l3) + (l0 + l2)) of c_l = (s8[l] + s8[l + 4]) + s4[l], plus s.
template <typename L>
inline float join_dot(__m256 s8, __m128 s4, float s) {
  const __m128 c =
      _mm_add_ps(_mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1)), s4);
  alignas(16) float l[4];
  _mm_store_ps(l, c);
  return ((l[1] + l[3]) + (l[0] + l[2])) + s;
}

// The unfused level with fp32 weights adds four products (of inputs or of
// 8-input blocks) to an accumulator in one step, as ((acc + p0) + (p1 + p2))
// + p3; the fused level, and half weights at either level, take one product
// per step.
template <typename L, typename T>
constexpr bool kFourProductSteps = !L::V8::kFused && std::is_same_v<T, float>;

// One output's dot product over K inputs (weights w contiguous): blocks of
// 8 (with kFourProductSteps four blocks to a step while 32 inputs remain),
// at most one of 4, then single inputs into the bias.
template <typename L, typename T>
inline float dot(const float* x, const T* w, int K, float start) {
  using V8 = typename L::V8;
  using V4 = typename L::V4;
  __m256 s8 = _mm256_setzero_ps();
  __m128 s4 = _mm_setzero_ps();
  float s = start;
  int i = 0;
  if constexpr (kFourProductSteps<L, T>) {
    for (; i + 31 < K; i += 32) {
      __m256 p[4];
#pragma GCC unroll 4
      for (int b = 0; b < 4; b++)
        p[b] = _mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * b), load8<L>(w + i + 8 * b));
      s8 = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s8, p[0]), _mm256_add_ps(p[1], p[2])), p[3]);
    }
  }
  for (; i + 7 < K; i += 8)
    s8 = V8::MulAdd(_mm256_loadu_ps(x + i), load8<L>(w + i), s8);
  if (i + 3 < K) {
    s4 = V4::MulAdd(_mm_loadu_ps(x + i), load4<L>(w + i), s4);
    i += 4;
  }
  for (; i < K; i++)
    s = mul_add<L>(x[i], load1<L>(w + i), s);
  return join_dot<L>(s8, s4, s);
}

// ---------------------------------------------------------------- one vector

// Weights grouped by 8: eight accumulators, the bias in the first, summed
// A0 + (A1 + (… + (A6 + A7))).
template <typename L, typename T>
void gemv_grouped8(const float* x,
                   const T* wp,
                   const float* bias,
                   int N,
                   int K,
                   const Activation<L>& act,
                   float* out) {
  using V8 = typename L::V8;
  for (int g = 0; g < N / 8; g++) {
    const T* w = wp + static_cast<size_t>(g) * K * 8;
    __m256 a[8];
    a[0] = bias ? _mm256_loadu_ps(bias + 8 * g) : _mm256_setzero_ps();
    for (int j = 1; j < 8; j++)
      a[j] = _mm256_setzero_ps();
    int i = 0;
    for (; i + 7 < K; i += 8) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; j++)
        a[j] = V8::MulAdd(_mm256_set1_ps(x[i + j]), load8<L>(w + 8 * (i + j)), a[j]);
    }
    if (i + 3 < K) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++)
        a[j] = V8::MulAdd(_mm256_set1_ps(x[i + j]), load8<L>(w + 8 * (i + j)), a[j]);
      i += 4;
    }
    for (; i < K; i++)
      a[0] = V8::MulAdd(_mm256_set1_ps(x[i]), load8<L>(w + 8 * i), a[0]);
    __m256 s = _mm256_add_ps(a[6], a[7]);
    for (int j = 5; j >= 0; j--)
      s = _mm256_add_ps(a[j], s);
    _mm256_storeu_ps(out + 8 * g, s);
    activate<L, V8>(act, out + 8 * g, 8);
  }
}

// Weights grouped by 4: four 8-lane accumulators each taking two inputs'
// four weights side by side, and a 4-lane one holding the bias.
template <typename L, typename T>
void gemv_grouped4(const float* x,
                   const T* wp,
                   const float* bias,
                   int N,
                   int K,
                   const Activation<L>& act,
                   float* out) {
  using V8 = typename L::V8;
  using V4 = typename L::V4;
  for (int g = 0; g < N / 4; g++) {
    const T* w = wp + static_cast<size_t>(g) * K * 4;
    __m256 b[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
    __m128 tail = bias ? _mm_loadu_ps(bias + 4 * g) : _mm_setzero_ps();
    auto pair = [&](int at) { return _mm256_set_m128(_mm_set1_ps(x[at + 1]), _mm_set1_ps(x[at])); };
    int i = 0;
    for (; i + 7 < K; i += 8) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++)
        b[j] = V8::MulAdd(pair(i + 2 * j), load8<L>(w + 4 * (i + 2 * j)), b[j]);
    }
    if (i + 3 < K) {
      for (int j = 0; j < 2; j++)
        b[j] = V8::MulAdd(pair(i + 2 * j), load8<L>(w + 4 * (i + 2 * j)), b[j]);
      i += 4;
    }
    for (; i < K; i++)
      tail = V4::MulAdd(_mm_set1_ps(x[i]), load4<L>(w + 4 * i), tail);
    const __m256 s = _mm256_add_ps(b[0], _mm256_add_ps(b[1], _mm256_add_ps(b[2], b[3])));
    const __m128 v =
        _mm_add_ps(_mm256_extractf128_ps(s, 1), _mm_add_ps(tail, _mm256_castps256_ps128(s)));
    _mm_storeu_ps(out + 4 * g, v);
    activate<L, V4>(act, out + 4 * g, 4);
  }
}

// Plain weight rows: blocks of 8 outputs sharing each load of the input,
// then one block of 4, then single outputs (the scalar activation).
template <typename L, typename T>
void gemv_rows(const float* x,
               const T* W,
               const float* bias,
               int N,
               int K,
               const Activation<L>& act,
               float* out) {
  using V8 = typename L::V8;
  using V4 = typename L::V4;
  auto row = [&](int q) { return W + static_cast<size_t>(q) * K; };
  int q = 0;
  for (; q + 7 < N; q += 8) {
    __m256 c[8];
    for (int r = 0; r < 8; r++)
      c[r] = _mm256_setzero_ps();
    __m256 tail = bias ? _mm256_loadu_ps(bias + q) : _mm256_setzero_ps();
    int i = 0;
    for (; i + 7 < K; i += 8) {
      const __m256 xv = _mm256_loadu_ps(x + i);
#pragma GCC unroll 8
      for (int r = 0; r < 8; r++)
        c[r] = V8::MulAdd(xv, load8<L>(row(q + r) + i), c[r]);
    }
    // No block of 4 here: the rest go singly, the 8 rows' weights gathered.
    for (; i < K; i++) {
      // Built in registers: eight scalar stores read back as one vector
      // would stall on store forwarding at every input.
      const __m256 wi = _mm256_setr_ps(load1<L>(row(q) + i), load1<L>(row(q + 1) + i),
                                       load1<L>(row(q + 2) + i), load1<L>(row(q + 3) + i),
                                       load1<L>(row(q + 4) + i), load1<L>(row(q + 5) + i),
                                       load1<L>(row(q + 6) + i), load1<L>(row(q + 7) + i));
      tail = V8::MulAdd(_mm256_set1_ps(x[i]), wi, tail);
    }
    // Per row k: L = (c0 + c1) + (c2 + c3) and H = (c4 + c5) + (c6 + c7)
    // of its lanes, two horizontal adds giving [L of rows 0-3 | H of rows
    // 0-3] and the same for rows 4-7; rows 0-3 take L + (t + H), rows 4-7
    // H + (t + L).
    const __m256 h03 = _mm256_hadd_ps(_mm256_hadd_ps(c[0], c[1]), _mm256_hadd_ps(c[2], c[3]));
    const __m256 h47 = _mm256_hadd_ps(_mm256_hadd_ps(c[4], c[5]), _mm256_hadd_ps(c[6], c[7]));
    const __m256 inner = _mm256_permute2f128_ps(h03, h47, 0x21);
    const __m256 outer = _mm256_blend_ps(h03, h47, 0xF0);
    _mm256_storeu_ps(out + q, _mm256_add_ps(outer, _mm256_add_ps(tail, inner)));
    activate<L, V8>(act, out + q, 8);
  }
  if (N - q >= 4) {
    __m256 c[4];
    __m128 d[4];
    for (int r = 0; r < 4; r++) {
      c[r] = _mm256_setzero_ps();
      d[r] = _mm_setzero_ps();
    }
    __m128 tail = bias ? _mm_loadu_ps(bias + q) : _mm_setzero_ps();
    int i = 0;
    for (; i + 7 < K; i += 8) {
      const __m256 xv = _mm256_loadu_ps(x + i);
#pragma GCC unroll 4
      for (int r = 0; r < 4; r++)
        c[r] = V8::MulAdd(xv, load8<L>(row(q + r) + i), c[r]);
    }
    if (i + 3 < K) {
      const __m128 xv = _mm_loadu_ps(x + i);
      for (int r = 0; r < 4; r++)
        d[r] = V4::MulAdd(xv, load4<L>(row(q + r) + i), d[r]);
      i += 4;
    }
    for (; i < K; i++) {
      const __m128 wi = _mm_setr_ps(load1<L>(row(q) + i), load1<L>(row(q + 1) + i),
                                    load1<L>(row(q + 2) + i), load1<L>(row(q + 3) + i));
      tail = V4::MulAdd(_mm_set1_ps(x[i]), wi, tail);
    }
    // Per row: L and H of its 8-lane sums as above, dl and dh the lane
    // pairs (0 + 1) and (2 + 3) of its 4-lane ones; (t + dh) + ((dl + H) + L).
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(c[0], c[1]), _mm256_hadd_ps(c[2], c[3]));
    const __m128 d01 = _mm_hadd_ps(d[0], d[1]);
    const __m128 d23 = _mm_hadd_ps(d[2], d[3]);
    const __m128 dl = _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 dh = _mm_shuffle_ps(d01, d23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 low = _mm256_castps256_ps128(h);
    const __m128 high = _mm256_extractf128_ps(h, 1);
    _mm_storeu_ps(out + q, _mm_add_ps(_mm_add_ps(tail, dh), _mm_add_ps(_mm_add_ps(dl, high), low)));
    activate<L, V4>(act, out + q, 4);
    q += 4;
  }
  for (; q < N; q++)
    out[q] = act.scalar(dot<L>(x, row(q), K, bias ? bias[q] : 0.f));
}

// The flattened input x (K = its w × packing floats) against weights
// grouped by P (8, 4 or 1) of T (float or half) into the 1-D top (N = its
// w × packing floats).
template <typename L, typename T>
void gemv(const Mat& x,
          Mat& top,
          const Mat& packed_weights,
          const float* bias,
          int activation_type,
          const Mat& activation_params,
          int P) {
  const Activation<L> act(activation_type, activation_params);
  const float* xs = static_cast<const float*>(x.data);
  const T* wp = static_cast<const T*>(packed_weights.data);
  const int N = top.w * top.packing;
  const int K = x.w * x.packing;
  float* out = static_cast<float*>(top.data);
  if (P == 8)
    gemv_grouped8<L>(xs, wp, bias, N, K, act, out);
  else if (P == 4)
    gemv_grouped4<L>(xs, wp, bias, N, K, act, out);
  else
    gemv_rows<L>(xs, wp, bias, N, K, act, out);
}

// The matrix-vector kernels of the fp32 and the half-weight forwards.
template <typename L>
void innerproduct_gemv_fp32(const Mat& x,
                            Mat& top,
                            const Mat& packed_weights,
                            const float* bias,
                            int activation_type,
                            const Mat& activation_params,
                            int P) {
  gemv<L, float>(x, top, packed_weights, bias, activation_type, activation_params, P);
}

template <typename L>
void innerproduct_gemv_fp16(const Mat& x,
                            Mat& top,
                            const Mat& packed_weights,
                            const float* bias,
                            int activation_type,
                            const Mat& activation_params,
                            int P) {
  gemv<L, uint16_t>(x, top, packed_weights, bias, activation_type, activation_params, P);
}

// ---------------------------------------------------------------- rows
// A 2-D input of packing E (E rows per element: lane l of element k is input
// k of row l) against weights grouped by P; each packed row against each
// output group is one register tile over the whole input.

// E rows by V's lanes of outputs (E = 8 or 4 with P = 8; E = 4 with P = 4):
// one accumulator per row, the outputs in its lanes; the tile is stored
// transposed so that each output element holds its E rows.
template <typename L, typename V, int E, typename T>
void gemm_output_lanes(const float* x,
                       const T* wp,
                       const float* bias,
                       int N,
                       int K,
                       const Activation<L>& act,
                       float* out) {
  using Vec = typename V::Vec;
  constexpr int P = V::kLanes;
  for (int b = 0; b < N / P; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * P;
    const Vec start = bias ? V::Load(bias + P * b) : V::Zero();
    Vec acc[E];
#pragma GCC unroll 8
    for (int r = 0; r < E; r++)
      acc[r] = start;
    for (int i = 0; i < K; i++) {
      Vec wv;
      if constexpr (P == 8)
        wv = load8<L>(w + 8 * static_cast<size_t>(i));
      else
        wv = load4<L>(w + 4 * static_cast<size_t>(i));
      const float* xi = x + static_cast<size_t>(E) * i;
#pragma GCC unroll 8
      for (int r = 0; r < E; r++)
        acc[r] = V::MulAdd(V::Set1(xi[r]), wv, acc[r]);
    }
    alignas(32) float tile[E][P];
    for (int r = 0; r < E; r++)
      V::Store(tile[r], acc[r]);
    activate<L, V>(act, &tile[0][0], E * P);
    float* o = out + static_cast<size_t>(b) * P * E;
    for (int q = 0; q < P; q++)
      for (int r = 0; r < E; r++)
        o[q * E + r] = tile[r][q];
  }
}

// Rows packed by 8 against outputs grouped by 8 at the fused level, up to
// kWideBlocks output blocks at once: each pass takes half of the element's
// rows (4) against the blocks' weights, 12 sums in flight (against 8 with
// one block) in the 16 registers, one input broadcast per three
// multiply-adds. Each sum is still one chain over the inputs in order, from
// its bias, as in gemm_output_lanes.
constexpr int kWideBlocks = 3;

// A run of output blocks goes through every row group (weights outer, rows
// inner), so that all but the first pass read its weights from the level-1
// cache. Past kChunkInputs inputs they would not stay there (3 · 8 · 256
// floats are 24 KiB): the inputs are then taken in chunks, every row group
// of a batch of kChunkRowGroups through one chunk before the next, each
// pass leaving its 12 sums in `partial` (on the stack) for the next chunk
// to take up. A sum stored and reloaded is the same float, so each is still
// the one chain over the inputs in order.
constexpr int kChunkInputs = 256;
constexpr int kChunkRowGroups = 8;

// The sums of one pass between chunks: [block][row].
using PassSums = __m256[kWideBlocks][4];

// `n` inputs for rows 4·half .. 4·half + 3 of one row group against B
// blocks (x: the group's element of the first input; w: block 0's weights
// for it, the next block's w_step further). The sums start from the bias,
// or with `resume` from `partial`; they go back to `partial`, or with
// `finish` into the group's output elements at o.
template <typename L, int B, typename T>
inline void gemm_8x8_pass(const float* x,
                          const T* w,
                          size_t w_step,
                          const float* bias,
                          int n,
                          bool resume,
                          bool finish,
                          int half,
                          PassSums& partial,
                          float* o) {
  using V8 = typename L::V8;
  __m256 acc[B][4];
#pragma GCC unroll 3
  for (int c = 0; c < B; c++) {
    const __m256 start = bias ? _mm256_loadu_ps(bias + 8 * c) : _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++)
      acc[c][r] = resume ? partial[c][r] : start;
  }
  const float* xh = x + 4 * half;
  for (int i = 0; i < n; i++) {
    __m256 wv[B];
#pragma GCC unroll 3
    for (int c = 0; c < B; c++)
      wv[c] = load8<L>(w + c * w_step + static_cast<size_t>(8) * i);
    const float* xi = xh + static_cast<size_t>(8) * i;
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++) {
      const __m256 xv = _mm256_broadcast_ss(xi + r);
#pragma GCC unroll 3
      for (int c = 0; c < B; c++)
        acc[c][r] = V8::MulAdd(xv, wv[c], acc[c][r]);
    }
  }
  if (!finish) {
#pragma GCC unroll 3
    for (int c = 0; c < B; c++)
#pragma GCC unroll 4
      for (int r = 0; r < 4; r++)
        partial[c][r] = acc[c][r];
    return;
  }
  // Rows 4·half .. 4·half + 3 of output q are lane q of the 4 accumulators.
  // Two rounds of shuffles within the 128-bit halves give u[k]: them for
  // output k in its low half and for output k + 4 in its high half, each
  // half stored as it stands (no lane-crossing shuffle).
#pragma GCC unroll 3
  for (int c = 0; c < B; c++) {
    const __m256 t0 = _mm256_unpacklo_ps(acc[c][0], acc[c][1]);
    const __m256 t1 = _mm256_unpackhi_ps(acc[c][0], acc[c][1]);
    const __m256 t2 = _mm256_unpacklo_ps(acc[c][2], acc[c][3]);
    const __m256 t3 = _mm256_unpackhi_ps(acc[c][2], acc[c][3]);
    const __m256 u[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                         _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
    float* oc = o + 64 * c + 4 * half;
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
      _mm_storeu_ps(oc + 8 * k, _mm256_castps256_ps128(u[k]));
      _mm_storeu_ps(oc + 8 * (k + 4), _mm256_extractf128_ps(u[k], 1));
    }
  }
}

// The output blocks taken together when `left` remain: up to kWideBlocks,
// but four left go as two and two (a lone block has too few sums in flight
// to keep the multiply-adds busy).
inline int gemm_8x8_run_blocks(int left) {
  return left == 4 ? 2 : left < kWideBlocks ? left : kWideBlocks;
}

// `groups` row groups (x: the first, x_step floats apart; o: the first's
// first output element of the run, o_step floats apart) against a run of
// `count` output blocks (w: the first block's weights, w_step apart), then
// the activation. With `widened` (half weights only) each chunk's weights
// are widened there once for the batch of row groups.
template <typename L, typename T>
void gemm_8x8_run(const float* x,
                  size_t x_step,
                  int groups,
                  const T* w,
                  size_t w_step,
                  const float* bias,
                  int K,
                  int count,
                  const Activation<L>& act,
                  float* o,
                  size_t o_step,
                  float* widened) {
  const int chunks = (K + kChunkInputs - 1) / kChunkInputs;
  PassSums partial[kChunkRowGroups][2];
  for (int g0 = 0; g0 < groups; g0 += kChunkRowGroups) {
    const int g1 = g0 + kChunkRowGroups < groups ? g0 + kChunkRowGroups : groups;
    for (int chunk = 0; chunk < chunks; chunk++) {
      // Equal chunks, none longer than kChunkInputs.
      const int begin = static_cast<int>(static_cast<int64_t>(K) * chunk / chunks);
      const int end = static_cast<int>(static_cast<int64_t>(K) * (chunk + 1) / chunks);
      const int n = end - begin;
      auto passes = [&](const auto* wc, size_t step) {
        for (int g = g0; g < g1; g++) {
          const float* xg = x + g * x_step + static_cast<size_t>(8) * begin;
          float* og = o + g * o_step;
          for (int half = 0; half < 2; half++) {
            PassSums& p = partial[g - g0][half];
            const bool resume = begin > 0;
            const bool finish = end == K;
            if (count == 3)
              gemm_8x8_pass<L, 3>(xg, wc, step, bias, n, resume, finish, half, p, og);
            else if (count == 2)
              gemm_8x8_pass<L, 2>(xg, wc, step, bias, n, resume, finish, half, p, og);
            else
              gemm_8x8_pass<L, 1>(xg, wc, step, bias, n, resume, finish, half, p, og);
          }
        }
      };
      const T* wb = w + static_cast<size_t>(8) * begin;
      if (!widened) {
        passes(wb, w_step);
        continue;
      }
      // Laid out as the halves, n inputs to a block.
      const size_t step = static_cast<size_t>(8) * n;
      for (int c = 0; c < count; c++)
        for (size_t i = 0; i < step; i += 8)
          _mm256_storeu_ps(widened + c * step + i, load8<L>(wb + c * w_step + i));
      passes(static_cast<const float*>(widened), step);
    }
    for (int g = g0; g < g1; g++)
      activate<L, typename L::V8>(act, o + g * o_step, 64 * count);
  }
}

// Every row group of a batch packed by 8 against weights grouped by 8, run
// of output blocks by run. `widened` (null, or room for kWideBlocks · 8 · K
// floats) is for half weights: widened as they are read, each would be
// widened in both passes of every row group, 16 times over 64 rows, and the
// conversions take the multiply-adds' port. Each sum is the same chain from
// its bias over the inputs in order, on the same floats: the same results.
template <typename L, typename T>
void gemm_8x8_wide(const Mat& bottom,
                   Mat& top,
                   const T* wp,
                   const float* bias,
                   const Activation<L>& act,
                   float* widened) {
  const int K = bottom.w;
  const int N = top.w;
  const int blocks = N / 8;
  const size_t w_step = static_cast<size_t>(K) * 8;
  for (int b = 0, count = 0; b < blocks; b += count) {
    count = gemm_8x8_run_blocks(blocks - b);
    gemm_8x8_run<L>(static_cast<const float*>(bottom.data), w_step, bottom.h, wp + b * w_step,
                    w_step, bias ? bias + 8 * b : nullptr, K, count, act,
                    static_cast<float*>(top.data) + static_cast<size_t>(b) * 64,
                    static_cast<size_t>(N) * 8, widened);
  }
}

// One row by 8 (P = 8) or 4 (P = 4) outputs. With 8: four partial sums,
// input k to sum k mod 4 and the last K mod 4 inputs to the first, joined
// ((s2 + s3) + s1) + s0. With 4: one chain (kFourProductSteps: four
// inputs to a step, the last K mod 4 one by one).
template <typename L, typename T>
void gemm_1x8(const float* x,
              const T* wp,
              const float* bias,
              int N,
              int K,
              const Activation<L>& act,
              float* out) {
  using V8 = typename L::V8;
  for (int b = 0; b < N / 8; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * 8;
    __m256 s0 = bias ? _mm256_loadu_ps(bias + 8 * b) : _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 3 < K; i += 4) {
      s0 = V8::MulAdd(_mm256_set1_ps(x[i]), load8<L>(w + 8 * i), s0);
      s1 = V8::MulAdd(_mm256_set1_ps(x[i + 1]), load8<L>(w + 8 * i + 8), s1);
      s2 = V8::MulAdd(_mm256_set1_ps(x[i + 2]), load8<L>(w + 8 * i + 16), s2);
      s3 = V8::MulAdd(_mm256_set1_ps(x[i + 3]), load8<L>(w + 8 * i + 24), s3);
    }
    for (; i < K; i++)
      s0 = V8::MulAdd(_mm256_set1_ps(x[i]), load8<L>(w + 8 * i), s0);
    _mm256_storeu_ps(out + 8 * b, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s2, s3), s1), s0));
    activate<L, V8>(act, out + 8 * b, 8);
  }
}

template <typename L, typename T>
void gemm_1x4(const float* x,
              const T* wp,
              const float* bias,
              int N,
              int K,
              const Activation<L>& act,
              float* out) {
  using V4 = typename L::V4;
  for (int b = 0; b < N / 4; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * 4;
    __m128 s = bias ? _mm_loadu_ps(bias + 4 * b) : _mm_setzero_ps();
    int i = 0;
    if constexpr (kFourProductSteps<L, T>) {
      for (; i + 3 < K; i += 4) {
        __m128 p[4];
#pragma GCC unroll 4
        for (int m = 0; m < 4; m++)
          p[m] = _mm_mul_ps(_mm_set1_ps(x[i + m]), load4<L>(w + 4 * (i + m)));
        s = _mm_add_ps(_mm_add_ps(_mm_add_ps(s, p[0]), _mm_add_ps(p[1], p[2])), p[3]);
      }
    }
    for (; i < K; i++)
      s = V4::MulAdd(_mm_set1_ps(x[i]), load4<L>(w + 4 * i), s);
    _mm_storeu_ps(out + 4 * b, s);
    activate<L, V4>(act, out + 4 * b, 4);
  }
}

// 8 rows by 4 outputs: one accumulator per output holding the 8 rows; no
// transpose.
template <typename L, typename T>
void gemm_8x4(const float* x,
              const T* wp,
              const float* bias,
              int N,
              int K,
              const Activation<L>& act,
              float* out) {
  using V8 = typename L::V8;
  for (int b = 0; b < N / 4; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * 4;
    __m256 acc[4];
    for (int q = 0; q < 4; q++)
      acc[q] = _mm256_set1_ps(bias ? bias[4 * b + q] : 0.f);
    for (int i = 0; i < K; i++) {
      const __m256 xv = _mm256_loadu_ps(x + 8 * static_cast<size_t>(i));
      alignas(16) float wf[4];
      _mm_store_ps(wf, load4<L>(w + 4 * i));
#pragma GCC unroll 4
      for (int q = 0; q < 4; q++)
        acc[q] = V8::MulAdd(xv, _mm256_set1_ps(wf[q]), acc[q]);
    }
    float* o = out + static_cast<size_t>(4 * b) * 8;
    for (int q = 0; q < 4; q++)
      _mm256_storeu_ps(o + 8 * q, acc[q]);
    activate<L, V8>(act, o, 32);
  }
}

// E rows (8 or 4, V's lanes) by one output, for every output: four partial
// sums of E lanes, input k to sum k mod 4 and the last K mod 4 inputs to the
// first; joined ((s2 + s3) + s1) + s0 at 8 rows, ((s1 + s2) + s3) + s0 at 4.
// Two outputs run side by side, sharing each load of the input, so that
// eight sums are in flight.
template <typename L, typename V, int kOutputs, typename T>
inline void gemm_rows_plain_block(const float* x,
                                  const T* W,
                                  const float* bias,
                                  int o,
                                  int K,
                                  const Activation<L>& act,
                                  float* out) {
  using Vec = typename V::Vec;
  constexpr int E = V::kLanes;
  const T* w[kOutputs];
  Vec s0[kOutputs], s1[kOutputs], s2[kOutputs], s3[kOutputs];
#pragma GCC unroll 3
  for (int u = 0; u < kOutputs; u++) {
    w[u] = W + static_cast<size_t>(o + u) * K;
    s0[u] = V::Set1(bias ? bias[o + u] : 0.f);
    s1[u] = s2[u] = s3[u] = V::Zero();
  }
  int i = 0;
  for (; i + 3 < K; i += 4) {
    const float* xi = x + static_cast<size_t>(E) * i;
#pragma GCC unroll 3
    for (int u = 0; u < kOutputs; u++) {
      // fp32 weights are broadcast from memory; halves widened four at a
      // time first.
      alignas(16) float wf[4];
      const float* wu;
      if constexpr (std::is_same_v<T, float>) {
        wu = w[u] + i;
      } else {
        _mm_store_ps(wf, load4<L>(w[u] + i));
        wu = wf;
      }
      s0[u] = V::MulAdd(V::Load(xi), V::Set1(wu[0]), s0[u]);
      s1[u] = V::MulAdd(V::Load(xi + E), V::Set1(wu[1]), s1[u]);
      s2[u] = V::MulAdd(V::Load(xi + 2 * E), V::Set1(wu[2]), s2[u]);
      s3[u] = V::MulAdd(V::Load(xi + 3 * E), V::Set1(wu[3]), s3[u]);
    }
  }
  for (; i < K; i++) {
    const Vec xv = V::Load(x + static_cast<size_t>(E) * i);
#pragma GCC unroll 3
    for (int u = 0; u < kOutputs; u++)
      s0[u] = V::MulAdd(xv, V::Set1(load1<L>(w[u] + i)), s0[u]);
  }
#pragma GCC unroll 3
  for (int u = 0; u < kOutputs; u++) {
    const Vec v = E == 8 ? V::Add(V::Add(V::Add(s2[u], s3[u]), s1[u]), s0[u])
                         : V::Add(V::Add(V::Add(s1[u], s2[u]), s3[u]), s0[u]);
    V::Store(out + static_cast<size_t>(o + u) * E, v);
  }
  activate<L, V>(act, out + static_cast<size_t>(o) * E, kOutputs * E);
}

template <typename L, typename V, typename T>
void gemm_rows_plain(const float* x,
                     const T* W,
                     const float* bias,
                     int N,
                     int K,
                     const Activation<L>& act,
                     float* out) {
  int o = 0;
  for (; o + 2 < N; o += 3)
    gemm_rows_plain_block<L, V, 3>(x, W, bias, o, K, act, out);
  if (o + 1 < N)
    gemm_rows_plain_block<L, V, 2>(x, W, bias, o, K, act, out);
  else if (o < N)
    gemm_rows_plain_block<L, V, 1>(x, W, bias, o, K, act, out);
}

// Every packed row of `bottom` (packing 1, 4 or 8) into the same packed row
// of `top` (width N, the same packing), weights grouped by P (8, 4 or 1).
template <typename L, typename T>
void gemm(const Mat& bottom,
          Mat& top,
          const T* wp,
          int P,
          const float* bias,
          int activation_type,
          const Mat& activation_args) {
  using V8 = typename L::V8;
  using V4 = typename L::V4;
  const Activation<L> act(activation_type, activation_args);
  const int E = bottom.packing;
  const int K = bottom.w;
  const int N = top.w;
  // The unfused level's separate product would need a 17th register.
  if constexpr (V8::kFused) {
    if (E == 8 && P == 8) {
      gemm_8x8_wide<L>(bottom, top, wp, bias, act, nullptr);
      return;
    }
  }
  for (int j = 0; j < bottom.h; j++) {
    const float* x = static_cast<const float*>(bottom.data) + static_cast<size_t>(j) * K * E;
    float* out = static_cast<float*>(top.data) + static_cast<size_t>(j) * N * E;
    switch (E * 16 + P) {
      case 8 * 16 + 8:
        gemm_output_lanes<L, V8, 8>(x, wp, bias, N, K, act, out);
        break;
      case 1 * 16 + 8:
        gemm_1x8<L>(x, wp, bias, N, K, act, out);
        break;
      case 4 * 16 + 8:
        gemm_output_lanes<L, V8, 4>(x, wp, bias, N, K, act, out);
        break;
      case 8 * 16 + 1:
        gemm_rows_plain<L, V8>(x, wp, bias, N, K, act, out);
        break;
      case 8 * 16 + 4:
        gemm_8x4<L>(x, wp, bias, N, K, act, out);
        break;
      case 4 * 16 + 4:
        gemm_output_lanes<L, V4, 4>(x, wp, bias, N, K, act, out);
        break;
      case 1 * 16 + 4:
        gemm_1x4<L>(x, wp, bias, N, K, act, out);
        break;
      case 4 * 16 + 1:
        gemm_rows_plain<L, V4>(x, wp, bias, N, K, act, out);
        break;
      default:
        for (int o = 0; o < N; o++)
          out[o] = act.scalar(dot<L>(x, wp + static_cast<size_t>(o) * K, K, bias ? bias[o] : 0.f));
        break;
    }
  }
}

// gemm over half weights. `widened` (null, or room for
// InnerProduct_x86::kHalfWidenedOutputs · K floats) lets the fused level
// widen each run of output blocks once for a batch packed by 8 against
// weights grouped by 8 (gemm_8x8_wide).
template <typename L>
void gemm_half(const Mat& bottom,
               Mat& top,
               const uint16_t* wp,
               int P,
               const float* bias,
               int activation_type,
               const Mat& activation_args,
               float* widened) {
  static_assert(InnerProduct_x86::kHalfWidenedOutputs == kWideBlocks * 8,
                "the caller's room for widened weights is one run of output blocks");
  if constexpr (L::V8::kFused) {
    if (widened && bottom.packing == 8 && P == 8) {
      gemm_8x8_wide<L>(bottom, top, wp, bias, Activation<L>(activation_type, activation_args),
                       widened);
      return;
    }
  }
  gemm<L>(bottom, top, wp, P, bias, activation_type, activation_args);
}

// ---------------------------------------------------------------- int8
// Exact int32 sums: the inputs come widened to int16 (rows of an even
// stride, a zero after an odd K), the weights are widened as they are read,
// and products are summed in pairs into 32-bit lanes (at most 2·128·128 in
// magnitude, so nothing saturates and the order of the sums does not
// matter).

template <typename L>
inline __m128i int8_widen(const int8_t* p) {
  return _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The int16 pair x[k], x[k + 1] in every 32-bit lane.
template <typename L>
inline __m128i int8_pair(const int16_t* x) {
  return _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float*>(x)));
}

// sum over K of x[i] · w[i], x widened.
template <typename L>
inline int32_t int8_dot(const int16_t* x, const int8_t* w, int K) {
  __m128i s0 = _mm_setzero_si128();
  __m128i s1 = _mm_setzero_si128();
  int i = 0;
  for (; i + 15 < K; i += 16) {
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                          int8_widen<L>(w + i)));
    s1 = _mm_add_epi32(s1,
                       _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8)),
                                      int8_widen<L>(w + i + 8)));
  }
  for (; i + 7 < K; i += 8)
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                          int8_widen<L>(w + i)));
  __m128i s = _mm_add_epi32(s0, s1);
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t total = _mm_cvtsi128_si32(s);
  for (; i < K; i++)
    total += static_cast<int32_t>(x[i]) * w[i];
  return total;
}

// int8_dot of four rows (`stride` apart) against one weight row, each
// widened weight load serving the four.
template <typename L>
inline void int8_dot4(const int16_t* x, size_t stride, const int8_t* w, int K, int32_t sums[4]) {
  __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                  _mm_setzero_si128()};
  int i = 0;
  if constexpr (L::kAvx2) {
    __m256i t[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
    for (; i + 15 < K; i += 16) {
      const __m256i wv =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
#pragma GCC unroll 4
      for (int r = 0; r < 4; r++)
        t[r] = _mm256_add_epi32(
            t[r],
            _mm256_madd_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + r * stride + i)), wv));
    }
    for (int r = 0; r < 4; r++)
      s[r] = _mm_add_epi32(_mm256_castsi256_si128(t[r]), _mm256_extracti128_si256(t[r], 1));
  }
  for (; i + 7 < K; i += 8) {
    const __m128i wv = int8_widen<L>(w + i);
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++)
      s[r] = _mm_add_epi32(
          s[r], _mm_madd_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + r * stride + i)), wv));
  }
  for (int r = 0; r < 4; r++) {
    __m128i t = _mm_add_epi32(s[r], _mm_shuffle_epi32(s[r], _MM_SHUFFLE(1, 0, 3, 2)));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    int32_t total = _mm_cvtsi128_si32(t);
    for (int k = i; k < K; k++)
      total += static_cast<int32_t>(x[r * stride + k]) * w[k];
    sums[r] = total;
  }
}

// The 8-output kernels' last steps, four lanes at a time: float(sum) times
// the factor, the bias added (fused at the fused level), the vector
// activation.
template <typename L>
inline void int8_finish8(const __m128i sums[2],
                         const float* factors,
                         const float* bias,
                         const Activation<L>& act,
                         float* out) {
  using V4 = typename L::V4;
  for (int h = 0; h < 2; h++) {
    const __m128 v = _mm_cvtepi32_ps(sums[h]);
    const __m128 f = _mm_loadu_ps(factors + 4 * h);
    _mm_storeu_ps(out + 4 * h,
                  bias ? V4::MulAdd(v, f, _mm_loadu_ps(bias + 4 * h)) : _mm_mul_ps(v, f));
  }
  activate<L, V4>(act, out, 8);
}

// The one-output kernels' last steps: multiply, add the bias, the scalar
// activation.
template <typename L>
inline float int8_finish1(int32_t sum, float factor, const float* bias, const Activation<L>& act) {
  float v = static_cast<float>(sum) * factor;
  if (bias)
    v += *bias;
  return act.scalar(v);
}

// R widened rows (`stride` apart) against the 8 weights of each input of one
// output group: sums[r][0] outputs 0..3, sums[r][1] outputs 4..7. Inputs go
// in pairs: the two inputs' bytes interleaved output by output, widened, and
// multiplied with the pair of input values in every lane.
template <typename L, int R>
inline void int8_sums8(const int16_t* x,
                       size_t stride,
                       const int8_t* w,
                       int K,
                       __m128i (*sums)[2]) {
  if constexpr (L::kAvx2) {
    // One 256-bit multiply per pair of inputs covers the 8 outputs.
    __m256i acc[R];
    for (int r = 0; r < R; r++)
      acc[r] = _mm256_setzero_si256();
    for (int i = 0; i < K; i += 2) {
      const __m128i first =
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * static_cast<size_t>(i)));
      const __m128i second = i + 1 < K ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                             w + 8 * static_cast<size_t>(i) + 8))
                                       : _mm_setzero_si128();
      const __m256i wv = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(first, second));
#pragma GCC unroll 8
      for (int r = 0; r < R; r++) {
        const __m256i pair = _mm256_castps_si256(
            _mm256_broadcast_ss(reinterpret_cast<const float*>(x + r * stride + i)));
        acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(wv, pair));
      }
    }
    for (int r = 0; r < R; r++) {
      sums[r][0] = _mm256_castsi256_si128(acc[r]);
      sums[r][1] = _mm256_extracti128_si256(acc[r], 1);
    }
    return;
  }
  for (int r = 0; r < R; r++)
    sums[r][0] = sums[r][1] = _mm_setzero_si128();
  for (int i = 0; i < K; i += 2) {
    const __m128i first =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * static_cast<size_t>(i)));
    const __m128i second =
        i + 1 < K
            ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * static_cast<size_t>(i) + 8))
            : _mm_setzero_si128();
    const __m128i both = _mm_unpacklo_epi8(first, second);
    const __m128i low = _mm_cvtepi8_epi16(both);
    const __m128i high = _mm_cvtepi8_epi16(_mm_srli_si128(both, 8));
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      const __m128i pair = int8_pair<L>(x + r * stride + i);
      sums[r][0] = _mm_add_epi32(sums[r][0], _mm_madd_epi16(low, pair));
      sums[r][1] = _mm_add_epi32(sums[r][1], _mm_madd_epi16(high, pair));
    }
  }
}

// `rows` widened rows of K values (`stride` apart, stride even and the value
// after an odd K zero) into `out`: with `packed4` (rows a multiple of 4)
// element (o, r / 4) holds output o of rows r..r+3, else rows of N floats.
// Weights grouped by 8 (`packed8`: the 8-output kernels) or plain rows (the
// one-output kernels).
template <typename L>
void int8_rows(const int16_t* x,
               size_t stride,
               int rows,
               bool packed4,
               const int8_t* wp,
               bool packed8,
               const float* factors,
               const float* bias,
               int N,
               int K,
               int activation_type,
               const Mat& activation_args,
               float* out) {
  const Activation<L> act(activation_type, activation_args);
  auto at = [&](int r, int o) -> float& {
    return packed4 ? out[(static_cast<size_t>(r / 4) * N + o) * 4 + r % 4]
                   : out[static_cast<size_t>(r) * N + o];
  };
  if (packed8) {
    for (int r0 = 0; r0 < rows;) {
      // Rows packed by 4 are taken 4 (with AVX2 8) to a pass of the weights.
      const int R = !packed4 ? 1 : L::kAvx2 && r0 + 8 <= rows ? 8 : 4;
      const int16_t* xr = x + static_cast<size_t>(r0) * stride;
      for (int g = 0; g < N / 8; g++) {
        const int8_t* w = wp + static_cast<size_t>(g) * K * 8;
        const float* b = bias ? bias + 8 * g : nullptr;
        __m128i sums[8][2];
        if constexpr (L::kAvx2) {
          if (R == 8)
            int8_sums8<L, 8>(xr, stride, w, K, sums);
        }
        if (R == 4)
          int8_sums8<L, 4>(xr, stride, w, K, sums);
        else if (R == 1)
          int8_sums8<L, 1>(xr, stride, w, K, sums);
        for (int r = 0; r < R; r++) {
          alignas(16) float v[8];
          int8_finish8<L>(sums[r], factors + 8 * g, b, act, v);
          for (int t = 0; t < 8; t++)
            at(r0 + r, 8 * g + t) = v[t];
        }
      }
      r0 += R;
    }
    return;
  }
  int r = 0;
  for (; r + 3 < rows; r += 4) {
    for (int o = 0; o < N; o++) {
      int32_t sums[4];
      int8_dot4<L>(x + static_cast<size_t>(r) * stride, stride, wp + static_cast<size_t>(o) * K, K,
                   sums);
      for (int t = 0; t < 4; t++)
        at(r + t, o) = int8_finish1<L>(sums[t], factors[o], bias ? bias + o : nullptr, act);
    }
  }
  for (; r < rows; r++)
    for (int o = 0; o < N; o++)
      at(r, o) = int8_finish1<L>(
          int8_dot<L>(x + static_cast<size_t>(r) * stride, wp + static_cast<size_t>(o) * K, K),
          factors[o], bias ? bias + o : nullptr, act);
}

// ---------------------------------------------------------------- forward

// A level's innerproduct_gemm_fp32 (innerproduct_gemm_fp32_fma or
// innerproduct_gemm_fp32_avx): a 2-D input of K columns into `top`, made
// with its rows and packing, against fp32 weights grouped by P.
using GemmFp32 = void (*)(const Mat& bottom,
                          Mat& top,
                          const Mat& packed_weights,
                          const float* bias,
                          int activation_type,
                          const Mat& activation_params,
                          int P);

// The forward of the FMA and AVX classes (L::Layer), by the preparation
// create_pipeline made: the class's forward_int8 or forward_fp16, else its
// level's `gemm_fp32` for a batch of rows of K columns and
// innerproduct_gemv_fp32 for any other input, flattened.
template <typename L>
int forward(const typename L::Layer& layer,
            GemmFp32 gemm_fp32,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt) {
  if (layer.check_forward_by8(bottom_blob) != 0)
    return -1;
  if (layer.prepared_storage == InnerProduct_x86::Storage::kInt8)
    return layer.forward_int8(bottom_blob, top_blob, opt);
  if (layer.prepared_storage == InnerProduct_x86::Storage::kFp16)
    return layer.forward_fp16(bottom_blob, top_blob, opt);
  const float* bias = layer.has_bias ? static_cast<const float*>(layer.bias_data.data) : nullptr;
  return layer.forward_float_by8(
      bottom_blob, top_blob, opt,
      [&](const Mat& bottom, Mat& top) {
        gemm_fp32(bottom, top, layer.packed_weights, bias, layer.activation_type,
                  layer.activation_args, layer.prepared_packing);
        return 0;
      },
      [&](const Mat& x, Mat& top) {
        innerproduct_gemv_fp32<L>(x, top, layer.packed_weights, bias, layer.activation_type,
                                  layer.activation_args, layer.prepared_packing);
        return 0;
      });
}

}  // namespace inner_product_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_INNER_PRODUCT_KERNELS_H_
