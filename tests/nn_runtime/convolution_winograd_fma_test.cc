// The Winograd routines of the FMA class: the tile sizes against worked
// values, the weight, input and output transforms against a numpy float64
// rendering of the matrices (layouts element by element), the tile GEMM and
// its packing against numpy's batched matmul (at both levels), the weights of
// large layers, the forward's scratch, the thread counts the layer plans
// with, reads past the input's storage, scratch that cannot be had, and the
// AVX level's routines of the same source (winograd_f23_prepare_weights_fma,
// winograd_f43_transform_input_avx, winograd_tile_gemm_avx,
// winograd_f63_forward_avx and the rest: the input and output transforms,
// the tile GEMM and the scratch failures at both levels). The whole convolutions against the
// generic class are rows of the case table (oracles/convolution_fma.py).
// Skipped without AVX; the FMA routines' checks without FMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/convolution_x86_avx.h"
#include "nn_runtime/layer/x86/convolution_x86_fma.h"
#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using WeightsFn = int (*)(const Mat&, Mat&, int, int, int);
using InputFn = void (*)(const Mat&, Mat&, int, int, int, int);
using OutputFn = void (*)(const float*, Mat&, const Mat&, int, int, int, int);
using ForwardFn = int (*)(const Mat&, Mat&, const Mat&, const Mat&, int, const NetOptions&);

struct Kind {
  const char* name;
  int m;  // output tile side
  WeightsFn weights;
  InputFn input;
  OutputFn output;
  ForwardFn forward;
  WeightsFn avx_weights;
  InputFn avx_input;
  OutputFn avx_output;
  ForwardFn avx_forward;
  int T() const { return m + 2; }
  int batch() const { return T() * T(); }
};

const Kind kKinds[] = {
    {"F(2,3)", 2, fma::conv_winograd23_transform_weights_fma, fma::conv_winograd23_input_tiles_fma,
     fma::conv_winograd23_output_tiles_fma, fma::conv_winograd23_forward_fma,
     avx::winograd_f23_prepare_weights_fma, avx::winograd_f23_transform_input_fma,
     avx::winograd_f23_transform_output_avx, avx::winograd_f23_forward_avx},
    {"F(4,3)", 4, fma::conv_winograd43_transform_weights_fma, fma::conv_winograd43_input_tiles_fma,
     fma::conv_winograd43_output_tiles_fma, fma::conv_winograd43_forward_fma,
     avx::winograd_f43_prepare_weights_fma, avx::winograd_f43_transform_input_avx,
     avx::winograd_f43_transform_output_avx, avx::winograd_f43_forward_avx},
    {"F(6,3)", 6, fma::conv_winograd63_transform_weights_fma, fma::conv_winograd63_input_tiles_fma,
     fma::conv_winograd63_output_tiles_fma, fma::conv_winograd63_forward_fma,
     avx::winograd_f63_prepare_weights_avx, avx::winograd_f63_transform_input_avx,
     avx::winograd_f63_transform_output_avx, avx::winograd_f63_forward_avx},
};

// The matrices of the three kinds in float64 (G, B^T, A^T by output side).
const char* kMatrices = R"PY(
import sys
import numpy as np
r2 = np.sqrt(2.0)
G = {2: [[1, 0, 0], [.5, .5, .5], [.5, -.5, .5], [0, 0, 1]],
     4: [[1, 0, 0], [-2/3, -r2/3, -1/3], [-2/3, r2/3, -1/3], [1/6, r2/6, 1/3],
         [1/6, -r2/6, 1/3], [0, 0, 1]],
     6: [[1, 0, 0], [-2/9, -2/9, -2/9], [-2/9, 2/9, -2/9], [1/90, 1/45, 2/45],
         [1/90, -1/45, 2/45], [1/45, 1/90, 1/180], [1/45, -1/90, 1/180], [0, 0, 1]]}
BT = {2: [[1, 0, -1, 0], [0, 1, 1, 0], [0, -1, 1, 0], [0, -1, 0, 1]],
      4: [[1, 0, -2.5, 0, 1, 0], [0, -r2, -2, r2/2, 1, 0], [0, r2, -2, -r2/2, 1, 0],
          [0, -r2/2, -.5, r2, 1, 0], [0, r2/2, -.5, -r2, 1, 0], [0, 1, 0, -2.5, 0, 1]],
      6: [[1, 0, -5.25, 0, 5.25, 0, -1, 0], [0, 1, 1, -4.25, -4.25, 1, 1, 0],
          [0, -1, 1, 4.25, -4.25, -1, 1, 0], [0, .5, .25, -2.5, -1.25, 2, 1, 0],
          [0, -.5, .25, 2.5, -1.25, -2, 1, 0], [0, 2, 4, -2.5, -5, .5, 1, 0],
          [0, -2, 4, 2.5, -5, -.5, 1, 0], [0, -1, 0, 5.25, 0, -5.25, 0, 1]]}
AT = {2: [[1, 1, 1, 0], [0, 1, -1, 1]],
      4: [[1, 1, 1, 1, 1, 0], [0, r2/2, -r2/2, r2, -r2, 0], [0, .5, .5, 2, 2, 0],
          [0, r2/4, -r2/4, 2*r2, -2*r2, 1]],
      6: [[1, 1, 1, 1, 1, 32, 32, 0], [0, 1, -1, 2, -2, 16, -16, 0], [0, 1, 1, 4, 4, 8, 8, 0],
          [0, 1, -1, 8, -8, 4, -4, 0], [0, 1, 1, 16, 16, 2, 2, 0],
          [0, 1, -1, 32, -32, 1, -1, 1]]}
G, BT, AT = ({k: np.array(v, dtype=np.float64) for k, v in t.items()} for t in (G, BT, AT))
data = sys.stdin.read().split()
at = 0
def take(n):
    global at
    v = np.array([float(x) for x in data[at:at + n]], dtype=np.float64)
    at += n
    return v
