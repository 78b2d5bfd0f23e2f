// The AVX-512 Convolution class: its wide-packing case table against the
// PyTorch oracle (oracles/convolution_wide.py, every level, packing off and
// on), the two weight layouts of its direct kernels element by element and
// the Winograd tile rule (ConvolutionAvx512LayoutTest: baseline code, run on
// every processor), and, on processors with AVX-512 (ConvolutionAvx512Test),
// the orders of its direct kernels, its Winograd transforms and drivers,
// the path and packings it prepares, its dilation phases and the tile rules
// its int8 algorithms ask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_x86_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/activation_steps_check.h"
#include "tests/nn_runtime/int8_blob_util.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/nn_runtime/weight_layout_util.h"

namespace mirava {
namespace vexa {
namespace {

TEST(ConvolutionLayerTest, WidePackingFixture) {
  test::run_layer_fixture("convolution_wide");
}

using test::floats_of;
using test::numbered_weights;
constexpr float (*W)(int, int, int) = test::numbered_weight;

TEST(ConvolutionAvx512LayoutTest, BlockedWeightLayout) {
  struct Case {
    const char* name;
    int Cout, Cin, kw, kh;
    int w, h, c;
    int channel;
    std::vector<float> want;  // the first floats of `channel`
  };
  std::vector<float> sixteen;  // 16 → 16, 1x1: float 16·i + o is W(o, i)
  for (int i = 0; i < 16; i++)
    for (int o = 0; o < 16; o++)
      sixteen.push_back(W(o, i, 0));
  std::vector<float> nine_to_eight;  // 9 outputs from 1 input, 3x3: block of 8
  for (int k = 0; k < 9; k++)
    for (int o = 0; o < 8; o++)
      nine_to_eight.push_back(W(o, 0, k));
  const Case cases[] = {
      {"31 from 7, 1x1: outputs 28-29",
       31,
       7,
       1,
       1,
       64,
       3,
       5,
       3,
       {W(28, 0, 0), W(28, 1, 0), W(28, 2, 0), W(28, 3, 0), W(29, 0, 0), W(29, 1, 0), W(29, 2, 0),
        W(29, 3, 0), W(28, 4, 0), W(29, 4, 0), W(28, 5, 0), W(29, 5, 0), W(28, 6, 0), W(29, 6, 0)}},
      {"31 from 7, 1x1: output 30",
       31,
       7,
       1,
       1,
       64,
       3,
       5,
       4,
       {W(30, 0, 0), W(30, 1, 0), W(30, 2, 0), W(30, 3, 0), W(30, 4, 0), W(30, 5, 0), W(30, 6, 0)}},
      {"3 from 3, 1x2: outputs 0-1",
       3,
       3,
       2,
       1,
       8,
       2,
       2,
       0,
       {W(0, 0, 0), W(1, 0, 0), W(0, 1, 0), W(1, 1, 0), W(0, 0, 1), W(1, 0, 1), W(0, 1, 1),
        W(1, 1, 1), W(0, 2, 0), W(1, 2, 0), W(0, 2, 1), W(1, 2, 1)}},
      {"3 from 3, 1x2: output 2",
       3,
       3,
       2,
       1,
       8,
       2,
       2,
       1,
       {W(2, 0, 0), W(2, 1, 0), W(2, 0, 1), W(2, 1, 1), W(2, 2, 0), W(2, 2, 1)}},
      {"2 from 4, 1x2",
       2,
       4,
       2,
       1,
       16,
       1,
       1,
       0,
       {W(0, 0, 0), W(0, 1, 0), W(0, 2, 0), W(0, 3, 0), W(1, 0, 0), W(1, 1, 0), W(1, 2, 0),
        W(1, 3, 0), W(0, 0, 1), W(0, 1, 1), W(0, 2, 1), W(0, 3, 1), W(1, 0, 1), W(1, 1, 1),
        W(1, 2, 1), W(1, 3, 1)}},
      {"16 from 16, 1x1", 16, 16, 1, 1, 256, 1, 1, 0, sixteen},
      {"9 from 1, 3x3: outputs 0-7", 9, 1, 3, 3, 72, 1, 2, 0, nine_to_eight},
      {"9 from 1, 3x3: output 8",
       9,
       1,
       3,
       3,
       72,
       1,
       2,
       1,
       {W(8, 0, 0), W(8, 0, 1), W(8, 0, 2), W(8, 0, 3), W(8, 0, 4), W(8, 0, 5), W(8, 0, 6),
        W(8, 0, 7), W(8, 0, 8)}},
      {"1 from 1, 1x3", 1, 1, 3, 1, 3, 1, 1, 0, {W(0, 0, 0), W(0, 0, 1), W(0, 0, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mat packed;
    avx512::conv_pack_weights_fp32_avx512(numbered_weights(c.Cout, c.Cin, c.kw * c.kh), packed,
                                          c.Cin, c.Cout, c.kw, c.kh);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(packed.w, c.w);
    EXPECT_EQ(packed.h, c.h);
    EXPECT_EQ(packed.c, c.c);
    EXPECT_EQ(packed.elemsize, 4u);
    EXPECT_EQ(floats_of(packed, c.channel, c.want.size()), c.want);
  }
  // Special values come through bit for bit.
  Mat w;
  w.create(2, 4u);
  static_cast<float*>(w.data)[0] = -0.f;
  static_cast<float*>(w.data)[1] = std::numeric_limits<float>::infinity();
  Mat packed;
  avx512::conv_pack_weights_fp32_avx512(w, packed, 1, 2, 1, 1);
  EXPECT_TRUE(std::signbit(static_cast<const float*>(packed.data)[0]));
  EXPECT_EQ(static_cast<const float*>(packed.data)[1], std::numeric_limits<float>::infinity());
}

TEST(ConvolutionAvx512LayoutTest, PerPackingWeightLayout) {
  // 16 → 16 from packing 8 to 8, 3x3: float 8i + o of element (k, r) in
  // channel q is W(8q + o, 8r + i, k).
  Mat packed;
  avx512::transform_weights_per_packing(numbered_weights(16, 16, 9), packed, 16, 16, 3, 3, 8, 8);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(packed.elemsize, 256u);
  EXPECT_EQ(packed.packing, 64);
  EXPECT_EQ(packed.w, 9);
  EXPECT_EQ(packed.h, 2);
  EXPECT_EQ(packed.c, 2);
  for (int q = 0; q < 2; q++)
    for (int r = 0; r < 2; r++)
      for (int k = 0; k < 9; k++) {
        const float* e = static_cast<const float*>(packed.data) + packed.cstep * q * 64 +
                         (static_cast<size_t>(r) * 9 + k) * 64;
        for (int i = 0; i < 8; i++)
          for (int o = 0; o < 8; o++)
            ASSERT_EQ(e[i * 8 + o], W(8 * q + o, 8 * r + i, k)) << q << r << k << i << o;
      }
}

// The dedicated kernels bit for bit against a scalar rendering of their
// accumulation orders (one chain, two chains, the two reductions), on rows
// whose widths take every pixel block (15 = 8 + 4 + 2 + 1, 7, 1), an odd
// number of output groups, with and without bias; at Po 1 the channel tail
// past the plane holds the bias too.
TEST(ConvolutionAvx512Test, DedicatedKernelsExactOrder) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  using Kernel = void (*)(const Mat&, Mat&, const Mat&, const float*);
  enum Style { kOneChain, kTwoChains, kReduce };
  struct Case {
    const char* name;
    Kernel kernel;
    int Pi, Po, k, s, Cin, Cout;
    Style style;
  };
  const Case cases[] = {
      {"3x3 s1 16 to 1", avx512::conv_direct_3x3_s1_in16_out1_avx512, 16, 1, 3, 1, 32, 3, kReduce},
      {"3x3 s1 8 to 8", avx512::conv_direct_3x3_s1_in8_out8_avx512, 8, 8, 3, 1, 16, 24, kTwoChains},
      {"2x2 s1 8 to 8", avx512::conv_direct_2x2_s1_in8_out8_avx512, 8, 8, 2, 1, 16, 24, kOneChain},
      {"3x3 s1 1 to 8", avx512::conv_direct_3x3_s1_in1_out8_avx512, 1, 8, 3, 1, 3, 24, kOneChain},
      {"3x3 s2 1 to 8", avx512::conv_direct_3x3_s2_in1_out8_avx512, 1, 8, 3, 2, 3, 24, kOneChain},
      {"3x3 s1 8 to 1", avx512::conv_direct_3x3_s1_in8_out1_avx512, 8, 1, 3, 1, 16, 3, kReduce},
      {"3x3 s1 1 to 4", avx512::conv_direct_3x3_s1_in1_out4_avx512, 1, 4, 3, 1, 3, 12, kOneChain},
      {"3x3 s2 1 to 4", avx512::conv_direct_3x3_s2_in1_out4_avx512, 1, 4, 3, 2, 3, 12, kOneChain},
  };
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(seed >> 8) % 2001 - 1000) / 997.f;
  };
  for (const Case& c : cases) {
    for (int outw : {15, 7, 1}) {
      for (int extra : {0, 1}) {  // stride 2: padded width 2·outw + 1 or + 2
        if (extra && c.s == 1)
          continue;
        const bool with_bias = outw != 7;
        SCOPED_TRACE(testing::Message() << c.name << " outw " << outw << " extra " << extra);
        const int outh = 3;
        const int K = c.k * c.k;
        const int Win = (outw - 1) * c.s + c.k + extra;
        const int Hin = (outh - 1) * c.s + c.k + extra;
        Mat in;
        in.create(Win, Hin, c.Cin / c.Pi, 4u * c.Pi, c.Pi, nullptr);
        for (size_t e = 0; e < in.cstep * in.c * c.Pi; e++)
          static_cast<float*>(in.data)[e] = next();
        Mat weight_data;
        weight_data.create(c.Cout * c.Cin * K, 4u);
        float* wd = static_cast<float*>(weight_data.data);
        for (int e = 0; e < c.Cout * c.Cin * K; e++)
          wd[e] = next();
        std::vector<float> bias(c.Cout);
        for (float& b : bias)
          b = next();
        Mat packed;
        avx512::transform_weights_per_packing(weight_data, packed, c.Cin, c.Cout, c.k, c.k, c.Pi,
                                              c.Po);
        Mat top;
        top.create(outw, outh, c.Cout / c.Po, 4u * c.Po, c.Po, nullptr);
        c.kernel(in, top, packed, with_bias ? bias.data() : nullptr);

        auto input = [&](int ch, int x, int y) {
          return static_cast<const float*>(
              in.data)[in.cstep * (ch / c.Pi) * c.Pi + (static_cast<size_t>(y) * Win + x) * c.Pi +
                       ch % c.Pi];
        };
        auto weight = [&](int o, int i, int k) {
          return wd[(static_cast<size_t>(o) * c.Cin + i) * K + k];
        };
        for (int o = 0; o < c.Cout; o++) {
          const float* got =
              static_cast<const float*>(top.data) + top.cstep * (o / c.Po) * c.Po + o % c.Po;
          for (int y = 0; y < outh; y++) {
            for (int x = 0; x < outw; x++) {
              float acc = with_bias ? bias[o] : 0.f;
              for (int q = 0; q < c.Cin / c.Pi; q++) {
                auto v = [&](int l, int k) {
                  return input(q * c.Pi + l, x * c.s + k % c.k, y * c.s + k / c.k);
                };
                auto wt = [&](int l, int k) { return weight(o, q * c.Pi + l, k); };
                if (c.style == kOneChain) {
                  for (int k = 0; k < K; k++)
                    for (int l = 0; l < c.Pi; l++)
                      acc = std::fmaf(v(l, k), wt(l, k), acc);
                } else if (c.style == kTwoChains) {
                  float odd = 0.f;
                  for (int k = 0; k < K; k++)
                    for (int l = 0; l < c.Pi; l++) {
                      if (l % 2 == 0)
                        acc = std::fmaf(v(l, k), wt(l, k), acc);
                      else
                        odd = k == 0 && l == 1 ? v(l, k) * wt(l, k)
                                               : std::fmaf(v(l, k), wt(l, k), odd);
                    }
                  acc = odd + acc;
                } else {
                  float col[3][16];
                  for (int kx = 0; kx < 3; kx++)
                    for (int l = 0; l < c.Pi; l++) {
                      float t = v(l, kx) * wt(l, kx);
                      t = std::fmaf(v(l, 3 + kx), wt(l, 3 + kx), t);
                      col[kx][l] = std::fmaf(v(l, 6 + kx), wt(l, 6 + kx), t);
                    }
                  if (c.Pi == 16) {
                    float lane[16];
                    for (int l = 0; l < 16; l++)
                      lane[l] = (col[1][l] + col[0][l]) + col[2][l];
                    for (int l = 0; l < 8; l++)
                      lane[l] = lane[l] + lane[l + 8];
                    for (int l = 0; l < 4; l++)
                      lane[l] = lane[l] + lane[l + 4];
                    const float a = lane[0] + lane[2];
                    const float b = lane[1] + lane[3];
                    acc = (a + acc) + b;
                  } else {
                    float sum[3];
                    for (int kx = 0; kx < 3; kx++) {
                      const float* l = col[kx];
                      sum[kx] = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
                    }
                    acc = ((sum[0] + sum[2]) + acc) + sum[1];
                  }
                }
              }
              const float g = got[(static_cast<size_t>(y) * outw + x) * c.Po];
              ASSERT_EQ(std::memcmp(&g, &acc, sizeof g), 0)
                  << "output " << o << " at " << x << "," << y << ": " << g << " vs " << acc;
            }
          }
          if (c.Po == 1) {
            for (size_t e = static_cast<size_t>(outw) * outh; e < top.cstep; e++)
              ASSERT_EQ(got[e], with_bias ? bias[o] : 0.f) << "tail " << e;
          }
        }
      }
    }
  }
}

// The general kernel's blocks of 16, 8 and 4 outputs bit for bit against
// their order as described: per output four chains, chain 0 from the bias
// (or +0) and chains 1-3 from +0; for each input block (16s, then one each
// of 8, 4, 2, 1) and each kernel position in raster order, input lane l of
// the block adds its product into chain l mod 4 by a fused multiply-add;
// then ((a2 + a3) + a1) + a0. Input packings 1, 4, 8 and 16 (every input
// block size), output packings 16, 8, 4 and 1, a row of 7 (a tile of 4 and
// 3), stride and dilation above 1. The inputs hold a NaN, an infinity and
// large values; one output has -0 weights and a -0 bias over positive
// inputs, where every product is -0: a single chain would keep -0, the four
// give +0.
TEST(ConvolutionAvx512Test, GeneralKernelFourChainOrder) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  struct Case {
    const char* name;
    int Pi, Cin, Po, Cout, kw, kh, sw, sh, dw, dh;
    bool bias;
  } const cases[] = {
      {"31 at 1 to 28 at 4", 1, 31, 4, 28, 2, 3, 1, 2, 2, 1, true},
      {"20 at 4 to 24 at 8", 4, 20, 8, 24, 3, 2, 2, 1, 1, 2, true},
      {"24 at 8 to 16 at 16", 8, 24, 16, 16, 3, 3, 1, 1, 1, 1, false},
      {"32 at 16 to 20 at 4", 16, 32, 4, 20, 1, 2, 2, 1, 1, 1, true},
      {"3 at 1 to 28 at 1", 1, 3, 1, 28, 3, 3, 1, 1, 2, 2, true},
  };
  uint32_t seed = 777;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(seed >> 8) % 2001 - 1000) / 997.f;
  };
  const int outw = 7, outh = 2;
  const int kZeroOutput = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int K = c.kw * c.kh;
    const int Win = (outw - 1) * c.sw + c.dw * (c.kw - 1) + 1;
    const int Hin = (outh - 1) * c.sh + c.dh * (c.kh - 1) + 1;
    Mat in;
    in.create(Win, Hin, c.Cin / c.Pi, 4u * c.Pi, c.Pi, nullptr);
    float* iv = static_cast<float*>(in.data);
    const size_t floats = in.cstep * in.c * c.Pi;
    for (size_t e = 0; e < floats; e++)
      iv[e] = std::fabs(next()) + 0.125f;
    iv[floats / 3] = std::numeric_limits<float>::infinity();
    iv[floats / 2] = std::numeric_limits<float>::quiet_NaN();
    iv[floats / 5] = 3e37f;
    iv[floats / 7] = -2e38f;
    Mat weight_data;
    weight_data.create(c.Cout * c.Cin * K, 4u);
    float* wd = static_cast<float*>(weight_data.data);
    for (int o = 0; o < c.Cout; o++)
      for (int t = 0; t < c.Cin * K; t++)
        wd[o * c.Cin * K + t] = o == kZeroOutput ? -0.f : next();
    std::vector<float> bias(c.Cout);
    for (int o = 0; o < c.Cout; o++)
      bias[o] = o == kZeroOutput ? -0.f : next();
    Mat packed;
    avx512::conv_pack_weights_fp32_avx512(weight_data, packed, c.Cin, c.Cout, c.kw, c.kh);
    Mat top;
    top.create(outw, outh, c.Cout / c.Po, 4u * c.Po, c.Po, nullptr);
    avx512::conv_direct_blocked_avx512(in, top, packed, c.bias ? bias.data() : nullptr, c.kw, c.kh,
                                       c.dw, c.dh, c.sw, c.sh, 0, Mat());
    auto input = [&](int ch, int x, int y) {
      return iv[in.cstep * (ch / c.Pi) * c.Pi + (static_cast<size_t>(y) * Win + x) * c.Pi +
                ch % c.Pi];
    };
    for (int o = 0; o < c.Cout; o++) {
      for (int y = 0; y < outh; y++) {
        for (int x = 0; x < outw; x++) {
          float a[4] = {c.bias ? bias[o] : 0.f, 0.f, 0.f, 0.f};
          for (int i0 = 0; i0 < c.Cin;) {
            const int left = c.Cin - i0;
            const int IB = left >= 16 ? 16 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
            for (int k = 0; k < K; k++)
              for (int l = 0; l < IB; l++) {
                const float v =
                    input(i0 + l, x * c.sw + (k % c.kw) * c.dw, y * c.sh + (k / c.kw) * c.dh);
                const float w = wd[(static_cast<size_t>(o) * c.Cin + i0 + l) * K + k];
                a[l % 4] = std::fmaf(v, w, a[l % 4]);
              }
            i0 += IB;
          }
          const float want = ((a[2] + a[3]) + a[1]) + a[0];
          const float got = static_cast<const float*>(
              top.data)[top.cstep * (o / c.Po) * c.Po + (static_cast<size_t>(y) * outw + x) * c.Po +
                        o % c.Po];
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << "output " << o << " at " << x << "," << y;
            continue;
          }
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
              << "output " << o << " at " << x << "," << y << ": " << got << " vs " << want;
        }
      }
    }
  }
}

