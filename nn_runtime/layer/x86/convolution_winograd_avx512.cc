// Convolution, AVX-512: the Winograd F(2,3), F(4,3) and F(6,3) paths (see
// internal/convolution_winograd_avx512.h). Channel blocks of 1 to 16 share
// one code path: 16-lane vectors under a lane mask.
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/internal/convolution_avx512_blocks.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/packing_kernels.h"
#include "nn_runtime/layer/x86/internal/worker_scratch.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// The matrices of one kind: G (T x 3), B^T (T x T), A^T (m x T), T = m + 2,
// as the nearest single-precision values. The F(6,3) G carries 1/32 in its
// rows 5 and 6 and A^T the matching 32 in its columns 5 and 6.
struct WgKind {
  int m;
  const float* G;
  const float* BT;
  const float* AT;
};

constexpr float kWgSqrt2 = 1.4142135f;
constexpr float kWgHalfSqrt2 = 0.70710677f;

// clang-format off
constexpr float kWg23G[] = {1,    0,     0,
                        0.5f, 0.5f,  0.5f,
                        0.5f, -0.5f, 0.5f,
                        0,    0,     1};
constexpr float kWg23BT[] = {1, 0,  -1, 0,
                         0, 1,  1,  0,
                         0, -1, 1,  0,
                         0, -1, 0,  1};
constexpr float kWg23AT[] = {1, 1, 1,  0,
                         0, 1, -1, 1};

constexpr float kWg43G[] = {1,            0,            0,
                        -0.66666669f, -0.47140452f, -0.33333334f,
                        -0.66666669f, 0.47140452f,  -0.33333334f,
                        0.16666667f,  0.23570226f,  0.33333334f,
                        0.16666667f,  -0.23570226f, 0.33333334f,
                        0,            0,            1};
constexpr float kWg43BT[] = {1, 0,             -2.5f, 0,             1, 0,
                         0, -kWgSqrt2,     -2,    kWgHalfSqrt2,  1, 0,
                         0, kWgSqrt2,      -2,    -kWgHalfSqrt2, 1, 0,
                         0, -kWgHalfSqrt2, -0.5f, kWgSqrt2,      1, 0,
                         0, kWgHalfSqrt2,  -0.5f, -kWgSqrt2,     1, 0,
                         0, 1,             0,     -2.5f,         0, 1};
constexpr float kWg43AT[] = {1, 1,            1,             1,          1,           0,
                         0, kWgHalfSqrt2, -kWgHalfSqrt2, kWgSqrt2,   -kWgSqrt2,   0,
                         0, 0.5f,         0.5f,          2,          2,           0,
                         0, 0.35355338f,  -0.35355338f,  2.8284271f, -2.8284271f, 1};

constexpr float kWg63G[] = {1,        0,         0,
                        -2.f / 9, -2.f / 9,  -2.f / 9,
                        -2.f / 9, 2.f / 9,   -2.f / 9,
                        1.f / 90, 1.f / 45,  2.f / 45,
                        1.f / 90, -1.f / 45, 2.f / 45,
                        1.f / 45, 1.f / 90,  1.f / 180,
                        1.f / 45, -1.f / 90, 1.f / 180,
                        0,        0,         1};
constexpr float kWg63BT[] = {1, 0,     -5.25f, 0,      5.25f,  0,      -1, 0,
                         0, 1,     1,      -4.25f, -4.25f, 1,      1,  0,
                         0, -1,    1,      4.25f,  -4.25f, -1,     1,  0,
                         0, 0.5f,  0.25f,  -2.5f,  -1.25f, 2,      1,  0,
                         0, -0.5f, 0.25f,  2.5f,   -1.25f, -2,     1,  0,
                         0, 2,     4,      -2.5f,  -5,     0.5f,   1,  0,
                         0, -2,    4,      2.5f,   -5,     -0.5f,  1,  0,
                         0, -1,    0,      5.25f,  0,      -5.25f, 0,  1};
constexpr float kWg63AT[] = {1, 1, 1,  1,  1,   32, 32,  0,
                         0, 1, -1, 2,  -2,  16, -16, 0,
                         0, 1, 1,  4,  4,   8,  8,   0,
                         0, 1, -1, 8,  -8,  4,  -4,  0,
                         0, 1, 1,  16, 16,  2,  2,   0,
                         0, 1, -1, 32, -32, 1,  -1,  1};
// clang-format on

const WgKind kWg23 = {2, kWg23G, kWg23BT, kWg23AT};
const WgKind kWg43 = {4, kWg43G, kWg43BT, kWg43AT};
const WgKind kWg63 = {6, kWg63G, kWg63BT, kWg63AT};

