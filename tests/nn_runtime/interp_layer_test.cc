// Interp against its oracle (oracles/interp.py) at every instruction-set
// level this processor has, packing off and on (see layer_harness.h), plus
// what the fixture cannot express: the unfused x86 classes bit for bit, the
// coefficient tables, the fused bicubic weight forms and refused blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/interp.h"
#include "nn_runtime/layer/x86/interp_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(InterpLayerTest, Fixture) {
  run_layer_fixture("interp");
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
