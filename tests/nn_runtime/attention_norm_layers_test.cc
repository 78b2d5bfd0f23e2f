// LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention against
// their PyTorch and numpy oracles (oracles/attention_norm.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the behaviours the case tables cannot show.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/gru.h"
#include "nn_runtime/layer/internal/gru_gate_math.h"
#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(AttentionNormLayerTest, LayerNorm) {
  run_layer_fixture("layernorm");
}

TEST(AttentionNormLayerTest, GroupNorm) {
  run_layer_fixture("groupnorm");
}

TEST(AttentionNormLayerTest, GELU) {
  run_layer_fixture("gelu");
}

TEST(AttentionNormLayerTest, Softplus) {
  run_layer_fixture("softplus");
}

TEST(AttentionNormLayerTest, GRU) {
  run_layer_fixture("gru");
}

TEST(AttentionNormLayerTest, MultiHeadAttention) {
  run_layer_fixture("multiheadattention");
}

// A key or value width below 1 is no parameter error: load_param takes it,
// and load_model fails (-100) at the weight of that count, in every class.
TEST(AttentionNormLayerTest, MultiHeadAttentionNarrowKeyOrValueFailsTheWeightLoad) {
  const std::vector<float> file(1024, 0.f);
  for (const int id : {3, 4}) {
    for (const int width : {0, -1}) {
      for (const test::LayerLevel& level : test::layer_levels()) {
        SCOPED_TRACE(testing::Message() << level.name << " id " << id << " = " << width);
        std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::MultiHeadAttention));
        ParamDict pd;
        pd.set_int(0, 8);
        pd.set_int(1, 2);
        pd.set_int(2, 64);
        pd.set_int(id, width);
        EXPECT_EQ(layer->load_param(pd), 0);
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(file.data());
        MemoryByteReader reader(cursor, file.size() * sizeof(float));
        ReaderModelBin mb(reader);
        EXPECT_EQ(layer->load_model(mb), -100);
      }
    }
  }
}

// The erfc form has no vector path: every class hands it unpacked blobs
// after create_pipeline, while the tanh form keeps the packed ones.
TEST(AttentionNormLayerTest, GeluErfcFormTakesUnpackedBlobs) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int tanh_approx : {0, 1}) {
      SCOPED_TRACE(std::string(level.name) + ", tanh_approx " + std::to_string(tanh_approx));
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::GELU));
      ParamDict pd;
      pd.set_int(0, tanh_approx);
      ASSERT_EQ(layer->load_param(pd), 0);
      NetOptions opt;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      const bool x86_class = level.table != layer_registry;
      EXPECT_EQ(layer->supports_packing, x86_class && tanh_approx == 1);
    }
  }
}

// The vector form's rational tanh stays within 1e-6 of tanhf (the generic
// class, and the scalar tail of every channel): |y − y_generic| ≤ 1e-6·|x/2|
// over −12 … 12 in steps of 1/128 (t is clamped to ±9 from |x| ≈ 5.6 on).
// Beyond the clamp the approximation is exactly ±1: y is x, or a zero.
TEST(AttentionNormLayerTest, GeluTanhFormWithinTanhfOfGeneric) {
  std::vector<float> x;
  for (int i = -12 * 128; i <= 12 * 128; i++)
    x.push_back(static_cast<float>(i) / 128.f);
  for (float v : {30.f, 100.f, -30.f, -100.f})
    x.push_back(v);
  const int n = static_cast<int>(x.size());
  ParamDict pd;
  pd.set_int(0, 1);
  std::vector<float> want;
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::GELU));
    ASSERT_EQ(layer->load_param(pd), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat blob = test::make_blob(1, n, 1, 1, 1, x.data());
    ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
    const std::vector<float> got = test::blob_values(blob);
    if (want.empty()) {
      want = got;
      continue;
    }
    for (int i = 0; i < n; i++) {
      EXPECT_LE(std::fabs(got[i] - want[i]), 1e-6 * std::fabs(x[i] * 0.5) + 1e-30)
          << "x = " << x[i];
      if (std::fabs(x[i]) >= 6.f) {
        EXPECT_EQ(got[i], x[i] > 0 ? x[i] : 0.f) << "x = " << x[i];
      }
    }
  }
}