const WgKind& wg_kind(int m) {
  return m == 2 ? kWg23 : m == 4 ? kWg43 : kWg63;
}

struct WgBlock {
  int start, size;
};
// Blocks of `largest` while that many remain, then at most one each of 8,
// 4, 2 and 1.
std::vector<WgBlock> wg_blocks(int n, int largest) {
  std::vector<WgBlock> blocks;
  int s = 0;
  for (; s + largest <= n; s += largest)
    blocks.push_back({s, largest});
  for (int b = 8; b >= 1; b /= 2)
    if (s + b <= n) {
      blocks.push_back({s, b});
      s += b;
    }
  return blocks;
}

// A run of output tiles: blocks of 12 while 12 remain, then at most one
// each of 8, 4, 2 and 1.
constexpr int kWgLargestTileBlock = 12;
std::vector<WgBlock> wg_tile_blocks(int n) {
  return wg_blocks(n, kWgLargestTileBlock);
}

__mmask16 wg_mask(int lanes) {
  return static_cast<__mmask16>((1u << lanes) - 1u);
}

// The first `lanes` floats at p (the rest zero), and the store of the
// first `lanes` lanes of v to p. A full vector goes without a mask: masked
// accesses to memory keep this core's prefetchers from streaming.
inline __m512 wg_load(const float* p, int lanes) {
  return lanes == 16 ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(wg_mask(lanes), p);
}
inline void wg_store(float* p, __m512 v, int lanes) {
  if (lanes == 16)
    _mm512_storeu_ps(p, v);
  else
    _mm512_mask_storeu_ps(p, wg_mask(lanes), v);
}

// Stores the first n (12, 8, 4, 2 or 1) lanes of v to p in plain stores of
// 8, 4, 2 and 1 floats.
inline void wg_store_tiles(float* p, __m512 v, int n) {
  const __m256 lo = _mm512_castps512_ps256(v);
  switch (n) {
    case 12:
      _mm256_storeu_ps(p, lo);
      _mm_storeu_ps(p + 8, _mm512_extractf32x4_ps(v, 2));
      break;
    case 8:
      _mm256_storeu_ps(p, lo);
      break;
    case 4:
      _mm_storeu_ps(p, _mm256_castps256_ps128(lo));
      break;
    case 2:
      _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm256_castps256_ps128(lo));
      break;
    default:
      _mm_store_ss(p, _mm256_castps256_ps128(lo));
      break;
  }
}

// r[i] holds row i of a 16 x 16 block; afterwards r[j] holds its column j.
__attribute__((always_inline)) inline void wg_transpose16(__m512* r) {
  __m512 t[16];
#pragma GCC unroll 16
  for (int i = 0; i < 8; i++) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 4; i++) {
    r[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // r[4i + j], 128-bit lane L: column 4L + j of rows 4i to 4i + 3.
#pragma GCC unroll 16
  for (int j = 0; j < 4; j++) {
    t[j] = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88);
    t[4 + j] = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xdd);
    t[8 + j] = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88);
    t[12 + j] = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xdd);
  }
#pragma GCC unroll 16
  for (int j = 0; j < 4; j++) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[8 + j], 0x88);
    r[8 + j] = _mm512_shuffle_f32x4(t[j], t[8 + j], 0xdd);
    r[4 + j] = _mm512_shuffle_f32x4(t[4 + j], t[12 + j], 0x88);
    r[12 + j] = _mm512_shuffle_f32x4(t[4 + j], t[12 + j], 0xdd);
  }
}

// Y = X · C^T on 16-lane rows: out[r][p] = Σ_c C[p][c]·in[r][c] for rows
// r < rows; C is n_out × n_in. Zero coefficients are skipped.
void wg_pass_rows(const __m512* in, __m512* out, int rows, int n_in, const float* C, int n_out) {
  for (int r = 0; r < rows; r++)
    for (int p = 0; p < n_out; p++) {
      __m512 s = _mm512_setzero_ps();
      for (int c = 0; c < n_in; c++) {
        const float coef = C[p * n_in + c];
        if (coef != 0.f)
          s = _mm512_fmadd_ps(_mm512_set1_ps(coef), in[r * n_in + c], s);
      }
      out[r * n_out + p] = s;
    }
}