def emit(values, mags):
    print(" ".join("%.17g %.17g" % (v, m) for v, m in zip(values.ravel(), mags.ravel())))
)PY";

// Pairs (value, magnitude) from a script's output.
struct Expected {
  std::vector<double> value, magnitude;
};
Expected run_numpy(const std::string& body, const std::vector<float>& input) {
  std::ostringstream text;
  text.precision(9);
  for (float v : input)
    text << v << ' ';
  std::istringstream out(test_support::RunPython(std::string(kMatrices) + body, text.str()));
  Expected e;
  double v, m;
  while (out >> v >> m) {
    e.value.push_back(v);
    e.magnitude.push_back(m);
  }
  return e;
}

// Reproducible values in [-1, 1].
std::vector<float> uniform_values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed >> 8) % 65536) / 32768.f - 1.f;
  }
  return v;
}

// `n` units in the last place of a float of magnitude `magnitude`.
double ulps_of(double magnitude, double n) {
  return n * std::ldexp(std::max(magnitude, 1e-30), -23);
}

// A K-channel w × h blob of packing P holding values[(c·h + y)·w + x], laid
// out as Mat::create would but in storage that ends exactly at its last
// pixel, so that a read past the input shows under AddressSanitizer.
struct TightBlob {
  std::unique_ptr<float[]> storage;
  Mat mat;
};
TightBlob tight_blob(int w, int h, int K, int P, const std::vector<float>& values) {
  TightBlob b;
  const size_t cstep = (static_cast<size_t>(w) * h * P * 4 + 15) / 16 * 16 / (4 * P);
  const size_t floats =
      (static_cast<size_t>(K / P) - 1) * cstep * P + static_cast<size_t>(w) * h * P;
  b.storage.reset(new float[floats]);
  for (int c = 0; c < K; c++)
    for (int i = 0; i < w * h; i++)
      b.storage[(c / P) * cstep * P + static_cast<size_t>(i) * P + c % P] = values[c * w * h + i];
  Mat m(static_cast<int>(floats), b.storage.get(), 4u);
  m.dims = 3;
  m.w = w;
  m.h = h;
  m.d = 1;
  m.c = K / P;
  m.cstep = cstep;
  m.elemsize = 4u * P;
  m.packing = P;
  b.mat = m;
  return b;
}

// The float at scalar channel c, pixel i of a 3-D blob of any packing.
float pixel(const Mat& blob, int c, int i) {
  const int P = blob.packing;
  return static_cast<const float*>(
      blob.data)[(c / P) * blob.cstep * P + static_cast<size_t>(i) * P + c % P];
}

// The group holding row r when `count` rows are cut into groups of `widest`
// while they last, then one each of the smaller powers of two.
struct RowGroup {
  int first, width;
};
RowGroup group_of(int r, int count, int widest) {
  RowGroup group{0, 0};
  for (;; group.first += group.width) {
    group.width = widest;
    while (group.width > count - group.first)
      group.width /= 2;
    if (r < group.first + group.width)
      return group;
  }
}

// Where value (position m, item jo, channel/row r) of a block cut by the
// 8-split of `count` lies: the input scratch and the top tile.
size_t grouped_at(int r, int count, int batch, int bn, int m, int jo) {
  const RowGroup group = group_of(r, count, 8);
  return static_cast<size_t>(group.first) * batch * bn +
         (static_cast<size_t>(m) * bn + jo) * group.width + (r - group.first);
}

class ConvolutionFmaWinogradTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_has_avx())
      GTEST_SKIP() << "no AVX";
  }
};

// The levels of the routines this processor runs: FMA (false) where it has
// FMA, AVX (true).
std::vector<bool> avx_levels_here() {
  if (cpu_has_fma())
    return {false, true};
  return {true};
}

TEST_F(ConvolutionFmaWinogradTest, TileSizesFollowTheCacheCoresAndThreads) {
  struct Case {
    int l2, cores, M, N, K, threads, tile_m, tile_n, tile_k;
  };
  const Case kCases[] = {
      {1048576, 4, 64, 1024, 64, 1, 64, 1024, 64},
      {1048576, 4, 64, 1024, 64, 4, 16, 1024, 64},
      {262144, 4, 256, 3136, 128, 1, 128, 188, 128},
      {262144, 4, 256, 3136, 128, 8, 32, 352, 128},
      {131072, 2, 1000, 10, 1000, 2, 104, 12, 72},
      {65536, 1, 24, 100, 3, 1, 24, 100, 8},
      {1048576, 1, 8, 1, 8, 1, 8, 4, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "L2 " << c.l2 << ", " << c.cores << " cores, M " << c.M
                                      << " N " << c.N << " K " << c.K << ", " << c.threads);
    const GemmCpuShape cpu = {c.l2, c.cores, c.cores};
    int tile_m = 0, tile_n = -7, tile_k = 0;
    sse2::conv_choose_tiles_granular(cpu, 8, c.M, c.N, c.K, &tile_m, &tile_n, &tile_k, c.threads);
    EXPECT_EQ(tile_m, c.tile_m);
    EXPECT_EQ(tile_n, c.tile_n);
    EXPECT_EQ(tile_k, c.tile_k);
    // N = 0 (the weights) leaves tile_n and gives the same tile_m, tile_k.
    int m0 = 0, n0 = -7, k0 = 0;
    sse2::conv_choose_tiles_granular(cpu, 8, c.M, 0, c.K, &m0, &n0, &k0, c.threads);
    EXPECT_EQ(m0, tile_m);
    EXPECT_EQ(k0, tile_k);
    EXPECT_EQ(n0, -7);
  }
}

