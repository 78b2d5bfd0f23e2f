// Gemm against its numpy oracle (oracles/gemm.py) at every instruction-set
// level this processor has, packing off and on (see layer_harness.h); the
// tile layouts of the x86 packers, kernel and transposed output bit for bit;
// the tile sizes on a fake sysfs tree; and what only the x86 classes do (the
// recorded thread count, output packings, K = 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/internal/cpu_info.h"
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/layer/x86/internal/gemm_pipeline.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(GemmLayerTest, Fixture) {
  run_layer_fixture("gemm");
}

// One bottom in, one top out exactly when one operand stays a bottom: A and
// B constant without a constant C, or one of them constant beside one.
TEST(GemmLayerTest, SingleBlobIoFollowsTheConstantOperands) {
  struct Case {
    int a, b, c;
    bool single;
  };
  const Case kCases[] = {{1, 1, 0, true},  {1, 0, 1, true},  {0, 1, 1, true},
                         {1, 1, 1, false}, {0, 0, 1, false}, {0, 0, 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.a << c.b << c.c);
    Gemm layer;
    ParamDict pd;
    pd.set_int(4, c.a);
    pd.set_int(5, c.b);
    pd.set_int(6, c.c);
    pd.set_int(7, 3);
    pd.set_int(8, 4);
    pd.set_int(9, 5);
    ASSERT_EQ(layer.load_param(pd), 0);
    EXPECT_EQ(layer.single_blob_io, c.single);
  }
}

// ---------------------------------------------------------------- routines of each build

using PackFn = void (*)(const Mat&, float*, int, int, int, int);
using UnpackFn = void (*)(const float*, Mat&, int, int, int, int);
using KernelFn = GemmTileKernelFn;

struct Build {
  const char* name;
  int v;         // widest row block
  int max_pack;  // widest packing the routines read and write
  bool present;  // this run takes its level (test::runs_level)
  PackFn pack_a, pack_a_t, pack_b, pack_b_t;
  UnpackFn unpack;
  KernelFn kernel;
};

std::vector<Build> builds() {
  std::vector<Build> all = {
      {"sse2", 4, 4, test::runs_level(IsaLevel::kSse2), sse2::gemm_pack_a_tile,
       sse2::gemm_pack_a_tile_transposed, sse2::gemm_pack_b_tile, sse2::gemm_pack_b_tile_transposed,
       sse2::gemm_unpack_output_tile_transposed, sse2::gemm_tile_kernel},
      // The AVX class: the FMA build's packers around its own kernel.
      {"avx", 8, 8, test::runs_level(IsaLevel::kAvx), fma::gemm_pack_a_tile,
       fma::gemm_pack_a_tile_transposed, fma::gemm_pack_b_tile, fma::gemm_pack_b_tile_transposed,
       fma::gemm_unpack_output_tile_transposed, avx::gemm_tile_kernel},
      {"fma", 8, 8, test::runs_level(IsaLevel::kFma), fma::gemm_pack_a_tile,
       fma::gemm_pack_a_tile_transposed, fma::gemm_pack_b_tile, fma::gemm_pack_b_tile_transposed,
       fma::gemm_unpack_output_tile_transposed, fma::gemm_tile_kernel},
      {"avx512", 16, 16, test::runs_level(IsaLevel::kAvx512), avx512::gemm_pack_a_tile,
       avx512::gemm_pack_a_tile_transposed, avx512::gemm_pack_b_tile,
       avx512::gemm_pack_b_tile_transposed, avx512::gemm_unpack_output_tile_transposed,
       avx512::gemm_tile_kernel},
  };
  std::vector<Build> present;
  for (const Build& b : all)
    if (b.present)
      present.push_back(b);
  return present;
}

// A rows × cols matrix stored in `packing` along its rows: 2-D (h = rows /
// packing), or 3-D with one packed row per channel and `cstep` past `w`.
// Element (r, c) holds value(r, c).
Mat stored_matrix(int rows,
                  int cols,
                  int packing,
                  bool three_d,
                  const std::function<float(int, int)>& value) {
  Mat m;
  if (three_d)
    m.create(cols, 1, rows / packing, 4u * packing, packing, nullptr);
  else
    m.create(cols, rows / packing, 4u * packing, packing, nullptr);
  const int64_t stride = three_d ? static_cast<int64_t>(m.cstep) : m.w;
  float* data = static_cast<float*>(m.data);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      data[(r / packing) * stride * packing + c * packing + r % packing] = value(r, c);
  return m;
}

float logical(int row, int col) {
  return static_cast<float>(row * 1000 + col);
}

// The row blocks of `count` rows for widest block v: (start, size).
std::vector<std::pair<int, int>> row_blocks(int count, int v) {
  std::vector<std::pair<int, int>> blocks;
  int ii = 0;
  for (int s = v; s >= 1; s /= 2)
    for (; ii + s <= count; ii += s)
      blocks.push_back({ii, s});
  return blocks;
}

// Worked example: 7 rows × 3 K values on the SSE2 build give these 21
// floats, from either routine, whatever the source's stride.
TEST(GemmTileLayoutTest, ATileWorkedExample) {
  const int m0 = 2, k0 = 1;
  auto a = [&](int r, int q) { return logical(m0 + r, k0 + q); };
  const std::vector<float> expected = {a(0, 0), a(1, 0), a(2, 0), a(3, 0), a(0, 1), a(1, 1),
                                       a(2, 1), a(3, 1), a(0, 2), a(1, 2), a(2, 2), a(3, 2),
                                       a(4, 0), a(5, 0), a(4, 1), a(5, 1), a(4, 2), a(5, 2),
                                       a(6, 0), a(6, 1), a(6, 2)};
  for (bool three_d : {false, true}) {
    SCOPED_TRACE(three_d ? "3-D source" : "2-D source");
    const Mat rows = stored_matrix(12, 6, 1, three_d, logical);
    const Mat columns =
        stored_matrix(6, 12, 1, three_d, [](int k, int m) { return logical(m, k); });
    std::vector<float> tile(24, -1.f);
    sse2::gemm_pack_a_tile(rows, tile.data(), m0, 7, k0, 3);
    EXPECT_EQ(std::vector<float>(tile.begin(), tile.begin() + 21), expected);
    EXPECT_EQ(tile[21], -1.f) << "written past m_count · k_count";
    std::fill(tile.begin(), tile.end(), -1.f);
    sse2::gemm_pack_a_tile_transposed(columns, tile.data(), m0, 7, k0, 3);
    EXPECT_EQ(std::vector<float>(tile.begin(), tile.begin() + 21), expected);
  }
}

