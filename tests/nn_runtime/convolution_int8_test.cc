// The int8 convolution of the baseline class: every algorithm's int32 sums
// against numpy's exact int8 convolution (oracles/convolution_int8.py) over
// packings, thread counts and block sizes; the tiling rules on given
// processor facts; the weight layouts, im2col tiles and transforms on worked
// values; the layer's choice of algorithm and its refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/convolution_x86.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/int8_blob_util.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::int8_blob;
using test::int8_vector;
using test::sums_of;

using test::fixture_cases;
using test::FixtureCase;

enum class Algo { kF43, kF23, kGemm, kPacked };

struct Geometry {
  int kw, kh, dw, dh, sw, sh;
  bool winograd() const { return kw == 3 && kh == 3 && dw == 1 && dh == 1 && sw == 1 && sh == 1; }
};

// Runs one algorithm's named weight layout and driver; the tile rules read
// `cpu` (null: the processor's facts); scratch from `temp` (null: the heap).
int run_algo(Algo algo,
             const GemmCpuShape* cpu,
             const Geometry& g,
             const Mat& weights_flat,
             const Mat& padded,
             int M,
             int sum_pack,
             int threads,
             Mat& sums,
             Allocator* temp = nullptr) {
  NetOptions opt;
  opt.temp_alloc = temp;
  const int K = padded.c * padded.packing;
  const int outw = (padded.w - (g.kw - 1) * g.dw - 1) / g.sw + 1;
  const int outh = (padded.h - (g.kh - 1) * g.dh - 1) / g.sh + 1;
  sums.create(outw, outh, M / sum_pack, 4u * sum_pack, sum_pack, nullptr);
  Mat weights;
  std::optional<test::CpuShapeSet> facts;
  if (cpu)
    facts.emplace(*cpu);
  switch (algo) {
    case Algo::kF43:
      sse2::conv3x3s1_winograd43_int8_pack_weights(weights_flat, weights, M, K, threads);
      return sse2::conv3x3s1_winograd43_int8_sse2(padded, sums, weights, threads, opt);
    case Algo::kF23:
      sse2::conv3x3s1_winograd23_int8_pack_weights(weights_flat, weights, M, K, threads);
      return sse2::conv3x3s1_winograd23_int8_sse2(padded, sums, weights, threads, opt);
    case Algo::kGemm:
      sse2::conv_im2col_gemm_int8_pack_weights(weights_flat, weights, M, K, g.kw * g.kh,
                                               padded.packing == 8, threads);
      return sse2::conv_im2col_gemm_int8_sse2(padded, sums, weights, g.kw, g.kh, g.dw, g.dh, g.sw,
                                              g.sh, threads, opt);
    case Algo::kPacked:
      sse2::conv_packed_int8_pack_weights(weights_flat, weights, M, K, g.kw * g.kh);
      return sse2::conv_packed_int8_sse2(padded, sums, weights, g.kw, g.kh, g.dw, g.dh, g.sw, g.sh,
                                         opt);
  }
  return -1;
}