// U = G g G^T of M × K kernels, found at its place in the blocked layout
// (for 4 threads blocks of 8 output channels: groups of 8, the last of 4
// and 1; for one thread one block: groups of 8, 8, 8, 4 and 1), within 4
// units in the last place of Σ |G| |g| |G|^T.
TEST_F(ConvolutionFmaWinogradTest, WeightTransformMatchesFloat64InItsLayout) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const int M = 29, K = 11;
  const std::vector<float> g = uniform_values(static_cast<size_t>(M) * K * 9, 11);
  Mat flat(static_cast<int>(g.size()), const_cast<float*>(g.data()), 4u);
  std::vector<float> input;
  for (const Kind& kind : kKinds) {
    input.push_back(static_cast<float>(kind.m));
    input.insert(input.end(), g.begin(), g.end());
  }
  const Expected want = run_numpy(R"PY(
while at < len(data):
    m = int(take(1)[0])
    for k in take(29 * 11 * 9).reshape(-1, 3, 3):
        emit(G[m] @ k @ G[m].T, np.abs(G[m]) @ np.abs(k) @ np.abs(G[m]).T)
)PY",
                                  input);
  size_t next = 0;
  for (const Kind& kind : kKinds) {
    for (int threads : {4, 1}) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", " << threads << " threads");
      int tile_m = 0, tile_n = 0, tile_k = 0;
      fma::conv_choose_tiles_fma(M, 0, K, &tile_m, &tile_n, &tile_k, threads);
      ASSERT_EQ(tile_m, threads == 1 ? 32 : 8);
      const int T = kind.T(), B = kind.batch();
      ASSERT_GE(want.value.size(), next + static_cast<size_t>(M) * K * B);
      Mat out;
      ASSERT_EQ(kind.weights(flat, out, K, M, threads), 0);
      ASSERT_EQ(out.dims, 4);
      EXPECT_EQ(out.w, tile_m * tile_k);
      EXPECT_EQ(out.h, B);
      EXPECT_EQ(out.d, (K + tile_k - 1) / tile_k);
      EXPECT_EQ(out.c, (M + tile_m - 1) / tile_m);
      for (int o = 0; o < M; o++)
        for (int c = 0; c < K; c++)
          for (int a = 0; a < T; a++)
            for (int b = 0; b < T; b++) {
              const int p = o / tile_m, q = c / tile_k, io = o % tile_m, ko = c % tile_k;
              const int bm = std::min(tile_m, M - p * tile_m),
                        bk = std::min(tile_k, K - q * tile_k);
              // The A row of position a + T b: the group of io (8-split) at
              // its first row times bk, then per channel the group's values.
              const auto [first, width] = group_of(io, bm, 8);
              const float* row = static_cast<const float*>(out.data) + p * out.cstep +
                                 static_cast<size_t>(q) * out.w * out.h +
                                 static_cast<size_t>(a + T * b) * out.w;
              const float got = row[first * bk + ko * width + io - first];
              const size_t at = next + (static_cast<size_t>(o) * K + c) * B + a * T + b;
              ASSERT_LE(std::fabs(got - want.value[at]), ulps_of(want.magnitude[at], 4))
                  << "output " << o << ", input " << c << ", row " << a << ", column " << b;
            }
      // The AVX level's transform rounds every product as this one does.
      Mat avx_out;
      ASSERT_EQ(kind.avx_weights(flat, avx_out, K, M, threads), 0);
      EXPECT_EQ(0, std::memcmp(avx_out.data, out.data, out.total() * sizeof(float)));
    }
    next += static_cast<size_t>(M) * K * kind.batch();
  }
  EXPECT_EQ(next, want.value.size());
}

// B^T d B of every tile and channel of a 9 × 9 padded input (at every kind
// a first tile wholly inside and last tiles reaching past both edges) at
// packings 8, 4 and 1 (channel groups 8; 8, 4; 8, 4, 2, 1), whole and for a
// block inside, from storage that ends at the input's last pixel.
TEST_F(ConvolutionFmaWinogradTest, InputTransformMatchesFloat64InItsLayout) {
  const int w = 9, h = 9;
  auto channels = [](int P) { return P == 8 ? 16 : P == 4 ? 12 : 15; };
  auto values_for = [&](int P) {
    return uniform_values(static_cast<size_t>(channels(P)) * w * h, 20 + P);
  };
  // One script for every kind and packing (each run starts python).
  std::vector<float> input;
  for (const Kind& kind : kKinds)
    for (int P : {8, 4, 1}) {
      const std::vector<float> values = values_for(P);
      input.insert(input.end(), {static_cast<float>(kind.m), static_cast<float>(w),
                                 static_cast<float>(h), static_cast<float>(channels(P))});
      input.insert(input.end(), values.begin(), values.end());
    }
  const Expected want = run_numpy(R"PY(
while at < len(data):
    m, w, h, K = (int(v) for v in take(4))
    x = take(K * h * w).reshape(K, h, w)
    T = m + 2
    tw, th = (w - 2 + m - 1) // m, (h - 2 + m - 1) // m
    padded = np.zeros((K, th * m + 2, tw * m + 2))
    padded[:, :h, :w] = x
    for t in range(tw * th):
        y0, x0 = t // tw * m, t % tw * m
        for c in range(K):
            d = padded[c, y0:y0 + T, x0:x0 + T]
            emit(BT[m] @ d @ BT[m].T, np.abs(BT[m]) @ np.abs(d) @ np.abs(BT[m]).T)
)PY",
                                  input);
  for (bool avx : avx_levels_here()) {
    SCOPED_TRACE(avx ? "avx" : "fma");
    size_t next = 0;
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const InputFn input_tiles = avx ? kind.avx_input : kind.input;
      const int T = kind.T(), B = kind.batch();
      const int tiles_w = (w - 2 + kind.m - 1) / kind.m, tiles_h = (h - 2 + kind.m - 1) / kind.m;
      const int N = tiles_w * tiles_h;
      for (int P : {8, 4, 1}) {
        SCOPED_TRACE("packing " + std::to_string(P));
        const int K = channels(P);
        ASSERT_GE(want.value.size(), next + static_cast<size_t>(N) * K * B);
        TightBlob blob = tight_blob(w, h, K, P, values_for(P));
        const int k_inner = P == 1 ? 3 : P;
        struct Block {
          int j, bn, k, bk;
        };
        for (const Block& blk : {Block{0, N, 0, K}, Block{1, N - 1, k_inner, K - k_inner}}) {
          SCOPED_TRACE(::testing::Message()
                       << "tiles from " << blk.j << ", channels from " << blk.k);
          std::vector<float> scratch(static_cast<size_t>(B) * blk.bn * blk.bk, -999.f);
          Mat scratch_mat(static_cast<int>(scratch.size()), scratch.data(), 4u);
          input_tiles(blob.mat, scratch_mat, blk.j, blk.bn, blk.k, blk.bk);
          for (int jo = 0; jo < blk.bn; jo++)
            for (int r = 0; r < blk.bk; r++)
              for (int a = 0; a < T; a++)
                for (int b = 0; b < T; b++) {
                  const float got = scratch[grouped_at(r, blk.bk, B, blk.bn, a + T * b, jo)];
                  const size_t at =
                      next + (static_cast<size_t>(blk.j + jo) * K + blk.k + r) * B + a * T + b;
                  ASSERT_LE(std::fabs(got - want.value[at]), ulps_of(want.magnitude[at], 4))
                      << "tile " << blk.j + jo << ", channel " << blk.k + r << ", row " << a
                      << ", column " << b;
                }
        }
        next += static_cast<size_t>(N) * K * B;
      }
    }
    EXPECT_EQ(next, want.value.size());
  }
}

