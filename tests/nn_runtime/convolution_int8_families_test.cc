// The int8 kernel families of the x86 convolution classes (AVX2, XOP and the
// classes' own 128-bit code): the XOP operations' portable forms on
// hand-computed cases, every family's sums against numpy's
// (oracles/convolution_int8.py; the XOP family in its portable test build,
// convolution_int8_xop_portable.cc), which family each class runs under a
// replaced processor query, and the FMA and AVX classes' int8 route end to
// end against the baseline class's.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/convolution_x86.h"
#include "nn_runtime/layer/x86/convolution_x86_avx.h"
#include "nn_runtime/layer/x86/convolution_x86_fma.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/int8_blob_util.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"

// The portable XOP operations, in a namespace of this test's own.
#define VEXA_XOP_PORTABLE 1
#define VEXA_INT8_LEVEL xop_ops_test
#include "nn_runtime/layer/x86/internal/xop_ops.h"
#undef VEXA_INT8_LEVEL
#undef VEXA_XOP_PORTABLE

namespace mirava {
namespace vexa {
namespace xop_portable {
VEXA_CONV_INT8_XOP_MEMBERS;
}  // namespace xop_portable

namespace {

using test::CpuShapeSet;
using test::int8_blob;
using test::int8_pattern;
using test::int8_vector;
using test::sums_of;

namespace xo = xop_ops_test::xop_ops;
using sse2::ConvInt8Isa;

__m128i words(std::vector<int16_t> v) {
  v.resize(8);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data()));
}
__m128i dwords(std::vector<int32_t> v) {
  v.resize(4);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data()));
}
std::vector<int32_t> dwords_of(__m128i v) {
  std::vector<int32_t> out(4);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), v);
  return out;
}
__m128i bytes(std::vector<int> v) {
  unsigned char b[16];
  for (int i = 0; i < 16; i++)
    b[i] = static_cast<unsigned char>(v[i]);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
}
std::vector<int> bytes_of(__m128i v) {
  unsigned char b[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), v);
  return std::vector<int>(b, b + 16);
}

TEST(Int8XopOperationsTest, PortableFormsFollowTheInstructionDefinitions) {
  // Word pairs into doublewords, plus the accumulator: wrapping. Lane 0:
  // (-32768)² · 2 = 2^31 wraps to INT32_MIN; lane 1: 3·5 + (-2)·7 + 100;
  // lane 2: INT32_MAX + 1·1 wraps; lane 3: 0.
  EXPECT_EQ(dwords_of(xo::maddd_epi16(words({-32768, -32768, 3, -2, 1, 0, 0, 0}),
                                      words({-32768, -32768, 5, 7, 1, 9, 0, 0}),
                                      dwords({0, 100, INT32_MAX, 0}))),
            (std::vector<int32_t>{INT32_MIN, 101, INT32_MIN, 0}));
  // Low words only (the high words 9 and 11 are ignored), signed.
  EXPECT_EQ(dwords_of(xo::maccd_epi16(words({-3, 9, 4, 11, -32768, 0, 2, 0}),
                                      words({7, 11, -5, 9, -32768, 0, 3, 0}),
                                      dwords({1, 1, -1, INT32_MAX}))),
            (std::vector<int32_t>{-20, -19, 1073741823, INT32_MIN + 5}));
  // Doublewords: the low 32 bits of the product, plus the accumulator.
  EXPECT_EQ(dwords_of(xo::macc_epi32(dwords({0x10000, -7, 0x38E38E39, 65537}),
                                     dwords({0x10000, 6, 9, 65537}), dwords({5, 2, 0, 0}))),
            (std::vector<int32_t>{5, -40, 1, 131073}));
  // Byte permute: selector bits 4:0 pick among a (0-15) and b (16-31);
  // bits 7:5 the operation.
  std::vector<int> a(16), b(16);
  for (int i = 0; i < 16; i++) {
    a[i] = i;
    b[i] = 0x80 + i;
  }
  a[3] = 0x81;  // 1000 0001
  const std::vector<int> select = {0x00, 0x1F, 0x10, 0x23, 0x43, 0x63, 0x83, 0xA3,
                                   0xC3, 0xE3, 0xC1, 0xE1, 0xD0, 0xF0, 0x0F, 0x13};
  EXPECT_EQ(bytes_of(xo::perm_epi8(bytes(a), bytes(b), bytes(select))),
            (std::vector<int>{0x00, 0x8F, 0x80, 0x7E, 0x81, 0x7E, 0x00, 0xFF, 0xFF, 0x00, 0x00,
                              0xFF, 0xFF, 0x00, 0x0F, 0x83}));
}

// ---------------------------------------------------------------- families

// A family's preparation of either Winograd kind.
void prepare_winograd(const sse2::ConvInt8Family& family,
                      bool f43,
                      const Mat& weight_data,
                      Mat& out,
                      int K,
                      int M,
                      const NetOptions& opt) {
  if (f43)
    family.prepare_winograd43(weight_data, out, K, M, opt);
  else
    family.prepare_winograd23(weight_data, out, K, M, opt);
}

int run_winograd(const sse2::ConvInt8Family& family,
                 bool f43,
                 const Mat& padded,
                 Mat& sums,
                 const Mat& weights,
                 int threads,
                 const NetOptions& opt) {
  return f43 ? family.winograd43(padded, sums, weights, threads, opt)
             : family.winograd23(padded, sums, weights, threads, opt);
}

struct Family {
  const sse2::ConvInt8Family* family;
  bool runs;  // this processor (after the cap) has the family's level
};

std::vector<Family> families() {
  return {{&fma::conv_int8_family(), cpu_has_fma() != 0},
          {&avx::conv_int8_family(), cpu_has_avx() != 0},
          {&avx2::conv_int8_family(), cpu_has_avx2() != 0},
          {&xop_portable::conv_int8_family(), true}};
}

// Every family's named drivers on the weights of its own preparation, over
// the oracle's cases, input packings 1 and 8, sum packings 1 and 4 (and 8 for
// the AVX2 direct kernel), and K cut into blocks by a small L2 (2 KiB: K
// tiles of 252, 8-aligned with packing 8).
TEST(ConvolutionInt8FamilyTest, EveryFamilySumsExactly) {
  const std::vector<test::FixtureCase> cases = test::fixture_cases("convolution_int8_sums");
  ASSERT_FALSE(cases.empty());
  const GemmCpuShape small = {2048, 1, 1};
  int ran = 0;
  for (const Family& f : families()) {
    if (!f.runs)
      continue;
    SCOPED_TRACE(f.family->name);
    for (const test::FixtureCase& c : cases) {
      SCOPED_TRACE(c.name);
      const test::Shape& in = c.bottom_shapes[0];
      const int M = c.bottom_shapes[1].c;
      const std::vector<float>& geo = c.bottoms[2];
      const int kw = static_cast<int>(geo[0]), kh = static_cast<int>(geo[1]);
      const int dw = static_cast<int>(geo[2]), dh = static_cast<int>(geo[3]);
      const int sw = static_cast<int>(geo[4]), sh = static_cast<int>(geo[5]);
      const bool winograd = kw == 3 && kh == 3 && dw == 1 && dh == 1 && sw == 1 && sh == 1;
      const Mat weights_flat = int8_vector(c.bottoms[1]);
      const std::vector<int32_t> expected(c.tops[0].begin(), c.tops[0].end());
      for (int in_pack : {1, 8}) {
        if (in.c % in_pack != 0)
          continue;
        const Mat padded = int8_blob(c.bottoms[0], in.w, in.h, in.c, in_pack);
        const int sum_pack = M % 4 == 0 ? 4 : 1;
        const int outw = (in.w - (kw - 1) * dw - 1) / sw + 1;
        const int outh = (in.h - (kh - 1) * dh - 1) / sh + 1;
        for (const GemmCpuShape& cpu : {gemm_cpu_shape(), small}) {
          const int threads = 3;
          SCOPED_TRACE(::testing::Message()
                       << "packing " << in_pack << ", L2 " << cpu.l2_cache_size);
          CpuShapeSet facts(cpu);
          NetOptions opt;
          opt.num_threads = threads;
          opt.packing_layout = in_pack == 8;
          Mat weights, sums;
          sums.create(outw, outh, M / sum_pack, 4u * sum_pack, sum_pack, nullptr);
          for (bool f43 : {true, false}) {
            if (!winograd)
              break;
            prepare_winograd(*f.family, f43, weights_flat, weights, in.c, M, opt);
            ASSERT_EQ(run_winograd(*f.family, f43, padded, sums, weights, threads, opt), 0);
            EXPECT_EQ(sums_of(sums), expected) << (f43 ? "F(4,3)" : "F(2,3)");
          }
          f.family->pack_gemm(weights_flat, weights, in.c, M, kw, kh, opt);
          ASSERT_EQ(f.family->gemm(padded, sums, weights, kw, kh, dw, dh, sw, sh, threads, opt), 0);
          EXPECT_EQ(sums_of(sums), expected) << "im2col-gemm";
          f.family->pack_direct(weights_flat, weights, in.c, M, kw, kh);
          ASSERT_EQ(f.family->direct(padded, sums, weights, kw, kh, dw, dh, sw, sh, opt), 0);
          EXPECT_EQ(sums_of(sums), expected) << "packed direct";
          if (f.family == &avx2::conv_int8_family() && M % 8 == 0) {
            // The AVX2 direct kernel also writes sums packed by 8.
            Mat sums8;
            sums8.create(outw, outh, M / 8, 32u, 8, nullptr);
            ASSERT_EQ(f.family->direct(padded, sums8, weights, kw, kh, dw, dh, sw, sh, opt), 0);
            EXPECT_EQ(sums_of(sums8), expected) << "packed direct, sums packed by 8";
          }
          ran++;
        }
      }
    }
  }
  EXPECT_GT(ran, 0);
}

