// BinaryOp against its PyTorch oracle (oracles/binary_op.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h).
#include <gtest/gtest.h>

#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

TEST(BinaryOpLayerTest, OperationsAgainstTorch) {
  test::run_layer_fixture("binary_op");
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
