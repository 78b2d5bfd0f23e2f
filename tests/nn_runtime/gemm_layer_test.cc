// Gemm against its numpy oracle (oracles/gemm.py) at every instruction-set
// level this processor has, packing off and on (see layer_harness.h).
#include <gtest/gtest.h>

#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(GemmLayerTest, Fixture) {
  run_layer_fixture("gemm");
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