// F(4,3) over more than 228 channels in one pass: sums below 2^25 come out
// exact (the classes take F(4,3) only for weights that keep them there). 300
// channels of small values against a direct loop, with 20 tiles (pairs of
// 8-tile groups on AVX2), both sum packings.
TEST(ConvolutionInt8FamilyTest, WinogradOverManyChannelsSumsExactly) {
  const int K = 300, M = 8, W = 42, H = 10;
  const int outw = W - 2, outh = H - 2;
  std::vector<float> x(static_cast<size_t>(K) * W * H), w(static_cast<size_t>(M) * K * 9);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = static_cast<float>(static_cast<int>(i * 7 % 9) - 4);
  for (size_t i = 0; i < w.size(); i++)
    w[i] = static_cast<float>(static_cast<int>(i * 5 % 7) - 3);
  std::vector<int32_t> expected;
  for (int m = 0; m < M; m++)
    for (int y = 0; y < outh; y++)
      for (int xx = 0; xx < outw; xx++) {
        int32_t sum = 0;
        for (int c = 0; c < K; c++)
          for (int u = 0; u < 3; u++)
            for (int v = 0; v < 3; v++)
              sum += static_cast<int32_t>(x[(static_cast<size_t>(c) * H + y + u) * W + xx + v]) *
                     static_cast<int32_t>(w[((static_cast<size_t>(m) * K + c) * 3 + u) * 3 + v]);
        expected.push_back(sum);
      }
  const Mat weights_flat = int8_vector(w);
  for (const Family& f : families()) {
    if (!f.runs)
      continue;
    SCOPED_TRACE(f.family->name);
    for (int sum_pack : {1, 4}) {
      const Mat padded = int8_blob(x, W, H, K, 1);
      Mat weights, sums;
      sums.create(outw, outh, M / sum_pack, 4u * sum_pack, sum_pack, nullptr);
      NetOptions opt;
      opt.num_threads = 1;
      f.family->prepare_winograd43(weights_flat, weights, K, M, opt);
      ASSERT_EQ(f.family->winograd43(padded, sums, weights, 1, opt), 0);
      EXPECT_EQ(sums_of(sums), expected);
    }
  }
}

// ---------------------------------------------------------------- named routines

// Each family's table holds its named routines, so that the classes, which
// prepare and run through the table, run those.
TEST(ConvolutionInt8FamilyTest, FamiliesHoldTheirNamedRoutines) {
  const sse2::ConvInt8Family& a = avx2::conv_int8_family();
  EXPECT_EQ(a.prepare_winograd43, &sse2::winograd_int8_f43_prepare_weights_avx2);
  EXPECT_EQ(a.prepare_winograd23, &sse2::winograd_int8_f23_prepare_weights_avx2);
  EXPECT_EQ(a.pack_gemm, &sse2::conv_int8_gemm_pack_weights_avx2);
  EXPECT_EQ(a.pack_direct, &sse2::conv_int8_direct_pack_weights_avx2);
  EXPECT_EQ(a.winograd43, &avx2::winograd_int8_f43_forward_avx2);
  EXPECT_EQ(a.winograd23, &avx2::winograd_int8_f23_forward_avx2);
  EXPECT_EQ(a.gemm, &avx2::conv_int8_gemm_avx2);
  EXPECT_EQ(a.direct, &avx2::conv_int8_direct_avx2);
  const sse2::ConvInt8Family& x = xop::conv_int8_family();
  EXPECT_EQ(x.winograd43, &xop::winograd_int8_f43_forward_xop);
  EXPECT_EQ(x.winograd23, &xop::winograd_int8_f23_forward_xop);
  EXPECT_EQ(x.gemm, &xop::conv_int8_gemm_xop);
  EXPECT_EQ(x.direct, &xop::conv_int8_direct_xop);
  EXPECT_EQ(x.pack_gemm, &sse2::conv_int8_gemm_weights_128);
  for (const sse2::ConvInt8Family* own : {&fma::conv_int8_family(), &avx::conv_int8_family()}) {
    SCOPED_TRACE(own->name);
    const bool is_fma = own == &fma::conv_int8_family();
    EXPECT_EQ(own->winograd43, is_fma ? &fma::conv_winograd43_int8_forward_fma
                                      : &avx::conv_winograd43_int8_forward_fma);
    EXPECT_EQ(own->winograd23, is_fma ? &fma::conv_winograd23_int8_forward_fma
                                      : &avx::conv_winograd23_int8_forward_fma);
    EXPECT_EQ(own->gemm,
              is_fma ? &fma::conv_int8_gemm_forward_fma : &avx::conv_int8_gemm_forward_fma);
    EXPECT_EQ(own->direct,
              is_fma ? &fma::conv_int8_direct_forward_fma : &avx::conv_int8_direct_forward_fma);
    EXPECT_EQ(own->prepare_winograd43, &sse2::conv_int8_winograd43_weights_128);
    EXPECT_EQ(own->pack_direct, &sse2::conv_int8_direct_weights_128);
  }
}

// `lines` lines of len_k values (value(l, k)) pair-interleaved: lines in
// groups of `widest`, then one each of 4, 2, 1; per group, for each k pair
// each line's two values, then each line's odd last value.
template <typename T, typename Value>
std::vector<T> pair_interleaved(int lines, int len_k, int widest, Value value) {
  std::vector<T> out;
  int l0 = 0;
  for (int g = widest; g >= 1; g /= 2) {
    while (lines - l0 >= g) {
      for (int k = 0; k + 1 < len_k; k += 2)
        for (int l = l0; l < l0 + g; l++) {
          out.push_back(static_cast<T>(value(l, k)));
          out.push_back(static_cast<T>(value(l, k + 1)));
        }
      if (len_k % 2 != 0)
        for (int l = l0; l < l0 + g; l++)
          out.push_back(static_cast<T>(value(l, len_k - 1)));
      l0 += g;
      if (g < widest)
        break;
    }
  }
  return out;
}

// The gemm tile kernels of every member: an M × N product over three K
// tiles (the first from zero, the middle through the accumulation tile, the
// last to the sums), and over one (no accumulation tile), at partial row
// and column groups, odd and single-value K tiles, sums packed by 1 and 4,
// at an offset into the sums (values outside the block untouched).
TEST(ConvolutionInt8FamilyTest, GemmTileKernelsSumEveryBlock) {
  struct Member {
    const char* name;
    bool runs;
    int widest;
    // 36.105's arguments; the 128-bit classes' own kernel takes K instead
    // of the last flag.
    void (
        *kernel)(const int8_t*, const int8_t*, int32_t*, Mat&, int, int, int, int, int, int, bool);
    void (*own)(const int8_t*, const int8_t*, int32_t*, Mat&, int, int, int, int, int, int, int);
  };
  const Member kMembers[] = {
      {"avx2", cpu_has_avx2() != 0, 8, &avx2::conv_int8_gemm_tile_kernel, nullptr},
      {"xop_portable", true, 4, &xop_portable::conv_int8_gemm_tile_kernel, nullptr},
      {"fma", cpu_has_fma() != 0, 4, nullptr, &fma::conv_int8_gemm_kernel_fma},
      {"avx", cpu_has_avx() != 0, 4, nullptr, &avx::conv_int8_gemm_kernel_fma}};
  struct Case {
    int m_len, n_len, K, k_tile, pack;
  };
  // Row groups 8 + 4 + 2 + 1 (4 + 4 + 4 + 2 + 1), columns 8 + 4 + 2 + 1;
  // K tiles 10, 10, 7; one K tile; K tiles of 2, 2 and 1.
  const Case kCases[] = {{15, 15, 27, 10, 1}, {12, 6, 16, 16, 4}, {7, 23, 5, 2, 1},
                         {8, 8, 64, 24, 4},   {1, 1, 3, 3, 1},    {16, 17, 33, 16, 4}};
  for (const Member& member : kMembers) {
    if (!member.runs)
      continue;
    SCOPED_TRACE(member.name);
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.m_len << " x " << c.n_len << ", K " << c.K);
      const std::vector<float> A = int8_pattern(static_cast<size_t>(c.m_len) * c.K, c.K, -128, 127);
      const std::vector<float> B =
          int8_pattern(static_cast<size_t>(c.K) * c.n_len, c.n_len, -128, 127);
      const int i = 4, j = 3;  // the block's first channel and pixel in the sums
      const int M = i + c.m_len + (c.pack == 4 ? 0 : 1), W = j + c.n_len + 2;
      Mat sums;
      sums.create(W, 1, (M + c.pack - 1) / c.pack, 4u * c.pack, c.pack, nullptr);
      const int32_t kUntouched = 0x5A5A5A5A;
      for (size_t v = 0; v < sums.cstep * sums.c * c.pack; v++)
        static_cast<int32_t*>(sums.data)[v] = kUntouched;
      std::vector<int32_t> accumulation(static_cast<size_t>(c.m_len) * c.n_len);
      for (int k = 0; k < c.K; k += c.k_tile) {
        const int len_k = std::min(c.k_tile, c.K - k);
        const std::vector<int8_t> a_tile = pair_interleaved<int8_t>(
            c.m_len, len_k, member.widest,
            [&](int m, int kk) { return A[static_cast<size_t>(m) * c.K + k + kk]; });
        const std::vector<int8_t> b_tile = pair_interleaved<int8_t>(
            c.n_len, len_k, 8,
            [&](int n, int kk) { return B[static_cast<size_t>(k + kk) * c.n_len + n]; });
        int32_t* acc = c.k_tile < c.K ? accumulation.data() : nullptr;
        if (member.kernel)
          member.kernel(a_tile.data(), b_tile.data(), acc, sums, i, c.m_len, j, c.n_len, k, len_k,
                        k + len_k >= c.K);
        else
          member.own(a_tile.data(), b_tile.data(), acc, sums, i, c.m_len, j, c.n_len, k, len_k,
                     c.K);
      }
      const std::vector<int32_t> got = sums_of(sums);
      for (int m = 0; m < (M + c.pack - 1) / c.pack * c.pack; m++) {
        for (int n = 0; n < W; n++) {
          const bool inside = m >= i && m < i + c.m_len && n >= j && n < j + c.n_len;
          int32_t want = kUntouched;
          if (inside) {
            want = 0;
            for (int k = 0; k < c.K; k++)
              want += static_cast<int32_t>(A[static_cast<size_t>(m - i) * c.K + k]) *
                      static_cast<int32_t>(B[static_cast<size_t>(k) * c.n_len + n - j]);
          }
          ASSERT_EQ(got[static_cast<size_t>(m) * W + n], want)
              << "channel " << m << ", pixel " << n;
        }
      }
    }
  }
}

