// Convolution against its PyTorch oracle (oracles/convolution.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and what the case table cannot show: the packed weight
// layouts element by element, the path the baseline class prepares, and
// forwards whose options differ from create_pipeline's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/convolution_depthwise.h"
#include "nn_runtime/layer/x86/convolution_depthwise_int8_x86.h"
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"
#include "nn_runtime/layer/x86/convolution_x86.h"
#include "nn_runtime/layer/x86/internal/convolution_packed.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/nn_runtime/weight_layout_util.h"

namespace mirava {
namespace vexa {
namespace {

TEST(ConvolutionLayerTest, Fixture) {
  test::run_layer_fixture("convolution");
}

// The baseline class's general packed kernel sums in its own order (four
// accumulators by input lane per block of 4 outputs), to the bit.
TEST(ConvolutionLayerTest, PackedKernelSumsInItsOrder) {
  test::run_level_fixture("convolution_packed_order");
}

using test::numbered_weights;
constexpr float (*wid)(int, int, int) = test::numbered_weight;

std::vector<float> channel(const Mat& m, int q, size_t count) {
  const float* p = static_cast<const float*>(m.data) + m.cstep * q * m.packing;
  return std::vector<float>(p, p + count);
}

TEST(ConvolutionLayerTest, PackedWeightLayouts) {
  {
    // M = 6, K = 5, a 2x1 kernel: outputs 0-3 then 4-5; inputs 0-3 then 4.
    Mat packed;
    sse2::conv_packed_pack_weights(numbered_weights(6, 5, 2), packed, 5, 6, 2, 1);
    EXPECT_EQ(packed.w, 32);
    EXPECT_EQ(packed.h, 2);
    EXPECT_EQ(packed.c, 2);
    std::vector<float> want0;
    for (int k = 0; k < 2; k++)
      for (int i = 0; i < 4; i++)
        for (int o = 0; o < 4; o++)
          want0.push_back(wid(o, i, k));
    for (int k = 0; k < 2; k++)
      for (int o = 0; o < 4; o++)
        want0.push_back(wid(o, 4, k));
    EXPECT_EQ(channel(packed, 0, want0.size()), want0);
    std::vector<float> want1;
    for (int k = 0; k < 2; k++)
      for (int o = 4; o < 6; o++)
        for (int i = 0; i < 4; i++)
          want1.push_back(wid(o, i, k));
    for (int k = 0; k < 2; k++)
      for (int o = 4; o < 6; o++)
        want1.push_back(wid(o, 4, k));
    EXPECT_EQ(channel(packed, 1, want1.size()), want1);
  }
  {
    // M = 3, K = 1 and M = 1, K = 3 with a 1x1 kernel.
    Mat packed;
    sse2::conv_packed_pack_weights(numbered_weights(3, 1, 1), packed, 1, 3, 1, 1);
    EXPECT_EQ(packed.w, 2);
    EXPECT_EQ(packed.c, 2);
    EXPECT_EQ(channel(packed, 0, 2), (std::vector<float>{wid(0, 0, 0), wid(1, 0, 0)}));
    EXPECT_EQ(channel(packed, 1, 1), (std::vector<float>{wid(2, 0, 0)}));
    sse2::conv_packed_pack_weights(numbered_weights(1, 3, 1), packed, 3, 1, 1, 1);
    EXPECT_EQ(packed.w, 2);
    EXPECT_EQ(packed.h, 2);
    EXPECT_EQ(channel(packed, 0, 3),
              (std::vector<float>{wid(0, 0, 0), wid(0, 1, 0), wid(0, 2, 0)}));
  }
  {
    // M = 8, K = 3, 3x3 from packing 1 to 4: element (row 2, column 4) of
    // channel 1 holds w(4..7, 2, 4).
    Mat packed;
    sse2::conv3x3_pack1to4_pack_weights(numbered_weights(8, 3, 9), packed, 3, 8, 3, 3, 1, 4);
    EXPECT_EQ(packed.elemsize, 16u);
    EXPECT_EQ(packed.packing, 4);
    EXPECT_EQ(packed.w, 9);
    EXPECT_EQ(packed.h, 3);
    EXPECT_EQ(packed.c, 2);
    const float* e = static_cast<const float*>(packed.data) + (packed.cstep + 2 * 9 + 4) * 4;
    EXPECT_EQ(std::vector<float>(e, e + 4),
              (std::vector<float>{wid(4, 2, 4), wid(5, 2, 4), wid(6, 2, 4), wid(7, 2, 4)}));
  }
}

struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(NetOptions());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<sse2::Convolution_sse2, LayerDeleter>;

// A baseline layer of C_in → C_out with a k×k kernel, weights ((o + i + t)
// mod 5) − 2 (small integers: every path's sums are exact), loaded.
LayerPtr make_sse2_layer(int C_in, int C_out, int k, int dilation, int activation = 0) {
  LayerPtr layer(new sse2::Convolution_sse2());
  ParamDict pd;
  pd.set_int(0, C_out);
  pd.set_int(1, k);
  pd.set_int(2, dilation);
  pd.set_int(4, dilation * (k / 2));
  pd.set_int(5, 1);
  pd.set_int(6, C_out * C_in * k * k);
  pd.set_int(9, activation);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights;
  weights.create(C_out * C_in * k * k, 4u);
  float* w = static_cast<float*>(weights.data);
  for (int i = 0; i < C_out * C_in * k * k; i++)
    w[i] = static_cast<float>((i % 5) - 2);
  Mat bias;
  bias.create(C_out, 4u);
  for (int o = 0; o < C_out; o++)
    static_cast<float*>(bias.data)[o] = static_cast<float>(o % 3);
  const Mat arrays[2] = {weights, bias};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

Mat ramp_image(int w, int h, int c) {
  Mat x;
  x.create(w, h, c, 4u);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      static_cast<float*>(x.data)[x.cstep * q + i] = static_cast<float>((i + 2 * q) % 7) - 3.f;
  return x;
}

// Each shape and options prepare the path the dispatch rules name, and a
// forward given the opposite gemm, packing and winograd options runs that
// prepared path to the same values.
TEST(ConvolutionLayerTest, ForwardRunsThePreparedPath) {
  using Path = sse2::Convolution_sse2::Path;
  struct Case {
    const char* name;
    int C_in, C_out, k, dilation;
    bool packing, gemm, winograd;
    Path path;
  } const cases[] = {
      {"1x1 always gemm", 3, 5, 1, 1, true, false, true, Path::kGemm},
      {"3x3 many channels", 17, 4, 3, 1, true, true, false, Path::kGemm},
      {"3x3 many channels, gemm off", 17, 4, 3, 1, true, false, false, Path::kPacked3x3},
      {"3x3 many channels, gemm off, plain", 17, 5, 3, 1, true, false, false, Path::kPackedGeneral},
      {"3x3 winograd", 16, 12, 3, 1, true, true, true, Path::kWinograd},
      {"3x3 winograd, 9 outputs", 3, 9, 3, 1, false, false, true, Path::kWinograd},
      {"3x3 8 to 8: no winograd", 8, 8, 3, 1, true, true, true, Path::kPackedGeneral},
      {"3x3 pack1to4", 3, 8, 3, 1, true, true, true, Path::kPacked3x3},
      {"3x3 packing off", 3, 8, 3, 1, false, false, false, Path::kPackedGeneral},
      {"dilated, packing off", 4, 4, 3, 2, false, true, true, Path::kDilation},
      {"dilated, packing on", 4, 4, 3, 2, true, false, true, Path::kPackedGeneral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerPtr layer = make_sse2_layer(c.C_in, c.C_out, c.k, c.dilation);
    NetOptions prepared;
    prepared.num_threads = 1;
    prepared.packing_layout = c.packing;
    prepared.gemm_conv = c.gemm;
    prepared.winograd_conv = c.winograd;
    ASSERT_EQ(layer->create_pipeline(prepared), 0);
    EXPECT_EQ(layer->prepared_path(), c.path);
    const Mat x = ramp_image(9, 8, c.C_in);
    Mat expected;
    ASSERT_EQ(layer->forward(x, expected, prepared), 0);
    NetOptions other = prepared;
    other.packing_layout = !c.packing;
    other.gemm_conv = !c.gemm;
    other.winograd_conv = !c.winograd;
    Mat top;
    ASSERT_EQ(layer->forward(x, top, other), 0);
    EXPECT_EQ(test::blob_values(top), test::blob_values(expected));
  }
}

// The packed kernel applies a fused activation to each 4-lane sum by the
// convolution steps: with sigmoid and mish, the values of the same layer
// without the activation, then those steps, bit for bit.
TEST(ConvolutionLayerTest, PackedKernelTakesTheConvolutionSteps) {
  NetOptions opt;
  opt.num_threads = 1;
  LayerPtr plain = make_sse2_layer(8, 8, 3, 1);
  ASSERT_EQ(plain->create_pipeline(opt), 0);
  Mat x = ramp_image(9, 8, 8);
  for (int i = 0; i < 9 * 8; i++)  // large and very negative sums too
    static_cast<float*>(x.data)[i] *= static_cast<float>(i % 5) * 4.f;
  Mat sums;
  ASSERT_EQ(plain->forward(x, sums, opt), 0);
  for (int type : {kActivationSigmoid, kActivationMish}) {
    SCOPED_TRACE(type);
    LayerPtr activated = make_sse2_layer(8, 8, 3, 1, type);
    ASSERT_EQ(activated->create_pipeline(opt), 0);
    ASSERT_EQ(activated->prepared_path(), sse2::Convolution_sse2::Path::kPackedGeneral);
    Mat top;
    ASSERT_EQ(activated->forward(x, top, opt), 0);
    std::vector<float> want = test::blob_values(sums);
    ASSERT_EQ(want.size() % 4, 0u);
    ASSERT_TRUE(vector_math_routine(IsaLevel::kSse2)(VectorFunction::kConvolutionActivation, 4,
                                                     type, 0.f, 0.f, want.data(), nullptr,
                                                     static_cast<int>(want.size())));
    const std::vector<float> got = test::blob_values(top);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_EQ(got[i], want[i]) << "value " << i << ", sum " << test::blob_values(sums)[i];
  }
}

// The Winograd weights are blocked for the load-time thread count: a
// forward with another count says so once and computes with the load-time
// blocks, to the same values.
TEST(ConvolutionLayerTest, WinogradKeepsTheLoadTimeThreadCount) {
  LayerPtr layer = make_sse2_layer(16, 16, 3, 1);
  NetOptions opt;
  opt.num_threads = 1;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  ASSERT_EQ(layer->prepared_path(), sse2::Convolution_sse2::Path::kWinograd);
  const Mat x = ramp_image(13, 7, 16);
  Mat expected;
  ASSERT_EQ(layer->forward(x, expected, opt), 0);
  NetOptions more = opt;
  more.num_threads = 3;
  test::LogCapture log;
  Mat top;
  ASSERT_EQ(layer->forward(x, top, more), 0);
  EXPECT_EQ(test::blob_values(top), test::blob_values(expected));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("opt.num_threads 3 changed, convolution winograd will use "
                                "load-time value 1"),
            std::string::npos);
}

// The Winograd shape rules at the edges of their bands and ranges, and the
// load-time choice with and without a known input size.
TEST(ConvolutionLayerTest, WinogradRules) {
  struct Rule {
    int in, out, w, h;
    bool f23, f63;
  } const rules[] = {
      {7, 64, 20, 20, false, false},     // a count below 8: neither
      {8, 8, 1000, 500, true, false},    // 8-15 both ways: F(2,3) at every size
      {15, 15, 2, 2, true, false},       // ... and F(6,3) never
      {8, 16, 14, 40, true, false},      // min(w, h) decides: 14
      {8, 16, 15, 40, false, false},     //
      {8, 16, 47, 212, true, true},      // both rules hold
      {8, 16, 213, 300, false, false},   //
      {8, 128, 5, 5, false, false},      // 8-15 with 128 and more: never F(2,3)
      {16, 512, 11, 12, true, false},    //
      {16, 512, 10, 12, false, false},   //
      {16, 16, 180, 180, false, true},   // the last F(6,3) range of 16-31
      {16, 16, 176, 176, false, false},  //
      {31, 63, 188, 190, false, true},   //
      {63, 63, 130, 131, false, true},   //
      {64, 32, 40, 40, false, false},    // 64 and more: never F(6,3)
      {64, 64, 12, 12, true, false},     //
      {100, 200, 22, 30, true, false},   //
      {512, 512, 14, 14, true, false},   //
      {512, 512, 15, 15, false, false},  //
      {300, 40, 8, 9, true, false},      //
      {300, 40, 9, 9, false, false},     //
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(testing::Message() << r.in << " to " << r.out << " at " << r.w << "x" << r.h);
    EXPECT_EQ(sse2::conv3x3s1_winograd_rule_sse2(r.in, r.out, r.w, r.h), r.f23);
    EXPECT_EQ(sse2::conv3x3s1_winograd63_rule_sse2(r.in, r.out, r.w, r.h), r.f63);
  }

  using Kind = sse2::WinogradKind;
  struct Choice {
    int in, out, w, h;
    bool f23, f43, f63;
    Kind kind;
  } const choices[] = {
      {32, 32, 0, 0, true, true, true, Kind::kF63},   // no size: small layers F(6,3)
      {33, 32, 0, 0, true, true, true, Kind::kF43},   // one count above 32: F(4,3)
      {33, 32, 0, 0, true, false, true, Kind::kF23},  //
      {8, 8, 0, 0, false, false, false, Kind::kNone},
      {8, 8, 30, 30, true, true, true, Kind::kF23},    // the F(2,3) rule
      {8, 8, 30, 30, false, true, true, Kind::kF43},   // ... with F(2,3) off
      {16, 16, 60, 60, true, true, true, Kind::kF63},  // only the F(6,3) rule
      {16, 16, 60, 60, true, true, false, Kind::kF43},
      {16, 16, 76, 76, true, true, true, Kind::kF43},   // neither rule
      {16, 16, 76, 76, true, false, true, Kind::kF63},  //
      {16, 16, 76, 76, true, false, false, Kind::kF23},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(testing::Message() << c.in << " to " << c.out << " at " << c.w << "x" << c.h
                                    << " kinds " << c.f23 << c.f43 << c.f63);
    EXPECT_EQ(sse2::conv3x3s1_winograd_kind_sse2(c.in, c.out, c.w, c.h, c.f23, c.f43, c.f63),
              c.kind);
  }
}

// Weights from blobs, at every level: an empty weight or bias blob
// flattens to nothing (-100); a blob the kernels would read past its end,
// and a call without a top, are refused (-1) before anything runs.
TEST(ConvolutionLayerTest, BlobWeightsTheLayerCannotRead) {
  Mat x, w, b, half, short_bias;
  x.create(5, 5, 3, 4u, nullptr);
  w.create(3, 3, 3, 2, 4u, nullptr);  // 2 outputs of 3 inputs × 3x3
  b.create(2, 4u, nullptr);
  half.create(3, 3, 3, 2, 2u, nullptr);
  short_bias.create(1, 4u, nullptr);
  std::fill_n(static_cast<float*>(x.data), x.cstep * 3, 1.f);
  std::fill_n(static_cast<float*>(w.data), w.cstep * 2, 0.5f);
  std::fill_n(static_cast<float*>(b.data), 2, 0.25f);
  std::fill_n(static_cast<float*>(short_bias.data), 1, 0.25f);
  struct Case {
    const char* name;
    std::vector<Mat> bottoms;
    size_t tops;
    int code;
  } const cases[] = {
      {"as it should be", {x, w, b}, 1, 0},
      {"empty weight blob", {x, Mat(), b}, 1, -100},
      {"empty bias blob", {x, w, Mat()}, 1, -100},
      {"half-precision weight blob", {x, half, b}, 1, -1},
      {"bias shorter than the outputs", {x, w, short_bias}, 1, -1},
      {"no top", {x, w, b}, 0, -1},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level.name) + ": " + c.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Convolution));
      ASSERT_TRUE(layer);
      ParamDict pd;
      pd.set_int(0, 2);
      pd.set_int(1, 3);
      pd.set_int(5, 1);
      pd.set_int(19, 1);
      ASSERT_EQ(layer->load_param(pd), 0);
      NetOptions opt;
      opt.num_threads = 1;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      std::vector<Mat> tops(c.tops);
      test::LogCapture log;
      EXPECT_EQ(layer->forward(c.bottoms, tops, opt), c.code);
      if (c.code == 0) {
        EXPECT_EQ(test::blob_values(tops[0]), std::vector<float>(2 * 3 * 3, 27 * 0.5f + 0.25f));
      }
      layer->destroy_pipeline(opt);
    }
  }
}