// A^T m A + bias of every tile and output channel into a 7 × 7 output
// (at every kind a first tile whole and last tiles cut at both edges) at
// packings 8, 4 and 1 (row groups 8; 8, 4; 8, 4, 2, 1): each pixel written
// once, within 4 units in the last place of Σ |A^T| |m| |A| + |bias|.
TEST_F(ConvolutionFmaWinogradTest, OutputTransformMatchesFloat64AndCrops) {
  const int outw = 7, outh = 7;
  auto rows = [](int P) { return P == 8 ? 16 : P == 4 ? 12 : 15; };
  auto tiles = [&](const Kind& kind) {
    return ((outw + kind.m - 1) / kind.m) * ((outh + kind.m - 1) / kind.m);
  };
  // products[o][t][a][b], then the bias, for every kind and packing.
  auto products_for = [&](const Kind& kind, int P) {
    return uniform_values(static_cast<size_t>(rows(P)) * tiles(kind) * kind.batch(), 40 + P);
  };
  auto bias_for = [&](int P) { return uniform_values(rows(P), 50 + P); };
  std::vector<float> input;
  for (const Kind& kind : kKinds)
    for (int P : {8, 4, 1}) {
      const std::vector<float> products = products_for(kind, P), bias = bias_for(P);
      input.insert(input.end(), {static_cast<float>(kind.m), static_cast<float>(outw),
                                 static_cast<float>(outh), static_cast<float>(rows(P))});
      input.insert(input.end(), products.begin(), products.end());
      input.insert(input.end(), bias.begin(), bias.end());
    }
  const Expected want = run_numpy(R"PY(
while at < len(data):
    m, w, h, M = (int(v) for v in take(4))
    T = m + 2
    tw, th = (w + m - 1) // m, (h + m - 1) // m
    p = take(M * tw * th * T * T).reshape(M, tw * th, T, T)
    b = take(M)
    y = np.zeros((M, th * m, tw * m))
    mag = np.zeros_like(y)
    for o in range(M):
        for t in range(tw * th):
            y0, x0 = t // tw * m, t % tw * m
            y[o, y0:y0 + m, x0:x0 + m] = AT[m] @ p[o, t] @ AT[m].T + b[o]
            mag[o, y0:y0 + m, x0:x0 + m] = (np.abs(AT[m]) @ np.abs(p[o, t]) @ np.abs(AT[m]).T
                                            + abs(b[o]))
    emit(y[:, :h, :w], mag[:, :h, :w])
)PY",
                                  input);
  for (bool avx : avx_levels_here()) {
    SCOPED_TRACE(avx ? "avx" : "fma");
    size_t next = 0;
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const OutputFn output_tiles = avx ? kind.avx_output : kind.output;
      const int T = kind.T(), B = kind.batch(), N = tiles(kind);
      for (int P : {8, 4, 1}) {
        SCOPED_TRACE("packing " + std::to_string(P));
        const int M = rows(P);
        ASSERT_GE(want.value.size(), next + static_cast<size_t>(M) * outw * outh);
        const std::vector<float> products = products_for(kind, P), bias = bias_for(P);
        std::vector<float> tile(static_cast<size_t>(M) * N * B);
        for (int o = 0; o < M; o++)
          for (int t = 0; t < N; t++)
            for (int a = 0; a < T; a++)
              for (int b = 0; b < T; b++)
                tile[grouped_at(o, M, B, N, a + T * b, t)] =
                    products[((static_cast<size_t>(o) * N + t) * T + a) * T + b];
        Mat top;
        top.create(outw, outh, M / P, 4u * P, P, nullptr);
        std::fill_n(static_cast<float*>(top.data), top.total() * P, std::nanf(""));
        Mat bias_mat(M, const_cast<float*>(bias.data()), 4u);
        output_tiles(tile.data(), top, bias_mat, 0, M, 0, N);
        for (int o = 0; o < M; o++)
          for (int i = 0; i < outw * outh; i++) {
            const size_t at = next + static_cast<size_t>(o) * outw * outh + i;
            ASSERT_LE(std::fabs(pixel(top, o, i) - want.value[at]), ulps_of(want.magnitude[at], 4))
                << "channel " << o << ", pixel " << i;
          }
        // Without bias data the plain sums come out.
        Mat no_bias;
        output_tiles(tile.data(), top, no_bias, 0, M, 0, N);
        for (int o = 0; o < M; o++) {
          const size_t at = next + static_cast<size_t>(o) * outw * outh;
          EXPECT_LE(std::fabs(pixel(top, o, 0) - (want.value[at] - bias[o])),
                    ulps_of(want.magnitude[at], 4));
        }
        next += static_cast<size_t>(M) * outw * outh;
      }
    }
    EXPECT_EQ(next, want.value.size());
  }
}

