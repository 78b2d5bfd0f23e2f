// The baseline Winograd paths of the 3x3 stride-1 convolution: the three
// drivers against torch conv2d in float64 (oracles/convolution_winograd.py)
// over packings, bias, thread counts and block sizes; the tiling rule on a
// fake sysfs tree; the transforms' and kernels' layouts and worked values
// bit for bit; the per-worker scratch; and the blobs the drivers refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/internal/cpu_info.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using sse2::WinogradTile;
using test::blob_values;
using test::fixture_cases;
using test::FixtureCase;
using test::make_blob;

using PackWeightsFn = void (*)(const Mat&, Mat&, int, int, const NetOptions&);
using ForwardFn = int (*)(const Mat&, Mat&, const Mat&, const Mat&, int, const NetOptions&);
using InputFn = void (*)(const Mat&, Mat&, int, int, int, int);

struct Kind {
  const char* name;
  WinogradTile tile;
  int m;
  PackWeightsFn pack_weights;
  ForwardFn forward;
  InputFn input;
  // Of the output's largest magnitude, against float64: the transforms'
  // coefficients (up to 5.25 in B, 32 in A for F(6,3), sqrt(2) multiples for
  // F(4,3)) scale the single-precision rounding of the transformed values.
  double tolerance;
};

const Kind kKinds[] = {
    {"F(2,3)", WinogradTile::kF23, 2, sse2::conv3x3s1_winograd23_pack_weights,
     sse2::conv3x3s1_winograd23_sse2, sse2::conv_winograd_f23_input_sse2, 5e-5},
    {"F(4,3)", WinogradTile::kF43, 4, sse2::conv3x3s1_winograd43_pack_weights,
     sse2::conv3x3s1_winograd43_sse2, sse2::conv_winograd_f43_input_sse2, 5e-5},
    {"F(6,3)", WinogradTile::kF63, 6, sse2::conv3x3s1_winograd63_pack_weights,
     sse2::conv3x3s1_winograd63_sse2, sse2::conv_winograd_f63_input_sse2, 2e-4},
};

// `blob` (packing 1, 3-D) regrouped to packing 4.
Mat packed_by_4(const Mat& blob) {
  Mat out;
  out.create(blob.w, blob.h, blob.c / 4, 16u, 4, nullptr);
  const size_t plane = static_cast<size_t>(blob.w) * blob.h;
  for (int q = 0; q < blob.c; q++) {
    const float* from = static_cast<const float*>(blob.data) + q * blob.cstep;
    float* to = static_cast<float*>(out.data) + (q / 4) * out.cstep * 4 + q % 4;
    for (size_t i = 0; i < plane; i++)
      to[i * 4] = from[i];
  }
  return out;
}

Mat vector_blob(const std::vector<float>& values) {
  Mat blob;
  blob.create(static_cast<int>(values.size()), 4u, nullptr);
  std::memcpy(blob.data, values.data(), values.size() * sizeof(float));
  return blob;
}

// How a run chooses its blocks: by the rule for a thread count, or given.
struct Blocking {
  const char* name;
  int threads;                 // the tiling rule's thread count (0: the default) ...
  int m_tile, n_tile, k_tile;  // ... unless these are given
  bool given() const { return m_tile > 0; }
};

const Blocking kBlockings[] = {
    {"rule, 1 thread", 1, 0, 0, 0},
    {"rule, 4 threads", 4, 0, 0, 0},
    {"rule, default threads", 0, 0, 0, 0},
    // Many blocks: several K blocks summed, M and N blocks with tails.
    {"blocks 4 x 4 x 4", 0, 4, 4, 4},
    {"blocks 8 x 20 x 8", 0, 8, 20, 8},
};

