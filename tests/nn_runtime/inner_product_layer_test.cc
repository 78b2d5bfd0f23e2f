// InnerProduct against its numpy oracle (oracles/inner_product.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and what the case table cannot show: options that
// disagree between create_pipeline and forward, and allocation failures.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/activation_steps_check.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(InnerProductLayerTest, Fixture) {
  run_layer_fixture("inner_product");
}

struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(NetOptions());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

// The harness runs the default options, in which the AVX-512 class keeps
// half weights; here every case also runs with fp32 storage, its inputs
// packed as the extractor packs them, against the oracle, and a vector's
// outputs from half weights equal those from the same fp32 weights (but
// for the AVX class's single outputs over 32 inputs or more, whose fp32
// sums take four blocks to a step).
TEST(InnerProductLayerTest, SingleAndHalfStorage) {
  for (const test::FixtureCase& c : test::fixture_cases("inner_product")) {
    // int8 layers ignore the storage option.
    if (c.expect != "ok" || c.name.rfind("int8", 0) == 0)
      continue;
    for (const test::LayerLevel& level : test::layer_levels()) {
      for (bool packed : {false, true}) {
        std::vector<float> fp32_values;
        for (bool half : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << c.name << " " << level.name << (half ? " half" : " fp32")
                       << (packed ? " packed" : " plain"));
          LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
          NetOptions opt;
          opt.num_threads = 1;
          opt.packing_layout = packed;
          opt.fp16_storage = half;
          ASSERT_EQ(test::load_case(*layer, c), 0);
          ASSERT_EQ(layer->create_pipeline(opt), 0);
          const test::Shape& s = c.bottom_shapes[0];
          Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
          const int packing =
              packed && layer->supports_packing ? test::packing_for(bottom, level.max_packing) : 1;
          if (packing != 1) {
            Mat repacked;
            repack_mat(bottom, repacked, packing, opt);
            bottom = repacked;
          }
          Mat top;
          ASSERT_EQ(layer->forward(bottom, top, opt), 0);
          if (top.dims == 2) {  // a batch keeps its row packing
            EXPECT_EQ(top.packing, bottom.packing);
          }
          const std::vector<float> got = test::blob_values(top);
          ASSERT_EQ(got.size(), c.tops[0].size());
          for (size_t i = 0; i < got.size(); i++)
            ASSERT_LE(std::fabs(got[i] - c.tops[0][i]), 2 * c.bound[i]) << "value " << i;
          // The weights are halves exactly: a vector takes the same steps
          // in the same order whichever storage holds them.
          if (!half) {
            fp32_values = got;
          } else if (top.dims == 1) {
            const auto& ip = static_cast<const InnerProduct&>(*layer);
            const int N = ip.output_size;
            const bool plain_rows = !packed || N % 4 != 0;
            const size_t regrouped =
                std::string(level.name) == "avx" && plain_rows && ip.input_size() >= 32
                    ? static_cast<size_t>(N / 4 * 4)
                    : got.size();
            for (size_t i = 0; i < regrouped; i++)
              ASSERT_EQ(got[i], fp32_values[i]) << "value " << i;
          }
        }
      }
    }
  }
}

// N = 8 outputs of K = 16 inputs, weights i - p (small integers, so every
// path's sums are exact), optionally int8 with unit scales.
LayerPtr make_layer(const test::LayerLevel& level, bool int8) {
  LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
  ParamDict pd;
  pd.set_int(0, 8);
  pd.set_int(2, 8 * 16);
  pd.set_int(8, int8 ? 1 : 0);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights;
  weights.create(8 * 16, 4u);
  for (int p = 0; p < 8; p++)
    for (int i = 0; i < 16; i++)
      static_cast<float*>(weights.data)[p * 16 + i] = static_cast<float>(i - p);
  Mat scales;
  scales.create(8, 4u);
  for (int p = 0; p < 8; p++)
    static_cast<float*>(scales.data)[p] = 1.f;
  Mat input_scale;
  input_scale.create(1, 4u);
  static_cast<float*>(input_scale.data)[0] = 1.f;
  std::vector<Mat> arrays = {weights};
  if (int8) {
    arrays.push_back(scales);
    arrays.push_back(input_scale);
  }
  MatArrayModelBin mb(arrays.data());
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

Mat ramp_input() {
  Mat x;
  x.create(16, 4u);
  for (int i = 0; i < 16; i++)
    static_cast<float*>(x.data)[i] = static_cast<float>(i % 5) - 2.f;
  return x;
}

// The preparation create_pipeline made decides the forward: a forward given
// other packing or int8 options gives the same values.
TEST(InnerProductLayerTest, ForwardFollowsThePreparation) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (bool int8 : {false, true}) {
      for (bool packed : {false, true}) {
        SCOPED_TRACE(testing::Message() << level.name << (int8 ? " int8" : " fp32")
                                        << (packed ? " packed" : " plain"));
        LayerPtr layer = make_layer(level, int8);
        NetOptions prepared;
        prepared.packing_layout = packed;
        ASSERT_EQ(layer->create_pipeline(prepared), 0);
        Mat expected;
        ASSERT_EQ(layer->forward(ramp_input(), expected, prepared), 0);
        std::vector<float> want = test::blob_values(expected);
        NetOptions other = prepared;
        other.packing_layout = !packed;
        other.int8_inference = !int8;
        other.fp16_storage = !prepared.fp16_storage;
        Mat top;
        ASSERT_EQ(layer->forward(ramp_input(), top, other), 0);
        EXPECT_EQ(test::blob_values(top), want);
      }
    }
  }
}

// int8 outputs: a batch whose height is a multiple of 4 comes out packed by
// 4 (element (i, o) holding output o of rows 4i..4i+3), a vector over
// weights packed by 8 packed by 8; the values those of the generic class.
TEST(InnerProductLayerTest, Int8OutputPacking) {
  struct Case {
    const char* name;
    int rows;  // 0: a vector
    bool packed;
    int packing;
  };
  const Case kCases[] = {
      {"batch of 8", 8, true, 4},         {"batch of 6", 6, true, 1},
      {"batch of 8, plain", 8, false, 1}, {"vector", 0, true, 8},
      {"vector, plain", 0, false, 1},
  };
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (const Case& c : kCases) {
    Mat x;
    if (c.rows == 0) {
      x = ramp_input();
    } else {
      x.create(16, c.rows, 4u);
      for (int i = 0; i < 16 * c.rows; i++)
        static_cast<float*>(x.data)[i] = static_cast<float>((i * 7) % 9) - 4.f;
    }
    std::vector<float> want;
    for (const test::LayerLevel& level : levels) {
      SCOPED_TRACE(testing::Message() << c.name << " " << level.name);
      LayerPtr layer = make_layer(level, true);
      NetOptions opt;
      opt.packing_layout = c.packed;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      Mat top;
      ASSERT_EQ(layer->forward(x, top, opt), 0);
      EXPECT_EQ(top.dims, c.rows == 0 ? 1 : 2);
      EXPECT_EQ(top.packing, layer->supports_packing ? c.packing : 1);
      if (want.empty())
        want = test::blob_values(top);
      else
        EXPECT_EQ(test::blob_values(top), want);
    }
  }
}

TEST(InnerProductLayerTest, Int8WeightsNeedInt8Inference) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    LayerPtr layer = make_layer(level, true);
    NetOptions opt;
    opt.int8_inference = false;
    EXPECT_EQ(layer->create_pipeline(opt), -1);
  }
}

// The prepared weights of an x86 class, each under its own name.
const Mat& prepared_weights(const InnerProduct_x86& layer) {
  if (const auto* fma_layer = dynamic_cast<const fma::InnerProduct_fma*>(&layer))
    return fma_layer->packed_weights;
  if (const auto* avx_layer = dynamic_cast<const avx::InnerProduct_avx*>(&layer))
    return avx_layer->packed_weights;
  if (const auto* avx512_layer = dynamic_cast<const avx512::InnerProduct_avx512*>(&layer))
    return avx512_layer->weight_packed;
  return dynamic_cast<const sse2::InnerProduct_sse2&>(layer).weight_packed;
}

