// Deconvolution and DeconvolutionDepthWise against their PyTorch oracle
// (oracles/deconvolution.py) at every instruction-set level this processor
// has, packing off and on (see layer_harness.h), and what the case table cannot show: forwards
// whose options or input packing differ from create_pipeline's, the pipeline's single use of the
// weights, and a failing Gemm product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/deconvolution_depthwise_x86.h"
#include "nn_runtime/layer/x86/deconvolution_x86.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/activation_steps_check.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

TEST(DeconvolutionLayerTest, Fixture) {
  test::run_layer_fixture("deconvolution");
}

// The grouped and depthwise type against the same oracle.
TEST(DeconvolutionDepthWiseLayerTest, Fixture) {
  test::run_layer_fixture("deconvolution_depthwise");
}

// Each x86 class's direct path sums in its level's order (one sum per output
// element, input group first), to the bit.
TEST(DeconvolutionLayerTest, DirectPathSumsInItsLevelsOrder) {
  test::run_level_fixture("deconvolution_direct_order");
}

struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(NetOptions());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

// A 4x4 stride-2 layer of C_in → C_out with bias and ReLU at `level`,
// weights and bias from a fixed pattern.
LayerPtr make_layer(const test::LayerLevel& level, int C_in, int C_out) {
  LayerPtr layer(test::new_layer_at(level, LayerType::Deconvolution));
  const int count = C_out * C_in * 16;
  Mat weights, bias;
  weights.create(count, 4u);
  bias.create(C_out, 4u);
  for (int i = 0; i < count; i++)
    static_cast<float*>(weights.data)[i] = std::sin(0.37f * i);
  for (int i = 0; i < C_out; i++)
    static_cast<float*>(bias.data)[i] = 0.1f * i - 0.3f;
  ParamDict pd;
  pd.set_int(0, C_out);
  pd.set_int(1, 4);
  pd.set_int(3, 2);
  pd.set_int(4, 1);
  pd.set_int(5, 1);
  pd.set_int(6, count);
  pd.set_int(9, kActivationReLU);
  // The stored form: tagged single precision, as a model file gives it.
  const Mat arrays[2] = {weights, bias};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_param(pd), 0);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

Mat ramp_image(int w, int h, int c) {
  std::vector<float> values(static_cast<size_t>(w) * h * c);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = std::cos(0.11f * static_cast<float>(i));
  return test::make_blob(3, w, h, 1, c, values.data());
}

void expect_near_values(const Mat& got, const Mat& expected) {
  const std::vector<float> a = test::blob_values(got);
  const std::vector<float> b = test::blob_values(expected);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(got.w, expected.w);
  ASSERT_EQ(got.h, expected.h);
  for (size_t i = 0; i < a.size(); i++)
    ASSERT_NEAR(a[i], b[i], 1e-4f * (1.f + std::fabs(b[i]))) << "value " << i;
}

// create_pipeline records its path and packings: a forward given the other
// gemm_conv and packing_layout values, or an input at another packing, runs
// the prepared path on the input repacked, to the generic class's values. A
// second create_pipeline finds no weights and leaves that path in place.
TEST(DeconvolutionLayerTest, ForwardRunsThePreparedPathWhateverItsOptions) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  LayerPtr generic = make_layer(levels[0], 16, 8);
  ASSERT_EQ(generic->create_pipeline(NetOptions()), 0);
  const Mat x = ramp_image(7, 5, 16);
  Mat expected;
  ASSERT_EQ(generic->forward(x, expected, NetOptions()), 0);

  for (size_t l = 1; l < levels.size(); l++) {
    for (bool gemm : {true, false}) {
      SCOPED_TRACE(std::string(levels[l].name) + (gemm ? " gemm" : " direct"));
      LayerPtr layer = make_layer(levels[l], 16, 8);
      auto* simd = dynamic_cast<Deconvolution_simd*>(layer.get());
      ASSERT_NE(simd, nullptr);
      Mat top;
      EXPECT_EQ(layer->forward(x, top, NetOptions()), -1) << "before create_pipeline";
      NetOptions opt;
      opt.gemm_conv = gemm;
      opt.packing_layout = true;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_EQ(simd->prepared_path(),
                gemm ? Deconvolution_simd::Path::kGemm : Deconvolution_simd::Path::kDirect);
      EXPECT_EQ(simd->prepared_in_pack(), test::packing_for(x, levels[l].max_packing));
      EXPECT_TRUE(simd->weight_data.empty()) << "the weights live in the prepared path";
      EXPECT_EQ(layer->create_pipeline(opt), -1) << "no weights left to prepare";

      NetOptions other = opt;
      other.gemm_conv = !gemm;
      other.packing_layout = false;
      Mat packed;
      repack_mat(x, packed, test::packing_for(x, levels[l].max_packing), NetOptions());
      for (const Mat* input : std::vector<const Mat*>{&x, &packed}) {
        for (const NetOptions* forward_opt : std::vector<const NetOptions*>{&opt, &other}) {
          Mat out;
          ASSERT_EQ(layer->forward(*input, out, *forward_opt), 0);
          EXPECT_EQ(out.packing, test::packing_for(expected, levels[l].max_packing));
          expect_near_values(out, expected);
        }
      }
    }
  }
}