// The FMA tile GEMM over the channel blocks of `bk` (the first overwrites, the
// next add) of A (batch × bm × K, row-major) and B (batch × K × bn), with A
// in the weight layout and B packed from the input-transform layout; the
// products in the top-tile layout (grouped_at), NaN where never written.
// The packing and tile GEMM of one level.
struct GemmLevel {
  const char* name;
  void (*pack)(const Mat&, Mat&, int, int, int);
  void (*gemm)(const Mat&, const Mat&, float*, int, int, int, int, int);
  bool fused;  // one rounding per multiply-add
  int (*runs)();
};
const GemmLevel kGemmLevels[] = {
    {"fma", fma::conv_pack_tile_fma, fma::conv_winograd_tile_gemm_fma, true, cpu_has_fma},
    {"avx", avx::conv_pack_tile_fma, avx::winograd_tile_gemm_avx, false, cpu_has_avx},
};

std::vector<float> run_tile_gemm(const GemmLevel& level,
                                 int batch,
                                 int bm,
                                 int bn,
                                 int bk,
                                 int K,
                                 const std::vector<float>& ra,
                                 const std::vector<float>& rb) {
  std::vector<float> out(static_cast<size_t>(batch) * bm * bn, std::nanf(""));
  for (int k = 0; k < K; k += bk) {
    // A plane: row m, the row group (io, g) of the 8-split at io·bk, per
    // channel g values.
    std::vector<float> a(static_cast<size_t>(batch) * bm * bk);
    for (int m = 0; m < batch; m++)
      for (int o = 0; o < bm; o++)
        for (int c = 0; c < bk; c++) {
          const auto [first, width] = group_of(o, bm, 8);
          a[static_cast<size_t>(m) * bm * bk + first * bk + c * width + o - first] =
              ra[(static_cast<size_t>(m) * bm + o) * K + k + c];
        }
    // The input-transform layout of the same values, then packed.
    std::vector<float> scratch(static_cast<size_t>(batch) * bn * bk);
    for (int m = 0; m < batch; m++)
      for (int c = 0; c < bk; c++)
        for (int t = 0; t < bn; t++)
          scratch[grouped_at(c, bk, batch, bn, m, t)] =
              rb[(static_cast<size_t>(m) * K + k + c) * bn + t];
    std::vector<float> packed(static_cast<size_t>(batch) * bn * bk, std::nanf(""));
    Mat scratch_mat(static_cast<int>(scratch.size()), scratch.data(), 4u);
    Mat a_mat(bm * bk, a.data(), 4u);
    a_mat.dims = 2;
    a_mat.h = batch;
    Mat b_mat(bn * bk, packed.data(), 4u);
    b_mat.dims = 2;
    b_mat.h = batch;
    level.pack(scratch_mat, b_mat, batch, bn, bk);
    level.gemm(a_mat, b_mat, out.data(), batch, bm, bn, k, bk);
  }
  return out;
}

// The GEMM of Σ_c A[m][o][c] B[m][c][t] over two channel blocks (the first
// overwrites, the second adds), with B packed from the input-transform
// layout, for output blocks of 8, 4, 2, 1, 23 and 43 rows (up to five full
// groups of 8, several taken together) and 1 to 9, 12 and 31 tiles; within 4
// units in the last place of Σ |A| |B|.
TEST_F(ConvolutionFmaWinogradTest, TileGemmMatchesBatchedMatmul) {
  const int batch = 16, bk = 5, K = 2 * bk;
  std::vector<int> tile_counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 31};
  std::vector<float> input;
  struct Run {
    int bm, bn;
    std::vector<float> a, b;
  };
  std::vector<Run> runs;
  uint32_t seed = 60;
  for (int bm : {8, 4, 2, 1, 23, 43})
    for (int bn : tile_counts) {
      Run r{bm, bn, uniform_values(static_cast<size_t>(batch) * bm * K, seed++),
            uniform_values(static_cast<size_t>(batch) * K * bn, seed++)};
      input.push_back(bm);
      input.push_back(bn);
      input.insert(input.end(), r.a.begin(), r.a.end());
      input.insert(input.end(), r.b.begin(), r.b.end());
      runs.push_back(std::move(r));
    }
  const Expected want = run_numpy(R"PY(
while at < len(data):
    bm, bn = (int(v) for v in take(2))
    a = take(16 * bm * 10).reshape(16, bm, 10)
    b = take(16 * 10 * bn).reshape(16, 10, bn)
    emit(np.matmul(a, b), np.matmul(np.abs(a), np.abs(b)))
)PY",
                                  input);
  for (const GemmLevel& level : kGemmLevels) {
    if (!level.runs())
      continue;
    size_t next = 0;
    for (const Run& r : runs) {
      SCOPED_TRACE(::testing::Message()
                   << level.name << ", " << r.bm << " rows, " << r.bn << " tiles");
      const std::vector<float> out = run_tile_gemm(level, batch, r.bm, r.bn, bk, K, r.a, r.b);
      for (int m = 0; m < batch; m++)
        for (int o = 0; o < r.bm; o++)
          for (int t = 0; t < r.bn; t++) {
            const size_t at = next + (static_cast<size_t>(m) * r.bm + o) * r.bn + t;
            const float got = out[grouped_at(o, r.bm, batch, r.bn, m, t)];
            ASSERT_LE(std::fabs(got - want.value[at]), ulps_of(want.magnitude[at], 4))
                << "position " << m << ", row " << o << ", tile " << t;
          }
      next += static_cast<size_t>(batch) * r.bm * r.bn;
    }
    EXPECT_EQ(next, want.value.size());
  }
}