// The halves a layer with half storage keeps (oracles/inner_product.py,
// table inner_product_half_weights): grouped weights truncated at every
// input position, plain rows rounded to nearest even but for the matrix's
// last N·K mod 4 halves (truncated), fp32 kept where the form would make a
// finite weight infinite. Read from the class's prepared weights
// (`packed_weights` of the FMA and AVX classes, `weight_packed` of AVX-512)
// bit for bit, in the layout of the grouping the output count gives. The
// AVX-512 class keeps halves, the FMA and AVX classes where the processor
// has F16C; none comes from the options' blob allocator.
TEST(InnerProductLayerTest, HalfWeightsAsDescribed) {
  for (const test::FixtureCase& c : test::fixture_cases("inner_product_half_weights")) {
    for (const test::LayerLevel& level : test::layer_levels()) {
      const std::string name = level.name;
      if (name != "fma" && name != "avx" && name != "avx512")
        continue;
      for (bool packed : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " " << name << (packed ? " packed" : " plain"));
        LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
        ASSERT_EQ(test::load_case(*layer, c), 0);
        auto* x86 = dynamic_cast<InnerProduct_x86*>(layer.get());
        ASSERT_NE(x86, nullptr);
        const int N = x86->output_size;
        const int K = x86->input_size();
        const std::vector<float> W(static_cast<const float*>(x86->weight_data.data),
                                   static_cast<const float*>(x86->weight_data.data) + N * K);
        NetOptions opt;
        opt.fp16_storage = true;
        opt.packing_layout = packed;
        test::LimitedAllocator failing(0);
        opt.blob_alloc = &failing;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        const int widest = name == "avx512" ? 16 : 8;
        int P = 1;
        for (int p = widest; packed && p >= 4 && P == 1; p /= 2)
          P = N % p == 0 ? p : 1;
        const bool halves = name == "avx512" || cpu_has_f16c();
        const std::vector<float>& want = c.tops[P == 1 ? 1 : 0];
        if (!halves || want[0] < 0) {
          ASSERT_EQ(x86->prepared_storage, InnerProduct_x86::Storage::kFp32);
          const float* got = static_cast<const float*>(prepared_weights(*x86).data);
          for (int o = 0; o < N; o++)
            for (int i = 0; i < K; i++) {
              const size_t at = P == 1 ? static_cast<size_t>(o) * K + i
                                       : (static_cast<size_t>(o / P) * K + i) * P + o % P;
              const float w = W[static_cast<size_t>(o) * K + i];
              ASSERT_TRUE(got[at] == w || (std::isnan(got[at]) && std::isnan(w)))
                  << "output " << o << " input " << i;
            }
          continue;
        }
        ASSERT_EQ(x86->prepared_storage, InnerProduct_x86::Storage::kFp16);
        ASSERT_EQ(x86->prepared_packing, P);
        const uint16_t* got = static_cast<const uint16_t*>(prepared_weights(*x86).data);
        for (int o = 0; o < N; o++)
          for (int i = 0; i < K; i++) {
            const size_t at = (static_cast<size_t>(o / P) * K + i) * P + o % P;
            ASSERT_EQ(got[at], static_cast<uint16_t>(want[static_cast<size_t>(o) * K + i]))
                << "output " << o << " input " << i << " weight " << W[o * K + i];
          }
      }
    }
  }
}

// The levels whose class packs by 8 and 4 (FMA, AVX).
bool packs_by8(const test::LayerLevel& level) {
  const std::string name = level.name;
  return name == "fma" || name == "avx";
}

// The levels whose sums the tests below render step by step: FMA and AVX,
// and AVX-512, whose nests and tiles take the same orders as FMA's where
// their groupings meet (fused multiply-adds; the batch tiles by level).
bool sums_rendered(const test::LayerLevel& level) {
  return packs_by8(level) || std::string(level.name) == "avx512";
}

// create_pipeline consumes the loaded weights: a second one keeps what the
// first prepared (same outputs), and a layer that has neither is refused.
TEST(InnerProductLayerTest, SecondCreatePipelineKeepsTheWeights) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (!packs_by8(level))
      continue;
    for (bool int8 : {false, true}) {
      for (bool half : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << level.name << (int8 ? " int8" : " fp32") << (half ? " half" : ""));
        LayerPtr layer = make_layer(level, int8);
        NetOptions opt;
        opt.fp16_storage = half;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        Mat first;
        ASSERT_EQ(layer->forward(ramp_input(), first, opt), 0);
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        Mat second;
        ASSERT_EQ(layer->forward(ramp_input(), second, opt), 0);
        EXPECT_EQ(test::blob_values(second), test::blob_values(first));
      }
    }
    LayerPtr bare(test::new_layer_at(level, layer_type_index("InnerProduct")));
    ParamDict pd;
    pd.set_int(0, 8);
    pd.set_int(2, 8 * 16);
    ASSERT_EQ(bare->load_param(pd), 0);
    EXPECT_EQ(bare->create_pipeline(NetOptions()), -1);
  }
}

// The batched kernels take rows packed by 1, 4 or 8; any other packing is
// refused before a read.
TEST(InnerProductLayerTest, BatchOfAnotherPackingIsRefused) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (!packs_by8(level))
      continue;
    for (int packing : {2, 16}) {
      SCOPED_TRACE(testing::Message() << level.name << " packing " << packing);
      LayerPtr layer = make_layer(level, false);
      NetOptions opt;
      opt.packing_layout = true;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      Mat x;
      x.create(16, 1, 4u * packing, packing, nullptr);
      ASSERT_FALSE(x.empty());
      for (int i = 0; i < 16 * packing; i++)
        static_cast<float*>(x.data)[i] = 1.f;
      Mat top;
      EXPECT_EQ(layer->forward(x, top, opt), -1);
    }
  }
}

// A batch packed as the extractor packs it, against outputs grouped by the
// same width (the tiles with one chain per sum): every output is its bias
// plus the products taken in input order, rounded as the level rounds them
// (fused, or the product first), so the kernel's register blocking and
// the order of its blocks must give exactly those bits. Output counts give
// one, two, three, four and five blocks of the widest grouping, input
// lengths no vector step, odd ones and long ones; weights are exact halves,
// so half storage must give the same bits.
TEST(InnerProductLayerTest, BatchSumsTakeTheirInputsInOrder) {
  struct Case {
    int rows;
    int N;
    int K;
    bool bias;
    bool relu = false;
  };
  const Case kCases[] = {{32, 16, 1, true},
                         {32, 32, 13, false},
                         {48, 48, 64, true},
                         {16, 64, 29, true},
                         {64, 80, 7, true},
                         {16, 48, 300, false},
                         {24, 24, 5, true},
                         {16, 8, 11, true},
                         // A feed-forward layer's ReLU, on outputs of both signs.
                         {32, 40, 23, true, true},
                         // Inputs in chunks, row groups in batches.
                         {72, 40, 600, true, true},
                         {144, 16, 530, false}};
  for (const test::LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name != "avx" && name != "fma" && name != "avx512")
      continue;
    const bool fused = name != "avx";
    for (const Case& c : kCases) {
      // Rows fill whole elements of the level's packing and outputs whole
      // groups of it: 24 at 16 lanes takes the groups of 8.
      if (c.rows % level.max_packing != 0 || c.N % 8 != 0)
        continue;
      uint32_t state = 12345u + c.N * 7u + c.K;
      auto next = [&state](float scale) {
        state = state * 1664525u + 1013904223u;
        return scale * (static_cast<float>(state >> 8) / 16777216.f - 0.5f);
      };
      std::vector<float> weights(static_cast<size_t>(c.N) * c.K);
      for (float& w : weights)  // 11 significant bits: a half holds it
        w = std::ldexp(std::round(std::ldexp(next(2.f), 10)), -10);
      std::vector<float> bias(c.N);
      for (float& b : bias)
        b = next(1.f);
      std::vector<float> x(static_cast<size_t>(c.rows) * c.K);
      for (float& v : x)
        v = next(4.f);
      std::vector<float> expected(static_cast<size_t>(c.rows) * c.N);
      for (int r = 0; r < c.rows; r++) {
        for (int o = 0; o < c.N; o++) {
          float acc = c.bias ? bias[o] : 0.f;
          for (int k = 0; k < c.K; k++) {
            const float a = x[static_cast<size_t>(r) * c.K + k];
            const float w = weights[static_cast<size_t>(o) * c.K + k];
            if (fused) {
              acc = std::fma(a, w, acc);
            } else {
              const float product = a * w;
              acc += product;
            }
          }
          expected[static_cast<size_t>(r) * c.N + o] = c.relu ? std::max(acc, 0.f) : acc;
        }
      }
      for (bool half : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << level.name << " rows " << c.rows << " N " << c.N << " K " << c.K
                     << (half ? " half" : " fp32") << (c.relu ? " relu" : ""));
        LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
        ParamDict pd;
        pd.set_int(0, c.N);
        pd.set_int(1, c.bias ? 1 : 0);
        pd.set_int(2, c.N * c.K);
        pd.set_int(9, c.relu ? 1 : 0);
        ASSERT_EQ(layer->load_param(pd), 0);
        std::vector<Mat> arrays = {Mat(c.N * c.K, weights.data(), 4u).clone()};
        if (c.bias)
          arrays.push_back(Mat(c.N, bias.data(), 4u).clone());
        MatArrayModelBin mb(arrays.data());
        ASSERT_EQ(layer->load_model(mb), 0);
        NetOptions opt;
        opt.packing_layout = true;
        opt.fp16_storage = half;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        Mat plain = test::make_blob(2, c.K, c.rows, 1, 1, x.data());
        Mat bottom;
        repack_mat(plain, bottom, level.max_packing, opt);
        ASSERT_EQ(bottom.packing, level.max_packing);
        Mat top;
        ASSERT_EQ(layer->forward(bottom, top, opt), 0);
        EXPECT_EQ(top.packing, level.max_packing);
        const std::vector<float> got = test::blob_values(top);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++)
          ASSERT_EQ(got[i], expected[i]) << "row " << i / c.N << " output " << i % c.N;
      }
    }
  }
}

// An fp32 InnerProduct of `level`: N outputs of K inputs, weights (N × K)
// and bias as given, prepared under `opt`; null after a failed step.
LayerPtr prepared_inner_product(const test::LayerLevel& level,
                                int N,
                                int K,
                                std::vector<float> weights,
                                std::vector<float> bias,
                                const NetOptions& opt) {
  LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
  ParamDict pd;
  pd.set_int(0, N);
  pd.set_int(1, 1);
  pd.set_int(2, N * K);
  std::vector<Mat> arrays = {Mat(N * K, weights.data(), 4u).clone(),
                             Mat(N, bias.data(), 4u).clone()};
  MatArrayModelBin mb(arrays.data());
  if (layer->load_param(pd) != 0 || layer->load_model(mb) != 0 ||
      layer->create_pipeline(opt) != 0) {
    ADD_FAILURE() << "InnerProduct " << N << " x " << K << " not prepared";
    return nullptr;
  }
  return layer;
}

