// The tiled Gemm's per-level routines written once over a level's lane
// types: the tile packers, the register-blocked tile kernel and the
// transposed output (the driver that calls them is gemm_pipeline.h, compiled
// once). Each ISA file instantiates them with its level struct `L`:
//
//   struct GemmLevel {
//     using V4 = ...; using V8 = ...; using V16 = ...;  // unused widths: V4
//     static constexpr int kV = 8;                      // widest row block
//   };
//
// Everything here has internal linkage, so each ISA file keeps its own copy
// compiled with its own flags (see simd.h). Row blocks of 4 rows and more
// get register-blocked kernels at their own vector width; the blocks of 2
// and 1 rows at the end of a tile share one routine, which keeps each
// build's compile time (and the sanitizer build's) small. Layouts:
// gemm_x86.h.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_TILES_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_TILES_H_

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/x86/internal/packing_kernels.h"
#include "nn_runtime/layer/x86/internal/simd.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace gemm_tiles {
// Internal linkage: a level's copy of a helper compiled with its flags can
// never stand in for another level's (scripts/check_isa).
namespace {

// Column blocks of every build, widest first.
inline constexpr int kColumnBlocks[] = {12, 8, 4, 2, 1};

template <typename L, int S>
using VecOf = std::conditional_t<S == 16,
                                 typename L::V16,
                                 std::conditional_t<S == 8, typename L::V8, typename L::V4>>;

inline int64_t stride_of(const Mat& m) {
  return m.dims == 3 ? static_cast<int64_t>(m.cstep) : m.w;
}

inline int packing_of(const Mat& m) {
  return m.packing > 0 ? m.packing : 1;
}

// ---------------------------------------------------------------- packers

// Calls block(ii, s) for the row blocks of `count` rows: the level's width,
// then halves down to 1, each size as often as it fits.
template <typename L, typename Block>
inline void for_row_blocks(int count, Block block) {
  int ii = 0;
  for (int s = L::kV; s >= 1; s /= 2) {
    for (; ii + s <= count; ii += s)
      block(ii, s);
  }
}

template <typename Block>
inline void for_column_blocks(int count, Block block) {
  int jj = 0;
  for (int g : kColumnBlocks) {
    for (; jj + g <= count; jj += g)
      block(jj, g);
  }
}

// B of the column block from tile column jj: the blocks before it hold jj
// columns of k_count values.
inline const float* column_block_b(const float* b_tile, int jj, int k_count) {
  return b_tile + static_cast<int64_t>(jj) * k_count;
}

// `count` plain rows of `length` floats (rows[r·stride + k]) written as
// `length` rows of `count` floats (dst[k·dst_stride + r]): a tile block's
// rows (or columns) of K values turned so that each K value's lie together.
// Four rows by four values at a time as 4x4 transposes of 128-bit vectors,
// the rest one float at a time.
inline void turn_plain_rows_into(const float* rows,
                                 int64_t stride,
                                 int count,
                                 int length,
                                 float* dst,
                                 int64_t dst_stride) {
  int r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* r0 = rows + r * stride;
    int k = 0;
    for (; k + 4 <= length; k += 4) {
      __m128 v0 = _mm_loadu_ps(r0 + k);
      __m128 v1 = _mm_loadu_ps(r0 + stride + k);
      __m128 v2 = _mm_loadu_ps(r0 + 2 * stride + k);
      __m128 v3 = _mm_loadu_ps(r0 + 3 * stride + k);
      _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
      float* d = dst + k * dst_stride + r;
      _mm_storeu_ps(d, v0);
      _mm_storeu_ps(d + dst_stride, v1);
      _mm_storeu_ps(d + 2 * dst_stride, v2);
      _mm_storeu_ps(d + 3 * dst_stride, v3);
    }
    for (; k < length; k++)
      for (int t = 0; t < 4; t++)
        dst[k * dst_stride + r + t] = r0[t * stride + k];
  }
  for (; r < count; r++) {
    const float* row = rows + r * stride;
    for (int k = 0; k < length; k++)
      dst[k * dst_stride + r] = row[k];
  }
}

inline void turn_plain_rows(const float* rows, int64_t stride, int count, int length, float* dst) {
  turn_plain_rows_into(rows, stride, count, length, dst, count);
}

// turn_plain_rows in the level's widest transposes: where the level has
// 256-bit registers, eight rows by eight values at a time as 8 × 8
// transposes; the rows and values left over as turn_plain_rows takes them.
template <typename L>
inline void turn_rows(const float* rows, int64_t stride, int count, int length, float* dst) {
  int r = 0;
  if constexpr (L::kV >= 8) {
    const int whole = length / 8 * 8;
    for (; r + 8 <= count; r += 8) {
      const float* r0 = rows + r * stride;
      for (int k = 0; k < whole; k += 8) {
        __m256 v[8];
#pragma GCC unroll 8
        for (int t = 0; t < 8; t++)
          v[t] = _mm256_loadu_ps(r0 + t * stride + k);
        // Then v[t]: value k + t of the eight rows.
        packing_kernels::transpose_8x8<L>(v);
        float* d = dst + static_cast<int64_t>(k) * count + r;
#pragma GCC unroll 8
        for (int t = 0; t < 8; t++)
          _mm256_storeu_ps(d + static_cast<int64_t>(t) * count, v[t]);
      }
      if (whole < length)
        turn_plain_rows_into(r0 + whole, stride, 8, length - whole,
                             dst + static_cast<int64_t>(whole) * count + r, count);
    }
  }
  if (r < count)
    turn_plain_rows_into(rows + r * stride, stride, count - r, length, dst + r, count);
}

// `count` runs of P floats (src, one per tile row or column) written as P
// rows of `count` floats (dst): the pack's K values become tile rows.
template <int P>
inline void transpose_runs(const float* src, float* dst, int count) {
  turn_plain_rows(src, P, count, P, dst);
}

// `count` floats (a column block's width, 12 at most) copied with a fixed
// size per width, so that no library call is made per K value.
inline void copy_block_floats(float* dst, const float* src, int count) {
  switch (count) {
    case 12:
      std::memcpy(dst, src, sizeof(float) * 12);
      break;
    case 8:
      std::memcpy(dst, src, sizeof(float) * 8);
      break;
    case 4:
      std::memcpy(dst, src, sizeof(float) * 4);
      break;
    case 2:
      std::memcpy(dst, src, sizeof(float) * 2);
      break;
    case 1:
      *dst = *src;
      break;
    default:
      std::memcpy(dst, src, sizeof(float) * count);
      break;
  }
}

// k_count runs of G floats, p floats apart, written one after another: the
// G columns of a block that lie in one pack, at every K value.
template <int G>
inline void copy_runs(const float* src, int p, float* dst, int k_count) {
  for (int kk = 0; kk < k_count; kk++)
    std::memcpy(dst + kk * G, src + static_cast<int64_t>(kk) * p, sizeof(float) * G);
}

inline void transpose_runs(const float* src, float* dst, int count, int p) {
  switch (p) {
    case 4:
      transpose_runs<4>(src, dst, count);
      break;
    case 8:
      transpose_runs<8>(src, dst, count);
      break;
    case 16:
      transpose_runs<16>(src, dst, count);
      break;
    default:
      for (int u = 0; u < count; u++)
        for (int l = 0; l < p; l++)
          dst[l * count + u] = src[u * p + l];
      break;
  }
}

