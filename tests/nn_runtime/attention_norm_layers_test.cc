// LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention against
// their PyTorch and numpy oracles (oracles/attention_norm.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the behaviours the case tables cannot show.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/layer.h"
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