// The x86 chain hands its weights to the sub-layers, keeping no copy; a
// second create_pipeline without a new load_model has nothing to load, and
// the failing sub-layer's result comes back instead of 0.
TEST(AttentionNormLayerTest, AttentionChainTakesTheWeights) {
  // The first case of three bottoms (fixture names keep only their first
  // word, so the search is by shape).
  test::FixtureCase separate;
  for (const test::FixtureCase& c : test::fixture_cases("multiheadattention")) {
    if (c.expect == "ok" && c.bottoms.size() == 3 && separate.name.empty())
      separate = c;
  }
  ASSERT_FALSE(separate.name.empty());
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.table == layer_registry)
      continue;
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::MultiHeadAttention));
    auto* attention = static_cast<MultiHeadAttention*>(layer.get());
    ASSERT_EQ(test::load_case(*layer, separate), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    for (const Mat* weight :
         {&attention->query_weight, &attention->query_bias, &attention->key_weight,
          &attention->key_bias, &attention->value_weight, &attention->value_bias,
          &attention->output_weight, &attention->output_bias})
      EXPECT_TRUE(weight->empty());
    EXPECT_EQ(layer->destroy_pipeline(opt), 0);
    EXPECT_EQ(layer->create_pipeline(opt), -100);
    layer->destroy_pipeline(opt);
  }
}

class NoMemory : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

// The generic class: an output that cannot be allocated gives -1, a scratch
// blob that cannot gives -100.
TEST(AttentionNormLayerTest, AttentionAllocationFailures) {
  test::FixtureCase separate;
  for (const test::FixtureCase& c : test::fixture_cases("multiheadattention")) {
    if (c.expect == "ok" && c.bottoms.size() == 3 && separate.name.empty())
      separate = c;
  }
  ASSERT_FALSE(separate.name.empty());
  MultiHeadAttention layer;
  ASSERT_EQ(test::load_case(layer, separate), 0);
  std::vector<Mat> bottoms;
  for (size_t i = 0; i < separate.bottoms.size(); i++) {
    const test::Shape& s = separate.bottom_shapes[i];
    bottoms.push_back(test::make_blob(s.dims, s.w, s.h, s.d, s.c, separate.bottoms[i].data()));
  }
  NoMemory no_memory;
  struct Case {
    const char* what;
    bool blobs;
    int code;
  };
  const Case kCases[] = {{"output", true, -1}, {"scratch", false, -100}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    NetOptions opt;
    (c.blobs ? opt.blob_alloc : opt.temp_alloc) = &no_memory;
    std::vector<Mat> tops(1);
    EXPECT_EQ(layer.forward(bottoms, tops, opt), c.code);
  }
}

// The GRU's gate functions at their edges, bit for bit: exact values, the
// overflow and underflow ends, the tanh's saturation and small-value ends
// (−0 and subnormals kept), and NaN through every branch.
TEST(AttentionNormLayerTest, GruGateMathEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    __m128 (*function)(__m128);
    float x;
    float want;  // NaN: any NaN
  };
  const Case kCases[] = {
      {"exp 0", gru_exp4, 0.f, 1.f},
      {"exp -0", gru_exp4, -0.f, 1.f},
      {"exp 2^-30", gru_exp4, 0x1p-30f, 1.f},
      {"exp just past overflow", gru_exp4, 88.73f, inf},
      {"exp past the clamp", gru_exp4, 1000.f, inf},
      {"exp +inf", gru_exp4, inf, inf},
      {"exp past underflow", gru_exp4, -104.f, 0.f},
      {"exp past the negative clamp", gru_exp4, -1000.f, 0.f},
      {"exp -inf", gru_exp4, -inf, 0.f},
      {"exp NaN", gru_exp4, nan, nan},
      {"exp -NaN", gru_exp4, -nan, nan},
      {"tanh 0", gru_tanh4, 0.f, 0.f},
      {"tanh -0", gru_tanh4, -0.f, -0.f},
      {"tanh subnormal", gru_tanh4, -1e-40f, -1e-40f},
      {"tanh below 2^-12", gru_tanh4, 0x1.fffffep-13f, 0x1.fffffep-13f},
      {"tanh 10", gru_tanh4, 10.f, 1.f},
      {"tanh past 10", gru_tanh4, -10.5f, -1.f},
      {"tanh 1e30", gru_tanh4, 1e30f, 1.f},
      {"tanh -inf", gru_tanh4, -inf, -1.f},
      {"tanh NaN", gru_tanh4, nan, nan},
      {"tanh -NaN", gru_tanh4, -nan, nan},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The value in every lane, and in one lane beside ordinary values.
    for (int lane = -1; lane < 4; lane++) {
      alignas(16) float in[4] = {0.5f, -2.f, 3.f, -0.25f};
      for (int i = 0; i < 4; i++) {
        if (lane < 0 || i == lane)
          in[i] = c.x;
      }
      alignas(16) float out[4];
      _mm_store_ps(out, c.function(_mm_load_ps(in)));
      for (int i = 0; i < 4; i++) {
        if (lane >= 0 && i != lane)
          continue;
        if (std::isnan(c.want)) {
          EXPECT_TRUE(std::isnan(out[i])) << "lane " << i << " gave " << out[i];
        } else {
          uint32_t got_bits, want_bits;
          std::memcpy(&got_bits, &out[i], 4);
          std::memcpy(&want_bits, &c.want, 4);
          EXPECT_EQ(got_bits, want_bits) << "lane " << i << " gave " << out[i];
        }
      }
    }
  }
}