// transpose_runs for runs of 8 or 16 floats with the level's wider vectors:
// four runs a time, each loaded whole, turned by 4 × 4 transposes inside
// every 128-bit lane, and stored as 4-float pieces of P rows.
template <typename L, int P>
inline void transpose_wide_runs(const float* src, float* dst, int count) {
  int u = 0;
  if constexpr (P == 16 && L::kV >= 16) {
    for (; u + 4 <= count; u += 4) {
      const float* run = src + u * P;
      const __m512 r0 = _mm512_loadu_ps(run);
      const __m512 r1 = _mm512_loadu_ps(run + P);
      const __m512 r2 = _mm512_loadu_ps(run + 2 * P);
      const __m512 r3 = _mm512_loadu_ps(run + 3 * P);
      const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(r0, r1));
      const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(r0, r1));
      const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(r2, r3));
      const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(r2, r3));
      // Lane h of c[l] holds K value 4·h + l of the four runs.
      const __m512 c[4] = {_mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2)),
                           _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2)),
                           _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3)),
                           _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3))};
      for (int l = 0; l < 4; l++) {
        _mm_storeu_ps(dst + l * count + u, _mm512_castps512_ps128(c[l]));
        _mm_storeu_ps(dst + (4 + l) * count + u, _mm512_extractf32x4_ps(c[l], 1));
        _mm_storeu_ps(dst + (8 + l) * count + u, _mm512_extractf32x4_ps(c[l], 2));
        _mm_storeu_ps(dst + (12 + l) * count + u, _mm512_extractf32x4_ps(c[l], 3));
      }
    }
  } else if constexpr (P == 8 && L::kV >= 8) {
    for (; u + 4 <= count; u += 4) {
      const float* run = src + u * P;
      const __m256 r0 = _mm256_loadu_ps(run);
      const __m256 r1 = _mm256_loadu_ps(run + P);
      const __m256 r2 = _mm256_loadu_ps(run + 2 * P);
      const __m256 r3 = _mm256_loadu_ps(run + 3 * P);
      const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(r0, r1));
      const __m256d t1 = _mm256_castps_pd(_mm256_unpackhi_ps(r0, r1));
      const __m256d t2 = _mm256_castps_pd(_mm256_unpacklo_ps(r2, r3));
      const __m256d t3 = _mm256_castps_pd(_mm256_unpackhi_ps(r2, r3));
      const __m256 c[4] = {_mm256_castpd_ps(_mm256_unpacklo_pd(t0, t2)),
                           _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t2)),
                           _mm256_castpd_ps(_mm256_unpacklo_pd(t1, t3)),
                           _mm256_castpd_ps(_mm256_unpackhi_pd(t1, t3))};
      for (int l = 0; l < 4; l++) {
        _mm_storeu_ps(dst + l * count + u, _mm256_castps256_ps128(c[l]));
        _mm_storeu_ps(dst + (4 + l) * count + u, _mm256_extractf128_ps(c[l], 1));
      }
    }
  }
  for (; u < count; u++) {
    const float* run = src + u * P;
    for (int l = 0; l < P; l++)
      dst[l * count + u] = run[l];
  }
}

// Runs u = 0 .. G − 1 of 8 floats at src + u·RS (RS 8, or 16 for one half
// of runs of 16) as 8 rows of G floats at dst (G 12 or 8), in 256-bit
// registers: the first 8 runs by the Packing layer's 8 × 8 transpose, the
// last 4 of 12 by 4 × 4 transposes inside each half. The 8·G floats go out
// in order as whole 8-float vectors: half the stores of 4-float pieces.
template <typename L, int G, int RS>
inline void transpose_runs_of_8(const float* src, float* dst) {
  static_assert(G == 12 || G == 8, "column blocks of 12 or 8");
  __m256 r[G];
#pragma GCC unroll 12
  for (int u = 0; u < G; u++)
    r[u] = _mm256_loadu_ps(src + u * RS);
  // Then r[k], k < 8: K value k of runs 0 .. 7.
  packing_kernels::transpose_8x8<L>(r);
  if constexpr (G == 8) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
      _mm256_storeu_ps(dst + 8 * k, r[k]);
  } else {
    const __m256 p0 = _mm256_unpacklo_ps(r[8], r[9]);
    const __m256 p1 = _mm256_unpackhi_ps(r[8], r[9]);
    const __m256 p2 = _mm256_unpacklo_ps(r[10], r[11]);
    const __m256 p3 = _mm256_unpackhi_ps(r[10], r[11]);
    // The low half of tail[m] is K value m of runs 8 .. 11, the high half
    // K value 4 + m.
    const __m256 tail[4] = {_mm256_shuffle_ps(p0, p2, 0x44), _mm256_shuffle_ps(p0, p2, 0xEE),
                            _mm256_shuffle_ps(p1, p3, 0x44), _mm256_shuffle_ps(p1, p3, 0xEE)};
    // Rows k and k + 1 (k even) are 24 floats: row k, then its tail and the
    // first half of row k + 1, then the second half and the tail of k + 1.
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
      float* out = dst + 12 * k;
      _mm256_storeu_ps(out, r[k]);
      if (k < 4) {
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(tail[k], r[k + 1], 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(r[k + 1], tail[k + 1], 0x21));
      } else {
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(tail[k - 4], r[k + 1], 0x21));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(r[k + 1], tail[k - 3], 0x31));
      }
    }
  }
}

// `rows` runs of S floats, `stride` floats apart, written one after another.
// The size is fixed per instantiation so that each run is a few vector moves
// rather than a library call.
template <int S>
inline void gather_rows(const float* src, int64_t stride, float* dst, int rows) {
  for (int r = 0; r < rows; r++)
    std::memcpy(dst + static_cast<int64_t>(r) * S, src + r * stride, sizeof(float) * S);
}

inline void gather_rows(const float* src, int64_t stride, float* dst, int rows, int s) {
  switch (s) {
    case 16:
      gather_rows<16>(src, stride, dst, rows);
      break;
    case 12:
      gather_rows<12>(src, stride, dst, rows);
      break;
    case 8:
      gather_rows<8>(src, stride, dst, rows);
      break;
    case 4:
      gather_rows<4>(src, stride, dst, rows);
      break;
    case 2:
      gather_rows<2>(src, stride, dst, rows);
      break;
    default:
      for (int r = 0; r < rows; r++)
        std::memcpy(dst + static_cast<int64_t>(r) * s, src + r * stride, sizeof(float) * s);
      break;
  }
}

// A stored as M rows of K values, packed along M.
template <typename L>
void pack_a_tile(const Mat& a_mat,
                 float* a_tile,
                 int m_start,
                 int m_count,
                 int k_start,
                 int k_count) {
  if (m_count <= 0 || k_count <= 0)
    return;
  const float* data = static_cast<const float*>(a_mat.data);
  const int p = packing_of(a_mat);
  const int64_t stride = stride_of(a_mat);
  float* out = a_tile;
  for_row_blocks<L>(m_count, [&](int ii, int s) {
    const int m0 = m_start + ii;
    if (p == s) {
      // One packed row: already in tile order.
      std::memcpy(out, data + (m0 / p) * stride * p + static_cast<int64_t>(k_start) * p,
                  sizeof(float) * k_count * s);
    } else if (p > 1 && p < s && m0 % p == 0) {
      for (int kk = 0; kk < k_count; kk++) {
        for (int q = 0; q < s / p; q++) {
          std::memcpy(out + kk * s + q * p,
                      data + (m0 / p + q) * stride * p + static_cast<int64_t>(k_start + kk) * p,
                      sizeof(float) * p);
        }
      }
    } else if (p == 1) {
      turn_rows<L>(data + static_cast<int64_t>(m0) * stride + k_start, stride, s, k_count, out);
    } else {
      for (int t = 0; t < s; t++) {
        const int m = m0 + t;
        const float* row = data + (m / p) * stride * p + (m % p);
        for (int kk = 0; kk < k_count; kk++)
          out[kk * s + t] = row[static_cast<int64_t>(k_start + kk) * p];
      }
    }
    out += static_cast<int64_t>(s) * k_count;
  });
}

// A stored as K rows of M values, packed along K.
template <typename L>
void pack_a_tile_transposed(const Mat& a_mat,
                            float* a_tile,
                            int m_start,
                            int m_count,
                            int k_start,
                            int k_count) {
  if (m_count <= 0 || k_count <= 0)
    return;
  const float* data = static_cast<const float*>(a_mat.data);
  const int p = packing_of(a_mat);
  const int64_t stride = stride_of(a_mat);
  float* out = a_tile;
  for_row_blocks<L>(m_count, [&](int ii, int s) {
    const int m0 = m_start + ii;
    if (p > 1 && k_start % p == 0 && k_count % p == 0) {
      // As in pack_b_tile_transposed: s runs of p K values per packed row.
      for (int kk = 0; kk < k_count; kk += p) {
        const float* src = data + ((k_start + kk) / p) * stride * p + static_cast<int64_t>(m0) * p;
        transpose_runs(src, out + kk * s, s, p);
      }
    } else {
      if (p == 1) {
        gather_rows(data + static_cast<int64_t>(k_start) * stride + m0, stride, out, k_count, s);
      } else {
        for (int kk = 0; kk < k_count; kk++) {
          const int k = k_start + kk;
          const float* row = data + (k / p) * stride * p + (k % p);
          for (int t = 0; t < s; t++)
            out[kk * s + t] = row[static_cast<int64_t>(m0 + t) * p];
        }
      }
    }
    out += static_cast<int64_t>(s) * k_count;
  });
}