// The general direct kernel's fused activation, against its sums without
// one: output blocks of 16, 8 and 4 channels take their steps at the
// block's width (leaky ReLU as p0 × v where v < 0, else v; the reciprocal
// refined as r × (2 − d × r)), blocks of 2 and 1 apply_activation_scalar.
// With 31 outputs at packing 1 (blocks 0–15, 16–23, 24–27, 28–29, 30) and 24
// at packing 8; a NaN and an infinity among the inputs make NaN and
// infinite sums, which leaky ReLU keeps in every channel.
TEST(ConvolutionAvx512Test, GeneralKernelActivationSteps) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  struct Case {
    int Cout, Po;
  } const cases[] = {{31, 1}, {24, 8}};
  const int Cin = 3, k = 3, W = 9, H = 6;
  const int outw = W - k + 1, outh = H - k + 1;
  Mat in;
  in.create(W, H, Cin, 4u, 1, nullptr);
  for (int c = 0; c < Cin; c++)
    for (int i = 0; i < W * H; i++)
      static_cast<float*>(in.data)[in.cstep * c + i] = 12.f * std::sin(0.53f * (c * W * H + i));
  static_cast<float*>(in.data)[W + 2] = std::numeric_limits<float>::quiet_NaN();
  static_cast<float*>(in.data)[in.cstep + 3 * W + 6] = std::numeric_limits<float>::infinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Cout << " outputs at packing " << c.Po);
    Mat weight_data;
    weight_data.create(c.Cout * Cin * k * k, 4u);
    for (int i = 0; i < c.Cout * Cin * k * k; i++)
      static_cast<float*>(weight_data.data)[i] = std::cos(0.29f * i);
    std::vector<float> bias(c.Cout);
    for (int o = 0; o < c.Cout; o++)
      bias[o] = 0.75f * o - 10.f;
    Mat packed;
    avx512::conv_pack_weights_fp32_avx512(weight_data, packed, Cin, c.Cout, k, k);
    auto run = [&](const test::Activation& activation) {
      Mat top;
      top.create(outw, outh, c.Cout / c.Po, 4u * c.Po, c.Po, nullptr);
      avx512::conv_direct_blocked_avx512(in, top, packed, bias.data(), k, k, 1, 1, 1, 1,
                                         activation.type, test::activation_args(activation));
      return top;
    };
    test::expect_activation_steps(
        IsaLevel::kAvx512, VectorFunction::kConvolutionAvx512Activation,
        [](int channel) {
          return channel < 16 ? 16 : channel < 24 ? 8 : channel < 28 ? 4 : 0;
        },
        run);
    const std::vector<float> sums = test::blob_values(run({0, 0.f, 0.f}));
    const std::vector<float> leaky = test::blob_values(run(test::kStepActivations[0]));
    for (size_t i = 0; i < sums.size(); i++)
      EXPECT_EQ(std::isnan(leaky[i]), std::isnan(sums[i])) << "value " << i;
  }
}