// The Winograd tile GEMMs: per position the products of a kernel slice and
// an input slice over two K tiles (6 channels, then an odd 7), left in the
// accumulation tile's final layout (row block of r rows from row ii: the sum
// of position b, tile t, row ii + e at ii · P · n + (b · n + t) · r + e), at
// the transformed values' full magnitudes.
TEST(ConvolutionInt8FamilyTest, WinogradTileGemmsLeaveTheAccumulationLayout) {
  struct Member {
    const char* name;
    bool runs;
    int widest;
    void (*gemm)(const Mat&, const Mat&, int32_t*, int, int, int, int, int, bool);
  };
  const Member kMembers[] = {{"avx2", cpu_has_avx2() != 0, 8, &avx2::winograd_int8_tile_gemm_avx2},
                             {"xop_portable", true, 4, &xop_portable::winograd_int8_tile_gemm_xop}};
  const int P = 3, m_len = 15, n_len = 15, K = 13, k_tiles[2][2] = {{0, 6}, {6, 7}};
  // Row r's kernel, tile t's input of position b and channel k.
  const std::vector<float> U = int8_pattern(static_cast<size_t>(P) * m_len * K, 21, -18432, 18432);
  const std::vector<float> V = int8_pattern(static_cast<size_t>(P) * n_len * K, 22, -12800, 12800);
  auto u = [&](int b, int r, int k) { return U[(static_cast<size_t>(b) * m_len + r) * K + k]; };
  auto v = [&](int b, int t, int k) { return V[(static_cast<size_t>(b) * n_len + t) * K + k]; };
  for (const Member& member : kMembers) {
    if (!member.runs)
      continue;
    SCOPED_TRACE(member.name);
    std::vector<int32_t> acc(static_cast<size_t>(P) * m_len * n_len, 0);
    for (const auto& tile : k_tiles) {
      const int k = tile[0], len_k = tile[1];
      // One row per position, rows 200 values apart.
      const int stride = 200;
      std::vector<int16_t> weights(static_cast<size_t>(P) * stride), inputs(weights.size());
      for (int b = 0; b < P; b++) {
        const std::vector<int16_t> a = pair_interleaved<int16_t>(
            m_len, len_k, member.widest, [&](int r, int kk) { return u(b, r, k + kk); });
        const std::vector<int16_t> in = pair_interleaved<int16_t>(
            n_len, len_k, 8, [&](int t, int kk) { return v(b, t, k + kk); });
        std::copy(a.begin(), a.end(), weights.begin() + b * stride);
        std::copy(in.begin(), in.end(), inputs.begin() + b * stride);
      }
      Mat weight_slice(stride, weights.data(), 2u), input_slice(stride, inputs.data(), 2u);
      weight_slice.h = input_slice.h = P;
      member.gemm(weight_slice, input_slice, acc.data(), P, m_len, n_len, k, len_k, k + len_k >= K);
    }
    int r0 = 0;
    for (int g = member.widest; g >= 1; g /= 2) {
      while (m_len - r0 >= g) {
        for (int b = 0; b < P; b++)
          for (int t = 0; t < n_len; t++)
            for (int e = 0; e < g; e++) {
              int32_t want = 0;
              for (int k = 0; k < K; k++)
                want += static_cast<int32_t>(u(b, r0 + e, k)) * static_cast<int32_t>(v(b, t, k));
              ASSERT_EQ(acc[static_cast<size_t>(r0) * P * n_len + (b * n_len + t) * g + e], want)
                  << "row " << r0 + e << ", position " << b << ", tile " << t;
            }
        r0 += g;
        if (g < member.widest)
          break;
      }
    }
  }
}

// The B tiles of every member's packer against the tile's definition
// (column n = output pixel j + n, k values in the weights' order, pair-
// interleaved with column groups of 8, 4, 2, 1), for the 1 × 1 stride-1
// copy, the six fixed shapes, the general gather (dilation, stride 3,
// columns across an output row) and both input packings; the baseline's
// fixed-shape packers on their shapes too.
TEST(ConvolutionInt8FamilyTest, Im2colPackersLayTheTileOut) {
  struct Geometry {
    int kw, kh, dw, dh, sw, sh;
    void (*fixed)(const Mat&, Mat&, int, int, int, int);
  };
  const Geometry kGeometries[] = {{1, 1, 1, 1, 1, 1, nullptr},
                                  {1, 1, 2, 2, 2, 2, &sse2::conv_int8_im2col_k1s2},
                                  {3, 3, 1, 1, 1, 1, &sse2::conv_int8_im2col_k3s1},
                                  {3, 3, 1, 1, 2, 2, &sse2::conv_int8_im2col_k3s2},
                                  {5, 5, 1, 1, 1, 1, &sse2::conv_int8_im2col_k5s1},
                                  {5, 5, 1, 1, 2, 2, &sse2::conv_int8_im2col_k5s2},
                                  {7, 7, 1, 1, 2, 2, &sse2::conv_int8_im2col_k7s2},
                                  {3, 3, 2, 2, 1, 1, nullptr},
                                  {1, 1, 2, 2, 1, 1, nullptr},
                                  {2, 3, 1, 2, 3, 1, nullptr},
                                  // K = 320: the general path's offsets in more than one run.
                                  {4, 5, 1, 1, 1, 2, nullptr}};
  using Packer = void (*)(const Mat&, Mat&, int, int, int, int, int, int, int, int, int, int);
  struct Member {
    const char* name;
    bool runs;
    Packer packer;
  };
  // The classes' own packer also takes the output width, which it derives.
  static int own_outw = 0;
  const Member kMembers[] = {
      {"avx2", cpu_has_avx2() != 0, &avx2::conv_int8_im2col_pack_b_tile},
      {"xop_portable", true, &xop_portable::conv_int8_im2col_pack_b_tile},
      {"fma", cpu_has_fma() != 0,
       [](const Mat& in, Mat& t, int j, int n, int k, int len, int kw, int kh, int dw, int dh,
          int sw, int sh) {
         fma::conv_int8_im2col_tile_fma(in, t, j, n, k, len, kw, kh, dw, dh, sw, sh, own_outw);
       }},
      {"avx", cpu_has_avx() != 0,
       [](const Mat& in, Mat& t, int j, int n, int k, int len, int kw, int kh, int dw, int dh,
          int sw, int sh) {
         avx::conv_int8_im2col_tile_fma(in, t, j, n, k, len, kw, kh, dw, dh, sw, sh, own_outw);
       }}};
  const int C = 16, W = 19, H = 16;
  const std::vector<float> x = int8_pattern(static_cast<size_t>(C) * W * H, 31, -128, 127);
  for (const Geometry& g : kGeometries) {
    const int area = g.kw * g.kh;
    const int outw = (W - (g.kw - 1) * g.dw - 1) / g.sw + 1;
    const int outh = (H - (g.kh - 1) * g.dh - 1) / g.sh + 1;
    own_outw = outw;
    const int N = outw * outh, K = C * area;
    for (int pack : {1, 8}) {
      const Mat input = int8_blob(x, W, H, C, pack);
      // The input value of k (in the order for this packing) at pixel n.
      auto value = [&](int n, int kappa) {
        int p, t;
        if (pack == 8) {
          p = kappa / 8 / area * 8 + kappa % 8;
          t = kappa / 8 % area;
        } else {
          p = kappa / area;
          t = kappa % area;
        }
        const int y = n / outw * g.sh + t / g.kw * g.dh, xx = n % outw * g.sw + t % g.kw * g.dw;
        return x[(static_cast<size_t>(p) * H + y) * W + xx];
      };
      // Whole tiles, a tile from an offset (columns across row ends, with
      // packing 1 an odd count of k values from an odd start).
      const int kTiles[3][4] = {{0, N, 0, K},
                                {5, std::min(23, N - 5), 8, std::min(16, K - 8)},
                                {1, std::min(13, N - 1), pack == 8 ? 8 : 3, pack == 8 ? 8 : 9}};
      for (const auto& tile : kTiles) {
        const int j = tile[0], len_n = tile[1], k = tile[2], len_k = tile[3];
        SCOPED_TRACE(::testing::Message()
                     << g.kw << "x" << g.kh << " d" << g.dw << "," << g.dh << " s" << g.sw << ","
                     << g.sh << ", packing " << pack << ", j " << j << ", k " << k);
        const std::vector<int8_t> want = pair_interleaved<int8_t>(
            len_n, len_k, 8, [&](int n, int kk) { return value(j + n, k + kk); });
        std::vector<Packer> packers;
        std::vector<std::string> names;
        for (const Member& m : kMembers) {
          if (m.runs) {
            packers.push_back(m.packer);
            names.push_back(m.name);
          }
        }
        for (size_t m = 0; m <= packers.size(); m++) {
          if (m == packers.size() && !g.fixed)
            break;
          SCOPED_TRACE(m < packers.size() ? names[m] : "baseline fixed shape");
          std::vector<int8_t> got(want.size() + 16, 0x55);
          Mat view(static_cast<int>(got.size()), got.data(), 1u);
          if (m < packers.size())
            packers[m](input, view, j, len_n, k, len_k, g.kw, g.kh, g.dw, g.dh, g.sw, g.sh);
          else
            g.fixed(input, view, j, len_n, k, len_k);
          EXPECT_EQ(std::vector<int8_t>(got.begin(), got.begin() + want.size()), want);
          EXPECT_EQ(got[want.size()], 0x55) << "written past the tile";
        }
      }
    }
  }
}

