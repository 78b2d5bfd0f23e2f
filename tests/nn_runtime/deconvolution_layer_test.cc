// Deconvolution against its PyTorch oracle (oracles/deconvolution.py) at
// every instruction-set level this processor has, packing off and on (see
// layer_harness.h).
#include <gtest/gtest.h>

#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

TEST(DeconvolutionLayerTest, Fixture) {
  test::run_layer_fixture("deconvolution");
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