// The cache-derived tile sizes on injected processors.
TEST(ConvolutionAvx512LayoutTest, WinogradTileSizes) {
  struct Case {
    int l2, M, N, K, threads, cores;
    int tile_m, tile_n, tile_k;
  } const cases[] = {
      {1048576, 256, 784, 128, 1, 4, 256, 392, 128},
      {1048576, 256, 784, 128, 4, 4, 64, 784, 128},
      {1048576, 512, 49, 512, 8, 8, 64, 52, 256},
      {1048576, 24, 9, 40, 2, 2, 16, 12, 48},
      {262144, 256, 784, 128, 1, 4, 128, 160, 128},
      {65536, 1000, 3000, 300, 4, 2, 32, 120, 80},
      {65536, 64, 100, 64, 1, 4, 64, 52, 64},
      {1048576, 2000, 100, 64, 1, 4, 288, 100, 64},
      {1048576, 2000, 100, 64, 2, 4, 256, 100, 64},
      {1048576, 2000, 100, 64, 3, 4, 224, 100, 64},
      {1048576, 2000, 100, 64, 4, 4, 256, 100, 64},
      {1048576, 2000, 100, 64, 8, 4, 128, 100, 64},
      // A thread count of 0 is the default one (here 4).
      {1048576, 256, 784, 128, 0, 4, 64, 784, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.l2 << " " << c.M << " " << c.N << " " << c.K << " "
                                    << c.threads << " " << c.cores);
    const avx512::WinogradCpu cpu = {c.l2, c.cores, 4};
    int tile_m = 0, tile_n = -7, tile_k = 0;
    avx512::winograd_tile_sizes_for(cpu, c.M, c.N, c.K, tile_m, tile_n, tile_k, c.threads);
    EXPECT_EQ(tile_m, c.tile_m);
    EXPECT_EQ(tile_n, c.tile_n);
    EXPECT_EQ(tile_k, c.tile_k);
    // N = 0 leaves TILE_N alone and gives the same TILE_M and TILE_K.
    int m0 = 0, n0 = -7, k0 = 0;
    avx512::winograd_tile_sizes_for(cpu, c.M, 0, c.K, m0, n0, k0, c.threads);
    EXPECT_EQ(n0, -7);
    EXPECT_EQ(m0, c.tile_m);
    EXPECT_EQ(k0, c.tile_k);
  }
}

