// The last small layer types (Erf, CELU, Shrink, GLU, CumulativeSum,
// CopyTo, Diag, Fold, Unfold, GridSample) against their oracles (oracles/last_layers.py)
// at every instruction-set level this processor has (see layer_harness.h),
// and what the fixtures cannot show: shared tops, empty tops that are not
// failures, and failed allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/grid_sample_table.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::layer_levels;
using test::LayerLevel;
using test::make_blob;
using test::new_layer_at;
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

// Refuses its first allocation and serves the others from the heap.
class FirstAllocationFails : public Allocator {
 public:
  void* allocate(size_t size) override {
    return refused_++ == 0 ? nullptr : aligned_heap_allocate(size);
  }
  void deallocate(void* pointer) override { aligned_heap_free(pointer); }

 private:
  int refused_ = 0;
};

std::unique_ptr<Layer> make_layer(const char* type, const ParamDict& pd) {
  std::unique_ptr<Layer> layer(new_cpu_layer_by_name(type));
  EXPECT_NE(layer, nullptr) << type;
  if (layer) {
    EXPECT_EQ(layer->load_param(pd), 0) << type;
  }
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

// Diag moves 4-byte words: a vector or matrix of narrower elements is
// refused with one error line, the top left alone.
TEST(LastLayersTest, DiagRefusesElementsOfOtherSizes) {
  struct Row {
    int dims;
    size_t elemsize;
  };
  const Row rows[] = {{1, 2u}, {1, 1u}, {2, 2u}, {2, 8u}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.dims) + "-D, " + std::to_string(row.elemsize) + " bytes");
    Mat bottom;
    if (row.dims == 1)
      bottom.create(6, row.elemsize);
    else
      bottom.create(3, 2, row.elemsize);
    ASSERT_FALSE(bottom.empty());
    std::memset(bottom.data, 0, bottom.total() * row.elemsize);
    Mat top;
    test::LogCapture log;
    EXPECT_EQ(make_layer("Diag", ParamDict())->forward(bottom, top, NetOptions()), -1);
    EXPECT_TRUE(top.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("2 Diag ", 0), 0u) << log.lines()[0];
  }
}

// A dilated kernel wider than the image by less than a stride has no window:
// Unfold refuses it, Fold writes none (each read or wrote past the image).
TEST(LastLayersTest, KernelsWiderThanTheImageHaveNoWindow) {
  const std::vector<float> values(64, 1.f);
  ParamDict pd;
  pd.set_int(1, 7);
  pd.set_int(3, 4);
  Mat top;
  EXPECT_EQ(
      make_layer("Unfold", pd)->forward(make_blob(3, 5, 5, 1, 1, values.data()), top, NetOptions()),
      -1);
  pd.set_int(20, 5);
  ASSERT_EQ(
      make_layer("Fold", pd)->forward(make_blob(2, 1, 49, 1, 1, values.data()), top, NetOptions()),
      0);
  ASSERT_EQ(top.w, 5);
  ASSERT_EQ(top.h, 5);
  for (int i = 0; i < 25; i++)
    EXPECT_EQ(static_cast<const float*>(top.data)[i], 0.f) << i;
}