// The gemm product comes from the output's allocator: when it cannot be
// made the forward passes the Gemm's -100 on instead of scattering an
// empty product.
TEST(DeconvolutionLayerTest, FailedGemmProductIsReported) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    LayerPtr layer(test::new_layer_at(levels[l], LayerType::Deconvolution));
    ParamDict pd;
    pd.set_int(0, 4);
    pd.set_int(1, 3);
    pd.set_int(6, 4 * 4 * 9);
    Mat weights;
    weights.create(4 * 4 * 9, 4u);
    for (int i = 0; i < 4 * 4 * 9; i++)
      static_cast<float*>(weights.data)[i] = 0.01f * i;
    const Mat arrays[1] = {weights};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_param(pd), 0);
    ASSERT_EQ(layer->load_model(mb), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    // No crop: the output is the first block, the product the second.
    test::LimitedAllocator one_block(1);
    opt.blob_alloc = &one_block;
    Mat top;
    EXPECT_EQ(layer->forward(ramp_image(5, 6, 4), top, opt), -100);
  }
}

// A DeconvolutionDepthWise of C_in → C_out in `groups` groups, 3x3 stride
// 2, bias and sigmoid, `border` cut off every side, at `level`.
LayerPtr make_grouped_layer(const test::LayerLevel& level,
                            int C_in,
                            int C_out,
                            int groups,
                            int border = 0,
                            int dilation = 1) {
  LayerPtr layer(test::new_layer_at(level, LayerType::DeconvolutionDepthWise));
  const int count = C_out * (C_in / groups) * 9;
  Mat weights, bias;
  weights.create(count, 4u);
  bias.create(C_out, 4u);
  for (int i = 0; i < count; i++)
    static_cast<float*>(weights.data)[i] = std::sin(0.29f * i);
  for (int i = 0; i < C_out; i++)
    static_cast<float*>(bias.data)[i] = 0.05f * i - 0.2f;
  ParamDict pd;
  pd.set_int(0, C_out);
  pd.set_int(1, 3);
  pd.set_int(2, dilation);
  pd.set_int(3, 2);
  pd.set_int(4, border);
  pd.set_int(5, 1);
  pd.set_int(6, count);
  pd.set_int(7, groups);
  pd.set_int(9, kActivationSigmoid);
  const Mat arrays[2] = {weights, bias};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_param(pd), 0);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

