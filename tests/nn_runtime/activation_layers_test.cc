// The activation layers HardSigmoid, HardSwish, SELU, Mish and Swish against
// their oracles (oracles/activations.py) at every instruction-set level this
// processor has, and value by value where the vector blocks and a channel's
// last values answer NaN, infinities and signed zeros differently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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

TEST(ActivationLayerTest, HardSigmoid) {
  run_layer_fixture("hard_sigmoid");
}
TEST(ActivationLayerTest, HardSwish) {
  run_layer_fixture("hard_swish");
}
TEST(ActivationLayerTest, SELU) {
  run_layer_fixture("selu");
}
TEST(ActivationLayerTest, Mish) {
  run_layer_fixture("mish");
}
TEST(ActivationLayerTest, Swish) {
  run_layer_fixture("swish");
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// A result the layer leaves open (the vector lanes of Mish at +∞).
constexpr float kOpen = 1234.5f;

struct Expected {
  float value;
  // Largest distance allowed; 0 means exactly, the sign of a zero included.
  float tolerance = 0.f;
};

bool matches(float got, Expected want) {
  if (want.value == kOpen)
    return true;
  if (std::isnan(want.value))
    return std::isnan(got);
  if (want.tolerance == 0.f)
    return got == want.value && std::signbit(got) == std::signbit(want.value);
  return std::fabs(got - want.value) <= want.tolerance;
}

// A channel of 7 values takes one 4-lane block and then 3 last values at
// every x86 level; the generic class treats all 7 alike. Each row puts x in
// the first block and among the last values (defaults throughout).
TEST(ActivationLayerTest, SpecialValuesInBlocksAndLastValues) {
  struct Case {
    int type;
    float x;
    Expected generic;
    Expected block;
    Expected last;
  };
  const float kSeluFloor = -1.7580993f;  // −lambda·alpha
  const Case kCases[] = {
      {LayerType::HardSigmoid, kNaN, {0.f}, {0.f}, {0.f}},
      {LayerType::HardSigmoid, -kInf, {0.f}, {0.f}, {0.f}},
      {LayerType::HardSigmoid, kInf, {1.f}, {1.f}, {1.f}},
      {LayerType::HardSigmoid, 2.5f, {1.f}, {1.f}, {1.f}},
      {LayerType::HardSigmoid, 1.f, {0.699999988f}, {0.699999988f}, {0.699999988f}},
      // The fused levels keep the residue of 0.2 · −2.5 + 0.5 (−2^−27).
      {LayerType::HardSigmoid, -2.5f, {0.f}, {0.f}, {0.f, 1e-8f}},
      {LayerType::HardSwish, kNaN, {0.f}, {kNaN}, {0.f}},
      {LayerType::HardSwish, -kInf, {0.f}, {kNaN}, {0.f}},
      {LayerType::HardSwish, kInf, {kInf}, {kInf}, {kInf}},
      {LayerType::HardSwish, 3.f, {3.f}, {3.f}, {3.f}},
      {LayerType::HardSwish, -1.f, {-0.300000012f}, {-0.300000012f}, {-0.300000012f}},
      {LayerType::SELU, kNaN, {kNaN}, {0.f}, {kNaN}},
      {LayerType::SELU, -0.f, {-0.f}, {0.f}, {-0.f}},
      {LayerType::SELU, -kInf, {kSeluFloor}, {kSeluFloor}, {kSeluFloor}},
      {LayerType::SELU, -100.f, {kSeluFloor}, {kSeluFloor}, {kSeluFloor}},
      {LayerType::SELU, kInf, {kInf}, {kInf}, {kInf}},
      {LayerType::SELU, 2.f, {2.101402f}, {2.101402f}, {2.101402f}},
      {LayerType::Mish, kNaN, {kNaN}, {kNaN}, {kNaN}},
      {LayerType::Mish, kInf, {kInf}, {kOpen}, {kInf}},
      {LayerType::Mish, 0.f, {0.f}, {0.f}, {0.f}},
      // Below −20 the generic class takes e^x as the softplus; in the vector
      // lanes 1 + e^x rounds to 1, leaving 30 times the refinement's residue
      // of 2/2 − 1; the C library's last values give −0.
      {LayerType::Mish, -30.f, {-2.8e-12f, 1e-13f}, {0.f, 5e-6f}, {-0.f}},
      {LayerType::Mish, 50.f, {50.f}, {50.f, 2e-5f}, {50.f}},
      {LayerType::Swish, kNaN, {kNaN}, {kNaN}, {kNaN}},
      {LayerType::Swish, kInf, {kInf}, {kNaN}, {kInf}},
      {LayerType::Swish, -kInf, {kNaN}, {kNaN}, {kNaN}},
      {LayerType::Swish, -100.f, {-0.f}, {-0.f}, {-0.f}},
      {LayerType::Swish, 20.f, {20.f}, {20.f, 1e-5f}, {20.f}},
      {LayerType::Swish, 0.f, {0.f}, {0.f}, {0.f}},
  };
  NetOptions opt;
  for (const test::LayerLevel& level : test::layer_levels()) {
    const bool generic = std::strcmp(level.name, "generic") == 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << level.name << " " << layer_registry[c.type].name << " x " << c.x);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, c.type));
      ASSERT_NE(layer, nullptr);
      ASSERT_EQ(layer->load_param(ParamDict()), 0);
      float values[7] = {c.x, 0.5f, -0.5f, 1.f, c.x, 2.f, -2.f};
      Mat blob = test::make_blob(1, 7, 1, 1, 1, values);
      ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
      const float* out = static_cast<const float*>(blob.data);
      const Expected block = generic ? c.generic : c.block;
      const Expected last = generic ? c.generic : c.last;
      EXPECT_TRUE(matches(out[0], block)) << "block value " << out[0];
      EXPECT_TRUE(matches(out[4], last)) << "last value " << out[4];
    }
  }
}

// Activation types 5 and 6 are the Mish and HardSwish layers, the latter
// with the activation's two floats as alpha and beta.
TEST(ActivationLayerTest, ActivationLayersAreMishAndHardSwish) {
  const float args[2] = {0.25f, 0.5f};
  Mat params(2, const_cast<float*>(args), 4u);
  struct Case {
    int type;
    int layer_type;
    float in;
    float out;
  };
  const Case kCases[] = {{kActivationMish, LayerType::Mish, 0.f, 0.f},
                         {kActivationHardSwish, LayerType::HardSwish, 1.f, 0.75f},
                         {kActivationHardSwish, LayerType::HardSwish, -3.f, 0.f}};
  NetOptions opt;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<Layer> layer(new_activation_layer(c.type, params, opt));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->typeindex, c.layer_type);
    float value = c.in;
    Mat blob(1, &value, 4u);
    ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
    EXPECT_EQ(value, c.out);
    layer->destroy_pipeline(opt);
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