TEST(ConvolutionInt8Test, EveryAlgorithmSumsExactlyOverPackingsThreadsAndBlocks) {
  const std::vector<FixtureCase> cases = fixture_cases("convolution_int8_sums");
  ASSERT_FALSE(cases.empty());
  // A 2 KiB L2 cuts K into blocks (k_tile 252 before rounding) and M, N
  // into several.
  const GemmCpuShape small = {2048, 1, 1};
  struct Algorithm {
    const char* name;
    Algo algo;
  };
  const Algorithm kAlgorithms[] = {{"F(4,3)", Algo::kF43},
                                   {"F(2,3)", Algo::kF23},
                                   {"im2col-gemm", Algo::kGemm},
                                   {"packed", Algo::kPacked}};
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    const int M = c.bottom_shapes[1].c;
    const std::vector<float>& geo = c.bottoms[2];
    const Geometry g = {static_cast<int>(geo[0]), static_cast<int>(geo[1]),
                        static_cast<int>(geo[2]), static_cast<int>(geo[3]),
                        static_cast<int>(geo[4]), static_cast<int>(geo[5])};
    const Mat weights_flat = int8_vector(c.bottoms[1]);
    std::vector<int32_t> expected(c.tops[0].begin(), c.tops[0].end());
    for (const Algorithm& a : kAlgorithms) {
      if ((a.algo == Algo::kF43 || a.algo == Algo::kF23) && !g.winograd())
        continue;
      SCOPED_TRACE(a.name);
      for (int in_pack : {1, 8}) {
        if (in.c % in_pack != 0)
          continue;
        const Mat padded = int8_blob(c.bottoms[0], in.w, in.h, in.c, in_pack);
        for (int sum_pack : {1, 4}) {
          if (M % sum_pack != 0)
            continue;
          for (int threads : {0, 1, 3}) {  // 0: the default count
            for (const GemmCpuShape* cpu : {static_cast<const GemmCpuShape*>(nullptr), &small}) {
              if (cpu && a.algo == Algo::kPacked)
                continue;
              SCOPED_TRACE(::testing::Message()
                           << "packing in " << in_pack << ", sums " << sum_pack << ", threads "
                           << threads << (cpu ? ", small L2" : ""));
              Mat sums;
              ASSERT_EQ(run_algo(a.algo, cpu, g, weights_flat, padded, M, sum_pack, threads, sums),
                        0);
              EXPECT_EQ(sums_of(sums), expected);
            }
          }
        }
      }
    }
  }
}

TEST(ConvolutionInt8Test, WinogradSumsStayExactAtFullScale) {
  // Every input and weight 127: each output sums K · 9 · 127². F(4,3)'s
  // 576-fold value passes 2^31 from 26 channels on, and is recovered up to
  // a sum below 2^25 (231 channels; the layer keeps F(4,3) to weights whose
  // sums stay there); F(2,3)'s 4-fold one passes 2^31 from 3670 (refused).
  struct Case {
    Algo algo;
    int K;
    int code;
  };
  const Case kCases[] = {{Algo::kF43, 25, 0},
                         {Algo::kF43, 26, 0},
                         {Algo::kF43, 231, 0},
                         {Algo::kF23, 3669, 0},
                         {Algo::kF23, 3670, -1}};
  const int M = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.algo) << ", K " << c.K);
    const Mat padded = int8_blob(std::vector<float>(c.K * 16, 127.f), 4, 4, c.K, 1);
    const Mat weights_flat = int8_vector(std::vector<float>(M * c.K * 9, 127.f));
    Mat sums;
    ASSERT_EQ(run_algo(c.algo, nullptr, {3, 3, 1, 1, 1, 1}, weights_flat, padded, M, 4, 1, sums),
              c.code);
    if (c.code == 0) {
      EXPECT_EQ(sums_of(sums), std::vector<int32_t>(16, c.K * 9 * 127 * 127));
    }
  }
}

// The Winograd drivers take the tile grid from the bordered input: one that
// is not exactly the output plus the 3x3 border would be tiled for other
// windows, so it is refused (-1, logged).
TEST(ConvolutionInt8Test, WinogradDriversRefuseABorderedInputOfAnotherSize) {
  const int K = 4, M = 4;
  const Mat weights_flat = int8_vector(std::vector<float>(M * K * 9, 1.f));
  struct Case {
    int w, h;
  };
  const Case kCases[] = {{5, 4}, {4, 5}, {7, 6}};
  for (Algo algo : {Algo::kF43, Algo::kF23}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(algo) << ", " << c.w << "x" << c.h);
      const Mat padded = int8_blob(std::vector<float>(K * c.w * c.h, 1.f), c.w, c.h, K, 1);
      Mat weights, sums;
      sums.create(2, 2, M, 4u, 1, nullptr);
      test::LogCapture log;
      int code;
      if (algo == Algo::kF43) {
        sse2::conv3x3s1_winograd43_int8_pack_weights(weights_flat, weights, M, K, 1);
        code = sse2::conv3x3s1_winograd43_int8_sse2(padded, sums, weights, 1, NetOptions());
      } else {
        sse2::conv3x3s1_winograd23_int8_pack_weights(weights_flat, weights, M, K, 1);
        code = sse2::conv3x3s1_winograd23_int8_sse2(padded, sums, weights, 1, NetOptions());
      }
      EXPECT_EQ(code, -1);
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
}