// The grouped type records its path and packings too: depthwise and grouped
// layers give the generic values whatever the forward's options or input
// packing (also after a second create_pipeline), and a group layer's
// failure comes back from the forward.
TEST(DeconvolutionDepthWiseLayerTest, ForwardRunsThePreparedPathAndPassesFailuresOn) {
  struct Case {
    int C_in, C_out, groups;
    bool depthwise;
  } const cases[] = {{8, 8, 8, true}, {8, 16, 2, false}, {16, 24, 4, false}};
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.C_in) + " to " + std::to_string(c.C_out));
    LayerPtr generic = make_grouped_layer(levels[0], c.C_in, c.C_out, c.groups);
    ASSERT_EQ(generic->create_pipeline(NetOptions()), 0);
    const Mat x = ramp_image(6, 5, c.C_in);
    Mat expected;
    ASSERT_EQ(generic->forward(x, expected, NetOptions()), 0);
    for (size_t l = 1; l < levels.size(); l++) {
      SCOPED_TRACE(levels[l].name);
      LayerPtr layer = make_grouped_layer(levels[l], c.C_in, c.C_out, c.groups);
      auto* simd = dynamic_cast<DeconvolutionDepthWise_simd*>(layer.get());
      ASSERT_NE(simd, nullptr);
      NetOptions opt;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_EQ(simd->prepared_depthwise(), c.depthwise);
      EXPECT_TRUE(simd->weights.empty());
      if (c.depthwise) {
        // Unpacked, the turned kernels are one 1-D run of weight_count floats.
        LayerPtr unpacked = make_grouped_layer(levels[l], c.C_in, c.C_out, c.groups);
        auto* flat = dynamic_cast<DeconvolutionDepthWise_simd*>(unpacked.get());
        NetOptions off;
        off.packing_layout = false;
        ASSERT_EQ(unpacked->create_pipeline(off), 0);
        EXPECT_EQ(flat->packed_weights.dims, 1);
        EXPECT_EQ(flat->packed_weights.w, flat->weight_count);
        EXPECT_EQ(flat->packed_weights.elemsize, 4u);
      } else {
        // Each group layer's biases are a view into the layer's own.
        ASSERT_EQ(simd->group_layers.size(), static_cast<size_t>(c.groups));
        for (int g = 0; g < c.groups; g++) {
          const auto* inner = dynamic_cast<const Deconvolution*>(simd->group_layers[g]);
          ASSERT_NE(inner, nullptr);
          EXPECT_EQ(inner->bias_data.data,
                    static_cast<const float*>(simd->biases.data) + g * (c.C_out / c.groups));
        }
      }
      // A second call finds no weights and keeps the prepared path.
      EXPECT_EQ(layer->create_pipeline(opt), 0);
      NetOptions other = opt;
      other.packing_layout = false;
      Mat packed;
      repack_mat(x, packed, test::packing_for(x, levels[l].max_packing), NetOptions());
      for (const Mat* input : std::vector<const Mat*>{&x, &packed}) {
        for (const NetOptions* forward_opt : std::vector<const NetOptions*>{&opt, &other}) {
          Mat out;
          ASSERT_EQ(layer->forward(*input, out, *forward_opt), 0);
          expect_near_values(out, expected);
        }
      }
      if (!c.depthwise) {
        // The uncropped output takes the one block; the group layers' own
        // products cannot be made.
        test::LimitedAllocator one_block(1);
        NetOptions failing = opt;
        failing.blob_alloc = &one_block;
        Mat top;
        EXPECT_EQ(layer->forward(x, top, failing), -100);
        // Group weights that cannot be made fail create_pipeline, and a
        // forward without a prepared path refuses.
        LayerPtr unprepared = make_grouped_layer(levels[l], c.C_in, c.C_out, c.groups);
        {
          test::CountingHeap heap;
          heap.set_failing(true);
          EXPECT_EQ(unprepared->create_pipeline(opt), -100);
        }
        EXPECT_EQ(unprepared->forward(x, top, opt), -1);
      }
    }
  }
}