// The kernel transforms of the three kinds on the all-ones and centre-only
// examples: each result is the outer product of a vector with itself
// (position T·p + q holds v[q]·v[p]); F(2,3) is exact.
TEST(ConvolutionAvx512Test, WinogradKernelTransforms) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const float ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const float centre[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  struct Case {
    int m;
    const float* kernel;
    std::vector<float> v;
  } const cases[] = {
      {2, ones, {1, 1.5f, 0.5f, 1}},
      {2, centre, {0, 0.5f, -0.5f, 0}},
      {4, ones, {1, -1.4714045f, -0.5285955f, 0.7357023f, 0.2642977f, 1}},
      {4, centre, {0, -0.47140452f, 0.47140452f, 0.23570226f, -0.23570226f, 0}},
      {6, ones, {1, -2.f / 3, -2.f / 9, 7.f / 90, 1.f / 30, 7.f / 180, 1.f / 60, 1}},
      {6, centre, {0, -2.f / 9, 2.f / 9, 1.f / 45, -1.f / 45, 1.f / 90, -1.f / 90, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "F(" << c.m << ",3) " << (c.kernel == ones ? "ones" : "centre"));
    const int T = c.m + 2;
    std::vector<float> got(T * T);
    avx512::winograd_transform_kernel(c.m, c.kernel, got.data());
    for (int p = 0; p < T; p++)
      for (int q = 0; q < T; q++) {
        const float want = c.v[q] * c.v[p];
        if (c.m == 2)
          EXPECT_EQ(got[T * p + q], want) << p << " " << q;
        else
          EXPECT_NEAR(got[T * p + q], want, 1e-6 * std::max(1.f, std::fabs(want))) << p << " " << q;
      }
  }
}

// The input transforms the Winograd drivers run, against V = Bᵀ·d·B in
// double on every tile and channel of one call: a 7 x 5 output (the last
// tile of a row and the last tile row reach past the bordered input and
// read zeros), a first tile in the middle of a row (tiles wrap through the
// row), the channel blocks 16, 8, 4, 2, 1 of 31 planes and packed inputs
// whose call starts at a later channel. Every other float of the scratch
// stays as it was.
TEST(ConvolutionAvx512Test, WinogradInputTransformsFillTheScratchLayout) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const double r2 = std::sqrt(2.0);
  const std::vector<double> bt23 = {1, 0, -1, 0, 0, 1, 1, 0, 0, -1, 1, 0, 0, -1, 0, 1};
  const std::vector<double> bt43 = {1, 0,      -2.5, 0,       1, 0, 0, -r2,     -2,   r2 / 2, 1, 0,
                                    0, r2,     -2,   -r2 / 2, 1, 0, 0, -r2 / 2, -0.5, r2,     1, 0,
                                    0, r2 / 2, -0.5, -r2,     1, 0, 0, 1,       0,    -2.5,   0, 1};
  const std::vector<double> bt63 = {
      1, 0,    -5.25, 0,    5.25,  0,    -1, 0, 0, 1,   1,    -4.25, -4.25, 1,     1, 0,
      0, -1,   1,     4.25, -4.25, -1,   1,  0, 0, 0.5, 0.25, -2.5,  -1.25, 2,     1, 0,
      0, -0.5, 0.25,  2.5,  -1.25, -2,   1,  0, 0, 2,   4,    -2.5,  -5,    0.5,   1, 0,
      0, -2,   4,     2.5,  -5,    -0.5, 1,  0, 0, -1,  0,    5.25,  0,     -5.25, 0, 1};
  struct Layout {
    int P, C, k, Klen;
  } const layouts[] = {{1, 31, 0, 31}, {16, 48, 16, 32}, {8, 24, 8, 16}, {4, 16, 4, 12}};
  const int outw = 7, outh = 5, w = outw + 2, h = outh + 2;
  for (int m : {2, 4, 6}) {
    const int T = m + 2, B = T * T;
    const std::vector<double>& bt = m == 2 ? bt23 : m == 4 ? bt43 : bt63;
    const int tile_columns = (outw + m - 1) / m;
    const int N = tile_columns * ((outh + m - 1) / m);
    const int j = 1, Nlen = N - 1;
    for (const Layout& l : layouts) {
      SCOPED_TRACE(testing::Message() << "F(" << m << ",3), packing " << l.P << ", channels " << l.k
                                      << " +" << l.Klen);
      Mat bordered;
      bordered.create(w, h, l.C / l.P, 4u * l.P, l.P, nullptr);
      auto at = [&](int ch, int y, int x) -> float& {
        return static_cast<float*>(
            bordered.data)[(ch / l.P) * bordered.cstep * l.P +
                           (static_cast<size_t>(y) * w + x) * l.P + ch % l.P];
      };
      for (int ch = 0; ch < l.C; ch++)
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++)
            at(ch, y, x) = 0.25f * ((ch * 7 + y * 3 + x * 5) % 11 - 5);
      const size_t used = static_cast<size_t>(B) * Nlen * l.Klen;
      Mat scratch;
      scratch.create(static_cast<int>(used + 16), 4u);
      float* got = static_cast<float*>(scratch.data);
      std::fill(got, got + used + 16, std::numeric_limits<float>::quiet_NaN());
      if (m == 2)
        avx512::winograd23_input_transform(bordered, scratch, j, Nlen, l.k, l.Klen);
      else if (m == 4)
        avx512::winograd43_input_transform(bordered, scratch, j, Nlen, l.k, l.Klen);
      else
        avx512::winograd63_input_transform(bordered, scratch, j, Nlen, l.k, l.Klen);
      std::vector<bool> checked(used + 16, false);
      for (int kk0 = 0; kk0 < l.Klen;) {
        const int left = l.Klen - kk0;
        const int S = left >= 16 ? 16 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
        for (int kk = kk0; kk < kk0 + S; kk++)
          for (int jj = 0; jj < Nlen; jj++) {
            const int n = j + jj;
            const int y0 = m * (n / tile_columns), x0 = m * (n % tile_columns);
            for (int p = 0; p < T; p++)
              for (int q = 0; q < T; q++) {
                double want = 0, scale = 0;
                for (int r = 0; r < T; r++)
                  for (int c = 0; c < T; c++) {
                    const int y = y0 + r, x = x0 + c;
                    const double d = y < h && x < w ? at(l.k + kk, y, x) : 0.0;
                    want += bt[q * T + r] * bt[p * T + c] * d;
                    scale += std::fabs(bt[q * T + r] * bt[p * T + c] * d);
                  }
                const size_t pos = static_cast<size_t>(kk0) * B * Nlen +
                                   (static_cast<size_t>(T * p + q) * Nlen + jj) * S + (kk - kk0);
                checked[pos] = true;
                if (m == 2)
                  ASSERT_EQ(got[pos], want)
                      << "channel " << kk << " tile " << n << " b " << T * p + q;
                else
                  ASSERT_NEAR(got[pos], want, 1e-5 * scale + 1e-6)
                      << "channel " << kk << " tile " << n << " b " << T * p + q;
              }
          }
        kk0 += S;
      }
      for (size_t i = 0; i < used + 16; i++)
        if (!checked[i]) {
          ASSERT_TRUE(std::isnan(got[i])) << "float " << i << " written";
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
using LayerPtr = std::unique_ptr<avx512::Convolution_avx512, LayerDeleter>;

LayerPtr make_layer(int C_in, int C_out, int kw, int kh, int stride, int dilation) {
  LayerPtr layer(new avx512::Convolution_avx512());
  ParamDict pd;
  pd.set_int(0, C_out);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, dilation);
  pd.set_int(3, stride);
  pd.set_int(5, 0);
  pd.set_int(6, C_out * C_in * kw * kh);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights;
  weights.create(C_out * C_in * kw * kh, 4u);
  for (int i = 0; i < C_out * C_in * kw * kh; i++)
    static_cast<float*>(weights.data)[i] = 0.5f;
  const Mat arrays[1] = {weights};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

// The path and packings each shape prepares with packing on (the shape
// rules of the level; the case table checks the values).
TEST(ConvolutionAvx512Test, PreparedPath) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  using Path = sse2::Convolution_sse2::Path;
  struct Case {
    const char* name;
    int C_in, C_out, kw, kh, stride, dilation;
    bool gemm, winograd;
    Path path;
    int in_pack, out_pack;
  } const cases[] = {
      {"1x1 always gemm", 48, 24, 1, 1, 1, 1, false, false, Path::kGemm, 16, 8},
      {"3x3 17 inputs, gemm on", 17, 4, 3, 3, 1, 1, true, false, Path::kGemm, 1, 4},
      {"3x3 8 to 8", 8, 8, 3, 3, 1, 1, true, true, Path::kPacked3x3, 8, 8},
      {"2x2 8 to 8", 8, 8, 2, 2, 1, 1, true, true, Path::kPacked3x3, 8, 8},
      {"2x2 8 to 8 stride 2", 8, 8, 2, 2, 2, 1, false, false, Path::kPackedGeneral, 8, 8},
      {"3x3 16 to 1", 16, 3, 3, 3, 1, 1, false, false, Path::kPacked3x3, 16, 1},
      {"3x3 8 to 1", 8, 5, 3, 3, 1, 1, false, false, Path::kPacked3x3, 8, 1},
      {"3x3 1 to 8 stride 2", 3, 24, 3, 3, 2, 1, false, false, Path::kPacked3x3, 1, 8},
      {"3x3 1 to 4 stride 1", 5, 12, 3, 3, 1, 1, false, false, Path::kPacked3x3, 1, 4},
      {"3x3 16 to 16", 16, 16, 3, 3, 1, 1, false, false, Path::kPackedGeneral, 16, 16},
      {"3x3 4 to 4", 4, 4, 3, 3, 1, 1, false, false, Path::kPackedGeneral, 4, 4},
      {"3x3 1 to 8 dilation 2", 3, 8, 3, 3, 1, 2, false, false, Path::kPackedGeneral, 1, 8},
      {"3x3 winograd", 16, 48, 3, 3, 1, 1, true, true, Path::kWinograd, 16, 16},
      {"3x3 winograd, 9 inputs", 9, 8, 3, 3, 1, 1, false, true, Path::kWinograd, 1, 8},
      // Few channels take the baseline's order: Winograd from 9 channels
      // on a side, else gemm or the direct kernels.
      {"3x3 5 to 5 general", 5, 5, 3, 3, 1, 1, true, true, Path::kPackedGeneral, 1, 1},
      {"3x3 10 to 10 winograd", 10, 10, 3, 3, 1, 1, true, true, Path::kWinograd, 1, 1},
      {"3x3 5 to 5 stride 2 general", 5, 5, 3, 3, 2, 1, true, true, Path::kPackedGeneral, 1, 1},
      {"1x1 5 to 5 still gemm", 5, 5, 1, 1, 1, 1, true, true, Path::kGemm, 1, 1},
      {"3x3 17 to 5 gemm", 17, 5, 3, 3, 1, 1, true, false, Path::kGemm, 1, 1},
      {"3x3 20 to 20 winograd", 20, 20, 3, 3, 1, 1, true, true, Path::kWinograd, 4, 4},
      {"3x3 20 to 20 gemm without winograd", 20, 20, 3, 3, 1, 1, true, false, Path::kGemm, 4, 4},
      {"7x7 3 to 64 stride 2 gemm", 3, 64, 7, 7, 2, 1, true, true, Path::kGemm, 1, 16},
      {"3x3 1 to 16 stride 2 general", 1, 16, 3, 3, 2, 1, false, false, Path::kPackedGeneral, 1,
       16},
      {"3x3 1 to 32 stride 1 winograd", 1, 32, 3, 3, 1, 1, true, true, Path::kWinograd, 1, 16},
      {"3x3 2 to 32 stride 1 winograd", 2, 32, 3, 3, 1, 1, true, true, Path::kWinograd, 1, 16},
      {"3x3 4 to 32 stride 2 gemm", 4, 32, 3, 3, 2, 1, true, true, Path::kGemm, 4, 16},
      {"3x3 3 to 24 stride 2 gemm (packing 8)", 3, 24, 3, 3, 2, 1, true, true, Path::kGemm, 1, 8},
      {"3x3 33 to 20 winograd", 33, 20, 3, 3, 1, 1, false, true, Path::kWinograd, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerPtr layer = make_layer(c.C_in, c.C_out, c.kw, c.kh, c.stride, c.dilation);
    NetOptions opt;
    opt.num_threads = 1;
    opt.packing_layout = true;
    opt.gemm_conv = c.gemm;
    opt.winograd_conv = c.winograd;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    EXPECT_EQ(layer->prepared_path(), c.path);
    EXPECT_EQ(layer->prepared_input_packing(), c.in_pack);
    EXPECT_EQ(layer->prepared_output_packing(), c.out_pack);
    EXPECT_TRUE(layer->weight_data.empty());
  }
}

// The Winograd weights are tiled for the load-time thread count: a forward
// with another count says so at every call and keeps the load-time tiles
// (same values); a load-time count of 0 (the default count) runs any
// current count quietly.
TEST(ConvolutionAvx512Test, WinogradKeepsTheLoadTimeThreadCount) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  Mat x;
  x.create(13, 7, 16, 4u);
  for (size_t i = 0; i < x.cstep * 16; i++)
    static_cast<float*>(x.data)[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
  for (int load_threads : {1, 0}) {
    SCOPED_TRACE(load_threads);
    // 64 outputs: the output tile size depends on the thread count.
    LayerPtr layer = make_layer(16, 64, 3, 3, 1, 1);
    NetOptions opt;
    opt.num_threads = load_threads;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    ASSERT_EQ(layer->prepared_path(), sse2::Convolution_sse2::Path::kWinograd);
    Mat expected;
    ASSERT_EQ(layer->forward(x, expected, opt), 0);
    NetOptions more = opt;
    more.num_threads = load_threads ? 3 : 1;
    test::LogCapture log;
    for (int call = 0; call < 2; call++) {
      Mat top;
      ASSERT_EQ(layer->forward(x, top, more), 0);
      EXPECT_EQ(test::blob_values(top), test::blob_values(expected));
    }
    EXPECT_EQ(log.lines().size(), load_threads ? 2u : 0u);
  }
}

// The dilation phases (packing off; 3x3, dilation 2, 10 channels, so that
// the inner dilation-1 layer runs Winograd with scratch of its own) on a
// 12 x 11 input: the first blocks from temp_alloc are the first phase's
// input (6 x 6) and output (4 x 4); with too few blocks for all of it, the
// forward fails with -100 wherever it ran short, the inner layer's failure
// included, and never succeeds with a phase left unwritten.
TEST(ConvolutionAvx512Test, DilationPhasesTakeTheirBuffersAndPassOnFailures) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const int C = 10;
  LayerPtr layer = make_layer(C, C, 3, 3, 1, 2);
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = false;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  ASSERT_EQ(layer->prepared_path(), sse2::Convolution_sse2::Path::kDilation);
  Mat x;
  x.create(12, 11, C, 4u);
  for (size_t i = 0; i < x.cstep * C; i++)
    static_cast<float*>(x.data)[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
  Mat expected;
  ASSERT_EQ(layer->forward(x, expected, opt), 0);
  ASSERT_EQ(expected.w, 8);
  ASSERT_EQ(expected.h, 7);

  test::SizeRecordingAllocator recording;
  NetOptions recorded = opt;
  recorded.temp_alloc = &recording;
  Mat top;
  ASSERT_EQ(layer->forward(x, top, recorded), 0);
  // A 3-D Mat of C channels of w × h floats (the channel a multiple of 16
  // bytes) and its 4-byte reference count.
  auto bytes = [](int w, int h, int c) {
    return static_cast<size_t>(c) * ((w * h * 4 + 15) / 16 * 16) + 4;
  };
  ASSERT_GE(recording.sizes.size(), 3u);
  EXPECT_EQ(recording.sizes[0], bytes(6, 6, C));
  EXPECT_EQ(recording.sizes[1], bytes(4, 4, C));

  bool ran = false;
  for (int allowed = 0; allowed <= static_cast<int>(recording.sizes.size()); allowed++) {
    SCOPED_TRACE(allowed);
    test::LimitedAllocator limited(allowed);
    NetOptions starved = opt;
    starved.temp_alloc = &limited;
    Mat got;
    const int code = layer->forward(x, got, starved);
    ran = code == 0;
    if (!ran) {
      EXPECT_EQ(code, -100);
      continue;
    }
    EXPECT_EQ(test::blob_values(got), test::blob_values(expected));
    break;
  }
  EXPECT_TRUE(ran);
}

// The int8 algorithms of the layer cut their tiles by the level's two tile
// rules: the Winograd kinds by conv_choose_tiles_avx512, the im2col gemm by
// conv_choose_tiles_im2col_avx512, seen by their probe. create_pipeline asks
// without N (the weights' tiles), the forward with N, the Winograd tiles or
// the output pixels of the 13 x 11 output; both with the load-time thread
// count, and the weights are laid out in the tiles the rule gave.
std::vector<avx512::ConvTileCallAvx512>* g_tile_calls = nullptr;
void record_tile_call(const avx512::ConvTileCallAvx512& call) {
  if (g_tile_calls)
    g_tile_calls->push_back(call);
}

TEST(ConvolutionAvx512Test, Int8AlgorithmsAskTheLevelsTileRules) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  using Algorithm = sse2::Convolution_sse2::Int8Algorithm;
  using Rule = avx512::ConvTileRuleAvx512;
  struct Case {
    const char* name;
    bool winograd, f43;
    Algorithm algorithm;
    Rule rule;
    int K, N;
  } const cases[] = {
      {"F(4,3)", true, true, Algorithm::kWinograd43, Rule::kWinograd, 16, 4 * 3},
      {"F(2,3)", true, false, Algorithm::kWinograd23, Rule::kWinograd, 16, 7 * 6},
      {"im2col gemm", false, true, Algorithm::kGemm, Rule::kIm2col, 16 * 9, 13 * 11},
  };
  const int M = 16, C = 16;
  std::vector<avx512::ConvTileCallAvx512> calls;
  struct ProbeGuard {
    explicit ProbeGuard(std::vector<avx512::ConvTileCallAvx512>* to) {
      g_tile_calls = to;
      avx512::set_conv_tile_probe_avx512(record_tile_call);
    }
    ~ProbeGuard() {
      avx512::set_conv_tile_probe_avx512(nullptr);
      g_tile_calls = nullptr;
    }
  } guard(&calls);
  Mat x;
  x.create(13, 11, C, 4u);
  for (size_t i = 0; i < x.cstep * C; i++)
    static_cast<float*>(x.data)[i] = static_cast<float>(static_cast<int>(i % 9) - 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerPtr layer(new avx512::Convolution_avx512());
    ParamDict pd;
    pd.set_int(0, M);
    pd.set_int(1, 3);
    pd.set_int(4, 1);
    pd.set_int(6, M * C * 9);
    pd.set_int(8, 1);
    ASSERT_EQ(layer->load_param(pd), 0);
    std::vector<float> w(M * C * 9);
    for (size_t i = 0; i < w.size(); i++)
      w[i] = static_cast<float>(static_cast<int>(i * 5 % 7) - 3);
    Mat scales, input_scale;
    scales.create(M, 4u, nullptr);
    std::fill_n(static_cast<float*>(scales.data), M, 1.f);
    input_scale.create(1, 4u, nullptr);
    static_cast<float*>(input_scale.data)[0] = 1.f;
    const Mat arrays[3] = {test::int8_vector(w), scales, input_scale};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    NetOptions opt;
    opt.num_threads = 2;
    opt.winograd_conv = c.winograd;
    opt.winograd_variant_2 = c.f43;
    calls.clear();
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    ASSERT_EQ(layer->prepared_int8_algorithm(), c.algorithm);
    Mat top;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    ASSERT_EQ(calls.size(), 2u);
    const Mat& weights = c.rule == Rule::kIm2col ? layer->weight_gemm_int8
                         : c.f43                 ? layer->winograd_f43_weights
                                                 : layer->winograd_f23_weights;
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i == 0 ? "create_pipeline" : "forward");
      const avx512::ConvTileCallAvx512& call = calls[i];
      EXPECT_EQ(call.rule, c.rule);
      EXPECT_EQ(call.M, M);
      EXPECT_EQ(call.N, i == 0 ? 0 : c.N);
      EXPECT_EQ(call.K, c.K);
      EXPECT_EQ(call.threads, 2);
      EXPECT_EQ(weights.w, call.tile_m * call.tile_k);
    }
  }
}