TEST(ConvolutionInt8Test, ScratchThatCannotBeAllocatedFailsWith100) {
  // K = 40 cut into blocks by a 2 KiB L2: the gemm needs its B tiles and
  // partial sums (its kernel widens the int8 tiles as it reads them),
  // Winograd its B tiles, transform scratch and accumulator.
  const int K = 40, M = 4;
  const GemmCpuShape small = {2048, 1, 1};
  const Mat padded = int8_blob(std::vector<float>(K * 25, 3.f), 5, 5, K, 1);
  const Mat weights_flat = int8_vector(std::vector<float>(M * K * 9, 1.f));
  struct Case {
    Algo algo;
    int scratch_blocks;
  };
  const Case kCases[] = {{Algo::kGemm, 2}, {Algo::kF23, 3}};
  for (const Case& c : kCases) {
    for (int allowed = 0; allowed <= c.scratch_blocks; allowed++) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.algo) << ", " << allowed);
      test::LimitedAllocator temp(allowed);
      Mat sums;
      EXPECT_EQ(
          run_algo(c.algo, &small, {3, 3, 1, 1, 1, 1}, weights_flat, padded, M, 1, 1, sums, &temp),
          allowed < c.scratch_blocks ? -100 : 0);
    }
  }
}

// ---------------------------------------------------------------- tiling rules

TEST(ConvolutionInt8Test, TilingRulesFollowCacheCoresAndThreads) {
  struct Case {
    bool winograd;
    int l2, cores, M, N, K, threads;
    int m_tile, n_tile, k_tile;  // n_tile -7: left as it was (N = 0)
  };
  const Case kCases[] = {
      {true, 262144, 4, 64, 1000, 64, 1, 64, 500, 64},
      {true, 262144, 1, 64, 3136, 584, 1, 64, 264, 292},
      {true, 1048576, 8, 512, 196, 512, 8, 64, 196, 512},
      {true, 1048576, 8, 16, 0, 16, 2, 8, -7, 16},
      {true, 65536, 1, 3, 10, 3, 1, 4, 12, 4},
      {true, 1048576, 4, 64, 1000, 64, 4, 16, 1000, 64},
      {false, 262144, 4, 64, 3136, 576, 1, 16, 392, 576},
      {false, 262144, 4, 256, 784, 1152, 4, 16, 196, 1152},
      {false, 65536, 1, 64, 100, 9000, 1, 16, 4, 4500},
      {false, 1048576, 1, 8, 10, 9, 1, 8, 12, 12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.winograd ? "winograd" : "im2col") << " L2 " << c.l2
                                      << ", " << c.cores << " cores, M " << c.M << " N " << c.N
                                      << " K " << c.K << ", threads " << c.threads);
    const test::CpuShapeSet facts({c.l2, c.cores, 3});
    using Rule = void (*)(int, int, int, int*, int*, int*, int);
    // The FMA, AVX and XOP families' Winograd rule gives the baseline's.
    std::vector<Rule> rules = {sse2::conv_int8_choose_tiles_sse2};
    if (c.winograd)
      rules = {sse2::conv_int8_winograd_choose_tiles_sse2, sse2::conv_int8_choose_tiles_fma};
    for (Rule choose : rules) {
      int m_tile = 0, n_tile = -7, k_tile = 0;
      choose(c.M, c.N, c.K, &m_tile, &n_tile, &k_tile, c.threads);
      EXPECT_EQ(m_tile, c.m_tile);
      EXPECT_EQ(n_tile, c.n_tile);
      EXPECT_EQ(k_tile, c.k_tile);
      // Thread count 0 is the default; the weights' call (N = 0) gets the
      // forward's m_tile and k_tile.
      int m0 = 0, n0 = 0, k0 = 0, m3 = 0, n3 = 0, k3 = 0;
      choose(c.M, c.N, c.K, &m0, &n0, &k0, 0);
      choose(c.M, c.N, c.K, &m3, &n3, &k3, 3);
      EXPECT_EQ(m0, m3);
      EXPECT_EQ(n0, n3);
      EXPECT_EQ(k0, k3);
      int mw = 0, nw = -7, kw = 0;
      choose(c.M, 0, c.K, &mw, &nw, &kw, c.threads);
      EXPECT_EQ(mw, m_tile);
      EXPECT_EQ(kw, k_tile);
      EXPECT_EQ(nw, -7);
    }
  }
}

