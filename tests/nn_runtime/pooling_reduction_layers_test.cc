// Pooling, Reduction, LRN, MVN, ROIPooling and SPP against their oracles
// (oracles/pooling_reduction.py) at every instruction-set level this processor has, packing off and
// on (see layer_harness.h), and what the fixtures cannot show: which blobs a class accepts and when
// the output shares the input.
#include <gtest/gtest.h>

#include <memory>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/pooling.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::layer_levels;
using test::LayerLevel;
using test::new_layer_at;
using test::run_layer_fixture;

TEST(PoolingReductionLayerTest, Pooling) {
  run_layer_fixture("pooling");
}
TEST(PoolingReductionLayerTest, Reduction) {
  run_layer_fixture("reduction");
}
TEST(PoolingReductionLayerTest, LRN) {
  run_layer_fixture("lrn");
}
TEST(PoolingReductionLayerTest, MVN) {
  run_layer_fixture("mvn");
}
TEST(PoolingReductionLayerTest, ROIPooling) {
  run_layer_fixture("roi_pooling");
}
TEST(PoolingReductionLayerTest, SPP) {
  run_layer_fixture("spp");
}

// Adaptive pooling: no class takes packed blobs once its pipeline is made,
// and an output of the input's size is the input itself.
TEST(PoolingReductionLayerTest, AdaptivePoolingIsUnpackedAndSharesSameSize) {
  const int type = layer_type_index("Pooling");
  ASSERT_GE(type, 0);
  NetOptions opt;
  opt.num_threads = 1;
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    for (const int out_w : {static_cast<int>(Pooling::kKeepSize), 6}) {
      std::unique_ptr<Layer> layer(new_layer_at(level, type));
      ParamDict pd;
      pd.set_int(7, 1);
      pd.set_int(8, out_w);
      pd.set_int(18, 5);
      ASSERT_EQ(layer->load_param(pd), 0);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_FALSE(layer->supports_packing);
      Mat bottom;
      bottom.create(6, 5, 4, 4u);
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      EXPECT_EQ(top.data, bottom.data);
      layer->destroy_pipeline(opt);
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