// The drivers refuse blobs that do not fit their weights (-1) and report
// scratch they cannot get (-100), leaving nothing half-run.
TEST(ConvolutionAvx512Test, WinogradDriversRefuse) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  using Transform = void (*)(const Mat&, Mat&, int, int, const NetOptions&);
  using Driver = int (*)(const Mat&, Mat&, const Mat&, const Mat&, int, const NetOptions&);
  const struct {
    Transform transform;
    Driver forward;
  } kinds[] = {{avx512::winograd23_kernel_transform, avx512::winograd23_forward_avx512},
               {avx512::winograd43_kernel_transform, avx512::winograd43_forward_avx512},
               {avx512::winograd63_kernel_transform, avx512::winograd63_forward_avx512}};
  const int K = 5, M = 6;
  Mat flat;
  flat.create(M * K * 9, 4u);
  for (int i = 0; i < M * K * 9; i++)
    static_cast<float*>(flat.data)[i] = 0.25f;
  Mat bottom;
  bottom.create(9, 9, K, 4u);
  for (size_t i = 0; i < bottom.cstep * K; i++)
    static_cast<float*>(bottom.data)[i] = 0.5f;
  Mat short_bias;
  short_bias.create(M - 1, 4u);
  NetOptions opt;
  opt.num_threads = 1;
  for (const auto& kind : kinds) {
    Mat weights;
    kind.transform(flat, weights, K, M, opt);
    ASSERT_FALSE(weights.empty());
    Mat top;
    top.create(7, 7, M, 4u);
    ASSERT_EQ(kind.forward(bottom, top, weights, Mat(), 1, opt), 0);
    Mat narrow, more;
    narrow.create(6, 7, M, 4u);
    more.create(7, 7, M + 16, 4u);
    EXPECT_EQ(kind.forward(bottom, narrow, weights, Mat(), 1, opt), -1);
    EXPECT_EQ(kind.forward(bottom, more, weights, Mat(), 1, opt), -1);
    EXPECT_EQ(kind.forward(bottom, top, weights, short_bias, 1, opt), -1);
    for (int allowed : {0, 1, 2}) {
      SCOPED_TRACE(allowed);
      test::LimitedAllocator limited(allowed);
      NetOptions starved = opt;
      starved.temp_alloc = &limited;
      EXPECT_EQ(kind.forward(bottom, top, weights, Mat(), 1, starved), -100);
    }
  }
}