// Two-sided transform: in is rows_in × cols_in (row-major), C is n × cols_in
// and R is n_rows × rows_in; out[q][p] (q < n_rows, p < n) =
// Σ_r R[q][r] · Σ_c C[p][c]·in[r][c], horizontal pass first. Stored at
// position (n_rows·p + q).
void wg_transform(const __m512* in,
                  int rows_in,
                  int cols_in,
                  const float* C,
                  int n,
                  const float* R,
                  int n_rows,
                  __m512* out) {
  __m512 tmp[64];
  wg_pass_rows(in, tmp, rows_in, cols_in, C, n);  // tmp[r][p]
  for (int p = 0; p < n; p++)
    for (int q = 0; q < n_rows; q++) {
      __m512 s = _mm512_setzero_ps();
      for (int r = 0; r < rows_in; r++) {
        const float coef = R[q * rows_in + r];
        if (coef != 0.f)
          s = _mm512_fmadd_ps(_mm512_set1_ps(coef), tmp[r * n + p], s);
      }
      out[n_rows * p + q] = s;
    }
}

// wg_transform with the sizes and matrices known at compile time: the
// loops unroll and the zero coefficients drop out. Every index is a product
// of template constants, so the undefined-behaviour sanitizer's overflow
// checks on them can never fire; left in, they multiply the unrolled 8x8
// body into a function the optimiser needs minutes for.
template <int kRowsIn, int kColsIn, int kN, int kNRows>
__attribute__((no_sanitize("signed-integer-overflow", "pointer-overflow"))) inline void
wg_transform_fixed(const __m512* in, const float* C, const float* R, __m512* out) {
  __m512 tmp[kRowsIn * kN];
#pragma GCC unroll 64
  for (int r = 0; r < kRowsIn; r++)
#pragma GCC unroll 64
    for (int p = 0; p < kN; p++) {
      __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 64
      for (int c = 0; c < kColsIn; c++)
        if (C[p * kColsIn + c] != 0.f)
          sum = _mm512_fmadd_ps(_mm512_set1_ps(C[p * kColsIn + c]), in[r * kColsIn + c], sum);
      tmp[r * kN + p] = sum;
    }
#pragma GCC unroll 64
  for (int p = 0; p < kN; p++)
#pragma GCC unroll 64
    for (int q = 0; q < kNRows; q++) {
      __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 64
      for (int r = 0; r < kRowsIn; r++)
        if (R[q * kRowsIn + r] != 0.f)
          sum = _mm512_fmadd_ps(_mm512_set1_ps(R[q * kRowsIn + r]), tmp[r * kN + p], sum);
      out[kNRows * p + q] = sum;
    }
}

template <int m>
struct WgTables;
template <>
struct WgTables<2> {
  static constexpr const float* G = kWg23G;
  static constexpr const float* BT = kWg23BT;
  static constexpr const float* AT = kWg23AT;
};
template <>
struct WgTables<4> {
  static constexpr const float* G = kWg43G;
  static constexpr const float* BT = kWg43BT;
  static constexpr const float* AT = kWg43AT;
};
template <>
struct WgTables<6> {
  static constexpr const float* G = kWg63G;
  static constexpr const float* BT = kWg63BT;
  static constexpr const float* AT = kWg63AT;
};

float* wg_slice(const Mat& m, int channel, int depth) {
  return static_cast<float*>(m.data) + m.cstep * channel + static_cast<size_t>(depth) * m.w * m.h;
}

// The 2-D view of channel c, depth z of a 4-D Mat (shares its storage, no
// reference count of its own).
Mat wg_plane(const Mat& tiles, int c, int z) {
  Mat view(tiles.w, wg_slice(tiles, c, z), 4u);
  view.dims = 2;
  view.h = tiles.h;
  view.cstep = static_cast<size_t>(tiles.w) * tiles.h;
  return view;
}

void wg_kernel_transform(int m,
                         const Mat& weight_data,
                         Mat& kernel_tiles,
                         int Cin,
                         int Cout,
                         const NetOptions& opt) {
  const int T = m + 2;
  const int B = T * T;
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  winograd_tile_sizes(Cout, 0, Cin, TILE_M, TILE_N, TILE_K, opt.num_threads);
  kernel_tiles.create(TILE_M * TILE_K, B, avx512_ceil_div(Cin, TILE_K),
                      avx512_ceil_div(Cout, TILE_M), 4u, nullptr);
  // One scratch channel per thread of the options (at least one); an output
  // tile's worker works in its own.
  Mat scratch;
  scratch.create(TILE_M * TILE_K * B, 1, isa_max(opt.num_threads, 1), 4u);
  if (kernel_tiles.empty() || scratch.empty() || weight_data.empty()) {
    kernel_tiles.release();
    return;
  }
  const float* w = static_cast<const float*>(weight_data.data);
  for (int i = 0; i < Cout; i += TILE_M) {
    const int Mlen = isa_min(Cout - i, TILE_M);
    float* s = static_cast<float*>(worker_channel(scratch, ReturnZero()).data);
    for (int k = 0; k < Cin; k += TILE_K) {
      const int Klen = isa_min(Cin - k, TILE_K);
      for (int ii = 0; ii < Mlen; ii++)
        for (int kk = 0; kk < Klen; kk++)
          winograd_transform_kernel(m, w + (static_cast<size_t>(i + ii) * Cin + k + kk) * 9,
                                    s + (static_cast<size_t>(ii) * Klen + kk) * B);
      Mat slice = wg_plane(kernel_tiles, i / TILE_M, k / TILE_K);
      winograd_pack_kernel_tile(s, slice, B, Mlen, Klen);
    }
  }
}