// Each intermediate comes from its options' allocator: the packed kernels
// (repacked at create_pipeline) and the uncropped output repacked up from
// the group outputs from blob_alloc; with weights as inputs the flattened
// weight blob from blob_alloc and only the rearranged weights from
// temp_alloc.
TEST(DeconvolutionDepthWiseLayerTest, IntermediatesTakeTheirOptionsAllocators) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    {
      // The allocators outlive the layers holding their blocks.
      test::SizeRecordingAllocator blobs;
      test::LimitedAllocator none(0);
      LayerPtr layer = make_grouped_layer(levels[l], 8, 8, 8);
      const auto* simd = dynamic_cast<const DeconvolutionDepthWise_simd*>(layer.get());
      ASSERT_NE(simd, nullptr);
      NetOptions opt;
      opt.blob_alloc = &blobs;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_GT(simd->packed_weights.packing, 1);
      EXPECT_EQ(simd->packed_weights.allocator, &blobs);
      LayerPtr failing = make_grouped_layer(levels[l], 8, 8, 8);
      opt.blob_alloc = &none;
      EXPECT_EQ(failing->create_pipeline(opt), -100);
    }
    {
      // 8 → 12 in 2 groups: the group outputs (6 channels) at packing 1,
      // the uncropped 13x11 output at 4, cut by 1 on every side.
      test::SizeRecordingAllocator blobs, scratch;
      LayerPtr generic = make_grouped_layer(levels[0], 8, 12, 2, 1);
      LayerPtr layer = make_grouped_layer(levels[l], 8, 12, 2, 1);
      ASSERT_EQ(generic->create_pipeline(NetOptions()), 0);
      ASSERT_EQ(layer->create_pipeline(NetOptions()), 0);
      const Mat x = ramp_image(6, 5, 8);
      Mat expected, top;
      ASSERT_EQ(generic->forward(x, expected, NetOptions()), 0);
      NetOptions opt;
      opt.blob_alloc = &blobs;
      opt.temp_alloc = &scratch;
      ASSERT_EQ(layer->forward(x, top, opt), 0);
      expect_near_values(top, expected);
      size_t largest = 0;
      for (size_t size : blobs.sizes)
        largest = std::max(largest, size);
      EXPECT_GE(largest, 13u * 11u * 12u * sizeof(float)) << "the uncropped output";
    }
  }
  for (const test::LayerLevel& level : levels) {
    SCOPED_TRACE(level.name);
    // Depthwise over 6 channels (packing 1 at every level, so no input is
    // repacked), 3x3 weights given as a blob whose channels (9 floats) have
    // gaps, so flattening copies it.
    test::LimitedAllocator one_block(1);
    LayerPtr layer(test::new_layer_at(level, LayerType::DeconvolutionDepthWise));
    ParamDict pd;
    pd.set_int(0, 6);
    pd.set_int(1, 3);
    pd.set_int(3, 2);
    pd.set_int(7, 6);
    pd.set_int(28, 1);
    ASSERT_EQ(layer->load_param(pd), 0);
    ASSERT_EQ(layer->create_pipeline(NetOptions()), 0);
    std::vector<float> kernel(54);
    for (size_t i = 0; i < kernel.size(); i++)
      kernel[i] = std::sin(0.37f * static_cast<float>(i));
    const std::vector<Mat> bottoms = {ramp_image(5, 4, 6),
                                      test::make_blob(4, 3, 3, 1, 6, kernel.data())};
    std::vector<Mat> expected(1), tops(1);
    ASSERT_EQ(layer->forward(bottoms, expected, NetOptions()), 0);
    NetOptions opt;
    opt.temp_alloc = &one_block;
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    expect_near_values(tops[0], expected[0]);
  }
}

// A dilation of 0 (every kernel position on the window's origin; the
// fixture's depthwise cases hold its values) in the grouped case: the
// generic class computes it, the x86 classes' group layers (Deconvolution)
// refuse it, so create_pipeline fails and the forward has no path.
TEST(DeconvolutionDepthWiseLayerTest, GroupedDilationZeroFailsTheGroupLayers) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  const Mat x = ramp_image(6, 5, 8);
  LayerPtr generic = make_grouped_layer(levels[0], 8, 16, 2, 0, 0);
  ASSERT_EQ(generic->create_pipeline(NetOptions()), 0);
  Mat top;
  ASSERT_EQ(generic->forward(x, top, NetOptions()), 0);
  EXPECT_EQ(top.w, 11);
  EXPECT_EQ(top.h, 9);
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    LayerPtr layer = make_grouped_layer(levels[l], 8, 16, 2, 0, 0);
    EXPECT_EQ(layer->create_pipeline(NetOptions()), -1);
    Mat out;
    EXPECT_EQ(layer->forward(x, out, NetOptions()), -1);
  }
}

// A stride of 0 (every window of that axis on the same origin): the generic
// class against the oracle; the x86 classes, whose gather divides by the
// stride, refuse the same models at create_pipeline, and their forwards
// fail, with model weights and with weights as inputs.
TEST(DeconvolutionDepthWiseLayerTest, StrideZeroComputedByGenericRefusedByX86) {
  test::run_level_fixture("deconvolution_depthwise_stride_0");
  const std::vector<test::FixtureCase> cases =
      test::fixture_cases("deconvolution_depthwise_stride_0");
  ASSERT_FALSE(cases.empty());
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    for (const test::FixtureCase& c : cases) {
      SCOPED_TRACE(std::string(levels[l].name) + " " + c.name);
      LayerPtr layer(test::new_layer_at(levels[l], LayerType::DeconvolutionDepthWise));
      ASSERT_TRUE(layer);
      ASSERT_EQ(test::load_case(*layer, c), 0);
      EXPECT_EQ(layer->create_pipeline(NetOptions()), -1);
      std::vector<Mat> bottoms, tops(1);
      for (size_t i = 0; i < c.bottoms.size(); i++) {
        const test::Shape& s = c.bottom_shapes[i];
        bottoms.push_back(test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[i].data()));
      }
      if (bottoms.size() > 1)
        EXPECT_EQ(layer->forward(bottoms, tops, NetOptions()), -1);
      else
        EXPECT_EQ(layer->forward(bottoms[0], tops[0], NetOptions()), -1);
      EXPECT_TRUE(tops[0].empty());
    }
  }
}