// The gate functions against the C library's double exp and tanh over an
// even sweep of every float's bit pattern (subnormals, both signs, the
// overflow and underflow ends), within the bounds the header states: 0.9
// ulp for e^x, 0.51 for tanh (checked over all floats when they were made).
TEST(AttentionNormLayerTest, GruGateMathWithinUlpOfDouble) {
  // The error of y in ulps of the float nearest `exact`; +inf must be the
  // rounding of a value past the largest float, NaN only of NaN.
  auto ulp_error = [](float y, double exact) {
    if (std::isnan(exact) || std::isnan(y))
      return std::isnan(exact) && std::isnan(y) ? 0.0 : HUGE_VAL;
    if (std::isinf(y)) {
      const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
      return (y > 0 ? exact : -exact) >= overflow ? 0.0 : HUGE_VAL;
    }
    int exponent;
    std::frexp(std::fabs(exact), &exponent);
    const double ulp = std::ldexp(1.0, exponent - 24 < -149 ? -149 : exponent - 24);
    return std::fabs(static_cast<double>(y) - exact) / ulp;
  };
  struct Function {
    const char* name;
    __m128 (*vector)(__m128);
    double (*exact)(double);
    double bound;
  };
  const Function kFunctions[] = {
      {"exp", gru_exp4, [](double x) { return std::exp(x); }, 0.9},
      {"tanh", gru_tanh4, [](double x) { return std::tanh(x); }, 0.51},
  };
  for (const Function& f : kFunctions) {
    SCOPED_TRACE(f.name);
    double worst = 0.0;
    float worst_at = 0.f;
    // 4093 is odd, so the sweep passes through every exponent and both
    // signs with varied mantissas.
    for (uint64_t first = 0; first < (uint64_t{1} << 32); first += 4 * 4093) {
      alignas(16) float in[4], out[4];
      for (int i = 0; i < 4; i++) {
        const uint32_t pattern = static_cast<uint32_t>(first + i * 4093);
        std::memcpy(&in[i], &pattern, 4);
      }
      _mm_store_ps(out, f.vector(_mm_load_ps(in)));
      for (int i = 0; i < 4; i++) {
        const double error = ulp_error(out[i], f.exact(static_cast<double>(in[i])));
        if (error > worst) {
          worst = error;
          worst_at = in[i];
        }
      }
    }
    EXPECT_LE(worst, f.bound) << "at x = " << worst_at;
  }
}

// The one-blob forward gives the multi-blob forward's top 0 from a zero
// state, and a second run gives the same: no state carries over.
TEST(AttentionNormLayerTest, GruOneBlobForwardMatchesMultiBlob) {
  for (const test::FixtureCase& c : test::fixture_cases("gru")) {
    if (c.expect != "ok" || c.bottoms.size() != 1)
      continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Layer> layer(new_cpu_layer(LayerType::GRU));
    ASSERT_EQ(test::load_case(*layer, c), 0);
    NetOptions opt;
    const test::Shape& s = c.bottom_shapes[0];
    const Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
    std::vector<Mat> bottoms(1, bottom), tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    Mat single, again;
    ASSERT_EQ(layer->forward(bottom, single, opt), 0);
    ASSERT_EQ(layer->forward(bottom, again, opt), 0);
    EXPECT_EQ(test::blob_values(single), test::blob_values(tops[0]));
    EXPECT_EQ(test::blob_values(again), test::blob_values(tops[0]));
  }
}

// One direction's run makes its gate buffer first: no units fails with -100
// even over an empty sequence, while no steps with units is a run that does
// nothing.
TEST(AttentionNormLayerTest, GruDirectionWithoutUnitsFails) {
  const float zeros[12] = {};
  Mat weights = test::make_blob(2, 2, 6, 1, 1, zeros);
  Mat bias = test::make_blob(2, 2, 4, 1, 1, zeros);
  float hidden[2] = {0.25f, -0.5f};
  for (int steps : {0, 3}) {
    SCOPED_TRACE("steps " + std::to_string(steps));
    Mat sequence;
    sequence.create(2, steps, 4u);
    Mat no_units;
    no_units.create(0, 3, 4u);
    EXPECT_EQ(gru_run_direction(sequence, no_units, 0, weights, bias, weights, hidden, nullptr),
              -100);
  }
  Mat empty_sequence, output;
  empty_sequence.create(2, 0, 4u);
  output.create(2, 3, 4u);
  EXPECT_EQ(gru_run_direction(empty_sequence, output, 0, weights, bias, weights, hidden, nullptr),
            0);
  EXPECT_EQ(hidden[0], 0.25f);
  EXPECT_EQ(hidden[1], -0.5f);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