// Weights past what the GEMM counts as cached (4 positions of 40 rows × 416
// channels: two pairs of groups and one alone) stream a pair at a time on
// the first tile group and go several groups at once on the next (12, then
// 1 or 8 tiles), and 8, 4, 2 or 1 tiles stream alone: every product is the
// chain of multiply-adds over the channels in order, bit for bit, across two
// channel blocks (fused at FMA, the product rounded first at AVX).
TEST_F(ConvolutionFmaWinogradTest, TileGemmOfStreamedWeightsSumsInChannelOrder) {
  const int batch = 4, bm = 40, bk = 416, K = 2 * bk;
  for (const GemmLevel& level : kGemmLevels)
    for (int bn : {13, 20, 8, 4, 3, 1}) {
      if (!level.runs())
        continue;
      SCOPED_TRACE(::testing::Message() << level.name << ", " << bn << " tiles");
      const std::vector<float> a = uniform_values(static_cast<size_t>(batch) * bm * K, 90 + bn);
      const std::vector<float> b = uniform_values(static_cast<size_t>(batch) * K * bn, 91 + bn);
      const std::vector<float> out = run_tile_gemm(level, batch, bm, bn, bk, K, a, b);
      for (int m = 0; m < batch; m++)
        for (int o = 0; o < bm; o++)
          for (int t = 0; t < bn; t++) {
            float want = 0.f;
            for (int c = 0; c < K; c++) {
              const float x = a[(static_cast<size_t>(m) * bm + o) * K + c];
              const float y = b[(static_cast<size_t>(m) * K + c) * bn + t];
              if (level.fused) {
                want = std::fma(x, y, want);
              } else {
                const volatile float product = x * y;
                want = want + product;
              }
            }
            ASSERT_EQ(out[grouped_at(o, bm, batch, bn, m, t)], want)
                << "position " << m << ", row " << o << ", tile " << t;
          }
    }
}

// Weights whose transformed form outgrows sixteen times the L2 cache
// (M = K = 488 on a 2 MB-L2 core: 34 MB at F(4,3), 61 MB at F(6,3)) are
// transformed once like every other layer's, into the blocked 4-D layout of
// one row per position: the last kernel's values where a one-kernel layer
// puts them, bit for bit.
TEST_F(ConvolutionFmaWinogradTest, WeightsPastSixteenL2sAreTransformedOnce) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const int64_t l2 = gemm_cpu_shape().l2_cache_size;
  int MK = 8;
  while (4LL * 36 * MK * MK <= 16 * l2)
    MK += 8;
  const std::vector<float> g = uniform_values(static_cast<size_t>(MK) * MK * 9, 17);
  Mat flat(static_cast<int>(g.size()), const_cast<float*>(g.data()), 4u);
  Mat last(9, const_cast<float*>(g.data()) + g.size() - 9, 4u);
  for (const Kind& kind : {kKinds[1], kKinds[2]}) {
    SCOPED_TRACE(kind.name);
    const int B = kind.batch();
    int tile_m = 0, tile_n = 0, tile_k = 0;
    fma::conv_choose_tiles_fma(MK, 0, MK, &tile_m, &tile_n, &tile_k, 1);
    Mat out, one;
    ASSERT_EQ(kind.weights(flat, out, MK, MK, 1), 0);
    ASSERT_EQ(kind.weights(last, one, 1, 1, 1), 0);
    ASSERT_EQ(out.dims, 4);
    ASSERT_EQ(out.w, tile_m * tile_k);
    ASSERT_EQ(out.h, B);
    ASSERT_EQ(out.d, (MK + tile_k - 1) / tile_k);
    ASSERT_EQ(out.c, (MK + tile_m - 1) / tile_m);
    ASSERT_EQ(one.h, B);
    const int o = MK - 1, c = MK - 1;
    const int p = o / tile_m, q = c / tile_k, io = o % tile_m, ko = c % tile_k;
    const int bm = std::min(tile_m, MK - p * tile_m), bk = std::min(tile_k, MK - q * tile_k);
    const auto [first, width] = group_of(io, bm, 8);
    for (int m = 0; m < B; m++) {
      const float* row = static_cast<const float*>(out.data) + p * out.cstep +
                         static_cast<size_t>(q) * out.w * out.h + static_cast<size_t>(m) * out.w;
      EXPECT_EQ(row[first * bk + ko * width + io - first],
                static_cast<const float*>(one.data)[static_cast<size_t>(m) * one.w])
          << "position " << m;
    }
  }
}