// Fold and Unfold take fp32 at packing 1 only: an int8 blob, as a Quantize
// layer hands on, is refused rather than addressed as floats.
TEST(LastLayersTest, FoldAndUnfoldRefuseInputsThatAreNotFp32) {
  ParamDict pd;
  pd.set_int(1, 1);
  pd.set_int(20, 16);
  Mat columns;
  columns.create(256, 1, 1u);
  std::memset(columns.data, 1, columns.total());
  Mat top;
  EXPECT_EQ(make_layer("Fold", pd)->forward(columns, top, NetOptions()), -1);
  EXPECT_TRUE(top.empty());
  Mat image;
  image.create(16, 16, 3, 1u);
  std::memset(image.data, 1, image.total());
  EXPECT_EQ(make_layer("Unfold", pd)->forward(image, top, NetOptions()), -1);
  EXPECT_TRUE(top.empty());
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

// Bicubic sampling of a volume is refused: -1 from the generic class, -100
// from the x86 classes (logged by both).
TEST(LastLayersTest, GridSampleBicubicVolumeIsRefused) {
  const std::vector<float> values(4 * 3 * 2 * 4, 0.25f);
  const std::vector<float> grid(3 * 2 * 2 * 2, 0.f);
  ParamDict pd;
  pd.set_int(0, 3);
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(new_layer_at(level, LayerType::GridSample));
    ASSERT_EQ(layer->load_param(pd), 0);
    std::vector<Mat> bottoms = {make_blob(4, 4, 3, 2, 4, values.data()),
                                make_blob(4, 3, 2, 2, 2, grid.data())};
    std::vector<Mat> tops(1);
    EXPECT_EQ(layer->forward(bottoms, tops, NetOptions()),
              std::string(level.name) == "generic" ? -1 : -100);
  }
}