// Every build, every packing it reads, both routines, 2-D and 3-D sources:
// the tile holds A(ii + t, kk) at ii·k_count + kk·s + t. The counts put
// every row block size of the build in one tile (31 rows: 16, 8, 4, 2, 1).
TEST(GemmTileLayoutTest, ATileEveryBuildAndPacking) {
  for (const Build& b : builds()) {
    for (int p : {1, 4, 8, 16}) {
      if (p > b.max_pack)
        continue;
      for (bool three_d : {false, true}) {
        for (bool transposed : {false, true}) {
          // Packed rows need whole packs of m (plain) or k (transposed).
          const int m_start = transposed ? 3 : 16;
          const int m_count = transposed || p == 1 ? 31 : 32;
          const int k_start = transposed ? 16 : 5, k_count = transposed ? 32 : 9;
          const int rows = 48 + 16, cols = 48 + 16;
          SCOPED_TRACE(std::string(b.name) + " packing " + std::to_string(p) +
                       (three_d ? " 3-D" : " 2-D") + (transposed ? " transposed" : ""));
          const Mat source = transposed ? stored_matrix(cols, rows, p, three_d,
                                                        [](int k, int m) { return logical(m, k); })
                                        : stored_matrix(rows, cols, p, three_d, logical);
          std::vector<float> tile(m_count * k_count + 1, -1.f);
          (transposed ? b.pack_a_t : b.pack_a)(source, tile.data(), m_start, m_count, k_start,
                                               k_count);
          for (auto [ii, s] : row_blocks(m_count, b.v))
            for (int kk = 0; kk < k_count; kk++)
              for (int t = 0; t < s; t++)
                ASSERT_EQ(tile[ii * k_count + kk * s + t], logical(m_start + ii + t, k_start + kk))
                    << "row " << ii + t << " k " << kk;
          EXPECT_EQ(tile.back(), -1.f);
        }
      }
    }
  }
}

// B tiles: n_count 27, k_count 5 makes blocks of 12, 12, 2, 1 at floats 0,
// 60, 120, 130, so B(k_start + 3, n_start + 17) is float 101; both storage
// orders and every packing give the same tile (blocks of 12, 12, 12 and 8
// columns when packed, of 12, 12, 4, 2 and 1 when not); a packed-8 source
// entered 4 rows into a pack takes rows 4..7, then the next pack.
TEST(GemmTileLayoutTest, BTileBlocksAndPackings) {
  auto b_value = [](int k, int n) { return logical(k, n); };
  // The B values of a tile in the packed order: column blocks of 12, 8, 4,
  // 2, 1, each kk by kk, its columns side by side.
  auto pack_order = [&](int n_start, int n_count, int k_start, int k_count) {
    std::vector<float> values;
    int jj = 0;
    for (int g : {12, 8, 4, 2, 1})
      for (; jj + g <= n_count; jj += g)
        for (int kk = 0; kk < k_count; kk++)
          for (int u = 0; u < g; u++)
            values.push_back(b_value(k_start + kk, n_start + jj + u));
    return values;
  };
  for (const Build& b : builds()) {
    SCOPED_TRACE(b.name);
    {
      const Mat kn = stored_matrix(16, 40, 1, false, b_value);  // K rows of N
      std::vector<float> tile(27 * 5 + 1, -1.f);
      b.pack_b_t(kn, tile.data(), 3, 27, 2, 5);
      EXPECT_EQ(tile[101], b_value(2 + 3, 3 + 17));
      EXPECT_EQ(tile[0], b_value(2, 3));
      EXPECT_EQ(tile[60], b_value(2, 3 + 12));
      EXPECT_EQ(tile[120], b_value(2, 3 + 24));
      EXPECT_EQ(tile[121], b_value(2, 3 + 25));
      EXPECT_EQ(tile[130], b_value(2, 3 + 26));
      EXPECT_EQ(tile[134], b_value(6, 3 + 26));
      EXPECT_EQ(tile.back(), -1.f);
    }
    for (int p : {1, 4, 8, 16}) {
      if (p > b.max_pack)
        continue;
      for (bool three_d : {false, true}) {
        SCOPED_TRACE("packing " + std::to_string(p) + (three_d ? " 3-D" : " 2-D"));
        const Mat nk =
            stored_matrix(64, 64, p, three_d, [&](int n, int k) { return b_value(k, n); });
        const Mat kn = stored_matrix(64, 64, p, three_d, b_value);
        // Packed along N: whole packs of 4 columns; along K: whole packs.
        const int n_start = p > 1 ? 4 : 3, n_count = p > 1 ? 44 : 31;
        const int k_start = p > 1 ? p : 3, k_count = p > 1 ? 3 * p : 7;
        const std::vector<float> expected = pack_order(n_start, n_count, k_start, k_count);
        std::vector<float> tile(expected.size());
        b.pack_b(nk, tile.data(), n_start, n_count, 3, k_count);
        const std::vector<float> from_k_start_3 = pack_order(n_start, n_count, 3, k_count);
        EXPECT_EQ(tile, from_k_start_3) << "N rows of K";
        b.pack_b_t(kn, tile.data(), n_start, n_count, k_start, k_count);
        EXPECT_EQ(tile, expected) << "K rows of N";
      }
    }
    {
      // 3-D sources of 13 values a row: channels cstep (16) apart, not w.
      SCOPED_TRACE("3-D rows of 13");
      const Mat nk = stored_matrix(40, 13, 1, true, [&](int n, int k) { return b_value(k, n); });
      ASSERT_GT(nk.cstep, static_cast<size_t>(nk.w));
      std::vector<float> want = pack_order(3, 31, 3, 7);
      std::vector<float> tile(want.size());
      b.pack_b(nk, tile.data(), 3, 31, 3, 7);
      EXPECT_EQ(tile, want) << "N rows of K";
      const Mat kn = stored_matrix(16, 13, 1, true, b_value);
      want = pack_order(0, 13, 3, 7);
      tile.assign(want.size(), 0.f);
      b.pack_b_t(kn, tile.data(), 0, 13, 3, 7);
      EXPECT_EQ(tile, want) << "K rows of N";
    }
  }
}