// B stored as N rows of K values, packed along N.
template <typename L>
void pack_b_tile(const Mat& b_mat,
                 float* b_tile,
                 int n_start,
                 int n_count,
                 int k_start,
                 int k_count) {
  if (n_count <= 0 || k_count <= 0)
    return;
  const float* data = static_cast<const float*>(b_mat.data);
  const int p = packing_of(b_mat);
  const int64_t stride = stride_of(b_mat);
  float* out = b_tile;
  for_column_blocks(n_count, [&](int jj, int g) {
    if (p > 1) {
      // Per K value the block's columns are runs of a packed row's lanes:
      // slices of one pack or of consecutive packs, copied whole. The runs
      // are the same at every K value, p floats further on each time.
      struct Run {
        const float* src;
        int at;
        int count;
      };
      Run runs[12];
      int run_count = 0;
      for (int u = 0; u < g;) {
        const int n = n_start + jj + u;
        const int lane = n % p;
        const int run = g - u < p - lane ? g - u : p - lane;
        runs[run_count++] = {data + (n / p) * stride * p + static_cast<int64_t>(k_start) * p + lane,
                             u, run};
        u += run;
      }
      if (run_count == 1 && g == 12) {
        copy_runs<12>(runs[0].src, p, out, k_count);
      } else if (run_count == 1 && g == 8) {
        copy_runs<8>(runs[0].src, p, out, k_count);
      } else if (run_count == 1 && g == 4) {
        copy_runs<4>(runs[0].src, p, out, k_count);
      } else {
        for (int kk = 0; kk < k_count; kk++) {
          for (int q = 0; q < run_count; q++)
            copy_block_floats(out + kk * g + runs[q].at, runs[q].src + static_cast<int64_t>(kk) * p,
                              runs[q].count);
        }
      }
    } else {
      turn_rows<L>(data + static_cast<int64_t>(n_start + jj) * stride + k_start, stride, g, k_count,
                   out);
    }
    out += static_cast<int64_t>(g) * k_count;
  });
}

// B stored as K rows of N values, packed along K.
template <typename L>
void pack_b_tile_transposed(const Mat& b_mat,
                            float* b_tile,
                            int n_start,
                            int n_count,
                            int k_start,
                            int k_count) {
  if (n_count <= 0 || k_count <= 0)
    return;
  const float* data = static_cast<const float*>(b_mat.data);
  const int p = packing_of(b_mat);
  const int64_t stride = stride_of(b_mat);
  // A packed source is read packed row by packed row, each from its first
  // column to its last (one stream of the source at a time keeps the
  // hardware's prefetch ahead of the reads), its values going to the
  // blocks of the tile, block (jj, g) from float jj·k_count on.
  if (p > 1 && k_start % p == 0 && k_count % p == 0) {
    // A packed row holds the tile's columns as runs of p K values side by
    // side; each block's runs are written transposed. Blocks of 12 and 8
    // columns in 8-float vectors (runs of 16 as two halves of 8 K values),
    // the narrower ones in 4-float pieces.
    for (int kk = 0; kk < k_count; kk += p) {
      const float* row = data + ((k_start + kk) / p) * stride * p;
      for_column_blocks(n_count, [&](int jj, int g) {
        const float* src = row + static_cast<int64_t>(n_start + jj) * p;
        float* dst = b_tile + static_cast<int64_t>(jj) * k_count + kk * g;
        if constexpr (L::kV >= 8) {
          if ((g == 12 || g == 8) && (p == 8 || p == 16)) {
            for (int half = 0; half < p; half += 8) {
              if (g == 12 && p == 8)
                transpose_runs_of_8<L, 12, 8>(src, dst);
              else if (g == 12)
                transpose_runs_of_8<L, 12, 16>(src + half, dst + half * g);
              else if (p == 8)
                transpose_runs_of_8<L, 8, 8>(src, dst);
              else
                transpose_runs_of_8<L, 8, 16>(src + half, dst + half * g);
            }
            return;
          }
        }
        if (p == 16 && L::kV >= 16)
          transpose_wide_runs<L, 16>(src, dst, g);
        else if (p == 8 && L::kV >= 8)
          transpose_wide_runs<L, 8>(src, dst, g);
        else
          transpose_runs(src, dst, g, p);
      });
    }
    return;
  }
  // Otherwise block by block: each block's k_count runs of g floats.
  float* out = b_tile;
  for_column_blocks(n_count, [&](int jj, int g) {
    const int n0 = n_start + jj;
    if (p == 1) {
      gather_rows(data + static_cast<int64_t>(k_start) * stride + n0, stride, out, k_count, g);
    } else {
      for (int kk = 0; kk < k_count; kk++) {
        const int k = k_start + kk;
        const float* row = data + (k / p) * stride * p + (k % p);
        for (int u = 0; u < g; u++)
          out[kk * g + u] = row[static_cast<int64_t>(n0 + u) * p];
      }
    }
    out += static_cast<int64_t>(g) * k_count;
  });
}

// ---------------------------------------------------------------- kernel

struct KernelArgs {
  const float* c;  // null: no C term
  int c_type;
  float* sum_tile;
  float* out;
  int out_packing;
  int64_t out_stride;
  int m_start;
  int n_start;
  int n_count;
  bool first_k_tile;
  bool last_k_tile;
};

// A kernel call's arguments as KernelArgs (C of an unknown broadcast type
// counts as none).
inline KernelArgs kernel_args(const Mat& c_mat,
                              float* sum_tile,
                              Mat& out_blob,
                              int c_broadcast_type,
                              int m_start,
                              int n_start,
                              int n_count,
                              int k_start,
                              bool last_k_tile) {
  KernelArgs args;
  args.c = static_cast<const float*>(c_mat.data);
  args.c_type = c_broadcast_type;
  if (c_broadcast_type < 0 || c_broadcast_type > 4)
    args.c = nullptr;
  args.sum_tile = sum_tile;
  args.out = static_cast<float*>(out_blob.data);
  args.out_packing = packing_of(out_blob);
  args.out_stride = stride_of(out_blob);
  args.m_start = m_start;
  args.n_start = n_start;
  args.n_count = n_count;
  args.first_k_tile = k_start == 0;
  args.last_k_tile = last_k_tile;
  return args;
}

// The start value of element (row, col) of the tile (sum-tile index `at`).
inline float start_value(const KernelArgs& a, int64_t at, int row, int col) {
  if (!a.first_k_tile)
    return a.sum_tile[at];
  if (a.c == nullptr)
    return 0.f;
  switch (a.c_type) {
    case 0:
      return a.c[0];
    case 1:
    case 2:
      return a.c[a.m_start + row];
    case 3:
      return a.c[at];
    case 4:
      return a.c[a.n_start + col];
    default:
      return 0.f;
  }
}

// Output float index of result element (R, Cc).
inline int64_t out_index(const KernelArgs& a, int R, int Cc) {
  const int p = a.out_packing;
  return (R / p) * a.out_stride * p + static_cast<int64_t>(Cc) * p + (R % p);
}

// The finished sums of a block of s rows and g columns (lanes[u·s + t] for
// row t, column u) into the output in its packing. One routine for every
// block shape, outside the K loop: the block's multiply-adds are the work.
[[gnu::noinline]] void store_block(const KernelArgs& args,
                                   const float* lanes,
                                   int block,
                                   int jj,
                                   int s,
                                   int g) {
  const int R0 = args.m_start + block;
  const int C0 = args.n_start + jj;
  const int p = args.out_packing;
  if (p == 1) {
    for (int t = 0; t < s; t++) {
      float* row = args.out + (R0 + t) * args.out_stride + C0;
      for (int u = 0; u < g; u++)
        row[u] = lanes[u * s + t];
    }
    return;
  }
  // p ≤ s: s / p groups of p rows, each a run of p floats per column.
  for (int group = 0; group < s / p; group++) {
    float* base =
        args.out + ((R0 + group * p) / p) * args.out_stride * p + static_cast<int64_t>(C0) * p;
    for (int u = 0; u < g; u++)
      std::memcpy(base + u * p, lanes + u * s + group * p, sizeof(float) * p);
  }
}

// The 128-bit pieces of a 4-, 8- or 16-float vector, piece h at base + h·step.
template <typename Vec>
inline void store_quarters(Vec v, float* base, int64_t step) {
  if constexpr (sizeof(Vec) == 64) {
    _mm_storeu_ps(base, _mm512_castps512_ps128(v));
    _mm_storeu_ps(base + step, _mm512_extractf32x4_ps(v, 1));
    _mm_storeu_ps(base + 2 * step, _mm512_extractf32x4_ps(v, 2));
    _mm_storeu_ps(base + 3 * step, _mm512_extractf32x4_ps(v, 3));
  } else if constexpr (sizeof(Vec) == 32) {
    _mm_storeu_ps(base, _mm256_castps256_ps128(v));
    _mm_storeu_ps(base + step, _mm256_extractf128_ps(v, 1));
  } else {
    _mm_storeu_ps(base, v);
  }
}

// The two 256-bit halves of a 16-float vector, half h at base + h·step.
template <typename Vec>
inline void store_halves(Vec v, float* base, int64_t step) {
  static_assert(sizeof(Vec) == 64, "16-float vectors only");
  _mm256_storeu_ps(base, _mm512_castps512_ps256(v));
  _mm256_storeu_ps(base + step, _mm512_extractf32x8_ps(v, 1));
}