// ---------------------------------------------------------------- layouts

TEST(ConvolutionInt8Test, WeightLayoutsPlaceEveryWeight) {
  // Weight (o, i, t) = 10 o + i + t (small, distinct enough to name).
  auto weights = [](int M, int K, int area) {
    std::vector<float> w;
    for (int o = 0; o < M; o++)
      for (int i = 0; i < K; i++)
        for (int t = 0; t < area; t++)
          w.push_back(static_cast<float>(10 * o + i + 16 * t));
    return int8_vector(w);
  };
  {
    // M = 7, K_in = 11, 2x1: w 2, h 3, c 3, element 32; channel 1 holds
    // outputs 4 and 5.
    Mat packed;
    sse2::conv_packed_int8_pack_weights(weights(7, 11, 2), packed, 7, 11, 2);
    EXPECT_EQ(packed.w, 2);
    EXPECT_EQ(packed.h, 3);
    EXPECT_EQ(packed.c, 3);
    EXPECT_EQ(packed.elemsize, 32u);
    const int8_t* ch1 = static_cast<const int8_t*>(packed.data) + packed.cstep * 32;
    auto id = [](int o, int i, int t) { return static_cast<int8_t>(10 * o + i + 16 * t); };
    std::vector<int8_t> expected;
    for (int t = 0; t < 2; t++)
      for (int o = 4; o < 6; o++)
        for (int i = 0; i < 8; i++)
          expected.push_back(id(o, i, t));
    for (int t = 0; t < 2; t++)
      for (int i : {8, 9})
        for (int o = 4; o < 6; o++)
          expected.push_back(id(o, i, t));
    for (int t = 0; t < 2; t++)
      for (int o = 4; o < 6; o++)
        expected.push_back(id(o, 10, t));
    EXPECT_EQ(std::vector<int8_t>(ch1, ch1 + expected.size()), expected);
  }
  {
    // 3x1, K_in 16: packing-8 order (channels 0-7 per position, then 8-15)
    // against channel-major; one output, so the A tile is the K order.
    for (bool pack8 : {true, false}) {
      Mat gemm;
      sse2::conv_im2col_gemm_int8_pack_weights(weights(1, 16, 3), gemm, 1, 16, 3, pack8, 1);
      ASSERT_FALSE(gemm.empty());
      std::vector<int8_t> expected;
      for (int group = 0; group < 2; group++)
        for (int t = 0; t < 3; t++)
          for (int l = 0; l < 8; l++) {
            const int i = pack8 ? group * 8 + l : (group * 24 + t * 8 + l) / 3;
            const int tt = pack8 ? t : (group * 24 + t * 8 + l) % 3;
            expected.push_back(static_cast<int8_t>(i + 16 * tt));
          }
      const int8_t* row = static_cast<const int8_t*>(gemm.data);
      EXPECT_EQ(std::vector<int8_t>(row, row + 48), expected)
          << (pack8 ? "packing 8" : "packing 1");
    }
  }
  {
    // g(0, 0) = 1 only: U(r, c) = G(r, 0) · G(c, 0) at position c · n + r
    // (F(2,3): 4 at 0, 2 at 1, 2, 4, 8; F(4,3): 36 at 0). M = 1, K_in = 1:
    // a single tile of one row and one value.
    std::vector<float> one(9, 0.f);
    one[0] = 1.f;
    struct Kind {
      bool f43;
      std::vector<int> column0;  // G's first column
    };
    const Kind kKinds[] = {{false, {2, 1, 1, 0}}, {true, {6, -4, -4, 1, 1, 0}}};
    for (const Kind& k : kKinds) {
      const int n = static_cast<int>(k.column0.size());
      Mat out;
      const test::CpuShapeSet facts({262144, 1, 1});
      (k.f43 ? sse2::conv3x3s1_winograd43_int8_pack_weights
             : sse2::conv3x3s1_winograd23_int8_pack_weights)(int8_vector(one), out, 1, 1, 1);
      ASSERT_EQ(out.h, n * n);
      for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++)
          EXPECT_EQ(*reinterpret_cast<const int16_t*>(static_cast<const unsigned char*>(out.data) +
                                                      static_cast<size_t>(c * n + r) * out.w *
                                                          out.elemsize),
                    k.column0[r] * k.column0[c])
              << "position " << c * n + r;
    }
  }
}