// A stride-2 run that ends with the input's last byte: the packers read no
// byte past it. The input is exactly its bytes (a header over a vector), so
// a read past its end is a heap overflow under the sanitizers: 3x3 stride 2
// on 17 × 3 (the baseline's fixed-shape packer) and 3x2 stride 2 on 17 × 2
// (each member's general gather), 8 output columns on one row, whose last
// kernel row and column read the last byte.
TEST(ConvolutionInt8FamilyTest, Im2colPackersReadNoBytePastTheInput) {
  using Packer = void (*)(const Mat&, Mat&, int, int, int, int, int, int, int, int, int, int);
  std::vector<Packer> members = {&xop_portable::conv_int8_im2col_pack_b_tile};
  if (cpu_has_avx2())
    members.push_back(&avx2::conv_int8_im2col_pack_b_tile);
  const int W = 17;
  for (int H : {3, 2}) {
    SCOPED_TRACE(H);
    std::vector<int8_t> bytes(static_cast<size_t>(W) * H);
    for (size_t i = 0; i < bytes.size(); i++)
      bytes[i] = static_cast<int8_t>(static_cast<int>(i * 7 % 251) - 120);
    Mat input(W * H, bytes.data(), 1u);
    input.dims = 3;
    input.w = W;
    input.h = H;
    input.c = 1;
    input.cstep = static_cast<size_t>(W) * H;
    const int len_k = 3 * H;
    const std::vector<int8_t> want = pair_interleaved<int8_t>(8, len_k, 8, [&](int n, int t) {
      return bytes[static_cast<size_t>(t / 3) * W + n * 2 + t % 3];
    });
    std::vector<int8_t> got(want.size());
    Mat view(static_cast<int>(got.size()), got.data(), 1u);
    if (H == 3) {
      sse2::conv_int8_im2col_k3s2(input, view, 0, 8, 0, len_k);
      EXPECT_EQ(got, want);
      continue;
    }
    for (Packer packer : members) {
      std::fill(got.begin(), got.end(), 0);
      packer(input, view, 0, 8, 0, len_k, 3, 2, 1, 1, 2, 2);
      EXPECT_EQ(got, want);
    }
  }
}

// ---------------------------------------------------------------- AVX2 layouts

// The AVX2 family's weight layouts and tile rules against their numpy
// renderings (oracles/convolution_int8_avx2.py). Baseline code: they run
// whatever the processor.

// The values a layout defines, in order (the bytes past them are never
// read). Packed direct: each output group's records, groups of `widest` (8
// or 4) first.
std::vector<float> direct_values(const Mat& packed, int M, int C, int area, int widest) {
  std::vector<float> values;
  int o = 0;
  for (int j = 0; o < M; j++) {
    const int B = M - o >= widest ? widest : M - o >= 4 ? 4 : M - o >= 2 ? 2 : 1;
    const int8_t* from =
        static_cast<const int8_t*>(packed.data) + j * packed.cstep * packed.elemsize;
    values.insert(values.end(), from, from + static_cast<size_t>(area) * C * B);
    o += B;
  }
  return values;
}

// Gemm: each A tile's m_len × k_len values, M tiles outer.
std::vector<float> gemm_values(const Mat& gemm, int M, int K, int tile_m, int tile_k) {
  std::vector<float> values;
  for (int a = 0; a * tile_m < M; a++)
    for (int b = 0; b * tile_k < K; b++) {
      const int8_t* tile =
          static_cast<const int8_t*>(gemm.data) + a * gemm.cstep + static_cast<size_t>(b) * gemm.w;
      values.insert(values.end(), tile,
                    tile + static_cast<size_t>(std::min(tile_m, M - a * tile_m)) *
                               std::min(tile_k, K - b * tile_k));
    }
  return values;
}

// Winograd: per (M tile, K tile), per position, the tile's int16 values.
std::vector<float> winograd_values(const Mat& weights, int M, int C, int tile_m, int tile_k) {
  std::vector<float> values;
  const int B = weights.h;
  for (int a = 0; a * tile_m < M; a++)
    for (int d = 0; d * tile_k < C; d++)
      for (int b = 0; b < B; b++) {
        const int16_t* row = reinterpret_cast<const int16_t*>(
            static_cast<const unsigned char*>(weights.data) +
            (a * weights.cstep + (static_cast<size_t>(d) * B + b) * weights.w) * weights.elemsize);
        values.insert(values.end(), row,
                      row + std::min(tile_m, M - a * tile_m) * std::min(tile_k, C - d * tile_k));
      }
  return values;
}

TEST(ConvolutionInt8Avx2LayoutTest, DirectWeightsAgainstNumpy) {
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx2_direct")) {
    SCOPED_TRACE(c.name);
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const int M = v[0], C = v[1], kw = v[2], kh = v[3];
    Mat packed;
    sse2::conv_int8_direct_pack_weights_avx2(int8_vector(c.bottoms[0]), packed, C, M, kw, kh);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(packed.w, kw * kh);
    EXPECT_EQ(packed.h, v[4]);
    EXPECT_EQ(packed.c, v[5]);
    EXPECT_EQ(packed.elemsize, static_cast<size_t>(v[6]));
    EXPECT_EQ(direct_values(packed, M, C, kw * kh, 8), c.tops[0]);
  }
}

TEST(ConvolutionInt8Avx2LayoutTest, TileRulesAgainstNumpy) {
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx2_tiles")) {
    SCOPED_TRACE(c.name);
    std::vector<int> v(c.bottoms[0].begin(), c.bottoms[0].end());
    const int M = v[0], N = v[1], K = v[2], threads = v[3];
    const CpuShapeSet facts({v[4], v[5], 1});
    int m = 0, n = 0, k = 0;
    sse2::conv_int8_choose_tiles_avx2(M, N, K, &m, &n, &k, threads);
    EXPECT_EQ(std::vector<float>({float(m), float(n), float(k)}), c.tops[0]) << "gemm";
    sse2::winograd_int8_choose_tiles_avx2(M, N, K, &m, &n, &k, threads);
    EXPECT_EQ(std::vector<float>({float(m), float(n), float(k)}), c.tops[1]) << "winograd";
    // N = 0 leaves the column tile alone.
    n = -5;
    sse2::conv_int8_choose_tiles_avx2(M, 0, K, &m, &n, &k, threads);
    sse2::winograd_int8_choose_tiles_avx2(M, 0, K, &m, &n, &k, threads);
    EXPECT_EQ(n, -5);
  }
}

TEST(ConvolutionInt8Avx2LayoutTest, GemmWeightTilesAgainstNumpy) {
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx2_gemm_weights")) {
    SCOPED_TRACE(c.name);
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const int M = v[0], C = v[1], area = v[2], pack = v[3], threads = v[6];
    const int tile_m = v[7], tile_k = v[8];
    const CpuShapeSet facts({v[4], v[5], 1});
    NetOptions opt;
    opt.num_threads = threads;
    opt.packing_layout = pack == 8;
    Mat gemm;
    // A kernel of `area` positions as one row.
    sse2::conv_int8_gemm_pack_weights_avx2(int8_vector(c.bottoms[0]), gemm, C, M, area, 1, opt);
    ASSERT_FALSE(gemm.empty());
    const int K = C * area;
    ASSERT_EQ(gemm.w, tile_m * tile_k);
    ASSERT_EQ(gemm.h, (K + tile_k - 1) / tile_k);
    ASSERT_EQ(gemm.c, (M + tile_m - 1) / tile_m);
    EXPECT_EQ(gemm_values(gemm, M, K, tile_m, tile_k), c.tops[0]);
  }
}