// Four vectors r[0..3] turned inside every 128-bit piece: piece h of c[l]
// holds float 4·h + l of r[0], r[1], r[2], r[3] in that order.
template <typename Vec>
inline void turn_pieces(const Vec* r, Vec* c) {
  if constexpr (sizeof(Vec) == 64) {
    const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(r[0], r[1]));
    const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(r[0], r[1]));
    const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(r[2], r[3]));
    const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(r[2], r[3]));
    c[0] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
    c[1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
    c[2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
    c[3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
  } else if constexpr (sizeof(Vec) == 32) {
    const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(r[0], r[1]));
    const __m256d t1 = _mm256_castps_pd(_mm256_unpackhi_ps(r[0], r[1]));
    const __m256d t2 = _mm256_castps_pd(_mm256_unpacklo_ps(r[2], r[3]));
    const __m256d t3 = _mm256_castps_pd(_mm256_unpackhi_ps(r[2], r[3]));
    c[0] = _mm256_castpd_ps(_mm256_unpacklo_pd(t0, t2));
    c[1] = _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t2));
    c[2] = _mm256_castpd_ps(_mm256_unpacklo_pd(t1, t3));
    c[3] = _mm256_castpd_ps(_mm256_unpackhi_pd(t1, t3));
  } else {
    c[0] = r[0];
    c[1] = r[1];
    c[2] = r[2];
    c[3] = r[3];
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
  }
}

// Rows 0, 1 in lo's 64-bit halves, rows 2, 3 in hi's, into rows base,
// base + step, … (the interleaves of store_pairs).
template <typename Vec4>
inline void store_pair_rows(Vec4 lo, Vec4 hi, float* base, int64_t step) {
  _mm_storel_pi(reinterpret_cast<__m64*>(base), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(base + step), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(base + 2 * step), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(base + 3 * step), hi);
}

// Two column vectors x, y of 4 or 8 rows into rows base, base + step, …:
// each row's two values as one 64-bit piece.
template <typename Vec>
inline void store_pairs(Vec x, Vec y, float* base, int64_t step) {
  if constexpr (sizeof(Vec) == 32) {
    const __m256 lo = _mm256_unpacklo_ps(x, y);
    const __m256 hi = _mm256_unpackhi_ps(x, y);
    store_pair_rows(_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi), base, step);
    store_pair_rows(_mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1), base + 4 * step,
                    step);
  } else {
    store_pair_rows(_mm_unpacklo_ps(x, y), _mm_unpackhi_ps(x, y), base, step);
  }
}

// The finished sums of one block of S rows by G columns (acc[u]: column u)
// into an output packed by none of S, 4 below S and 8 below S (wide_block
// stores those itself, from its registers): a packing of 1 turns every four
// columns inside the 128-bit pieces and writes each row's four values as one
// piece, and (vectors of 8 rows or fewer) the two columns past the last four
// as 64-bit pieces. Anything else goes through store_block.
template <typename V, int S, int G>
inline void store_sums(const KernelArgs& args, const typename V::Vec* acc, int block, int jj) {
  using Vec = typename V::Vec;
  const int R0 = args.m_start + block;
  const int64_t C0 = args.n_start + jj;
  const int p = args.out_packing;
  const int64_t stride = args.out_stride;
  if constexpr (G % 4 == 0 || (G % 4 == 2 && sizeof(Vec) <= 32)) {
    if (p == 1) {
      int u = 0;
      for (; u + 4 <= G; u += 4) {
        Vec c[4];
        turn_pieces(acc + u, c);
        for (int l = 0; l < 4; l++)
          store_quarters(c[l], args.out + (R0 + l) * stride + C0 + u, 4 * stride);
      }
      if constexpr (G % 4 == 2)
        store_pairs(acc[u], acc[u + 1], args.out + R0 * stride + C0 + u, stride);
      return;
    }
  }
  alignas(64) float lanes[G * S];
  for (int u = 0; u < G; u++)
    V::Store(lanes + u * S, acc[u]);
  store_block(args, lanes, block, jj, S, G);
}

// The start of the sums of one block of S rows by G columns from tile
// column jj (acc[u]: column u): the C term, or the sums of the K tiles
// before. Forced inline, as finish_sums, with every loop over u unrolled,
// so that the sums live in registers from here to the stores.
template <typename V, int S, int G>
__attribute__((always_inline)) inline void start_sums(const KernelArgs& args,
                                                      int block,
                                                      int jj,
                                                      typename V::Vec* acc) {
  const int64_t at = static_cast<int64_t>(block) * args.n_count + static_cast<int64_t>(jj) * S;
  if (!args.first_k_tile || (args.c != nullptr && args.c_type == 3)) {
    const float* from = args.first_k_tile ? args.c + at : args.sum_tile + at;
#pragma GCC unroll 12
    for (int u = 0; u < G; u++)
      acc[u] = V::Load(from + u * S);
  } else if (args.c != nullptr && args.c_type == 4) {
#pragma GCC unroll 12
    for (int u = 0; u < G; u++)
      acc[u] = V::Set1(args.c[args.n_start + jj + u]);
  } else {
    typename V::Vec start = V::Zero();
    if (args.c != nullptr && args.c_type == 0)
      start = V::Set1(args.c[0]);
    else if (args.c != nullptr && (args.c_type == 1 || args.c_type == 2))
      start = V::Load(args.c + args.m_start + block);
#pragma GCC unroll 12
    for (int u = 0; u < G; u++)
      acc[u] = start;
  }
}

// The sums of one block of S rows by G columns from tile column jj into the
// sum tile or, at the last K tile, written into the output: an output packed
// by S takes the vectors as they stand, one packed by 4 their 128-bit pieces
// and (16 rows) one packed by 8 their halves.
template <typename V, int S, int G>
__attribute__((always_inline)) inline void finish_sums(const KernelArgs& args,
                                                       int block,
                                                       int jj,
                                                       typename V::Vec* acc) {
  const int64_t at = static_cast<int64_t>(block) * args.n_count + static_cast<int64_t>(jj) * S;
  if (!args.last_k_tile) {
#pragma GCC unroll 12
    for (int u = 0; u < G; u++)
      V::Store(args.sum_tile + at + u * S, acc[u]);
    return;
  }
  if (args.out_packing == S) {
    float* base = args.out + ((args.m_start + block) / S) * args.out_stride * S +
                  (args.n_start + static_cast<int64_t>(jj)) * S;
#pragma GCC unroll 12
    for (int u = 0; u < G; u++)
      V::Store(base + u * S, acc[u]);
    return;
  }
  if constexpr (S > 4) {
    if (args.out_packing == 4) {
      float* base = args.out + ((args.m_start + block) / 4) * args.out_stride * 4 +
                    (args.n_start + static_cast<int64_t>(jj)) * 4;
#pragma GCC unroll 12
      for (int u = 0; u < G; u++)
        store_quarters(acc[u], base + u * 4, 4 * args.out_stride);
      return;
    }
  }
  if constexpr (S > 8) {
    if (args.out_packing == 8) {
      float* base = args.out + ((args.m_start + block) / 8) * args.out_stride * 8 +
                    (args.n_start + static_cast<int64_t>(jj)) * 8;
#pragma GCC unroll 12
      for (int u = 0; u < G; u++)
        store_halves(acc[u], base + u * 8, 8 * args.out_stride);
      return;
    }
  }
  // The other packings get a copy, so that no address of the caller's sums
  // escapes.
  typename V::Vec sums[G];
#pragma GCC unroll 12
  for (int u = 0; u < G; u++)
    sums[u] = acc[u];
  store_sums<V, S, G>(args, sums, block, jj);
}

// Whether level L asks for mul_add_into's accumulate-in-place form
// (L::kMulAddInPlace; levels without the member do not).
template <typename L, typename = void>
struct MulAddInPlace : std::false_type {};
template <typename L>
struct MulAddInPlace<L, std::void_t<decltype(L::kMulAddInPlace)>>
    : std::bool_constant<L::kMulAddInPlace> {};

// step(l) for l = 0 .. 3 and then advance(4) while four k remain, then
// step(0) and advance(1) for each k left: a K loop whose loads are fixed
// offsets from running pointers, their additions and the loop's branch once
// per four k.
template <typename Step, typename Advance>
__attribute__((always_inline)) inline void for_k_by_four(int k_count, Step step, Advance advance) {
  int kk = 0;
  for (; kk + 4 <= k_count; kk += 4) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; l++)
      step(l);
    advance(4);
  }
  for (; kk < k_count; kk++) {
    step(0);
    advance(1);
  }
}