// A forward's temporary blobs, in order: the packed input (tile blocks ×
// channel blocks of tile_n · tile_k × batch floats), the input scratch of
// tile_n · tile_k · batch floats, one blob shared by the blocks where more
// than one thread would have fewer (tile block, channel block) pairs than
// threads, else one slice per thread, and the top tile of tile_n · tile_m ·
// batch floats a slice per thread; nothing else. One pair (9 x 9) at 1 and 4
// threads, two pairs (one tile more than a tile block holds) at 2 and 3.
TEST_F(ConvolutionFmaWinogradTest, ForwardScratchIsSharedWhenPairsAreFewerThanThreads) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const int M = 16, K = 16;
  const Kind& kind = kKinds[0];
  const int B = kind.batch();
  // The widest tile block for these channels at 2 threads: one tile more
  // makes two blocks.
  int tile_m = 0, tile_n = 0, tile_k = 0;
  fma::conv_choose_tiles_fma(M, 1 << 28, K, &tile_m, &tile_n, &tile_k, 2);
  int side = 1;
  while (((side + 1) / 2) * ((side + 1) / 2) <= tile_n)
    side++;
  struct Case {
    int out_side, threads;
    bool shared;
  };
  const Case kCases[] = {{9, 1, false}, {9, 4, true}, {side, 2, false}, {side, 3, true}};
  const std::vector<float> g = uniform_values(static_cast<size_t>(M) * K * 9, 21);
  Mat flat(static_cast<int>(g.size()), const_cast<float*>(g.data()), 4u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.out_side << " x " << c.out_side << ", " << c.threads << " threads");
    Mat weights;
    ASSERT_EQ(kind.weights(flat, weights, K, M, c.threads), 0);
    Mat padded;
    padded.create(c.out_side + 2, c.out_side + 2, K / 8, 32u, 8, nullptr);
    std::fill_n(static_cast<float*>(padded.data), padded.total() * 8, 0.25f);
    Mat top;
    top.create(c.out_side, c.out_side, M / 8, 32u, 8, nullptr);
    test::SizeRecordingAllocator used;
    NetOptions opt;
    opt.temp_alloc = &used;
    ASSERT_EQ(kind.forward(padded, top, weights, Mat(), c.threads, opt), 0);

    const int tiles = ((c.out_side + 1) / 2) * ((c.out_side + 1) / 2);
    fma::conv_choose_tiles_fma(M, tiles, K, &tile_m, &tile_n, &tile_k, c.threads);
    const int blocks_n = (tiles + tile_n - 1) / tile_n, blocks_k = (K + tile_k - 1) / tile_k;
    EXPECT_EQ(blocks_n * blocks_k < c.threads && c.threads > 1, c.shared);
    EXPECT_EQ(used.sizes, test::winograd_forward_storage(tile_m, tile_n, tile_k, B, tiles, K,
                                                         c.threads, c.shared, 4u));
  }
}

// The weight transforms' scratch, on the heap before the weights: one
// channel of tile_m × tile_k × batch floats per thread of the count given,
// at every level here and for every kind.
TEST_F(ConvolutionFmaWinogradTest, WeightScratchHasAChannelPerThread) {
  const int M = 24, K = 40;
  const std::vector<float> g = uniform_values(static_cast<size_t>(M) * K * 9, 22);
  Mat flat(static_cast<int>(g.size()), const_cast<float*>(g.data()), 4u);
  for (const Kind& kind : kKinds) {
    for (bool avx : avx_levels_here()) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message()
                     << kind.name << (avx ? " AVX, " : " FMA, ") << threads << " threads");
        int tile_m = 0, tile_n = 0, tile_k = 0;
        fma::conv_choose_tiles_fma(M, 0, K, &tile_m, &tile_n, &tile_k, threads);
        const int B = kind.batch();
        Mat weights;
        int code = -1;
        const std::vector<size_t> made = test::heap_storage_sizes(
            [&] { code = (avx ? kind.avx_weights : kind.weights)(flat, weights, K, M, threads); });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(made, test::winograd_weight_storage(tile_m, tile_k, B, K, M, threads, 4u));
      }
    }
  }
}

struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(NetOptions());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<sse2::ConvolutionPacked8, LayerDeleter>;

// A 3x3 stride-1 layer of M outputs from K inputs with one Winograd kind
// enabled (`variant` 1, 2, 3: F(2,3), F(4,3), F(6,3)), pads 1, bias, of the
// FMA class or (`avx`) the AVX class.
LayerPtr winograd_layer(int K, int M, int variant, int threads, bool avx = false) {
  LayerPtr layer(avx ? static_cast<sse2::ConvolutionPacked8*>(new avx::Convolution_avx())
                     : new fma::Convolution_fma());
  ParamDict pd;
  pd.set_int(0, M);
  pd.set_int(1, 3);
  pd.set_int(4, 1);
  pd.set_int(5, 1);
  pd.set_int(6, M * K * 9);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights[2];
  weights[0].create(M * K * 9, 4u, nullptr);
  weights[1].create(M, 4u, nullptr);
  const std::vector<float> w = uniform_values(static_cast<size_t>(M) * K * 9, 70);
  const std::vector<float> b = uniform_values(M, 71);
  std::memcpy(weights[0].data, w.data(), w.size() * sizeof(float));
  std::memcpy(weights[1].data, b.data(), b.size() * sizeof(float));
  MatArrayModelBin mb(weights);
  EXPECT_EQ(layer->load_model(mb), 0);
  NetOptions opt;
  opt.num_threads = threads;
  opt.winograd_variant_1 = variant == 1;
  opt.winograd_variant_2 = variant == 2;
  opt.winograd_variant_3 = variant == 3;
  EXPECT_EQ(layer->create_pipeline(opt), 0);
  EXPECT_EQ(layer->prepared_path(), sse2::Convolution_sse2::Path::kWinograd);
  return layer;
}

Mat winograd_input(int K, int w, int h) {
  const std::vector<float> x = uniform_values(static_cast<size_t>(K) * w * h, 72);
  Mat blob = test::make_blob(3, w, h, 1, K, x.data());
  return blob;
}