// One row's sums at the FMA and AVX levels, rendered step by step: a
// vector's single outputs and a batch's tile of one row by one output
// (blocks of 8 per lane, at most one block of 4, single inputs into the
// bias; at the AVX level with fp32 weights four blocks of 8 to a step while
// 32 inputs remain, ((s + p0) + (p1 + p2)) + p3), and a batch's tile of one
// row by 4 outputs (one chain; at the AVX level with fp32 weights four
// inputs to a step, the same join). Half weights take one product per step
// at both levels. Weights are exact halves, so both storages hold the same
// values; batches of 3 rows stay unpacked.
float step_as_level(float acc, float x, float w, bool fused) {
  if (fused)
    return std::fma(x, w, acc);
  const float product = x * w;
  return acc + product;
}

float one_output_as_described(const float* x,
                              const float* w,
                              int K,
                              float bias,
                              bool fused,
                              bool four_steps) {
  float s8[8] = {};
  float s4[4] = {};
  int i = 0;
  if (four_steps) {
    for (; i + 31 < K; i += 32)
      for (int l = 0; l < 8; l++) {
        float p[4];
        for (int b = 0; b < 4; b++) {
          const float product = x[i + 8 * b + l] * w[i + 8 * b + l];
          p[b] = product;
        }
        s8[l] = ((s8[l] + p[0]) + (p[1] + p[2])) + p[3];
      }
  }
  for (; i + 7 < K; i += 8)
    for (int l = 0; l < 8; l++)
      s8[l] = step_as_level(s8[l], x[i + l], w[i + l], fused);
  if (i + 3 < K) {
    for (int l = 0; l < 4; l++)
      s4[l] = step_as_level(0.f, x[i + l], w[i + l], fused);
    i += 4;
  }
  float s = bias;
  for (; i < K; i++)
    s = step_as_level(s, x[i], w[i], fused);
  float c[4];
  for (int l = 0; l < 4; l++)
    c[l] = (s8[l] + s8[l + 4]) + s4[l];
  return ((c[1] + c[3]) + (c[0] + c[2])) + s;
}

float chain_as_described(const float* x,
                         const float* w,
                         int K,
                         float bias,
                         bool fused,
                         bool four_steps) {
  float acc = bias;
  int i = 0;
  if (four_steps) {
    for (; i + 3 < K; i += 4) {
      float p[4];
      for (int m = 0; m < 4; m++) {
        const float product = x[i + m] * w[i + m];
        p[m] = product;
      }
      acc = ((acc + p[0]) + (p[1] + p[2])) + p[3];
    }
  }
  for (; i < K; i++)
    acc = step_as_level(acc, x[i], w[i], fused);
  return acc;
}

TEST(InnerProductLayerTest, SingleRowSumsTakeTheDescribedOrder) {
  struct Case {
    const char* what;
    int rows;  // 0: a vector
    int N;
    int K;
    int first_checked;  // the outputs from here on take the order above
  };
  const Case kCases[] = {
      {"vector, single outputs", 0, 3, 300, 0},
      {"vector, single outputs, no step of 8", 0, 3, 5, 0},
      {"vector, the output after a group of 8, 11 inputs", 0, 9, 11, 8},
      {"vector, the output after a group of 8 and one of 4", 0, 13, 45, 12},
      {"vector, 32 inputs and a block of 4", 0, 13, 36, 12},
      {"batch, 1 x 1 tiles", 3, 5, 300, 0},
      {"batch, 1 x 1 tiles, 40 inputs", 3, 5, 40, 0},
      {"batch, 1 x 1 tiles, no block of 32", 3, 5, 31, 0},
      {"batch, 1 x 4 tiles", 3, 12, 301, 0},
      {"batch, 1 x 4 tiles, 7 inputs", 3, 12, 7, 0},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (!sums_rendered(level))
      continue;
    const bool fused = std::string(level.name) != "avx";
    for (const Case& c : kCases) {
      uint32_t state = 777u + c.N * 31u + c.K;
      auto next = [&state](float scale) {
        state = state * 1664525u + 1013904223u;
        return scale * (static_cast<float>(state >> 8) / 16777216.f - 0.5f);
      };
      std::vector<float> weights(static_cast<size_t>(c.N) * c.K);
      for (float& w : weights)  // 11 significant bits: a half holds it
        w = std::ldexp(std::round(std::ldexp(next(2.f), 10)), -10);
      std::vector<float> bias(c.N);
      for (float& b : bias)
        b = next(1.f);
      const int rows = c.rows == 0 ? 1 : c.rows;
      std::vector<float> x(static_cast<size_t>(rows) * c.K);
      for (float& v : x)
        v = next(4.f);
      for (bool half : {false, true}) {
        SCOPED_TRACE(testing::Message() << level.name << " " << c.what << " N " << c.N << " K "
                                        << c.K << (half ? " half" : " fp32"));
        const bool four_steps = !fused && !(half && cpu_has_f16c());
        NetOptions opt;
        opt.packing_layout = true;
        opt.fp16_storage = half;
        LayerPtr layer = prepared_inner_product(level, c.N, c.K, weights, bias, opt);
        ASSERT_NE(layer, nullptr);
        Mat bottom = c.rows == 0 ? test::make_blob(1, c.K, 1, 1, 1, x.data())
                                 : test::make_blob(2, c.K, c.rows, 1, 1, x.data());
        Mat top;
        ASSERT_EQ(layer->forward(bottom, top, opt), 0);
        ASSERT_EQ(top.packing, 1);
        const std::vector<float> got = test::blob_values(top);
        ASSERT_EQ(got.size(), static_cast<size_t>(rows) * c.N);
        for (int r = 0; r < rows; r++)
          for (int o = c.first_checked; o < c.N; o++) {
            const float* xr = x.data() + static_cast<size_t>(r) * c.K;
            const float* wo = weights.data() + static_cast<size_t>(o) * c.K;
            float want;
            if (c.rows != 0 && c.N % 4 == 0) {
              want = chain_as_described(xr, wo, c.K, bias[o], fused, four_steps);
            } else {
              want = one_output_as_described(xr, wo, c.K, bias[o], fused, four_steps);
            }
            ASSERT_EQ(got[static_cast<size_t>(r) * c.N + o], want)
                << "row " << r << " output " << o;
          }
      }
    }
  }
}

// The layer's outputs for `bottom` repacked to `packing` (1: as given);
// empty, after a failure noted, when the repacking or the forward fails.
std::vector<float> forward_repacked(const Layer& layer,
                                    Mat bottom,
                                    int packing,
                                    const NetOptions& opt) {
  if (packing != 1) {
    Mat plain = bottom;
    repack_mat(plain, bottom, packing, opt);
  }
  Mat top;
  if (bottom.packing != packing || layer.forward(bottom, top, opt) != 0) {
    ADD_FAILURE() << "forward at packing " << packing << " failed";
    return {};
  }
  return test::blob_values(top);
}

// Weights of 11 significant bits (a half holds each), biases and inputs of
// a generator seeded by `seed`, in that order.
struct SumCaseData {
  std::vector<float> weights, bias, x;
};
SumCaseData sum_case_data(uint32_t seed, int N, int K, int rows) {
  uint32_t state = seed;
  auto next = [&state](float scale) {
    state = state * 1664525u + 1013904223u;
    return scale * (static_cast<float>(state >> 8) / 16777216.f - 0.5f);
  };
  SumCaseData d;
  d.weights.resize(static_cast<size_t>(N) * K);
  for (float& w : d.weights)
    w = std::ldexp(std::round(std::ldexp(next(2.f), 10)), -10);
  d.bias.resize(N);
  for (float& b : d.bias)
    b = next(1.f);
  d.x.resize(static_cast<size_t>(rows) * K);
  for (float& v : d.x)
    v = next(4.f);
  return d;
}