// The blocks a run is cut into: `largest` while that many remain, then at
// most one each of 8, 4, 2, 1. Start and size per block.
std::vector<std::pair<int, int>> frame_blocks(int n, int largest) {
  std::vector<std::pair<int, int>> blocks;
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

// A 2-D view (w, h) over `data`.
Mat plane_view(std::vector<float>& data, int w, int h) {
  Mat view(w, data.data(), 4u);
  view.dims = 2;
  view.h = h;
  view.cstep = static_cast<size_t>(w) * h;
  return view;
}

// The two pack routines place every value as the frame's layouts say: the
// kernel scratch ((ii·Klen + kk)·B + b) into the kernel tile rows (block of S
// channels from ii0: ii0·Klen + kk·S + lane), the input scratch (block from
// kk0: kk0·B·Nlen + (b·Nlen + jj)·S + lane) into the input tile rows (tile
// blocks of 12, 8, 4, 2, 1: jj0·Klen + kk·S + lane). 31 channels give blocks
// of 16 to 1, 27 tiles 12, 12, 2, 1.
TEST(ConvolutionAvx512Test, WinogradPackLayouts) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const int B = 16;
  {
    const int Mlen = 31, Klen = 5, w = 32 * 16;
    std::vector<float> scratch(static_cast<size_t>(Mlen) * Klen * B);
    for (size_t e = 0; e < scratch.size(); e++)
      scratch[e] = static_cast<float>(e) + 0.5f;
    std::vector<float> tiles(static_cast<size_t>(w) * B, -1.f);
    Mat slice = plane_view(tiles, w, B);
    avx512::winograd_pack_kernel_tile(scratch.data(), slice, B, Mlen, Klen);
    for (int b = 0; b < B; b++)
      for (const auto& [ii0, S] : frame_blocks(Mlen, 16))
        for (int kk = 0; kk < Klen; kk++)
          for (int lane = 0; lane < S; lane++)
            ASSERT_EQ(tiles[static_cast<size_t>(b) * w + ii0 * Klen + kk * S + lane],
                      scratch[(static_cast<size_t>(ii0 + lane) * Klen + kk) * B + b])
                << b << " " << ii0 << " " << kk << " " << lane;
  }
  {
    const int Nlen = 27, Klen = 31, w = 28 * 32;
    std::vector<float> scratch(static_cast<size_t>(Nlen) * Klen * B);
    for (size_t e = 0; e < scratch.size(); e++)
      scratch[e] = static_cast<float>(e) + 0.25f;
    std::vector<float> tiles(static_cast<size_t>(w) * B, -1.f);
    Mat slice = plane_view(tiles, w, B);
    Mat scratch_mat(static_cast<int>(scratch.size()), scratch.data(), 4u);
    avx512::winograd_pack_input_tile(scratch_mat, slice, B, Nlen, Klen);
    for (int b = 0; b < B; b++)
      for (const auto& [kk0, Sk] : frame_blocks(Klen, 16))
        for (int kk = kk0; kk < kk0 + Sk; kk++)
          for (const auto& [jj0, S] : frame_blocks(Nlen, 12))
            for (int jj = jj0; jj < jj0 + S; jj++)
              ASSERT_EQ(tiles[static_cast<size_t>(b) * w + jj0 * Klen + kk * S + (jj - jj0)],
                        scratch[static_cast<size_t>(kk0) * B * Nlen +
                                (static_cast<size_t>(b) * Nlen + jj) * Sk + (kk - kk0)])
                  << b << " " << kk << " " << jj;
    for (int b = 0; b < B; b++)
      for (int e = Nlen * Klen; e < w; e++)
        ASSERT_EQ(tiles[static_cast<size_t>(b) * w + e], -1.f) << "written past the row's end";
  }
}