// The input transform of one whole tile of 16 packed channels, read from
// its top-left pixel `at` (rows w pixels apart) and stored at position b to
// tile_at + b·slice_w: the sums of wg_transform_fixed<T, T, T, T> with
// B^T on both sides, each one the same chain of multiply-adds, taken column
// by column (for each p the T row sums, then the column pass) so that only
// T partial sums live at a time and the pixels feed the multiply-adds
// straight from memory.
template <int m>
__attribute__((no_sanitize("signed-integer-overflow", "pointer-overflow"))) inline void
wg_input_tile16(const float* at, int w, float* tile_at, int slice_w) {
  constexpr int T = m + 2;
  constexpr const float* BT = WgTables<m>::BT;
#pragma GCC unroll 64
  for (int p = 0; p < T; p++) {
    __m512 row_sums[T];
#pragma GCC unroll 64
    for (int r = 0; r < T; r++) {
      __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 64
      for (int c = 0; c < T; c++)
        if (BT[p * T + c] != 0.f)
          sum = _mm512_fmadd_ps(_mm512_set1_ps(BT[p * T + c]),
                                _mm512_loadu_ps(at + (static_cast<size_t>(r) * w + c) * 16), sum);
      row_sums[r] = sum;
    }
#pragma GCC unroll 64
    for (int q = 0; q < T; q++) {
      __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 64
      for (int r = 0; r < T; r++)
        if (BT[q * T + r] != 0.f)
          sum = _mm512_fmadd_ps(_mm512_set1_ps(BT[q * T + r]), row_sums[r], sum);
      _mm512_storeu_ps(tile_at + static_cast<size_t>(T * p + q) * slice_w, sum);
    }
  }
}

// The transformed input of tiles j … j + Nlen − 1 and input channels
// k … k + Klen − 1 into `scratch`: the channel blocks of the K tile in turn,
// the block of S from kk0 at kk0·B·Nlen, its position b of tile jj at
// (b·Nlen + jj)·S, the channels in the lanes. The tiles of a row cover the
// bordered width less the border: ⌈(w − 2) / m⌉ of them.
template <int m>
void wg_input_transform(const Mat& bordered, float* scratch, int j, int Nlen, int k, int Klen) {
  constexpr int T = m + 2;
  constexpr int B = T * T;
  const int P = bordered.packing;
  const int w = bordered.w;
  const int h = bordered.h;
  const int tile_columns = (w - 2 + m - 1) / m;
  const size_t channel_floats = bordered.cstep * P;
  const float* base = static_cast<const float*>(bordered.data);
  const std::vector<WgBlock> blocks = wg_blocks(Klen, 16);
  __m512 d[64];
  __m512 window[T * T];
  for (const WgBlock& blk : blocks) {
    const int c0 = k + blk.start;
    float* block_at = scratch + static_cast<size_t>(blk.start) * B * Nlen;
    const int slice_w = Nlen * blk.size;
    for (int r = 0; r < Nlen; r++) {
      const int n = j + r;
      const int y0 = m * (n / tile_columns);
      const int x0 = m * (n % tile_columns);
      float* tile_at = block_at + r * blk.size;
      if (P == 16 && blk.size == 16) {
        if (y0 + T <= h && x0 + T <= w) {
          // A whole tile inside the input, its 16 channels one packed
          // pixel each, transformed straight from it: the same values as
          // the gather and transform below.
          wg_input_tile16<m>(
              base + channel_floats * (c0 / 16) + (static_cast<size_t>(y0) * w + x0) * 16, w,
              tile_at, slice_w);
          continue;
        }
        // A tile over the right or bottom edge: its window copied with
        // zeros past the input, then the same transform.
        const float* channel = base + channel_floats * (c0 / 16);
        for (int ry = 0; ry < T; ry++)
          for (int cx = 0; cx < T; cx++) {
            const int y = y0 + ry;
            const int x = x0 + cx;
            window[ry * T + cx] =
                y >= h || x >= w ? _mm512_setzero_ps()
                                 : _mm512_loadu_ps(channel + (static_cast<size_t>(y) * w + x) * 16);
          }
        wg_input_tile16<m>(reinterpret_cast<const float*>(window), T, tile_at, slice_w);
        continue;
      }
      for (int ry = 0; ry < T; ry++)
        for (int cx = 0; cx < T; cx++) {
          const int y = y0 + ry;
          const int x = x0 + cx;
          if (y >= h || x >= w) {
            d[ry * T + cx] = _mm512_setzero_ps();
            continue;
          }
          const size_t at = (static_cast<size_t>(y) * w + x) * P;
          if (P >= blk.size) {
            d[ry * T + cx] = wg_load(base + channel_floats * (c0 / P) + at + c0 % P, blk.size);
          } else {
            float lanes[16] = {};
            for (int l = 0; l < blk.size; l += P)
              std::memcpy(lanes + l, base + channel_floats * ((c0 + l) / P) + at,
                          P * sizeof(float));
            d[ry * T + cx] = _mm512_loadu_ps(lanes);
          }
        }
      __m512 out[B];
      wg_transform_fixed<T, T, T, T>(d, WgTables<m>::BT, WgTables<m>::BT, out);
#pragma GCC unroll 64
      for (int b = 0; b < B; b++)
        wg_store(tile_at + static_cast<size_t>(b) * slice_w, out[b], blk.size);
    }
  }
}