// A vector's grouped outputs at the FMA and AVX levels, rendered from the
// described joins (one product per step at both levels, both storages):
// weights packed by 8, A0 + (A1 + (... (A6 + A7))) over the input slots of
// a block; packed by 4, two inputs to a pair of half-lanes, T = B0 + (B1 +
// (B2 + B3)) and T(hi) + (S + T(lo)); plain rows, 8 outputs as L + (S + H)
// (H + (S + L) for the upper four) and a group of 4 as
// (S + (e2 + e3)) + (((e1 + e0) + H) + L).
float vector_output_as_described(const float* x,
                                 const float* w,
                                 int K,
                                 float bias,
                                 int grouping,  // 8, 4; 1: plain rows, 8 outputs; 0: group of 4
                                 int lane,
                                 bool fused) {
  int i = 0;
  if (grouping == 8) {
    float a[8] = {bias};
    for (; i + 7 < K; i += 8)
      for (int k = 0; k < 8; k++)
        a[k] = step_as_level(a[k], x[i + k], w[i + k], fused);
    for (; i + 3 < K; i += 4)
      for (int k = 0; k < 4; k++)
        a[k] = step_as_level(a[k], x[i + k], w[i + k], fused);
    for (; i < K; i++)
      a[0] = step_as_level(a[0], x[i], w[i], fused);
    float s = a[7];
    for (int k = 6; k >= 0; k--)
      s = a[k] + s;
    return s;
  }
  if (grouping == 4) {
    float lo[4] = {};
    float hi[4] = {};
    float t = bias;
    for (; i + 7 < K; i += 8)
      for (int k = 0; k < 4; k++) {
        lo[k] = step_as_level(lo[k], x[i + 2 * k], w[i + 2 * k], fused);
        hi[k] = step_as_level(hi[k], x[i + 2 * k + 1], w[i + 2 * k + 1], fused);
      }
    for (; i + 3 < K; i += 4)
      for (int k = 0; k < 2; k++) {
        lo[k] = step_as_level(lo[k], x[i + 2 * k], w[i + 2 * k], fused);
        hi[k] = step_as_level(hi[k], x[i + 2 * k + 1], w[i + 2 * k + 1], fused);
      }
    for (; i < K; i++)
      t = step_as_level(t, x[i], w[i], fused);
    const float tl = lo[0] + (lo[1] + (lo[2] + lo[3]));
    const float th = hi[0] + (hi[1] + (hi[2] + hi[3]));
    return th + (t + tl);
  }
  float c[8] = {};
  float e[4] = {};
  float t = bias;
  for (; i + 7 < K; i += 8)
    for (int l = 0; l < 8; l++)
      c[l] = step_as_level(c[l], x[i + l], w[i + l], fused);
  if (grouping == 0)
    for (; i + 3 < K; i += 4)
      for (int l = 0; l < 4; l++)
        e[l] = step_as_level(e[l], x[i + l], w[i + l], fused);
  for (; i < K; i++)
    t = step_as_level(t, x[i], w[i], fused);
  const float low = (c[0] + c[1]) + (c[2] + c[3]);
  const float high = (c[4] + c[5]) + (c[6] + c[7]);
  if (grouping == 0)
    return (t + (e[2] + e[3])) + (((e[1] + e[0]) + high) + low);
  return lane < 4 ? low + (t + high) : high + (t + low);
}

TEST(InnerProductLayerTest, VectorGroupSumsTakeTheDescribedJoins) {
  struct Case {
    int N;
    bool packed;  // N 24: weights by 8, N 20: by 4; off: plain rows
  };
  // N 32 and 48: by 16 at AVX-512 (by 8 at FMA and AVX), the same joins.
  const Case kCases[] = {{24, true}, {20, true}, {13, false}, {20, false},
                         {13, true}, {32, true}, {48, true},  {9, true}};
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (!sums_rendered(level))
      continue;
    const bool fused = std::string(level.name) != "avx";
    for (const Case& c : kCases)
      for (int K : {3, 5, 7, 11, 13, 37, 45}) {
        const SumCaseData d = sum_case_data(4242u + c.N * 17u + K, c.N, K, 1);
        const std::vector<float>& weights = d.weights;
        const std::vector<float>& bias = d.bias;
        const std::vector<float>& x = d.x;
        const int grouping = !c.packed ? 1 : c.N % 8 == 0 ? 8 : c.N % 4 == 0 ? 4 : 1;
        for (bool half : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << level.name << " N " << c.N << " K " << K
                       << (c.packed ? " packed" : " plain") << (half ? " half" : " fp32"));
          NetOptions opt;
          opt.packing_layout = c.packed;
          opt.fp16_storage = half;
          LayerPtr layer = prepared_inner_product(level, c.N, K, weights, bias, opt);
          ASSERT_NE(layer, nullptr);
          Mat top;
          ASSERT_EQ(layer->forward(test::make_blob(1, K, 1, 1, 1, x.data()), top, opt), 0);
          const std::vector<float> got = test::blob_values(top);
          ASSERT_EQ(got.size(), static_cast<size_t>(c.N));
          // Plain rows: the single outputs past the groups are checked elsewhere.
          const int checked = grouping == 1 ? c.N / 4 * 4 : c.N;
          for (int o = 0; o < checked; o++) {
            const int form = grouping != 1 ? grouping : o < c.N / 8 * 8 ? 1 : 0;
            const float want =
                vector_output_as_described(x.data(), weights.data() + static_cast<size_t>(o) * K, K,
                                           bias[o], form, o % 8, fused);
            ASSERT_EQ(got[o], want) << "output " << o;
          }
        }
      }
  }
}

// A batch's tiles at the FMA and AVX levels, one row packing and one
// output grouping at a time, against the described orders: the
// single-chain tiles one product per input from the bias, the partial-sum
// tiles (one row by 8 outputs, 8 or 4 rows by one output) input k into sum
// k mod 4, the last K mod 4 into sum 0, joined ((s2 + s3) + s1) + s0 (four
// rows by one output: ((s1 + s2) + s3) + s0). The one-row tiles by 4 and by
// 1 output are checked above.
// The tile of one row by one output: blocks of 8, at most one of 4, single
// inputs into the bias, as a vector's single output.
constexpr int kOneByOne = 1;

float batch_sum_as_described(const float* x,
                             const float* w,
                             int K,
                             float bias,
                             int tile,  // 0: one chain; 2, 4, 8: the partial-sum tile
                             bool fused) {
  if (tile == 0)
    return chain_as_described(x, w, K, bias, fused, false);
  if (tile == kOneByOne)
    return one_output_as_described(x, w, K, bias, fused, false);
  float s[4] = {bias, 0.f, 0.f, 0.f};
  int k = 0;
  for (; k + 3 < K; k += 4)
    for (int m = 0; m < 4; m++)
      s[m] = step_as_level(s[m], x[k + m], w[k + m], fused);
  for (; k < K; k++)
    s[0] = step_as_level(s[0], x[k], w[k], fused);
  if (tile == 8)
    return ((s[1] + s[2]) + s[3]) + s[0];
  return ((s[2] + s[3]) + s[1]) + s[0];
}

TEST(InnerProductLayerTest, BatchTilesTakeTheDescribedOrders) {
  struct Case {
    int row_packing;
    int N;          // 32: outputs grouped by 16 (AVX-512), 24: by 8, 20: by 4, 13: plain rows
    int tile;       // as batch_sum_as_described, fp32 weights
    int half_tile;  // the same with half weights
  };
  const Case kCases[] = {{8, 20, 0, 0}, {4, 24, 0, 0}, {4, 20, 0, 0}, {1, 24, 2, 2},
                         {8, 13, 4, 4}, {4, 13, 8, 8}, {8, 24, 0, 0}};
  // AVX-512: every (row packing, grouping) but the 16 x 16 tile (checked
  // above). Plain rows: the 16-, 8- and 4-row tiles join
  // ((s1 + s2) + s3) + s0, but the 16-row tile over halves
  // ((s2 + s3) + s1) + s0; one row against one output as a vector's single
  // output (kOneByOne).
  const Case kAvx512Cases[] = {
      {8, 32, 0, 0}, {4, 32, 0, 0},  {1, 32, 0, 0},  {16, 24, 0, 0}, {8, 24, 0, 0},
      {4, 24, 0, 0}, {1, 24, 2, 2},  {16, 20, 0, 0}, {8, 20, 0, 0},  {4, 20, 0, 0},
      {1, 20, 0, 0}, {16, 13, 8, 4}, {8, 13, 8, 8},  {4, 13, 8, 8},  {1, 13, kOneByOne, kOneByOne}};
  const int kRows = 16;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (!sums_rendered(level))
      continue;
    const bool avx512 = std::string(level.name) == "avx512";
    const bool fused = std::string(level.name) != "avx";
    for (const Case& c : avx512
                             ? std::vector<Case>(std::begin(kAvx512Cases), std::end(kAvx512Cases))
                             : std::vector<Case>(std::begin(kCases), std::end(kCases)))
      for (int K : {3, 7, 13, 37, 46}) {
        const SumCaseData d =
            sum_case_data(999u + c.N * 13u + K * 5u + c.row_packing, c.N, K, kRows);
        const std::vector<float>& weights = d.weights;
        const std::vector<float>& bias = d.bias;
        const std::vector<float>& x = d.x;
        for (bool half : {false, true}) {
          SCOPED_TRACE(testing::Message() << level.name << " rows by " << c.row_packing << " N "
                                          << c.N << " K " << K << (half ? " half" : " fp32"));
          NetOptions opt;
          opt.packing_layout = true;
          opt.fp16_storage = half;
          LayerPtr layer = prepared_inner_product(level, c.N, K, weights, bias, opt);
          ASSERT_NE(layer, nullptr);
          const std::vector<float> got = forward_repacked(
              *layer, test::make_blob(2, K, kRows, 1, 1, x.data()), c.row_packing, opt);
          ASSERT_EQ(got.size(), static_cast<size_t>(kRows) * c.N);
          for (int r = 0; r < kRows; r++)
            for (int o = 0; o < c.N; o++) {
              const float want =
                  batch_sum_as_described(x.data() + static_cast<size_t>(r) * K,
                                         weights.data() + static_cast<size_t>(o) * K, K, bias[o],
                                         half ? c.half_tile : c.tile, fused);
              ASSERT_EQ(got[static_cast<size_t>(r) * c.N + o], want)
                  << "row " << r << " output " << o;
            }
        }
      }
  }
}

// The SSE2 class's sums, rendered step by step (each product
// rounded, then added). Where those steps leave the joining of partial
// sums open, the rendering joins them as the class does: four partial sums
// as (s0 + s1) + (s2 + s3), a four-lane vector across as (l0 + l2) + (l1 + l3).
float sse2_add(float acc, float x, float w) {
  const float product = x * w;
  return acc + product;
}

