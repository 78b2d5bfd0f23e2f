// The 1-D convolution family against its oracles (oracles/conv1d_family.py)
// at every instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the re-laid weights of the x86 Convolution1D classes.
#include <gtest/gtest.h>

#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution1d_x86.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(Conv1dFamilyLayerTest, Convolution1D) {
  run_layer_fixture("convolution1d");
}
// Each x86 class's own order of sums (four partial sums per vector tile,
// fused or not by level), to the bit.
TEST(Conv1dFamilyLayerTest, Convolution1DSumsInItsLevelsOrder) {
  test::run_level_fixture("convolution1d_order");
}
TEST(Conv1dFamilyLayerTest, ConvolutionDepthWise1D) {
  run_layer_fixture("convolution_depthwise1d");
}
TEST(Conv1dFamilyLayerTest, Pooling1D) {
  run_layer_fixture("pooling1d");
}
TEST(Conv1dFamilyLayerTest, MatMul) {
  run_layer_fixture("matmul");
}
TEST(Conv1dFamilyLayerTest, Convolution3D) {
  run_layer_fixture("convolution3d");
}
TEST(Conv1dFamilyLayerTest, ConvolutionDepthWise3D) {
  run_layer_fixture("convolution_depthwise3d");
}
TEST(Conv1dFamilyLayerTest, Pooling3D) {
  run_layer_fixture("pooling3d");
}
TEST(Conv1dFamilyLayerTest, Einsum) {
  run_layer_fixture("einsum");
}
TEST(Conv1dFamilyLayerTest, Deconvolution1D) {
  run_layer_fixture("deconvolution1d");
}
TEST(Conv1dFamilyLayerTest, DeconvolutionDepthWise1D) {
  run_layer_fixture("deconvolution_depthwise1d");
}
TEST(Conv1dFamilyLayerTest, Deconvolution3D) {
  run_layer_fixture("deconvolution3d");
}
TEST(Conv1dFamilyLayerTest, DeconvolutionDepthWise3D) {
  run_layer_fixture("deconvolution_depthwise3d");
}

// w(o, i, k) of the layouts below: every weight names its own indexes.
float numbered_weight(int o, int i, int k) {
  return static_cast<float>(o * 100 + i * 10 + k);
}

// Loads `layer` with numbered weights and a bias, then packs them.
void load_numbered(Convolution1D& layer, int outch, int inch, int kernel) {
  ParamDict pd;
  pd.set_int(0, outch);
  pd.set_int(1, kernel);
  pd.set_int(5, 1);
  pd.set_int(6, outch * inch * kernel);
  ASSERT_EQ(layer.load_param(pd), 0);
  Mat weights;
  weights.create(outch * inch * kernel, 4u);
  float* w = static_cast<float*>(weights.data);
  for (int o = 0; o < outch; o++)
    for (int i = 0; i < inch; i++)
      for (int k = 0; k < kernel; k++)
        *w++ = numbered_weight(o, i, k);
  Mat bias;
  bias.create(outch, 4u);
  for (int o = 0; o < outch; o++)
    static_cast<float*>(bias.data)[o] = 0.5f + o;
  const Mat model[2] = {weights, bias};
  MatArrayModelBin mb(model);
  ASSERT_EQ(layer.load_model(mb), 0);
  ASSERT_EQ(layer.create_pipeline(NetOptions()), 0);
  EXPECT_TRUE(layer.weight_data.empty());
  ASSERT_EQ(layer.bias_data.w, outch);
  EXPECT_EQ(static_cast<const float*>(layer.bias_data.data)[outch - 1], 0.5f + outch - 1);
}

std::vector<float> channel_values(const Mat& m, int q, int count) {
  const float* p = static_cast<const float*>(m.data) + m.cstep * q;
  return std::vector<float>(p, p + count);
}

// SSE2, 6 output channels, 7 input channels, kernel 3: output tiles 0-3 and
// 4-5, input tiles 0-3, 4-5 and 6, in the block orders of the layout.
TEST(Conv1dFamilyLayerTest, Convolution1DPackedLayoutWorkedExample) {
  sse2::Convolution1D_sse2 layer;
  load_numbered(layer, 6, 7, 3);
  const Mat& packed = layer.weight_packed;
  EXPECT_EQ(packed.w, 48);
  EXPECT_EQ(packed.h, 3);
  EXPECT_EQ(packed.c, 2);
  std::vector<float> first;
  for (int k = 0; k < 3; k++)  // inputs 0-3: input by input, output fastest
    for (int i = 0; i < 4; i++)
      for (int o = 0; o < 4; o++)
        first.push_back(numbered_weight(o, i, k));
  for (int k = 0; k < 3; k++)
    for (int i = 4; i < 6; i++)
      for (int o = 0; o < 4; o++)
        first.push_back(numbered_weight(o, i, k));
  for (int k = 0; k < 3; k++)
    for (int o = 0; o < 4; o++)
      first.push_back(numbered_weight(o, 6, k));
  ASSERT_EQ(first.size(), 84u);
  EXPECT_EQ(channel_values(packed, 0, 84), first);
  std::vector<float> second;
  for (int k = 0; k < 3; k++)  // a pair against 4 inputs: output by output
    for (int o = 4; o < 6; o++)
      for (int i = 0; i < 4; i++)
        second.push_back(numbered_weight(o, i, k));
  for (int k = 0; k < 3; k++)
    for (int i = 4; i < 6; i++)
      for (int o = 4; o < 6; o++)
        second.push_back(numbered_weight(o, i, k));
  for (int k = 0; k < 3; k++)
    for (int o = 4; o < 6; o++)
      second.push_back(numbered_weight(o, 6, k));
  ASSERT_EQ(second.size(), 42u);
  EXPECT_EQ(channel_values(packed, 1, 42), second);
}

// The shapes of the other edges: one channel holds the weights as stored;
// AVX-512 cuts 20 outputs into 16 and 4 and 3 inputs into 2 and 1.
TEST(Conv1dFamilyLayerTest, Convolution1DPackedShapes) {
  {
    sse2::Convolution1D_sse2 layer;
    load_numbered(layer, 1, 1, 5);
    EXPECT_EQ(layer.weight_packed.w, 5);
    EXPECT_EQ(layer.weight_packed.h, 1);
    EXPECT_EQ(layer.weight_packed.c, 1);
    EXPECT_EQ(channel_values(layer.weight_packed, 0, 5),
              (std::vector<float>{0.f, 1.f, 2.f, 3.f, 4.f}));
  }
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  avx512::Convolution1D_avx512 layer;
  load_numbered(layer, 20, 3, 1);
  EXPECT_EQ(layer.weight_packed.w, 32);
  EXPECT_EQ(layer.weight_packed.h, 2);
  EXPECT_EQ(layer.weight_packed.c, 2);
  const std::vector<float> tail = channel_values(layer.weight_packed, 1, 12);
  // Outputs 16-19: inputs 0 and 1, then input 2, output fastest.
  EXPECT_EQ(tail[0], numbered_weight(16, 0, 0));
  EXPECT_EQ(tail[4], numbered_weight(16, 1, 0));
  EXPECT_EQ(tail[11], numbered_weight(19, 2, 0));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
