// UnaryOp against its PyTorch oracle (oracles/unary_op.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), ROUND under the caller's rounding modes, and the signs
// of the zeros that TRUNC and ROUND give.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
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
// has set, except in the SSE2 class's 4-lane blocks, which round under the
// caller's mode (nearbyint's value under it); the caller's mode is in force
// again afterwards.
TEST(UnaryOpLayerTest, RoundUnderEveryCallerMode) {
  const float kTies[] = {0.5f, 1.5f, 2.5f, -0.5f, -2.5f, -3.5f, 3.5f, 0.49999997f, -3e9f, 0.7f};
  const float kWant[] = {0.f, 2.f, 2.f, -0.f, -2.f, -4.f, 4.f, 0.f, -3e9f, 1.f};
  const int kTieCount = 10;
  const int kLength = 31;
  std::vector<float> values(kLength);
  for (int i = 0; i < kLength; i++)
    values[i] = kTies[i % kTieCount];
  struct Mode {
    int mode;
    const char* name;
  };
  const Mode kModes[] = {{FE_TONEAREST, "to nearest"},
                         {FE_UPWARD, "upward"},
                         {FE_DOWNWARD, "downward"},
                         {FE_TOWARDZERO, "toward zero"}};
  const int saved = std::fegetround();
  for (const test::LayerLevel& level : test::layer_levels()) {
    // The floats the SSE2 class takes in 4-lane blocks.
    const int sse2_lanes = std::string(level.name) == "sse2" ? kLength / 4 * 4 : 0;
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(level.name) + ", caller rounding " + mode.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::UnaryOp));
      ASSERT_TRUE(layer);
      static_cast<UnaryOp*>(layer.get())->op_type = UnaryOp::kRound;
      Mat blob = test::make_blob(1, kLength, 1, 1, 1, values.data());
      std::fesetround(mode.mode);
      std::vector<float> under_mode(kTieCount);
      for (int i = 0; i < kTieCount; i++)
        under_mode[i] = std::nearbyint(values[i]);
      const int code = layer->forward_in_place(blob, NetOptions());
      const int after = std::fegetround();
      std::fesetround(saved);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(after, mode.mode) << "the caller's mode was not restored";
      const float* out = static_cast<const float*>(blob.data);
      for (int i = 0; i < kLength; i++) {
        const float want = i < sse2_lanes ? under_mode[i % kTieCount] : kWant[i % kTieCount];
        EXPECT_EQ(out[i], want) << "value " << i << " (" << values[i] << ")";
      }
    }
  }
}

// The sign of every result of TRUNC and ROUND, bit for bit, at every
// position of a run of 31 floats (16-, 8- and 4-lane blocks, then single
// values) in every class: the C library's (−0 where a negative value rounds
// to zero), except in the SSE2 class's vector lanes, whose integer
// conversion gives +0 for every zero.
TEST(UnaryOpLayerTest, SignOfARoundedZeroInEveryPosition) {
  const float kValues[] = {0.38f, -0.7f, -0.5f, -0.0f, 0.5f, -1.33f, -0.2f};
  const int kValueCount = 7;
  const int kLength = 31;
  struct Op {
    int op_type;
    const char* name;
    float (*c_library)(float);
  };
  const Op kOps[] = {{UnaryOp::kTrunc, "TRUNC", [](float v) { return std::trunc(v); }},
                     {UnaryOp::kRound, "ROUND", [](float v) { return std::nearbyint(v); }}};
  auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  std::vector<float> values(kLength);
  for (int i = 0; i < kLength; i++)
    values[i] = kValues[i % kValueCount];
  for (const test::LayerLevel& level : test::layer_levels()) {
    // The floats the SSE2 class takes in 4-lane blocks.
    const int sse2_lanes = std::string(level.name) == "sse2" ? kLength / 4 * 4 : 0;
    for (const Op& op : kOps) {
      SCOPED_TRACE(std::string(level.name) + " " + op.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::UnaryOp));
      ASSERT_TRUE(layer);
      static_cast<UnaryOp*>(layer.get())->op_type = op.op_type;
      Mat blob = test::make_blob(1, kLength, 1, 1, 1, values.data());
      ASSERT_EQ(layer->forward_in_place(blob, NetOptions()), 0);
      const float* out = static_cast<const float*>(blob.data);
      for (int i = 0; i < kLength; i++) {
        float want = op.c_library(values[i]);
        if (i < sse2_lanes && want == 0.f)
          want = 0.f;
        EXPECT_EQ(bits(out[i]), bits(want)) << "value " << i << " (" << values[i] << ")";
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