// One sum from the bias over every input in order.
float sse2_chain(const float* x, const float* w, int K, float bias) {
  float acc = bias;
  for (int i = 0; i < K; i++)
    acc = sse2_add(acc, x[i], w[i]);
  return acc;
}

// Four partial sums over four consecutive inputs, the bias and the last
// K mod 4 inputs in the first.
float sse2_four_partials(const float* x, const float* w, int K, float bias) {
  float a[4] = {bias, 0.f, 0.f, 0.f};
  int i = 0;
  for (; i + 4 <= K; i += 4)
    for (int k = 0; k < 4; k++)
      a[k] = sse2_add(a[k], x[i + k], w[i + k]);
  for (; i < K; i++)
    a[0] = sse2_add(a[0], x[i], w[i]);
  return (a[0] + a[1]) + (a[2] + a[3]);
}

// An output of a block of four plain weight rows: a four-lane sum over four
// inputs at a time, the last K mod 4 inputs added to the bias, the lanes
// added across and then the bias lane.
float sse2_block_output(const float* x, const float* w, int K, float bias) {
  float lanes[4] = {0.f, 0.f, 0.f, 0.f};
  float tail = bias;
  int i = 0;
  for (; i + 4 <= K; i += 4)
    for (int l = 0; l < 4; l++)
      lanes[l] = sse2_add(lanes[l], x[i + l], w[i + l]);
  for (; i < K; i++)
    tail = sse2_add(tail, x[i], w[i]);
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + tail;
}

// An output taken on its own: four four-lane partial sums over 16 inputs at
// a time, then the first over 4 at a time, the last K mod 4 inputs added one
// by one to the bias, the partial sums added across and then the bias.
float sse2_single_output(const float* x, const float* w, int K, float bias) {
  float v[4][4] = {};
  int i = 0;
  for (; i + 16 <= K; i += 16)
    for (int q = 0; q < 4; q++)
      for (int l = 0; l < 4; l++)
        v[q][l] = sse2_add(v[q][l], x[i + 4 * q + l], w[i + 4 * q + l]);
  for (; i + 4 <= K; i += 4)
    for (int l = 0; l < 4; l++)
      v[0][l] = sse2_add(v[0][l], x[i + l], w[i + l]);
  float tail = bias;
  for (; i < K; i++)
    tail = sse2_add(tail, x[i], w[i]);
  float c[4];
  for (int l = 0; l < 4; l++)
    c[l] = (v[0][l] + v[1][l]) + (v[2][l] + v[3][l]);
  return ((c[0] + c[2]) + (c[1] + c[3])) + tail;
}

// Each loop of the SSE2 class's forward keeps the order of additions
// described for it, bit for bit, on values spread over 2^±12 so that every
// order rounds differently: a batch's rows (packing 1 or 4) against packed
// or plain weights, and a flattened vector against packed weights or plain
// rows (blocks of four outputs, then the rest one at a time). K runs
// through no vector step, the steps of 4 and of 16, and remainders. The
// row (1, 1e8, -1e8, 1) against unit weights comes out 1 from one chain,
// 0 from four partial sums.
TEST(InnerProductLayerTest, Sse2SumsTakeTheDescribedOrders) {
  enum class Order { kChain, kFourPartials, kBlocksThenSingles, kSingles };
  struct Case {
    const char* what;
    int rows;     // 0: a vector, flattened
    int packing;  // of a batch's rows
    int N, K;
    Order order;
    std::vector<float> row;  // the first row's values, when given
  };
  const Case kCases[] = {
      {"batch, packed weights", 3, 1, 24, 37, Order::kChain, {}},
      {"batch, packed weights, the chain that cancels",
       1,
       1,
       4,
       4,
       Order::kChain,
       {1.f, 1e8f, -1e8f, 1.f}},
      {"batch packed by 4, packed weights", 8, 4, 8, 37, Order::kChain, {}},
      {"batch packed by 4, plain weights", 8, 4, 6, 37, Order::kFourPartials, {}},
      {"batch, plain weights", 3, 1, 6, 37, Order::kSingles, {}},
      {"batch, plain weights, three inputs", 3, 1, 6, 3, Order::kSingles, {}},
      {"vector, packed weights", 0, 1, 8, 37, Order::kFourPartials, {}},
      {"vector, plain weights", 0, 1, 6, 37, Order::kBlocksThenSingles, {}},
      {"vector, plain weights, 23 inputs", 0, 1, 7, 23, Order::kBlocksThenSingles, {}},
      {"vector, plain weights, two inputs", 0, 1, 5, 2, Order::kBlocksThenSingles, {}},
  };
  // The SSE2 class, in the runs that take its level.
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  const auto sse2 = std::find_if(levels.begin(), levels.end(), [](const test::LayerLevel& l) {
    return std::string(l.name) == "sse2";
  });
  if (sse2 == levels.end())
    return;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    uint32_t state = 4242u + c.N * 13u + c.K;
    auto next = [&state]() {
      state = state * 1664525u + 1013904223u;
      const float mantissa = static_cast<float>(state >> 8) / 16777216.f - 0.5f;
      return std::ldexp(mantissa, static_cast<int>(state % 25) - 12);
    };
    const bool unit_weights = !c.row.empty();
    std::vector<float> weights(static_cast<size_t>(c.N) * c.K);
    for (float& w : weights)
      w = unit_weights ? 1.f : next();
    std::vector<float> bias(c.N);
    for (float& b : bias)
      b = unit_weights ? 0.f : next();
    const int rows = c.rows == 0 ? 1 : c.rows;
    std::vector<float> x(static_cast<size_t>(rows) * c.K);
    for (float& v : x)
      v = next();
    std::copy(c.row.begin(), c.row.end(), x.begin());

    NetOptions opt;
    opt.packing_layout = true;
    LayerPtr layer = prepared_inner_product(*sse2, c.N, c.K, weights, bias, opt);
    ASSERT_NE(layer, nullptr);
    const std::vector<float> got =
        forward_repacked(*layer,
                         c.rows == 0 ? test::make_blob(1, c.K, 1, 1, 1, x.data())
                                     : test::make_blob(2, c.K, c.rows, 1, 1, x.data()),
                         c.packing, opt);
    ASSERT_EQ(got.size(), static_cast<size_t>(rows) * c.N);
    int mismatches = 0;
    for (int r = 0; r < rows; r++) {
      for (int o = 0; o < c.N; o++) {
        const float* xr = x.data() + static_cast<size_t>(r) * c.K;
        const float* wo = weights.data() + static_cast<size_t>(o) * c.K;
        float want = 0.f;
        switch (c.order) {
          case Order::kChain:
            want = sse2_chain(xr, wo, c.K, bias[o]);
            break;
          case Order::kFourPartials:
            want = sse2_four_partials(xr, wo, c.K, bias[o]);
            break;
          case Order::kBlocksThenSingles:
            want = o < c.N / 4 * 4 ? sse2_block_output(xr, wo, c.K, bias[o])
                                   : sse2_single_output(xr, wo, c.K, bias[o]);
            break;
          case Order::kSingles:
            want = sse2_single_output(xr, wo, c.K, bias[o]);
            break;
        }
        const float value = got[static_cast<size_t>(r) * c.N + o];
        if (value != want && mismatches++ == 0)
          ADD_FAILURE() << "row " << r << " output " << o << ": " << std::hexfloat << value
                        << ", described " << want;
      }
    }
    if (unit_weights) {
      EXPECT_EQ(got[0], 1.f);
    }
  }
}

// The vector activations at the edges of their ranges, through one input of
// weight 1 and 8 outputs (the 8-lane form) or 4 (the 4-lane form): sigmoid
// saturates to 1 and 0 without a NaN, mish of a large |x| is x or nearly
// 0, hard-swish meets its corners exactly, clip with minimum above maximum
// gives the maximum.
TEST(InnerProductLayerTest, VectorActivationEdges) {
  struct Case {
    int type;
    std::vector<float> args;
    float x;
    float low;  // the result lies in [low, high]
    float high;
  };
  const float one_minus = 1.f - 4 * 0x1p-24f;
  const Case kCases[] = {
      {4, {}, 88.3762589f, one_minus, 1.f},
      {4, {}, 100.f, one_minus, 1.f},
      {4, {}, 1e30f, one_minus, 1.f},
      {4, {}, -88.3762589f, 0.f, 1e-37f},
      {4, {}, -1e30f, 0.f, 1e-37f},
      {5, {}, 100.f, 100.f * (1 - 4 * 0x1p-24f), 100.f * (1 + 4 * 0x1p-24f)},
      {5, {}, 1e30f, 1e30f * (1 - 4 * 0x1p-24f), 1e30f * (1 + 4 * 0x1p-24f)},
      // 1 + e^x rounds to 1: x times the refinement's residue of 2/2 − 1,
      // at most 1.4e-7.
      {5, {}, -90.f, -90.f * 1.4e-7f, 90.f * 1.4e-7f},
      {5, {}, -1e30f, -1e-5f * 1e30f, 1e-5f * 1e30f},
      {6, {1.f / 6, 0.5f}, -3.f, 0.f, 0.f},
      {6, {1.f / 6, 0.5f}, 3.f, 3.f, 3.f},
      {3, {1.f, -1.f}, 0.25f, -1.f, -1.f},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int N : {8, 4}) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << level.name << " N " << N << " type " << c.type << " x " << c.x);
        LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
        ParamDict pd;
        pd.set_int(0, N);
        pd.set_int(2, N);
        pd.set_int(9, c.type);
        if (!c.args.empty()) {
          Mat args;
          args.create(static_cast<int>(c.args.size()), 4u);
          for (size_t i = 0; i < c.args.size(); i++)
            static_cast<float*>(args.data)[i] = c.args[i];
          pd.set_array(10, args);
        }
        ASSERT_EQ(layer->load_param(pd), 0);
        Mat weights;
        weights.create(N, 4u);
        for (int i = 0; i < N; i++)
          static_cast<float*>(weights.data)[i] = 1.f;
        MatArrayModelBin mb(&weights);
        ASSERT_EQ(layer->load_model(mb), 0);
        NetOptions opt;
        opt.packing_layout = true;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        Mat x;
        x.create(1, 4u);
        static_cast<float*>(x.data)[0] = c.x;
        Mat top;
        ASSERT_EQ(layer->forward(x, top, opt), 0);
        for (float v : test::blob_values(top)) {
          EXPECT_GE(v, c.low);
          EXPECT_LE(v, c.high);
        }
      }
    }
  }
}

