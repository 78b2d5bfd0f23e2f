// The weight layouts of Convolution_avx512: the float direct kernels'
// (internal/convolution_packed_avx512.h) and the int8 algorithms'
// (internal/convolution_int8_avx512.h). They only move and sum weights once
// at load, so they are compiled at the baseline level: their layouts can be
// checked on any processor, not only where the kernels that read them run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_avx512_blocks.h"
#include "nn_runtime/layer/x86/internal/convolution_direct_shared.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_avx512.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/worker_scratch.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// The instantiation tag of the per-packing layout shared with the FMA and
// AVX classes (internal/convolution_direct_shared.h): a type of this file,
// so that its copy is this object's own, compiled at the baseline level.
struct LayoutTag {};

struct LayoutBlock {
  int start;
  int size;
};

// One tile of `rows` × `columns` values in the pair-interleaved order: rows
// cut by the block cut; per block of R rows from r0, for each column pair
// each row's two values, then, for an odd column count, each row's last
// value. `value(r, q)`.
template <typename T, typename Value>
void layout_pair_interleaved(T* to, int rows, int columns, const Value& value) {
  for (int r0 = 0; r0 < rows;) {
    const int R = avx512_next_block(rows - r0);
    int q = 0;
    for (; q + 1 < columns; q += 2)
      for (int r = r0; r < r0 + R; r++) {
        *to++ = value(r, q);
        *to++ = value(r, q + 1);
      }
    if (q < columns)
      for (int r = r0; r < r0 + R; r++)
        *to++ = value(r, q);
    r0 += R;
  }
}

// The order of the weights of one record (block of B output channels from
// o, step of S input channels from q, kernel point t); `weight(o, c, t)`.
template <typename Weight>
void layout_int8_record(int8_t* to, int B, int S, int o, int q, int t, const Weight& weight) {
  if (B >= 4) {
    if (S == 1) {
      for (int b = 0; b < B; b++)
        to[b] = weight(o + b, q, t);
      return;
    }
    for (int g = 0; g < S / 2; g++)
      for (int b = 0; b < B; b++)
        for (int e = 0; e < 2; e++)
          to[g * 2 * B + 2 * b + e] = weight(o + b, q + 2 * g + e, t);
    return;
  }
  if (B == 2) {
    for (int b = 0; b < 2; b++)
      for (int s = 0; s < S; s++)
        to[S == 2 ? 2 * s + b : b * S + s] = weight(o + b, q + s, t);
    return;
  }
  for (int s = 0; s < S; s++)
    to[s] = weight(o, q + s, t);
}

// The kernel transforms G (n × 3): F(4,3) 24 times the rational rows but the
// last, which is 6 times (0, 0, 1); F(2,3) twice the rational ones.
constexpr int kG43[6][3] = {{6, 0, 0}, {-4, -4, -4}, {-4, 4, -4}, {1, 2, 4}, {1, -2, 4}, {0, 0, 6}};
constexpr int kG23[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};

