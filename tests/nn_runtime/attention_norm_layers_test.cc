// LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention against
// their PyTorch and numpy oracles (oracles/attention_norm.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the behaviours the case tables cannot show.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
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

}  // namespace
}  // namespace vexa
}  // namespace mirava