// One tile block of Sj tiles against one channel block of Si channels at
// one position: accumulators start at zero on the first K tile, else from
// the products (tile r at products + r·Si); per input kk the Si-lane kernel
// vector at kernel_row + kk·Si times each tile's value at input_row + kk·Sj
// + r. A full block of 16 channels loads without a mask: masked loads from
// memory keep this core's prefetchers from streaming the weights.
template <int Sj>
void wg_gemm_block(const float* kernel_row,
                   const float* input_row,
                   float* products,
                   int Si,
                   int Klen,
                   bool first) {
  const __mmask16 mask = wg_mask(Si);
  const bool full = Si == 16;
  __m512 acc[Sj];
#pragma GCC unroll 16
  for (int r = 0; r < Sj; r++)
    acc[r] = first ? _mm512_setzero_ps() : wg_load(products + static_cast<size_t>(r) * Si, Si);
  for (int kk = 0; kk < Klen; kk++) {
    const float* kernel = kernel_row + static_cast<size_t>(kk) * Si;
    // With four tiles or fewer each weight feeds so few multiply-adds that
    // the weights' stream from memory sets the pace; fetched 8 KB ahead
    // they arrive in time.
    if (Sj <= 4)
      _mm_prefetch(reinterpret_cast<const char*>(kernel + 2048), _MM_HINT_T0);
    const __m512 kv = full ? _mm512_loadu_ps(kernel) : _mm512_maskz_loadu_ps(mask, kernel);
    const float* input = input_row + static_cast<size_t>(kk) * Sj;
#pragma GCC unroll 16
    for (int r = 0; r < Sj; r++)
      acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(input[r]), kv, acc[r]);
  }
#pragma GCC unroll 16
  for (int r = 0; r < Sj; r++)
    wg_store(products + static_cast<size_t>(r) * Si, acc[r], Si);
}