TEST(ConvolutionLayerTest, ActivationWithoutItsLayerFailsThePipeline) {
  // An activation type outside 1-6 has no layer and is no error; a type
  // whose layer cannot be made would run the convolution without it.
  LayerPtr none = make_sse2_layer(3, 4, 3, 1, 9);
  EXPECT_EQ(none->create_pipeline(NetOptions()), 0);
  Layer* probe = new_cpu_layer(LayerType::Mish);
  if (probe == nullptr) {
    LayerPtr mish = make_sse2_layer(3, 4, 3, 1, kActivationMish);
    EXPECT_EQ(mish->create_pipeline(NetOptions()), -1);
  }
  delete probe;
}

// The gemm route (every 1x1 kernel) runs the fused activation as its
// layer's pass over the product, in every x86 class: the same bits as that
// pass, a NaN and a -0 in the pass's scalar tail included.
TEST(ConvolutionLayerTest, GemmRouteActivatesWithTheActivationLayer) {
  using AnyLayerPtr = std::unique_ptr<Layer, LayerDeleter>;
  const float values[] = {1.f, -1.f, 2.f, -3.f, -0.f, std::nanf("")};
  for (int activation : {kActivationReLU, kActivationClip}) {
    const std::vector<test::LayerLevel> levels = test::layer_levels();
    // The x86 classes: the generic one has no gemm route.
    for (size_t l = 1; l < levels.size(); l++) {
      const test::LayerLevel& level = levels[l];
      SCOPED_TRACE(testing::Message() << level.name << " activation " << activation);
      auto convolution = [&](int type) {
        AnyLayerPtr layer(test::new_layer_at(level, LayerType::Convolution));
        ParamDict pd;
        pd.set_int(0, 1);
        pd.set_int(1, 1);
        pd.set_int(6, 1);
        pd.set_int(9, type);
        Mat bounds;
        bounds.create(2, 4u);
        static_cast<float*>(bounds.data)[0] = 0.f;
        static_cast<float*>(bounds.data)[1] = 1.5f;
        pd.set_array(10, bounds);
        EXPECT_EQ(layer->load_param(pd), 0);
        Mat weight;
        weight.create(1, 4u);
        static_cast<float*>(weight.data)[0] = 1.f;
        MatArrayModelBin mb(&weight);
        EXPECT_EQ(layer->load_model(mb), 0);
        EXPECT_EQ(layer->create_pipeline(NetOptions()), 0);
        Mat input;
        input.create(6, 1, 1, 4u);
        std::memcpy(input.data, values, sizeof(values));
        Mat top;
        EXPECT_EQ(layer->forward(input, top, NetOptions()), 0);
        layer->destroy_pipeline(NetOptions());
        return top;
      };
      const Mat fused = convolution(activation);
      Mat want = convolution(0).clone();
      AnyLayerPtr pass(test::new_layer_at(
          level, activation == kActivationReLU ? LayerType::ReLU : LayerType::Clip));
      ParamDict pd;
      pd.set_float(0, 0.f);
      pd.set_float(1, 1.5f);
      ASSERT_EQ(pass->load_param(pd), 0);
      ASSERT_EQ(pass->forward_in_place(want, NetOptions()), 0);
      ASSERT_EQ(fused.w * fused.h, 6);
      EXPECT_EQ(std::memcmp(fused.data, want.data, sizeof(values)), 0);
    }
  }
}