// Runs one kind with one blocking; the top is created here as the caller
// of the drivers creates it.
int run_kind(const Kind& kind,
             const Blocking& blocking,
             const Mat& weights_flat,
             const Mat& bottom,
             int M,
             int out_pack,
             const Mat& bias,
             Mat& top) {
  NetOptions opt;
  const int K = bottom.c * bottom.packing;
  top.create(bottom.w - 2, bottom.h - 2, M / out_pack, 4u * out_pack, out_pack, nullptr);
  Mat weights;
  if (!blocking.given()) {
    opt.num_threads = blocking.threads;
    kind.pack_weights(weights_flat, weights, K, M, opt);
    return kind.forward(bottom, top, weights, bias, blocking.threads, opt);
  }
  sse2::conv3x3s1_winograd_pack_weights_tiled(kind.tile, weights_flat, weights, K, M,
                                              blocking.m_tile, blocking.k_tile);
  return sse2::conv3x3s1_winograd_forward_tiled(kind.tile, bottom, top, weights, bias,
                                                blocking.m_tile, blocking.n_tile, blocking.k_tile,
                                                opt);
}

TEST(ConvolutionWinogradTest, DriversMatchTorchOverPackingsBiasAndBlocks) {
  const std::vector<FixtureCase> cases = fixture_cases("convolution_winograd");
  ASSERT_FALSE(cases.empty());
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    const test::Shape& ws = c.bottom_shapes[1];
    const int K = in.c, M = ws.c;
    const Mat bottom1 = make_blob(3, in.w, in.h, 1, in.c, c.bottoms[0].data());
    Mat weights_flat = vector_blob(c.bottoms[1]);
    const Mat bias = vector_blob(c.bottoms[2]);
    const std::vector<float>& plain = c.tops[0];
    const size_t plane = plain.size() / M;

    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.name);
      for (const Blocking& blocking : kBlockings) {
        // The large shape (plain build only) keeps to the rule's blocks.
        if (c.large && blocking.given())
          continue;
        SCOPED_TRACE(blocking.name);
        for (bool with_bias : {false, true}) {
          SCOPED_TRACE(with_bias ? "bias" : "no bias");
          std::vector<double> expected(plain.begin(), plain.end());
          double largest = 0;
          for (size_t i = 0; i < expected.size(); i++) {
            if (with_bias)
              expected[i] += c.bottoms[2][i / plane];
            largest = std::max(largest, std::fabs(expected[i]));
          }
          std::vector<float> base;
          for (int in_pack : {1, 4}) {
            for (int out_pack : {1, 4}) {
              if (K % in_pack != 0 || M % out_pack != 0)
                continue;
              SCOPED_TRACE("packing in " + std::to_string(in_pack) + ", out " +
                           std::to_string(out_pack));
              const Mat bottom = in_pack == 4 ? packed_by_4(bottom1) : bottom1;
              Mat top;
              ASSERT_EQ(run_kind(kind, blocking, weights_flat, bottom, M, out_pack,
                                 with_bias ? bias : Mat(), top),
                        0);
              const std::vector<float> got = blob_values(top);
              ASSERT_EQ(got.size(), expected.size());
              if (base.empty()) {
                double worst = 0;
                for (size_t i = 0; i < got.size(); i++)
                  worst = std::max(worst, std::fabs(got[i] - expected[i]));
                EXPECT_LE(worst, kind.tolerance * largest) << "largest " << largest;
                base = got;
              } else {
                // Packings change where values go, never how they are summed.
                EXPECT_EQ(0, std::memcmp(got.data(), base.data(), got.size() * sizeof(float)));
              }
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------- tiling rule

class ConvolutionWinogradTilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One tree per process: the per-level test runs and other checkouts may
    // run this test at the same time.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("vexa_winograd_sysfs_" + std::to_string(getpid()));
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
    std::filesystem::remove_all(root_);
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

TEST_F(ConvolutionWinogradTilesTest, FollowsTheCacheCoresAndThreads) {
  struct Case {
    int l2_k, cores, M, N, K, threads;
    int m_tile, n_tile, k_tile;  // n_tile -7: left as it was (N = 0)
  };
  const Case kCases[] = {
      {256, 4, 64, 1000, 64, 1, 64, 336, 64},
      {256, 4, 256, 3136, 128, 4, 64, 288, 128},
      {64, 2, 64, 10, 3, 1, 64, 12, 4},
      {1024, 8, 16, 0, 16, 2, 8, -7, 16},
      {1024, 8, 512, 49, 512, 8, 64, 52, 256},
      // One block each way, then four output-channel blocks for 4 threads.
      {256, 4, 64, 100, 64, 1, 64, 100, 64},
      {256, 4, 64, 100, 64, 4, 16, 100, 64},
      // Counts below 1 count as 1.
      {256, 4, 0, 1, -3, -2, 4, 4, 4},
  };
  std::map<std::pair<int, int>, GemmCpuShape> machines;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "L2 " << c.l2_k << "K, " << c.cores << " cores, M " << c.M
                                      << " N " << c.N << " K " << c.K << ", threads " << c.threads);
    // One fake tree per machine (writing one is most of this test's time).
    const std::pair<int, int> key(c.cores, c.l2_k);
    if (machines.count(key) == 0)
      machines.emplace(key, Machine(c.cores, c.l2_k));
    const GemmCpuShape cpu = machines.at(key);
    ASSERT_EQ(cpu.l2_cache_size, c.l2_k * 1024);
    ASSERT_EQ(cpu.physical_core_count, c.cores);
    int m_tile = 0, n_tile = -7, k_tile = 0;
    sse2::conv_choose_tiles_for(cpu, c.M, c.N, c.K, &m_tile, &n_tile, &k_tile, c.threads);
    EXPECT_EQ(m_tile, c.m_tile);
    EXPECT_EQ(n_tile, c.n_tile);
    EXPECT_EQ(k_tile, c.k_tile);
    // Thread count 0 stands for the default; the weights' blocks (N = 0)
    // match every forward's.
    int m0 = 0, n0 = 0, k0 = 0, md = 0, nd = 0, kd = 0;
    sse2::conv_choose_tiles_for(cpu, c.M, c.N, c.K, &m0, &n0, &k0, 0);
    sse2::conv_choose_tiles_for(cpu, c.M, c.N, c.K, &md, &nd, &kd, cpu.default_thread_count);
    EXPECT_EQ(m0, md);
    EXPECT_EQ(k0, kd);
    EXPECT_EQ(n0, nd);
    int mw = 0, nw = -7, kw = 0;
    sse2::conv_choose_tiles_for(cpu, c.M, 0, c.K, &mw, &nw, &kw, c.threads);
    EXPECT_EQ(mw, m_tile);
    EXPECT_EQ(kw, k_tile);
    EXPECT_EQ(nw, -7);
  }
}

// ---------------------------------------------------------------- weights

TEST(ConvolutionWinogradTest, WeightBlocksLayOutKernelsByGroupAndChannel) {
  // M = 7, K = 13 in blocks of 4 x 4; kernel (o, i) holds only g(0, 0) =
  // 100 o + i + 1, which position 0 carries unchanged in every kind.
  const int M = 7, K = 13;
  std::vector<float> g(static_cast<size_t>(M) * K * 9, 0.f);
  for (int o = 0; o < M; o++) {
    for (int i = 0; i < K; i++)
      g[(o * K + i) * 9] = 100.f * o + i + 1;
  }
  const Mat flat = vector_blob(g);
  auto id = [](int o, int i) { return 100.f * o + i + 1; };
  struct Block {
    int ib, kb;
    std::vector<float> row0;
  };
  const Block kBlocks[] = {
      {0,
       0,
       {id(0, 0), id(1, 0), id(2, 0), id(3, 0), id(0, 1), id(1, 1), id(2, 1), id(3, 1), id(0, 2),
        id(1, 2), id(2, 2), id(3, 2), id(0, 3), id(1, 3), id(2, 3), id(3, 3)}},
      {0, 3, {id(0, 12), id(1, 12), id(2, 12), id(3, 12)}},
      {1,
       0,
       {id(4, 0), id(5, 0), id(4, 1), id(5, 1), id(4, 2), id(5, 2), id(4, 3), id(5, 3), id(6, 0),
        id(6, 1), id(6, 2), id(6, 3)}},
      {1, 3, {id(4, 12), id(5, 12), id(6, 12)}},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const int n = kind.m + 2;
    Mat out;
    sse2::conv3x3s1_winograd_pack_weights_tiled(kind.tile, flat, out, K, M, 4, 4);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.dims, 4);
    EXPECT_EQ(out.w, 16);
    EXPECT_EQ(out.h, n * n);
    EXPECT_EQ(out.d, 4);
    EXPECT_EQ(out.c, 2);
    for (const Block& b : kBlocks) {
      SCOPED_TRACE(::testing::Message() << "block " << b.ib << ", " << b.kb);
      const float* row = static_cast<const float*>(out.data) + b.ib * out.cstep +
                         static_cast<size_t>(b.kb) * out.w * out.h;
      EXPECT_EQ(std::vector<float>(row, row + b.row0.size()), b.row0);
    }
  }
}

TEST(ConvolutionWinogradTest, KernelTransformWorkedValues) {
  // The G matrices as the kernels' float constants.
  const std::vector<std::vector<float>> kG[] = {
      {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}},
      {{1, 0, 0},
       {-0.666666687f, -0.471404523f, -0.333333343f},
       {-0.666666687f, 0.471404523f, -0.333333343f},
       {0.166666672f, 0.235702261f, 0.333333343f},
       {0.166666672f, -0.235702261f, 0.333333343f},
       {0, 0, 1}},
      {{1, 0, 0},
       {-0.222222224f, -0.222222224f, -0.222222224f},
       {-0.222222224f, 0.222222224f, -0.222222224f},
       {0.0111111114f, 0.0222222228f, 0.0444444455f},
       {0.0111111114f, -0.0222222228f, 0.0444444455f},
       {0.0222222228f, 0.0111111114f, 0.00555555569f},
       {0.0222222228f, -0.0111111114f, 0.00555555569f},
       {0, 0, 1}},
  };
  NetOptions opt;
  opt.num_threads = 1;
  for (int k = 0; k < 3; k++) {
    const Kind& kind = kKinds[k];
    SCOPED_TRACE(kind.name);
    const int n = kind.m + 2;
    // A single 1 at g(y, x): U(r, c) = G[r][y] G[c][x] at position c n + r.
    for (int yx : {0, 5, 7}) {
      const int y = yx / 3, x = yx % 3;
      std::vector<float> g(9, 0.f);
      g[yx] = 1.f;
      Mat out;
      kind.pack_weights(vector_blob(g), out, 1, 1, opt);
      ASSERT_FALSE(out.empty());
      const float* u = static_cast<const float*>(out.data);
      for (int c = 0; c < n; c++) {
        for (int r = 0; r < n; r++)
          EXPECT_EQ(u[(c * n + r) * out.w], kG[k][r][y] * kG[k][c][x]) << r << ", " << c;
      }
    }
  }
  // All ones in F(2,3): 9/4 at r = c = 1.
  Mat out;
  kKinds[0].pack_weights(vector_blob(std::vector<float>(9, 1.f)), out, 1, 1, opt);
  EXPECT_EQ(static_cast<const float*>(out.data)[5 * out.w], 2.25f);
}

