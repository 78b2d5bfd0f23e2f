// The 1-D convolution family against its oracles (oracles/conv1d_family.py)
// at every instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the re-laid weights of the x86 Convolution1D classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/matmul.h"
#include "nn_runtime/layer/x86/convolution1d_x86.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/activation_steps_check.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"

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
// An empty operand (rank 0) beside one of rank 3 or 4 leaves the broadcast
// no output to make (-100, not logged) in every class; beside rank 1 or 2 no
// rule takes the pair (-1, with the ranks logged).
TEST(Conv1dFamilyLayerTest, MatMulEmptyOperand) {
  Mat rank1, rank2, rank3, rank4;
  rank1.create(5, 4u);
  rank2.create(5, 3, 4u);
  rank3.create(5, 5, 2, 4u);
  rank4.create(5, 5, 3, 2, 4u);
  const Mat empty;
  struct Case {
    const Mat* a;
    const Mat* b;
    int code;
    const char* log;  // null: nothing logged
  };
  const Case kCases[] = {{&empty, &rank3, -100, nullptr},
                         {&rank4, &empty, -100, nullptr},
                         {&empty, &empty, -1, "2 impossible matmul 0 0"},
                         {&empty, &rank2, -1, "2 impossible matmul 0 2"},
                         {&rank1, &empty, -1, "2 impossible matmul 1 0"}};
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::MatMul));
    ASSERT_EQ(layer->load_param(ParamDict()), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << "ranks " << c.a->dims << " " << c.b->dims);
      std::vector<Mat> tops(1);
      test::LogCapture log;
      EXPECT_EQ(layer->forward({*c.a, *c.b}, tops, opt), c.code);
      EXPECT_EQ(log.lines(), c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    }
    layer->destroy_pipeline(opt);
  }
}

// Refusals for a layer without its weights, its product layer or its
// blobs: -1 with one error line, in every class.
TEST(Conv1dFamilyLayerTest, RefusalsWithoutWeightsOrBlobsAreLogged) {
  Mat plane;
  plane.create(6, 4, 4u);
  Mat image;
  image.create(6, 4, 2, 4u);
  ASSERT_FALSE(plane.empty());
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* what;
    int type;
    std::vector<Mat> bottoms;
    size_t tops;
    bool conv;  // a convolution's output count and kernel set
  };
  const Case kCases[] = {
      {"Deconvolution1D without weights", LayerType::Deconvolution1D, {plane}, 1, true},
      {"DeconvolutionDepthWise1D without weights",
       LayerType::DeconvolutionDepthWise1D,
       {plane},
       1,
       true},
      {"ConvolutionDepthWise1D without weights",
       LayerType::ConvolutionDepthWise1D,
       {plane},
       1,
       true},
      {"MatMul of one input", LayerType::MatMul, {plane}, 1, false},
      {"MatMul without a top", LayerType::MatMul, {plane, plane}, 0, false},
      {"DeformableConv2D without an input", LayerType::DeformableConv2D, {}, 1, true},
      {"DeformableConv2D without a top", LayerType::DeformableConv2D, {image, image}, 0, true},
      {"Einsum without an operand", LayerType::Einsum, {}, 1, false},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, c.type));
      ASSERT_NE(layer, nullptr);
      ParamDict pd;
      if (c.conv) {
        pd.set_int(0, 4);
        pd.set_int(1, 1);
      }
      if (c.type == LayerType::Einsum) {
        const char equation[] = "ij->i";
        Mat text;
        text.create(5, 4u);
        for (int i = 0; i < 5; i++)
          static_cast<int*>(text.data)[i] = equation[i];
        pd.set_array(0, text);
      }
      ASSERT_EQ(layer->load_param(pd), 0);
      std::vector<Mat> tops(c.tops);
      test::LogCapture log;
      Mat top;
      const int code = layer->single_blob_io ? layer->forward(c.bottoms[0], top, NetOptions())
                                             : layer->forward(c.bottoms, tops, NetOptions());
      EXPECT_EQ(code, -1);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].rfind("2 ", 0), 0u) << log.lines()[0];
    }
    // The x86 classes multiply through a product layer that create_pipeline
    // makes.
    if (std::string(level.name) != "generic") {
      std::unique_ptr<Layer> matmul(test::new_layer_at(level, LayerType::MatMul));
      ASSERT_EQ(matmul->load_param(ParamDict()), 0);
      Mat a, b;
      a.create(3, 2, 4u);
      b.create(2, 3, 4u);
      std::vector<Mat> tops(1);
      test::LogCapture log;
      EXPECT_EQ(matmul->forward({a, b}, tops, NetOptions()), -1);
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
}