// Depthwise and grouped convolution: its PyTorch oracle
// (oracles/convolution_depthwise.py) the same way.
TEST(ConvolutionDepthWiseLayerTest, Fixture) {
  test::run_layer_fixture("convolution_depthwise");
}

// The x86 depthwise classes against each other. Every output is one chain
// from the bias in window order, so the unfused classes (SSE2, AVX) give
// the generic class's bits wherever they run their own kernels, and the
// fused ones (FMA, AVX-512) one set of bits of their own, whatever the
// packing, column block, row step or vector width.
struct DepthwiseRun {
  std::vector<float> values;
  bool own_kernels = false;
};

using DepthwisePtr = std::unique_ptr<Layer, LayerDeleter>;

DepthwisePtr make_depthwise(const test::LayerLevel& level,
                            int channels,
                            int k,
                            int stride,
                            int dilation,
                            int pad,
                            bool clip = false,
                            bool relu = false) {
  DepthwisePtr layer(test::new_layer_at(level, LayerType::ConvolutionDepthWise));
  ParamDict pd;
  pd.set_int(0, channels);
  pd.set_int(1, k);
  pd.set_int(2, dilation);
  pd.set_int(3, stride);
  pd.set_int(4, pad);
  pd.set_int(5, 1);
  pd.set_int(6, channels * k * k);
  pd.set_int(7, channels);
  if (clip) {
    // Bounds away from zero: the generic Clip keeps a −0 that the vector
    // clamps turn into +0.
    Mat bounds;
    bounds.create(2, 4u);
    static_cast<float*>(bounds.data)[0] = -0.5f;
    static_cast<float*>(bounds.data)[1] = 0.75f;
    pd.set_int(9, kActivationClip);
    pd.set_array(10, bounds);
  }
  if (relu)
    pd.set_int(9, kActivationReLU);
  EXPECT_EQ(layer->load_param(pd), 0);
  // Values whose products and sums all round.
  uint32_t state = 2463534242u + static_cast<uint32_t>(channels * 97 + k);
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state % 20001) / 10000.f - 1.f;
  };
  Mat weights, bias;
  weights.create(channels * k * k, 4u);
  for (int i = 0; i < channels * k * k; i++)
    static_cast<float*>(weights.data)[i] = next();
  bias.create(channels, 4u);
  for (int i = 0; i < channels; i++)
    static_cast<float*>(bias.data)[i] = next();
  const Mat arrays[2] = {weights, bias};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

Mat depthwise_input(int w, int h, int channels) {
  Mat x;
  x.create(w, h, channels, 4u);
  for (int q = 0; q < channels; q++)
    for (int i = 0; i < w * h; i++)
      static_cast<float*>(x.data)[x.cstep * q + i] =
          static_cast<float>((i * 7919 + q * 104729) % 2003) / 1001.f - 1.f;
  return x;
}