// ---------------------------------------------------------------- input transforms

TEST(ConvolutionWinogradTest, InputTransformWorkedValuesAndGroups) {
  const float s2 = 1.41421354f, h2 = 0.707106769f;
  struct Case {
    int kind;                         // index into kKinds
    int y, x;                         // the window's single 1
    std::map<int, float> components;  // all others 0
  };
  const Case kCases[] = {
      {0, 0, 0, {{0, 1.f}}},
      {1, 0, 0, {{0, 1.f}}},
      {2, 0, 0, {{0, 1.f}}},
      {0, 0, 1, {{4, 1.f}, {8, -1.f}, {12, -1.f}}},
      {0, 1, 0, {{1, 1.f}, {2, -1.f}, {3, -1.f}}},
      {1, 1, 0, {{1, -s2}, {2, s2}, {3, -h2}, {4, h2}, {5, 1.f}}},
      {2, 0, 2, {{0, -5.25f}, {8, 1.f}, {16, 1.f}, {24, 0.25f}, {32, 0.25f}, {40, 4.f}, {48, 4.f}}},
  };
  for (const Case& c : kCases) {
    const Kind& kind = kKinds[c.kind];
    SCOPED_TRACE(::testing::Message() << kind.name << ", 1 at " << c.y << ", " << c.x);
    const int T = kind.m + 2;
    std::vector<float> window(T * T, 0.f);
    window[c.y * T + c.x] = 1.f;
    const Mat bottom = make_blob(3, T, T, 1, 1, window.data());
    std::vector<float> scratch(T * T, -9.f);
    Mat scratch_mat(T * T, scratch.data(), 4u);
    kind.input(bottom, scratch_mat, 0, 1, 0, 1);
    for (int q = 0; q < T * T; q++) {
      const auto it = c.components.find(q);
      EXPECT_EQ(scratch[q], it == c.components.end() ? 0.f : it->second) << "component " << q;
    }
  }

  // 7 channels (groups 4, 2, 1) of a 13 x 9 input, 3 tiles from tile 2 (the
  // last ones reach past the edges): every channel's values equal those of
  // the channel transformed alone, and a packing-4 blob of the first 4
  // channels gives the same values as packing 1.
  const int W = 13, H = 9, channels = 7;
  std::vector<float> values(W * H * channels);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = static_cast<float>((i * 37) % 101) / 50.f - 1.f;
  const Mat blob = make_blob(3, W, H, 1, channels, values.data());
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const int C = (kind.m + 2) * (kind.m + 2), tiles = 3, first = 2;
    std::vector<float> all(C * tiles * channels);
    Mat all_mat(static_cast<int>(all.size()), all.data(), 4u);
    kind.input(blob, all_mat, first, tiles, 0, channels);
    const int group_start[] = {0, 0, 0, 0, 4, 4, 6};
    const int group_size[] = {4, 4, 4, 4, 2, 2, 1};
    for (int ch = 0; ch < channels; ch++) {
      std::vector<float> alone(C * tiles);
      Mat alone_mat(static_cast<int>(alone.size()), alone.data(), 4u);
      kind.input(blob, alone_mat, first, tiles, ch, 1);
      const int c0 = group_start[ch], g = group_size[ch];
      for (int q = 0; q < C; q++) {
        for (int t = 0; t < tiles; t++) {
          ASSERT_EQ(all[c0 * C * tiles + (q * tiles + t) * g + ch - c0], alone[q * tiles + t])
              << "channel " << ch << ", component " << q << ", tile " << t;
        }
      }
    }
    const Mat four = make_blob(3, W, H, 1, 4, values.data());
    std::vector<float> from_packed(C * tiles * 4);
    Mat from_packed_mat(static_cast<int>(from_packed.size()), from_packed.data(), 4u);
    kind.input(packed_by_4(four), from_packed_mat, first, tiles, 0, 4);
    EXPECT_EQ(0, std::memcmp(from_packed.data(), all.data(), from_packed.size() * sizeof(float)));
  }
}