// acc += a·b, fused. With 16 registers the 2×6 block's 12 sums, two A
// vectors and a broadcast take 15 of them, and GCC, free to pick the fused
// form that overwrites an A vector or the broadcast, then copies and spills
// to keep it (about 8 copies, 2 spills and 2 reloads per pack of 8 K). The
// asm form names the sum as the one register written, so A and B stay put.
// The same single rounding of a·b + acc as V::MulAdd, so the sums are
// byte-identical either way.
template <typename L, typename V>
__attribute__((always_inline)) inline void mul_add_into(typename V::Vec& acc,
                                                        typename V::Vec a,
                                                        typename V::Vec b) {
  if constexpr (MulAddInPlace<L>::value && V::kFused && sizeof(typename V::Vec) == 32)
    asm("vfmadd231ps %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));
  else
    acc = V::MulAdd(a, b, acc);
}

// The products of R consecutive blocks of S ≥ 4 rows (the A tile's runs a,
// a + S·k_count, …) by columns U0 … U0 + G − 1 of a block of GS columns
// added into acc[r][u] (row block r, column U0 + u): one vector of S rows
// per column and row block. Two row blocks share each broadcast of B,
// so that the loads no longer bound the multiply-adds (with 16 registers, a
// 12-column block is done as two halves of 6). In blocks of 4 rows, blocks
// of one or two columns split the K sum into four interleaved chains, so the
// multiply-add latency does not bound them either (the sums are
// reassociated); wider blocks add every sum in increasing k, and the paired
// row blocks run their one- and two-column blocks up to eight blocks at a
// time for the same reason (run_narrow_columns).
template <typename L, int S, int G, int R, int GS = G>
__attribute__((always_inline)) inline void block_products(const float* a,
                                                          const float* b,
                                                          int k_count,
                                                          int U0,
                                                          typename VecOf<L, S>::Vec (*acc)[G]) {
  using V = VecOf<L, S>;
  using Vec = typename V::Vec;
  const int64_t a_step = static_cast<int64_t>(S) * k_count;
  if constexpr (G <= 2 && R == 1 && S <= 4) {
    Vec chain[3][G];
    for (int q = 0; q < 3; q++)
      for (int u = 0; u < G; u++)
        chain[q][u] = V::Zero();
    int kk = 0;
    for (; kk + 4 <= k_count; kk += 4) {
      const float* bk = b + kk * G;
      const float* ak = a + kk * S;
      for (int u = 0; u < G; u++) {
        acc[0][u] = V::MulAdd(V::Load(ak), V::Set1(bk[u]), acc[0][u]);
        chain[0][u] = V::MulAdd(V::Load(ak + S), V::Set1(bk[G + u]), chain[0][u]);
        chain[1][u] = V::MulAdd(V::Load(ak + 2 * S), V::Set1(bk[2 * G + u]), chain[1][u]);
        chain[2][u] = V::MulAdd(V::Load(ak + 3 * S), V::Set1(bk[3 * G + u]), chain[2][u]);
      }
    }
    for (; kk < k_count; kk++)
      for (int u = 0; u < G; u++)
        acc[0][u] = V::MulAdd(V::Load(a + kk * S), V::Set1(b[kk * G + u]), acc[0][u]);
    for (int u = 0; u < G; u++)
      acc[0][u] = V::Add(V::Add(acc[0][u], chain[0][u]), V::Add(chain[1][u], chain[2][u]));
  } else {
    // Running pointers, one per row block (offsets from a single A pointer
    // take a register per row block and k, and with three or four row
    // blocks those spill), four k a step.
    const float* ag[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++)
      ag[r] = a + r * a_step;
    const float* bk = b + U0;
    auto step = [&](int l) __attribute__((always_inline)) {
      Vec av[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; r++)
        av[r] = V::Load(ag[r] + l * S);
#pragma GCC unroll 12
      for (int u = 0; u < G; u++) {
        const Vec bu = V::Set1(bk[l * GS + u]);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
          // Only the paired blocks gain from the in-place form: with three
          // or four row blocks GCC keeps fewer A vectors and folds their
          // loads into the multiply-adds, which the asm cannot.
          if constexpr (R == 2)
            mul_add_into<L, V>(acc[r][u], av[r], bu);
          else
            acc[r][u] = V::MulAdd(av[r], bu, acc[r][u]);
        }
      }
    };
    auto advance = [&](int k) __attribute__((always_inline)) {
#pragma GCC unroll 8
      for (int r = 0; r < R; r++)
        ag[r] += k * S;
      bk += k * GS;
    };
    if constexpr (V::kFused) {
      for_k_by_four(k_count, step, advance);
    } else {
      // Without fused multiply-adds every product takes a register of its
      // own; four k a step then spill the sums of a 2×6 block (at AVX the
      // 1x1 layers of squeezenet1_1 ran at half speed). One k a step keeps
      // them in registers. The same sums in the same order.
      for (int kk = 0; kk < k_count; kk++) {
        step(0);
        advance(1);
      }
    }
  }
}

// One register block of wide_block's shape, from the start of its sums to
// their stores.
template <typename L, int S, int G, int R, int GS = G>
inline void wide_block(const KernelArgs& args,
                       const float* a,
                       const float* b,
                       int k_count,
                       int ii,
                       int block_jj,
                       int U0 = 0) {
  using V = VecOf<L, S>;
  const int jj = block_jj + U0;
  typename V::Vec acc[R][G];
#pragma GCC unroll 8
  for (int r = 0; r < R; r++)
    start_sums<V, S, G>(args, ii + r * S, jj, acc[r]);
  block_products<L, S, G, R, GS>(a, b, k_count, U0, acc);
#pragma GCC unroll 8
  for (int r = 0; r < R; r++)
    finish_sums<V, S, G>(args, ii + r * S, jj, acc[r]);
}