// Output transform of the products of output channels i … i + Mlen − 1 and
// tiles j … j + Nlen − 1, with the bias, into top (outputs past its edges
// are dropped). No activation: the layer runs its activation's layer on the
// whole top afterwards.
template <int m>
void wg_output_tiles(const float* products,
                     const float* bias,
                     Mat& top,
                     int tile_columns,
                     int i,
                     int Mlen,
                     int j,
                     int Nlen) {
  constexpr int T = m + 2;
  constexpr int B = T * T;
  const int P = top.packing;
  const int outw = top.w;
  const int outh = top.h;
  const size_t channel_floats = top.cstep * P;
  float* base = static_cast<float*>(top.data);
  // The sums of a run of tiles, tile by tile: position b of the run's tile
  // t at t·B + b. Read from the products position by position, each
  // position's run is one stretch of memory (tile by tile, B strides far
  // apart, would defeat the prefetchers). Eight tiles keep the copy within
  // a 32 KB first-level cache at every kind (18 KB at F(4,3), 32 KB at
  // F(6,3)); sixteen at F(4,3), 36 KB, outgrew it and on a 48 KB one ran
  // the CRNN's 32-to-64 layer 1.06x slower.
  constexpr int kRun = 8;
  __m512 sums[kRun * B];
  __m512 Y[36];
  for (const WgBlock& cb : wg_blocks(Mlen, 16)) {
    const int c0 = i + cb.start;
    const __m512 bias_v = bias ? wg_load(bias + c0, cb.size) : _mm512_setzero_ps();
    const float* block_products = products + static_cast<size_t>(cb.start) * B * Nlen;
    for (int jj = 0; jj < Nlen; jj++) {
      const int t = jj % kRun;
      if (t == 0) {
        const int run = isa_min(kRun, Nlen - jj);
        for (int b = 0; b < B; b++) {
          const float* from = block_products + (static_cast<size_t>(b) * Nlen + jj) * cb.size;
          for (int u = 0; u < run; u++)
            sums[u * B + b] = wg_load(from + u * cb.size, cb.size);
        }
      }
      // sums[T·p + q] read as rows p, columns q: the two-sided transform
      // stores Σ AT[x][p]·AT[y][q]·s[T·p + q] = Y[y][x] at m·y + x.
      wg_transform_fixed<T, T, m, m>(sums + t * B, WgTables<m>::AT, WgTables<m>::AT, Y);
      const int n = j + jj;
      const int y0 = m * (n / tile_columns);
      const int x0 = m * (n % tile_columns);
      if (P == 16 && cb.size == 16 && y0 + m <= outh && x0 + m <= outw) {
        // A whole tile inside the top, its 16 channels one packed pixel
        // each: the same stores as the general loop below.
        float* at = base + channel_floats * (c0 / 16) + (static_cast<size_t>(y0) * outw + x0) * 16;
#pragma GCC unroll 64
        for (int y = 0; y < m; y++)
#pragma GCC unroll 64
          for (int x = 0; x < m; x++)
            _mm512_storeu_ps(at + (static_cast<size_t>(y) * outw + x) * 16,
                             _mm512_add_ps(Y[m * y + x], bias_v));
        continue;
      }
      for (int y = 0; y < m && y0 + y < outh; y++)
        for (int x = 0; x < m && x0 + x < outw; x++) {
          const __m512 v = _mm512_add_ps(Y[m * y + x], bias_v);
          const size_t at = (static_cast<size_t>(y0 + y) * outw + x0 + x) * P;
          if (P >= cb.size) {
            wg_store(base + channel_floats * (c0 / P) + at + c0 % P, v, cb.size);
          } else {
            float lanes[16];
            _mm512_storeu_ps(lanes, v);
            for (int l = 0; l < cb.size; l += P)
              std::memcpy(base + channel_floats * ((c0 + l) / P) + at, lanes + l,
                          P * sizeof(float));
          }
        }
    }
  }
}