// The SSE2 class's four-lane activation, its steps rendered one rounded
// operation at a time: min and max as the instructions take a NaN (the
// second operand comes back), ln 2 as one constant, p·r·r and
// (q − 0.5)·z·z from the left, the reciprocal from the processor's
// estimate of the same value.
namespace sse2_steps {

constexpr float kLimit = 88.3762589f;
constexpr float kLn2 = 0.693147182f;

float max_of(float a, float b) {
  return a > b ? a : b;
}
float min_of(float a, float b) {
  return a < b ? a : b;
}
float clamp(float v) {
  return min_of(max_of(v, -kLimit), kLimit);
}
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float estimate(float d) {
  return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
}

// t already clamped.
float exp4(float t) {
  const float f = t * 1.44269502f + 0.5f;
  float n = static_cast<float>(static_cast<int32_t>(f));
  if (n > f)
    n = n - 1.f;
  const float r = t - n * kLn2;
  float p = 0.000198756912f;
  for (float c : {0.00139819994f, 0.00833345205f, 0.0416657962f, 0.166666657f, 0.5f})
    p = p * r + c;
  const float y = (r + 1.f) + p * r * r;
  return y * from_bits((static_cast<uint32_t>(static_cast<int32_t>(n)) << 23) + 0x3F800000u);
}

// x at least 1.
float log4(float x) {
  const float m = max_of(x, 1.17549435e-38f);
  float e = static_cast<float>(static_cast<int32_t>(bits_of(m) >> 23) - 127);
  const float f = from_bits((bits_of(m) & 0x807FFFFFu) | 0x3F000000u);
  float z;
  if (f < 0.707106769f) {
    z = (f - 1.f) + f;
  } else {
    z = f - 1.f;
    e = e + 1.f;
  }
  float q = 0.0703768358f;
  for (float c : {-0.115146101f, 0.116769984f, -0.12420141f, 0.142493233f, -0.166680574f,
                  0.200007141f, -0.24999994f, 0.333333313f})
    q = q * z + c;
  q = q * z;
  return (e * kLn2 + z) + (q - 0.5f) * z * z;
}

float activation(int type, float a0, float a1, float v) {
  switch (type) {
    case 2:
      return max_of(v, 0.f) + a0 * min_of(v, 0.f);
    case 4: {
      const float d = exp4(clamp(-v)) + 1.f;
      const float c = estimate(d);
      return c + c * (1.f - d * c);
    }
    case 5: {
      const float s = log4(exp4(clamp(v)) + 1.f);
      const float d = exp4(clamp(-2.f * s)) + 1.f;
      const float c = estimate(d);
      return v * ((2.f * c - 1.f) + (2.f - d * (2.f * c)) * c);
    }
    case 6:
      return v * min_of(max_of(a0 * v + a1, 0.f), 1.f);
    default:
      return v;
  }
}

}  // namespace sse2_steps

// The vector forms of the FMA and AVX classes (apply_activation_vec8 and
// apply_activation_vec4) against their described steps, rendered here one
// lane at a time: the FMA member with std::fma where a step is fused, the
// AVX member with every product and sum rounded on its own, and the
// processor's reciprocal estimate (the same per lane at every width).
namespace activation_steps {

// Bits, min and max as the instructions take them, and the reciprocal
// estimate: as the SSE2 rendering's.
using sse2_steps::bits_of;
using sse2_steps::estimate;
using sse2_steps::from_bits;
using sse2_steps::max_of;
using sse2_steps::min_of;

// a · b + c: one rounding, or the product rounded first.
float mul_add(bool fused, float a, float b, float c) {
  if (fused)
    return std::fma(a, b, c);
  const float p = a * b;
  return p + c;
}

const float kUpper = from_bits(0x42b0c0a5);
const float kLower = from_bits(0xc2b0c0a5);
const float kLog2e = from_bits(0x3fb8aa3b);
const float kLn2 = from_bits(0x3f317218);
const float kLn2High = from_bits(0x3f318000);
const float kLn2Low = from_bits(0xb95e8083);
const uint32_t kExpP[5] = {0x39506967, 0x3ab743ce, 0x3c088908, 0x3d2aa9c1, 0x3e2aaaaa};
const uint32_t kLogQ[9] = {0x3d9021bb, 0xbdebd1b8, 0x3def251a, 0xbdfe5d4f, 0x3e11e9bf,
                           0xbe2aae50, 0x3e4cceac, 0xbe7ffffc, 0x3eaaaaaa};

float clamp_exp(float v) {
  return max_of(min_of(v, kUpper), kLower);
}

// exp_vec(v), v inside the clamp, as y and 2^n; the caller multiplies (and
// adds 1 where it does).
void exp_parts(bool fused, float v, float& y, float& scale) {
  const float t = mul_add(fused, v, kLog2e, 0.5f);
  const float n = std::floor(t);
  const float r = fused ? std::fma(-n, kLn2Low, std::fma(-n, kLn2High, v)) : v - n * kLn2;
  const float z = r * r;
  float P = from_bits(kExpP[0]);
  for (int k = 1; k < 5; k++)
    P = mul_add(fused, P, r, from_bits(kExpP[k]));
  P = mul_add(fused, P, r, 0.5f);
  y = fused ? std::fma(P, z, r) + 1.f : (r + 1.f) + z * P;
  scale = from_bits((static_cast<uint32_t>(static_cast<int32_t>(n)) << 23) + 0x3f800000u);
}
float one_plus_exp(bool fused, float v) {
  float y, scale;
  exp_parts(fused, v, y, scale);
  return mul_add(fused, y, scale, 1.f);
}

float log_vec(bool fused, float u) {
  const uint32_t bits = bits_of(max_of(u, from_bits(0x00800000)));
  float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 127);
  const float m = from_bits((bits & 0x807fffffu) | 0x3f000000u);
  const bool mask = m < from_bits(0x3f3504f3);
  if (!mask)
    e = e + 1.f;
  const float f = (m + -1.f) + (mask ? m : 0.f);
  const float z = f * f;
  float Q = from_bits(kLogQ[0]);
  for (int k = 1; k < 9; k++)
    Q = mul_add(fused, Q, f, from_bits(kLogQ[k]));
  if (!fused)
    return (e * kLn2 + f) + z * (Q * f - 0.5f);
  float w = (z * f) * Q;
  w = std::fma(e, kLn2Low, w);
  w = std::fma(0.5f, z, -w);
  const float t = w - f;
  return std::fma(kLn2High, e, -t);
}

float sigmoid(bool fused, float x) {
  const float d = one_plus_exp(fused, clamp_exp(-x));
  const float e0 = estimate(d);
  if (!fused)
    return e0 + e0 * (1.f - d * e0);
  const float t = std::fma(e0, d, -1.f);
  return std::fma(-t, e0, e0);
}

float mish(bool fused, int lanes, float x) {
  const float L = log_vec(fused, one_plus_exp(fused, clamp_exp(x)));
  const float d = one_plus_exp(fused, clamp_exp(-2.f * L));
  const float e0 = estimate(d);
  if (!fused) {
    const float T = e0 * (2.f - d * (e0 + e0)) + ((e0 + e0) + -1.f);
    return T * x;
  }
  if (lanes == 8) {
    const float t = std::fma(e0, d, -1.f);
    const float q = std::fma(t, e0, -e0);
    return std::fma(-2.f, q, -1.f) * x;
  }
  const float h = e0 + e0;
  const float t = std::fma(h, d, -2.f);
  const float q = std::fma(e0, t, -h);
  return std::fma(-x, q, -x);
}

float activation(bool fused, int lanes, int type, float p0, float p1, float x) {
  switch (type) {
    case 1:
      return max_of(x, 0.f);
    case 2:
      return mul_add(fused, p0, min_of(x, 0.f), max_of(x, 0.f));
    case 3:
      return min_of(max_of(x, p0), p1);
    case 4:
      return sigmoid(fused, x);
    case 5:
      return mish(fused, lanes, x);
    case 6:
      return x * min_of(max_of(mul_add(fused, p0, x, p1), 0.f), 1.f);
    default:
      return x;
  }
}

}  // namespace activation_steps