// No output channel or an empty kernel holds no weight: load_param takes
// such a model with a weight_count of 0, and the empty load fails
// load_model (-100) at every level; any other count is refused (-1), and so
// is a negative kernel or output count.
TEST(DeconvolutionDepthWiseLayerTest, NoOutputsOrEmptyKernelHoldNoWeight) {
  struct Row {
    int outputs, kernel, weight_count, load_param;
  };
  const Row rows[] = {{4, 0, 0, 0},  {0, 3, 0, 0},   {4, 0, 36, -1},
                      {0, 3, 9, -1}, {-4, 3, 0, -1}, {4, -1, 0, -1}};
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << level.name << " outputs " << r.outputs << " kernel "
                                      << r.kernel << " weights " << r.weight_count);
      LayerPtr layer(test::new_layer_at(level, LayerType::DeconvolutionDepthWise));
      ParamDict pd;
      pd.set_int(0, r.outputs);
      pd.set_int(1, r.kernel);
      pd.set_int(6, r.weight_count);
      pd.set_int(7, 2);
      ASSERT_EQ(layer->load_param(pd), r.load_param);
      if (r.load_param != 0)
        continue;
      const Mat none[1];
      MatArrayModelBin model_bin(none);
      EXPECT_EQ(layer->load_model(model_bin), -100);
      EXPECT_EQ(layer->create_pipeline(NetOptions()), 0);
      Mat top;
      EXPECT_EQ(layer->forward(ramp_image(4, 4, 4), top, NetOptions()), -1);
    }
  }
}