// ---------------------------------------------------------------- packing and gemm

// Rows and channels go in groups of 4, 2, 1; tiles in groups of 12, 8, 4, 2,
// 1 (each size as often as it fits). The size of the group holding `index`
// of `count`, and its first index.
const std::vector<int> kRowSizes = {4, 2, 1};
const std::vector<int> kColumnSizes = {12, 8, 4, 2, 1};
int group_of(int count, int index, const std::vector<int>& sizes, int* first) {
  int start = 0;
  for (int g : sizes) {
    for (; start + g <= count; start += g) {
      if (index < start + g) {
        *first = start;
        return g;
      }
    }
  }
  return 0;
}

TEST(ConvolutionWinogradTest, PackAndGemmFollowTheGroupLayouts) {
  const int C = 3;
  struct Case {
    int m_count, n_count, k_count;
  };
  // Row groups 4, 2, 1; column groups 12, 12, 4, 2, 1 and 12, 8, 2, 1;
  // channel groups 4, 2 and 4, 2, 1.
  const Case kCases[] = {{7, 31, 6}, {7, 23, 7}, {2, 3, 1}, {1, 12, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "m " << c.m_count << ", n " << c.n_count << ", k " << c.k_count);
    // The scratch holds f(kk, q, t) at the transformed-input layout.
    auto f = [](int kk, int q, int t) { return static_cast<float>(kk * 1000 + q * 100 + t); };
    std::vector<float> scratch(C * c.n_count * c.k_count);
    for (int kk = 0; kk < c.k_count; kk++) {
      int c0 = 0;
      const int g = group_of(c.k_count, kk, kRowSizes, &c0);
      for (int q = 0; q < C; q++) {
        for (int t = 0; t < c.n_count; t++)
          scratch[c0 * C * c.n_count + (q * c.n_count + t) * g + kk - c0] = f(kk, q, t);
      }
    }
    const int row_w = c.n_count * c.k_count + 5;
    std::vector<float> packed(C * row_w, -1.f);
    Mat scratch_mat(static_cast<int>(scratch.size()), scratch.data(), 4u);
    Mat packed_view(row_w, packed.data(), 4u);
    sse2::conv_pack_tile_sse2(scratch_mat, packed_view, C, c.n_count, c.k_count);
    auto column_group = [&](int t, int* t0) { return group_of(c.n_count, t, kColumnSizes, t0); };
    for (int q = 0; q < C; q++) {
      for (int t = 0; t < c.n_count; t++) {
        int t0 = 0;
        const int g = column_group(t, &t0);
        for (int kk = 0; kk < c.k_count; kk++) {
          ASSERT_EQ(packed[q * row_w + t0 * c.k_count + kk * g + t - t0], f(kk, q, t))
              << "q " << q << ", t " << t << ", kk " << kk;
        }
      }
    }

    // Weights A(q, r, kk) at the row-group layout; the sums against float64.
    const int a_w = c.m_count * c.k_count + 3;
    std::vector<float> a(C * a_w);
    auto wv = [](int q, int r, int kk) {
      return static_cast<float>((q * 7 + r * 3 + kk) % 11) - 5.f;
    };
    auto pv = [](int q, int kk, int t) {
      return static_cast<float>((q + kk * 5 + t * 3) % 13) / 8.f - 0.75f;
    };
    auto row_group = [&](int r, int* r0) { return group_of(c.m_count, r, kRowSizes, r0); };
    for (int q = 0; q < C; q++) {
      for (int r = 0; r < c.m_count; r++) {
        int r0 = 0;
        const int g = row_group(r, &r0);
        for (int kk = 0; kk < c.k_count; kk++)
          a[q * a_w + r0 * c.k_count + kk * g + r - r0] = wv(q, r, kk);
      }
      for (int t = 0; t < c.n_count; t++) {
        int t0 = 0;
        const int g = column_group(t, &t0);
        for (int kk = 0; kk < c.k_count; kk++)
          packed[q * row_w + t0 * c.k_count + kk * g + t - t0] = pv(q, kk, t);
      }
    }
    Mat a_view(a_w, a.data(), 4u);
    auto check = [&](const std::vector<float>& acc, int k_end, const char* what) {
      SCOPED_TRACE(what);
      for (int r = 0; r < c.m_count; r++) {
        int r0 = 0;
        const int g = row_group(r, &r0);
        for (int q = 0; q < C; q++) {
          for (int t = 0; t < c.n_count; t++) {
            double sum = 0;
            for (int kk = 0; kk < k_end; kk++)
              sum += static_cast<double>(wv(q, r, kk)) * pv(q, kk, t);
            ASSERT_NEAR(acc[r0 * C * c.n_count + (q * c.n_count + t) * g + r - r0], sum, 1e-4)
                << "r " << r << ", q " << q << ", t " << t;
          }
        }
      }
    };
    // Whatever the accumulator held, k_start 0 starts from zero.
    std::vector<float> acc(C * c.m_count * c.n_count, 1e6f);
    sse2::conv_gemm_tile_sse2(a_view, packed_view, acc.data(), C, c.m_count, c.n_count, 0,
                              c.k_count);
    check(acc, c.k_count, "one call");
    // No channels: zeros from k_start 0, the sums kept after it.
    std::vector<float> kept = acc;
    sse2::conv_gemm_tile_sse2(a_view, packed_view, kept.data(), C, c.m_count, c.n_count, 4, 0);
    EXPECT_EQ(kept, acc);
    sse2::conv_gemm_tile_sse2(a_view, packed_view, kept.data(), C, c.m_count, c.n_count, 0, 0);
    EXPECT_EQ(kept, std::vector<float>(acc.size(), 0.f));
    // Two K blocks: the second adds to the first (as a block of its own
    // layout would; here the same layout restricted to its channels).
    if (c.k_count >= 2) {
      const int k1 = c.k_count / 2;
      std::vector<float> a1(C * a_w), p1(C * row_w), a2(C * a_w), p2(C * row_w);
      for (int q = 0; q < C; q++) {
        for (int r = 0; r < c.m_count; r++) {
          int r0 = 0;
          const int g = row_group(r, &r0);
          for (int kk = 0; kk < c.k_count; kk++) {
            const bool lower = kk < k1;
            const int local = lower ? kk : kk - k1, count = lower ? k1 : c.k_count - k1;
            (lower ? a1 : a2)[q * a_w + r0 * count + local * g + r - r0] = wv(q, r, kk);
          }
        }
        for (int t = 0; t < c.n_count; t++) {
          int t0 = 0;
          const int g = column_group(t, &t0);
          for (int kk = 0; kk < c.k_count; kk++) {
            const bool lower = kk < k1;
            const int local = lower ? kk : kk - k1, count = lower ? k1 : c.k_count - k1;
            (lower ? p1 : p2)[q * row_w + t0 * count + local * g + t - t0] = pv(q, kk, t);
          }
        }
      }
      std::fill(acc.begin(), acc.end(), -3.f);
      Mat a1v(a_w, a1.data(), 4u), p1v(row_w, p1.data(), 4u), a2v(a_w, a2.data(), 4u),
          p2v(row_w, p2.data(), 4u);
      sse2::conv_gemm_tile_sse2(a1v, p1v, acc.data(), C, c.m_count, c.n_count, 0, k1);
      sse2::conv_gemm_tile_sse2(a2v, p2v, acc.data(), C, c.m_count, c.n_count, k1, c.k_count - k1);
      check(acc, c.k_count, "two K blocks");
    }
  }
}