DepthwiseRun run_depthwise(const test::LayerLevel& level,
                           bool packing,
                           int channels,
                           int k,
                           int stride,
                           int dilation,
                           int w,
                           int h,
                           int pad,
                           bool clip) {
  DepthwiseRun run;
  DepthwisePtr layer = make_depthwise(level, channels, k, stride, dilation, pad, clip);
  NetOptions opt;
  opt.packing_layout = packing;
  EXPECT_EQ(layer->create_pipeline(opt), 0);
  const Mat x = depthwise_input(w, h, channels);
  Mat input = x;
  if (packing)
    repack_mat(x, input, test::packing_for(x, level.max_packing), opt);
  Mat top;
  EXPECT_EQ(layer->forward(input, top, opt), 0);
  run.values = test::blob_values(top);
  const auto* x86 = dynamic_cast<const ConvolutionDepthWise_x86*>(layer.get());
  run.own_kernels = x86 && x86->prepared_path == ConvolutionDepthWise_x86::Path::kDepthwise;
  return run;
}

TEST(ConvolutionDepthWiseLayerTest, KernelsKeepOneChainPerOutput) {
  struct Window {
    int k, stride, dilation;
  };
  struct Case {
    int channels, w, h;
    int pad = 1;
    bool clip = false;
  };
  // Planes of every width the kernels' blocks treat apart: the small and
  // odd sizes give planes one or two outputs wide and single rows. 58 and
  // 116 channels run at packing 1 and 4 on every class. At packing 1, 58
  // channels 141 wide give stride-2 rows of 71 outputs (vector groups of
  // four, then an overlapping last vector at 16 and 8 lanes), 64 wide rows
  // of 32 (whole vectors), both with an odd last row. Rows of 13, 14 and 23
  // outputs end in one block of five to seven; 9x11 at packing 8 and 9x7 at
  // packing 4 have 5x5 stride-1 rows of seven in one block. Borders of 0 and
  // 2 move where the windows start on the bordered copy. 58 channels 12x1
  // stream a single output row through the packing-1 stride-1 column
  // strips; 29x27 and 40x30 at packing 1 and stride 2 run 8- and 16-lane
  // strips. With a Clip, every class runs the Clip layer over the top its
  // kernels wrote (blocks, packing-4 pairs, narrow planes): the same bits.
  const Case kCases[] = {{4, 23, 11},  {8, 23, 11},  {48, 23, 11},  {58, 23, 11},   {116, 9, 7},
                         {58, 1, 1},   {58, 2, 3},   {116, 3, 2},   {16, 1, 6},     {58, 19, 5},
                         {58, 29, 27}, {16, 27, 26}, {58, 141, 5},  {58, 64, 9},    {48, 14, 13},
                         {16, 13, 30}, {8, 9, 11},   {116, 14, 14}, {58, 37, 9, 0}, {58, 38, 10, 2},
                         {58, 12, 1},  {58, 40, 30}};
  const Case kClipCases[] = {{4, 23, 11}, {48, 14, 13}, {16, 27, 26}, {8, 9, 11}};
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  for (Case c : kClipCases) {
    c.clip = true;
    cases.push_back(c);
  }
  const Window kWindows[] = {{3, 1, 1}, {3, 2, 1}, {5, 1, 1}, {5, 2, 1}, {7, 1, 1}, {3, 1, 2}};
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (const Case& c : cases) {
    const int channels = c.channels;
    for (const Window& window : kWindows) {
      const int extent = window.dilation * (window.k - 1) + 1;
      if (c.w + 2 * c.pad < extent || c.h + 2 * c.pad < extent)
        continue;
      SCOPED_TRACE(testing::Message()
                   << channels << " channels " << c.w << "x" << c.h << " border " << c.pad
                   << (c.clip ? " clip" : "") << ", " << window.k << "x" << window.k << " stride "
                   << window.stride << " dilation " << window.dilation);
      const DepthwiseRun generic =
          run_depthwise(levels[0], false, channels, window.k, window.stride, window.dilation, c.w,
                        c.h, c.pad, c.clip);
      const DepthwiseRun* fused_reference = nullptr;
      std::vector<DepthwiseRun> runs;
      runs.reserve(levels.size() * 2);
      for (size_t l = 1; l < levels.size(); l++) {
        const bool fused =
            std::string(levels[l].name) == "fma" || std::string(levels[l].name) == "avx512";
        for (bool packing : {false, true}) {
          SCOPED_TRACE(testing::Message() << levels[l].name << (packing ? " packed" : ""));
          runs.push_back(run_depthwise(levels[l], packing, channels, window.k, window.stride,
                                       window.dilation, c.w, c.h, c.pad, c.clip));
          const DepthwiseRun& run = runs.back();
          ASSERT_EQ(run.values.size(), generic.values.size());
          if (!run.own_kernels)
            continue;
          if (!fused) {
            EXPECT_EQ(run.values, generic.values);
            continue;
          }
          // The fused chains round once per position instead of twice: a
          // few units in the last place of the largest partial sum apart.
          for (size_t i = 0; i < run.values.size(); i++) {
            ASSERT_NEAR(run.values[i], generic.values[i], 1e-5f * 25) << i;
          }
          if (fused_reference == nullptr) {
            fused_reference = &run;
            EXPECT_NE(run.values, generic.values) << "no multiply-add was fused";
          } else {
            EXPECT_EQ(run.values, fused_reference->values);
          }
        }
      }
    }
  }
}

