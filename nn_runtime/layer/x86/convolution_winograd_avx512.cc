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
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/packing_kernels.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"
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

int wg_ceil_div(int a, int b) {
  return (a + b - 1) / b;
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

// As few blocks of at most `largest` as cover n, of near-equal sizes (the
// larger ones first).
std::vector<WgBlock> wg_even_blocks(int n, int largest) {
  std::vector<WgBlock> blocks;
  const int count = wg_ceil_div(n, largest);
  for (int b = 0, s = 0; b < count; b++) {
    const int size = n / count + (b < n % count ? 1 : 0);
    blocks.push_back({s, size});
    s += size;
  }
  return blocks;
}

// The tile blocks of a run of n tiles: up to 16 tiles one block, more as
// few blocks of at most 12 as cover them, of near-equal sizes (the larger
// ones first). A short block left after whole 12s (the 4 of 16 tiles, the 1
// of 49) multiplies at a fraction of the rate: each broadcast input feeds
// few multiply-adds and its few accumulator chains wait on the multiply-add
// latency. A block of 16 (resnet18's 14 x 14 planes at F(4,3)) reads each
// position's weights once where 12 + 4 read them twice, 1.2x faster on its
// 256 to 256 layer. Where the channel blocks go in pairs (`paired`) 12 (24
// accumulators) is the most that fits the registers.
constexpr int kWgLargestTileBlock = 12;
constexpr int kWgLargestLoneBlock = 16;
std::vector<WgBlock> wg_tile_blocks(int n, bool paired) {
  if (!paired && n <= kWgLargestLoneBlock)
    return {{0, n}};
  return wg_even_blocks(n, kWgLargestTileBlock);
}

// Whether the products of an N tile of Nlen tiles take full channel blocks
// in pairs: only where each weight meets two tile blocks of 12 or more.
// With fewer tiles the weights stream from memory once and the products
// wait on them, and there (resnet18's last stages) two weight streams at
// once ran slower than one.
bool wg_paired(int Nlen) {
  return Nlen >= 24;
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

// Whether a layer keeps its 3x3 kernels as they are and transforms them in
// each forward (see wg_batched_gemm_raw), by the cut the FMA level shares.
// Here the transform adds 126 multiply-adds per 36 weight vectors, fewer
// than 4 tiles take from them.
bool wg_raw_weights(int B, int M, int K) {
  return sse2::conv_winograd_raw_kernels(B, M, K, cpu_l2_cache_size());
}

// The raw kernels of one (M tile, K tile): its channel blocks of S from ii0
// in order, each input kk's nine taps e, lane at ii0·Klen·9 + (kk·9 + e)·S +
// lane.
void wg_pack_raw_kernels(const float* w, float* slice, int Cin, int i, int Mlen, int k, int Klen) {
  for (const WgBlock& blk : wg_blocks(Mlen, 16))
    for (int kk = 0; kk < Klen; kk++)
      for (int e = 0; e < 9; e++)
        for (int lane = 0; lane < blk.size; lane++)
          slice[static_cast<size_t>(blk.start) * Klen * 9 + (kk * 9 + e) * blk.size + lane] =
              w[(static_cast<size_t>(i + blk.start + lane) * Cin + k + kk) * 9 + e];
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
  if (wg_raw_weights(B, Cout, Cin)) {
    kernel_tiles.create(TILE_M * TILE_K * 9, 1, wg_ceil_div(Cin, TILE_K), wg_ceil_div(Cout, TILE_M),
                        4u, nullptr);
    if (kernel_tiles.empty() || weight_data.empty()) {
      kernel_tiles.release();
      return;
    }
    const float* w = static_cast<const float*>(weight_data.data);
    for (int i = 0; i < Cout; i += TILE_M)
      for (int k = 0; k < Cin; k += TILE_K)
        wg_pack_raw_kernels(w, wg_slice(kernel_tiles, i / TILE_M, k / TILE_K), Cin, i,
                            isa_min(Cout - i, TILE_M), k, isa_min(Cin - k, TILE_K));
    return;
  }
  kernel_tiles.create(TILE_M * TILE_K, B, wg_ceil_div(Cin, TILE_K), wg_ceil_div(Cout, TILE_M), 4u,
                      nullptr);
  Mat scratch;
  scratch.create(TILE_M * TILE_K * B, 4u);
  if (kernel_tiles.empty() || scratch.empty() || weight_data.empty()) {
    kernel_tiles.release();
    return;
  }
  float* s = static_cast<float*>(scratch.data);
  const float* w = static_cast<const float*>(weight_data.data);
  for (int i = 0; i < Cout; i += TILE_M) {
    const int Mlen = isa_min(Cout - i, TILE_M);
    for (int k = 0; k < Cin; k += TILE_K) {
      const int Klen = isa_min(Cin - k, TILE_K);
      for (int ii = 0; ii < Mlen; ii++)
        for (int kk = 0; kk < Klen; kk++)
          winograd_transform_kernel(m, w + (static_cast<size_t>(i + ii) * Cin + k + kk) * 9,
                                    s + (static_cast<size_t>(ii) * Klen + kk) * B);
      // Row b: the channel blocks of the tile, each input kk's S values.
      float* slice = wg_slice(kernel_tiles, i / TILE_M, k / TILE_K);
      for (int b = 0; b < B; b++) {
        float* row = slice + static_cast<size_t>(b) * kernel_tiles.w;
        for (const WgBlock& blk : wg_blocks(Mlen, 16))
          for (int kk = 0; kk < Klen; kk++)
            for (int lane = 0; lane < blk.size; lane++)
              row[blk.start * Klen + kk * blk.size + lane] =
                  s[(static_cast<size_t>(blk.start + lane) * Klen + kk) * B + b];
      }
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
// k … k + Klen − 1, straight into the product layout of the input tiles in
// `slice`: each tile's transform (a channel block in the lanes) is stored
// as it is, one position's lanes at the tile's place in that position's row.
template <int m>
void wg_input_tiles(const Mat& bordered,
                    int pad_left,
                    int pad_top,
                    float* slice,
                    int slice_w,
                    int tile_columns,
                    int j,
                    int Nlen,
                    bool paired,
                    int k,
                    int Klen) {
  constexpr int T = m + 2;
  constexpr int B = T * T;
  const int P = bordered.packing;
  const int w = bordered.w;
  const int h = bordered.h;
  const size_t channel_floats = bordered.cstep * P;
  const float* base = static_cast<const float*>(bordered.data);
  const std::vector<WgBlock> blocks = wg_blocks(Klen, 16);
  const std::vector<WgBlock> tile_blocks = wg_tile_blocks(Nlen, paired);
  __m512 d[64];
  __m512 window[T * T];
  for (const WgBlock& blk : blocks) {
    const int c0 = k + blk.start;
    for (const WgBlock& tb : tile_blocks) {
      // This tile block's run in each row from tb.start·Klen, in it this
      // channel block's tiles from blk.start·Sj, blk.size lanes a tile.
      float* block_at =
          slice + static_cast<size_t>(tb.start) * Klen + static_cast<size_t>(blk.start) * tb.size;
      for (int r = 0; r < tb.size; r++) {
        const int n = j + tb.start + r;
        // The tile's top-left pixel in the input's own coordinates: the
        // border the pads stand for lies at negative ones.
        const int y0 = m * (n / tile_columns) - pad_top;
        const int x0 = m * (n % tile_columns) - pad_left;
        float* tile_at = block_at + r * blk.size;
        if (P == 16 && blk.size == 16) {
          if (y0 >= 0 && x0 >= 0 && y0 + T <= h && x0 + T <= w) {
            // A whole tile inside the input, its 16 channels one packed
            // pixel each, transformed straight from it: the same values as
            // the gather and transform below.
            wg_input_tile16<m>(
                base + channel_floats * (c0 / 16) + (static_cast<size_t>(y0) * w + x0) * 16, w,
                tile_at, slice_w);
            continue;
          }
          // A tile over an edge: its window copied with zeros where it
          // leaves the input, then the same transform (a zero pixel feeds
          // its chains exactly as the zero of a bordered copy).
          const float* channel = base + channel_floats * (c0 / 16);
          for (int ry = 0; ry < T; ry++)
            for (int cx = 0; cx < T; cx++) {
              const int y = y0 + ry;
              const int x = x0 + cx;
              window[ry * T + cx] =
                  y < 0 || x < 0 || y >= h || x >= w
                      ? _mm512_setzero_ps()
                      : _mm512_loadu_ps(channel + (static_cast<size_t>(y) * w + x) * 16);
            }
          wg_input_tile16<m>(reinterpret_cast<const float*>(window), T, tile_at, slice_w);
          continue;
        }
        for (int ry = 0; ry < T; ry++)
          for (int cx = 0; cx < T; cx++) {
            const int y = y0 + ry;
            const int x = x0 + cx;
            if (y < 0 || x < 0 || y >= h || x >= w) {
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
}

// The size of the input-channel block that starts `rest` inputs before
// the end of a K tile: 16 while 16 remain, then 8, 4, 2, 1 (wg_blocks).
inline int wg_input_block(int rest) {
  if (rest >= 16)
    return 16;
  return rest >= 8 ? 8 : rest >= 4 ? 4 : rest >= 2 ? 2 : 1;
}

// acc[r] += input r of the block · weight vector, over the `size` inputs
// of one input-channel block in increasing order: the block's Sj tiles lie
// one after the other in `input`, `stride` (= size) lanes a tile, and its
// inputs' weight vectors follow each other at `kernel_step`. N vectors of
// weights (one or two channel blocks, `kernel_next` apart) share each
// broadcast input.
template <int Sj, int N, int kStride>
inline void wg_gemm_inputs(const float* kernel_row,
                           ptrdiff_t kernel_next,
                           int kernel_step,
                           __mmask16 mask,
                           bool full,
                           const float* input,
                           int size,
                           __m512* acc0,
                           __m512* acc1) {
  const int stride = kStride > 0 ? kStride : size;
  for (int kk = 0; kk < size; kk++) {
    const float* kernel = kernel_row + kk * kernel_step;
    // With four tiles or fewer each weight feeds so few multiply-adds that
    // the weights' stream from memory sets the pace (resnet18's 512 to
    // 512 on 7 x 7: 37 MB of weights for four tiles); fetched 8 KB ahead
    // they arrive in time, 1.15x faster than the prefetchers alone.
    if (Sj <= 4)
      _mm_prefetch(reinterpret_cast<const char*>(kernel + 2048), _MM_HINT_T0);
    const __m512 kv0 = full ? _mm512_loadu_ps(kernel) : _mm512_maskz_loadu_ps(mask, kernel);
    const __m512 kv1 = N == 2 ? _mm512_loadu_ps(kernel + kernel_next) : kv0;
#pragma GCC unroll 16
    for (int r = 0; r < Sj; r++) {
      const __m512 x = _mm512_set1_ps(input[r * stride + kk]);
      acc0[r] = _mm512_fmadd_ps(x, kv0, acc0[r]);
      if (N == 2)
        acc1[r] = _mm512_fmadd_ps(x, kv1, acc1[r]);
    }
  }
}

// All Klen inputs of a tile block in increasing order, block by block.
template <int Sj, int N>
inline void wg_gemm_all_inputs(const float* kernel_row,
                               ptrdiff_t kernel_next,
                               int kernel_step,
                               __mmask16 mask,
                               bool full,
                               const float* input_row,
                               int Klen,
                               __m512* acc0,
                               __m512* acc1) {
  for (int k0 = 0; k0 < Klen;) {
    const int size = wg_input_block(Klen - k0);
    const float* kernel = kernel_row + k0 * kernel_step;
    const float* input = input_row + k0 * Sj;
    if (size == 16)
      wg_gemm_inputs<Sj, N, 16>(kernel, kernel_next, kernel_step, mask, full, input, 16, acc0,
                                acc1);
    else
      wg_gemm_inputs<Sj, N, 0>(kernel, kernel_next, kernel_step, mask, full, input, size, acc0,
                               acc1);
    k0 += size;
  }
}

// One tile block of Sj tiles against one channel block (mask) at one
// position: accumulators start at zero on the first K tile, else from the
// products. A full block of 16 channels loads without a mask: masked loads
// from memory keep this core's prefetchers from streaming the weights (three
// times slower on 512 channels, whose weights are out of cache).
template <int Sj>
void wg_gemm_block(const float* kernel_row,
                   const float* input_row,
                   float* products,
                   int product_step,
                   int Si,
                   int Klen,
                   bool first) {
  const __mmask16 mask = wg_mask(Si);
  __m512 acc[Sj];
  if (Si == 16) {
#pragma GCC unroll 16
    for (int r = 0; r < Sj; r++)
      acc[r] = first ? _mm512_setzero_ps()
                     : _mm512_loadu_ps(products + static_cast<size_t>(r) * product_step);
    wg_gemm_all_inputs<Sj, 1>(kernel_row, 0, 16, mask, true, input_row, Klen, acc, acc);
#pragma GCC unroll 16
    for (int r = 0; r < Sj; r++)
      _mm512_storeu_ps(products + static_cast<size_t>(r) * product_step, acc[r]);
    return;
  }
#pragma GCC unroll 16
  for (int r = 0; r < Sj; r++)
    acc[r] = first ? _mm512_setzero_ps()
                   : _mm512_maskz_loadu_ps(mask, products + static_cast<size_t>(r) * product_step);
  wg_gemm_all_inputs<Sj, 1>(kernel_row, 0, Si, mask, false, input_row, Klen, acc, acc);
#pragma GCC unroll 16
  for (int r = 0; r < Sj; r++)
    _mm512_mask_storeu_ps(products + static_cast<size_t>(r) * product_step, mask, acc[r]);
}

// Two full blocks of 16 channels against one tile block of Sj tiles at one
// position: each input value, broadcast once, feeds both blocks, so a
// multiply-add needs about half a load instead of one (one block alone is
// bound by its loads). Every accumulator sums over kk in the same order as
// the one-block kernel: the sums are the same to the bit.
template <int Sj>
void wg_gemm_block_pair(const float* kernel_row0,
                        const float* kernel_row1,
                        const float* input_row,
                        float* products0,
                        float* products1,
                        int Klen,
                        bool first) {
  __m512 acc0[Sj];
  __m512 acc1[Sj];
#pragma GCC unroll 16
  for (int r = 0; r < Sj; r++) {
    acc0[r] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(products0 + r * 16);
    acc1[r] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(products1 + r * 16);
  }
  wg_gemm_all_inputs<Sj, 2>(kernel_row0, kernel_row1 - kernel_row0, 16, wg_mask(16), true,
                            input_row, Klen, acc0, acc1);
#pragma GCC unroll 16
  for (int r = 0; r < Sj; r++) {
    _mm512_storeu_ps(products0 + r * 16, acc0[r]);
    _mm512_storeu_ps(products1 + r * 16, acc1[r]);
  }
}

// The kernels of each tile block size, at index size − 1.
using WgBlockKernel = void (*)(const float*, const float*, float*, int, int, int, bool);
using WgBlockPairKernel =
    void (*)(const float*, const float*, const float*, float*, float*, int, bool);
template <size_t... I>
constexpr KernelTable<WgBlockKernel, sizeof...(I)> wg_block_kernels(std::index_sequence<I...>) {
  return {{&wg_gemm_block<static_cast<int>(I) + 1>...}};
}
template <size_t... I>
constexpr KernelTable<WgBlockPairKernel, sizeof...(I)> wg_block_pair_kernels(
    std::index_sequence<I...>) {
  return {{&wg_gemm_block_pair<static_cast<int>(I) + 1>...}};
}
constexpr KernelTable<WgBlockKernel, kWgLargestLoneBlock> kWgBlockKernels =
    wg_block_kernels(std::make_index_sequence<kWgLargestLoneBlock>());
constexpr KernelTable<WgBlockPairKernel, kWgLargestTileBlock> kWgBlockPairKernels =
    wg_block_pair_kernels(std::make_index_sequence<kWgLargestTileBlock>());

// The products T_b = U_b · V_b of output channels Mlen (the M tile) and of
// the run_len tiles of a run of the N tile (Nlen tiles), over Klen inputs,
// into the products laid out for the run alone.
void wg_batched_gemm(const float* kernel_slice,
                     int kernel_w,
                     const float* input_slice,
                     int input_w,
                     float* products,
                     int B,
                     int Mlen,
                     int Nlen,
                     int run_len,
                     bool first,
                     int Klen) {
  const std::vector<WgBlock> channel_blocks = wg_blocks(Mlen, 16);
  const bool pairs = wg_paired(Nlen);
  const std::vector<WgBlock> tile_blocks = wg_tile_blocks(run_len, pairs);
  // Position by position, and within one the channel blocks in order: the
  // position's weights (Mlen x Klen, one run in the slice) stream once and
  // the position's input row stays in the first-level cache for all of
  // them. Per channel block and position the sums are the same either way.
  for (int b = 0; b < B; b++) {
    const float* irow = input_slice + static_cast<size_t>(b) * input_w;
    for (size_t c = 0; c < channel_blocks.size(); c++) {
      const WgBlock& cb = channel_blocks[c];
      float* block_products = products + static_cast<size_t>(cb.start) * B * run_len;
      const float* krow = kernel_slice + static_cast<size_t>(b) * kernel_w + cb.start * Klen;
      if (pairs && cb.size == 16 && c + 1 < channel_blocks.size() &&
          channel_blocks[c + 1].size == 16) {
        // This block and the next one together.
        const size_t next = static_cast<size_t>(16) * B * run_len;
        const float* krow1 = krow + 16 * Klen;
        for (const WgBlock& tb : tile_blocks) {
          float* out = block_products + (static_cast<size_t>(b) * run_len + tb.start) * 16;
          kWgBlockPairKernels.entries[tb.size - 1](krow, krow1, irow + tb.start * Klen, out,
                                                   out + next, Klen, first);
        }
        c++;
        continue;
      }
      for (const WgBlock& tb : tile_blocks) {
        float* out = block_products + (static_cast<size_t>(b) * run_len + tb.start) * cb.size;
        kWgBlockKernels.entries[tb.size - 1](krow, irow + tb.start * Klen, out, cb.size, cb.size,
                                             Klen, first);
      }
    }
  }
}

// For every position b < B: acc[b][r] += input r · weight vector kk over
// the `len` inputs of a chunk, in increasing order. Position b's weight
// vectors lie at weights + b·weight_row, Si lanes apart; its tile r's inputs
// at input + b·input_row + r·in_stride; its products at products +
// b·product_row, tile after tile. Accumulators start at zero when `first`,
// else from the products, as in wg_gemm_block: every sum runs over the same
// inputs in the same order whatever the chunks. P positions go together
// (P·Sj accumulators; B, 16, 36 or 64, is a multiple of every P) so that a
// small tile block still keeps enough multiply-add chains in flight.
template <int Sj>
void wg_gemm_chunk(const float* weights,
                   int weight_row,
                   const float* input,
                   size_t input_row,
                   int in_stride,
                   float* products,
                   size_t product_row,
                   int Si,
                   int len,
                   bool first,
                   int B) {
  constexpr int P = Sj <= 4 ? 4 : Sj <= 8 ? 2 : 1;
  const __mmask16 mask = wg_mask(Si);
  for (int b0 = 0; b0 < B; b0 += P) {
    __m512 acc[P][Sj];
#pragma GCC unroll 4
    for (int p = 0; p < P; p++)
#pragma GCC unroll 16
      for (int r = 0; r < Sj; r++)
        acc[p][r] =
            first ? _mm512_setzero_ps()
                  : wg_load(products + (b0 + p) * product_row + static_cast<size_t>(r) * Si, Si);
    for (int kk = 0; kk < len; kk++) {
#pragma GCC unroll 4
      for (int p = 0; p < P; p++) {
        const float* w = weights + (b0 + p) * weight_row + kk * Si;
        const __m512 kv = Si == 16 ? _mm512_loadu_ps(w) : _mm512_maskz_loadu_ps(mask, w);
        const float* x = input + (b0 + p) * input_row + kk;
#pragma GCC unroll 16
        for (int r = 0; r < Sj; r++)
          acc[p][r] = _mm512_fmadd_ps(_mm512_set1_ps(x[r * in_stride]), kv, acc[p][r]);
      }
    }
#pragma GCC unroll 4
    for (int p = 0; p < P; p++)
#pragma GCC unroll 16
      for (int r = 0; r < Sj; r++)
        wg_store(products + (b0 + p) * product_row + static_cast<size_t>(r) * Si, acc[p][r], Si);
  }
}

using WgChunkKernel =
    void (*)(const float*, int, const float*, size_t, int, float*, size_t, int, int, bool, int);
template <size_t... I>
constexpr KernelTable<WgChunkKernel, sizeof...(I)> wg_chunk_kernels(std::index_sequence<I...>) {
  return {{&wg_gemm_chunk<static_cast<int>(I) + 1>...}};
}
constexpr KernelTable<WgChunkKernel, kWgLargestLoneBlock> kWgChunkKernels =
    wg_chunk_kernels(std::make_index_sequence<kWgLargestLoneBlock>());

// Inputs transformed per chunk: 8 inputs' B weight vectors (18 KB at
// F(4,3), 32 KB at F(6,3)) stay in the first-level cache while every
// position and tile block uses them.
constexpr int kWgRawChunk = 8;

// The transform of one kernel per lane (taps g, row-major), stored at
// position b to at + b·row_stride: the sums of wg_transform_fixed<3, 3, T,
// T> with G on both sides, each one the same chain of multiply-adds, taken
// column by column (for each p the three row sums, then its T values) so
// that few partial sums live at a time and nothing spills.
template <int m>
__attribute__((no_sanitize("signed-integer-overflow", "pointer-overflow"))) inline void
wg_kernel_tile(const __m512* g, float* at, int row_stride, int lanes) {
  constexpr int T = m + 2;
  constexpr const float* G = WgTables<m>::G;
#pragma GCC unroll 64
  for (int p = 0; p < T; p++) {
    __m512 row_sums[3];
#pragma GCC unroll 3
    for (int r = 0; r < 3; r++) {
      __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 3
      for (int c = 0; c < 3; c++)
        if (G[p * 3 + c] != 0.f)
          sum = _mm512_fmadd_ps(_mm512_set1_ps(G[p * 3 + c]), g[r * 3 + c], sum);
      row_sums[r] = sum;
    }
#pragma GCC unroll 64
    for (int q = 0; q < T; q++) {
      __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 3
      for (int r = 0; r < 3; r++)
        if (G[q * 3 + r] != 0.f)
          sum = _mm512_fmadd_ps(_mm512_set1_ps(G[q * 3 + r]), row_sums[r], sum);
      wg_store(at + (T * p + q) * row_stride, sum, lanes);
    }
  }
}

// wg_batched_gemm from the raw kernels of one (M tile, K tile): per channel
// block and chunk of inputs, the chunk's transformed weights (the operations
// of winograd_transform_kernel, lane by lane, so the same values to the bit)
// go to `weights` (B rows of kWgRawChunk·16 floats), then every position's
// products take them as wg_batched_gemm takes the stored ones.
template <int m>
void wg_batched_gemm_raw(const float* raw_slice,
                         const float* input_slice,
                         int input_w,
                         float* products,
                         float* weights,
                         int Mlen,
                         int Nlen,
                         int run_len,
                         bool first,
                         int Klen) {
  constexpr int T = m + 2;
  constexpr int B = T * T;
  constexpr int kRow = kWgRawChunk * 16;
  const std::vector<WgBlock> tile_blocks = wg_tile_blocks(run_len, wg_paired(Nlen));
  for (const WgBlock& cb : wg_blocks(Mlen, 16)) {
    const int Si = cb.size;
    const float* raw = raw_slice + static_cast<size_t>(cb.start) * Klen * 9;
    float* block_products = products + static_cast<size_t>(cb.start) * B * run_len;
    for (int k0 = 0; k0 < Klen;) {
      // The input block (as the input transform lays them out) and its
      // chunks.
      const int size = wg_input_block(Klen - k0);
      for (int c0 = 0; c0 < size; c0 += kWgRawChunk) {
        const int len = isa_min(kWgRawChunk, size - c0);
        for (int kl = 0; kl < len; kl++) {
          const float* taps = raw + static_cast<size_t>(k0 + c0 + kl) * 9 * Si;
          // The kernels stream from memory once per M tile and run; 8 KB
          // ahead they arrive in time.
          for (int e = 0; e < 9 * Si; e += 16)
            _mm_prefetch(reinterpret_cast<const char*>(taps + e + 2048), _MM_HINT_T0);
          __m512 g[9];
#pragma GCC unroll 9
          for (int e = 0; e < 9; e++)
            g[e] = wg_load(taps + e * Si, Si);
          wg_kernel_tile<m>(g, weights + kl * Si, kRow, Si);
        }
        const bool chunk_first = first && k0 + c0 == 0;
        for (const WgBlock& tb : tile_blocks)
          kWgChunkKernels.entries[tb.size - 1](
              weights, kRow,
              input_slice + static_cast<size_t>(tb.start) * Klen +
                  static_cast<size_t>(k0) * tb.size + c0,
              input_w, size, block_products + static_cast<size_t>(tb.start) * Si,
              static_cast<size_t>(run_len) * Si, Si, len, chunk_first, B);
      }
      k0 += size;
    }
  }
}

// The activation the output transform applies as it stores: the same
// operations, in the same order, as the ReLU and Clip layers' vector pass.
template <int A>
inline __m512 wg_activate(__m512 v, __m512 a0, __m512 a1) {
  if constexpr (A == 1)
    return V16::Max(v, V16::Zero());
  else if constexpr (A == 2)
    return vector_math::vector_leaky<V16>(v, a0);
  else if constexpr (A == 3)
    return V16::Min(a1, V16::Max(v, a0));
  else
    return v;
}

// Output transform of the products of output channels i … i + Mlen − 1 and
// tiles j … j + Nlen − 1, with the bias and then activation A (1 ReLU, 2
// leaky ReLU of slope a0, 3 clip to [a0, a1], 0 none), into top (outputs
// past its edges are dropped).
template <int m, int A>
void wg_output_tiles(const float* products,
                     const float* bias,
                     float a0,
                     float a1,
                     Mat& top,
                     int tile_columns,
                     int i,
                     int Mlen,
                     int j,
                     int Nlen) {
  const __m512 a0_v = _mm512_set1_ps(a0);
  const __m512 a1_v = _mm512_set1_ps(a1);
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
                             wg_activate<A>(_mm512_add_ps(Y[m * y + x], bias_v), a0_v, a1_v));
        continue;
      }
      for (int y = 0; y < m && y0 + y < outh; y++)
        for (int x = 0; x < m && x0 + x < outw; x++) {
          const __m512 v = wg_activate<A>(_mm512_add_ps(Y[m * y + x], bias_v), a0_v, a1_v);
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

// The run length of the cut the FMA and AVX levels share
// (conv_winograd_run_tiles).
int wg_run_length(int B, int Mlen, int Nlen, int M, int K) {
  return sse2::conv_winograd_run_tiles(B, Mlen, Nlen, M, K, cpu_l2_cache_size());
}

template <int m>
int wg_forward(const Mat& bordered,
               int pad_left,
               int pad_top,
               Mat& top,
               const Mat& kernel_tiles,
               const Mat& bias_data,
               int thread_count,
               const NetOptions& opt,
               int activation_type,
               float a0,
               float a1) {
  constexpr int T = m + 2;
  constexpr int B = T * T;
  // The input stands at (pad_left, pad_top) in the bordered plane of
  // top.w + 2 x top.h + 2; an input passed with its border has no pads and
  // fills that plane.
  const bool own_border = pad_left == 0 && pad_top == 0;
  if (bordered.empty() || top.empty() || bordered.elemsize != 4u * bordered.packing ||
      top.elemsize != 4u * top.packing || pad_left < 0 || pad_top < 0 ||
      (own_border && (bordered.w != top.w + 2 || bordered.h != top.h + 2)) ||
      bordered.w + pad_left > top.w + 2 || bordered.h + pad_top > top.h + 2) {
    vexa_log(kLogError, "winograd F(%d,3): input %d x %d at %d, %d does not fit output %d x %d", m,
             bordered.w, bordered.h, pad_left, pad_top, top.w, top.h);
    return -1;
  }
  const int M = top.c * top.packing;
  const int K = bordered.c * bordered.packing;
  const int tile_columns = wg_ceil_div(top.w, m);
  const int N = tile_columns * wg_ceil_div(top.h, m);
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  winograd_tile_sizes(M, N, K, TILE_M, TILE_N, TILE_K, thread_count);
  const int Mtiles = wg_ceil_div(M, TILE_M);
  const int Ktiles = wg_ceil_div(K, TILE_K);
  // The kernels transformed (B rows) or raw (one row of nine taps each).
  const bool raw = kernel_tiles.h == 1;
  if (kernel_tiles.dims != 4 || kernel_tiles.w != TILE_M * TILE_K * (raw ? 9 : 1) ||
      (!raw && kernel_tiles.h != B) || kernel_tiles.d != Ktiles || kernel_tiles.c != Mtiles ||
      kernel_tiles.elemsize != 4u) {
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
  // The N tiles' longest run.
  int run_cap = 0;
  for (int j = 0; j < N; j += TILE_N)
    run_cap = isa_max(run_cap, wg_run_length(B, TILE_M, isa_min(TILE_N, N - j), M, K));
  Mat input_tiles;
  input_tiles.create(run_cap * TILE_K, B, Ktiles, 1, 4u, opt.temp_alloc);
  if (input_tiles.empty())
    return -100;
  Mat product_scratch;
  product_scratch.create(run_cap * TILE_M * B, 4u, opt.temp_alloc);
  if (product_scratch.empty())
    return -100;
  float* products = static_cast<float*>(product_scratch.data);
  Mat weight_scratch;
  if (raw) {
    weight_scratch.create(kWgRawChunk * 16 * B, 4u, opt.temp_alloc);
    if (weight_scratch.empty())
      return -100;
  }
  for (int j = 0; j < N; j += TILE_N) {
    const int Nlen = isa_min(TILE_N, N - j);
    // The N tile in as few runs as the run length allows, of near-equal
    // lengths: a last run of one tile (of squeezenet1_1's 49 in runs of 12)
    // would take a pass over all weights for a single tile.
    for (const WgBlock& run : wg_even_blocks(Nlen, wg_run_length(B, TILE_M, Nlen, M, K))) {
      const int len = run.size;
      const int first_tile = j + run.start;
      for (int k = 0; k < K; k += TILE_K)
        wg_input_tiles<m>(bordered, pad_left, pad_top, wg_slice(input_tiles, 0, k / TILE_K),
                          input_tiles.w, tile_columns, first_tile, len, wg_paired(Nlen), k,
                          isa_min(TILE_K, K - k));
      for (int mt = 0; mt < Mtiles; mt++) {
        const int i = mt * TILE_M;
        const int Mlen = isa_min(TILE_M, M - i);
        for (int k = 0; k < K; k += TILE_K) {
          if (raw)
            wg_batched_gemm_raw<m>(wg_slice(kernel_tiles, mt, k / TILE_K),
                                   wg_slice(input_tiles, 0, k / TILE_K), input_tiles.w, products,
                                   static_cast<float*>(weight_scratch.data), Mlen, Nlen, len,
                                   k == 0, isa_min(TILE_K, K - k));
          else
            wg_batched_gemm(wg_slice(kernel_tiles, mt, k / TILE_K), kernel_tiles.w,
                            wg_slice(input_tiles, 0, k / TILE_K), input_tiles.w, products, B, Mlen,
                            Nlen, len, k == 0, isa_min(TILE_K, K - k));
        }
        switch (activation_type) {
          case 1:
            wg_output_tiles<m, 1>(products, bias, a0, a1, top, tile_columns, i, Mlen, first_tile,
                                  len);
            break;
          case 2:
            wg_output_tiles<m, 2>(products, bias, a0, a1, top, tile_columns, i, Mlen, first_tile,
                                  len);
            break;
          case 3:
            wg_output_tiles<m, 3>(products, bias, a0, a1, top, tile_columns, i, Mlen, first_tile,
                                  len);
            break;
          default:
            wg_output_tiles<m, 0>(products, bias, a0, a1, top, tile_columns, i, Mlen, first_tile,
                                  len);
            break;
        }
      }
    }
  }
  return 0;
}

}  // namespace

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

void winograd_transform_input(int m, const float* d, float* V) {
  const WgKind& kind = wg_kind(m);
  const int T = m + 2;
  // Zeroed only because GCC cannot see that the loop fills every entry
  // wg_transform reads.
  __m512 in[64] = {};
  for (int e = 0; e < T * T; e++)
    in[e] = _mm512_set1_ps(d[e]);
  __m512 out[64];
  wg_transform(in, T, T, kind.BT, T, kind.BT, T, out);
  for (int b = 0; b < T * T; b++)
    V[b] = _mm512_cvtss_f32(out[b]);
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
  return wg_forward<2>(bordered, 0, 0, top, kernel_tiles, bias_data, thread_count, opt, 0, 0.f,
                       0.f);
}
int winograd23_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt,
                              int activation_type,
                              float a0,
                              float a1) {
  return wg_forward<2>(bordered, 0, 0, top, kernel_tiles, bias_data, thread_count, opt,
                       activation_type, a0, a1);
}
int winograd43_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_forward<4>(bordered, 0, 0, top, kernel_tiles, bias_data, thread_count, opt, 0, 0.f,
                       0.f);
}
int winograd43_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt,
                              int activation_type,
                              float a0,
                              float a1) {
  return wg_forward<4>(bordered, 0, 0, top, kernel_tiles, bias_data, thread_count, opt,
                       activation_type, a0, a1);
}
int winograd63_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_forward<6>(bordered, 0, 0, top, kernel_tiles, bias_data, thread_count, opt, 0, 0.f,
                       0.f);
}
int winograd63_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt,
                              int activation_type,
                              float a0,
                              float a1) {
  return wg_forward<6>(bordered, 0, 0, top, kernel_tiles, bias_data, thread_count, opt,
                       activation_type, a0, a1);
}

int winograd_forward_unbordered_avx512(int m,
                                       const Mat& input,
                                       int pad_left,
                                       int pad_top,
                                       Mat& top,
                                       const Mat& kernel_tiles,
                                       const Mat& bias_data,
                                       int thread_count,
                                       const NetOptions& opt,
                                       int activation_type,
                                       float a0,
                                       float a1) {
  switch (m) {
    case 2:
      return wg_forward<2>(input, pad_left, pad_top, top, kernel_tiles, bias_data, thread_count,
                           opt, activation_type, a0, a1);
    case 4:
      return wg_forward<4>(input, pad_left, pad_top, top, kernel_tiles, bias_data, thread_count,
                           opt, activation_type, a0, a1);
    case 6:
      return wg_forward<6>(input, pad_left, pad_top, top, kernel_tiles, bias_data, thread_count,
                           opt, activation_type, a0, a1);
    default:
      vexa_log(kLogError, "winograd F(%d,3): no such tile", m);
      return -1;
  }
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