TEST(ConvolutionInt8Test, Im2colTilesPairValuesByColumn) {
  // One channel of 3 x 6 holding 10 · row + column; 3x3 stride 1 (outw 4).
  std::vector<float> values;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 6; x++)
      values.push_back(static_cast<float>(10 * y + x));
  const Mat bottom = int8_blob(values, 6, 3, 1, 1);
  struct Case {
    int k, len_k;
    std::vector<int> tile;
  };
  const Case kCases[] = {
      {0, 3, {0, 1, 1, 2, 2, 3, 3, 4, 2, 3, 4, 5}},
      {3, 4, {10, 11, 11, 12, 12, 13, 13, 14, 12, 20, 13, 21, 14, 22, 15, 23}},
  };
  for (const Case& c : kCases) {
    Mat tile;
    tile.create(64, 1u, nullptr);
    sse2::conv_int8_im2col_k3s1(bottom, tile, 0, 4, c.k, c.len_k);
    const int8_t* t = static_cast<const int8_t*>(tile.data);
    EXPECT_EQ(std::vector<int>(t, t + c.tile.size()), c.tile) << "k " << c.k;
  }
  {
    // Packing 8: 8 channels of 3 x 4 holding the channel number, outw 2,
    // kernel position 0: the lane pairs (0, 1), (2, 3), ... of column 0,
    // then of column 1.
    std::vector<float> channels;
    for (int q = 0; q < 8; q++)
      channels.insert(channels.end(), 12, static_cast<float>(q));
    const Mat packed = int8_blob(channels, 4, 3, 8, 8);
    Mat tile;
    tile.create(16, 1u, nullptr);
    sse2::conv_int8_im2col_k3s1(packed, tile, 0, 2, 0, 8);
    const int8_t* t = static_cast<const int8_t*>(tile.data);
    EXPECT_EQ(std::vector<int>(t, t + 16),
              (std::vector<int>{0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7}));
  }
}

TEST(ConvolutionInt8Test, WinogradInputTransformsNumberComponents) {
  // A single 1 in a window (row, column) of one channel gives these
  // components; all others 0.
  struct Case {
    bool f43;
    int y, x;
    std::vector<int> nonzero;  // component, value
  };
  const Case kCases[] = {
      {true, 0, 0, {0, 16}},
      {true, 1, 0, {1, -16, 2, 16, 3, -8, 4, 8, 5, 16}},
      {true, 0, 1, {6, -16, 12, 16, 18, -8, 24, 8, 30, 16}},
      {false, 0, 0, {0, 1}},
      {false, 0, 1, {4, 1, 8, -1, 12, -1}},
      {false, 1, 0, {1, 1, 2, -1, 3, -1}},
  };
  for (const Case& c : kCases) {
    const int T = c.f43 ? 6 : 4;
    std::vector<float> window(T * T, 0.f);
    window[c.y * T + c.x] = 1.f;
    const Mat bottom = int8_blob(window, T, T, 1, 1);
    Mat scratch;
    scratch.create(T * T, 2u, nullptr);
    if (c.f43)
      sse2::conv_int8_winograd_f43_input_sse2(bottom, scratch, 0, 1, 0, 1);
    else
      sse2::conv_int8_winograd_f23_input_sse2(bottom, scratch, 0, 1, 0, 1);
    std::vector<int> expected(T * T, 0);
    for (size_t i = 0; i < c.nonzero.size(); i += 2)
      expected[c.nonzero[i]] = c.nonzero[i + 1];
    const int16_t* v = static_cast<const int16_t*>(scratch.data);
    EXPECT_EQ(std::vector<int>(v, v + T * T), expected)
        << (c.f43 ? "F(4,3)" : "F(2,3)") << " at " << c.y << ", " << c.x;
  }
}

