// DeformableConv2D against torchvision (oracles/deformable_conv2d.py) at every
// instruction-set level this processor has, both paths, packing off and on
// (see layer_harness.h), and what the fixtures cannot show: the packed weight
// layouts, a forward on a path create_pipeline did not prepare, and failed
// allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/activation_steps_check.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::layer_levels;
using test::LayerLevel;
using test::make_blob;
using test::new_layer_at;

TEST(DeformableConv2DLayerTest, Oracle) {
  test::run_layer_fixture("deformable_conv2d");
}

struct LayerDeleter {
  NetOptions opt;
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(opt);
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

// `layer` loaded with weights 0, 1, 2, … so that every position of a layout
// names the weight it holds.
LayerPtr loaded(LayerPtr layer, int in_channels, int out_channels, int kernel, bool bias) {
  ParamDict pd;
  pd.set_int(0, out_channels);
  pd.set_int(1, kernel);
  pd.set_int(4, 1);
  pd.set_int(5, bias ? 1 : 0);
  pd.set_int(6, out_channels * in_channels * kernel * kernel);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights;
  weights.create(out_channels * in_channels * kernel * kernel, 4u);
  for (int i = 0; i < weights.w; i++)
    static_cast<float*>(weights.data)[i] = static_cast<float>(i);
  Mat biases;
  biases.create(out_channels, 4u);
  for (int i = 0; i < out_channels; i++)
    static_cast<float*>(biases.data)[i] = 0.5f * i;
  const Mat arrays[2] = {weights, biases};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

LayerPtr loaded_layer(const LayerLevel& level,
                      int in_channels,
                      int out_channels,
                      int kernel,
                      bool bias,
                      const NetOptions& opt) {
  return loaded(LayerPtr(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt}),
                in_channels, out_channels, kernel, bias);
}

// The level of that name when this run takes it, else null.
const LayerLevel* level_named(const char* name) {
  static const std::vector<LayerLevel> levels = layer_levels();
  for (const LayerLevel& level : levels) {
    if (std::string(level.name) == name)
      return &level;
  }
  return nullptr;
}

// The direct path's layout: channel = output group, row = kernel element,
// column = input group, input lane major inside an element. The layout is
// the shared class's, which only the widest packing of a level (4 on SSE2,
// 8 on AVX and FMA, 16 on AVX-512) tells apart: it runs on any processor.
TEST(DeformableConv2DLayerTest, DirectWeightLayout) {
  struct Case {
    int max_packing;
    int in_channels, out_channels;
    int in_pack, out_pack;
  };
  const Case kCases[] = {{8, 12, 8, 4, 8}, {16, 12, 8, 4, 8}, {16, 32, 12, 16, 4},
                         {4, 8, 6, 4, 1},  {8, 3, 16, 1, 8},  {16, 16, 16, 16, 16}};
  // Neither path's kernels run here.
  static const DeformableConv2DKernels kNoKernels = {nullptr, nullptr};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "widest packing " << c.max_packing << " " << c.in_channels
                                    << "->" << c.out_channels);
    NetOptions opt;
    opt.gemm_conv = false;
    LayerPtr layer =
        loaded(LayerPtr(new DeformableConv2D_x86(c.max_packing, kNoKernels), LayerDeleter{opt}),
               c.in_channels, c.out_channels, 3, true);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const auto& x86 = static_cast<const DeformableConv2D_x86&>(*layer);
    ASSERT_EQ(x86.in_pack, c.in_pack);
    ASSERT_EQ(x86.out_pack, c.out_pack);
    EXPECT_TRUE(x86.weight_data.empty());
    EXPECT_EQ(x86.gemm_layer, nullptr);
    const Mat& packed = x86.packed_weight_data;
    ASSERT_EQ(packed.w, c.in_channels / c.in_pack);
    ASSERT_EQ(packed.h, 9);
    ASSERT_EQ(packed.c, c.out_channels / c.out_pack);
    ASSERT_EQ(packed.elemsize, 4u * c.in_pack * c.out_pack);
    const size_t channel_floats = packed.cstep * c.in_pack * c.out_pack;
    int wrong = 0;
    for (int o = 0; o < c.out_channels; o++) {
      for (int ch = 0; ch < c.in_channels; ch++) {
        for (int t = 0; t < 9; t++) {
          const size_t at =
              o / c.out_pack * channel_floats +
              ((static_cast<size_t>(t) * (c.in_channels / c.in_pack) + ch / c.in_pack) * c.in_pack +
               ch % c.in_pack) *
                  c.out_pack +
              o % c.out_pack;
          const float want = static_cast<float>((o * c.in_channels + ch) * 9 + t);
          wrong += static_cast<const float*>(packed.data)[at] != want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Packings 1 → 1 keep the loaded buffer itself, also through a second
// create_pipeline.
TEST(DeformableConv2DLayerTest, DirectPathWithoutPackingSharesTheWeights) {
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    SCOPED_TRACE(level.name);
    NetOptions opt;
    opt.gemm_conv = false;
    opt.packing_layout = false;
    LayerPtr layer = loaded_layer(level, 16, 16, 3, false, opt);
    const void* loaded = static_cast<const DeformableConv2D&>(*layer).weight_data.data;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const auto& x86 = static_cast<const DeformableConv2D_x86&>(*layer);
    EXPECT_EQ(x86.packed_weight_data.data, loaded);
    EXPECT_EQ(x86.in_pack, 1);
    EXPECT_EQ(x86.out_pack, 1);
    // Again: the weights stay where the first call put them.
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    EXPECT_EQ(x86.packed_weight_data.data, loaded);
  }
}

// A forward whose path create_pipeline did not prepare is refused, and
// scratch that cannot be allocated is reported, on every level.
class RefusingAllocator : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

TEST(DeformableConv2DLayerTest, UnpreparedPathAndFailedScratch) {
  std::vector<float> input(8 * 6 * 7, 0.5f), offsets(18 * 6 * 7, 0.25f);
  RefusingAllocator refusing;
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    for (bool gemm : {true, false}) {
      SCOPED_TRACE(testing::Message() << level.name << (gemm ? " gemm" : " direct"));
      NetOptions opt;
      opt.gemm_conv = gemm;
      opt.packing_layout = false;
      LayerPtr layer = loaded_layer(level, 8, 4, 3, true, opt);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      const std::vector<Mat> bottoms = {make_blob(3, 7, 6, 1, 8, input.data()),
                                        make_blob(3, 7, 6, 1, 18, offsets.data())};
      std::vector<Mat> tops(1);
      EXPECT_EQ(layer->forward(bottoms, tops, opt), 0);
      NetOptions other = opt;
      other.gemm_conv = !gemm;
      EXPECT_EQ(layer->forward(bottoms, tops, other), -1);
      NetOptions no_scratch = opt;
      no_scratch.temp_alloc = &refusing;
      EXPECT_EQ(layer->forward(bottoms, tops, no_scratch), -100);
    }
  }
}

// An input without columns (pads give the output its size) has no sample
// to read: every class leaves each output at its bias.
TEST(DeformableConv2DLayerTest, InputWithoutColumnsGivesTheBias) {
  std::vector<float> offsets(18 * 2 * 3, 0.25f);
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    NetOptions opt;
    opt.packing_layout = false;
    LayerPtr layer(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt});
    ParamDict pd;
    pd.set_int(0, 4);
    pd.set_int(1, 3);
    pd.set_int(4, 2);
    pd.set_int(14, 0);
    pd.set_int(5, 1);
    pd.set_int(6, 4 * 2 * 9);
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat weights;
    weights.create(4 * 2 * 9, 4u);
    for (int i = 0; i < weights.w; i++)
      static_cast<float*>(weights.data)[i] = 1.f;
    Mat biases;
    biases.create(4, 4u);
    for (int i = 0; i < 4; i++)
      static_cast<float*>(biases.data)[i] = i + 0.5f;
    const Mat arrays[2] = {weights, biases};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat input;
    input.create(0, 5, 2, 4u);
    ASSERT_EQ(input.dims, 3);
    ASSERT_EQ(input.elemsize, 4u);
    const std::vector<Mat> bottoms = {input, make_blob(3, 2, 3, 1, 18, offsets.data())};
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    ASSERT_EQ(tops[0].w, 2);
    ASSERT_EQ(tops[0].h, 3);
    const std::vector<float> got = test::blob_values(tops[0]);
    ASSERT_EQ(got.size(), 24u);
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], i / 6 + 0.5f) << i;
  }
}