// A packed grid that cannot be unpacked for want of scratch is a failed
// allocation (-100, not logged), not a grid of the wrong shape.
TEST(LastLayersTest, GridSampleGridThatCannotBeUnpackedIsAnAllocationFailure) {
  const std::vector<float> values(3 * 4 * 2, 0.5f);
  const std::vector<float> grid(2 * 3 * 4, 0.f);
  Mat packed_grid;
  ASSERT_EQ(repack_mat(make_blob(3, 2, 3, 1, 4, grid.data()), packed_grid, 4, NetOptions()), 0);
  ASSERT_EQ(packed_grid.packing, 4);
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;  // takes grids at packing 1 only
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(new_layer_at(level, LayerType::GridSample));
    ASSERT_EQ(layer->load_param(ParamDict()), 0);
    std::vector<Mat> bottoms = {make_blob(3, 3, 4, 1, 2, values.data()), packed_grid};
    std::vector<Mat> tops(1);
    // Only the unpacked grid is refused: the table would have its scratch.
    FirstAllocationFails no_grid;
    NetOptions opt;
    opt.temp_alloc = &no_grid;
    test::LogCapture log;
    EXPECT_EQ(layer->forward(bottoms, tops, opt), -100);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

// The sampling table's records on one row of S elements (grid y 0 is row 0
// for either alignment): rounding of halves, the single fold and its clamp,
// border clamps, outside markers and packed offsets.
TEST(LastLayersTest, GridSampleTableRecords) {
  namespace g = grid_sample_x86;
  struct Row {
    const char* what;
    int kind;  // 0 bilinear, 1 nearest, 2 bicubic
    int size, packing, padding, align;
    float x;
    std::vector<int> offsets;  // bilinear words 0, 1; nearest word 0; bicubic words 6-9
    float fraction;            // bilinear word 4, bicubic word 0
  };
  const Row rows[] = {
      {"nearest +1 past the end", 1, 4, 1, 1, 0, 1.f, {-1}, 0},
      {"nearest -1", 1, 4, 1, 1, 0, -1.f, {0}, 0},
      {"nearest 0.25", 1, 4, 1, 1, 0, 0.25f, {2}, 0},
      {"nearest half rounds up", 1, 3, 1, 1, 1, -0.5f, {1}, 0},
      {"nearest border +1", 1, 4, 1, 2, 0, 1.f, {3}, 0},
      {"nearest packed 4", 1, 4, 4, 1, 1, -1.f / 3, {4}, 0},
      {"nearest packed 16", 1, 4, 16, 1, 1, -1.f / 3, {16}, 0},
      {"bilinear -1 half outside", 0, 4, 1, 1, 0, -1.f, {-1, 0}, 0.5f},
      {"bilinear border 2", 0, 4, 1, 2, 0, 2.f, {3, -1}, 0.f},
      {"bilinear reflection 1.5", 0, 4, 1, 3, 0, 1.5f, {2, 3}, 0.5f},
      {"bilinear aligned reflection 1.5", 0, 4, 1, 3, 1, 1.5f, {2, 3}, 0.25f},
      {"bilinear aligned reflection -1.5", 0, 4, 1, 3, 1, -1.5f, {0, 1}, 0.75f},
      {"bilinear aligned reflection 5 clamps", 0, 4, 1, 3, 1, 5.f, {0, 1}, 0.f},
      {"bilinear 1x1 aligned", 0, 1, 1, 1, 1, 0.7f, {0, -1}, 0.f},
      {"bicubic border -3", 2, 4, 1, 2, 1, -3.f, {0, 0, 0, 0}, 0.f},
      {"bicubic reflection -3..0", 2, 4, 1, 3, 0, -1.75f, {2, 1, 0, 0}, 0.f},
      {"bicubic reflection 1..4", 2, 4, 1, 3, 0, 0.25f, {1, 2, 3, 3}, 0.f},
      {"bicubic reflection 3..6", 2, 4, 1, 3, 0, 1.25f, {3, 3, 2, 1}, 0.f},
      {"bicubic aligned reflection -3..0", 2, 4, 1, 3, 1, -2.f, {3, 2, 1, 0}, 0.5f},
      {"bicubic aligned reflection 3..6", 2, 4, 1, 3, 1, 2.f, {3, 2, 1, 0}, 0.5f},
  };
  for (const Row& row : rows) {
    Mat bottom;
    bottom.create(row.size, 1, 1, 4u * row.packing, row.packing, nullptr);
    const float coords[2] = {row.x, 0.f};
    Mat grid = make_blob(3, 2, 1, 1, 1, coords);
    Mat table;
    table.create(18, 4u);
    if (row.kind == 0)
      g::build_bilinear2d_offsets(bottom, grid, table, 0, row.padding, row.align != 0);
    else if (row.kind == 1)
      g::build_nearest2d_offsets(bottom, grid, table, 0, row.padding, row.align != 0);
    else
      g::build_bicubic2d_offsets(bottom, grid, table, 0, row.padding, row.align != 0);
    const int32_t* words = static_cast<const int32_t*>(table.data);
    const int first = row.kind == 2 ? 6 : 0;
    for (size_t k = 0; k < row.offsets.size(); k++)
      EXPECT_EQ(words[first + k], row.offsets[k]) << row.what << ", word " << first + k;
    if (row.kind != 1) {
      float fraction;
      std::memcpy(&fraction, words + (row.kind == 2 ? 0 : 4), 4);
      EXPECT_FLOAT_EQ(fraction, row.fraction) << row.what;
    }
  }
  // Interleaved and planar layouts of the same points give the same table;
  // NaN and huge coordinates give only outside markers.
  const float pairs[8] = {0.3f, -0.2f, NAN, 0.5f, 1e30f, -1e30f, -0.9f, 0.9f};
  const float planes[8] = {0.3f, NAN, 1e30f, -0.9f, -0.2f, 0.5f, -1e30f, 0.9f};
  Mat bottom;
  bottom.create(5, 4, 1, 4u);
  for (int padding = 1; padding <= 3; padding++) {
    Mat a, b;
    a.create(4 * 18, 4u);
    b.create(4 * 18, 4u);
    g::build_bicubic2d_offsets(bottom, make_blob(3, 2, 4, 1, 1, pairs), a, 0, padding, false);
    g::build_bicubic2d_offsets(bottom, make_blob(3, 4, 1, 1, 2, planes), b, 1, padding, false);
    EXPECT_EQ(std::memcmp(a.data, b.data, 4 * 18 * 4), 0) << padding;
    g::build_bilinear2d_offsets(bottom, make_blob(3, 2, 4, 1, 1, pairs), a, 0, padding, true);
    const int32_t* words = static_cast<const int32_t*>(a.data);
    for (int point = 0; point < 4; point++) {
      for (int k = 0; k < 4; k++) {
        const int32_t o = words[point * 6 + k];
        EXPECT_TRUE(o == -1 || (o >= 0 && o < 20)) << padding << " point " << point << " " << o;
      }
    }
    EXPECT_EQ(words[6], -1) << "NaN x reads outside";
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