// In a net: a packed producer (x · 2) feeds the layer and a packed consumer
// (leaky ReLU 0.5) reads it, packing on and off, for a depthwise layer
// (dilation 2, stride 2, extra 1, border 1) and a grouped one (8 → 12 in 2
// groups, stride 2, extra 1); the net's blobs equal the generic class run on
// the same values. Under the isa caps the net's classes are each level's.
TEST(DeconvolutionDepthWiseLayerTest, InANetBetweenAPackedProducerAndConsumer) {
  struct Case {
    const char* name;
    int C_in, C_out, groups, dilation, border, activation;
  } const cases[] = {{"depthwise_16", 16, 16, 16, 2, 1, kActivationReLU},
                     {"grouped_8to12_g2", 8, 12, 2, 1, 0, kActivationSigmoid}};
  const test::LayerLevel generic_level = test::layer_levels()[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int count = c.C_out * (c.C_in / c.groups) * 9;
    std::vector<float> weights(static_cast<size_t>(count)), bias(static_cast<size_t>(c.C_out));
    for (int i = 0; i < count; i++)
      weights[i] = std::sin(0.23f * static_cast<float>(i));
    for (int i = 0; i < c.C_out; i++)
      bias[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
    const std::string layer_params =
        "0=" + std::to_string(c.C_out) + " 1=3 2=" + std::to_string(c.dilation) +
        " 3=2 4=" + std::to_string(c.border) + " 18=1 5=1 6=" + std::to_string(count) +
        " 7=" + std::to_string(c.groups) + " 9=" + std::to_string(c.activation);
    const std::string text = test::ParamText(
        "7767517\n4 4\nInput in 0 1 x\nBinaryOp twice 1 1 x p 0=2 1=1 2=2.0\n"
        "DeconvolutionDepthWise dw 1 1 p y " +
        layer_params + "\nReLU relu 1 1 y out 0=0.5\n");
    std::string blob(4, '\0');
    blob.append(reinterpret_cast<const char*>(weights.data()), weights.size() * sizeof(float));
    blob.append(reinterpret_cast<const char*>(bias.data()), bias.size() * sizeof(float));

    // The generic class on 2 · x.
    const Mat x = ramp_image(7, 5, c.C_in);
    std::vector<float> doubled = test::blob_values(x);
    for (float& v : doubled)
      v *= 2.f;
    LayerPtr generic(test::new_layer_at(generic_level, LayerType::DeconvolutionDepthWise));
    ParamDict pd;
    pd.set_int(0, c.C_out);
    pd.set_int(1, 3);
    pd.set_int(2, c.dilation);
    pd.set_int(3, 2);
    pd.set_int(4, c.border);
    pd.set_int(18, 1);
    pd.set_int(5, 1);
    pd.set_int(6, count);
    pd.set_int(7, c.groups);
    pd.set_int(9, c.activation);
    Mat weight_mat, bias_mat;
    weight_mat.create(count, 4u);
    bias_mat.create(c.C_out, 4u);
    std::copy(weights.begin(), weights.end(), static_cast<float*>(weight_mat.data));
    std::copy(bias.begin(), bias.end(), static_cast<float*>(bias_mat.data));
    const Mat arrays[2] = {weight_mat, bias_mat};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(generic->load_param(pd), 0);
    ASSERT_EQ(generic->load_model(mb), 0);
    ASSERT_EQ(generic->create_pipeline(NetOptions()), 0);
    Mat expected_y;
    ASSERT_EQ(generic->forward(test::make_blob(3, 7, 5, 1, c.C_in, doubled.data()), expected_y,
                               NetOptions()),
              0);
    std::vector<float> y_values = test::blob_values(expected_y);
    for (float& v : y_values)
      v = v > 0.f ? v : 0.5f * v;
    const Mat expected_out =
        test::make_blob(3, expected_y.w, expected_y.h, 1, expected_y.c, y_values.data());

    for (bool packing : {true, false}) {
      SCOPED_TRACE(packing ? "packing on" : "packing off");
      Net net;
      net.opt.packing_layout = packing;
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
      MemoryByteReader param_reader(cursor, text.size());
      ASSERT_EQ(net.load_param(param_reader), 0);
      const unsigned char* weight_cursor = reinterpret_cast<const unsigned char*>(blob.data());
      MemoryByteReader weight_reader(weight_cursor, blob.size());
      ASSERT_EQ(net.load_model(weight_reader), 0);
      Extractor ex = net.make_extractor();
      ASSERT_EQ(ex.input("x", x), 0);
      Mat y, out;
      ASSERT_EQ(ex.extract("y", y), 0);
      ASSERT_EQ(ex.extract("out", out), 0);
      expect_near_values(y, expected_y);
      expect_near_values(out, expected_out);
    }
  }
}

// The direct path's (gemm off) top of a Deconvolution, or of a depthwise
// DeconvolutionDepthWise, of `channels` channels at `level`: a k x k kernel
// of the given stride, bias, the activation and its arguments, on x
// repacked to the level's widest packing.
Mat direct_top(const test::LayerLevel& level,
               bool depthwise,
               int channels,
               int k,
               int stride,
               const Mat& weights,
               const Mat& bias,
               int activation_type,
               const Mat& activation_args,
               const Mat& x) {
  LayerPtr layer(test::new_layer_at(
      level, depthwise ? LayerType::DeconvolutionDepthWise : LayerType::Deconvolution));
  ParamDict pd;
  pd.set_int(0, channels);
  pd.set_int(1, k);
  pd.set_int(3, stride);
  pd.set_int(5, 1);
  pd.set_int(6, weights.w);
  if (depthwise)
    pd.set_int(7, channels);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_args);
  const Mat arrays[2] = {weights, bias};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_param(pd), 0);
  EXPECT_EQ(layer->load_model(mb), 0);
  NetOptions opt;
  opt.gemm_conv = false;
  EXPECT_EQ(layer->create_pipeline(opt), 0);
  Mat packed;
  repack_mat(x, packed, test::packing_for(x, level.max_packing), opt);
  Mat top;
  EXPECT_EQ(layer->forward(packed, top, opt), 0);
  EXPECT_EQ(top.packing, level.max_packing);
  return top;
}