template <int n>
void layout_winograd_int8_weights(const Mat& weight_data, Mat& weights, int M, int C, int threads) {
  constexpr int B = n * n;
  const int(*G)[3] = nullptr;
  if constexpr (n == 6)
    G = kG43;
  else
    G = kG23;
  int tile_m = 0, tile_n = 0, tile_k = 0;
  conv_choose_tiles_avx512(M, 0, C, &tile_m, &tile_n, &tile_k, threads);
  const int nn_M = avx512_ceil_div(M, tile_m);
  const int nn_K = avx512_ceil_div(C, tile_k);
  // int16 values in both kinds; F(4,3)'s layout and scratch have 4-byte
  // elements, the values filling the first half of each row. The kernel
  // scratch has one channel per thread (at least one), made first.
  constexpr size_t E = n == 6 ? 4u : 2u;
  Mat scratch;
  scratch.create(B * tile_m * tile_k, 1, isa_max(threads, 1), E, nullptr);
  weights.create(tile_m * tile_k, B, nn_K, nn_M, E, 1, nullptr);
  if (weights.empty() || scratch.empty()) {
    weights.release();
    return;
  }
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  for (int ppi = 0; ppi < nn_M; ppi++) {
    const int i = ppi * tile_m;
    const int max_ii = isa_min(M - i, tile_m);
    // The channel of the output-channel tile's thread index.
    int16_t* U = static_cast<int16_t*>(worker_channel(scratch, ReturnZero()).data);
    for (int k = 0; k < C; k += tile_k) {
      const int max_kk = isa_min(C - k, tile_k);
      for (int ii = 0; ii < max_ii; ii++)
        for (int kk = 0; kk < max_kk; kk++) {
          const int8_t* g = w + (static_cast<size_t>(i + ii) * C + k + kk) * 9;
          int16_t* to = U + (static_cast<size_t>(ii) * max_kk + kk) * B;
          for (int u = 0; u < n; u++)
            for (int v = 0; v < n; v++) {
              int sum = 0;
              for (int y = 0; y < 3; y++)
                for (int x = 0; x < 3; x++)
                  sum += G[v][y] * g[3 * y + x] * G[u][x];
              to[n * u + v] = static_cast<int16_t>(sum);
            }
        }
      Mat view = avx512_tile_view(weights, ppi, k / tile_k);
      winograd_pack_kernel_tile_int8(U, view, B, max_ii, max_kk);
    }
  }
}

}  // namespace

void transform_weights_per_packing(const Mat& weight_data,
                                   Mat& weight_data_packed,
                                   int Cin,
                                   int Cout,
                                   int kernel_w,
                                   int kernel_h,
                                   int Pi,
                                   int Po) {
  conv_shared::pack_weights_per_packing<LayoutTag>(weight_data, weight_data_packed, Cin, Cout,
                                                   kernel_w, kernel_h, Pi, Po);
}

void conv_pack_weights_fp32_avx512(const Mat& weight_data,
                                   Mat& weight_data_packed,
                                   int Cin,
                                   int Cout,
                                   int kernel_w,
                                   int kernel_h) {
  const int K = kernel_w * kernel_h;
  const std::vector<LayoutBlock> in_blocks = avx512_block_list<LayoutBlock>(Cin);
  const std::vector<LayoutBlock> out_blocks = avx512_block_list<LayoutBlock>(Cout);
  weight_data_packed.create(K * avx512_widest_block(Cin) * avx512_widest_block(Cout),
                            static_cast<int>(in_blocks.size()), static_cast<int>(out_blocks.size()),
                            4u, nullptr);
  if (weight_data_packed.empty())
    return;
  const float* w = static_cast<const float*>(weight_data.data);
  auto weight = [&](int o, int i, int k) { return w[(static_cast<size_t>(o) * Cin + i) * K + k]; };
  for (size_t j = 0; j < out_blocks.size(); j++) {
    const int o0 = out_blocks[j].start;
    const int OB = out_blocks[j].size;
    float* out = static_cast<float*>(weight_data_packed.data) + weight_data_packed.cstep * j;
    for (const LayoutBlock& ib : in_blocks) {
      for (int k = 0; k < K; k++) {
        if (OB == 2 && ib.size >= 4) {
          // Each output's input lanes together: summed across lanes later.
          for (int o = 0; o < 2; o++)
            for (int i = 0; i < ib.size; i++)
              *out++ = weight(o0 + o, ib.start + i, k);
        } else {
          for (int i = 0; i < ib.size; i++)
            for (int o = 0; o < OB; o++)
              *out++ = weight(o0 + o, ib.start + i, k);
        }
      }
    }
  }
}