TEST(ConvolutionInt8Avx2LayoutTest, WinogradWeightTilesAgainstNumpy) {
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx2_winograd_weights")) {
    SCOPED_TRACE(c.name);
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const int M = v[0], C = v[1], threads = v[5], tile_m = v[6], tile_k = v[7];
    const bool f43 = v[2] != 0;
    const CpuShapeSet facts({v[3], v[4], 1});
    NetOptions opt;
    opt.num_threads = threads;
    Mat weights;
    if (f43)
      sse2::winograd_int8_f43_prepare_weights_avx2(int8_vector(c.bottoms[0]), weights, C, M, opt);
    else
      sse2::winograd_int8_f23_prepare_weights_avx2(int8_vector(c.bottoms[0]), weights, C, M, opt);
    ASSERT_FALSE(weights.empty());
    const int B = f43 ? 36 : 16;
    ASSERT_EQ(weights.w, tile_m * tile_k);
    ASSERT_EQ(weights.h, B);
    ASSERT_EQ(weights.d, (C + tile_k - 1) / tile_k);
    ASSERT_EQ(weights.c, (M + tile_m - 1) / tile_m);
    EXPECT_EQ(weights.elemsize, 2u);
    EXPECT_EQ(winograd_values(weights, M, C, tile_m, tile_k), c.tops[0]);
  }
}

// ---------------------------------------------------------------- classes

// The query answers of one test, and the XOP family's portable build in
// place of the real one while the test runs.
ConvInt8Isa g_answer = {false, false};
ConvInt8Isa replaced_query() {
  return g_answer;
}

class QueryReplaced {
 public:
  explicit QueryReplaced(ConvInt8Isa answer) {
    g_answer = answer;
    sse2::set_conv_int8_isa_query(&replaced_query);
    sse2::set_conv_int8_xop_family(&xop_portable::conv_int8_family());
  }
  ~QueryReplaced() {
    sse2::set_conv_int8_isa_query(nullptr);
    sse2::set_conv_int8_xop_family(nullptr);
  }
};

// A layer of class L with int8 weights `w` (M × C_in × k × k), bias, weight
// scales around 1/64, input scale 16, output scale 2 for mode 101.
template <typename L>
std::unique_ptr<L> int8_layer(int C_in,
                              int M,
                              int k,
                              int stride,
                              int dilation,
                              int mode,
                              const std::vector<float>& w) {
  auto layer = std::make_unique<L>();
  ParamDict pd;
  pd.set_int(0, M);
  pd.set_int(1, k);
  pd.set_int(2, dilation);
  pd.set_int(3, stride);
  pd.set_int(4, k / 2 * dilation);
  pd.set_int(5, 1);
  pd.set_int(6, M * C_in * k * k);
  pd.set_int(8, mode);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat bias, ws, is, os;
  bias.create(M, 4u, nullptr);
  ws.create(M, 4u, nullptr);
  for (int p = 0; p < M; p++) {
    static_cast<float*>(bias.data)[p] = 0.25f * static_cast<float>(p % 5) - 0.5f;
    static_cast<float*>(ws.data)[p] = 64.f + static_cast<float>(p % 7);
  }
  is.create(1, 4u, nullptr);
  static_cast<float*>(is.data)[0] = 16.f;
  os.create(1, 4u, nullptr);
  static_cast<float*>(os.data)[0] = 2.f;
  const Mat arrays[5] = {int8_vector(w), bias, ws, is, os};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

Mat float_image(int w, int h, int c, int seed) {
  Mat x;
  x.create(w, h, c, 4u, nullptr);
  const std::vector<float> v = int8_pattern(static_cast<size_t>(w) * h * c, seed);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      static_cast<float*>(x.data)[x.cstep * q + i] = v[static_cast<size_t>(q) * w * h + i] / 16.f;
  return x;
}

TEST(ConvolutionInt8FamilyTest, ClassesRunTheFamilyTheQueryChooses) {
  struct Case {
    ConvInt8Isa answer;
    const char* baseline;
    const char* fma;
    const char* avx;
  };
  // The baseline class never takes AVX2's family; XOP's (here its portable
  // build) wherever the query says XOP and, for the FMA and AVX classes, not
  // AVX2.
  const Case kCases[] = {{{false, false}, "sse2", "fma", "avx"},
                         {{false, true}, "xop_portable", "xop_portable", "xop_portable"},
                         {{true, false}, "sse2", "avx2", "avx2"},
                         {{true, true}, "xop_portable", "avx2", "avx2"}};
  const int C_in = 13, M = 7;
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * 9, 1);
  const Mat x = float_image(7, 6, C_in, 2);
  NetOptions opt;
  opt.num_threads = 1;
  // The baseline's own sums: what every family must give.
  auto reference = int8_layer<sse2::Convolution_sse2>(C_in, M, 3, 1, 1, 1, w);
  Mat expected;
  {
    QueryReplaced own({false, false});
    ASSERT_EQ(reference->create_pipeline(opt), 0);
    ASSERT_EQ(reference->forward(x, expected, opt), 0);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "avx2 " << c.answer.avx2 << ", xop " << c.answer.xop);
    QueryReplaced query(c.answer);
    std::vector<std::unique_ptr<sse2::Convolution_sse2>> layers;
    std::vector<const char*> names;
    layers.push_back(int8_layer<sse2::Convolution_sse2>(C_in, M, 3, 1, 1, 1, w));
    names.push_back(c.baseline);
    if (cpu_has_fma()) {
      layers.push_back(int8_layer<fma::Convolution_fma>(C_in, M, 3, 1, 1, 1, w));
      names.push_back(c.fma);
    }
    if (cpu_has_avx()) {
      layers.push_back(int8_layer<avx::Convolution_avx>(C_in, M, 3, 1, 1, 1, w));
      names.push_back(c.avx);
    }
    for (size_t l = 0; l < layers.size(); l++) {
      sse2::Convolution_sse2& layer = *layers[l];
      ASSERT_EQ(layer.create_pipeline(opt), 0);
      ASSERT_NE(layer.prepared_int8_family(), nullptr);
      EXPECT_STREQ(layer.prepared_int8_family()->name, names[l]);
      if (std::string(layer.prepared_int8_family()->name) == "avx2" && !cpu_has_avx2())
        continue;
      Mat top;
      ASSERT_EQ(layer.forward(x, top, opt), 0);
      EXPECT_EQ(test::blob_values(top), test::blob_values(expected));
    }
    // The processor's answers changed since create_pipeline: refused.
    g_answer = {!c.answer.avx2, !c.answer.xop};
    for (auto& layer : layers) {
      test::LogCapture log;
      Mat top;
      EXPECT_EQ(layer->forward(x, top, opt), -1);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find("int8 kernels prepared for"), std::string::npos);
    }
  }
}

// The values of the int8 weights `layer` prepared for its algorithm, in the
// AVX2 layouts (`avx2`) or the 128-bit ones.
std::vector<float> prepared_values(const sse2::Convolution_sse2& layer,
                                   bool avx2,
                                   int M,
                                   int C_in,
                                   int area) {
  using A = sse2::Convolution_sse2::Int8Algorithm;
  const int threads = layer.load_thread_count;
  int m = 0, n = 0, k = 0;
  switch (layer.prepared_int8_algorithm()) {
    case A::kWinograd43:
    case A::kWinograd23: {
      const bool f43 = layer.prepared_int8_algorithm() == A::kWinograd43;
      if (avx2)
        sse2::winograd_int8_choose_tiles_avx2(M, 0, C_in, &m, &n, &k, threads);
      else
        sse2::conv_int8_choose_tiles_fma(M, 0, C_in, &m, &n, &k, threads);
      return winograd_values(f43 ? layer.winograd_f43_weights : layer.winograd_f23_weights, M, C_in,
                             m, k);
    }
    case A::kGemm:
      if (avx2)
        sse2::conv_int8_choose_tiles_avx2(M, 0, C_in * area, &m, &n, &k, threads);
      else
        sse2::conv_int8_choose_tiles_sse2(M, 0, C_in * area, &m, &n, &k, threads);
      return gemm_values(layer.weight_gemm_int8, M, C_in * area, m, k);
    case A::kPacked:
      return direct_values(layer.weight_data_packed, M, C_in, area, avx2 ? 8 : 4);
    case A::kNone:
      break;
  }
  return {};
}