// Deconvolution3D's cuts that give no output (-100, the top left empty):
// margins past the full extent are refused by copy_cut_border_3d with its
// log line; a requested size whose pads are neither positive nor -233 or
// -234 writes nothing and logs nothing (the full result here: 3 x 3 x 3).
TEST(Conv1dFamilyLayerTest, Deconvolution3DCutsWithoutOutput) {
  struct Case {
    const char* what;
    int param;
    int value;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"pads of 2 on a width of 3",
       4,
       2,
       {"2 copy_cut_border_3d parameter error, top: 2, bottom: 2, left: 2, right: 2, "
        "front: 2, behind: 2, src.w: 3, src.h: 3, src.d: 3"}},
      {"output_w 2 without -233 or -234", 25, 2, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Layer> layer(new_cpu_layer(LayerType::Deconvolution3D));
    ParamDict pd;
    pd.set_int(0, 1);
    pd.set_int(1, 2);
    pd.set_int(6, 8);
    pd.set_int(c.param, c.value);
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat weights;
    weights.create(8, 4u);
    for (int i = 0; i < 8; i++)
      static_cast<float*>(weights.data)[i] = 0.5f;
    MatArrayModelBin mb(&weights);
    ASSERT_EQ(layer->load_model(mb), 0);
    Mat bottom;
    bottom.create(2, 2, 2, 1, 4u);
    for (int i = 0; i < 8; i++)
      static_cast<float*>(bottom.data)[i] = 1.f;
    test::LogCapture log;
    Mat top;
    EXPECT_EQ(layer->forward(bottom, top, NetOptions()), -100);
    EXPECT_TRUE(top.empty());
    EXPECT_EQ(log.lines(), c.log);
  }
}
// Counts its blocks; `refuse`: hands out none.
class MatMulScratchAllocator : public Allocator {
 public:
  explicit MatMulScratchAllocator(bool refuse = false) : refuse_(refuse) {}
  void* allocate(size_t size) override {
    if (refuse_)
      return nullptr;
    count++;
    return std::aligned_alloc(64, (size + 63) / 64 * 64);
  }
  void deallocate(void* pointer) override { std::free(pointer); }
  int count = 0;

 private:
  bool refuse_;
};

// The x86 classes' products run in a Gemm sub-layer: one whose scratch
// cannot be had fails the forward with its code, so that no output is handed
// on unwritten.
TEST(Conv1dFamilyLayerTest, MatMulX86PassesAFailedProductOn) {
  Mat a, b;
  a.create(48, 64, 4u);
  b.create(40, 48, 4u);
  std::fill_n(static_cast<float*>(a.data), a.total(), 0.5f);
  std::fill_n(static_cast<float*>(b.data), b.total(), 0.25f);
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    std::unique_ptr<Layer> layer(test::new_layer_at(levels[l], LayerType::MatMul));
    ASSERT_EQ(layer->load_param(ParamDict()), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward({a, b}, tops, opt), 0);
    MatMulScratchAllocator refusing(true);
    opt.temp_alloc = &refusing;
    std::vector<Mat> refused(1);
    EXPECT_EQ(layer->forward({a, b}, refused, opt), -100);
    layer->destroy_pipeline(opt);
  }
}