TEST(ConvolutionInt8Test, WinogradGemmTileWrapsModulo2To32) {
  // Every weight and packed value -32768 over a channel pair: two products
  // of 2^30 sum to 2^31, which wraps to -2^31 (no saturation). 4 rows by 8
  // tiles, 1 component.
  std::vector<int16_t> values(64, -32768);
  Mat view;
  view.data = values.data();
  view.w = 32;
  view.h = 1;
  view.elemsize = 2u;
  std::vector<int32_t> acc(32, 7);
  sse2::conv_int8_gemm_tile_sse2(view, view, acc.data(), 1, 4, 8, 0, 2, true);
  EXPECT_EQ(acc, std::vector<int32_t>(32, INT32_MIN));
}

// ---------------------------------------------------------------- the layer

// An int8 layer with stored weights (all `weight`, 1 unless given) and unit
// scales.
std::unique_ptr<sse2::Convolution_sse2> int8_layer(int C_in, int M, int k, int stride, int mode) {
  auto layer = std::make_unique<sse2::Convolution_sse2>();
  ParamDict pd;
  pd.set_int(0, M);
  pd.set_int(1, k);
  pd.set_int(3, stride);
  pd.set_int(6, M * C_in * k * k);
  pd.set_int(8, mode);
  EXPECT_EQ(layer->load_param(pd), 0);
  return layer;
}

int load_int8(sse2::Convolution_sse2& layer,
              int C_in,
              int M,
              int k,
              float input_scale,
              float weight = 1.f,
              float weight_scale = 1.f) {
  Mat w = int8_vector(std::vector<float>(static_cast<size_t>(M) * C_in * k * k, weight));
  Mat ws;
  ws.create(M, 4u, nullptr);
  for (int p = 0; p < M; p++)
    static_cast<float*>(ws.data)[p] = weight_scale;
  Mat is;
  is.create(1, 4u, nullptr);
  static_cast<float*>(is.data)[0] = input_scale;
  Mat os = is;
  const Mat arrays[4] = {w, ws, is, os};
  MatArrayModelBin mb(arrays);
  return layer.load_model(mb);
}

TEST(ConvolutionInt8Test, LayerPicksTheAlgorithmByShapeOptionsAndExactness) {
  using A = sse2::Convolution_sse2::Int8Algorithm;
  // Weights all `weight`: an output's sum is at most 128 · 9 · C_in ·
  // weight, which F(4,3) recovers below 2^25 (C_in 229 at 127) and F(2,3)
  // below 2^29 (C_in 3669).
  struct Case {
    const char* name;
    int C_in, M, k, stride;
    bool f23, f43, gemm;
    float weight;
    A expected;
  };
  const Case kCases[] = {
      {"8 in, 8 out: below the threshold", 8, 8, 3, 1, true, true, true, 1, A::kGemm},
      {"8 in, 9 out: F(4,3)", 8, 9, 3, 1, true, true, true, 1, A::kWinograd43},
      {"F(4,3) off: F(2,3)", 9, 4, 3, 1, true, false, true, 1, A::kWinograd23},
      {"300 in of small weights: F(4,3)", 300, 4, 3, 1, false, true, true, 1, A::kWinograd43},
      {"229 in at full scale: F(4,3)", 229, 2, 3, 1, true, true, true, 127, A::kWinograd43},
      {"230 in at full scale: F(2,3)", 230, 2, 3, 1, true, true, true, 127, A::kWinograd23},
      {"230 in at full scale, F(2,3) off: gemm", 230, 2, 3, 1, false, true, true, 127, A::kGemm},
      {"3670 in at full scale: gemm", 3670, 2, 3, 1, true, true, true, 127, A::kGemm},
      {"F(2,3) past its exact range: gemm", 3670, 4, 3, 1, true, false, true, 1, A::kGemm},
      {"stride 2, gemm off: packed", 9, 9, 3, 2, true, true, false, 1, A::kPacked},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto layer = int8_layer(c.C_in, c.M, c.k, c.stride, 1);
    ASSERT_EQ(load_int8(*layer, c.C_in, c.M, c.k, 1.f, c.weight), 0);
    NetOptions opt;
    opt.winograd_variant_1 = c.f23;
    opt.winograd_variant_2 = c.f43;
    opt.gemm_conv = c.gemm;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    EXPECT_EQ(layer->prepared_int8_algorithm(), c.expected);
    layer->destroy_pipeline(opt);
  }
}