// Weights prepared with 0 (the default count), 1 and 4 threads and forwards
// with 1 and 4 give the same output bit for bit: every forward blocks with
// the count the weights were blocked for.
TEST_F(ConvolutionFmaWinogradTest, ThreadCountsGiveTheSameOutput) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const int K = 40, M = 64;
  const Mat bottom = winograd_input(K, 29, 7);
  for (int variant : {1, 2, 3}) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    std::vector<float> first;
    for (int load : {0, 1, 4}) {
      LayerPtr layer = winograd_layer(K, M, variant, load);
      for (int run : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "load " << load << ", forward " << run);
        NetOptions opt;
        opt.num_threads = run;
        Mat top;
        ASSERT_EQ(layer->forward(bottom, top, opt), 0);
        const std::vector<float> got = test::blob_values(top);
        if (first.empty())
          first = got;
        else
          ASSERT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float)));
      }
    }
  }
}

class WinogradFailingAllocator : public Allocator {
 public:
  explicit WinogradFailingAllocator(int allowed) : allowed_(allowed) {}
  void* allocate(size_t size) override {
    made_++;
    if (allowed_-- <= 0)
      return nullptr;
    return aligned_heap_allocate(size);
  }
  void deallocate(void* pointer) override { aligned_heap_free(pointer); }
  int made() const { return made_; }

 private:
  int allowed_;
  int made_ = 0;
};

// Scratch that cannot be had (the packed input, the input scratch, the top
// tile in turn: the routine's three temporary blobs, the layer's last three)
// gives -100 from the routine and the layer, and nothing is written through
// the empty blobs.
TEST_F(ConvolutionFmaWinogradTest, ScratchThatCannotBeHadGivesMinus100) {
  const int K = 16, M = 16;
  const Mat bottom = winograd_input(K, 9, 9);
  for (bool avx : avx_levels_here()) {
    for (int variant : {1, 2, 3}) {
      SCOPED_TRACE(std::string(avx ? "avx" : "fma") + ", variant " + std::to_string(variant));
      const Kind& kind = kKinds[variant - 1];
      const ForwardFn forward = avx ? kind.avx_forward : kind.forward;
      LayerPtr layer = winograd_layer(K, M, variant, 1, avx);
      NetOptions opt;
      opt.num_threads = 1;
      WinogradFailingAllocator counter(1 << 30);
      opt.temp_alloc = &counter;
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      ASSERT_GE(counter.made(), 3);
      const Mat* weights = variant == 1   ? &layer->winograd_f23_weights
                           : variant == 2 ? &layer->winograd_f43_weights
                                          : &layer->winograd_f63_weights;
      Mat padded;
      padded.create(11, 11, K / 8, 32u, 8, nullptr);
      std::fill_n(static_cast<float*>(padded.data), padded.total() * 8, 0.5f);
      for (int allowed : {0, 1, 2}) {
        SCOPED_TRACE("allocations allowed " + std::to_string(allowed));
        WinogradFailingAllocator pool(allowed);
        opt.temp_alloc = &pool;
        Mat direct_top;
        direct_top.create(9, 9, M / 8, 32u, 8, nullptr);
        EXPECT_EQ(forward(padded, direct_top, *weights, layer->bias_data, 1, opt), -100);
        WinogradFailingAllocator late(counter.made() - 3 + allowed);
        opt.temp_alloc = &late;
        EXPECT_EQ(layer->forward(bottom, top, opt), -100);
      }
    }
  }
}

// Each kind's forward, from padded inputs whose storage ends at their last
// pixel, at packings 8, 4 and 1, through the FMA routines and the AVX
// level's (winograd_fNN_forward_avx): the same values as from an ordinary
// blob, and the AVX level within rounding of them.
TEST_F(ConvolutionFmaWinogradTest, ForwardReadsNothingPastTheInputAndAvxCopiesAgree) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const int w = 11, h = 9, M = 12;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    for (int P : {8, 4, 1}) {
      SCOPED_TRACE("packing " + std::to_string(P));
      const int K = P == 8 ? 16 : P == 4 ? 12 : 13;
      const std::vector<float> values = uniform_values(static_cast<size_t>(K) * w * h, 80 + P);
      const std::vector<float> g = uniform_values(static_cast<size_t>(M) * K * 9, 90 + P);
      Mat flat(static_cast<int>(g.size()), const_cast<float*>(g.data()), 4u);
      Mat weights, avx_weights;
      ASSERT_EQ(kind.weights(flat, weights, K, M, 1), 0);
      ASSERT_EQ(kind.avx_weights(flat, avx_weights, K, M, 1), 0);
      TightBlob tight = tight_blob(w, h, K, P, values);
      const TightBlob loose_source = tight_blob(w, h, K, P, values);
      Mat loose;
      loose.create(w, h, K / P, 4u * P, P, nullptr);
      std::memcpy(loose.data, loose_source.mat.data,
                  ((K / P - 1) * loose.cstep * P + static_cast<size_t>(w) * h * P) * 4);
      NetOptions opt;
      Mat none;
      Mat top_tight, top_loose, top_avx;
      for (Mat* top : {&top_tight, &top_loose, &top_avx})
        top->create(w - 2, h - 2, M / 4, 16u, 4, nullptr);
      ASSERT_EQ(kind.forward(tight.mat, top_tight, weights, none, 1, opt), 0);
      ASSERT_EQ(kind.forward(loose, top_loose, weights, none, 1, opt), 0);
      ASSERT_EQ(kind.avx_forward(loose, top_avx, avx_weights, none, 1, opt), 0);
      const std::vector<float> a = test::blob_values(top_tight);
      const std::vector<float> b = test::blob_values(top_loose);
      const std::vector<float> c = test::blob_values(top_avx);
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
      double largest = 0, worst = 0;
      for (size_t i = 0; i < a.size(); i++) {
        largest = std::max(largest, std::fabs(static_cast<double>(a[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - c[i]));
      }
      EXPECT_LE(worst, 1e-4 * largest);
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