template <int m>
int wg_forward(const Mat& bordered,
               Mat& top,
               const Mat& kernel_tiles,
               const Mat& bias_data,
               int thread_count,
               const NetOptions& opt) {
  constexpr int T = m + 2;
  constexpr int B = T * T;
  if (bordered.empty() || top.empty() || bordered.elemsize != 4u * bordered.packing ||
      top.elemsize != 4u * top.packing || bordered.w != top.w + 2 || bordered.h != top.h + 2) {
    vexa_log(kLogError, "winograd F(%d,3): bordered input %d x %d does not fit output %d x %d", m,
             bordered.w, bordered.h, top.w, top.h);
    return -1;
  }
  // A count of 0 shapes the tiles as the default one and takes one scratch
  // channel.
  const int workers = isa_max(thread_count, 1);
  const int M = top.c * top.packing;
  const int K = bordered.c * bordered.packing;
  const int tile_columns = avx512_ceil_div(top.w, m);
  const int N = tile_columns * avx512_ceil_div(top.h, m);
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  winograd_tile_sizes(M, N, K, TILE_M, TILE_N, TILE_K, thread_count);
  const int Mtiles = avx512_ceil_div(M, TILE_M);
  const int Ntiles = avx512_ceil_div(N, TILE_N);
  const int Ktiles = avx512_ceil_div(K, TILE_K);
  if (kernel_tiles.dims != 4 || kernel_tiles.w != TILE_M * TILE_K || kernel_tiles.h != B ||
      kernel_tiles.d != Ktiles || kernel_tiles.c != Mtiles || kernel_tiles.elemsize != 4u) {
    vexa_log(kLogError,
             "winograd F(%d,3): weights not tiled for %d outputs, %d inputs and tiles %d x %d", m,
             M, K, TILE_M, TILE_K);
    return -1;
  }
  const float* bias = nullptr;
  if (!bias_data.empty()) {
    if (bias_data.total() < static_cast<size_t>(M) || bias_data.elemsize != 4u) {
      vexa_log(kLogError, "winograd F(%d,3): a bias of %zu values for %d outputs", m,
               bias_data.total(), M);
      return -1;
    }
    bias = static_cast<const float*>(bias_data.data);
  }
  Mat input_tiles;
  input_tiles.create(TILE_N * TILE_K, B, Ktiles, Ntiles, 4u, opt.temp_alloc);
  if (input_tiles.empty())
    return -100;
  // Stage 1: every N tile and K tile transformed into the scratch and packed
  // into its slice of the input tiles. With fewer tile pairs than workers
  // the scratch is one buffer, else one channel per worker, each pass in
  // its worker's.
  {
    Mat input_tile_scratch;
    const int scratch_w = TILE_N * TILE_K * B;
    const bool one_buffer = workers >= 2 && Ntiles * Ktiles < workers;
    if (one_buffer)
      input_tile_scratch.create(scratch_w, 4u, opt.temp_alloc);
    else
      input_tile_scratch.create(scratch_w, 1, workers, 4u, opt.temp_alloc);
    if (input_tile_scratch.empty())
      return -100;
    for (int step = 0; step < Ntiles * Ktiles; step++) {
      Mat scratch =
          one_buffer ? input_tile_scratch : worker_channel(input_tile_scratch, ReturnZero());
      const int nt = step / Ktiles;
      const int kt = step % Ktiles;
      const int j = nt * TILE_N;
      const int k = kt * TILE_K;
      const int Nlen = isa_min(TILE_N, N - j);
      const int Klen = isa_min(TILE_K, K - k);
      if constexpr (m == 2)
        winograd23_input_transform(bordered, scratch, j, Nlen, k, Klen);
      else if constexpr (m == 4)
        winograd43_input_transform(bordered, scratch, j, Nlen, k, Klen);
      else
        winograd63_input_transform(bordered, scratch, j, Nlen, k, Klen);
      Mat slice = wg_plane(input_tiles, nt, kt);
      winograd_pack_input_tile(scratch, slice, B, Nlen, Klen);
    }
  }
  // Stage 2: per M tile, per N tile the K tiles' products, then the output
  // transform.
  Mat product_scratch;
  product_scratch.create(TILE_N * TILE_M * B, 1, workers, 4u, opt.temp_alloc);
  if (product_scratch.empty())
    return -100;
  for (int mt = 0; mt < Mtiles; mt++) {
    const int i = mt * TILE_M;
    const int Mlen = isa_min(TILE_M, M - i);
    float* products = static_cast<float*>(worker_channel(product_scratch, ReturnZero()).data);
    for (int j = 0; j < N; j += TILE_N) {
      const int Nlen = isa_min(TILE_N, N - j);
      for (int k = 0; k < K; k += TILE_K)
        winograd_batched_gemm(wg_plane(kernel_tiles, mt, k / TILE_K),
                              wg_plane(input_tiles, j / TILE_N, k / TILE_K), products, B, Mlen,
                              Nlen, k, isa_min(TILE_K, K - k));
      wg_output_tiles<m>(products, bias, top, tile_columns, i, Mlen, j, Nlen);
    }
  }
  return 0;
}

}  // namespace

void winograd_pack_kernel_tile(const float* scratch, Mat& kernel_tiles, int B, int Mlen, int Klen) {
  const std::vector<WgBlock> blocks = wg_blocks(Mlen, 16);
  for (int b = 0; b < B; b++) {
    float* row = static_cast<float*>(kernel_tiles.data) + static_cast<size_t>(b) * kernel_tiles.w;
    for (const WgBlock& blk : blocks)
      for (int kk = 0; kk < Klen; kk++)
        for (int lane = 0; lane < blk.size; lane++)
          row[blk.start * Klen + kk * blk.size + lane] =
              scratch[(static_cast<size_t>(blk.start + lane) * Klen + kk) * B + b];
  }
}

void winograd_pack_input_tile(const Mat& input_tile_scratch,
                              Mat& input_tiles,
                              int B,
                              int Nlen,
                              int Klen) {
  const float* scratch = static_cast<const float*>(input_tile_scratch.data);
  const std::vector<WgBlock> channel_blocks = wg_blocks(Klen, 16);
  const std::vector<WgBlock> tile_blocks = wg_tile_blocks(Nlen);
  for (int b = 0; b < B; b++) {
    float* row = static_cast<float*>(input_tiles.data) + static_cast<size_t>(b) * input_tiles.w;
    for (const WgBlock& tb : tile_blocks) {
      float* out = row + static_cast<size_t>(tb.start) * Klen;
      for (const WgBlock& cb : channel_blocks) {
        // The block's tiles of position b, cb.size channels each: a
        // transposition into cb.size rows of tb.size values.
        const float* in = scratch + static_cast<size_t>(cb.start) * B * Nlen +
                          (static_cast<size_t>(b) * Nlen + tb.start) * cb.size;
        if (cb.size == 16) {
          __m512 rows[16];
#pragma GCC unroll 16
          for (int r = 0; r < 16; r++)
            rows[r] = r < tb.size ? _mm512_loadu_ps(in + r * 16) : _mm512_setzero_ps();
          wg_transpose16(rows);
#pragma GCC unroll 16
          for (int kk = 0; kk < 16; kk++)
            wg_store_tiles(out + static_cast<size_t>(cb.start + kk) * tb.size, rows[kk], tb.size);
          continue;
        }
        for (int kk = 0; kk < cb.size; kk++)
          for (int r = 0; r < tb.size; r++)
            out[static_cast<size_t>(cb.start + kk) * tb.size + r] = in[r * cb.size + kk];
      }
    }
  }
}

