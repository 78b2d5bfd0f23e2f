// The last small layer types (Erf, CELU, Shrink, GLU, CumulativeSum,
// CopyTo, Diag, Fold, Unfold, GridSample) against their oracles (oracles/last_layers.py)
// at every instruction-set level this processor has (see layer_harness.h),
// and what the fixtures cannot show: shared tops, empty tops that are not
// failures, and failed allocations.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::make_blob;
using test::run_layer_fixture;

TEST(LastLayersTest, Erf) {
  run_layer_fixture("erf");
}
TEST(LastLayersTest, CELU) {
  run_layer_fixture("celu");
}
TEST(LastLayersTest, Shrink) {
  run_layer_fixture("shrink");
}
TEST(LastLayersTest, GLU) {
  run_layer_fixture("glu");
}
TEST(LastLayersTest, CumulativeSum) {
  run_layer_fixture("cumulative_sum");
}
TEST(LastLayersTest, CopyTo) {
  run_layer_fixture("copy_to");
}
TEST(LastLayersTest, Diag) {
  run_layer_fixture("diag");
}
TEST(LastLayersTest, Fold) {
  run_layer_fixture("fold");
}
TEST(LastLayersTest, Unfold) {
  run_layer_fixture("unfold");
}
TEST(LastLayersTest, GridSample) {
  run_layer_fixture("grid_sample");
}

// Refuses every allocation.
class LastLayersNoMemory : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

std::unique_ptr<Layer> make_layer(const char* type, const ParamDict& pd) {
  std::unique_ptr<Layer> layer(new_cpu_layer_by_name(type));
  EXPECT_NE(layer, nullptr) << type;
  if (layer)
    EXPECT_EQ(layer->load_param(pd), 0) << type;
  return layer;
}

TEST(LastLayersTest, CopyToOfTheWholeShapeSharesTheSource) {
  const std::vector<float> a(24, 1.f), b(24, 2.f);
  std::vector<Mat> bottoms = {make_blob(3, 4, 3, 1, 2, a.data()),
                              make_blob(3, 4, 3, 1, 2, b.data())};
  std::vector<Mat> tops(1);
  ParamDict pd;
  pd.set_int(0, 2);
  auto layer = make_layer("CopyTo", pd);
  ASSERT_EQ(layer->forward(bottoms, tops, NetOptions()), 0);
  EXPECT_EQ(tops[0].data, bottoms[1].data);
}

TEST(LastLayersTest, EmptyResultsAreNotFailures) {
  const std::vector<float> values(12, 1.f);
  NetOptions opt;
  // Diagonals a 3-wide, 2-high matrix does not have.
  for (int k : {3, -2, 100, -100}) {
    ParamDict pd;
    pd.set_int(0, k);
    Mat top;
    EXPECT_EQ(make_layer("Diag", pd)->forward(make_blob(2, 3, 2, 1, 1, values.data()), top, opt), 0)
        << k;
    EXPECT_EQ(top.total(), 0u) << k;
  }
  // One channel halved along the channels: no channel left.
  Mat top;
  EXPECT_EQ(
      make_layer("GLU", ParamDict())->forward(make_blob(3, 3, 2, 1, 1, values.data()), top, opt),
      0);
  EXPECT_EQ(top.c, 0);
}

TEST(LastLayersTest, FailedAllocationsReport) {
  const std::vector<float> values(64, 1.f);
  LastLayersNoMemory no_memory;
  NetOptions opt;
  opt.blob_alloc = &no_memory;
  opt.temp_alloc = &no_memory;
  struct Row {
    const char* type;
    Mat bottom;
  };
  ParamDict none;
  const Row rows[] = {{"GLU", make_blob(1, 8, 1, 1, 1, values.data())},
                      {"GLU", make_blob(3, 4, 2, 1, 2, values.data())},
                      {"Diag", make_blob(1, 5, 1, 1, 1, values.data())},
                      {"Diag", make_blob(2, 4, 4, 1, 1, values.data())}};
  for (const Row& row : rows) {
    Mat top;
    EXPECT_EQ(make_layer(row.type, none)->forward(row.bottom, top, opt), -100) << row.type;
  }
  ParamDict fold;
  fold.set_int(1, 2);
  fold.set_int(20, 3);
  Mat top;
  EXPECT_EQ(make_layer("Fold", fold)->forward(make_blob(2, 4, 4, 1, 1, values.data()), top, opt),
            -100);
  fold.set_int(4, 1);
  EXPECT_EQ(make_layer("Fold", fold)->forward(make_blob(2, 16, 4, 1, 1, values.data()), top, opt),
            -100);
  ParamDict unfold;
  unfold.set_int(1, 2);
  unfold.set_int(4, 1);
  EXPECT_EQ(
      make_layer("Unfold", unfold)->forward(make_blob(3, 4, 4, 1, 1, values.data()), top, opt),
      -100);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