// Every depthwise path reads the input as Convolution's border made it,
// a copy from the options' temp_alloc (the input itself when nothing is
// padded): each pad form against double sums over the bordered plane at
// every packing of every level, and -100 when temp_alloc cannot give the
// copy.
TEST(ConvolutionDepthWiseLayerTest, KernelsReadTheBorderedCopy) {
  struct Pads {
    const char* name;
    int left, right, top, bottom;
    float value;
  };
  const Pads kPads[] = {{"explicit", 2, 1, 0, 3, 0.25f},
                        {"same, odd end", -233, -233, -233, -233, -0.5f},
                        {"same, odd start", -234, -234, -234, -234, 0.75f},
                        {"none", 0, 0, 0, 0, 0.5f}};
  struct Window {
    int k, stride, dilation;
  };
  // The dedicated windows, and a dilated one for the general loops (the
  // grouped path at packing 1).
  const Window kWindows[] = {{3, 1, 1}, {3, 2, 1}, {5, 1, 1}, {5, 2, 1}, {3, 1, 2}};
  const int w = 10, h = 9;
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    // 6 channels run at packing 1 on every level.
    for (int channels : {16, 8, 4, 6}) {
      const Mat x = depthwise_input(w, h, channels);
      NetOptions opt;
      opt.packing_layout = true;
      Mat input;
      repack_mat(x, input, test::packing_for(x, levels[l].max_packing), opt);
      for (const Window& window : kWindows) {
        for (const Pads& pads : kPads) {
          SCOPED_TRACE(testing::Message()
                       << levels[l].name << ", " << channels << " channels at packing "
                       << input.packing << ", " << window.k << "x" << window.k << " stride "
                       << window.stride << " dilation " << window.dilation << ", pads "
                       << pads.name);
          const int k = window.k, s = window.stride, d = window.dilation;
          std::vector<float> weights(static_cast<size_t>(channels) * k * k), bias(channels);
          for (size_t i = 0; i < weights.size(); i++)
            weights[i] = static_cast<float>((i * 31 + 7) % 23) / 23.f - 0.5f;
          for (int q = 0; q < channels; q++)
            bias[q] = 0.125f * q - 0.5f;
          DepthwisePtr layer(test::new_layer_at(levels[l], LayerType::ConvolutionDepthWise));
          ParamDict pd;
          pd.set_int(0, channels);
          pd.set_int(1, k);
          pd.set_int(2, d);
          pd.set_int(3, s);
          pd.set_int(4, pads.left);
          pd.set_int(15, pads.right);
          pd.set_int(14, pads.top);
          pd.set_int(16, pads.bottom);
          pd.set_float(18, pads.value);
          pd.set_int(5, 1);
          pd.set_int(6, static_cast<int>(weights.size()));
          pd.set_int(7, channels);
          ASSERT_EQ(layer->load_param(pd), 0);
          const Mat records[2] = {Mat(static_cast<int>(weights.size()), weights.data(), 4u),
                                  Mat(channels, bias.data(), 4u)};
          MatArrayModelBin mb(records);
          ASSERT_EQ(layer->load_model(mb), 0);
          ASSERT_EQ(layer->create_pipeline(opt), 0);
          const auto* x86 = dynamic_cast<const ConvolutionDepthWise_x86*>(layer.get());
          ASSERT_NE(x86, nullptr);

          // The amounts Convolution's border gives.
          int left = 0, right = 0, top = 0, bottom = 0;
          if (pads.left > 0) {
            left = pads.left, right = pads.right, top = pads.top, bottom = pads.bottom;
          } else if (pads.left < 0) {
            const int wp = std::max(d * (k - 1) - (w - 1) % s, 0);
            const int hp = std::max(d * (k - 1) - (h - 1) % s, 0);
            const bool end = pads.left == -233;
            left = end ? wp / 2 : wp - wp / 2;
            right = wp - left;
            top = end ? hp / 2 : hp - hp / 2;
            bottom = hp - top;
          }
          const int extent = d * (k - 1) + 1;
          const int outw = (w + left + right - extent) / s + 1;
          const int outh = (h + top + bottom - extent) / s + 1;

          test::SizeRecordingAllocator temp;
          NetOptions run_opt = opt;
          run_opt.temp_alloc = &temp;
          Mat out;
          ASSERT_EQ(layer->forward(input, out, run_opt), 0);
          ASSERT_EQ(out.w, outw);
          ASSERT_EQ(out.h, outh);
          const std::vector<float> got = test::blob_values(out);
          ASSERT_EQ(got.size(), static_cast<size_t>(channels) * outw * outh);
          const float* xv = static_cast<const float*>(x.data);
          for (int q = 0; q < channels; q++) {
            for (int i = 0; i < outh; i++) {
              for (int j = 0; j < outw; j++) {
                double sum = bias[q];
                for (int ky = 0; ky < k; ky++) {
                  for (int kx = 0; kx < k; kx++) {
                    const int y = i * s - top + ky * d;
                    const int c = j * s - left + kx * d;
                    const double v = y >= 0 && y < h && c >= 0 && c < w
                                         ? xv[x.cstep * q + static_cast<size_t>(y) * w + c]
                                         : pads.value;
                    sum += v * weights[(static_cast<size_t>(q) * k + ky) * k + kx];
                  }
                }
                ASSERT_NEAR(got[(static_cast<size_t>(q) * outh + i) * outw + j], sum, 1e-4)
                    << "channel " << q << " (" << i << ", " << j << ")";
              }
            }
          }
          if (x86->prepared_path != ConvolutionDepthWise_x86::Path::kDepthwise)
            continue;
          const bool padded = left + right + top + bottom > 0;
          EXPECT_EQ(temp.sizes.empty(), !padded);
          test::LimitedAllocator none(0);
          run_opt.temp_alloc = &none;
          Mat refused;
          EXPECT_EQ(layer->forward(input, refused, run_opt), padded ? -100 : 0);
        }
      }
    }
  }
}

// The dedicated kernels, then the fused ReLU or Clip as its layer's pass
// over the top, to the bit at every level (the -0 and NaN of the sums in
// vector lanes and in single values; oracles/convolution_depthwise.py).
TEST(ConvolutionDepthWiseLayerTest, ActivationPassAfterTheKernelsToTheBit) {
  test::run_level_fixture("convolution_depthwise_activation");
}

// The fused activation's layer, counting its passes over the top.
class CountingActivation : public Layer {
 public:
  explicit CountingActivation(Layer* inner) : inner_(inner) { supports_packing = true; }
  ~CountingActivation() override { delete inner_; }
  int destroy_pipeline(const NetOptions& opt) override { return inner_->destroy_pipeline(opt); }
  int forward_in_place(Mat& blob, const NetOptions& opt) const override {
    passes++;
    return inner_->forward_in_place(blob, opt);
  }
  mutable int passes = 0;

 private:
  Layer* inner_;
};

// Which forwards run the activation's layer after their loops: every
// dedicated kernel and the general loops at packings 8 and 16 do, the
// packing-4 general loop activates its own lanes, and at packing 1 the
// windows without a kernel go to sub-layers that activate themselves.
TEST(ConvolutionDepthWiseLayerTest, ActivationLayerRunsAfterTheKernels) {
  struct Window {
    int k, stride, dilation;
    bool dedicated;
  };
  const Window kWindows[] = {{3, 1, 1, true}, {3, 2, 1, true},  {5, 1, 1, true},
                             {5, 2, 1, true}, {7, 1, 1, false}, {3, 1, 2, false}};
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    // 6 channels run at packing 1 on every level.
    for (int channels : {16, 8, 4, 6}) {
      const Mat x = depthwise_input(11, 9, channels);
      NetOptions opt;
      opt.packing_layout = true;
      Mat input;
      repack_mat(x, input, test::packing_for(x, levels[l].max_packing), opt);
      for (const Window& window : kWindows) {
        for (int activation : {kActivationReLU, kActivationClip}) {
          SCOPED_TRACE(testing::Message()
                       << levels[l].name << ", " << channels << " channels at packing "
                       << input.packing << ", " << window.k << "x" << window.k << " stride "
                       << window.stride << " dilation " << window.dilation << ", activation "
                       << activation);
          DepthwisePtr layer = make_depthwise(
              levels[l], channels, window.k, window.stride, window.dilation, window.k / 2,
              activation == kActivationClip, activation == kActivationReLU);
          ASSERT_EQ(layer->create_pipeline(opt), 0);
          auto* x86 = dynamic_cast<ConvolutionDepthWise_x86*>(layer.get());
          ASSERT_NE(x86, nullptr);
          ASSERT_NE(x86->activation_layer, nullptr);
          auto* counting = new CountingActivation(x86->activation_layer);
          x86->activation_layer = counting;
          Mat top;
          ASSERT_EQ(layer->forward(input, top, opt), 0);
          const bool pass = input.packing == 1 ? window.dedicated && window.k == 3
                                               : window.dedicated || input.packing > 4;
          EXPECT_EQ(counting->passes, pass ? 1 : 0);
        }
      }
    }
  }
}