// The generic class reads Bᵗ row by row: a B stored transposed in place,
// any other B matrix through a transposed copy from temp_alloc (one block,
// reused from slice to slice), a vector B as its own row. A copy that
// cannot be made fails the forward.
TEST(Conv1dFamilyLayerTest, MatMulGenericTransposesBIntoScratch) {
  struct Case {
    const char* name;
    int a_dims, a_w, a_h, a_c;
    int b_dims, b_w, b_h, b_c;
    int transpose_b;
    int copies;
  };
  const Case kCases[] = {
      {"2d_by_2d", 2, 5, 3, 1, 2, 4, 5, 1, 0, 1},
      {"2d_by_2d_stored_transposed", 2, 5, 3, 1, 2, 5, 4, 1, 1, 0},
      {"3d_by_2d_one_slice", 3, 5, 3, 4, 2, 4, 5, 1, 0, 1},
      {"3d_by_3d_per_channel", 3, 5, 3, 1, 3, 4, 5, 5, 0, 1},
      {"1d_by_3d_stack", 1, 5, 1, 1, 3, 4, 5, 6, 0, 1},
      {"2d_by_vector", 2, 5, 3, 1, 1, 5, 1, 1, 0, 0},
      {"3d_by_vector", 3, 5, 3, 2, 1, 5, 1, 1, 0, 0},
  };
  auto blob = [](int dims, int w, int h, int c) {
    Mat m;
    if (dims == 1)
      m.create(w, 4u);
    else if (dims == 2)
      m.create(w, h, 4u);
    else
      m.create(w, h, c, 4u);
    std::fill_n(static_cast<float*>(m.data), m.total(), 0.5f);
    return m;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MatMul layer;
    ParamDict pd;
    pd.set_int(0, c.transpose_b);
    ASSERT_EQ(layer.load_param(pd), 0);
    const std::vector<Mat> bottoms = {blob(c.a_dims, c.a_w, c.a_h, c.a_c),
                                      blob(c.b_dims, c.b_w, c.b_h, c.b_c)};
    MatMulScratchAllocator scratch;
    NetOptions opt;
    opt.temp_alloc = &scratch;
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer.forward(bottoms, tops, opt), 0);
    EXPECT_EQ(scratch.count, c.copies);
    // Every output element is a dot product of K = 5 halves times halves.
    const Mat& top = tops[0];
    const size_t n = static_cast<size_t>(top.w) * top.h * top.d;
    for (int q = 0; q < top.c; q++)
      for (size_t k = 0; k < n; k++)
        ASSERT_EQ(static_cast<const float*>(top.data)[q * top.cstep + k], 1.25f);
    MatMulScratchAllocator refusing(true);
    opt.temp_alloc = &refusing;
    std::vector<Mat> refused(1);
    EXPECT_EQ(layer.forward(bottoms, refused, opt), c.copies > 0 ? -100 : 0);
  }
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
// Deconvolution1D makes its full-size result (here 19 x 3), then cuts it:
// with a cut the result is scratch from temp_alloc and only the cut top
// (15 x 3) comes from blob_alloc; without one the result is the top, from
// blob_alloc. On every route (the vector code with FMA or AVX-512, the
// stride phases, the plain scatter for a step of 0).
TEST(Conv1dFamilyLayerTest, Deconvolution1DBuildsTheFullResultThenCuts) {
  struct Case {
    const char* what;
    int stride;
    int pad;
    int full_w;
    int top_w;
  };
  const Case kCases[] = {{"stride 2, pads 2", 2, 2, 19, 15},
                         {"stride 2, no pad", 2, 0, 19, 19},
                         {"stride 0, pads 1", 0, 1, 3, 1}};
  std::vector<float> weights(36), input(4 * 9);
  for (size_t i = 0; i < weights.size(); i++)
    weights[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
  for (size_t i = 0; i < input.size(); i++)
    input[i] = 0.125f * static_cast<float>(i % 7) - 0.375f;
  const Mat bottom = test::make_blob(2, 9, 4, 1, 1, input.data());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Layer> layer(new_cpu_layer(LayerType::Deconvolution1D));
    ParamDict pd;
    pd.set_int(0, 3);
    pd.set_int(1, 3);
    pd.set_int(3, c.stride);
    pd.set_int(4, c.pad);
    pd.set_int(6, 36);
    ASSERT_EQ(layer->load_param(pd), 0);
    const Mat weight_mat = test::make_blob(1, 36, 1, 1, 1, weights.data());
    MatArrayModelBin mb(&weight_mat);
    ASSERT_EQ(layer->load_model(mb), 0);
    // The sizes a full-size result and a top ask of an allocator.
    test::SizeRecordingAllocator probe;
    Mat full_probe, top_probe;
    full_probe.create(c.full_w, 3, 4u, &probe);
    top_probe.create(c.top_w, 3, 4u, &probe);
    ASSERT_EQ(probe.sizes.size(), 2u);
    test::SizeRecordingAllocator temp, blob;
    NetOptions opt;
    opt.temp_alloc = &temp;
    opt.blob_alloc = &blob;
    Mat top;
    ASSERT_EQ(layer->forward(bottom, top, opt), 0);
    EXPECT_EQ(top.w, c.top_w);
    const size_t full_size = probe.sizes[0];
    EXPECT_EQ(std::count(temp.sizes.begin(), temp.sizes.end(), full_size), c.pad > 0 ? 1 : 0);
    EXPECT_EQ(blob.sizes, std::vector<size_t>{probe.sizes[1]});
  }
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
void load_numbered_weights(Convolution1D& layer, int outch, int inch, int kernel) {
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
}

void load_numbered(Convolution1D& layer, int outch, int inch, int kernel) {
  load_numbered_weights(layer, outch, inch, kernel);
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
// AVX-512 cuts 20 outputs into 16 and 4 and 3 inputs into 2 and 1 (its
// layout from the shared packer, which runs on any processor).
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
  Convolution1D layer;
  load_numbered_weights(layer, 20, 3, 1);
  Mat packed;
  int packed_input_channels = 0;
  ASSERT_EQ(convolution1d_pack_weights(layer, 16, packed, packed_input_channels), 0);
  EXPECT_EQ(packed_input_channels, 3);
  EXPECT_EQ(packed.w, 32);
  EXPECT_EQ(packed.h, 2);
  EXPECT_EQ(packed.c, 2);
  const std::vector<float> tail = channel_values(packed, 1, 12);
  // Outputs 16-19: inputs 0 and 1, then input 2, output fastest.
  EXPECT_EQ(tail[0], numbered_weight(16, 0, 0));
  EXPECT_EQ(tail[4], numbered_weight(16, 1, 0));
  EXPECT_EQ(tail[11], numbered_weight(19, 2, 0));
}

// The packed tiles take the fused activation of the Convolution1D steps at
// every level (leaky ReLU as max + slope·min on every width, the logarithm
// x + e·ln 2 first, tanh as 2r·(2 − d·r) − 1), bit for bit against the same
// layer's sums without it; a NaN and an infinity among the inputs.
TEST(Conv1dFamilyLayerTest, Convolution1DActivationSteps) {
  constexpr int kIn = 16, kOut = 16, kKernel = 3, kWidth = 23;
  std::vector<float> values(static_cast<size_t>(kIn) * kWidth);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = 6.f * std::sin(0.47f * static_cast<float>(i));
  values[5] = NAN;
  values[3 * kWidth + 11] = INFINITY;
  const Mat x = test::make_blob(2, kWidth, kIn, 1, 1, values.data());
  Mat weights, bias;
  weights.create(kOut * kIn * kKernel, 4u);
  for (int i = 0; i < weights.w; i++)
    static_cast<float*>(weights.data)[i] = std::cos(0.23f * i);
  bias.create(kOut, 4u);
  for (int o = 0; o < kOut; o++)
    static_cast<float*>(bias.data)[o] = 1.25f * o - 10.f;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    SCOPED_TRACE(level.name);
    auto run = [&](const test::Activation& activation) {
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Convolution1D));
      ParamDict pd;
      pd.set_int(0, kOut);
      pd.set_int(1, kKernel);
      pd.set_int(4, 1);
      pd.set_int(5, 1);
      pd.set_int(6, weights.w);
      pd.set_int(9, activation.type);
      pd.set_array(10, test::activation_args(activation));
      EXPECT_EQ(layer->load_param(pd), 0);
      const Mat model[2] = {weights, bias};
      MatArrayModelBin mb(model);
      EXPECT_EQ(layer->load_model(mb), 0);
      NetOptions opt;
      EXPECT_EQ(layer->create_pipeline(opt), 0);
      Mat packed, top;
      repack_mat(x, packed, test::packing_for(x, level.max_packing), opt);
      EXPECT_EQ(layer->forward(packed, top, opt), 0);
      EXPECT_EQ(top.packing, level.max_packing);
      layer->destroy_pipeline(opt);
      return top;
    };
    test::expect_activation_steps(
        test::isa_level_named(level.name), VectorFunction::kConvolution1DActivation,
        [&](int) { return level.max_packing; }, run);
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