// The multiplication bit for bit against the frame's order: per channel,
// position and tile one chain of fused multiply-adds over the inputs in
// ascending order, from zero at the first K tile and from the stored
// products at the next one (40 inputs as K tiles of 16 and 24); 31 channels
// and 27 tiles take every block size.
TEST(ConvolutionAvx512Test, WinogradBatchedGemmExactOrder) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const int B = 16, Mlen = 31, Nlen = 27, K = 40;
  uint32_t seed = 777;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(seed >> 8) % 2001 - 1000) / 331.f;
  };
  // U[b][ii][kk], V[b][kk][jj].
  std::vector<float> U(static_cast<size_t>(B) * Mlen * K), V(static_cast<size_t>(B) * K * Nlen);
  for (float& u : U)
    u = next();
  for (float& v : V)
    v = next();
  std::vector<float> products(static_cast<size_t>(Mlen) * B * Nlen, 7.f);
  for (const auto& [k, Klen] : std::vector<std::pair<int, int>>{{0, 16}, {16, 24}}) {
    const int w_kernel = 32 * 32, w_input = 28 * 32;
    std::vector<float> ktile(static_cast<size_t>(w_kernel) * B),
        itile(static_cast<size_t>(w_input) * B);
    for (int b = 0; b < B; b++) {
      for (const auto& [ii0, S] : frame_blocks(Mlen, 16))
        for (int kk = 0; kk < Klen; kk++)
          for (int lane = 0; lane < S; lane++)
            ktile[static_cast<size_t>(b) * w_kernel + ii0 * Klen + kk * S + lane] =
                U[(static_cast<size_t>(b) * Mlen + ii0 + lane) * K + k + kk];
      for (const auto& [jj0, S] : frame_blocks(Nlen, 12))
        for (int kk = 0; kk < Klen; kk++)
          for (int lane = 0; lane < S; lane++)
            itile[static_cast<size_t>(b) * w_input + jj0 * Klen + kk * S + lane] =
                V[(static_cast<size_t>(b) * K + k + kk) * Nlen + jj0 + lane];
    }
    avx512::winograd_batched_gemm(plane_view(ktile, w_kernel, B), plane_view(itile, w_input, B),
                                  products.data(), B, Mlen, Nlen, k, Klen);
  }
  for (const auto& [ii0, S] : frame_blocks(Mlen, 16))
    for (int ii = ii0; ii < ii0 + S; ii++)
      for (int b = 0; b < B; b++)
        for (int jj = 0; jj < Nlen; jj++) {
          float sum = 0.f;
          for (int kk = 0; kk < K; kk++)
            sum = std::fmaf(U[(static_cast<size_t>(b) * Mlen + ii) * K + kk],
                            V[(static_cast<size_t>(b) * K + kk) * Nlen + jj], sum);
          const float got = products[static_cast<size_t>(ii0) * B * Nlen +
                                     (static_cast<size_t>(b) * Nlen + jj) * S + (ii - ii0)];
          ASSERT_EQ(std::memcmp(&got, &sum, sizeof sum), 0)
              << "channel " << ii << " position " << b << " tile " << jj;
        }
}