// Rows t0 .. t0 + kRows - 1 of a narrow block by its first kGroups × 4
// columns, every sum in registers through the K loop (each in increasing k,
// its own chain; the chains interleave so that the multiply-add latency does
// not bound them).
template <typename L, int kGroups, int kRows>
inline void
narrow_rows(const float* a, const float* b, int k_count, int s, int g, int t0, float (*sums)[12]) {
  using V4 = typename L::V4;
  using Vec = typename V4::Vec;
  Vec acc[kRows][kGroups];
#pragma GCC unroll 4
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 3
    for (int q = 0; q < kGroups; q++)
      acc[r][q] = V4::Load(&sums[t0 + r][q * 4]);
  }
  for (int kk = 0; kk < k_count; kk++) {
    const float* ak = a + kk * s + t0;
    const float* bk = b + kk * g;
#pragma GCC unroll 4
    for (int r = 0; r < kRows; r++) {
      const Vec x = V4::Set1(ak[r]);
#pragma GCC unroll 3
      for (int q = 0; q < kGroups; q++)
        acc[r][q] = V4::MulAdd(x, V4::Load(bk + q * 4), acc[r][q]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 3
    for (int q = 0; q < kGroups; q++)
      V4::Store(&sums[t0 + r][q * 4], acc[r][q]);
  }
}

// A block of 2 or 1 rows by g columns: 4-column vectors of B per A value,
// each sum in increasing k. Only the last rows of a tile come here (the
// wider blocks take the rest), so one routine serves every such shape and
// the build keeps few kernel copies.
template <typename L>
[[gnu::noinline]] void narrow_block(const KernelArgs& args,
                                    const float* a,
                                    const float* b,
                                    int k_count,
                                    int ii,
                                    int jj,
                                    int s,
                                    int g) {
  using V4 = typename L::V4;
  using Vec = typename V4::Vec;
  float sums[16][12];
  const int64_t at0 = static_cast<int64_t>(ii) * args.n_count;
  for (int t = 0; t < s; t++)
    for (int u = 0; u < g; u++)
      sums[t][u] = start_value(args, at0 + static_cast<int64_t>(jj + u) * s + t, ii + t, jj + u);

  const int groups = g / 4;
  for (int t = 0; t < s;) {
    const int rows = s - t >= 4 ? 4 : s - t >= 2 ? 2 : 1;
    switch (groups * 4 + rows) {
      case 3 * 4 + 4:
        narrow_rows<L, 3, 4>(a, b, k_count, s, g, t, sums);
        break;
      case 3 * 4 + 2:
        narrow_rows<L, 3, 2>(a, b, k_count, s, g, t, sums);
        break;
      case 3 * 4 + 1:
        narrow_rows<L, 3, 1>(a, b, k_count, s, g, t, sums);
        break;
      case 2 * 4 + 4:
        narrow_rows<L, 2, 4>(a, b, k_count, s, g, t, sums);
        break;
      case 2 * 4 + 2:
        narrow_rows<L, 2, 2>(a, b, k_count, s, g, t, sums);
        break;
      case 2 * 4 + 1:
        narrow_rows<L, 2, 1>(a, b, k_count, s, g, t, sums);
        break;
      case 1 * 4 + 4:
        narrow_rows<L, 1, 4>(a, b, k_count, s, g, t, sums);
        break;
      case 1 * 4 + 2:
        narrow_rows<L, 1, 2>(a, b, k_count, s, g, t, sums);
        break;
      case 1 * 4 + 1:
        narrow_rows<L, 1, 1>(a, b, k_count, s, g, t, sums);
        break;
      default:
        break;
    }
    t += rows;
  }
  for (int t = 0; t < s; t++) {
    for (int u = groups * 4; u < g; u++) {
      Vec acc = _mm_set_ss(sums[t][u]);
      for (int kk = 0; kk < k_count; kk++)
        acc = V4::MulAdd(_mm_set_ss(a[kk * s + t]), _mm_set_ss(b[kk * g + u]), acc);
      sums[t][u] = _mm_cvtss_f32(acc);
    }
  }

  if (args.last_k_tile && args.out_packing == 1) {
    // Each row's g sums as one run (the packing every block of 2 or 1 rows
    // meets: a packed output's tiles hold whole packs).
    for (int t = 0; t < s; t++)
      std::memcpy(args.out + (args.m_start + ii + t) * args.out_stride + args.n_start + jj, sums[t],
                  sizeof(float) * g);
    return;
  }
  for (int t = 0; t < s; t++) {
    for (int u = 0; u < g; u++) {
      if (args.last_k_tile)
        args.out[out_index(args, args.m_start + ii + t, args.n_start + jj + u)] = sums[t][u];
      else
        args.sum_tile[at0 + static_cast<int64_t>(jj + u) * s + t] = sums[t][u];
    }
  }
}

// Rows ii .. ii + kRows − 1 (a block of 1 or 2 rows) by kBlocks
// consecutive 12-column blocks from tile column jj (B tile at b), at 8 and
// 16 lanes:
// each row's 12 sums of a block as one 8-float and one 4-float vector, every
// sum in increasing k (as in narrow_rows), and kBlocks column blocks at once,
// so that 8 chains are in flight and the multiply-add latency does not bound
// them.
template <typename L, int kRows, int kBlocks>
inline void narrow_twelves(const KernelArgs& args,
                           const float* a,
                           const float* b,
                           int k_count,
                           int ii,
                           int jj) {
  using V8 = typename L::V8;
  using V4 = typename L::V4;
  using Vec8 = typename V8::Vec;
  using Vec4 = typename V4::Vec;
  static_assert(sizeof(Vec8) == 32 && sizeof(Vec4) == 16, "8- and 4-float vectors");
  Vec8 lo[kBlocks][kRows];
  Vec4 hi[kBlocks][kRows];
  const int64_t at0 = static_cast<int64_t>(ii) * args.n_count;
  const bool row_start =
      args.first_k_tile && (args.c == nullptr || args.c_type == 1 || args.c_type == 2 ||
                            args.c_type < 0 || args.c_type > 4);
  for (int r = 0; r < kRows; r++) {
    if (row_start) {
      // Zero, or one value per row.
      const float v = args.c == nullptr || args.c_type < 0 || args.c_type > 4
                          ? 0.f
                          : args.c[args.m_start + ii + r];
      for (int q = 0; q < kBlocks; q++) {
        lo[q][r] = V8::Set1(v);
        hi[q][r] = V4::Set1(v);
      }
    } else {
      for (int q = 0; q < kBlocks; q++) {
        alignas(32) float start[12];
        for (int u = 0; u < 12; u++) {
          const int col = jj + 12 * q + u;
          start[u] = start_value(args, at0 + static_cast<int64_t>(col) * kRows + r, ii + r, col);
        }
        lo[q][r] = V8::Load(start);
        hi[q][r] = V4::Load(start + 8);
      }
    }
  }
  const int64_t block_step = static_cast<int64_t>(12) * k_count;
  for (int kk = 0; kk < k_count; kk++) {
    Vec8 x[kRows];
    for (int r = 0; r < kRows; r++)
      x[r] = V8::Set1(a[kk * kRows + r]);
#pragma GCC unroll 4
    for (int q = 0; q < kBlocks; q++) {
      const float* bk = b + q * block_step + kk * 12;
      const Vec8 b8 = V8::Load(bk);
      const Vec4 b4 = V4::Load(bk + 8);
      for (int r = 0; r < kRows; r++) {
        lo[q][r] = V8::MulAdd(x[r], b8, lo[q][r]);
        hi[q][r] = V4::MulAdd(_mm256_castps256_ps128(x[r]), b4, hi[q][r]);
      }
    }
  }
  for (int q = 0; q < kBlocks; q++) {
    const int col0 = jj + 12 * q;
    if (args.last_k_tile && args.out_packing == 1) {
      for (int r = 0; r < kRows; r++) {
        float* row = args.out + (args.m_start + ii + r) * args.out_stride + args.n_start + col0;
        V8::Store(row, lo[q][r]);
        V4::Store(row + 8, hi[q][r]);
      }
      continue;
    }
    for (int r = 0; r < kRows; r++) {
      alignas(32) float sums[12];
      V8::Store(sums, lo[q][r]);
      V4::Store(sums + 8, hi[q][r]);
      for (int u = 0; u < 12; u++) {
        if (args.last_k_tile)
          args.out[out_index(args, args.m_start + ii + r, args.n_start + col0 + u)] = sums[u];
        else
          args.sum_tile[at0 + static_cast<int64_t>(col0 + u) * kRows + r] = sums[u];
      }
    }
  }
}

// The 12-column blocks of a block of 1 or 2 rows (A tile at a), several at
// a time (narrow_twelves); returns the tile columns they cover.
template <typename L>
inline int run_narrow_twelves(const KernelArgs& args,
                              const float* a,
                              const float* b_tile,
                              int n_count,
                              int k_count,
                              int ii,
                              int s) {
  const int blocks = n_count / 12;
  const int64_t block_step = static_cast<int64_t>(12) * k_count;
  int q = 0;
  if (s == 2) {
    for (; q + 2 <= blocks; q += 2)
      narrow_twelves<L, 2, 2>(args, a, b_tile + q * block_step, k_count, ii, 12 * q);
    for (; q < blocks; q++)
      narrow_twelves<L, 2, 1>(args, a, b_tile + q * block_step, k_count, ii, 12 * q);
  } else {
    for (; q + 4 <= blocks; q += 4)
      narrow_twelves<L, 1, 4>(args, a, b_tile + q * block_step, k_count, ii, 12 * q);
    for (; q < blocks; q++)
      narrow_twelves<L, 1, 1>(args, a, b_tile + q * block_step, k_count, ii, 12 * q);
  }
  return 12 * blocks;
}

template <typename L, int S>
inline void run_row_block(const KernelArgs& args,
                          const float* a,
                          const float* b_tile,
                          int n_count,
                          int k_count,
                          int ii) {
  for_column_blocks(n_count, [&](int jj, int g) {
    const float* b = column_block_b(b_tile, jj, k_count);
    switch (g) {
      case 12:
        wide_block<L, S, 12, 1>(args, a, b, k_count, ii, jj);
        break;
      case 8:
        wide_block<L, S, 8, 1>(args, a, b, k_count, ii, jj);
        break;
      case 4:
        wide_block<L, S, 4, 1>(args, a, b, k_count, ii, jj);
        break;
      case 2:
        wide_block<L, S, 2, 1>(args, a, b, k_count, ii, jj);
        break;
      default:
        wide_block<L, S, 1, 1>(args, a, b, k_count, ii, jj);
        break;
    }
  });
}

// Whether the sums of a tile's blocks of 8 rows start from zero or one
// value per row (a first K tile whose C term is none, a scalar or one per
// row) and end in an output packed by 8 (the last K tile):
// pair_twelves then settles both once per tile.
inline bool rows_start_packed_end(const KernelArgs& args) {
  return args.first_k_tile && args.last_k_tile && args.out_packing == 8 &&
         (args.c == nullptr || args.c_type == 0 || args.c_type == 1 || args.c_type == 2);
}

// The `blocks` 12-column blocks from tile column 0 of two blocks of 8 rows
// from tile row ii, each as two halves of 6 columns (wide_block<L, 8, 6, 2>,
// the same sums in the same order), in one call. At small K a block's
// multiply-adds are few (192 at K = 16), and a call per block with its tests
// of where the sums start and end cost about half as much again; kRowsPacked
// (rows_start_packed_end) takes those tests out of the loop, the start
// vectors and output runs set once per tile.
template <typename L, bool kRowsPacked>
[[gnu::noinline]] void pair_twelves(const KernelArgs& args,
                                    const float* a,
                                    const float* b_tile,
                                    int blocks,
                                    int k_count,
                                    int ii) {
  using V = VecOf<L, 8>;
  using Vec = typename V::Vec;
  alignas(32) float start[2][8];
  float* out[2] = {nullptr, nullptr};
  if constexpr (kRowsPacked) {
    for (int r = 0; r < 2; r++) {
      const int row = args.m_start + ii + 8 * r;
      Vec v = V::Zero();
      if (args.c != nullptr && args.c_type == 0)
        v = V::Set1(args.c[0]);
      else if (args.c != nullptr)
        v = V::Load(args.c + row);
      V::Store(start[r], v);
      out[r] = args.out + (row / 8) * args.out_stride * 8 + static_cast<int64_t>(args.n_start) * 8;
    }
    // The start vectors are read from memory per block: held in registers
    // across the blocks they cost the K loop a spilled sum per pack. The
    // empty asm lets the array escape, so the stores to the output may
    // alias it and the compiler cannot keep it in registers.
    asm volatile("" : : "r"(start) : "memory");
  }
  for (int q = 0; q < blocks; q++) {
    const float* b = column_block_b(b_tile, 12 * q, k_count);
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
      const int jj = 12 * q + 6 * h;
      Vec acc[2][6];
      if constexpr (kRowsPacked) {
#pragma GCC unroll 2
        for (int r = 0; r < 2; r++)
#pragma GCC unroll 6
          for (int u = 0; u < 6; u++)
            acc[r][u] = V::Load(start[r]);
      } else {
#pragma GCC unroll 2
        for (int r = 0; r < 2; r++)
          start_sums<V, 8, 6>(args, ii + 8 * r, jj, acc[r]);
      }
      block_products<L, 8, 6, 2, 12>(a, b, k_count, 6 * h, acc);
      if constexpr (kRowsPacked) {
#pragma GCC unroll 2
        for (int r = 0; r < 2; r++) {
#pragma GCC unroll 6
          for (int u = 0; u < 6; u++)
            V::Store(out[r] + static_cast<int64_t>(jj + u) * 8, acc[r][u]);
        }
      } else {
#pragma GCC unroll 2
        for (int r = 0; r < 2; r++)
          finish_sums<V, 8, 6>(args, ii + 8 * r, jj, acc[r]);
      }
    }
  }
}