// Leaky ReLU on a 16-lane output element multiplies only the negative
// lanes by the slope: a NaN sum stays NaN there (the 4- and 8-lane form,
// max(x, 0) + slope · min(x, 0), gives 0). 1x1 kernels picking one input
// channel per output channel make each sum its bias plus that input value;
// a NaN bias makes the NaN sums (a NaN input would reach every output
// channel through the zero weights). The top is then
// sum < 0 ? sum · slope : sum, bit for bit, in both types' packed paths.
TEST(DeconvolutionAvx512Test, LeakyReluOnSixteenLanesKeepsNaN) {
  constexpr int kChannels = 16;
  constexpr float kSlope = 0.25f;
  std::vector<float> values(static_cast<size_t>(3) * 2 * kChannels);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = (i % 2 ? -1.f : 1.f) * (0.5f + 0.125f * static_cast<float>(i));
  const Mat x = test::make_blob(3, 3, 2, 1, kChannels, values.data());
  const size_t plane = values.size() / kChannels;
  Mat slope;
  slope.create(1, 4u);
  static_cast<float*>(slope.data)[0] = kSlope;
  Mat bias;
  bias.create(kChannels, 4u);
  for (int o = 0; o < kChannels; o++)
    static_cast<float*>(bias.data)[o] = o % 5 == 0 ? NAN : 0.f;
  bool ran = false;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing < 16)
      continue;
    for (const bool depthwise : {false, true}) {
      SCOPED_TRACE(std::string(level.name) +
                   (depthwise ? " DeconvolutionDepthWise" : " Deconvolution"));
      const int count = depthwise ? kChannels : kChannels * kChannels;
      Mat weights;
      weights.create(count, 4u);
      for (int i = 0; i < count; i++)
        static_cast<float*>(weights.data)[i] =
            depthwise || i / kChannels == i % kChannels ? 1.f : 0.f;
      const Mat top = direct_top(level, depthwise, kChannels, 1, 1, weights, bias,
                                 kActivationLeakyReLU, slope, x);
      ASSERT_EQ(top.packing, 16);
      const std::vector<float> got = test::blob_values(top);
      ASSERT_EQ(got.size(), values.size());
      for (size_t i = 0; i < values.size(); i++) {
        if ((i / plane) % 5 == 0) {
          EXPECT_TRUE(std::isnan(got[i])) << "value " << i << " is " << got[i];
          continue;
        }
        const float want = values[i] < 0.f ? values[i] * kSlope : values[i];
        EXPECT_EQ(got[i], want) << "value " << i;
      }
      ran = true;
    }
  }
  if (!ran)
    GTEST_SKIP() << "no level with 16-lane packing";
}

// The packed outputs take the fused activation of their class's steps, bit
// for bit against the same layer's sums without it: Deconvolution's direct
// kernels the convolution steps at every level, DeconvolutionDepthWise's
// gather the layer steps at SSE2 and AVX (mish's tanh as (2r − 1) +
// (2 − d·2r)·r) and the depthwise steps at FMA and AVX-512. A NaN and an
// infinity among the inputs reach some sums.
TEST(DeconvolutionLayerTest, PackedActivationTakesTheClassSteps) {
  constexpr int kChannels = 16;
  std::vector<float> values(static_cast<size_t>(5) * 4 * kChannels);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = 30.f * std::sin(0.61f * static_cast<float>(i));
  values[3] = NAN;
  values[29] = INFINITY;
  const Mat x = test::make_blob(3, 5, 4, 1, kChannels, values.data());
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    const bool fused = std::string(level.name) == "fma" || std::string(level.name) == "avx512";
    for (const bool depthwise : {false, true}) {
      SCOPED_TRACE(std::string(level.name) +
                   (depthwise ? " DeconvolutionDepthWise" : " Deconvolution"));
      const bool avx512 = std::string(level.name) == "avx512";
      const VectorFunction steps = !depthwise ? VectorFunction::kConvolutionActivation
                                   : avx512
                                       ? VectorFunction::kDeconvolutionDepthwiseAvx512Activation
                                   : fused ? VectorFunction::kDepthwiseActivation
                                           : VectorFunction::kActivation;
      const int count = depthwise ? kChannels * 9 : kChannels * kChannels * 9;
      Mat weights, bias;
      weights.create(count, 4u);
      bias.create(kChannels, 4u);
      for (int i = 0; i < count; i++)
        static_cast<float*>(weights.data)[i] = std::sin(0.37f * i) * (depthwise ? 3.f : 0.5f);
      for (int o = 0; o < kChannels; o++)
        static_cast<float*>(bias.data)[o] = 0.5f * o - 4.f;
      test::expect_activation_steps(
          test::isa_level_named(level.name), steps, [&](int) { return level.max_packing; },
          [&](const test::Activation& activation) {
            return direct_top(level, depthwise, kChannels, 3, 2, weights, bias, activation.type,
                              test::activation_args(activation), x);
          });
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