// The weights each class prepares under each processor answer: the AVX2
// layouts where its family is AVX2's, else the 128-bit ones, for every
// algorithm (13 outputs: groups 8, 4, 1 against 4, 4, 4, 1), and the family
// then reads them (the sums of the baseline class; a family that this
// processor cannot run is only prepared).
TEST(ConvolutionInt8FamilyTest, ClassesPrepareTheLayoutsOfTheirFamily) {
  using A = sse2::Convolution_sse2::Int8Algorithm;
  struct Algorithm {
    A algorithm;
    bool winograd, f43, gemm;
  };
  const Algorithm kAlgorithms[] = {{A::kWinograd43, true, true, false},
                                   {A::kWinograd23, true, false, false},
                                   {A::kGemm, false, false, true},
                                   {A::kPacked, false, false, false}};
  const ConvInt8Isa kAnswers[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  const int C_in = 16, M = 13, area = 9;
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * area, 3);
  const Mat weights_int8 = int8_vector(w);
  const Mat x = float_image(9, 7, C_in, 4);
  for (const Algorithm& a : kAlgorithms) {
    NetOptions opt;
    opt.num_threads = 1;
    opt.winograd_conv = a.winograd;
    opt.winograd_variant_2 = a.f43;
    opt.gemm_conv = a.gemm;
    Mat expected;
    {
      QueryReplaced own({false, false});
      auto reference = int8_layer<sse2::Convolution_sse2>(C_in, M, 3, 1, 1, 1, w);
      ASSERT_EQ(reference->create_pipeline(opt), 0);
      ASSERT_EQ(reference->forward(x, expected, opt), 0);
    }
    // Both layouts' defined values, the AVX2 ones first: the AVX2 family's
    // named preparation and the 128-bit families'.
    std::vector<float> layouts[2];
    const sse2::ConvInt8Family* preparing[2] = {&avx2::conv_int8_family(),
                                                &fma::conv_int8_family()};
    NetOptions weight_opt;
    weight_opt.num_threads = 1;
    for (int avx2 = 0; avx2 < 2; avx2++) {
      Mat packed;
      int m = 0, n = 0, k = 0;
      const sse2::ConvInt8Family& family = *preparing[avx2];
      switch (a.algorithm) {
        case A::kWinograd43:
        case A::kWinograd23:
          prepare_winograd(family, a.f43, weights_int8, packed, C_in, M, weight_opt);
          if (avx2 == 0)
            sse2::winograd_int8_choose_tiles_avx2(M, 0, C_in, &m, &n, &k, 1);
          else
            sse2::conv_int8_choose_tiles_fma(M, 0, C_in, &m, &n, &k, 1);
          layouts[avx2] = winograd_values(packed, M, C_in, m, k);
          break;
        case A::kGemm:
          family.pack_gemm(weights_int8, packed, C_in, M, 3, 3, weight_opt);
          if (avx2 == 0)
            sse2::conv_int8_choose_tiles_avx2(M, 0, C_in * area, &m, &n, &k, 1);
          else
            sse2::conv_int8_choose_tiles_sse2(M, 0, C_in * area, &m, &n, &k, 1);
          layouts[avx2] = gemm_values(packed, M, C_in * area, m, k);
          break;
        default:
          family.pack_direct(weights_int8, packed, C_in, M, 3, 3);
          layouts[avx2] = direct_values(packed, M, C_in, area, avx2 == 0 ? 8 : 4);
          break;
      }
    }
    ASSERT_NE(layouts[0], layouts[1]);
    for (const ConvInt8Isa& answer : kAnswers) {
      SCOPED_TRACE(::testing::Message() << "algorithm " << static_cast<int>(a.algorithm)
                                        << ", avx2 " << answer.avx2 << ", xop " << answer.xop);
      QueryReplaced query(answer);
      // The classes and their own families; only the FMA and AVX classes
      // take AVX2's.
      std::vector<std::unique_ptr<sse2::Convolution_sse2>> layers;
      std::vector<const char*> own;
      layers.push_back(int8_layer<sse2::Convolution_sse2>(C_in, M, 3, 1, 1, 1, w));
      own.push_back("sse2");
      if (cpu_has_fma()) {
        layers.push_back(int8_layer<fma::Convolution_fma>(C_in, M, 3, 1, 1, 1, w));
        own.push_back("fma");
      }
      if (cpu_has_avx()) {
        layers.push_back(int8_layer<avx::Convolution_avx>(C_in, M, 3, 1, 1, 1, w));
        own.push_back("avx");
      }
      for (size_t l = 0; l < layers.size(); l++) {
        sse2::Convolution_sse2& layer = *layers[l];
        ASSERT_EQ(layer.create_pipeline(opt), 0);
        ASSERT_EQ(layer.prepared_int8_algorithm(), a.algorithm);
        const bool avx2 = l > 0 && answer.avx2;
        EXPECT_STREQ(layer.prepared_int8_family()->name,
                     avx2 ? "avx2" : (answer.xop ? "xop_portable" : own[l]));
        if (a.algorithm == A::kPacked) {
          EXPECT_EQ(layer.weight_data_packed.c, avx2 ? 3 : 4);
        }
        const std::vector<float> prepared = prepared_values(layer, avx2, M, C_in, area);
        EXPECT_EQ(prepared, layouts[avx2 ? 0 : 1]);
        if (avx2 && !cpu_has_avx2())
          continue;
        Mat top;
        ASSERT_EQ(layer.forward(x, top, opt), 0);
        EXPECT_EQ(test::blob_values(top), test::blob_values(expected));
      }
    }
  }
}

// The FMA and AVX classes prepare their int8 weights with
// conv_int8_prepare_weights_fma: run on a loaded layer, it gives the
// algorithm, weights and factors that the class's create_pipeline gives,
// with AVX2's packers under the AVX2 answer and the 128-bit layouts
// without, and releases weight_data.
TEST(ConvolutionInt8FamilyTest, Packed8ClassesPrepareThroughTheFmaPreparation) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  using A = sse2::Convolution_sse2::Int8Algorithm;
  struct Algorithm {
    A algorithm;
    bool winograd, f43, gemm;
  };
  const Algorithm kAlgorithms[] = {{A::kWinograd43, true, true, false},
                                   {A::kWinograd23, true, false, false},
                                   {A::kGemm, false, false, true},
                                   {A::kPacked, false, false, false}};
  const int C_in = 16, M = 13, area = 9;
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * area, 7);
  for (bool avx2 : {false, true}) {
    QueryReplaced query({avx2, false});
    for (const Algorithm& a : kAlgorithms) {
      SCOPED_TRACE(::testing::Message()
                   << "algorithm " << static_cast<int>(a.algorithm) << ", avx2 " << avx2);
      NetOptions opt;
      opt.num_threads = 1;
      opt.winograd_conv = a.winograd;
      opt.winograd_variant_2 = a.f43;
      opt.gemm_conv = a.gemm;
      std::vector<std::unique_ptr<sse2::ConvolutionPacked8>> created, prepared;
      if (cpu_has_fma()) {
        created.push_back(int8_layer<fma::Convolution_fma>(C_in, M, 3, 1, 1, 1, w));
        prepared.push_back(int8_layer<fma::Convolution_fma>(C_in, M, 3, 1, 1, 1, w));
      }
      created.push_back(int8_layer<avx::Convolution_avx>(C_in, M, 3, 1, 1, 1, w));
      prepared.push_back(int8_layer<avx::Convolution_avx>(C_in, M, 3, 1, 1, 1, w));
      for (size_t l = 0; l < created.size(); l++) {
        ASSERT_EQ(created[l]->create_pipeline(opt), 0);
        sse2::ConvolutionPacked8& layer = *prepared[l];
        layer.load_thread_count = opt.num_threads;
        ASSERT_EQ(sse2::conv_int8_prepare_weights_fma(layer, opt), 0);
        EXPECT_TRUE(layer.weight_data.empty());
        EXPECT_EQ(layer.prepared_int8_algorithm(), a.algorithm);
        EXPECT_EQ(created[l]->prepared_int8_algorithm(), a.algorithm);
        ASSERT_NE(layer.prepared_int8_family(), nullptr);
        EXPECT_STREQ(layer.prepared_int8_family()->name, created[l]->prepared_int8_family()->name);
        EXPECT_EQ(prepared_values(layer, avx2, M, C_in, area),
                  prepared_values(*created[l], avx2, M, C_in, area));
        EXPECT_EQ(test::blob_values(layer.dequant_scales),
                  test::blob_values(created[l]->dequant_scales));
        // One algorithm's weights, no other's.
        const int filled = !layer.winograd_f43_weights.empty() +
                           !layer.winograd_f23_weights.empty() + !layer.weight_gemm_int8.empty() +
                           !layer.weight_data_packed.empty();
        EXPECT_EQ(filled, 1);
      }
    }
  }
}

// The class the registry hands out at this level (after the cap): the FMA
// class with FMA, the AVX class with AVX alone; null below.
std::unique_ptr<sse2::Convolution_sse2> packed8_layer(int C_in,
                                                      int M,
                                                      int k,
                                                      int stride,
                                                      int dilation,
                                                      int mode,
                                                      const std::vector<float>& w) {
  if (cpu_has_fma())
    return int8_layer<fma::Convolution_fma>(C_in, M, k, stride, dilation, mode, w);
  if (cpu_has_avx())
    return int8_layer<avx::Convolution_avx>(C_in, M, k, stride, dilation, mode, w);
  return nullptr;
}