TEST(ConvolutionDepthWiseLayerTest, ForwardRunsThePreparedPacking) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  const Mat x = depthwise_input(13, 7, 16);
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    const int wide = test::packing_for(x, levels[l].max_packing);
    NetOptions packed_opt, plain_opt;
    packed_opt.packing_layout = true;
    plain_opt.packing_layout = false;
    Mat x_wide;
    repack_mat(x, x_wide, wide, packed_opt);
    struct Case {
      const char* name;
      const NetOptions& pipeline;
      const Mat& input;
      const NetOptions& forward;
    };
    // Weights laid out for one packing, input and options of the other.
    const Case kCases[] = {
        {"packed pipeline, plain input", packed_opt, x, plain_opt},
        {"plain pipeline, packed input", plain_opt, x_wide, packed_opt},
    };
    for (int k : {3, 5}) {
      DepthwisePtr reference = make_depthwise(levels[0], 16, k, 1, 1, 1);
      ASSERT_EQ(reference->create_pipeline(plain_opt), 0);
      Mat want;
      ASSERT_EQ(reference->forward(x, want, plain_opt), 0);
      for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << k << "x" << k);
        DepthwisePtr layer = make_depthwise(levels[l], 16, k, 1, 1, 1);
        ASSERT_EQ(layer->create_pipeline(c.pipeline), 0);
        Mat top;
        ASSERT_EQ(layer->forward(c.input, top, c.forward), 0);
        const std::vector<float> got = test::blob_values(top);
        const std::vector<float> expected = test::blob_values(want);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++)
          ASSERT_NEAR(got[i], expected[i], 1e-5f * 25) << i;
      }
    }
    // A second pipeline has no weights left; one torn down runs nothing.
    DepthwisePtr layer = make_depthwise(levels[l], 16, 3, 1, 1, 1);
    ASSERT_EQ(layer->create_pipeline(packed_opt), 0);
    EXPECT_EQ(layer->create_pipeline(packed_opt), -1);
    Mat top;
    EXPECT_EQ(layer->forward(x_wide, top, packed_opt), 0);
    const Mat x15 = depthwise_input(13, 7, 15);
    EXPECT_EQ(layer->forward(x15, top, packed_opt), -1);
    ASSERT_EQ(layer->destroy_pipeline(packed_opt), 0);
    EXPECT_EQ(layer->forward(x_wide, top, packed_opt), -1);

    // The prepared weights outlive the pools of the options that made them.
    DepthwisePtr pooled = make_depthwise(levels[l], 16, 3, 1, 1, 1);
    {
      PoolAllocator blob_pool, temp_pool;
      NetOptions pool_opt = packed_opt;
      pool_opt.blob_alloc = &blob_pool;
      pool_opt.temp_alloc = &temp_pool;
      ASSERT_EQ(pooled->create_pipeline(pool_opt), 0);
    }
    EXPECT_EQ(pooled->forward(x_wide, top, packed_opt), 0);
  }
}