// Unpacked input and output on the direct path below AVX-512 (and in the
// generic class): from the bias, kernel element by kernel element, each
// element's channels in order, one multiply-add per channel, fused at the
// FMA level and a multiply then an add elsewhere. Zero offsets at stride 1
// make every sample an input value and a mask of powers of two scales it
// exactly, so the sums are rendered here step by step and compared bit for
// bit; values with spread exponents make any other order show. The AVX-512
// class gathers its channels instead (PackingOneOutputsGatherTheirSums).
TEST(DeformableConv2DLayerTest, UnpackedSumsRunKernelElementThenChannel) {
  constexpr int kOut = 3, kSide = 4, kKernel = 3, kMaxk = 9, kOutSide = kSide - kKernel + 1;
  struct Case {
    int channels;
    bool mask;
  };
  const Case kCases[] = {{5, false}, {9, true}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(0.5f, 1.f);
  std::uniform_int_distribution<int> exponent(-6, 6);
  auto value = [&] { return (rng() & 1 ? 1.f : -1.f) * std::ldexp(mantissa(rng), exponent(rng)); };
  for (const Case& cs : kCases) {
    const int channels = cs.channels;
    const int count = kOut * channels * kMaxk;
    std::vector<float> weight(count);
    for (float& v : weight)
      v = value();
    std::vector<float> bias(kOut);
    for (float& v : bias)
      v = value();
    std::vector<float> input(static_cast<size_t>(channels) * kSide * kSide);
    for (float& v : input)
      v = value();
    const std::vector<float> offsets(2 * kMaxk * kOutSide * kOutSide, 0.f);
    std::vector<float> mask(kMaxk * kOutSide * kOutSide);
    for (size_t i = 0; i < mask.size(); i++)
      mask[i] = std::ldexp(1.f, static_cast<int>(i % 3) - 1);
    for (const LayerLevel& level : layer_levels()) {
      const std::string name = level.name;
      if (name == "avx512")
        continue;
      SCOPED_TRACE(testing::Message()
                   << name << ", " << channels << " input channels" << (cs.mask ? ", mask" : ""));
      const bool fused = name == "fma";
      NetOptions opt;
      opt.gemm_conv = false;
      opt.packing_layout = false;
      LayerPtr layer(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt});
      ParamDict pd;
      pd.set_int(0, kOut);
      pd.set_int(1, kKernel);
      pd.set_int(5, 1);
      pd.set_int(6, count);
      ASSERT_EQ(layer->load_param(pd), 0);
      Mat weights;
      weights.create(count, 4u);
      std::memcpy(weights.data, weight.data(), sizeof(float) * count);
      Mat biases;
      biases.create(kOut, 4u);
      std::memcpy(biases.data, bias.data(), sizeof(float) * kOut);
      const Mat arrays[2] = {weights, biases};
      MatArrayModelBin mb(arrays);
      ASSERT_EQ(layer->load_model(mb), 0);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      std::vector<Mat> bottoms = {make_blob(3, kSide, kSide, 1, channels, input.data()),
                                  make_blob(3, kOutSide, kOutSide, 1, 2 * kMaxk, offsets.data())};
      if (cs.mask)
        bottoms.push_back(make_blob(3, kOutSide, kOutSide, 1, kMaxk, mask.data()));
      std::vector<Mat> tops(1);
      ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
      const std::vector<float> got = test::blob_values(tops[0]);
      ASSERT_EQ(got.size(), static_cast<size_t>(kOut) * kOutSide * kOutSide);
      int wrong = 0;
      for (int o = 0; o < kOut; o++) {
        for (int oy = 0; oy < kOutSide; oy++) {
          for (int ox = 0; ox < kOutSide; ox++) {
            float sum = bias[o];
            for (int t = 0; t < kMaxk; t++) {
              const float m =
                  cs.mask ? mask[(static_cast<size_t>(t) * kOutSide + oy) * kOutSide + ox] : 1.f;
              for (int c = 0; c < channels; c++) {
                const float s = input[(static_cast<size_t>(c) * kSide + oy + t / kKernel) * kSide +
                                      ox + t % kKernel] *
                                m;
                const float w = weight[(static_cast<size_t>(o) * channels + c) * kMaxk + t];
                if (fused) {
                  sum = std::fmaf(s, w, sum);
                } else {
                  const float product = s * w;
                  sum += product;
                }
              }
            }
            const float have = got[(static_cast<size_t>(o) * kOutSide + oy) * kOutSide + ox];
            if (std::memcmp(&have, &sum, 4) != 0 && wrong++ < 3)
              ADD_FAILURE() << "output " << o << " at " << oy << "," << ox << ": " << have
                            << ", steps " << sum;
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Lanes folded by halves: lane i + lane i + L/2, down to one.
float folded(std::vector<float> lanes) {
  while (lanes.size() > 1) {
    const size_t half = lanes.size() / 2;
    for (size_t i = 0; i < half; i++)
      lanes[i] += lanes[i + half];
    lanes.resize(half);
  }
  return lanes[0];
}

// Outputs of packing 1 on AVX-512, direct path: per kernel element, packed
// input groups 16 at a time (lane index by lane index, group g's part in
// lane g of one fused sum) and the groups left over one vector of products
// each; unpacked channels 8 at a time and the rest one by one; each vector
// sum folded by halves. Zero offsets at stride 1 make every sample an input
// value, so the sums are rendered here step by step and compared bit for
// bit: 15, 16 and 17 groups of 16 (all left over, one step, one step and
// one left), 17 groups of 8 and of 4, and 7, 8 and 17 unpacked channels.
TEST(DeformableConv2DAvx512Test, PackingOneOutputsGatherTheirSums) {
  const LayerLevel* level = level_named("avx512");
  if (!level)
    GTEST_SKIP() << "no AVX-512 level on this processor";
  constexpr int kOut = 3, kSide = 4, kKernel = 3, kMaxk = 9, kOutSide = kSide - kKernel + 1;
  const int kChannelCases[] = {240, 256, 272, 136, 68, 7, 8, 17};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> mantissa(0.5f, 1.f);
  std::uniform_int_distribution<int> exponent(-6, 6);
  auto value = [&] { return (rng() & 1 ? 1.f : -1.f) * std::ldexp(mantissa(rng), exponent(rng)); };
  for (const int channels : kChannelCases) {
    SCOPED_TRACE(testing::Message() << channels << " input channels");
    NetOptions opt;
    opt.gemm_conv = false;
    LayerPtr layer(new_layer_at(*level, LayerType::DeformableConv2D), LayerDeleter{opt});
    const int count = kOut * channels * kMaxk;
    ParamDict pd;
    pd.set_int(0, kOut);
    pd.set_int(1, kKernel);
    pd.set_int(5, 1);
    pd.set_int(6, count);
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat weights;
    weights.create(count, 4u);
    float* w = static_cast<float*>(weights.data);
    for (int i = 0; i < count; i++)
      w[i] = value();
    Mat biases;
    biases.create(kOut, 4u);
    for (int o = 0; o < kOut; o++)
      static_cast<float*>(biases.data)[o] = value();
    const std::vector<float> bias(static_cast<float*>(biases.data),
                                  static_cast<float*>(biases.data) + kOut);
    const std::vector<float> weight(w, w + count);
    const Mat arrays[2] = {weights, biases};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const auto& x86 = static_cast<const DeformableConv2D_x86&>(*layer);
    const int P = x86.in_pack;
    ASSERT_EQ(P, channels % 16 == 0 ? 16 : channels % 8 == 0 ? 8 : channels % 4 == 0 ? 4 : 1);
    ASSERT_EQ(x86.out_pack, 1);
    std::vector<float> input(static_cast<size_t>(channels) * kSide * kSide);
    for (float& v : input)
      v = value();
    const std::vector<float> offsets(2 * kMaxk * kOutSide * kOutSide, 0.f);
    Mat packed;
    ASSERT_EQ(repack_mat(make_blob(3, kSide, kSide, 1, channels, input.data()), packed, P, opt), 0);
    const std::vector<Mat> bottoms = {
        packed, make_blob(3, kOutSide, kOutSide, 1, 2 * kMaxk, offsets.data())};
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    const std::vector<float> got = test::blob_values(tops[0]);
    ASSERT_EQ(got.size(), static_cast<size_t>(kOut) * kOutSide * kOutSide);
    int wrong = 0;
    for (int o = 0; o < kOut; o++) {
      for (int oy = 0; oy < kOutSide; oy++) {
        for (int ox = 0; ox < kOutSide; ox++) {
          auto sample = [&](int t, int c) {
            return input[(static_cast<size_t>(c) * kSide + oy + t / kKernel) * kSide + ox +
                         t % kKernel];
          };
          auto weight_of = [&](int t, int c) {
            return weight[(static_cast<size_t>(o) * channels + c) * kMaxk + t];
          };
          float sum = bias[o];
          for (int t = 0; t < kMaxk; t++) {
            if (P == 1) {
              int c = 0;
              if (channels >= 8) {
                std::vector<float> lanes(8, 0.f);
                for (; c + 8 <= channels; c += 8)
                  for (int l = 0; l < 8; l++)
                    lanes[l] = std::fma(sample(t, c + l), weight_of(t, c + l), lanes[l]);
                sum += folded(lanes);
              }
              for (; c < channels; c++)
                sum = std::fma(sample(t, c), weight_of(t, c), sum);
              continue;
            }
            const int groups = channels / P;
            int cp = 0;
            if (groups >= 16) {
              std::vector<float> lanes(16, 0.f);
              for (; cp + 16 <= groups; cp += 16)
                for (int i = 0; i < P; i++)
                  for (int g = 0; g < 16; g++)
                    lanes[g] = std::fma(sample(t, (cp + g) * P + i), weight_of(t, (cp + g) * P + i),
                                        lanes[g]);
              sum += folded(lanes);
            }
            for (; cp < groups; cp++) {
              std::vector<float> products(P);
              for (int i = 0; i < P; i++)
                products[i] = sample(t, cp * P + i) * weight_of(t, cp * P + i);
              sum += folded(products);
            }
          }
          const float have = got[(static_cast<size_t>(o) * kOutSide + oy) * kOutSide + ox];
          if (std::memcmp(&have, &sum, 4) != 0 && wrong++ < 3)
            ADD_FAILURE() << "output " << o << " at " << oy << "," << ox << ": " << have
                          << ", steps " << sum;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The direct path's packed outputs take the fused activation of the
// Convolution1D steps at every level, bit for bit against the same layer's
// sums without it; offsets of a quarter pixel, a NaN and an infinity among
// the inputs.
TEST(DeformableConv2DLayerTest, DirectPathActivationSteps) {
  constexpr int kIn = 16, kOut = 16, kSide = 5;
  std::vector<float> values(static_cast<size_t>(kIn) * kSide * kSide);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = 8.f * std::sin(0.41f * static_cast<float>(i));
  values[7] = NAN;
  values[2 * kSide * kSide + 18] = INFINITY;
  const Mat x = make_blob(3, kSide, kSide, 1, kIn, values.data());
  std::vector<float> offsets(static_cast<size_t>(18) * kSide * kSide, 0.25f);
  const Mat offset_blob = make_blob(3, kSide, kSide, 1, 18, offsets.data());
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    SCOPED_TRACE(level.name);
    NetOptions opt;
    opt.gemm_conv = false;
    auto run = [&](const test::Activation& activation) {
      LayerPtr layer(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt});
      ParamDict pd;
      pd.set_int(0, kOut);
      pd.set_int(1, 3);
      pd.set_int(4, 1);
      pd.set_int(5, 1);
      pd.set_int(6, kOut * kIn * 9);
      pd.set_int(9, activation.type);
      pd.set_array(10, test::activation_args(activation));
      EXPECT_EQ(layer->load_param(pd), 0);
      Mat weights, biases;
      weights.create(kOut * kIn * 9, 4u);
      for (int i = 0; i < weights.w; i++)
        static_cast<float*>(weights.data)[i] = std::cos(0.19f * i);
      biases.create(kOut, 4u);
      for (int o = 0; o < kOut; o++)
        static_cast<float*>(biases.data)[o] = 1.25f * o - 10.f;
      const Mat arrays[2] = {weights, biases};
      MatArrayModelBin mb(arrays);
      EXPECT_EQ(layer->load_model(mb), 0);
      EXPECT_EQ(layer->create_pipeline(opt), 0);
      Mat packed;
      repack_mat(x, packed, test::packing_for(x, level.max_packing), opt);
      std::vector<Mat> tops(1);
      EXPECT_EQ(layer->forward({packed, offset_blob}, tops, opt), 0);
      EXPECT_EQ(tops[0].packing, level.max_packing);
      return tops[0];
    };
    test::expect_activation_steps(
        test::isa_level_named(level.name), VectorFunction::kConvolution1DActivation,
        [&](int) { return level.max_packing; }, run);
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