// Two consecutive blocks of the widest S rows from tile row ii, sharing
// the broadcasts of B: with 32 registers whole 12- and 8-column blocks,
// with 16 registers halves of them (the 12-column blocks all in one call,
// pair_twelves).
template <typename L, int S>
inline void run_row_block_pair(const KernelArgs& args,
                               const float* a,
                               const float* b_tile,
                               int n_count,
                               int k_count,
                               int ii) {
  int twelves_end = 0;
  if constexpr (S == 8) {
    const int blocks = n_count / 12;
    if (blocks > 0) {
      if (rows_start_packed_end(args))
        pair_twelves<L, true>(args, a, b_tile, blocks, k_count, ii);
      else
        pair_twelves<L, false>(args, a, b_tile, blocks, k_count, ii);
    }
    twelves_end = 12 * blocks;
  }
  for_column_blocks(n_count, [&](int jj, int g) {
    if (jj < twelves_end)
      return;
    const float* b = column_block_b(b_tile, jj, k_count);
    switch (g) {
      case 12:
        if constexpr (S == 16) {
          wide_block<L, S, 12, 2>(args, a, b, k_count, ii, jj);
        } else {
          wide_block<L, S, 6, 2, 12>(args, a, b, k_count, ii, jj, 0);
          wide_block<L, S, 6, 2, 12>(args, a, b, k_count, ii, jj, 6);
        }
        break;
      case 8:
        if constexpr (S == 16) {
          wide_block<L, S, 8, 2>(args, a, b, k_count, ii, jj);
        } else {
          wide_block<L, S, 4, 2, 8>(args, a, b, k_count, ii, jj, 0);
          wide_block<L, S, 4, 2, 8>(args, a, b, k_count, ii, jj, 4);
        }
        break;
      case 4:
        wide_block<L, S, 4, 2>(args, a, b, k_count, ii, jj);
        break;
      default:
        // One- and two-column blocks: run_narrow_columns, after all pairs.
        break;
    }
  });
}

// Three consecutive blocks of 8 rows from tile row ii, sharing the
// broadcasts of B, by 4-column pieces of the column blocks: 12 sums, three
// loads of A and four broadcasts per k (a lone block of 8 rows by 12 columns
// needs a broadcast per multiply-add, and the loads bound it). The one- and
// two-column blocks are left to run_narrow_columns, as for the pairs.
template <typename L>
inline void run_row_block_triple(const KernelArgs& args,
                                 const float* a,
                                 const float* b_tile,
                                 int n_count,
                                 int k_count,
                                 int ii) {
  for_column_blocks(n_count, [&](int jj, int g) {
    if (g < 4)
      return;
    const float* b = column_block_b(b_tile, jj, k_count);
    for (int u0 = 0; u0 < g; u0 += 4) {
      if (g == 12)
        wide_block<L, 8, 4, 3, 12>(args, a, b, k_count, ii, jj, u0);
      else if (g == 8)
        wide_block<L, 8, 4, 3, 8>(args, a, b, k_count, ii, jj, u0);
      else
        wide_block<L, 8, 4, 3, 4>(args, a, b, k_count, ii, jj, u0);
    }
  });
}

// R consecutive blocks of 16 rows and the block of 8 rows after them (the A
// tile's runs a, a + 16·k_count, …) by columns U0 … U0 + G − 1 (G even) of a
// block of GS columns, at 16 lanes. The 8-row block's sums go two columns to
// a vector, column u in the low half and u + 1 in the high half, with A's 8
// rows loaded into both halves: the broadcasts of B the 16-row blocks take
// give its B by one shuffle per column pair, so the 8 rows cost one more
// load per k and half a multiply-add per column. Every sum adds its
// products in increasing k, as wide_block's.
template <typename L, int G, int R, int GS = G>
inline void wide_block_and_eight(const KernelArgs& args,
                                 const float* a,
                                 const float* b,
                                 int k_count,
                                 int ii,
                                 int block_jj,
                                 int U0 = 0) {
  static_assert(L::kV == 16 && G % 2 == 0, "blocks of 16 and 8 rows, column pairs");
  using V16 = typename L::V16;
  using V8 = typename L::V8;
  using Vec = typename V16::Vec;
  using Vec8 = typename V8::Vec;
  constexpr int H = G / 2;
  const int jj = block_jj + U0;
  Vec acc[R][G];
  Vec pairs[H];
#pragma GCC unroll 2
  for (int r = 0; r < R; r++)
    start_sums<V16, 16, G>(args, ii + 16 * r, jj, acc[r]);
  {
    Vec8 low[G];
    start_sums<V8, 8, G>(args, ii + 16 * R, jj, low);
#pragma GCC unroll 6
    for (int h = 0; h < H; h++)
      pairs[h] = _mm512_insertf32x8(_mm512_castps256_ps512(low[2 * h]), low[2 * h + 1], 1);
  }

  const int64_t a_step = static_cast<int64_t>(16) * k_count;
  const float* a8 = a + R * a_step;
  // One k: the broadcast of column u's B value, bu(u).
  auto step = [&](const Vec* av, Vec av8, auto bu) {
#pragma GCC unroll 6
    for (int h = 0; h < H; h++) {
      const Vec b0 = bu(2 * h);
      const Vec b1 = bu(2 * h + 1);
#pragma GCC unroll 2
      for (int r = 0; r < R; r++) {
        acc[r][2 * h] = V16::MulAdd(av[r], b0, acc[r][2 * h]);
        acc[r][2 * h + 1] = V16::MulAdd(av[r], b1, acc[r][2 * h + 1]);
      }
      pairs[h] = V16::MulAdd(av8, _mm512_shuffle_f32x4(b0, b1, 0x44), pairs[h]);
    }
  };
  // Running pointers and four k a step, as in block_products.
  const float* ag[R];
#pragma GCC unroll 2
  for (int r = 0; r < R; r++)
    ag[r] = a + r * a_step;
  const float* bk = b + U0;
  auto one_k = [&](int l) __attribute__((always_inline)) {
    Vec av[R];
#pragma GCC unroll 2
    for (int r = 0; r < R; r++)
      av[r] = V16::Load(ag[r] + l * 16);
    const Vec av8 = _mm512_broadcast_f32x8(V8::Load(a8 + l * 8));
    step(av, av8, [&](int u) { return V16::Set1(bk[l * GS + u]); });
  };
  for_k_by_four(
      k_count, one_k, [&](int k) __attribute__((always_inline)) {
#pragma GCC unroll 2
        for (int r = 0; r < R; r++)
          ag[r] += k * 16;
        a8 += k * 8;
        bk += k * GS;
      });

#pragma GCC unroll 2
  for (int r = 0; r < R; r++)
    finish_sums<V16, 16, G>(args, ii + 16 * r, jj, acc[r]);
  Vec8 low[G];
#pragma GCC unroll 6
  for (int h = 0; h < H; h++) {
    low[2 * h] = _mm512_castps512_ps256(pairs[h]);
    low[2 * h + 1] = _mm512_extractf32x8_ps(pairs[h], 1);
  }
  finish_sums<V8, 8, G>(args, ii + 16 * R, jj, low);
}