// The generic class takes unpacked inputs only: a packed one is refused
// rather than read as unpacked.
TEST(ConvolutionDepthWiseLayerTest, GenericClassRefusesAPackedInput) {
  const test::LayerLevel generic = test::layer_levels()[0];
  DepthwisePtr layer = make_depthwise(generic, 16, 3, 1, 1, 1);
  NetOptions opt;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  const Mat x = depthwise_input(7, 5, 16);
  Mat packed;
  opt.packing_layout = true;
  repack_mat(x, packed, 4, opt);
  ASSERT_EQ(packed.packing, 4);
  Mat top;
  EXPECT_EQ(layer->forward(x, top, opt), 0);
  test::LogCapture log;
  EXPECT_EQ(layer->forward(packed, top, opt), -1);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A group's sub-layer that answers at a packing of its own (4) in a blob of
// its own, as a Convolution class with other packing rules would.
class RepackingSubLayer : public Layer {
 public:
  explicit RepackingSubLayer(Layer* inner) : inner_(inner) { supports_packing = true; }
  ~RepackingSubLayer() override { delete inner_; }
  int destroy_pipeline(const NetOptions& opt) override { return inner_->destroy_pipeline(opt); }
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override {
    Mat plain, out;
    repack_mat(bottom_blob, plain, 1, opt);
    const int code = inner_->forward(plain, out, opt);
    if (code != 0)
      return code;
    Mat repacked;
    repack_mat(out, repacked, 4, opt);
    top_blob = repacked;
    return 0;
  }

 private:
  Layer* inner_;
};

TEST(ConvolutionDepthWiseLayerTest, GroupsAnsweringAtAnotherPackingLandInPlace) {
  // 16 → 16 in 2 groups: the groups' outputs are views at packing 8 (AVX,
  // FMA) or a packing-8 blob repacked to 16 (AVX-512).
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  const Mat x = depthwise_input(9, 7, 16);
  NetOptions opt;
  opt.packing_layout = true;
  auto grouped = [](const test::LayerLevel& level) {
    DepthwisePtr layer(test::new_layer_at(level, LayerType::ConvolutionDepthWise));
    ParamDict pd;
    pd.set_int(0, 16);
    pd.set_int(1, 3);
    pd.set_int(4, 1);
    pd.set_int(6, 16 * 8 * 9);
    pd.set_int(7, 2);
    EXPECT_EQ(layer->load_param(pd), 0);
    Mat weights;
    weights.create(16 * 8 * 9, 4u);
    for (int i = 0; i < 16 * 8 * 9; i++)
      static_cast<float*>(weights.data)[i] = static_cast<float>(i % 7) - 3.f;
    const Mat arrays[1] = {weights};
    MatArrayModelBin mb(arrays);
    EXPECT_EQ(layer->load_model(mb), 0);
    return layer;
  };
  for (size_t l = 1; l < levels.size(); l++) {
    if (levels[l].max_packing < 8)
      continue;
    SCOPED_TRACE(levels[l].name);
    Mat input;
    repack_mat(x, input, test::packing_for(x, levels[l].max_packing), opt);
    DepthwisePtr plain = grouped(levels[l]);
    ASSERT_EQ(plain->create_pipeline(opt), 0);
    Mat want;
    ASSERT_EQ(plain->forward(input, want, opt), 0);

    DepthwisePtr layer = grouped(levels[l]);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    auto* x86 = dynamic_cast<ConvolutionDepthWise_x86*>(layer.get());
    ASSERT_NE(x86, nullptr);
    ASSERT_EQ(x86->group_ops.size(), 2u);
    for (Layer*& op : x86->group_ops)
      op = new RepackingSubLayer(op);
    Mat top;
    ASSERT_EQ(layer->forward(input, top, opt), 0);
    EXPECT_EQ(top.packing, want.packing);
    EXPECT_EQ(test::blob_values(top), test::blob_values(want));
  }
}

// Weights from blobs: a weight blob of packing 4 and c 8 is 32 output
// channels, the same layer as its unpacked form, at every level.
TEST(ConvolutionDepthWiseLayerTest, PackedWeightBlobGivesItsChannelsTimesPacking) {
  constexpr int kChannels = 32;
  std::vector<float> weight_values(kChannels * 9), bias_values(kChannels);
  for (size_t i = 0; i < weight_values.size(); i++)
    weight_values[i] = static_cast<float>(static_cast<int>(i * 13 % 9) - 4) / 4.f;
  for (int q = 0; q < kChannels; q++)
    bias_values[q] = static_cast<float>(q % 7 - 3) / 2.f;
  const Mat weights = test::make_blob(3, 3, 3, 1, kChannels, weight_values.data());
  const Mat bias = test::make_blob(1, kChannels, 1, 1, 1, bias_values.data());
  NetOptions opt;
  opt.packing_layout = true;
  Mat packed_weights;
  repack_mat(weights, packed_weights, 4, opt);
  ASSERT_EQ(packed_weights.c, 8);
  std::vector<float> x_values(kChannels * 9 * 6);
  for (size_t i = 0; i < x_values.size(); i++)
    x_values[i] = static_cast<float>(static_cast<int>(i * 29 % 17) - 8) / 4.f;
  const Mat x = test::make_blob(3, 9, 6, 1, kChannels, x_values.data());
  auto run = [&](const test::LayerLevel& level, const Mat& weight_blob) {
    DepthwisePtr layer(test::new_layer_at(level, LayerType::ConvolutionDepthWise));
    ParamDict pd;
    pd.set_int(0, kChannels);
    pd.set_int(4, 1);
    pd.set_int(5, 1);
    pd.set_int(7, kChannels);
    pd.set_int(19, 1);
    EXPECT_EQ(layer->load_param(pd), 0);
    EXPECT_EQ(layer->create_pipeline(opt), 0);
    const std::vector<Mat> bottoms = {x, weight_blob, bias};
    std::vector<Mat> tops(1);
    EXPECT_EQ(layer->forward(bottoms, tops, opt), 0);
    layer->destroy_pipeline(opt);
    return test::blob_values(tops[0]);
  };
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  // Quarters and halves: every sum exact, so every class gives the same
  // values.
  const std::vector<float> want = run(levels[0], weights);
  ASSERT_EQ(want.size(), static_cast<size_t>(kChannels) * 9 * 6);
  for (const test::LayerLevel& level : levels) {
    SCOPED_TRACE(level.name);
    EXPECT_EQ(run(level, packed_weights), want);
  }
}

TEST(ConvolutionDepthWiseLayerTest, Int8ScalesSpreadAndWeightsQuantiseAtLoad) {
  // 8 channels of a 3x3 window; channel g's weights are (g + 1) / 16 · ±1.
  constexpr int kGroup = 8;
  Mat weights;
  weights.create(kGroup * 9, 4u);
  for (int i = 0; i < kGroup * 9; i++)
    static_cast<float*>(weights.data)[i] = (i / 9 + 1) / 16.f * (i % 2 ? -1.f : 1.f);
  auto one = [](float v) {
    Mat m;
    m.create(1, 4u);
    static_cast<float*>(m.data)[0] = v;
    return m;
  };
  for (int mode : {2, 102}) {
    SCOPED_TRACE(mode);
    ConvolutionDepthWise layer;
    ParamDict pd;
    pd.set_int(0, kGroup);
    pd.set_int(1, 3);
    pd.set_int(6, kGroup * 9);
    pd.set_int(7, kGroup);
    pd.set_int(8, mode);
    ASSERT_EQ(layer.load_param(pd), 0);
    EXPECT_TRUE(layer.supports_int8_storage);
    const Mat records[] = {weights, one(16.f), one(4.f), one(2.f)};
    MatArrayModelBin mb(records);
    ASSERT_EQ(layer.load_model(mb), 0);
    ASSERT_EQ(layer.weight_data.elemsize, 1u);
    ASSERT_EQ(static_cast<int>(layer.weight_data.total()), kGroup * 9);
    const int8_t* w8 = static_cast<const int8_t*>(layer.weight_data.data);
    for (int i = 0; i < kGroup * 9; i++)
      ASSERT_EQ(w8[i], (i / 9 + 1) * (i % 2 ? -1 : 1)) << i;
    for (const Mat* scales : {&layer.weight_int8_scales, &layer.input_int8_scales}) {
      ASSERT_EQ(static_cast<int>(scales->total()), kGroup);
      EXPECT_EQ(static_cast<const float*>(scales->data)[kGroup - 1],
                scales == &layer.weight_int8_scales ? 16.f : 4.f);
    }
    EXPECT_EQ(static_cast<int>(layer.output_int8_scales.total()), mode == 102 ? kGroup : 0);
    // No float path reads the int8 weights: with int8_inference off they
    // are refused.
    NetOptions float_only;
    float_only.int8_inference = false;
    EXPECT_EQ(layer.create_pipeline(float_only), -1);
    Mat input, top;
    input.create(5, 5, kGroup, 4u);
    EXPECT_EQ(layer.forward(input, top, float_only), -1);
  }
}

// The int8 path (oracles/convolution_depthwise.py, numpy): exact sums, and
// packing-1 outputs bit for bit on the generic class; the x86 classes
// within the packed-8 loop's reciprocal estimate.
TEST(ConvolutionDepthWiseLayerTest, Int8Fixture) {
  test::run_layer_fixture("convolution_depthwise_int8");
}

// int8 inputs the fixture cannot give, on every level: int8 blobs at
// packing 1 and 8 are used as they come (brought to the packing the weights
// were laid out for, never quantised again), any other packing is refused,
// and so is a forward with int8_inference off.
// A depthwise 3x3 layer of `channels` with bias, border 1 and
// int8_scale_mode 101.
void set_int8_depthwise_params(ParamDict& pd, int channels) {
  pd.set_int(0, channels);
  pd.set_int(1, 3);
  pd.set_int(4, 1);
  pd.set_int(5, 1);
  pd.set_int(6, channels * 9);
  pd.set_int(7, channels);
  pd.set_int(8, 101);
}

TEST(ConvolutionDepthWiseLayerTest, Int8InputPackingsOnEveryLevel) {
  constexpr int kChannels = 16;
  const int type = layer_type_index("ConvolutionDepthWise");
  ParamDict pd;
  set_int8_depthwise_params(pd, kChannels);
  pd.set_int(9, 1);
  Mat weights, bias, weight_scales, one_scale, output_scale;
  weights.create(kChannels * 9, 4u);
  bias.create(kChannels, 4u);
  weight_scales.create(kChannels, 4u);
  for (int i = 0; i < kChannels * 9; i++)
    static_cast<float*>(weights.data)[i] = ((i * 37) % 19 - 9) / 9.f;
  for (int q = 0; q < kChannels; q++) {
    static_cast<float*>(bias.data)[q] = (q % 5 - 2) / 4.f;
    static_cast<float*>(weight_scales.data)[q] = 127.f - q;
  }
  one_scale.create(1, 4u);
  static_cast<float*>(one_scale.data)[0] = 40.f;
  output_scale.create(1, 4u);
  static_cast<float*>(output_scale.data)[0] = 9.f;
  const Mat records[] = {weights, bias, weight_scales, one_scale, output_scale};
  // The input as int8 bytes at packing 1: channel q, element i.
  Mat input;
  input.create(7, 7, kChannels, 1u);
  for (int q = 0; q < kChannels; q++)
    for (int i = 0; i < 49; i++)
      static_cast<int8_t*>(input.data)[input.cstep * q + i] =
          static_cast<int8_t>((q * 49 + i) * 53 % 255 - 127);

  auto run = [&](const test::LayerLevel& level, bool packing, int input_packing,
                 bool int8_inference, std::vector<float>& values) {
    std::unique_ptr<Layer> layer(test::new_layer_at(level, type));
    NetOptions opt;
    opt.num_threads = 1;
    opt.packing_layout = packing;
    MatArrayModelBin mb(records);
    EXPECT_EQ(layer->load_param(pd), 0);
    EXPECT_EQ(layer->load_model(mb), 0);
    EXPECT_EQ(layer->create_pipeline(opt), 0);
    Mat bottom = input;
    if (input_packing != 1) {
      repack_mat(input, bottom, input_packing, opt);
      EXPECT_EQ(bottom.packing, input_packing);
    }
    opt.int8_inference = int8_inference;
    Mat top;
    const int code = layer->forward(bottom, top, opt);
    if (code == 0)
      values = test::blob_values(top);
    layer->destroy_pipeline(opt);
    return code;
  };
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  std::vector<float> reference;
  ASSERT_EQ(run(levels[0], false, 1, true, reference), 0);
  for (size_t l = 1; l < levels.size(); l++) {
    for (bool packing : {false, true}) {
      SCOPED_TRACE(std::string(levels[l].name) + (packing ? " packed" : " unpacked"));
      for (int input_packing : {1, 8}) {
        SCOPED_TRACE(input_packing);
        std::vector<float> got;
        ASSERT_EQ(run(levels[l], packing, input_packing, true, got), 0);
        ASSERT_EQ(got.size(), reference.size());
        // One step apart at most where a value lies at a rounding point:
        // the fused builds and the packed loop's reciprocal estimate.
        int steps = 0;
        for (size_t i = 0; i < got.size(); i++) {
          EXPECT_LE(std::fabs(got[i] - reference[i]), 1.f) << i;
          steps += got[i] != reference[i];
        }
        EXPECT_LE(steps, static_cast<int>(got.size()) / 50);
      }
      std::vector<float> unused;
      EXPECT_EQ(run(levels[l], packing, 4, true, unused), -1);
      EXPECT_EQ(run(levels[l], packing, 1, false, unused), -1);
    }
  }
}

// Requantized values at rounding points on each int8 path: zero weight
// scales leave each output its bias (output scale 1). The packing-8 loop
// adds 0.5 with the value's sign before it truncates, so ±0.49999997 (whose
// sum with 0.5 rounds to 1) gives ±1; the generic class and the 3x3 kernels
// round half away from zero and give 0.
TEST(ConvolutionDepthWiseLayerTest, Int8RoundingPointsOnEveryPath) {
  constexpr int kChannels = 8;
  const float kBias[kChannels] = {0.49999997f, -0.49999997f, 2.5f,  -2.5f,
                                  126.5f,      -126.5f,      300.f, -127.4f};
  const float kRounded[kChannels] = {0.f, -0.f, 3.f, -3.f, 127.f, -127.f, 127.f, -127.f};
  ParamDict pd;
  set_int8_depthwise_params(pd, kChannels);
  Mat weights, bias, weight_scales, input_scale, output_scale;
  weights.create(kChannels * 9, 4u);
  for (int i = 0; i < kChannels * 9; i++)
    static_cast<float*>(weights.data)[i] = (i % 5 - 2) / 2.f;
  bias.create(kChannels, 4u);
  std::memcpy(bias.data, kBias, sizeof(kBias));
  weight_scales.create(kChannels, 4u);
  std::memset(weight_scales.data, 0, kChannels * sizeof(float));
  input_scale.create(1, 4u);
  static_cast<float*>(input_scale.data)[0] = 40.f;
  output_scale.create(1, 4u);
  static_cast<float*>(output_scale.data)[0] = 1.f;
  const Mat records[] = {weights, bias, weight_scales, input_scale, output_scale};
  const Mat x = depthwise_input(5, 4, kChannels);
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 0; l < levels.size(); l++) {
    for (bool packing : {false, true}) {
      SCOPED_TRACE(std::string(levels[l].name) + (packing ? " packed" : " unpacked"));
      std::unique_ptr<Layer> layer(test::new_layer_at(levels[l], LayerType::ConvolutionDepthWise));
      NetOptions opt;
      opt.packing_layout = packing;
      MatArrayModelBin mb(records);
      ASSERT_EQ(layer->load_param(pd), 0);
      ASSERT_EQ(layer->load_model(mb), 0);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      Mat top;
      ASSERT_EQ(layer->forward(x, top, opt), 0);
      // The packing-8 loop runs on the x86 classes with packing on.
      const bool packed_loop = l > 0 && packing;
      EXPECT_EQ(top.packing, packed_loop ? 8 : 1);
      const std::vector<float> got = test::blob_values(top);
      ASSERT_EQ(got.size(), static_cast<size_t>(kChannels) * 20);
      for (int q = 0; q < kChannels; q++) {
        const float want = packed_loop && q < 2 ? (q == 0 ? 1.f : -1.f) : kRounded[q];
        for (int i = 0; i < 20; i++)
          ASSERT_EQ(got[static_cast<size_t>(q) * 20 + i], want) << "channel " << q << ", " << i;
      }
      layer->destroy_pipeline(opt);
    }
  }
}