// The transposed output: value (tile row r, column c) goes to output row
// n_start + c, column m_start + r, lane by lane in packed rows, and nothing
// outside the rectangle changes. Each row names the sum-tile offsets of the
// worked example (SSE2, 7 × 3 tile at m_start 5, n_start 4) or the lanes of
// a partial packed element.
TEST(GemmTileLayoutTest, TransposedOutputPlacement) {
  struct Case {
    const char* build;
    int packing, m_count, n_start, n_count;
  };
  const Case kCases[] = {
      {"sse2", 1, 7, 4, 3},
      {"sse2", 4, 7, 4, 8},
      {"fma", 8, 15, 4, 12},
      {"fma", 4, 8, 0, 12},
      {"avx512", 16, 31, 4, 12},
      {"avx512", 16, 16, 8, 4},
      {"avx512", 16, 16, 8, 12},
      {"avx512", 16, 16, 12, 4},
      {"avx512", 8, 31, 4, 12},
      // Packings the build does not write leave the output alone.
      {"sse2", 8, 4, 0, 8},
      {"fma", 16, 8, 0, 16},
      {"sse2", 2, 4, 0, 2},
  };
  const std::vector<Build> present = builds();
  for (const Case& c : kCases) {
    const Build* b = nullptr;
    for (const Build& candidate : present)
      if (std::string(candidate.name) == c.build)
        b = &candidate;
    if (b == nullptr)
      continue;
    SCOPED_TRACE(std::string(c.build) + " packing " + std::to_string(c.packing) + " n_start " +
                 std::to_string(c.n_start) + " n_count " + std::to_string(c.n_count));
    const int m_start = 5, M = 48, N = 32;
    std::vector<float> sum(c.m_count * c.n_count);
    // Sum-tile layout: (ii + t, col) at ii·n_count + col·s + t.
    for (auto [ii, s] : row_blocks(c.m_count, b->v))
      for (int col = 0; col < c.n_count; col++)
        for (int t = 0; t < s; t++)
          sum[ii * c.n_count + col * s + t] = logical(ii + t, col);
    if (c.packing == 1 && c.m_count == 7) {
      // The worked example's offsets for output row 4.
      const int offsets[] = {0, 1, 2, 3, 12, 13, 18};
      for (int r = 0; r < 7; r++)
        EXPECT_EQ(sum[offsets[r]], logical(r, 0));
    }
    const Mat before = stored_matrix(N, M, c.packing, false, [](int, int) { return -7.f; });
    Mat out = before.clone();
    b->unpack(sum.data(), out, m_start, c.m_count, c.n_start, c.n_count);
    const bool handled = c.packing == 1 || (c.packing >= 4 && c.packing <= b->max_pack);
    const float* data = static_cast<const float*>(out.data);
    for (int n = 0; n < N; n++) {
      for (int m = 0; m < M; m++) {
        const bool inside =
            n >= c.n_start && n < c.n_start + c.n_count && m >= m_start && m < m_start + c.m_count;
        const float want = inside && handled ? logical(m - m_start, n - c.n_start) : -7.f;
        const float got = data[((n / c.packing) * out.w + m) * c.packing + n % c.packing];
        ASSERT_EQ(got, want) << "output row " << n << " column " << m;
      }
    }
  }
}

