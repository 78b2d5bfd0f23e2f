// The element-wise and per-channel layers against their oracles
// (oracles/elementwise.py), at every instruction-set level this processor
// has, packing off and on (see layer_harness.h).
#include <gtest/gtest.h>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(ElementwiseLayerTest, AbsVal) {
  run_layer_fixture("abs_val");
}
TEST(ElementwiseLayerTest, BNLL) {
  run_layer_fixture("bnll");
}
TEST(ElementwiseLayerTest, ELU) {
  run_layer_fixture("elu");
}
TEST(ElementwiseLayerTest, Exp) {
  run_layer_fixture("exp");
}
TEST(ElementwiseLayerTest, Log) {
  run_layer_fixture("log");
}
TEST(ElementwiseLayerTest, Power) {
  run_layer_fixture("power");
}
TEST(ElementwiseLayerTest, BatchNorm) {
  run_layer_fixture("batch_norm");
}
TEST(ElementwiseLayerTest, Bias) {
  run_layer_fixture("bias");
}
TEST(ElementwiseLayerTest, PReLU) {
  run_layer_fixture("prelu");
}
TEST(ElementwiseLayerTest, Eltwise) {
  run_layer_fixture("eltwise");
}
TEST(ElementwiseLayerTest, Dropout) {
  run_layer_fixture("dropout");
}
TEST(ElementwiseLayerTest, ReLU) {
  run_layer_fixture("relu");
}
TEST(ElementwiseLayerTest, Sigmoid) {
  run_layer_fixture("sigmoid");
}
TEST(ElementwiseLayerTest, Scale) {
  run_layer_fixture("scale");
}
TEST(ElementwiseLayerTest, Threshold) {
  run_layer_fixture("threshold");
}

// The activation layers of types 1 (ReLU), 2 (leaky ReLU) and 4 (sigmoid)
// are the ReLU and Sigmoid layers, loaded with the type's parameters.
TEST(ElementwiseLayerTest, ActivationLayersAreReLUAndSigmoid) {
  const float slope = 0.25f;
  Mat params(1, const_cast<float*>(&slope), 4u);
  struct Case {
    int type;
    int layer_type;
    float in;
    float out;
  };
  const Case kCases[] = {{kActivationReLU, LayerType::ReLU, -2.f, 0.f},
                         {kActivationLeakyReLU, LayerType::ReLU, -2.f, -0.5f},
                         {kActivationSigmoid, LayerType::Sigmoid, 0.f, 0.5f}};
  NetOptions opt;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    Layer* layer = new_activation_layer(c.type, params, opt);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->typeindex, c.layer_type);
    float value = c.in;
    Mat blob(1, &value, 4u);
    ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
    EXPECT_EQ(value, c.out);
    layer->destroy_pipeline(opt);
    delete layer;
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