// A forward's buffers: the whole transformed input (TILE_N·TILE_K by B,
// K tiles deep, one channel per N tile), then the input scratch (one
// buffer with fewer tile pairs than workers, else a channel per worker),
// then the products (a channel per worker); each the size a Mat of that
// shape takes.
TEST(ConvolutionAvx512Test, WinogradFrameBuffers) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const int M = 24, K = 40;
  Mat flat;
  flat.create(M * K * 9, 4u);
  for (int e = 0; e < M * K * 9; e++)
    static_cast<float*>(flat.data)[e] = static_cast<float>(e % 13) * 0.125f - 0.75f;
  for (int threads : {1, 4}) {
    for (int side : {5, 30}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, side " << side);
      NetOptions opt;
      opt.num_threads = threads;
      Mat weights;
      avx512::winograd23_kernel_transform(flat, weights, K, M, opt);
      ASSERT_FALSE(weights.empty());
      Mat bottom;
      bottom.create(side + 2, side + 2, K, 4u);
      for (size_t e = 0; e < bottom.cstep * K; e++)
        static_cast<float*>(bottom.data)[e] = static_cast<float>(e % 7) * 0.5f;
      Mat top;
      top.create(side, side, M, 4u);
      const int N = ((side + 1) / 2) * ((side + 1) / 2);
      int TILE_M = 0, TILE_N = 0, TILE_K = 0;
      avx512::winograd_tile_sizes(M, N, K, TILE_M, TILE_N, TILE_K, threads);
      const int Ntiles = (N + TILE_N - 1) / TILE_N, Ktiles = (K + TILE_K - 1) / TILE_K;
      test::SizeRecordingAllocator expected;
      {
        Mat input_tiles, scratch, products;
        input_tiles.create(TILE_N * TILE_K, 16, Ktiles, Ntiles, 4u, &expected);
        if (threads >= 2 && Ntiles * Ktiles < threads)
          scratch.create(TILE_N * TILE_K * 16, 4u, &expected);
        else
          scratch.create(TILE_N * TILE_K * 16, 1, threads, 4u, &expected);
        products.create(TILE_N * TILE_M * 16, 1, threads, 4u, &expected);
      }
      test::SizeRecordingAllocator recording;
      NetOptions run = opt;
      run.temp_alloc = &recording;
      ASSERT_EQ(avx512::winograd23_forward_avx512(bottom, top, weights, Mat(), threads, run), 0);
      EXPECT_EQ(recording.sizes, expected.sizes);
      if (threads == 4 && side == 5) {
        EXPECT_LT(Ntiles * Ktiles, threads) << "meant to take the one-buffer scratch";
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