// ---------------------------------------------------------- per-worker scratch

// The weight transforms' kernel scratch, on the heap before the weights, and
// a forward's c_tile have one channel per thread of the count given (at least
// one), each one block's worth; the input scratch too, unless two or more
// threads would have fewer (tile block, channel block) pairs than threads:
// then one buffer serves every pair. Both forward scratches come from
// temp_alloc after b_tiles.
TEST(ConvolutionWinogradTest, PerWorkerScratchHasAChannelPerThread) {
  const int M = 8, K = 8;
  const std::vector<float> g(static_cast<size_t>(M) * K * 9, 0.25f);
  const Mat weights_flat = vector_blob(g);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const int P = (kind.m + 2) * (kind.m + 2);
    auto tiles_of = [&](int side) {
      const int per_row = (side + kind.m - 1) / kind.m;
      return per_row * per_row;
    };
    // The smallest output side whose tiles make two tile blocks at 2 threads.
    int two_blocks = 1;
    for (;; two_blocks++) {
      ASSERT_LT(two_blocks, 1000);
      int m_tile = 0, n_tile = 0, k_tile = 0;
      sse2::conv_choose_tiles_sse2(M, tiles_of(two_blocks), K, &m_tile, &n_tile, &k_tile, 2);
      if (tiles_of(two_blocks) > n_tile)
        break;
    }
    struct Case {
      int out_side, threads;
      bool shared;
    };
    const Case kCases[] = {
        {6, 1, false}, {6, 3, true}, {6, 0, false}, {two_blocks, 2, false}, {two_blocks, 3, true}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message()
                   << c.out_side << " x " << c.out_side << ", " << c.threads << " threads");
      const int channels = std::max(c.threads, 1);
      NetOptions opt;
      opt.num_threads = c.threads;
      int m_tile = 0, n_tile = 0, k_tile = 0;
      sse2::conv_choose_tiles_sse2(M, 0, K, &m_tile, &n_tile, &k_tile, c.threads);
      Mat weights;
      const std::vector<size_t> made =
          test::heap_storage_sizes([&] { kind.pack_weights(weights_flat, weights, K, M, opt); });
      ASSERT_FALSE(weights.empty());
      EXPECT_EQ(made, test::winograd_weight_storage(m_tile, k_tile, P, K, M, channels, 4u));

      std::vector<float> x(static_cast<size_t>(K) * (c.out_side + 2) * (c.out_side + 2), 0.5f);
      const Mat bottom = make_blob(3, c.out_side + 2, c.out_side + 2, 1, K, x.data());
      Mat top;
      top.create(c.out_side, c.out_side, M, 4u, 1, nullptr);
      test::SizeRecordingAllocator used;
      opt.temp_alloc = &used;
      ASSERT_EQ(kind.forward(bottom, top, weights, Mat(), c.threads, opt), 0);
      const int N = tiles_of(c.out_side);
      sse2::conv_choose_tiles_sse2(M, N, K, &m_tile, &n_tile, &k_tile, c.threads);
      const int blocks_n = (N + n_tile - 1) / n_tile, blocks_k = (K + k_tile - 1) / k_tile;
      EXPECT_EQ(c.threads >= 2 && blocks_n * blocks_k < c.threads, c.shared);
      EXPECT_EQ(used.sizes, test::winograd_forward_storage(m_tile, n_tile, k_tile, P, N, K,
                                                           channels, c.shared, 4u));
    }
  }
}