// The kernel over several K tiles: the C term of each type enters once, at
// k_start 0; K tiles before the last leave the output alone and the last
// leaves the sum tile alone; every packing the build writes. Tiles: 7 × 27
// on SSE2, 15 × 27 on AVX and FMA, 31 × 27 on AVX-512 (every row and column
// block), and 1 × 1; packed outputs of two widest blocks, and of one widest
// block and a block of half its rows or of 4 rows; ten widest blocks.
TEST(GemmTileLayoutTest, KernelAccumulatesAcrossKTiles) {
  for (const Build& b : builds()) {
    const int tile_rows = b.v == 4 ? 7 : b.v == 8 ? 15 : 31;
    struct Shape {
      int m_count, n_count, packing;
    };
    std::vector<Shape> shapes = {{tile_rows, 27, 1}, {1, 1, 1}};
    for (int p = 4; p <= b.max_pack; p *= 2)
      shapes.push_back({2 * b.v, 27, p});
    // A widest block followed by narrower blocks of 4 rows or more, each
    // written in a packing of its own height or below.
    if (b.v >= 8)
      shapes.push_back({b.v + b.v / 2, 27, b.v / 2});
    if (b.v >= 16)
      shapes.push_back({b.v + 4, 27, 4});
    // Ten widest blocks: the paired blocks' one- and two-column blocks run
    // eight, four and two blocks at a time.
    if (b.v >= 8)
      shapes.push_back({10 * b.v, 27, 1});
    // At 16 lanes a block of 8 rows with the block of 16 before it (24 rows,
    // and after a pair: 56) or with the last pair (40), into every output
    // packing it meets, by 12-, 8-, 2- and 1-column blocks (35 columns) or
    // 12- and 4-column blocks (28).
    if (b.v >= 16) {
      for (int m : {24, 40, 56})
        for (int p : {1, 4, 8})
          shapes.push_back({m, p == 4 ? 28 : 35, p});
    }
    for (const Shape& shape : shapes) {
      for (int type : {-1, 0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(std::string(b.name) + " " + std::to_string(shape.m_count) + "x" +
                     std::to_string(shape.n_count) + " packing " + std::to_string(shape.packing) +
                     " C type " + std::to_string(type));
        const int M = shape.m_count, N = shape.n_count, K = 21, TILE_K = 8;
        const int m_start = 0, n_start = 2;
        auto a = [](int m, int k) { return 0.25f * ((m * 7 + k * 3) % 11) - 1.f; };
        auto bv = [](int k, int n) { return 0.125f * ((k * 5 + n * 2) % 13) - 0.75f; };
        auto cv = [](int i) { return 0.5f * (i % 9) - 2.f; };
        std::vector<float> c_values(64 * 64);
        for (size_t i = 0; i < c_values.size(); i++)
          c_values[i] = cv(static_cast<int>(i));
        Mat a_src = stored_matrix(M, K, 1, false, a);
        Mat b_src = stored_matrix(K, n_start + N, 1, false, bv);
        Mat c_full = stored_matrix(M, n_start + N, 1, false,
                                   [&](int r, int col) { return cv(r * (n_start + N) + col); });
        Mat c_flat(64 * 64, c_values.data(), 4u, nullptr);
        Mat out =
            stored_matrix(M, n_start + N, shape.packing, false, [](int, int) { return -7.f; });
        std::vector<float> sum(M * N + 16, 0.f), a_tile(M * TILE_K), b_tile(N * TILE_K);
        Mat sum_view(M * N, sum.data(), 4u, nullptr);
        for (int k = 0; k < K; k += TILE_K) {
          const int k_count = std::min(TILE_K, K - k);
          b.pack_a(a_src, a_tile.data(), m_start, M, k, k_count);
          b.pack_b_t(b_src, b_tile.data(), n_start, N, k, k_count);
          const Mat* c_arg = &c_flat;
          if (type == 3 && k == 0) {
            b.pack_a(c_full, sum.data(), m_start, M, n_start, N);
            c_arg = &sum_view;
          }
          const bool last = k + TILE_K >= K;
          std::vector<float> sum_before = sum;
          const std::vector<float> out_before = test::blob_values(out);
          b.kernel(a_tile.data(), b_tile.data(), *c_arg, sum.data(), out, type, m_start, M, n_start,
                   N, k, k_count, last);
          if (last)
            EXPECT_EQ(sum, sum_before) << "the last K tile wrote the sum tile";
          else
            EXPECT_EQ(test::blob_values(out), out_before) << "an early K tile wrote the output";
        }
        const std::vector<float> got = test::blob_values(out);
        for (int m = 0; m < M; m++) {
          for (int n = 0; n < n_start + N; n++) {
            double want = -7.0;
            if (n >= n_start) {
              const int col = n - n_start;
              double sum_ab = 0, magnitude = 0;
              for (int k = 0; k < K; k++) {
                sum_ab += static_cast<double>(a(m, k)) * bv(k, n);
                magnitude += std::fabs(static_cast<double>(a(m, k)) * bv(k, n));
              }
              const double start = type == 0                ? cv(0)
                                   : type == 1 || type == 2 ? cv(m_start + m)
                                   : type == 3              ? cv(m * (n_start + N) + n)
                                   : type == 4              ? cv(n_start + col)
                                                            : 0.0;
              want = start + sum_ab;
              ASSERT_NEAR(got[m * (n_start + N) + n], want,
                          1e-5 * (magnitude + std::fabs(start)) + 1e-6)
                  << "row " << m << " column " << n;
            } else {
              ASSERT_EQ(got[m * (n_start + N) + n], -7.f) << "outside the tile";
            }
          }
        }
      }
    }
  }
}

// The 8- and 16-lane builds add every product of a sum in increasing k from
// the C term, fused (fma, avx512) or rounded then added (avx), in every
// block these tiles have (no 4-row block, whose one- and two-column blocks
// may split K): each output equals that chain computed one float at a time,
// bit for bit. At 8 lanes the row counts give the 1- and 2-row blocks one
// to five 12-column blocks (run several at a time), the plain output the
// 6-column halves of the paired blocks with their two columns past the last
// four, and a block of 8 rows after the pairs the three blocks of 8 rows
// that take it with the last pair (by 12-, 8- and 4-column blocks). At 16
// lanes a block of 8 rows joins the block of 16 before it (24, 26 and, after
// a pair, 57 rows) or the last pair (40), by 12-, 8- and 4-column blocks
// and the 2- and 1-column blocks it runs alone. Row
// counts that are whole packs of the level's width also write, in one K
// tile, an output in that packing.
TEST(GemmTileLayoutTest, WideKernelAddsInIncreasingK) {
  for (const Build& b : builds()) {
    if (b.v < 8)
      continue;
    const bool fused = std::string(b.name) != "avx";
    struct Shape {
      int m_count, n_count;
    };
    const std::vector<Shape> shapes =
        b.v == 8 ? std::vector<Shape>{{58, 27}, {26, 38}, {17, 62}, {9, 50}, {40, 23}, {24, 19}}
                 : std::vector<Shape>{{24, 35}, {40, 28}, {26, 35}, {57, 28}, {40, 35}};
    for (const Shape& shape : shapes) {
      // One K tile (K 5) into an output packed by the level's width: the
      // paired blocks' 12-column blocks start from zero, a scalar or a row
      // value and store their vectors as they stand.
      for (int K : {21, 5}) {
        for (int packing : {1, b.v}) {
          if (packing > 1 && (K > 8 || shape.m_count % packing != 0))
            continue;
          for (int type : {-1, 0, 1, 3, 4}) {
            SCOPED_TRACE(std::string(b.name) + " " + std::to_string(shape.m_count) + "x" +
                         std::to_string(shape.n_count) + " K " + std::to_string(K) + " C type " +
                         std::to_string(type) + " packing " + std::to_string(packing));
            const int M = shape.m_count, N = shape.n_count, TILE_K = 8, n_start = 2;
            const int W = n_start + N;
            auto a = [](int m, int k) { return 0.3f * ((m * 7 + k * 3) % 11) - 1.1f; };
            auto bv = [](int k, int n) { return 0.17f * ((k * 5 + n * 2) % 13) - 0.7f; };
            auto cv = [](int i) { return 0.37f * (i % 9) - 1.3f; };
            std::vector<float> c_values(64 * 64);
            for (size_t i = 0; i < c_values.size(); i++)
              c_values[i] = cv(static_cast<int>(i));
            Mat a_src = stored_matrix(M, K, 1, false, a);
            Mat b_src = stored_matrix(K, W, 1, false, bv);
            Mat c_full =
                stored_matrix(M, W, 1, false, [&](int r, int col) { return cv(r * W + col); });
            Mat c_flat(64 * 64, c_values.data(), 4u, nullptr);
            Mat out = stored_matrix(M, W, packing, false, [](int, int) { return -7.f; });
            std::vector<float> sum(M * N, 0.f), a_tile(M * TILE_K), b_tile(N * TILE_K);
            Mat sum_view(M * N, sum.data(), 4u, nullptr);
            for (int k = 0; k < K; k += TILE_K) {
              const int k_count = std::min(TILE_K, K - k);
              b.pack_a(a_src, a_tile.data(), 0, M, k, k_count);
              b.pack_b_t(b_src, b_tile.data(), n_start, N, k, k_count);
              const Mat* c_arg = &c_flat;
              if (type == 3 && k == 0) {
                b.pack_a(c_full, sum.data(), 0, M, n_start, N);
                c_arg = &sum_view;
              }
              b.kernel(a_tile.data(), b_tile.data(), *c_arg, sum.data(), out, type, 0, M, n_start,
                       N, k, k_count, k + TILE_K >= K);
            }
            const std::vector<float> got = test::blob_values(out);
            for (int m = 0; m < M; m++) {
              for (int n = 0; n < W; n++) {
                float want = -7.f;
                if (n >= n_start) {
                  want = type == 0   ? cv(0)
                         : type == 1 ? cv(m)
                         : type == 3 ? cv(m * W + n)
                         : type == 4 ? cv(n)
                                     : 0.f;
                  for (int k = 0; k < K; k++) {
                    if (fused) {
                      want = std::fma(a(m, k), bv(k, n), want);
                    } else {
                      const volatile float product = a(m, k) * bv(k, n);
                      want = product + want;
                    }
                  }
                }
                ASSERT_EQ(got[m * W + n], want) << "row " << m << " column " << n;
              }
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------- tile sizes

class GemmTileSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("vexa_gemm_sysfs_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // `cpus` processors, each its own core with a private L2 of `l2_k` KiB.
  GemmCpuShape Machine(int cpus, int l2_k) {
    std::string cpuinfo;
    for (int i = 0; i < cpus; i++) {
      cpuinfo += "processor\t: " + std::to_string(i) + "\n\n";
      const std::string cpu = "sys/cpu" + std::to_string(i) + "/";
      Write(cpu + "topology/thread_siblings", std::to_string(1 << i) + "\n");
      Write(cpu + "cache/index0/level", "2\n");
      Write(cpu + "cache/index0/type", "Unified\n");
      Write(cpu + "cache/index0/size", std::to_string(l2_k) + "K\n");
      Write(cpu + "cache/index0/shared_cpu_map", "1\n");
    }
    Write("cpuinfo", cpuinfo);
    const CpuInfo info =
        gather_cpu_info((root_ / "cpuinfo").string(), (root_ / "sys").string(), CpuFeatures());
    return {info.l2_cache_size, info.physical_core_count, default_thread_count(info)};
  }
  std::filesystem::path root_;
};

TEST_F(GemmTileSizeTest, FollowsTheCacheCoresAndOverrides) {
  struct Case {
    const char* what;
    int cpus, l2_k, v, M, N, K, fixed_m, fixed_n, fixed_k, threads;
    int tile_m, tile_n, tile_k;
  };
  const Case kCases[] = {
      {"v 4, 256 KiB, one thread", 1, 256, 4, 100, 50, 300, 0, 0, 0, 1, 100, 52, 100},
      {"v 4, 256 KiB, four threads on four cores", 4, 256, 4, 1000, 1000, 1000, 0, 0, 0, 4, 128,
       144, 144},
      {"v 16, 1 MiB, one thread", 1, 1024, 16, 1000, 1000, 1000, 0, 0, 0, 1, 256, 252, 256},
      // Thread count 0: the detected default (four cores).
      {"thread count 0", 4, 256, 4, 1000, 1000, 1000, 0, 0, 0, 0, 128, 144, 144},
      // Overrides round up to the vector width (4 for N) whatever the sizes.
      {"fixed_TILE_M 10 on v 8", 1, 256, 8, 100, 50, 300, 10, 0, 0, 1, 16, 52, 104},
      {"small tiles on v 16", 1, 1024, 16, 33, 31, 100, 16, 4, 16, 1, 16, 4, 16},
      // Sizes not at hand (as create_pipeline asks for one operand).
      {"M and N not at hand", 1, 256, 4, 0, 0, 300, 0, 0, 0, 1, 144, 144, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const GemmCpuShape cpu = Machine(c.cpus, c.l2_k);
    EXPECT_EQ(cpu.l2_cache_size, c.l2_k * 1024);
    int tile_m = 0, tile_n = 0, tile_k = 0;
    gemm_tile_sizes(c.v, cpu, c.M, c.N, c.K, c.fixed_m, c.fixed_n, c.fixed_k, c.threads, tile_m,
                    tile_n, tile_k);
    EXPECT_EQ(tile_m, c.tile_m);
    EXPECT_EQ(tile_n, c.tile_n);
    EXPECT_EQ(tile_k, c.tile_k);
  }
}

// ---------------------------------------------------------------- the x86 classes

std::vector<std::string> g_gemm_log;
void CaptureGemmLog(int, const char* format, va_list args) {
  char line[256];
  std::vsnprintf(line, sizeof(line), format, args);
  g_gemm_log.push_back(line);
}

struct LayerDeleter {
  NetOptions opt;
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(opt);
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

// A Gemm of `level` with parameters set as the attention layers set them,
// loaded from `weights` and with its pipeline created under `opt`.
LayerPtr make_gemm(const test::LayerLevel& level,
                   const std::vector<std::pair<int, int>>& ints,
                   const std::vector<Mat>& weights,
                   const NetOptions& opt,
                   int* status) {
  LayerPtr layer(test::new_layer_at(level, layer_type_index("Gemm")), LayerDeleter{opt});
  ParamDict pd;
  for (auto [id, value] : ints)
    pd.set_int(id, value);
  pd.set_float(0, 2.f);
  pd.set_float(1, 0.5f);
  MatArrayModelBin mb(weights.empty() ? nullptr : weights.data());
  *status = layer->load_param(pd);
  if (*status == 0)
    *status = layer->load_model(mb);
  if (*status == 0)
    *status = layer->create_pipeline(opt);
  return layer;
}

Mat plain(int w, int h, const std::function<float(int, int)>& value) {
  return stored_matrix(h, w, 1, false, [&](int r, int c) { return value(r, c); });
}

// The thread count recorded at create_pipeline shapes the tiles of every
// later forward: a forward with another count logs the message once and
// gives the generic class's result.
TEST(GemmX86Test, LoadTimeThreadCountIsKept) {
  const int M = 100, N = 40, K = 70;
  auto a = [](int m, int k) { return 0.01f * ((m * 3 + k) % 17) - 0.08f; };
  auto b = [](int k, int n) { return 0.02f * ((k + n * 5) % 13) - 0.1f; };
  const Mat weight_a = plain(K, M, a);
  const Mat bottom_b = plain(N, K, b);
  const std::vector<std::pair<int, int>> params = {{4, 1}, {7, M}, {9, K}};
  std::vector<Mat> reference_top(1);
  {
    int status = 0;
    NetOptions opt;
    opt.num_threads = 1;
    LayerPtr generic = make_gemm(test::layer_levels()[0], params, {weight_a}, opt, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(generic->forward(std::vector<Mat>{bottom_b}, reference_top, opt), 0);
  }
  const std::vector<float> want = test::blob_values(reference_top[0]);
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    SCOPED_TRACE(level.name);
    NetOptions load_opt;
    load_opt.num_threads = 4;
    int status = 0;
    LayerPtr layer = make_gemm(level, params, {weight_a}, load_opt, &status);
    ASSERT_EQ(status, 0);
    for (int threads : {4, 2, 0}) {
      NetOptions opt = load_opt;
      opt.num_threads = threads;
      g_gemm_log.clear();
      set_log_callback(&CaptureGemmLog);
      std::vector<Mat> tops(1);
      const int code = layer->forward(std::vector<Mat>{bottom_b}, tops, opt);
      set_log_callback(nullptr);
      ASSERT_EQ(code, 0) << threads << " threads";
      const std::string message = "opt.num_threads " + std::to_string(threads) +
                                  " changed, gemm will use load-time value 4";
      EXPECT_EQ(g_gemm_log,
                threads == 4 ? std::vector<std::string>() : std::vector<std::string>{message});
      const std::vector<float> got = test::blob_values(tops[0]);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], 1e-5) << "value " << i;
    }
  }
}

// What only the x86 classes decide: the output packing (chosen, forced, or
// refused when it does not divide the output's outer dimension), a thread
// count of 0, K = 0 with both operands from bottoms (alpha × beta × C), and
// tile overrides far beyond the sizes (one tile, no giant scratch).
TEST(GemmX86Test, OutputPackingThreadsAndEmptyK) {
  struct Case {
    const char* what;
    int M, N, K;
    int output_packing, transposed, num_threads;
    bool packing_layout;
    int code;
    int top_packing;  // 0: the class's widest that divides
    int fixed_tile = 0;
  };
  const Case kCases[] = {
      {"chosen packing", 48, 12, 5, 0, 0, 1, true, 0, 0},
      {"chosen packing transposed, N 12 packs by 4", 48, 12, 5, 0, 1, 1, true, 0, 4},
      {"packing layout off", 48, 12, 5, 0, 0, 1, false, 0, 1},
      {"forced 1", 48, 12, 5, 1, 0, 1, true, 0, 1},
      {"forced 16 at every level", 48, 12, 5, 16, 0, 1, true, 0, 16},
      {"forced 8 does not divide N 12", 48, 12, 5, 8, 1, 1, true, -1, 0},
      {"forced 16 does not divide M 40", 40, 12, 5, 16, 0, 1, true, -1, 0},
      {"thread count 0", 48, 12, 70, 0, 0, 0, true, 0, 0},
      {"K 0", 16, 12, 0, 0, 0, 1, true, 0, 0},
      {"K 0 transposed", 16, 12, 0, 0, 1, 1, true, 0, 0},
      {"tile overrides of 2^29", 48, 12, 70, 0, 1, 1, true, 0, 4, 1 << 29},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(level.name) + ": " + c.what);
      NetOptions opt;
      opt.num_threads = c.num_threads;
      opt.packing_layout = c.packing_layout;
      int status = 0;
      LayerPtr layer = make_gemm(level,
                                 {{12, c.output_packing},
                                  {14, c.transposed},
                                  {20, c.fixed_tile},
                                  {21, c.fixed_tile},
                                  {22, c.fixed_tile}},
                                 {}, opt, &status);
      ASSERT_EQ(status, 0);
      auto a = [](int m, int k) { return 0.1f * ((m + 2 * k) % 7) - 0.3f; };
      auto b = [](int k, int n) { return 0.1f * ((3 * k + n) % 5) - 0.2f; };
      auto cv = [](int m, int n) { return 0.25f * ((m * 12 + n) % 9) - 1.f; };
      Mat A = plain(c.K, c.M, a);
      Mat B = plain(c.N, c.K, b);
      if (c.K == 0) {
        // An operand with no K values: a header with the shape and no data.
        A = Mat();
        A.dims = 2, A.w = 0, A.h = c.M, A.elemsize = 4u, A.packing = 1;
        B = Mat();
        B.dims = 2, B.w = c.N, B.h = 0, B.elemsize = 4u, B.packing = 1;
      }
      const Mat C = plain(c.N, c.M, cv);
      std::vector<Mat> tops(1);
      ASSERT_EQ(layer->forward(std::vector<Mat>{A, B, C}, tops, opt), c.code);
      if (c.code != 0)
        continue;
      const int outer = c.transposed ? c.N : c.M;
      int want_packing = c.top_packing;
      if (want_packing == 0) {
        want_packing = 1;
        for (int p : {16, 8, 4})
          if (p <= level.max_packing && outer % p == 0) {
            want_packing = p;
            break;
          }
      }
      EXPECT_EQ(tops[0].packing, want_packing);
      const std::vector<float> got = test::blob_values(tops[0]);
      for (int m = 0; m < c.M; m++) {
        for (int n = 0; n < c.N; n++) {
          double sum = 0.5 * cv(m, n);
          for (int k = 0; k < c.K; k++)
            sum += static_cast<double>(a(m, k)) * b(k, n);
          const float value = c.transposed ? got[n * c.M + m] : got[m * c.N + n];
          ASSERT_NEAR(value, 2.0 * sum, 1e-5) << "m " << m << " n " << n;
        }
      }
    }
  }
}

// Operands from bottoms packed narrower than the level's widest packing (a
// convolution hands its im2col rows packed by 4 along K to every level's
// Gemm; the fixture covers packing 1 and the widest), 2-D and 3-D, either
// storage order, at K values that are and are not whole row blocks of the
// wider builds.
TEST(GemmX86Test, PackedOperandsFromBottoms) {
  struct Case {
    int M, N, K;
  };
  const Case kCases[] = {{24, 36, 100}, {17, 169, 72}, {32, 99, 600}};
  auto a = [](int m, int k) { return 0.01f * ((m * 7 + k * 3) % 23) - 0.1f; };
  auto b = [](int k, int n) { return 0.01f * ((k * 5 + n * 11) % 19) - 0.09f; };
  for (const Case& c : kCases) {
    std::vector<double> want(static_cast<size_t>(c.M) * c.N, 0.0);
    for (int m = 0; m < c.M; m++)
      for (int n = 0; n < c.N; n++)
        for (int k = 0; k < c.K; k++)
          want[m * c.N + n] += 2.0 * a(m, k) * b(k, n);
    for (const test::LayerLevel& level : test::layer_levels()) {
      for (int p : {4, 8}) {
        if (std::string(level.name) == "generic" || p >= level.max_packing)
          continue;
        for (int ta : {0, 1}) {
          for (int tb : {0, 1}) {
            for (bool three_d : {false, true}) {
              SCOPED_TRACE(std::string(level.name) + " M " + std::to_string(c.M) + " N " +
                           std::to_string(c.N) + " K " + std::to_string(c.K) + " tA " +
                           std::to_string(ta) + " tB " + std::to_string(tb) + " packing " +
                           std::to_string(p) + (three_d ? " 3-D" : " 2-D"));
              auto pk = [&](int rows) { return rows % p == 0 ? p : 1; };
              const Mat A = ta ? stored_matrix(c.K, c.M, pk(c.K), three_d,
                                               [&](int k, int m) { return a(m, k); })
                               : stored_matrix(c.M, c.K, pk(c.M), three_d, a);
              const Mat B = tb ? stored_matrix(c.N, c.K, pk(c.N), three_d,
                                               [&](int n, int k) { return b(k, n); })
                               : stored_matrix(c.K, c.N, pk(c.K), three_d, b);
              NetOptions opt;
              opt.num_threads = 1;
              int status = 0;
              LayerPtr layer = make_gemm(level, {{2, ta}, {3, tb}}, {}, opt, &status);
              ASSERT_EQ(status, 0);
              std::vector<Mat> tops(1);
              ASSERT_EQ(layer->forward(std::vector<Mat>{A, B}, tops, opt), 0);
              const std::vector<float> got = test::blob_values(tops[0]);
              ASSERT_EQ(got.size(), want.size());
              for (size_t i = 0; i < got.size(); i++)
                ASSERT_NEAR(got[i], want[i], 1e-4) << "value " << i;
            }
          }
        }
      }
    }
  }
}

// Keeps a copy of every block handed back to it: what a forward's scratch
// held when the forward ended.
class SnapshotAllocator : public Allocator {
 public:
  void* allocate(size_t size) override {
    void* pointer = nullptr;
    if (posix_memalign(&pointer, 64, size) != 0)
      return nullptr;
    sizes_[pointer] = size;
    return pointer;
  }
  void deallocate(void* pointer) override {
    const float* values = static_cast<const float*>(pointer);
    freed.emplace_back(values, values + sizes_[pointer] / sizeof(float));
    sizes_.erase(pointer);
    std::free(pointer);
  }
  std::vector<std::vector<float>> freed;

 private:
  std::map<void*, size_t> sizes_;
};

// A bottom B reaches the kernel through its build's named packer: every
// tile of the forward's B tiles (channel jj, row kk of a temp_alloc scratch)
// holds what gemm_pack_b_tile_transposed (B stored as K rows of N values) or
// gemm_pack_b_tile (transB, N rows of K values) makes of tile (jj, kk), in
// every packing of B the level reads, 2-D and 3-D, into a plain and a packed
// output; and the product (alpha 2) is right.
TEST(GemmX86Test, BottomBGoesThroughTheNamedPackers) {
  const int M = 24, N = 32, K = 48;
  // The overrides below: a tile of 20 columns holds blocks of 12 and 8.
  const int TILE_N = 20, TILE_K = 16;
  auto a = [](int m, int k) { return 0.01f * ((m * 7 + k * 3) % 23) - 0.1f; };
  auto b = [](int k, int n) { return 0.01f * ((k * 5 + n * 11) % 19) - 0.09f; };
  const std::vector<Build> present = builds();
  for (const test::LayerLevel& level : test::layer_levels()) {
    const auto build = std::find_if(present.begin(), present.end(), [&](const Build& candidate) {
      return std::string(candidate.name) == level.name;
    });
    if (build == present.end())
      continue;
    for (int tb : {0, 1}) {
      for (int p : {1, 4, 8, 16}) {
        if (p > build->max_pack)
          continue;
        for (bool three_d : {false, true}) {
          for (bool packed_output : {false, true}) {
            SCOPED_TRACE(std::string(level.name) + " tB " + std::to_string(tb) + " B packing " +
                         std::to_string(p) + (three_d ? " 3-D" : " 2-D") +
                         (packed_output ? " packed output" : " plain output"));
            const Mat A = stored_matrix(M, K, 1, false, a);
            const Mat B =
                tb ? stored_matrix(N, K, p, three_d, [&](int n, int k) { return b(k, n); })
                   : stored_matrix(K, N, p, three_d, b);
            SnapshotAllocator scratch;
            NetOptions opt;
            opt.num_threads = 1;
            opt.packing_layout = packed_output;
            opt.temp_alloc = &scratch;
            int status = 0;
            LayerPtr layer =
                make_gemm(level, {{3, tb}, {20, 8}, {21, TILE_N}, {22, TILE_K}}, {}, opt, &status);
            ASSERT_EQ(status, 0);
            std::vector<Mat> tops(1);
            ASSERT_EQ(layer->forward(std::vector<Mat>{A, B}, tops, opt), 0);
            EXPECT_EQ(tops[0].packing > 1, packed_output);
            const std::vector<float> got = test::blob_values(tops[0]);
            for (int m = 0; m < M; m++) {
              for (int n = 0; n < N; n++) {
                double sum = 0.0;
                for (int k = 0; k < K; k++)
                  sum += static_cast<double>(a(m, k)) * b(k, n);
                ASSERT_NEAR(got[m * N + n], 2.0 * sum, 1e-5) << "m " << m << " n " << n;
              }
            }
            // The tiles as the named packer makes them, slot by slot.
            const int nN = (N + TILE_N - 1) / TILE_N, nK = K / TILE_K;
            Mat layout;
            layout.create(TILE_N * TILE_K, nK, nN, 4u, nullptr);
            std::vector<std::pair<size_t, std::vector<float>>> slots;
            for (int jj = 0; jj < nN; jj++) {
              for (int kk = 0; kk < nK; kk++) {
                const int n_count = std::min(TILE_N, N - jj * TILE_N);
                std::vector<float> tile(n_count * TILE_K);
                (tb ? build->pack_b : build->pack_b_t)(B, tile.data(), jj * TILE_N, n_count,
                                                       kk * TILE_K, TILE_K);
                slots.push_back({jj * layout.cstep + kk * layout.w, tile});
              }
            }
            const bool found = std::any_of(
                scratch.freed.begin(), scratch.freed.end(), [&](const std::vector<float>& block) {
                  return std::all_of(slots.begin(), slots.end(), [&](const auto& slot) {
                    return block.size() >= slot.first + slot.second.size() &&
                           std::equal(slot.second.begin(), slot.second.end(),
                                      block.begin() + slot.first);
                  });
                });
            EXPECT_TRUE(found) << "no scratch block held the packed B tiles";
          }
        }
      }
    }
  }
}

// A plain output holds the floats of a packed output of the same product,
// bit for bit (the tile kernel's stores in either packing), with B of
// packing 1 and in packs of 8, over one K tile and several, and with a
// 4-row block whose one-column blocks split their K sums (12 × 13).
TEST(GemmX86Test, PlainOutputGivesThePackedOutputsFloats) {
  struct Case {
    int M, N, K;
  };
  const Case kCases[] = {{12, 13, 21}, {24, 37, 40}, {20, 32, 600}};
  auto a = [](int m, int k) { return 0.01f * ((m * 7 + k * 3) % 23) - 0.1f; };
  auto b = [](int k, int n) { return 0.01f * ((k * 5 + n * 11) % 19) - 0.09f; };
  for (const Case& c : kCases) {
    for (const test::LayerLevel& level : test::layer_levels()) {
      for (int p : {1, 8}) {
        if (std::string(level.name) == "generic" || c.K % p != 0 || p > level.max_packing)
          continue;
        SCOPED_TRACE(std::string(level.name) + " M " + std::to_string(c.M) + " N " +
                     std::to_string(c.N) + " K " + std::to_string(c.K) + " B packing " +
                     std::to_string(p));
        const Mat A = stored_matrix(c.M, c.K, 1, false, a);
        const Mat B = stored_matrix(c.K, c.N, p, true, b);
        std::vector<std::vector<float>> results;
        for (bool packed_output : {true, false}) {
          NetOptions opt;
          opt.num_threads = 1;
          opt.packing_layout = packed_output;
          int status = 0;
          LayerPtr layer = make_gemm(level, {}, {}, opt, &status);
          ASSERT_EQ(status, 0);
          std::vector<Mat> tops(1);
          ASSERT_EQ(layer->forward(std::vector<Mat>{A, B}, tops, opt), 0);
          ASSERT_EQ(tops[0].packing > 1, packed_output);
          results.push_back(test::blob_values(tops[0]));
        }
        ASSERT_EQ(results[0], results[1]);
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