TEST(InnerProductLayerTest, VectorActivationFormsTakeTheirSteps) {
  using Form = void (*)(float*, int, const Mat&);
  struct Member {
    const char* name;
    bool present;
    bool fused;
    Form vec8;
    Form vec4;
  };
  const Member kMembers[] = {
      {"fma", cpu_has_fma() != 0, true, &fma::InnerProduct_fma::apply_activation_vec8,
       &fma::InnerProduct_fma::apply_activation_vec4},
      {"avx", cpu_has_avx() != 0, false, &avx::InnerProduct_avx::apply_activation_vec8,
       &avx::InnerProduct_avx::apply_activation_vec4},
  };
  struct Params {
    int type;
    std::vector<float> p;
  };
  const Params kParams[] = {
      {0, {}}, {1, {}}, {2, {0.1f}},          {3, {-1.5f, 2.5f}}, {3, {1.f, -1.f}},
      {4, {}}, {5, {}}, {6, {1.f / 6, 0.5f}}, {6, {0.3f, -0.7f}}, {7, {}}};
  // The clamps and their neighbourhoods, where the exponential reaches 0,
  // where 1 + e^x rounds to 1, both zeros, hard-swish's corners, and a
  // seeded spread.
  std::vector<float> xs = {0.f,    -0.f,  88.3762589f, -88.3762589f, 87.7f,  -87.7f, 100.f,
                           -100.f, 1e30f, -1e30f,      3.f,          -3.f,   20.f,   -20.f,
                           -16.7f, 16.7f, 1e-3f,       -1e-3f,       1e-30f, 0.5f,   -0.5f,
                           2.f,    -2.f,  1.f,         -1.f,         7.25f,  -7.25f, 40.f};
  uint32_t state = 12345;
  for (int k = 0; k < 4000; k++) {
    state = state * 1664525u + 1013904223u;
    xs.push_back((static_cast<float>(state >> 8) / 16777216.f - 0.5f) * (k < 2000 ? 24.f : 200.f));
  }
  while (xs.size() % 8 != 0)
    xs.push_back(0.25f);
  int ran = 0;
  for (const Member& m : kMembers) {
    if (!m.present)
      continue;
    ran++;
    for (const Params& params : kParams) {
      Mat args;
      if (!params.p.empty()) {
        args.create(static_cast<int>(params.p.size()), 4u);
        std::memcpy(args.data, params.p.data(), params.p.size() * 4);
      }
      const float p0 = params.p.size() > 0 ? params.p[0] : 0.f;
      const float p1 = params.p.size() > 1 ? params.p[1] : 0.f;
      for (int lanes : {8, 4}) {
        SCOPED_TRACE(testing::Message() << m.name << " type " << params.type << " lanes " << lanes);
        std::vector<float> got = xs;
        for (size_t i = 0; i < got.size(); i += lanes)
          (lanes == 8 ? m.vec8 : m.vec4)(got.data() + i, params.type, args);
        for (size_t i = 0; i < xs.size(); i++) {
          const float want =
              activation_steps::activation(m.fused, lanes, params.type, p0, p1, xs[i]);
          ASSERT_EQ(activation_steps::bits_of(got[i]), activation_steps::bits_of(want))
              << "x " << xs[i] << " got " << got[i] << " want " << want;
        }
      }
    }
  }
  if (ran == 0)
    GTEST_SKIP() << "neither AVX nor FMA on this processor";
}

// A batch against packed weights (rows unpacked, and packed by 4) takes the
// four-lane activation at every output: each activated value is its sum
// (the same layer without the activation) through the described steps, bit
// for bit (a NaN matches any NaN). One input of weight 1 and a bias of −0
// make every sum the input itself, −0, infinities and NaN included.
TEST(InnerProductLayerTest, Sse2ActivationFollowsItsSteps) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  const auto sse2 = std::find_if(levels.begin(), levels.end(), [](const test::LayerLevel& l) {
    return std::string(l.name) == "sse2";
  });
  if (sse2 == levels.end())
    return;
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x;
  for (int i = 0; i <= 8000; i++)
    x.push_back(-100.f + 200.f * static_cast<float>(i) / 8000.f);
  for (float v : {0.f, -0.f, 1e-30f, -1e-30f, 1e-40f, -1e-40f, -16.6f, -17.f, 44.f, 88.4f, -88.4f,
                  1e30f, -1e30f, 3.4e38f, -3.4e38f, kInf, -kInf, kNaN, -kNaN})
    x.push_back(v);
  while (x.size() % 4 != 0)
    x.push_back(1.f);
  const int rows = static_cast<int>(x.size());
  const int N = 4;
  struct Activation {
    int type;
    float a0, a1;
  };
  const Activation kActivations[] = {
      {2, 0.1f, 0.f}, {4, 0.f, 0.f}, {5, 0.f, 0.f}, {6, 1.f / 6, 0.5f}};
  NetOptions opt;
  opt.packing_layout = true;
  auto run = [&](const Activation& a, int packing) {
    LayerPtr layer(test::new_layer_at(*sse2, layer_type_index("InnerProduct")));
    ParamDict pd;
    pd.set_int(0, N);
    pd.set_int(1, 1);
    pd.set_int(2, N);
    pd.set_int(9, a.type);
    Mat args;
    args.create(2, 4u);
    static_cast<float*>(args.data)[0] = a.a0;
    static_cast<float*>(args.data)[1] = a.a1;
    pd.set_array(10, args);
    const std::vector<float> ones(N, 1.f), minus_zero(N, -0.f);
    std::vector<Mat> arrays = {Mat(N, const_cast<float*>(ones.data()), 4u).clone(),
                               Mat(N, const_cast<float*>(minus_zero.data()), 4u).clone()};
    MatArrayModelBin mb(arrays.data());
    EXPECT_EQ(layer->load_param(pd), 0);
    EXPECT_EQ(layer->load_model(mb), 0);
    EXPECT_EQ(layer->create_pipeline(opt), 0);
    Mat bottom = test::make_blob(2, 1, rows, 1, 1, x.data());
    if (packing != 1) {
      Mat plain = bottom;
      repack_mat(plain, bottom, packing, opt);
    }
    Mat top;
    EXPECT_EQ(layer->forward(bottom, top, opt), 0);
    EXPECT_EQ(top.packing, packing);
    layer->destroy_pipeline(opt);
    return test::blob_values(top);
  };
  for (int packing : {1, 4}) {
    const std::vector<float> sums = run({0, 0.f, 0.f}, packing);
    for (const Activation& a : kActivations) {
      SCOPED_TRACE(testing::Message() << "packing " << packing << ", type " << a.type);
      const std::vector<float> got = run(a, packing);
      ASSERT_EQ(got.size(), sums.size());
      int failures = 0;
      for (size_t i = 0; i < got.size() && failures < 5; i++) {
        const float want = sse2_steps::activation(a.type, a.a0, a.a1, sums[i]);
        const bool same = sse2_steps::bits_of(got[i]) == sse2_steps::bits_of(want) ||
                          (std::isnan(got[i]) && std::isnan(want));
        if (!same) {
          failures++;
          ADD_FAILURE() << "sum " << sums[i] << ": " << got[i] << ", steps " << want;
        }
      }
    }
  }
}

// Output blob allocation fails: -100 on every path.
TEST(InnerProductLayerTest, FailedOutputAllocation) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (bool int8 : {false, true}) {
      for (bool batch : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << level.name << (int8 ? " int8" : " fp32") << (batch ? " batch" : " vector"));
        LayerPtr layer = make_layer(level, int8);
        NetOptions opt;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        test::LimitedAllocator failing(0);
        opt.blob_alloc = &failing;
        Mat x = batch ? ramp_input().reshape(16, 1) : ramp_input();
        Mat top;
        EXPECT_EQ(layer->forward(x, top, opt), -100);
      }
    }
  }
}

// At the FMA level a batch of several row groups of 8 against half weights
// grouped by 8 takes scratch for the widened weights from the temporary
// allocator: -100 when it fails. The AVX class widens in its tiles and takes
// none, so it does not fail there.
TEST(InnerProductLayerTest, FailedWidenedWeightsScratch) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (!packs_by8(level) || !cpu_has_f16c())
      continue;
    SCOPED_TRACE(level.name);
    LayerPtr layer = make_layer(level, false);
    NetOptions opt;
    opt.packing_layout = true;
    opt.fp16_storage = true;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat plain;
    plain.create(16, 16, 4u);
    for (int i = 0; i < 16 * 16; i++)
      static_cast<float*>(plain.data)[i] = static_cast<float>(i % 7) - 3.f;
    Mat bottom;
    repack_mat(plain, bottom, 8, opt);
    ASSERT_EQ(bottom.packing, 8);
    test::LimitedAllocator failing(0);
    opt.temp_alloc = &failing;
    Mat top;
    EXPECT_EQ(layer->forward(bottom, top, opt), std::string(level.name) == "fma" ? -100 : 0);
  }
}