// The 3x3 int8 kernels of every level this processor has against numpy's
// exact sums: the SSE2 and AVX builds give numpy's outputs bit for bit, the
// FMA and AVX-512 builds the once-rounded float(S) · factor + bias.
TEST(ConvolutionDepthWiseLayerTest, Int8KernelsAgainstNumpySums) {
  using Kernel = void (*)(const Mat&, Mat&, const int8_t*, const float*, const float*);
  struct Level {
    const char* name;
    bool present;
    bool fused;
    Kernel kernels[2][2];  // [stride 1 or 2][dequant, requant]
  };
  const Level levels[] = {
      {"sse2",
       test::runs_level(IsaLevel::kSse2),
       false,
       {{sse2::depthwise_int8_k3s1_p1_dequant, sse2::depthwise_int8_k3s1_p1_requant},
        {sse2::depthwise_int8_k3s2_p1_dequant, sse2::depthwise_int8_k3s2_p1_requant}}},
      {"avx",
       test::runs_level(IsaLevel::kAvx),
       false,
       {{avx::depthwise_int8_k3s1_p1_dequant, avx::depthwise_int8_k3s1_p1_requant},
        {avx::depthwise_int8_k3s2_p1_dequant, avx::depthwise_int8_k3s2_p1_requant}}},
      {"fma",
       test::runs_level(IsaLevel::kFma),
       true,
       {{fma::depthwise_int8_k3s1_p1_dequant, fma::depthwise_int8_k3s1_p1_requant},
        {fma::depthwise_int8_k3s2_p1_dequant, fma::depthwise_int8_k3s2_p1_requant}}},
      {"avx512",
       test::runs_level(IsaLevel::kAvx512),
       true,
       {{avx512::depthwise_int8_k3s1_p1_dequant, avx512::depthwise_int8_k3s1_p1_requant},
        {avx512::depthwise_int8_k3s2_p1_dequant, avx512::depthwise_int8_k3s2_p1_requant}}},
  };
  const std::vector<test::FixtureCase> cases =
      test::fixture_cases("convolution_depthwise_int8_kernels");
  ASSERT_FALSE(cases.empty());
  for (const test::FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    const test::Shape& out = c.top_shapes[0];
    const int stride = in.w == out.w + 2 ? 1 : 2;
    const bool requant = c.bottoms[2].size() == 2u * in.c;
    const float* bias = c.bottoms.size() > 3 ? c.bottoms[3].data() : nullptr;
    Mat padded;
    padded.create(in.w, in.h, in.c, 1u);
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    for (int q = 0; q < in.c; q++)
      for (size_t i = 0; i < plane; i++)
        static_cast<int8_t*>(padded.data)[padded.cstep * q + i] =
            static_cast<int8_t>(c.bottoms[0][q * plane + i]);
    std::vector<int8_t> weights(c.bottoms[1].begin(), c.bottoms[1].end());
    const float* scales = c.bottoms[2].data();
    const size_t out_plane = static_cast<size_t>(out.w) * out.h;
    for (const Level& level : levels) {
      if (!level.present)
        continue;
      SCOPED_TRACE(level.name);
      Mat top;
      top.create(out.w, out.h, out.c, requant ? 1u : 4u);
      std::memset(top.data, 0x7f, top.total() * top.elemsize);
      level.kernels[stride - 1][requant ? 1 : 0](padded, top, weights.data(), bias, scales);
      // A dequantizing kernel fills each whole channel with its bias (0
      // without one) before it adds the sums: the room after the plane too.
      if (!requant) {
        ASSERT_GT(top.cstep, out_plane);
        for (int q = 0; q < out.c; q++) {
          const float fill = bias ? bias[q] : 0.f;
          const float* channel = static_cast<const float*>(top.data) + top.cstep * q;
          for (size_t e = out_plane; e < top.cstep; e++)
            ASSERT_EQ(std::memcmp(&channel[e], &fill, sizeof fill), 0)
                << "channel " << q << " at " << e << ": " << channel[e] << ", not " << fill;
        }
      }
      const std::vector<float> got = test::blob_values(top);
      ASSERT_EQ(got.size(), c.tops[1].size());
      int mismatches = 0;
      for (size_t i = 0; i < got.size(); i++) {
        const size_t q = i / out_plane;
        float want = c.tops[1][i];
        if (level.fused) {
          const float factor = scales[requant ? 2 * q : q];
          const float v = std::fma(c.tops[0][i], factor, bias ? bias[q] : 0.f);
          want = v;
          if (requant) {
            const float t = v * scales[2 * q + 1];
            want = std::isnan(t) ? -127.f : std::round(std::clamp(t, -127.f, 127.f));
          }
        }
        if (got[i] != want && mismatches++ < 5)
          ADD_FAILURE() << "value " << i << " is " << got[i] << ", expected " << want;
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
