// UnaryOp against its PyTorch oracle (oracles/unary_op.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and ROUND under the caller's rounding modes.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/unary_op.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(UnaryOpLayerTest, OperationsAgainstTorch) {
  run_layer_fixture("unary_op");
}

// ROUND gives ties-to-even in every class and path (16-, 8- and 4-lane
// blocks and single values: 31 values per channel) whatever mode the caller
// has set, and the caller's mode is in force again afterwards.
TEST(UnaryOpLayerTest, RoundIsTiesToEvenUnderEveryCallerMode) {
  const float kTies[] = {0.5f, 1.5f, 2.5f, -0.5f, -2.5f, -3.5f, 3.5f, 0.49999997f};
  const float kWant[] = {0.f, 2.f, 2.f, -0.f, -2.f, -4.f, 4.f, 0.f};
  const int kTieCount = 8;
  const int kLength = 31;
  std::vector<float> values(kLength);
  for (int i = 0; i < kLength; i++)
    values[i] = kTies[i % kTieCount];
  struct Mode {
    int mode;
    const char* name;
  };
  const Mode kModes[] = {
      {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"}, {FE_TOWARDZERO, "toward zero"}};
  const int saved = std::fegetround();
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(level.name) + ", caller rounding " + mode.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::UnaryOp));
      ASSERT_TRUE(layer);
      static_cast<UnaryOp*>(layer.get())->op_type = UnaryOp::kRound;
      Mat blob = test::make_blob(1, kLength, 1, 1, 1, values.data());
      std::fesetround(mode.mode);
      const int code = layer->forward_in_place(blob, NetOptions());
      const int after = std::fegetround();
      std::fesetround(saved);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(after, mode.mode) << "the caller's mode was not restored";
      const float* out = static_cast<const float*>(blob.data);
      for (int i = 0; i < kLength; i++)
        EXPECT_EQ(out[i], kWant[i % kTieCount]) << "value " << i << " (" << values[i] << ")";
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