// The FMA class (fma, avx2 caps) or the AVX class (avx cap) against the
// baseline class (whose sums the oracle checks): each algorithm forced by
// the options, fp32 and int8 outputs, packing on and off; the class runs the
// family of this processor (after the cap).
TEST(ConvolutionInt8FamilyTest, Packed8ClassMatchesTheBaselineOnEveryAlgorithm) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  using A = sse2::Convolution_sse2::Int8Algorithm;
  struct Case {
    const char* name;
    int C_in, M, k, stride, dilation, w, h;
    bool f43, f23, gemm;
    A algorithm;
  };
  const Case kCases[] = {
      {"3x3 F(4,3)", 29, 13, 3, 1, 1, 13, 7, true, true, true, A::kWinograd43},
      {"3x3 F(2,3)", 16, 8, 3, 1, 1, 7, 13, false, true, true, A::kWinograd23},
      {"1x1 gemm", 72, 29, 1, 1, 1, 7, 13, true, true, true, A::kGemm},
      {"3x3 s2 gemm", 40, 3, 3, 2, 1, 13, 7, true, true, true, A::kGemm},
      {"5x5 direct", 8, 7, 5, 1, 1, 7, 13, true, true, false, A::kPacked},
      {"3x3 d2 gemm", 3, 2, 3, 1, 2, 13, 7, true, true, true, A::kGemm},
      {"3x3 s1 direct", 1, 1, 3, 1, 1, 7, 13, true, true, false, A::kPacked},
  };
  const char* expected_family =
      cpu_has_avx2() ? "avx2" : (cpu_has_xop() ? "xop" : (cpu_has_fma() ? "fma" : "avx"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> w = int8_pattern(static_cast<size_t>(c.M) * c.C_in * c.k * c.k, c.M);
    const Mat x = float_image(c.w, c.h, c.C_in, c.C_in);
    for (int mode : {1, 101}) {
      for (bool packing : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << ", packing " << packing);
        NetOptions opt;
        opt.num_threads = 2;
        opt.packing_layout = packing;
        opt.winograd_variant_2 = c.f43;
        opt.winograd_variant_1 = c.f23;
        opt.gemm_conv = c.gemm;
        auto fma_layer = packed8_layer(c.C_in, c.M, c.k, c.stride, c.dilation, mode, w);
        auto base =
            int8_layer<sse2::Convolution_sse2>(c.C_in, c.M, c.k, c.stride, c.dilation, mode, w);
        ASSERT_EQ(fma_layer->create_pipeline(opt), 0);
        ASSERT_EQ(base->create_pipeline(opt), 0);
        EXPECT_EQ(fma_layer->prepared_int8_algorithm(), c.algorithm);
        EXPECT_STREQ(fma_layer->prepared_int8_family()->name, expected_family);
        Mat top, expected;
        ASSERT_EQ(fma_layer->forward(x, top, opt), 0);
        ASSERT_EQ(base->forward(x, expected, opt), 0);
        EXPECT_EQ(top.elemsize, expected.elemsize);
        EXPECT_EQ(top.packing, expected.packing);
        EXPECT_EQ(test::blob_values(top), test::blob_values(expected));
      }
    }
  }
}

// The FMA and AVX classes' int8 Winograd route runs the FMA class's named
// routines from the layer's forward: conv_int8_forward_fma and, on their own
// family, the tile rule (at load and at the forward), per (N tile, K tile)
// the input transform and the packer, per (M tile, N tile, K tile) the tile
// GEMM and per (M tile, N tile) the output transform; on the XOP family (its
// portable build) the rule, the packer and F(2,3)'s input transform, the
// twins it shares. A 2 KiB L2 and 3 threads cut M, N and K into tiles.
TEST(ConvolutionInt8FamilyTest, Packed8ClassesRunTheNamedWinogradRoutines) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  using A = sse2::Convolution_sse2::Int8Algorithm;
  const int C_in = 40, M = 12, W = 30, H = 22;
  const CpuShapeSet facts({2048, 1, 1});
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * 9, 4);
  const Mat x = float_image(W, H, C_in, 5);
  for (bool xop : {false, true}) {
    for (bool f43 : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (xop ? "xop" : "own") << (f43 ? " F(4,3)" : " F(2,3)"));
      const QueryReplaced query({false, xop});
      const int R = f43 ? 4 : 2;
      const int N = (W + R - 1) / R * ((H + R - 1) / R);
      int m = 0, n = 0, k = 0;
      sse2::conv_int8_choose_tiles_fma(M, N, C_in, &m, &n, &k, 3);
      const int bm = (M + m - 1) / m, bn = (N + n - 1) / n, bk = (C_in + k - 1) / k;
      ASSERT_GT(bm, 1);
      ASSERT_GT(bn, 1);
      ASSERT_GT(bk, 1);
      NetOptions opt;
      opt.num_threads = 3;
      opt.winograd_variant_2 = f43;
      auto layer = packed8_layer(C_in, M, 3, 1, 1, 1, w);
      test::Int8RoutineLog log;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      ASSERT_EQ(layer->prepared_int8_algorithm(), f43 ? A::kWinograd43 : A::kWinograd23);
      EXPECT_EQ(log.count("conv_int8_choose_tiles_fma"), 1);
      log.clear();
      Mat top;
      ASSERT_EQ(layer->forward(x, top, opt), 0);
      const std::string input =
          f43 ? "conv_winograd43_int8_input_tiles_fma" : "conv_winograd23_int8_input_tiles_fma";
      const std::string output =
          f43 ? "conv_winograd43_int8_output_tiles_fma" : "conv_winograd23_int8_output_tiles_fma";
      EXPECT_EQ(log.count("conv_int8_forward_fma"), 1);
      EXPECT_EQ(log.count("conv_int8_choose_tiles_fma"), 1);
      EXPECT_EQ(log.count("conv_int8_pack_tile_fma"), bn * bk);
      EXPECT_EQ(log.count(input), xop && f43 ? 0 : bn * bk);
      EXPECT_EQ(log.count("conv_winograd_int8_tile_gemm_fma"), xop ? 0 : bm * bn * bk);
      EXPECT_EQ(log.count(output), xop ? 0 : bm * bn);
    }
  }
}

// The FMA and AVX classes keep their Winograd sums exact by the weights'
// magnitudes:
// all weights 127 and C_in input channels give Σ|w| = 1143 C_in per output,
// so F(4,3) up to 229 channels (128 × Σ|w| < 2^25), F(2,3) up to 3669
// (< 2^29), then gemm. F(2,3) switched off leaves a layer past the F(4,3)
// bound to the gemm, or with the gemm off to the direct kernel.
TEST(ConvolutionInt8FamilyTest, Packed8ClassBoundsItsSumsByTheWeights) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  using A = sse2::Convolution_sse2::Int8Algorithm;
  struct Case {
    int C_in;
    int code;
    A algorithm;
    bool f23 = true;
    bool gemm = true;
  };
  const Case kCases[] = {{229, 0, A::kWinograd43},  {230, 0, A::kWinograd23},
                         {3669, 0, A::kWinograd23}, {3670, 0, A::kGemm},
                         {14563, 0, A::kGemm},      {229, 0, A::kWinograd43, false},
                         {230, 0, A::kGemm, false}, {230, 0, A::kPacked, false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.C_in << " inputs, F(2,3) " << c.f23 << ", gemm " << c.gemm);
    auto layer = packed8_layer(c.C_in, 1, 3, 1, 1, 1,
                               std::vector<float>(static_cast<size_t>(c.C_in) * 9, 127.f));
    NetOptions opt;
    opt.winograd_variant_1 = c.f23;
    opt.gemm_conv = c.gemm;
    test::LogCapture log;
    EXPECT_EQ(layer->create_pipeline(opt), c.code);
    EXPECT_EQ(layer->prepared_int8_algorithm(), c.algorithm);
    EXPECT_EQ(log.lines().size(), c.code == 0 ? 0u : 1u);
  }
  // At the F(4,3) bound the sums are exact: all inputs 127 (the input scale
  // 16 quantises 127/16 back to 127) on a 4x4 image, the inner 2x2 output
  // sums 229 · 9 · 127² = 33,241,869, just below 2^25.
  auto layer = packed8_layer(229, 1, 3, 1, 1, 1, std::vector<float>(229 * 9, 127.f));
  NetOptions opt;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  ASSERT_EQ(layer->prepared_int8_algorithm(), A::kWinograd43);
  Mat x;
  x.create(4, 4, 229, 4u, nullptr);
  for (int q = 0; q < 229; q++)
    for (int i = 0; i < 16; i++)
      static_cast<float*>(x.data)[x.cstep * q + i] = 127.f / 16.f;
  Mat top;
  ASSERT_EQ(layer->forward(x, top, opt), 0);
  // Factor 1 / (64 · 16), bias -0.5.
  const float inner = 33241869.f / 1024.f - 0.5f;
  const std::vector<float> values = test::blob_values(top);
  EXPECT_EQ(values[5], inner);
  EXPECT_EQ(values[10], inner);
}