void winograd_batched_gemm(const Mat& kernel_tiles,
                           const Mat& input_tiles,
                           float* product_scratch,
                           int B,
                           int Mlen,
                           int Nlen,
                           int k,
                           int Klen) {
  const bool first = k == 0;
  const std::vector<WgBlock> tile_blocks = wg_tile_blocks(Nlen);
  for (const WgBlock& cb : wg_blocks(Mlen, 16)) {
    float* block_products = product_scratch + static_cast<size_t>(cb.start) * B * Nlen;
    for (int b = 0; b < B; b++) {
      const float* krow = static_cast<const float*>(kernel_tiles.data) +
                          static_cast<size_t>(b) * kernel_tiles.w + cb.start * Klen;
      const float* irow =
          static_cast<const float*>(input_tiles.data) + static_cast<size_t>(b) * input_tiles.w;
      for (const WgBlock& tb : tile_blocks) {
        float* out = block_products + (static_cast<size_t>(b) * Nlen + tb.start) * cb.size;
        const float* in = irow + static_cast<size_t>(tb.start) * Klen;
        switch (tb.size) {
          case 12:
            wg_gemm_block<12>(krow, in, out, cb.size, Klen, first);
            break;
          case 8:
            wg_gemm_block<8>(krow, in, out, cb.size, Klen, first);
            break;
          case 4:
            wg_gemm_block<4>(krow, in, out, cb.size, Klen, first);
            break;
          case 2:
            wg_gemm_block<2>(krow, in, out, cb.size, Klen, first);
            break;
          default:
            wg_gemm_block<1>(krow, in, out, cb.size, Klen, first);
            break;
        }
      }
    }
  }
}

void winograd_transform_kernel(int m, const float* g, float* U) {
  const WgKind& kind = wg_kind(m);
  const int T = m + 2;
  __m512 in[9];
  for (int e = 0; e < 9; e++)
    in[e] = _mm512_set1_ps(g[e]);
  __m512 out[64];
  wg_transform(in, 3, 3, kind.G, T, kind.G, T, out);
  for (int b = 0; b < T * T; b++)
    U[b] = _mm512_cvtss_f32(out[b]);
}

void winograd23_input_transform(const Mat& bordered,
                                Mat& input_tile_scratch,
                                int j,
                                int Nlen,
                                int k,
                                int Klen) {
  wg_input_transform<2>(bordered, static_cast<float*>(input_tile_scratch.data), j, Nlen, k, Klen);
}
void winograd43_input_transform(const Mat& bordered,
                                Mat& input_tile_scratch,
                                int j,
                                int Nlen,
                                int k,
                                int Klen) {
  wg_input_transform<4>(bordered, static_cast<float*>(input_tile_scratch.data), j, Nlen, k, Klen);
}
void winograd63_input_transform(const Mat& bordered,
                                Mat& input_tile_scratch,
                                int j,
                                int Nlen,
                                int k,
                                int Klen) {
  wg_input_transform<6>(bordered, static_cast<float*>(input_tile_scratch.data), j, Nlen, k, Klen);
}

void winograd23_kernel_transform(const Mat& weight_data,
                                 Mat& kernel_tiles,
                                 int Cin,
                                 int Cout,
                                 const NetOptions& opt) {
  wg_kernel_transform(2, weight_data, kernel_tiles, Cin, Cout, opt);
}
void winograd43_kernel_transform(const Mat& weight_data,
                                 Mat& kernel_tiles,
                                 int Cin,
                                 int Cout,
                                 const NetOptions& opt) {
  wg_kernel_transform(4, weight_data, kernel_tiles, Cin, Cout, opt);
}
void winograd63_kernel_transform(const Mat& weight_data,
                                 Mat& kernel_tiles,
                                 int Cin,
                                 int Cout,
                                 const NetOptions& opt) {
  wg_kernel_transform(6, weight_data, kernel_tiles, Cin, Cout, opt);
}

int winograd23_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_forward<2>(bordered, top, kernel_tiles, bias_data, thread_count, opt);
}
int winograd43_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_forward<4>(bordered, top, kernel_tiles, bias_data, thread_count, opt);
}
int winograd63_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_forward<6>(bordered, top, kernel_tiles, bias_data, thread_count, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