// ---------------------------------------------------------------- refusals

TEST(ConvolutionWinogradTest, RefusesBlobsThatDoNotFit) {
  const int K = 5, M = 6;
  std::vector<float> g(M * K * 9, 0.25f), x(K * 9 * 9, 0.5f);
  const Mat weights_flat = vector_blob(g);
  const Mat bottom = make_blob(3, 9, 9, 1, K, x.data());
  NetOptions opt;
  opt.num_threads = 1;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Mat weights;
    kind.pack_weights(weights_flat, weights, K, M, opt);
    ASSERT_FALSE(weights.empty());
    Mat top;
    top.create(7, 7, M, 4u, nullptr);
    ASSERT_EQ(kind.forward(bottom, top, weights, Mat(), 1, opt), 0);

    struct Case {
      const char* what;
      int top_w, top_c;
      std::vector<float> bias;
      int m_tile;  // blocks the weights for another M tile when nonzero
    };
    const Case kCases[] = {
        {"input not the output + 2", 6, M, {}, 0},
        {"weights of another output count", 7, M + 4, {}, 0},
        {"weights of other tiles", 7, M, {}, 12},
        {"bias shorter than the outputs", 7, M, std::vector<float>(M - 1, 1.f), 0},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      Mat other_top;
      other_top.create(c.top_w, c.top_w, c.top_c, 4u, nullptr);
      Mat w = weights;
      if (c.m_tile)
        sse2::conv3x3s1_winograd_pack_weights_tiled(kind.tile, weights_flat, w, K, M, c.m_tile, 4);
      EXPECT_EQ(
          kind.forward(bottom, other_top, w, c.bias.empty() ? Mat() : vector_blob(c.bias), 1, opt),
          -1);
    }
    // Each of the three scratch buffers failing in turn: -100.
    for (int allowed = 0; allowed <= 3; allowed++) {
      test::LimitedAllocator scratch_pool(allowed);
      NetOptions limited = opt;
      limited.temp_alloc = &scratch_pool;
      EXPECT_EQ(kind.forward(bottom, top, weights, Mat(), 1, limited), allowed < 3 ? -100 : 0)
          << allowed << " allocations granted";
    }
    // Too few weights for M x K kernels: nothing is prepared.
    Mat short_out;
    kind.pack_weights(vector_blob(std::vector<float>(M * K * 9 - 1, 1.f)), short_out, K, M, opt);
    EXPECT_TRUE(short_out.empty());
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