// The AVX-512 class's fused activation at the width of the accumulator
// that holds each output: 16 lanes for outputs grouped by 16, 8 for those
// by 8 and a vector's plain blocks of 8 outputs, 4 for those by 4 and the
// plain block of 4, the scalar form for a vector's single outputs and the
// one-row, one-output tile; a batch's tiles as wide as their accumulators
// (rows in the lanes where the row packing is the wider). Both storages.
TEST(InnerProductLayerTest, Avx512ActivationTakesItsAccumulatorsWidth) {
  // Part of the AVX-512 entry's run.
  if (!test::runs_level(IsaLevel::kAvx512))
    return;
  struct Case {
    const char* what;
    int rows;  // 0: a vector
    int row_packing;
    int N;
    bool packed;
    int (*lanes)(int output);
  };
  const Case kCases[] = {
      {"vector by 16", 0, 1, 32, true, [](int) { return 16; }},
      {"vector by 8", 0, 1, 24, true, [](int) { return 8; }},
      {"vector by 4", 0, 1, 20, true, [](int) { return 4; }},
      {"vector, plain rows", 0, 1, 13, true, [](int o) { return o < 8    ? 8
                                                                : o < 12 ? 4
                                                                         : 0; }},
      {"vector, packing off", 0, 1, 10, false, [](int o) { return o < 8 ? 8 : 0; }},
      {"batch 16 x 1", 16, 16, 13, true, [](int) { return 16; }},
      {"batch 16 x 8", 16, 16, 24, true, [](int) { return 16; }},
      {"batch 4 x 8", 4, 4, 24, true, [](int) { return 8; }},
      {"batch 1 x 16", 2, 1, 32, true, [](int) { return 16; }},
      {"batch 1 x 4", 2, 1, 20, true, [](int) { return 4; }},
      {"batch 1 x 1", 3, 1, 13, true, [](int) { return 0; }},
  };
  const int K = 13;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) != "avx512")
      continue;
    for (const Case& c : kCases)
      for (bool half : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << (half ? " half" : " fp32"));
        const SumCaseData d = sum_case_data(31u + c.N * 3u + c.rows, c.N, K, std::max(c.rows, 1));
        auto run = [&](const test::Activation& activation) {
          LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
          ParamDict pd;
          pd.set_int(0, c.N);
          pd.set_int(1, 1);
          pd.set_int(2, c.N * K);
          pd.set_int(9, activation.type);
          pd.set_array(10, test::activation_args(activation));
          std::vector<float> weights = d.weights, bias = d.bias;
          std::vector<Mat> arrays = {Mat(c.N * K, weights.data(), 4u).clone(),
                                     Mat(c.N, bias.data(), 4u).clone()};
          MatArrayModelBin mb(arrays.data());
          NetOptions opt;
          opt.packing_layout = c.packed;
          opt.fp16_storage = half;
          EXPECT_EQ(layer->load_param(pd), 0);
          EXPECT_EQ(layer->load_model(mb), 0);
          EXPECT_EQ(layer->create_pipeline(opt), 0);
          const std::vector<float> got =
              c.rows == 0
                  ? forward_repacked(*layer, test::make_blob(1, K, 1, 1, 1, d.x.data()), 1, opt)
                  : forward_repacked(*layer, test::make_blob(2, K, c.rows, 1, 1, d.x.data()),
                                     c.row_packing, opt);
          // One value to a row, so that each is checked at its own width.
          return test::make_blob(2, 1, static_cast<int>(got.size()), 1, 1, got.data());
        };
        test::expect_activation_steps(
            IsaLevel::kAvx512, VectorFunction::kActivation,
            [&](int value) { return c.lanes(value % c.N); }, run);
      }
  }
}

// The AVX-512 int8 kernels' dequantisation: the 8-output kernels fuse the
// factor and the bias into one rounding, fma(float(a), f, b); the 1-output
// kernels round the product, then add, (float(a) · f) + b. Weight scale 3
// and input scale 7 make f = 1 / 21 inexact; the weights and inputs are
// integers that quantise exactly, so a is known.
TEST(InnerProductLayerTest, Avx512Int8DequantisationRoundings) {
  // Part of the AVX-512 entry's run.
  if (!test::runs_level(IsaLevel::kAvx512))
    return;
  struct Case {
    const char* what;
    int rows;  // 0: a vector
    int N;
    bool packed;
    bool fused;
  };
  const Case kCases[] = {
      {"vector by 8", 0, 16, true, true},           {"vector, plain rows", 0, 12, true, false},
      {"vector, packing off", 0, 16, false, false}, {"batch 4 x 8", 8, 16, true, true},
      {"batch 1 x 8", 6, 16, true, true},           {"batch 4 x 1", 8, 12, true, false},
      {"batch 1 x 1", 3, 12, true, false},          {"batch, packing off", 8, 16, false, false},
  };
  const int K = 13;
  const float f = InnerProduct::dequant_factor(3.f, 7.f);
  int parted = 0;  // outputs whose two roundings differ
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) != "avx512")
      continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      const int rows = std::max(c.rows, 1);
      uint32_t state = 2024u + c.N + c.rows;
      auto next_int = [&state](int limit) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % (2 * limit + 1)) - limit;
      };
      std::vector<float> weights(static_cast<size_t>(c.N) * K), bias(c.N), x(rows * K);
      for (float& w : weights)
        w = static_cast<float>(next_int(42));  // 3w within ±127
      for (float& v : x)
        v = static_cast<float>(next_int(18));  // 7x within ±127
      for (float& b : bias)
        b = static_cast<float>(next_int(1000)) / 97.f;
      LayerPtr layer(test::new_layer_at(level, layer_type_index("InnerProduct")));
      ParamDict pd;
      pd.set_int(0, c.N);
      pd.set_int(1, 1);
      pd.set_int(2, c.N * K);
      pd.set_int(8, 1);
      ASSERT_EQ(layer->load_param(pd), 0);
      std::vector<float> weight_scales(c.N, 3.f);
      float input_scale = 7.f;
      std::vector<Mat> arrays = {
          Mat(c.N * K, weights.data(), 4u).clone(), Mat(c.N, bias.data(), 4u).clone(),
          Mat(c.N, weight_scales.data(), 4u).clone(), Mat(1, &input_scale, 4u).clone()};
      MatArrayModelBin mb(arrays.data());
      ASSERT_EQ(layer->load_model(mb), 0);
      NetOptions opt;
      opt.packing_layout = c.packed;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      Mat bottom = c.rows == 0 ? test::make_blob(1, K, 1, 1, 1, x.data())
                               : test::make_blob(2, K, c.rows, 1, 1, x.data());
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      const std::vector<float> got = test::blob_values(top);
      ASSERT_EQ(got.size(), static_cast<size_t>(rows) * c.N);
      for (int r = 0; r < rows; r++)
        for (int o = 0; o < c.N; o++) {
          int32_t a = 0;
          for (int k = 0; k < K; k++)
            a += static_cast<int32_t>(3 * weights[static_cast<size_t>(o) * K + k]) *
                 static_cast<int32_t>(7 * x[static_cast<size_t>(r) * K + k]);
          const float fused = std::fma(static_cast<float>(a), f, bias[o]);
          const float product = static_cast<float>(a) * f;
          const float separate = product + bias[o];
          parted += fused != separate;
          ASSERT_EQ(got[static_cast<size_t>(r) * c.N + o], c.fused ? fused : separate)
              << "row " << r << " output " << o << " sum " << a;
        }
    }
  }
  EXPECT_GT(parted, 0) << "no output tells the two roundings apart";
}

// Half weights that are subnormal halves enter the AVX-512 sums with their
// exact values, widened in vectors and (single inputs: K = 11 leaves
// three) one at a time alike: every output equals that of the same
// weights held in fp32, for each grouping of a vector and each row packing
// of a batch. (Not in the matrix's last N·K mod 4 weights, which plain rows
// take from the generic Cast's rule, subnormal halves flushed.)
TEST(InnerProductLayerTest, Avx512SubnormalHalfWeightsEnterExactly) {
  // Part of the AVX-512 entry's run.
  if (!test::runs_level(IsaLevel::kAvx512) || !cpu_has_f16c())
    return;
  const int K = 11;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) != "avx512")
      continue;
    for (int N : {32, 24, 20, 13, 9}) {
      SumCaseData d = sum_case_data(77u + N, N, K, 16);
      for (size_t i = 0; i < d.weights.size() / 4 * 4; i++)  // ±k · 2^-24, k in 1 .. 1023
        if (i % 3 != 0)
          d.weights[i] =
              std::ldexp(static_cast<float>(1 + (i * 389) % 1023), -24) * (i % 2 == 0 ? 1.f : -1.f);
      for (float& v : d.x)
        v *= 0x1p20f;
      for (int rows : {0, 16}) {
        for (int packing : {1, 4, 8, 16}) {
          // The 16-row tile over plain rows joins its partial sums in
          // another order over halves (as described): not the fp32 bits.
          if ((rows == 0 && packing != 1) || (packing == 16 && N % 4 != 0))
            continue;
          SCOPED_TRACE(testing::Message() << "N " << N << (rows == 0 ? " vector" : " batch by ")
                                          << (rows == 0 ? 0 : packing));
          std::vector<float> got[2];
          for (bool half : {false, true}) {
            NetOptions opt;
            opt.packing_layout = true;
            opt.fp16_storage = half;
            LayerPtr layer = prepared_inner_product(level, N, K, d.weights, d.bias, opt);
            ASSERT_NE(layer, nullptr);
            const auto* x86 = dynamic_cast<const InnerProduct_x86*>(layer.get());
            ASSERT_NE(x86, nullptr);
            ASSERT_EQ(x86->prepared_storage == InnerProduct_x86::Storage::kFp16, half);
            got[half] =
                rows == 0
                    ? forward_repacked(*layer, test::make_blob(1, K, 1, 1, 1, d.x.data()), 1, opt)
                    : forward_repacked(*layer, test::make_blob(2, K, rows, 1, 1, d.x.data()),
                                       packing, opt);
          }
          ASSERT_FALSE(got[0].empty());
          EXPECT_EQ(got[1], got[0]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