// The int8 forward of the FMA and AVX classes gives -100 where the bordered
// input, the int32 sums or the output cannot be had (an int8 input packed by
// 8 and pads of 1: the border is the first scratch block, the sums the
// second), fp32 and int8 outputs, and hands no output on.
TEST(ConvolutionInt8FamilyTest, Packed8ClassForwardGivesMinus100WithoutItsBlobs) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  struct Case {
    const char* name;
    int temp_blocks, blob_blocks, code;
  } const kCases[] = {{"every block", 1 << 20, 1 << 20, 0},
                      {"no bordered input", 0, 1 << 20, -100},
                      {"no int32 sums", 1, 1 << 20, -100},
                      {"no output", 1 << 20, 0, -100}};
  const int C_in = 16, M = 8;
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * 9, 3);
  const Mat x =
      int8_blob(int8_pattern(static_cast<size_t>(C_in) * 9 * 7, 4, -20, 20), 9, 7, C_in, 8);
  for (int mode : {1, 101}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", mode " << mode);
      auto layer = packed8_layer(C_in, M, 3, 1, 1, mode, w);
      NetOptions opt;
      opt.num_threads = 1;
      opt.gemm_conv = false;
      opt.winograd_conv = false;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      test::LimitedAllocator temp(c.temp_blocks), blob(c.blob_blocks);
      opt.temp_alloc = &temp;
      opt.blob_alloc = &blob;
      Mat top;
      EXPECT_EQ(layer->forward(x, top, opt), c.code);
      EXPECT_EQ(top.empty(), c.code != 0);
    }
  }
}

// Weights blocked for 4 threads and a forward given 2: the FMA or AVX
// class logs the load-time count on every such forward and sums as with 4.
TEST(ConvolutionInt8FamilyTest, Packed8ClassLogsAChangedThreadCountOnEveryForward) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  const int C_in = 16, M = 8;
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * 9, 5);
  const Mat x = float_image(9, 7, C_in, 6);
  auto layer = packed8_layer(C_in, M, 3, 1, 1, 1, w);
  NetOptions opt;
  opt.num_threads = 4;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  Mat same;
  {
    test::LogCapture log;
    ASSERT_EQ(layer->forward(x, same, opt), 0);
    EXPECT_TRUE(log.lines().empty());
  }
  opt.num_threads = 2;
  test::LogCapture log;
  for (int call = 0; call < 2; call++) {
    Mat top;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    EXPECT_EQ(test::blob_values(top), test::blob_values(same));
  }
  ASSERT_EQ(log.lines().size(), 2u);
  for (const std::string& line : log.lines())
    EXPECT_NE(line.find("opt.num_threads 2 changed, convolution gemm will use load-time value 4"),
              std::string::npos)
        << line;
}

// The thread count 0 at create_pipeline is the default count, kept for every
// forward whatever count it is given (the weights were blocked for it).
TEST(ConvolutionInt8FamilyTest, ThreadCountZeroIsResolvedAtPreparation) {
  const int C_in = 24, M = 64;
  const std::vector<float> w = int8_pattern(static_cast<size_t>(M) * C_in * 9, 5);
  const Mat x = float_image(9, 8, C_in, 6);
  NetOptions reference_opt;
  reference_opt.num_threads = 1;
  auto reference = int8_layer<sse2::Convolution_sse2>(C_in, M, 3, 1, 1, 1, w);
  ASSERT_EQ(reference->create_pipeline(reference_opt), 0);
  Mat expected;
  ASSERT_EQ(reference->forward(x, expected, reference_opt), 0);
  for (bool gemm_only : {false, true}) {
    SCOPED_TRACE(gemm_only ? "gemm" : "F(4,3)");
    auto layer = int8_layer<sse2::Convolution_sse2>(C_in, M, 3, 1, 1, 1, w);
    NetOptions opt;
    opt.num_threads = 0;
    opt.winograd_conv = !gemm_only;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    for (int threads : {0, 1, 7}) {
      opt.num_threads = threads;
      Mat top;
      ASSERT_EQ(layer->forward(x, top, opt), 0) << threads;
      EXPECT_EQ(test::blob_values(top), test::blob_values(expected)) << threads;
    }
  }
}

// The per-worker scratch of every family: one channel per thread of the
// count given (0: the processor's default count, 4 here), each the size of
// one worker's tile. The GEMM driver's accumulation Mat (made because an L2
// of 2 KiB cuts K = 288 into K tiles), the Winograd forward's input scratch
// (one shared buffer when the threads outnumber the (N tile, K tile) jobs)
// and accumulation tiles from temp_alloc, and the Winograd kernel
// preparation's scratch (on the heap, before the prepared kernel Mat), with
// the sizes the family's named tile rules give.
TEST(ConvolutionInt8FamilyTest, PerWorkerScratchHasAChannelPerThread) {
  using TileRule = void (*)(int, int, int, int*, int*, int*, int);
  struct Member {
    const sse2::ConvInt8Family* family;
    bool runs;
    TileRule gemm_tiles, winograd_tiles;
    bool avx2;
  };
  const Member kMembers[] = {
      {&sse2::conv_int8_family(), true, &sse2::conv_int8_choose_tiles_sse2,
       &sse2::conv_int8_winograd_choose_tiles_sse2, false},
      {&fma::conv_int8_family(), cpu_has_fma() != 0, &sse2::conv_int8_choose_tiles_sse2,
       &sse2::conv_int8_choose_tiles_fma, false},
      {&avx::conv_int8_family(), cpu_has_avx() != 0, &sse2::conv_int8_choose_tiles_sse2,
       &sse2::conv_int8_choose_tiles_fma, false},
      {&avx2::conv_int8_family(), cpu_has_avx2() != 0, &sse2::conv_int8_choose_tiles_avx2,
       &sse2::winograd_int8_choose_tiles_avx2, true},
      {&xop_portable::conv_int8_family(), true, &sse2::conv_int8_choose_tiles_sse2,
       &sse2::conv_int8_choose_tiles_fma, false},
  };
  const int C = 32, M = 8, W = 6, H = 6;
  const int outw = W - 2, outh = H - 2;
  const CpuShapeSet facts({2048, 4, 4});
  const Mat kernels = int8_vector(int8_pattern(static_cast<size_t>(M) * C * 9, 3));
  const Mat padded = int8_blob(int8_pattern(static_cast<size_t>(C) * W * H, 4), W, H, C, 1);
  for (const Member& member : kMembers) {
    if (!member.runs)
      continue;
    SCOPED_TRACE(member.family->name);
    for (int threads : {1, 3, 0}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const int channels = threads > 0 ? threads : 4;
      NetOptions opt;
      opt.num_threads = threads;
      Mat sums;
      sums.create(outw, outh, M / 4, 16u, 4, nullptr);
      int m_tile = 0, n_tile = 0, k_tile = 0;
      {
        SCOPED_TRACE("im2col-gemm");
        const int N = outw * outh, K = C * 9;
        member.gemm_tiles(M, N, K, &m_tile, &n_tile, &k_tile, threads);
        ASSERT_LT(k_tile, K);
        Mat weights;
        member.family->pack_gemm(kernels, weights, C, M, 3, 3, opt);
        test::SizeRecordingAllocator used;
        opt.temp_alloc = &used;
        ASSERT_EQ(member.family->gemm(padded, sums, weights, 3, 3, 1, 1, 1, 1, threads, opt), 0);
        opt.temp_alloc = nullptr;
        test::SizeRecordingAllocator expected;
        {
          Mat b_tiles, c_tiles;
          b_tiles.create(n_tile * k_tile, (K + k_tile - 1) / k_tile, (N + n_tile - 1) / n_tile, 1u,
                         &expected);
          c_tiles.create(n_tile * m_tile, 1, channels, 4u, &expected);
        }
        EXPECT_EQ(used.sizes, expected.sizes);
      }
      for (bool f43 : {true, false}) {
        SCOPED_TRACE(f43 ? "F(4,3)" : "F(2,3)");
        const int m = f43 ? 4 : 2, P = (m + 2) * (m + 2);
        const size_t E = f43 && !member.avx2 ? 4u : 2u;
        const int N = ((outw + m - 1) / m) * ((outh + m - 1) / m);
        member.winograd_tiles(M, N, C, &m_tile, &n_tile, &k_tile, threads);
        const int blocks_m = (M + m_tile - 1) / m_tile, blocks_n = (N + n_tile - 1) / n_tile;
        const int blocks_k = (C + k_tile - 1) / k_tile;
        Mat weights;
        std::vector<size_t> prepared;
        size_t overhead = 0;
        {
          test::HeapSizeRecorder heap;
          prepare_winograd(*member.family, f43, kernels, weights, C, M, opt);
          prepared = heap.sizes;
          overhead = heap.overhead();
        }
        ASSERT_FALSE(weights.empty());
        test::SizeRecordingAllocator used;
        opt.temp_alloc = &used;
        ASSERT_EQ(run_winograd(*member.family, f43, padded, sums, weights, threads, opt), 0);
        opt.temp_alloc = nullptr;
        test::SizeRecordingAllocator expected_prepared, expected;
        {
          Mat scratch, kernel_tiles;
          scratch.create(m_tile * k_tile * P, 1, channels, E, &expected_prepared);
          kernel_tiles.create(m_tile * k_tile, P, blocks_k, blocks_m, E, &expected_prepared);
          Mat b_tiles, b_scratch, c_tiles;
          b_tiles.create(n_tile * k_tile, P, blocks_k, blocks_n, E, &expected);
          if (channels >= 2 && blocks_n * blocks_k < channels)
            b_scratch.create(n_tile * k_tile * P, E, &expected);
          else
            b_scratch.create(n_tile * k_tile * P, 1, channels, E, &expected);
          c_tiles.create(n_tile * m_tile * P, 1, channels, 4u, &expected);
        }
        for (size_t& size : expected_prepared.sizes)
          size += overhead;
        EXPECT_EQ(prepared, expected_prepared.sizes);
        EXPECT_EQ(used.sizes, expected.sizes);
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