void conv_int8_pack_weights_packed_avx512(const Mat& weight_data,
                                          Mat& weight_packed,
                                          int M,
                                          int C,
                                          int maxk) {
  const int B0 = avx512_next_block(M);
  const int S0 = avx512_next_step(0, C);
  const size_t record0 = static_cast<size_t>(B0) * S0;
  weight_packed.create(maxk, conv_int8_step_count(C), conv_int8_block_count(M), record0,
                       static_cast<int>(record0), nullptr);
  if (weight_packed.empty())
    return;
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  auto weight = [&](int o, int c, int t) { return w[(static_cast<size_t>(o) * C + c) * maxk + t]; };
  int j = 0;
  for (int o = 0; o < M; j++) {
    const int B = avx512_next_block(M - o);
    int8_t* to = static_cast<int8_t*>(weight_packed.data) + j * weight_packed.cstep * record0;
    for (int q = 0; q < C;) {
      const int S = avx512_next_step(q, C);
      for (int t = 0; t < maxk; t++) {
        layout_int8_record(to, B, S, o, q, t, weight);
        to += B * S;
      }
      q += S;
    }
    o += B;
  }
}

void conv_int8_pack_weights_gemm_avx512(const Mat& weight_data,
                                        Mat& weight_gemm,
                                        int M,
                                        int C,
                                        int maxk,
                                        bool pack8,
                                        int threads) {
  const int K = C * maxk;
  int tile_m = 0, tile_n = 0, tile_k = 0;
  conv_choose_tiles_im2col_avx512(M, 0, K, &tile_m, &tile_n, &tile_k, threads);
  const int nn_M = avx512_ceil_div(M, tile_m);
  const int nn_K = avx512_ceil_div(K, tile_k);
  weight_gemm.create(tile_m * tile_k, nn_K, nn_M, 1u, 1, nullptr);
  if (weight_gemm.empty())
    return;
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  const int ep = pack8 ? 8 : 1;
  // Column kk of row o of the weight matrix: channel groups of ep, then
  // kernel points, then the ep lanes of a group.
  auto value = [&](int o, int kk) {
    const int group = kk / (maxk * ep);
    const int rest = kk % (maxk * ep);
    const int c = group * ep + rest % ep;
    return w[(static_cast<size_t>(o) * C + c) * maxk + rest / ep];
  };
  for (int ppi = 0; ppi < nn_M; ppi++) {
    const int i = ppi * tile_m;
    const int max_ii = isa_min(M - i, tile_m);
    for (int ppk = 0; ppk < nn_K; ppk++) {
      const int k = ppk * tile_k;
      const int max_kk = isa_min(K - k, tile_k);
      int8_t* to = static_cast<int8_t*>(weight_gemm.data) + ppi * weight_gemm.cstep +
                   static_cast<size_t>(ppk) * weight_gemm.w;
      layout_pair_interleaved(to, max_ii, max_kk,
                              [&](int r, int q) { return value(i + r, k + q); });
    }
  }
}

void winograd_pack_kernel_tile_int8(const int16_t* scratch,
                                    Mat& tile,
                                    int B,
                                    int max_ii,
                                    int max_kk) {
  sse2::conv_int8_probe("winograd_pack_kernel_tile_int8");
  for (int b = 0; b < B; b++) {
    int16_t* to = reinterpret_cast<int16_t*>(static_cast<unsigned char*>(tile.data) +
                                             static_cast<size_t>(b) * tile.w * tile.elemsize);
    layout_pair_interleaved(to, max_ii, max_kk, [&](int r, int k) {
      return scratch[(static_cast<size_t>(r) * max_kk + k) * B + b];
    });
  }
}

void conv_int8_winograd43_pack_weights_avx512(const Mat& weight_data,
                                              Mat& weights,
                                              int M,
                                              int C,
                                              int threads) {
  layout_winograd_int8_weights<6>(weight_data, weights, M, C, threads);
}

void conv_int8_winograd23_pack_weights_avx512(const Mat& weight_data,
                                              Mat& weights,
                                              int M,
                                              int C,
                                              int threads) {
  layout_winograd_int8_weights<4>(weight_data, weights, M, C, threads);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