// The layer's forward runs the baseline's named routines: on the Winograd
// route the tile rule (at load and at the forward), per (N block, K block)
// the input transform and the packing, per (M block, N block, K block) the
// tile GEMM; on the im2col-gemm route its tile rule. A 2 KiB L2 and 3
// threads cut M, N and K into blocks.
TEST(ConvolutionInt8Test, LayerForwardRunsTheNamedRoutines) {
  if (cpu_has_xop())
    GTEST_SKIP() << "the baseline class takes the XOP family here";
  using A = sse2::Convolution_sse2::Int8Algorithm;
  const int C_in = 40, M = 12, W = 30, H = 22;
  const test::CpuShapeSet facts({2048, 1, 1});
  Mat x;
  x.create(W, H, C_in, 4u, nullptr);
  for (size_t i = 0; i < x.total(); i++)
    static_cast<float*>(x.data)[i] = 1.f;
  struct Case {
    const char* name;
    bool f43, winograd;
    A algorithm;
    int R;
  };
  const Case kCases[] = {{"F(4,3)", true, true, A::kWinograd43, 4},
                         {"F(2,3)", false, true, A::kWinograd23, 2},
                         {"im2col-gemm", false, false, A::kGemm, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int bm = 0, bn = 0, bk = 0;
    if (c.winograd) {
      const int N = (W - 2 + c.R - 1) / c.R * ((H - 2 + c.R - 1) / c.R);
      int m = 0, n = 0, k = 0;
      sse2::conv_int8_winograd_choose_tiles_sse2(M, N, C_in, &m, &n, &k, 3);
      bm = (M + m - 1) / m;
      bn = (N + n - 1) / n;
      bk = (C_in + k - 1) / k;
      ASSERT_GT(bm, 1);
      ASSERT_GT(bn, 1);
      ASSERT_GT(bk, 1);
    }
    auto layer = int8_layer(C_in, M, 3, 1, 1);
    ASSERT_EQ(load_int8(*layer, C_in, M, 3, 1.f), 0);
    NetOptions opt;
    opt.num_threads = 3;
    opt.winograd_conv = c.winograd;
    opt.winograd_variant_2 = c.f43;
    test::Int8RoutineLog log;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    ASSERT_EQ(layer->prepared_int8_algorithm(), c.algorithm);
    const std::string rule =
        c.winograd ? "conv_int8_winograd_choose_tiles_sse2" : "conv_int8_choose_tiles_sse2";
    EXPECT_EQ(log.count(rule), 1);
    Mat top;
    log.clear();
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    EXPECT_EQ(test::blob_values(top), std::vector<float>(M * (W - 2) * (H - 2), 9.f * C_in));
    EXPECT_EQ(log.count(rule), 1);
    EXPECT_EQ(log.count("conv_int8_forward_fma"), 0);
    EXPECT_EQ(log.count(c.f43 ? "conv_int8_winograd_f43_input_sse2"
                              : "conv_int8_winograd_f23_input_sse2"),
              bn * bk);
    EXPECT_EQ(log.count("conv_int8_pack_tile_sse2"), bn * bk);
    EXPECT_EQ(log.count("conv_int8_gemm_tile_sse2"), bm * bn * bk);
    layer->destroy_pipeline(opt);
  }
}

// A channel's factor is 1 / (weight scale × input scale): a product of 0
// beside a nonzero weight scale would divide by zero and is refused at load;
// every other pair gives the rule's factor (0 for a weight scale of 0).
TEST(ConvolutionInt8Test, LayerRefusesScalesWhoseFactorDividesByZero) {
  struct Case {
    float weight_scale, input_scale;
    int code;
    float factor;
  };
  const Case kCases[] = {
      {1.f, 0.f, -1, 0.f},     {1e-30f, 1e-20f, -1, 0.f}, {0.f, 0.f, 0, 0.f},
      {2.f, INFINITY, 0, 0.f}, {1.f, NAN, 0, NAN},        {2.f, 0.25f, 0, 2.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.weight_scale << " x " << c.input_scale);
    auto layer = int8_layer(2, 2, 1, 1, 1);
    ASSERT_EQ(load_int8(*layer, 2, 2, 1, c.input_scale, 1.f, c.weight_scale), c.code);
    if (c.code != 0)
      continue;
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const float factor = static_cast<const float*>(layer->dequant_scales.data)[0];
    if (std::isnan(c.factor))
      EXPECT_TRUE(std::isnan(factor));
    else
      EXPECT_EQ(factor, c.factor);
    layer->destroy_pipeline(opt);
  }
}

TEST(ConvolutionInt8Test, DequantFactorsAndInt8InputsAsTheyCome) {
  // Weight scales (2, 0, 0.5) with input scale 3: factors 1/6, 0, 2/3.
  {
    auto layer = int8_layer(1, 3, 1, 1, 1);
    Mat w = int8_vector({1.f, 1.f, 1.f});
    Mat ws;
    ws.create(3, 4u, nullptr);
    const float scales[3] = {2.f, 0.f, 0.5f};
    std::memcpy(ws.data, scales, sizeof(scales));
    Mat is;
    is.create(1, 4u, nullptr);
    static_cast<float*>(is.data)[0] = 3.f;
    const Mat arrays[3] = {w, ws, is};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const float* f = static_cast<const float*>(layer->dequant_scales.data);
    EXPECT_EQ(std::vector<float>(f, f + 3), (std::vector<float>{1.f / 6.f, 0.f, 1.f / 1.5f}));
    layer->destroy_pipeline(opt);
  }
  // An int8 input (packing 1 and 8) is taken as it is; an fp32 one of the
  // same values (input scale 1) is quantised to them: the same outputs.
  auto layer = int8_layer(16, 8, 3, 1, 1);
  ASSERT_EQ(load_int8(*layer, 16, 8, 3, 1.f), 0);
  NetOptions opt;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  std::vector<float> values(16 * 5 * 6);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = static_cast<float>(static_cast<int>(i * 37 % 255) - 127);
  Mat x;
  x.create(6, 5, 16, 4u, nullptr);
  for (int q = 0; q < 16; q++)
    std::memcpy(static_cast<float*>(x.data) + x.cstep * q, values.data() + q * 30, 30 * 4);
  Mat expected;
  ASSERT_EQ(layer->forward(x, expected, opt), 0);
  for (int pack : {1, 8}) {
    Mat top;
    ASSERT_EQ(layer->forward(int8_blob(values, 6, 5, 16, pack), top, opt), 0);
    EXPECT_EQ(test::blob_values(top), test::blob_values(expected)) << "packing " << pack;
  }
  layer->destroy_pipeline(opt);
}

TEST(ConvolutionInt8Test, ChangedThreadCountLogsOnceAndKeepsTheSums) {
  // Weights all 1, input scale 1: every output of a 3x3 F(4,3) layer on an
  // all-ones 12-channel image counts its window's inputs (108).
  auto layer = int8_layer(12, 8, 3, 1, 1);
  ASSERT_EQ(load_int8(*layer, 12, 8, 3, 1.f), 0);
  NetOptions opt;
  opt.num_threads = 4;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  ASSERT_EQ(layer->prepared_int8_algorithm(), sse2::Convolution_sse2::Int8Algorithm::kWinograd43);
  Mat x;
  x.create(6, 5, 12, 4u, nullptr);
  for (size_t i = 0; i < x.total(); i++)
    static_cast<float*>(x.data)[i] = 1.f;
  for (int threads : {4, 2}) {
    SCOPED_TRACE(threads);
    opt.num_threads = threads;
    test::LogCapture log;
    Mat top;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    EXPECT_EQ(test::blob_values(top), std::vector<float>(8 * 4 * 3, 108.f));
    if (threads == 4) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find(
                    "opt.num_threads 2 changed, convolution gemm will use load-time value 4"),
                std::string::npos);
    }
  }
  layer->destroy_pipeline(opt);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
