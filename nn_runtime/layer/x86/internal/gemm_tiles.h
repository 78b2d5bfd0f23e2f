// The tiled Gemm written once over a level's lane types: the tile packers,
// the register-blocked tile kernel, the transposed output, and the driver of
// create_pipeline and forward. Each ISA file instantiates it with its level
// struct `L`:
//
//   struct GemmLevel {
//     using V4 = ...; using V8 = ...; using V16 = ...;  // unused widths: V4
//     static constexpr int kV = 8;                      // widest row block
//   };
//
// Everything here has internal linkage, so each ISA file keeps its own copy
// compiled with its own flags (see simd.h). Layouts: gemm_x86.h.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_TILES_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_TILES_H_

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "nn_runtime/layer/gemm.h"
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

// `count` runs of P floats (src, one per tile row or column) written as P
// rows of `count` floats (dst): the pack's K values become tile rows.
template <int P>
inline void transpose_runs(const float* src, float* dst, int count) {
  for (int u = 0; u < count; u++) {
    const float* run = src + u * P;
    for (int l = 0; l < P; l++)
      dst[l * count + u] = run[l];
  }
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
      for (int kk = 0; kk < k_count; kk++) {
        const int k = k_start + kk;
        const float* row = data + (k / p) * stride * p + (k % p);
        if (p == 1) {
          std::memcpy(out + kk * s, row + m0, sizeof(float) * s);
        } else {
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
      // Per K value the block's columns are runs of a packed row's lanes.
      for (int kk = 0; kk < k_count; kk++) {
        const int64_t k_offset = static_cast<int64_t>(k_start + kk) * p;
        for (int u = 0; u < g; u++) {
          const int n = n_start + jj + u;
          out[kk * g + u] = data[(n / p) * stride * p + k_offset + (n % p)];
        }
      }
    } else {
      for (int u = 0; u < g; u++) {
        const float* row = data + static_cast<int64_t>(n_start + jj + u) * stride;
        for (int kk = 0; kk < k_count; kk++)
          out[kk * g + u] = row[k_start + kk];
      }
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
  float* out = b_tile;
  for_column_blocks(n_count, [&](int jj, int g) {
    const int n0 = n_start + jj;
    if (p > 1 && k_start % p == 0 && k_count % p == 0) {
      // Each packed row holds the block's g columns as g runs of p K
      // values side by side: read them in order, write them transposed.
      for (int kk = 0; kk < k_count; kk += p) {
        const float* src = data + ((k_start + kk) / p) * stride * p + static_cast<int64_t>(n0) * p;
        transpose_runs(src, out + kk * g, g, p);
      }
    } else {
      for (int kk = 0; kk < k_count; kk++) {
        const int k = k_start + kk;
        const float* row = data + (k / p) * stride * p + (k % p);
        if (p == 1) {
          std::memcpy(out + kk * g, row + n0, sizeof(float) * g);
        } else {
          for (int u = 0; u < g; u++)
            out[kk * g + u] = row[static_cast<int64_t>(n0 + u) * p];
        }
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

// R consecutive blocks of S ≥ 4 rows (the A tile's runs a, a + S·k_count,
// …) by columns U0 … U0 + G − 1 of a block of GS columns: one vector of S
// rows per column and row block. Two row blocks share each broadcast of B,
// so that the loads no longer bound the multiply-adds (with 16 registers, a
// 12-column block is done as two halves of 6). Blocks of one or two columns
// split the K sum into four interleaved chains, so the multiply-add latency
// does not bound them either (the sums are reassociated).
template <typename L, int S, int G, int R, int GS = G, int U0 = 0>
inline void wide_block(const KernelArgs& args,
                       const float* a,
                       const float* b,
                       int k_count,
                       int ii,
                       int block_jj) {
  using V = VecOf<L, S>;
  const int jj = block_jj + U0;
  using Vec = typename V::Vec;
  Vec acc[R][G];
  for (int r = 0; r < R; r++) {
    const int block = ii + r * S;
    const int64_t at = static_cast<int64_t>(block) * args.n_count + static_cast<int64_t>(jj) * S;
    if (!args.first_k_tile || (args.c != nullptr && args.c_type == 3)) {
      const float* from = args.first_k_tile ? args.c + at : args.sum_tile + at;
      for (int u = 0; u < G; u++)
        acc[r][u] = V::Load(from + u * S);
    } else if (args.c == nullptr || args.c_type < 0 || args.c_type > 4) {
      for (int u = 0; u < G; u++)
        acc[r][u] = V::Zero();
    } else if (args.c_type == 0) {
      for (int u = 0; u < G; u++)
        acc[r][u] = V::Set1(args.c[0]);
    } else if (args.c_type == 4) {
      for (int u = 0; u < G; u++)
        acc[r][u] = V::Set1(args.c[args.n_start + jj + u]);
    } else {
      const Vec rows = V::Load(args.c + args.m_start + block);
      for (int u = 0; u < G; u++)
        acc[r][u] = rows;
    }
  }

  const int64_t a_step = static_cast<int64_t>(S) * k_count;
  if constexpr (G <= 2 && R == 1 && GS == G) {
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
    for (int kk = 0; kk < k_count; kk++) {
      Vec av[R];
      for (int r = 0; r < R; r++)
        av[r] = V::Load(a + r * a_step + kk * S);
      const float* bk = b + kk * GS + U0;
#pragma GCC unroll 12
      for (int u = 0; u < G; u++) {
        const Vec bu = V::Set1(bk[u]);
        for (int r = 0; r < R; r++)
          acc[r][u] = V::MulAdd(av[r], bu, acc[r][u]);
      }
    }
  }

  for (int r = 0; r < R; r++) {
    const int block = ii + r * S;
    const int64_t at = static_cast<int64_t>(block) * args.n_count + static_cast<int64_t>(jj) * S;
    if (!args.last_k_tile) {
      for (int u = 0; u < G; u++)
        V::Store(args.sum_tile + at + u * S, acc[r][u]);
      continue;
    }
    const int R0 = args.m_start + block;
    const int C0 = args.n_start + jj;
    const int p = args.out_packing;
    if (p == S) {
      float* base = args.out + (R0 / p) * args.out_stride * p + static_cast<int64_t>(C0) * p;
      for (int u = 0; u < G; u++)
        V::Store(base + u * p, acc[r][u]);
      continue;
    }
    float lanes[G][S];
    for (int u = 0; u < G; u++)
      V::Store(lanes[u], acc[r][u]);
    if (p == 1) {
      for (int t = 0; t < S; t++) {
        float* row = args.out + (R0 + t) * args.out_stride + C0;
        for (int u = 0; u < G; u++)
          row[u] = lanes[u][t];
      }
      continue;
    }
    // p < S: S / p groups of p rows, each a run of p floats per column.
    for (int group = 0; group < S / p; group++) {
      float* base =
          args.out + ((R0 + group * p) / p) * args.out_stride * p + static_cast<int64_t>(C0) * p;
      for (int u = 0; u < G; u++)
        std::memcpy(base + u * p, &lanes[u][group * p], sizeof(float) * p);
    }
  }
}

// A block of 1 or 2 rows: 4-column vectors of B per A value.
template <typename L, int S, int G>
inline void narrow_block(const KernelArgs& args,
                         const float* a,
                         const float* b,
                         int k_count,
                         int ii,
                         int jj) {
  using V4 = typename L::V4;
  using Vec = typename V4::Vec;
  constexpr int kGroups = G >= 4 ? G / 4 : 0;
  float sums[S][G];
  const int64_t at0 = static_cast<int64_t>(ii) * args.n_count;
  for (int t = 0; t < S; t++)
    for (int u = 0; u < G; u++)
      sums[t][u] = start_value(args, at0 + static_cast<int64_t>(jj + u) * S + t, ii + t, jj + u);

  for (int t = 0; t < S; t++) {
    if constexpr (kGroups > 0) {
      Vec acc[kGroups];
      for (int q = 0; q < kGroups; q++)
        acc[q] = V4::Load(&sums[t][q * 4]);
      for (int kk = 0; kk < k_count; kk++) {
        const Vec av = V4::Set1(a[kk * S + t]);
        for (int q = 0; q < kGroups; q++)
          acc[q] = V4::MulAdd(av, V4::Load(b + kk * G + q * 4), acc[q]);
      }
      for (int q = 0; q < kGroups; q++)
        V4::Store(&sums[t][q * 4], acc[q]);
    } else {
      for (int u = 0; u < G; u++) {
        Vec acc = _mm_set_ss(sums[t][u]);
        for (int kk = 0; kk < k_count; kk++)
          acc = V4::MulAdd(_mm_set_ss(a[kk * S + t]), _mm_set_ss(b[kk * G + u]), acc);
        sums[t][u] = _mm_cvtss_f32(acc);
      }
    }
  }

  for (int t = 0; t < S; t++) {
    for (int u = 0; u < G; u++) {
      if (args.last_k_tile)
        args.out[out_index(args, args.m_start + ii + t, args.n_start + jj + u)] = sums[t][u];
      else
        args.sum_tile[at0 + static_cast<int64_t>(jj + u) * S + t] = sums[t][u];
    }
  }
}

template <typename L, int S, int G>
inline void run_block(const KernelArgs& args,
                      const float* a,
                      const float* b,
                      int k_count,
                      int ii,
                      int jj) {
  if constexpr (S >= 4)
    wide_block<L, S, G, 1>(args, a, b, k_count, ii, jj);
  else
    narrow_block<L, S, G>(args, a, b, k_count, ii, jj);
}

template <typename L, int S>
inline void run_row_block(const KernelArgs& args,
                          const float* a,
                          const float* b_tile,
                          int n_count,
                          int k_count,
                          int ii) {
  const float* b = b_tile;
  for_column_blocks(n_count, [&](int jj, int g) {
    switch (g) {
      case 12:
        run_block<L, S, 12>(args, a, b, k_count, ii, jj);
        break;
      case 8:
        run_block<L, S, 8>(args, a, b, k_count, ii, jj);
        break;
      case 4:
        run_block<L, S, 4>(args, a, b, k_count, ii, jj);
        break;
      case 2:
        run_block<L, S, 2>(args, a, b, k_count, ii, jj);
        break;
      default:
        run_block<L, S, 1>(args, a, b, k_count, ii, jj);
        break;
    }
    b += static_cast<int64_t>(g) * k_count;
  });
}

// Two consecutive blocks of the widest S rows from tile row ii, sharing
// the broadcasts of B: with 32 registers whole 12- and 8-column blocks,
// with 16 registers halves of them.
template <typename L, int S>
inline void run_row_block_pair(const KernelArgs& args,
                               const float* a,
                               const float* b_tile,
                               int n_count,
                               int k_count,
                               int ii) {
  const float* b = b_tile;
  const float* a_next = a + static_cast<int64_t>(S) * k_count;
  for_column_blocks(n_count, [&](int jj, int g) {
    switch (g) {
      case 12:
        if constexpr (S == 16) {
          wide_block<L, S, 12, 2>(args, a, b, k_count, ii, jj);
        } else {
          wide_block<L, S, 6, 2, 12, 0>(args, a, b, k_count, ii, jj);
          wide_block<L, S, 6, 2, 12, 6>(args, a, b, k_count, ii, jj);
        }
        break;
      case 8:
        if constexpr (S == 16) {
          wide_block<L, S, 8, 2>(args, a, b, k_count, ii, jj);
        } else {
          wide_block<L, S, 4, 2, 8, 0>(args, a, b, k_count, ii, jj);
          wide_block<L, S, 4, 2, 8, 4>(args, a, b, k_count, ii, jj);
        }
        break;
      case 4:
        wide_block<L, S, 4, 2>(args, a, b, k_count, ii, jj);
        break;
      case 2:
        wide_block<L, S, 2, 1>(args, a, b, k_count, ii, jj);
        wide_block<L, S, 2, 1>(args, a_next, b, k_count, ii + S, jj);
        break;
      default:
        wide_block<L, S, 1, 1>(args, a, b, k_count, ii, jj);
        wide_block<L, S, 1, 1>(args, a_next, b, k_count, ii + S, jj);
        break;
    }
    b += static_cast<int64_t>(g) * k_count;
  });
}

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
  const float* a = a_tile;
  // The row blocks are those of m_count whatever the order: pairs of the
  // leading widest blocks first, then the rest from where they end.
  int paired = 0;
  if constexpr (L::kV >= 8) {
    for (; paired + 2 * L::kV <= m_count; paired += 2 * L::kV) {
      run_row_block_pair<L, L::kV>(args, a, b_tile, n_count, k_count, paired);
      a += static_cast<int64_t>(2 * L::kV) * k_count;
    }
  }
  for_row_blocks<L>(m_count - paired, [&](int rest, int s) {
    const int ii = paired + rest;
    switch (s) {
      case 16:
        if constexpr (L::kV >= 16)
          run_row_block<L, 16>(args, a, b_tile, n_count, k_count, ii);
        break;
      case 8:
        if constexpr (L::kV >= 8)
          run_row_block<L, 8>(args, a, b_tile, n_count, k_count, ii);
        break;
      case 4:
        run_row_block<L, 4>(args, a, b_tile, n_count, k_count, ii);
        break;
      case 2:
        run_row_block<L, 2>(args, a, b_tile, n_count, k_count, ii);
        break;
      default:
        run_row_block<L, 1>(args, a, b_tile, n_count, k_count, ii);
        break;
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

// ---------------------------------------------------------------- tile sizes and driver

// A level's routines, as the driver calls them.
struct Routines {
  int v;
  // Output and type-3 C packings the class chooses, largest first; 0 ends.
  int packings[4];
  void (*pack_a)(const Mat&, float*, int, int, int, int);
  void (*pack_a_transposed)(const Mat&, float*, int, int, int, int);
  void (*pack_b)(const Mat&, float*, int, int, int, int);
  void (*pack_b_transposed)(const Mat&, float*, int, int, int, int);
  void (*kernel)(const float*,
                 const float*,
                 const Mat&,
                 float*,
                 Mat&,
                 int,
                 int,
                 int,
                 int,
                 int,
                 int,
                 int,
                 bool);
  void (*unpack_transposed)(const float*, Mat&, int, int, int, int);
  void (*choose_tiles)(int, int, int, int, int, int, int, int&, int&, int&);
};

struct TileGrid {
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  int nM = 0, nN = 0, nK = 0;
};

inline int ceil_div(int a, int b) {
  return b <= 0 ? 0 : (a + b - 1) / b;
}

// The thread count a call works with: a count below 1 leaves the scratch
// without channels, so it counts as 1.
inline int usable_threads(int threads) {
  return threads > 0 ? threads : 1;
}

// False when a tile slot of a × b floats would not fit a Mat row, which only
// absurd tile overrides give.
inline bool slot_fits(int a, int b) {
  return static_cast<int64_t>(a) * b <= INT_MAX / 2;
}

inline TileGrid grid_for(const Routines& r, const Gemm& layer, int M, int N, int K, int threads) {
  TileGrid g;
  r.choose_tiles(M, N, K, layer.fixed_TILE_M, layer.fixed_TILE_N, layer.fixed_TILE_K, threads,
                 g.TILE_M, g.TILE_N, g.TILE_K);
  // A tile override larger than its dimension gives the same single tile;
  // capping it keeps a model's override from sizing scratch by gigabytes.
  // Computed sizes never exceed these caps, and a size not at hand (0) is
  // not capped, so create_pipeline and forward still agree.
  auto cap = [](int& tile, int size, int multiple) {
    if (size > 0) {
      const int64_t whole = (static_cast<int64_t>(size) + multiple - 1) / multiple * multiple;
      if (tile > whole)
        tile = static_cast<int>(whole);
    }
  };
  cap(g.TILE_M, M, r.v);
  cap(g.TILE_N, N, 4);
  cap(g.TILE_K, K, r.v);
  g.nM = ceil_div(M, g.TILE_M);
  g.nN = ceil_div(N, g.TILE_N);
  g.nK = ceil_div(K, g.TILE_K);
  return g;
}

inline float* slot(const Mat& tiles, int channel, int row) {
  return static_cast<float*>(tiles.data) + channel * static_cast<int64_t>(tiles.cstep) +
         row * static_cast<int64_t>(tiles.w);
}

// Packs every tile of B (constant or bottom) into `tiles`.
inline void pack_all_b(const Routines& r,
                       const Mat& B,
                       bool trans_b,
                       const TileGrid& g,
                       int N,
                       int K,
                       Mat& tiles) {
  for (int q = 0; q < g.nN * g.nK; q++) {
    const int jj = q / g.nK;
    const int kk = q % g.nK;
    const int j = jj * g.TILE_N;
    const int k = kk * g.TILE_K;
    const int n_count = N - j < g.TILE_N ? N - j : g.TILE_N;
    const int k_count = K - k < g.TILE_K ? K - k : g.TILE_K;
    (trans_b ? r.pack_b : r.pack_b_transposed)(B, slot(tiles, jj, kk), j, n_count, k, k_count);
  }
}

// Every float of `m`'s storage times `factor` into `out` (same shape).
inline void scale_storage(const Mat& m, float factor, Mat& out) {
  const size_t count = m.cstep * m.c * packing_of(m);
  const float* from = static_cast<const float*>(m.data);
  float* to = static_cast<float*>(out.data);
  for (size_t i = 0; i < count; i++)
    to[i] = from[i] * factor;
}

template <typename Layer>
int create_pipeline(const Routines& r, Layer& layer, const NetOptions& opt) {
  const int threads = usable_threads(opt.num_threads);
  if (layer.constantA) {
    const TileGrid g = grid_for(r, layer, layer.constantM, 0, layer.constantK, threads);
    if (!slot_fits(g.TILE_M, g.TILE_K))
      return -100;
    layer.packed_A_tiles.create(g.TILE_M * g.TILE_K, g.nK, g.nM, 4u, nullptr);
    if (layer.packed_A_tiles.empty())
      return -100;
    const int M = layer.constantM;
    const int K = layer.constantK;
    for (int ii = 0; ii < g.nM; ii++) {
      const int i = ii * g.TILE_M;
      const int m_count = M - i < g.TILE_M ? M - i : g.TILE_M;
      for (int kk = 0; kk < g.nK; kk++) {
        const int k = kk * g.TILE_K;
        const int k_count = K - k < g.TILE_K ? K - k : g.TILE_K;
        (layer.transA ? r.pack_a_transposed : r.pack_a)(
            layer.weight_A, slot(layer.packed_A_tiles, ii, kk), i, m_count, k, k_count);
      }
    }
    layer.weight_A.release();
  }
  if (layer.constantB) {
    const TileGrid g = grid_for(r, layer, 0, layer.constantN, layer.constantK, threads);
    if (!slot_fits(g.TILE_N, g.TILE_K))
      return -100;
    layer.packed_B_tiles.create(g.TILE_N * g.TILE_K, g.nK, g.nN, 4u, nullptr);
    if (layer.packed_B_tiles.empty())
      return -100;
    pack_all_b(r, layer.weight_B, layer.transB != 0, g, layer.constantN, layer.constantK,
               layer.packed_B_tiles);
    layer.weight_B.release();
  }
  if (layer.constantC) {
    if (layer.constant_broadcast_type_C == -1) {
      layer.load_time_threads = threads;
      return 0;
    }
    Mat prepared = layer.weight_C;
    if (layer.constant_broadcast_type_C == 3 && opt.packing_layout) {
      int p = 1;
      for (int candidate : r.packings) {
        if (candidate > 1 && layer.constantM % candidate == 0) {
          p = candidate;
          break;
        }
      }
      if (p > 1) {
        // The prepared C lives as long as the layer: never in the net's
        // allocators.
        gemm_shape::repack_with(layer.weight_C, prepared, p, opt, nullptr);
        if (prepared.empty())
          return -100;
      }
    }
    if (layer.beta != 1.f) {
      Mat scaled;
      scaled.create_same_shape(prepared, nullptr);
      if (scaled.empty())
        return -100;
      scale_storage(prepared, layer.beta, scaled);
      prepared = scaled;
    }
    layer.prepared_C = prepared;
    layer.weight_C.release();
  }
  if (layer.constantA || layer.constantB || layer.constantC)
    layer.load_time_threads = threads;
  return 0;
}

// A 1-D bottom arrives packed along w; the tiles read it as one plain row.
inline int plain_1d(const Mat& bottom, Mat& plain, const NetOptions& opt) {
  plain = bottom;
  if (bottom.dims == 1 && bottom.packing > 1) {
    gemm_shape::repack_with(bottom, plain, 1, opt, opt.temp_alloc);
    if (plain.empty())
      return -100;
  }
  return 0;
}

template <typename Layer>
int forward(const Routines& r,
            const Layer& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt) {
  using gemm_shape::rows_of;
  const size_t operand_bottoms = (layer.constantA ? 0 : 1) + (layer.constantB ? 0 : 1);
  if (bottom_blobs.size() < operand_bottoms || top_blobs.empty()) {
    vexa_log(kLogError, "Gemm needs %d bottoms, got %d", static_cast<int>(operand_bottoms),
             static_cast<int>(bottom_blobs.size()));
    return -1;
  }
  Mat A;
  Mat B;
  if (!layer.constantA) {
    if (int code = plain_1d(bottom_blobs[0], A, opt))
      return code;
  }
  if (!layer.constantB) {
    if (int code = plain_1d(bottom_blobs[layer.constantA ? 0 : 1], B, opt))
      return code;
  }

  // Sizes; a K that differs between the operands would send the packers
  // past the end of the shorter one.
  const int M = layer.constantA ? layer.constantM : layer.transA ? A.w : rows_of(A);
  const int N = layer.constantB ? layer.constantN : layer.transB ? rows_of(B) : B.w;
  int K = 0;
  if (layer.constantA || layer.constantB) {
    K = layer.constantK;
    if (!layer.constantA) {
      const int KA = layer.transA ? rows_of(A) : A.w;
      if (KA != K) {
        vexa_log(kLogError, "Gemm K of A %d differs from constantK %d", KA, K);
        return -1;
      }
    }
    if (!layer.constantB) {
      const int KB = layer.transB ? B.w : rows_of(B);
      if (KB != K) {
        vexa_log(kLogError, "Gemm K of B %d differs from constantK %d", KB, K);
        return -1;
      }
    }
  } else {
    K = layer.transA ? rows_of(A) : A.w;
    const int KB = layer.transB ? B.w : rows_of(B);
    if (KB != K) {
      vexa_log(kLogError, "Gemm K of A %d differs from K of B %d", K, KB);
      return -1;
    }
  }

  // C and its broadcast type.
  Mat C;
  int t = 0;
  if (layer.constantC) {
    t = layer.constant_broadcast_type_C;
    if (t != -1) {
      C = layer.prepared_C;
      if (!gemm_shape::c_covers(C, t, M, N)) {
        vexa_log(kLogError, "Gemm constant C of broadcast type %d does not fit %d x %d", t, M, N);
        return -1;
      }
    }
  } else if (bottom_blobs.size() == operand_bottoms + 1) {
    C = bottom_blobs[operand_bottoms];
    if (C.data != nullptr && !C.empty())
      t = gemm_shape::broadcast_type_of(C, M, N);
  }
  if (C.data == nullptr || C.empty()) {
    C = Mat();
    if (!layer.constantC)
      t = 0;
  } else if (!layer.constantC && layer.beta != 1.f) {
    // A constant C was scaled once, in create_pipeline.
    Mat scaled;
    scaled.create_same_shape(C, opt.temp_alloc);
    if (scaled.empty())
      return -100;
    scale_storage(C, layer.beta, scaled);
    C = scaled;
  }

  // Output packing: the class's choice, or the one asked for; one the class
  // does not write is made by repacking a plain result.
  const int outer = layer.output_transposed ? N : M;
  int p = 1;
  if (opt.packing_layout) {
    for (int candidate : r.packings) {
      if (candidate > 1 && outer % candidate == 0) {
        p = candidate;
        break;
      }
    }
  }
  int wanted = p;
  if (layer.output_packing != 0) {
    wanted = layer.output_packing;
    if (outer % wanted != 0) {
      vexa_log(kLogError, "Gemm output_packing %d does not divide %d", wanted, outer);
      return -1;
    }
    p = 1;
    for (int candidate : r.packings)
      if (candidate == wanted)
        p = wanted;
  }

  Mat& top = top_blobs[0];
  const int out_w = layer.output_transposed ? M : N;
  const size_t elemsize = 4u * p;
  if (layer.output_rows_as_channels)
    top.create(out_w, 1, outer / p, elemsize, p, opt.blob_alloc);
  else
    top.create(out_w, outer / p, elemsize, p, opt.blob_alloc);
  if (top.data == nullptr || top.empty())
    return -100;

  int threads = layer.load_time_threads ? layer.load_time_threads : opt.num_threads;
  if (layer.load_time_threads && usable_threads(opt.num_threads) != layer.load_time_threads) {
    vexa_log(kLogError, "opt.num_threads %d changed, gemm will use load-time value %d",
             opt.num_threads, layer.load_time_threads);
  }
  threads = usable_threads(threads);

  float* out = static_cast<float*>(top.data);
  if (K == 0) {
    // No products: the result is alpha × beta × C, or zeros.
    KernelArgs args{};
    args.c = t >= 0 && t <= 4 ? static_cast<const float*>(C.data) : nullptr;
    args.c_type = t;
    args.first_k_tile = true;
    args.out = out;
    args.out_packing = p;
    args.out_stride = stride_of(top);
    for (int m = 0; m < M; m++) {
      for (int n = 0; n < N; n++) {
        float value = 0.f;
        if (args.c != nullptr) {
          value = t == 3 ? args.c[(m / packing_of(C)) * C.w * static_cast<int64_t>(packing_of(C)) +
                                  static_cast<int64_t>(n) * packing_of(C) + m % packing_of(C)]
                         : start_value(args, 0, m, n);
        }
        const int64_t at = layer.output_transposed ? out_index(args, n, m) : out_index(args, m, n);
        out[at] = value;
      }
    }
  } else {
    const TileGrid g = grid_for(r, layer, M, N, K, threads);
    if (!slot_fits(g.TILE_M, g.TILE_K) || !slot_fits(g.TILE_N, g.TILE_K) ||
        !slot_fits(g.TILE_N, g.TILE_M))
      return -100;
    Mat b_tiles = layer.packed_B_tiles;
    if (!layer.constantB) {
      b_tiles.create(g.TILE_N * g.TILE_K, g.nK, g.nN, 4u, opt.temp_alloc);
      if (b_tiles.empty())
        return -100;
      pack_all_b(r, B, layer.transB != 0, g, N, K, b_tiles);
    }
    Mat a_tile_scratch;
    if (!layer.constantA) {
      a_tile_scratch.create(g.TILE_M * g.TILE_K, g.nK, threads, 4u, opt.temp_alloc);
      if (a_tile_scratch.empty())
        return -100;
    }
    Mat output_tile_scratch;
    float* sum_tile = nullptr;
    if (layer.output_transposed || t == 3 || K > g.TILE_K) {
      output_tile_scratch.create(g.TILE_N * g.TILE_M, 1, threads, 4u, opt.temp_alloc);
      if (output_tile_scratch.empty())
        return -100;
      sum_tile = static_cast<float*>(output_tile_scratch.data);
    }
    Mat sum_view;
    if (sum_tile != nullptr)
      sum_view = Mat(g.TILE_N * g.TILE_M, sum_tile, 4u, nullptr);

    for (int ii = 0; ii < g.nM; ii++) {
      const int i = ii * g.TILE_M;
      const int m_count = M - i < g.TILE_M ? M - i : g.TILE_M;
      for (int jj = 0; jj < g.nN; jj++) {
        const int j = jj * g.TILE_N;
        const int n_count = N - j < g.TILE_N ? N - j : g.TILE_N;
        const Mat* c_arg = &C;
        if (t == 3 && C.data != nullptr) {
          r.pack_a(C, sum_tile, i, m_count, j, n_count);
          c_arg = &sum_view;
        }
        for (int kk = 0; kk < g.nK; kk++) {
          const int k = kk * g.TILE_K;
          const int k_count = K - k < g.TILE_K ? K - k : g.TILE_K;
          const float* a_tile;
          if (layer.constantA) {
            a_tile = slot(layer.packed_A_tiles, ii, kk);
          } else {
            float* scratch = slot(a_tile_scratch, 0, kk);
            if (jj == 0)
              (layer.transA ? r.pack_a_transposed : r.pack_a)(A, scratch, i, m_count, k, k_count);
            a_tile = scratch;
          }
          const bool last = k + g.TILE_K >= K && !layer.output_transposed;
          r.kernel(a_tile, slot(b_tiles, jj, kk), *c_arg, sum_tile, top, t, i, m_count, j, n_count,
                   k, k_count, last);
        }
        if (layer.output_transposed)
          r.unpack_transposed(sum_tile, top, i, m_count, j, n_count);
      }
    }
  }

  if (layer.alpha != 1.f)
    scale_storage(top, layer.alpha, top);

  if (wanted != p) {
    Mat packed;
    repack_mat(top, packed, wanted, opt);
    if (packed.empty() || packed.packing != wanted)
      return -100;
    top = packed;
  }
  return 0;
}

}  // namespace
}  // namespace gemm_tiles
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_GEMM_TILES_H_