// R blocks of 16 rows from tile row ii and the block of 8 rows after them,
// at 16 lanes, by the column blocks of 4 columns and more
// (wide_block_and_eight: with one block of 16 rows whole blocks, with two
// the 12-column blocks as halves of 6, so the sums fit the 32 registers).
// The one- and two-column blocks are left to run_narrow_columns and
// run_eight_narrow_columns.
template <typename L, int R>
inline void run_rows_and_eight(const KernelArgs& args,
                               const float* a,
                               const float* b_tile,
                               int n_count,
                               int k_count,
                               int ii) {
  for_column_blocks(n_count, [&](int jj, int g) {
    const float* b = column_block_b(b_tile, jj, k_count);
    switch (g) {
      case 12:
        if constexpr (R == 1) {
          wide_block_and_eight<L, 12, 1>(args, a, b, k_count, ii, jj);
        } else {
          wide_block_and_eight<L, 6, R, 12>(args, a, b, k_count, ii, jj, 0);
          wide_block_and_eight<L, 6, R, 12>(args, a, b, k_count, ii, jj, 6);
        }
        break;
      case 8:
        wide_block_and_eight<L, 8, R>(args, a, b, k_count, ii, jj);
        break;
      case 4:
        wide_block_and_eight<L, 4, R>(args, a, b, k_count, ii, jj);
        break;
      default:
        break;
    }
  });
}

// The one- and two-column blocks of the block of 8 rows from tile row ii
// (A tile run a) that joined blocks of 16 rows (run_rows_and_eight).
template <typename L>
inline void run_eight_narrow_columns(const KernelArgs& args,
                                     const float* a,
                                     const float* b_tile,
                                     int n_count,
                                     int k_count,
                                     int ii) {
  for_column_blocks(n_count, [&](int jj, int g) {
    const float* b = column_block_b(b_tile, jj, k_count);
    if (g == 2)
      wide_block<L, 8, 2, 1>(args, a, b, k_count, ii, jj);
    else if (g == 1)
      wide_block<L, 8, 1, 1>(args, a, b, k_count, ii, jj);
  });
}

// The G-column block (G 1 or 2; a tile has at most one of each) of the
// first `rows` rows of the tile, which are whole blocks of the widest S
// rows: R of those row blocks at a time, as many as fit, then fewer. Each
// sum adds in increasing k, and the R·G sums are independent chains, so
// that the multiply-add latency does not bound them.
template <typename L, int S, int G>
inline void run_narrow_columns(const KernelArgs& args,
                               const float* a_tile,
                               const float* b_tile,
                               int n_count,
                               int k_count,
                               int rows) {
  int jj = -1;
  for_column_blocks(n_count, [&](int j, int g) {
    if (g == G)
      jj = j;
  });
  if (jj < 0)
    return;
  const float* b = column_block_b(b_tile, jj, k_count);
  int ii = 0;
  auto run = [&](auto r_count) {
    constexpr int R = decltype(r_count)::value;
    for (; ii + R * S <= rows; ii += R * S)
      wide_block<L, S, G, R>(args, a_tile + static_cast<int64_t>(ii) * k_count, b, k_count, ii, jj);
  };
  if constexpr (G == 1)
    run(std::integral_constant<int, 8>());
  run(std::integral_constant<int, 4>());
  run(std::integral_constant<int, 2>());
  run(std::integral_constant<int, 1>());
}

// The register-blocked kernel (gemm_x86.h's gemm_tile_kernel).
template <typename L>
void tile_kernel(const float* a_tile,
                 const float* b_tile,
                 const Mat& c_mat,
                 float* sum_tile,
                 Mat& out_blob,
                 int c_broadcast_type,
                 int m_start,
                 int m_count,
                 int n_start,
                 int n_count,
                 int k_start,
                 int k_count,
                 bool last_k_tile) {
  const KernelArgs args = kernel_args(c_mat, sum_tile, out_blob, c_broadcast_type, m_start, n_start,
                                      n_count, k_start, last_k_tile);
  const float* a = a_tile;
  // The row blocks are those of m_count whatever the order: pairs of the
  // leading widest blocks first (at 8 lanes the last pair and a widest block
  // after it as three; at 16 lanes a block of 8 rows with the last pair or
  // the widest block after the pairs), then the rest from where they end.
  int paired = 0;
  if constexpr (L::kV >= 8) {
    int pairs_end = m_count / (2 * L::kV) * (2 * L::kV);
    // At 8 lanes a block of 8 rows left after the pairs joins the last pair
    // as three blocks (run_row_block_triple).
    const bool triple = L::kV == 8 && pairs_end > 0 && m_count - pairs_end >= L::kV;
    if (triple)
      pairs_end -= 2 * L::kV;
    // At 16 lanes a block of 8 rows joins the widest block after the pairs,
    // or else the last pair (run_rows_and_eight): the blocks of 16 rows it
    // joins.
    int joined = 0;
    if constexpr (L::kV == 16) {
      const int rest = m_count - pairs_end;
      if (rest >= 16 + 8) {
        joined = 1;
      } else if (rest >= 8 && rest < 16 && pairs_end > 0) {
        joined = 2;
        pairs_end -= 2 * L::kV;
      }
    }
    for (; paired < pairs_end; paired += 2 * L::kV) {
      run_row_block_pair<L, L::kV>(args, a, b_tile, n_count, k_count, paired);
      a += static_cast<int64_t>(2 * L::kV) * k_count;
    }
    if constexpr (L::kV == 8) {
      if (triple) {
        run_row_block_triple<L>(args, a, b_tile, n_count, k_count, paired);
        paired += 3 * L::kV;
        a += static_cast<int64_t>(3 * L::kV) * k_count;
      }
    }
    if constexpr (L::kV == 16) {
      if (joined == 1)
        run_rows_and_eight<L, 1>(args, a, b_tile, n_count, k_count, paired);
      else if (joined == 2)
        run_rows_and_eight<L, 2>(args, a, b_tile, n_count, k_count, paired);
      paired += joined * L::kV;
      a += static_cast<int64_t>(joined * L::kV) * k_count;
    }
    // Their one- and two-column blocks, many row blocks at a time.
    run_narrow_columns<L, L::kV, 2>(args, a_tile, b_tile, n_count, k_count, paired);
    run_narrow_columns<L, L::kV, 1>(args, a_tile, b_tile, n_count, k_count, paired);
    if constexpr (L::kV == 16) {
      if (joined > 0) {
        run_eight_narrow_columns<L>(args, a, b_tile, n_count, k_count, paired);
        paired += L::kV / 2;
        a += static_cast<int64_t>(L::kV / 2) * k_count;
      }
    }
  }
  for_row_blocks<L>(m_count - paired, [&](int rest, int s) {
    const int ii = paired + rest;
    // Blocks of 4 rows and more take vectors of their own width; the
    // 2- and 1-row blocks share the narrow routine.
    if (s == L::kV) {
      run_row_block<L, L::kV>(args, a, b_tile, n_count, k_count, ii);
    } else if (L::kV >= 8 && s == L::kV / 2) {
      if constexpr (L::kV >= 8)
        run_row_block<L, L::kV / 2>(args, a, b_tile, n_count, k_count, ii);
    } else if (L::kV >= 16 && s == L::kV / 4) {
      if constexpr (L::kV >= 16)
        run_row_block<L, L::kV / 4>(args, a, b_tile, n_count, k_count, ii);
    } else {
      const float* b = b_tile;
      int done = 0;
      if constexpr (L::kV >= 8) {
        // The 12-column blocks in 8- and 4-float vectors, several blocks at
        // a time.
        done = run_narrow_twelves<L>(args, a, b_tile, n_count, k_count, ii, s);
      }
      for_column_blocks(n_count, [&](int jj, int g) {
        if (jj >= done)
          narrow_block<L>(args, a, b, k_count, ii, jj, s, g);
        b += static_cast<int64_t>(g) * k_count;
      });
    }
    a += static_cast<int64_t>(s) * k_count;
  });
}

// ---------------------------------------------------------------- transposed output

template <typename L>
void unpack_output_tile_transposed(const float* sum_tile,
                                   Mat& out_blob,
                                   int m_start,
                                   int m_count,
                                   int n_start,
                                   int n_count) {
  const int p = packing_of(out_blob);
  if (p != 1 && p != 4 && !(p == 8 && L::kV >= 8) && !(p == 16 && L::kV >= 16))
    return;
  if (m_count <= 0 || n_count <= 0)
    return;
  float* out = static_cast<float*>(out_blob.data);
  const int64_t stride = stride_of(out_blob);
  for_row_blocks<L>(m_count, [&](int ii, int rb) {
    const float* block = sum_tile + static_cast<int64_t>(ii) * n_count;
    const int m0 = m_start + ii;
    for (int jj = 0; jj < n_count; jj++) {
      const int n = n_start + jj;
      const float* column = block + static_cast<int64_t>(jj) * rb;
      if (p == 1) {
        std::memcpy(out + n * stride + m0, column, sizeof(float) * rb);
      } else {
        float* lane = out + ((n / p) * stride + m0) * p + (n % p);
        for (int r = 0; r < rb; r++)
          lane[static_cast<int64_t>(r) * p] = column[r];
      }
    }
  });
}

}  // namespace
}  // namespace gemm_tiles
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_TILES_H_
