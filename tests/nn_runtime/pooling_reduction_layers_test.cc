// Pooling, Reduction, LRN, MVN, ROIPooling, SPP and Proposal against their oracles
// (oracles/pooling_reduction.py) at every instruction-set level this processor has, packing off and
// on (see layer_harness.h), and what the fixtures cannot show: which blobs a class accepts and when
// the output shares the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/internal/reduction_kernels.h"
#include "nn_runtime/layer/lrn.h"
#include "nn_runtime/layer/pooling.h"
#include "nn_runtime/layer/proposal.h"
#include "nn_runtime/layer/reduction.h"
#include "nn_runtime/layer/spp.h"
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
using test::new_layer_at;
using test::run_layer_fixture;

TEST(PoolingReductionLayerTest, Pooling) {
  run_layer_fixture("pooling");
}
TEST(PoolingReductionLayerTest, Reduction) {
  run_layer_fixture("reduction");
}
TEST(PoolingReductionLayerTest, LRN) {
  run_layer_fixture("lrn");
}
// A region_kind other than 0 and 1 leaves the blob as it is, and still
// reports a square blob it cannot allocate.
TEST(PoolingReductionLayerTest, LRNOtherRegionMakesItsSquareBlob) {
  const float values[6] = {1.f, -2.f, 3.f, 4.f, -5.f, 6.f};
  ParamDict pd;
  pd.set_int(0, 2);
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("LRN")));
    ASSERT_EQ(layer->load_param(pd), 0);
    for (const int allowed : {1, 0}) {
      test::LimitedAllocator temp(allowed);
      NetOptions opt;
      opt.temp_alloc = &temp;
      Mat blob = test::make_blob(3, 3, 1, 1, 2, values);
      EXPECT_EQ(layer->forward_in_place(blob, opt), allowed == 0 ? -100 : 0);
      const std::vector<float> got = test::blob_values(blob);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), values));
    }
  }
}

// The within-channel window offsets i · wp + j: int entries up to a
// largest entry of INT_MAX, 64-bit ones past it, every entry exact; 1 / n²
// from the exact square also where n² passes an int.
TEST(PoolingReductionLayerTest, LRNWindowOffsetsWidenPastAnInt) {
  struct Case {
    int n, wp;
    bool narrow;
    std::vector<int64_t> entries;
  };
  const int64_t big = INT_MAX;
  const int64_t half = 1 << 30;
  const Case kCases[] = {
      {3, 7, true, {0, 1, 2, 7, 8, 9, 14, 15, 16}},
      {2, INT_MAX - 1, true, {0, 1, big - 1, big}},
      {2, INT_MAX, false, {0, 1, big, big + 1}},
      {3,
       1 << 30,
       false,
       {0, 1, 2, half, half + 1, half + 2, 2 * half, 2 * half + 1, 2 * half + 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", wp " << c.wp);
    EXPECT_EQ(LRNWindowOffsets::fits_int(c.n, c.wp), c.narrow);
    const LRNWindowOffsets table(c.n, c.wp);
    ASSERT_TRUE(table.made());
    ASSERT_EQ(table.narrow() != nullptr, c.narrow);
    ASSERT_EQ(table.wide() != nullptr, !c.narrow);
    std::vector<int64_t> got;
    for (size_t k = 0; k < c.entries.size(); k++)
      got.push_back(c.narrow ? table.narrow()[k] : table.wide()[k]);
    EXPECT_EQ(got, c.entries);
  }
  // 46341² = 2147488281 passes an int.
  EXPECT_FALSE(LRNWindowOffsets::fits_int(46341, 46341));
  EXPECT_EQ(LRN::window_area_reciprocal(46341), 1.f / 2147488281.f);
  EXPECT_FALSE(LRNWindowOffsets(0, 5).made());
}

// Within a channel every class sums its windows over the zero-bordered
// squares: a square blob and, for n ≥ 2, its bordered copy, both from
// temp_alloc; a bordered copy that cannot be made fails the forward (-100)
// with the blob unchanged.
TEST(PoolingReductionLayerTest, LRNWithinChannelBordersItsSquares) {
  const float values[6] = {1.f, -2.f, 3.f, 4.f, -5.f, 6.f};
  for (const LayerLevel& level : layer_levels()) {
    for (const int n : {1, 3}) {
      SCOPED_TRACE(testing::Message() << level.name << ", n " << n);
      ParamDict pd;
      pd.set_int(0, 1);
      pd.set_int(1, n);
      std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("LRN")));
      ASSERT_EQ(layer->load_param(pd), 0);
      test::SizeRecordingAllocator temp;
      NetOptions opt;
      opt.temp_alloc = &temp;
      Mat blob = test::make_blob(3, 3, 2, 1, 1, values);
      EXPECT_EQ(layer->forward_in_place(blob, opt), 0);
      EXPECT_EQ(temp.sizes.size(), n == 1 ? 1u : 2u);
      test::LimitedAllocator one_block(1);
      opt.temp_alloc = &one_block;
      blob = test::make_blob(3, 3, 2, 1, 1, values);
      EXPECT_EQ(layer->forward_in_place(blob, opt), n == 1 ? 0 : -100);
      if (n != 1) {
        const std::vector<float> got = test::blob_values(blob);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), values));
      }
    }
  }
}

// One "lrn_power" case on `level`'s LRN class, in place: its top against the
// case's float32 steps, bit for bit.
void expect_lrn_case_bits(const LayerLevel& level, const test::FixtureCase& c) {
  std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("LRN")));
  ASSERT_EQ(test::load_case(*layer, c), 0);
  test::expect_in_place_bits(*layer, c);
}

// The across-channel power of the AVX (unfused), FMA and AVX-512 (fused)
// classes against its float32 steps rendered exactly (oracles/lrn_power.py),
// bit for bit: every channel's values fill blocks of 8, none takes powf.
TEST(PoolingReductionLayerTest, LRNVectorPowerFollowsItsSteps) {
  int ran = 0;
  for (const LayerLevel& level : layer_levels()) {
    const std::string name = level.name;
    if (name != "avx" && name != "fma" && name != "avx512")
      continue;
    const std::string form = name == "avx" ? "unfused_" : "fused_";
    for (const test::FixtureCase& c : test::fixture_cases("lrn_power")) {
      if (c.name.compare(0, form.size(), form) != 0)
        continue;
      SCOPED_TRACE(name + " " + c.name);
      expect_lrn_case_bits(level, c);
      ran++;
    }
  }
  if (ran == 0)
    GTEST_SKIP() << "no AVX level on this processor";
}

// The within-channel window sums of the AVX-512 class, partial sums of 16
// and 8 lanes added together, against their float32 steps
// (oracles/lrn_power.py, the "within_" cases), bit for bit.
TEST(PoolingReductionAvx512Test, LRNWithinChannelPartialSums) {
  int ran = 0;
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) != "avx512")
      continue;
    for (const test::FixtureCase& c : test::fixture_cases("lrn_power")) {
      if (c.name.compare(0, 7, "within_") != 0)
        continue;
      SCOPED_TRACE(c.name);
      expect_lrn_case_bits(level, c);
      ran++;
    }
  }
  if (ran == 0)
    GTEST_SKIP() << "no AVX-512 level on this processor";
}

TEST(PoolingReductionLayerTest, MVN) {
  run_layer_fixture("mvn");
}
TEST(PoolingReductionLayerTest, ROIPooling) {
  run_layer_fixture("roi_pooling");
}
// A region whose four floats do not lie one after another at its start (a
// 3-D blob of one value per channel: three floats, then channel padding) is
// refused, at every level.
TEST(PoolingReductionLayerTest, ROIPoolingRefusesARegionShortOfFourFloats) {
  Mat map;
  map.create(8, 8, 2, 4u);
  std::fill_n(static_cast<float*>(map.data), map.total(), 1.f);
  Mat region;
  region.create(1, 1, 3, 4u);
  ASSERT_GE(region.total(), 4u);  // the padding the old guard counted
  for (int q = 0; q < 3; q++)
    static_cast<float*>(region.data)[q * region.cstep] = 1.f;
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 2);
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("ROIPooling")));
    ASSERT_EQ(layer->load_param(pd), 0);
    std::vector<Mat> bottoms = {map, region};
    std::vector<Mat> tops(1);
    EXPECT_EQ(layer->forward(bottoms, tops, NetOptions()), -1);
  }
}
TEST(PoolingReductionLayerTest, SPP) {
  run_layer_fixture("spp");
}
TEST(PoolingReductionLayerTest, Proposal) {
  run_layer_fixture("proposal");
}

// The anchor table of the default parameters, row by row (ratio 0.5, 1, 2
// times scale 8, 16, 32), as models trained against it expect.
TEST(PoolingReductionLayerTest, ProposalDefaultAnchors) {
  const float kRows[9][4] = {{-84, -40, 100, 56}, {-176, -88, 192, 104},  {-360, -184, 376, 200},
                             {-56, -56, 72, 72},  {-120, -120, 136, 136}, {-248, -248, 264, 264},
                             {-36, -80, 52, 96},  {-80, -168, 96, 184},   {-168, -344, 184, 360}};
  Proposal layer;
  ASSERT_EQ(layer.load_param(ParamDict()), 0);
  ASSERT_EQ(layer.anchors.w, 4);
  ASSERT_EQ(layer.anchors.h, 9);
  for (int r = 0; r < 9; r++)
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(static_cast<const float*>(layer.anchors.data)[r * 4 + k], kRows[r][k])
          << "row " << r << " value " << k;
}

// What the fixtures see only as "failed": a refused bottom is -1, an empty
// result -100 (no box left, a post_nms_limit of 0 or below, no anchors yet).
TEST(PoolingReductionLayerTest, ProposalResultCodes) {
  Mat scores, deltas, info;
  scores.create(3, 2, 18, 4u);
  deltas.create(3, 2, 36, 4u);
  info.create(3, 4u);
  auto fill = [](Mat& m, float v) { std::fill_n(static_cast<float*>(m.data), m.total(), v); };
  fill(scores, 0.5f);
  fill(deltas, 0.f);
  static_cast<float*>(info.data)[0] = 100.f;
  static_cast<float*>(info.data)[1] = 100.f;
  static_cast<float*>(info.data)[2] = 1.f;
  Mat tall_info = info.clone();
  static_cast<float*>(tall_info.data)[2] = 1000.f;
  Mat short_deltas;
  short_deltas.create(3, 2, 35, 4u);
  fill(short_deltas, 0.f);
  struct Case {
    const char* name;
    bool load;
    int post_nms_limit;
    std::vector<Mat> bottoms;
    int want;
  };
  const Case kCases[] = {
      {"boxes", true, 300, {scores, deltas, info}, 0},
      {"no_box_left", true, 300, {scores, deltas, tall_info}, -100},
      {"post_limit_0", true, 0, {scores, deltas, info}, -100},
      {"post_limit_negative", true, -3, {scores, deltas, info}, -100},
      {"no_anchors_yet", false, 300, {scores, deltas, info}, -100},
      {"short_deltas", true, 300, {scores, short_deltas, info}, -1},
      {"two_bottoms", true, 300, {scores, deltas}, -1},
  };
  NetOptions opt;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Proposal layer;
    ParamDict pd;
    pd.set_int(3, c.post_nms_limit);
    if (c.load)
      ASSERT_EQ(layer.load_param(pd), 0);
    else
      layer.post_nms_limit = c.post_nms_limit;
    std::vector<Mat> tops(2);
    EXPECT_EQ(layer.forward(c.bottoms, tops, opt), c.want);
    if (c.want == 0) {
      EXPECT_GT(tops[0].c, 0);
      EXPECT_EQ(tops[1].c, tops[0].c);
    }
  }
}

// Adaptive pooling: no class takes packed blobs once its pipeline is made,
// and an output of the input's size is the input itself.
TEST(PoolingReductionLayerTest, AdaptivePoolingIsUnpackedAndSharesSameSize) {
  const int type = layer_type_index("Pooling");
  ASSERT_GE(type, 0);
  NetOptions opt;
  opt.num_threads = 1;
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    for (const int out_w : {static_cast<int>(Pooling::kKeepSize), 6}) {
      std::unique_ptr<Layer> layer(new_layer_at(level, type));
      ParamDict pd;
      pd.set_int(7, 1);
      pd.set_int(8, out_w);
      pd.set_int(18, 5);
      ASSERT_EQ(layer->load_param(pd), 0);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_FALSE(layer->supports_packing);
      Mat bottom;
      bottom.create(6, 5, 4, 4u);
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      EXPECT_EQ(top.data, bottom.data);
      layer->destroy_pipeline(opt);
    }
  }
}

// Counts its blocks; refuses every one from `refuse_from` on (-1: none).
class PoolingReductionCountingAllocator : public Allocator {
 public:
  explicit PoolingReductionCountingAllocator(int refuse_from = -1) : refuse_from_(refuse_from) {}
  void* allocate(size_t size) override {
    if (refuse_from_ >= 0 && count >= refuse_from_)
      return nullptr;
    count++;
    return std::aligned_alloc(64, (size + 63) / 64 * 64);
  }
  void deallocate(void* pointer) override { std::free(pointer); }
  int count = 0;

 private:
  int refuse_from_;
};

// The full and explicit schemes hand the plane to the border (a one-shot
// Padding layer, made on the runtime's heap) even when it adds nothing; the
// same schemes without a total and the other schemes read the input as it
// is. A 1x1 window of stride 1 (no scheme adds a cell) on unpacked planes,
// in every class (the top from a blob allocator of the test's own, so the
// heap sees only the border).
TEST(PoolingReductionLayerTest, FullAndExplicitSchemesAlwaysGoThroughTheBorder) {
  const int type = layer_type_index("Pooling");
  ASSERT_GE(type, 0);
  std::vector<float> values(4 * 4 * 3);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = static_cast<float>(i % 7) - 3.f;
  const Mat bottom = test::make_blob(3, 4, 4, 1, 3, values.data());
  for (const LayerLevel& level : layer_levels()) {
    for (const int scheme : {0, 1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << level.name << " scheme " << scheme);
      std::unique_ptr<Layer> layer(new_layer_at(level, type));
      ParamDict pd;
      pd.set_int(1, 1);
      pd.set_int(5, scheme);
      ASSERT_EQ(layer->load_param(pd), 0);
      PoolingReductionCountingAllocator blobs;
      NetOptions opt;
      opt.blob_alloc = &blobs;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      Mat top;
      int border_allocations = 0;
      {
        test::CountingHeap heap;
        ASSERT_EQ(layer->forward(bottom, top, opt), 0);
        border_allocations = heap.allocations();
      }
      EXPECT_EQ(border_allocations > 0, scheme <= 1);
      ASSERT_EQ(top.w, 4);
      ASSERT_EQ(top.h, 4);
      EXPECT_EQ(test::blob_values(top), values);
      top.release();
      layer->destroy_pipeline(opt);
    }
  }
}

// Every operation over every axis set of a 3-D and a 4-D bottom takes at
// most one scratch block from temp_alloc, and -100 where it cannot have it.
TEST(PoolingReductionLayerTest, ReductionTakesAtMostOneScratch) {
  Mat cube, block;
  cube.create(9, 3, 5, 4u);
  block.create(9, 3, 2, 4, 4u);
  for (Mat* m : {&cube, &block})
    std::fill_n(static_cast<float*>(m->data), m->total(), 0.75f);
  for (const Mat* bottom : {&cube, &block}) {
    const int dims = bottom->dims;
    for (int set = 1; set < (1 << dims); set++) {
      std::vector<int> axes;
      for (int a = 0; a < dims; a++)
        if (set & (1 << a))
          axes.push_back(a);
      for (int operation = kReductionSum; operation <= kReductionLogSumExp; operation++) {
        SCOPED_TRACE(testing::Message()
                     << dims << "-D, axis set " << set << ", operation " << operation);
        Reduction layer;
        ParamDict pd;
        pd.set_int(0, operation);
        pd.set_int(1, 0);
        Mat axis_array;
        axis_array.create(static_cast<int>(axes.size()), 4u);
        std::copy(axes.begin(), axes.end(), static_cast<int*>(axis_array.data));
        pd.set_array(3, axis_array);
        pd.set_int(5, 1);
        ASSERT_EQ(layer.load_param(pd), 0);
        PoolingReductionCountingAllocator scratch;
        NetOptions opt;
        opt.temp_alloc = &scratch;
        Mat top;
        ASSERT_EQ(layer.forward(*bottom, top, opt), 0);
        EXPECT_LE(scratch.count, 1);
        if (scratch.count == 1) {
          PoolingReductionCountingAllocator refusing(0);
          opt.temp_alloc = &refusing;
          Mat refused;
          EXPECT_EQ(layer.forward(*bottom, refused, opt), -100);
        }
      }
    }
  }
}

// LogSumExp: the results whose plain sum of exponentials overflows or
// underflows are computed again with their maximum off; the other results of
// the same top keep the logarithm of their plain sums, bit for bit the value
// of their row reduced alone.
TEST(PoolingReductionLayerTest, LogSumExpOutOfRangeLeavesTheOtherResults) {
  const auto log_sum_exp_rows = [](const Mat& bottom, Mat& top, Allocator* scratch) {
    Reduction layer;
    ParamDict pd;
    pd.set_int(0, kReductionLogSumExp);
    pd.set_int(1, 0);
    Mat axis_array;
    axis_array.create(1, 4u);
    static_cast<int*>(axis_array.data)[0] = 1;
    pd.set_array(3, axis_array);
    pd.set_int(5, 1);
    EXPECT_EQ(layer.load_param(pd), 0);
    NetOptions opt;
    opt.temp_alloc = scratch;
    return layer.forward(bottom, top, opt);
  };
  constexpr int kWidth = 7;
  constexpr int kRows = 40;
  Mat mixed;
  mixed.create(kWidth, kRows, 4u);
  std::mt19937 random(128);
  std::uniform_real_distribution<float> value(-10.f, 10.f);
  for (int r = 0; r < kRows; r++) {
    float* row = static_cast<float*>(mixed.data) + r * kWidth;
    for (int j = 0; j < kWidth; j++)
      row[j] = r % 4 == 1 ? 100.f + j : r % 4 == 3 ? -200.f - j : value(random);
  }
  PoolingReductionCountingAllocator scratch;
  Mat top;
  ASSERT_EQ(log_sum_exp_rows(mixed, top, &scratch), 0);
  ASSERT_EQ(top.w, kRows);
  EXPECT_EQ(scratch.count, 2);
  for (int r = 0; r < kRows; r++) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const float* row = static_cast<float*>(mixed.data) + r * kWidth;
    if (r % 2 == 1) {
      double m = row[0], sum = 0;
      for (int j = 0; j < kWidth; j++)
        m = std::max(m, static_cast<double>(row[j]));
      for (int j = 0; j < kWidth; j++)
        sum += std::exp(row[j] - m);
      EXPECT_NEAR(static_cast<float*>(top.data)[r], std::log(sum) + m, 1e-4);
      continue;
    }
    Mat alone;
    alone.create(kWidth, 1, 4u);
    std::copy(row, row + kWidth, static_cast<float*>(alone.data));
    Mat alone_top;
    ASSERT_EQ(log_sum_exp_rows(alone, alone_top, nullptr), 0);
    EXPECT_EQ(static_cast<float*>(top.data)[r], static_cast<float*>(alone_top.data)[0]);
  }
  PoolingReductionCountingAllocator refusing(1);
  Mat refused;
  EXPECT_EQ(log_sum_exp_rows(mixed, refused, &refusing), -100);
}

// A level whose windows overhang the plane pools a copy padded by
// copy_pad_border (from blob_alloc, beside the top); one that fits needs
// none, and a copy that cannot be made fails the forward.
TEST(PoolingReductionLayerTest, SPPPadsThroughACopy) {
  struct Case {
    const char* name;
    int w, h, levels;
    int blocks;  // the top and one copy per level that overhangs
  };
  const Case kCases[] = {{"5x3_two_levels", 5, 3, 2, 2},
                         {"8x8_three_levels", 8, 8, 3, 1},
                         {"7x13_three_levels", 7, 13, 3, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mat bottom;
    bottom.create(c.w, c.h, 2, 4u);
    std::fill_n(static_cast<float*>(bottom.data), bottom.total(), -1.f);
    SPP layer;
    ParamDict pd;
    pd.set_int(1, c.levels);
    ASSERT_EQ(layer.load_param(pd), 0);
    PoolingReductionCountingAllocator blobs;
    NetOptions opt;
    opt.blob_alloc = &blobs;
    Mat top;
    ASSERT_EQ(layer.forward(bottom, top, opt), 0);
    EXPECT_EQ(blobs.count, c.blocks);
    if (c.blocks > 1) {
      PoolingReductionCountingAllocator top_only(1);
      opt.blob_alloc = &top_only;
      Mat refused;
      EXPECT_EQ(layer.forward(bottom, refused, opt), -100);
    }
  }
}

// No pyramid levels means no values: the empty top is -100, the code of a
// top that cannot be made (the fixtures see only "failed"), at every level.
TEST(PoolingReductionLayerTest, SPPWithoutLevelsIsMinus100) {
  Mat bottom;
  bottom.create(4, 4, 2, 4u);
  std::fill_n(static_cast<float*>(bottom.data), bottom.total(), 1.f);
  ParamDict pd;
  pd.set_int(1, 0);
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("SPP")));
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat top;
    EXPECT_EQ(layer->forward(bottom, top, NetOptions()), -100);
    EXPECT_TRUE(top.empty());
  }
}

// A bottom without values (a width or height of 0, 2-D and 3-D) is refused
// before anything is read, for max and average pooling, at every level.
TEST(PoolingReductionLayerTest, SPPRefusesABottomWithoutValues) {
  struct Case {
    const char* name;
    int w, h, c;
  };
  const Case kCases[] = {{"2-D, no columns", 0, 4, 0}, {"3-D, no rows", 4, 0, 2}};
  for (const Case& shape : kCases) {
    for (int kind : {0, 1}) {
      SCOPED_TRACE(std::string(shape.name) + (kind == 0 ? ", max" : ", average"));
      Mat bottom;
      if (shape.c == 0)
        bottom.create(shape.w, shape.h, 4u);
      else
        bottom.create(shape.w, shape.h, shape.c, 4u);
      ParamDict pd;
      pd.set_int(0, kind);
      pd.set_int(1, 2);
      for (const LayerLevel& level : layer_levels()) {
        SCOPED_TRACE(level.name);
        std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("SPP")));
        ASSERT_EQ(layer->load_param(pd), 0);
        Mat top;
        EXPECT_EQ(layer->forward(bottom, top, NetOptions()), -1);
      }
    }
  }
}

// The coefficient of Reduction on a fold of the single value 1 (so that a
// scaled result is the factor itself): Sum, SumAbs (inside its kernel),
// SumSquares, Max, Min and Product scale only when |coefficient - 1| > 2^-23,
// so 1 + 2^-23, 1 - 2^-23 and NaN leave them unscaled; Mean takes
// coefficient / n always; the norms never scale.
TEST(PoolingReductionLayerTest, ReductionCoefficientThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float ulp = std::ldexp(1.f, -23);
  struct Coefficient {
    const char* name;
    float value;
    bool scales;  // for the operations with the threshold
  };
  const Coefficient kCoefficients[] = {
      {"1", 1.f, false},
      {"1+2^-23", 1.f + ulp, false},
      {"1-2^-23", 1.f - ulp, false},
      {"NaN", nan, false},
      {"1+2^-22", 1.f + 2 * ulp, true},
      {"1-2^-22", 1.f - 2 * ulp, true},
      {"0", 0.f, true},
      {"-3", -3.f, true},
  };
  struct Operation {
    const char* name;
    int operation;
    // kThreshold: scaled as the coefficient says; kAlways: by the coefficient
    // whatever it is (Mean, n = 1); kNever.
    enum { kThreshold, kAlways, kNever } rule;
  };
  const Operation kOperations[] = {
      {"Sum", kReductionSum, Operation::kThreshold},
      {"SumAbs", kReductionSumAbs, Operation::kThreshold},
      {"SumSquares", kReductionSumSquares, Operation::kThreshold},
      {"Max", kReductionMax, Operation::kThreshold},
      {"Min", kReductionMin, Operation::kThreshold},
      {"Product", kReductionProduct, Operation::kThreshold},
      {"Mean", kReductionMean, Operation::kAlways},
      {"L1Norm", kReductionL1Norm, Operation::kNever},
      {"L2Norm", kReductionL2Norm, Operation::kNever},
  };
  Mat one;
  one.create(1, 4u);
  static_cast<float*>(one.data)[0] = 1.f;
  for (const Operation& o : kOperations) {
    for (const Coefficient& c : kCoefficients) {
      SCOPED_TRACE(std::string(o.name) + " coefficient " + c.name);
      const bool scaled =
          o.rule == Operation::kAlways || (o.rule == Operation::kThreshold && c.scales);
      const float want = scaled ? c.value : 1.f;
      Reduction layer;
      ParamDict pd;
      pd.set_int(0, o.operation);
      pd.set_float(2, c.value);
      ASSERT_EQ(layer.load_param(pd), 0);
      Mat top;
      ASSERT_EQ(layer.forward(one, top, NetOptions()), 0);
      ASSERT_EQ(top.total(), 1u);
      const float got = static_cast<const float*>(top.data)[0];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << got << ", want " << want;
      }
    }
  }

  // The kernel's own step also scales a top its fold left as it was (a 2-D
  // bottom with no honoured flag: only reduce_c set).
  Mat plane;
  plane.create(2, 2, 4u);
  std::fill_n(static_cast<float*>(plane.data), 4, 1.f);
  for (const Coefficient& c : kCoefficients) {
    SCOPED_TRACE(std::string("kernel, coefficient ") + c.name);
    Mat top;
    top.create(1, 4u);
    static_cast<float*>(top.data)[0] = 1.f;
    const void* given = top.data;
    ASSERT_EQ(reduce_kernel_asum(plane, top, false, false, false, true, c.value, 0, NetOptions()),
              0);
    ASSERT_EQ(top.data, given);
    const float got = static_cast<const float*>(top.data)[0];
    const float want = c.scales ? c.value : 1.f;
    EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << got << ", want " << want;
  }
}

// mat_scale_inplace and mat_log_inplace walk the w·h·d values of each
// channel and leave the rest of the channel's storage (cstep is rounded up
// to 16 bytes) as it was; 1-D, 2-D and one-channel blobs are one run.
TEST(PoolingReductionLayerTest, ReductionPostStepsLeaveChannelGaps) {
  struct Case {
    const char* name;
    int dims, w, h, d, c;
    bool gaps;
  };
  const Case kCases[] = {
      {"1d_w9", 1, 9, 1, 1, 1, false},      {"2d_3x5", 2, 3, 5, 1, 1, false},
      {"3d_3x2_c3", 3, 3, 2, 1, 3, true},   {"3d_3x2_c1", 3, 3, 2, 1, 1, true},
      {"4d_3x1x2_c2", 4, 3, 1, 2, 2, true}, {"3d_17x1_c2", 3, 17, 1, 1, 2, true},
  };
  const float kGap = -7.25f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mat m;
    if (c.dims == 1)
      m.create(c.w, 4u);
    else if (c.dims == 2)
      m.create(c.w, c.h, 4u);
    else if (c.dims == 3)
      m.create(c.w, c.h, c.c, 4u);
    else
      m.create(c.w, c.h, c.d, c.c, 4u);
    const size_t run = static_cast<size_t>(c.w) * c.h * c.d;
    ASSERT_EQ(m.cstep > run, c.gaps);
    // Values 0.5, 1, 1.5, ... in every channel's run, kGap after it.
    float* data = static_cast<float*>(m.data);
    for (int q = 0; q < m.c; q++)
      for (size_t k = 0; k < m.cstep; k++)
        data[q * m.cstep + k] = k < run ? 0.5f * static_cast<float>(q * run + k + 1) : kGap;
    mat_scale_inplace(m, 3.f);
    mat_log_inplace(m);
    for (int q = 0; q < m.c; q++) {
      for (size_t k = 0; k < m.cstep; k++) {
        const float want =
            k < run ? std::log(0.5f * static_cast<float>(q * run + k + 1) * 3.f) : kGap;
        EXPECT_EQ(data[q * m.cstep + k], want) << "channel " << q << " element " << k;
      }
    }
  }
}

// The logarithms of the post steps are logf of each value, 0 and -0 giving
// -infinity and a negative value NaN, at every place of a run; through the
// layer, LogSum of a fold that sums to 0 is -infinity, of a negative sum NaN.
TEST(PoolingReductionLayerTest, ReductionLogOfZeroAndNegativeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float kValues[] = {0.f, -0.f, -1.f, 1.f, 2.5f, inf, -inf, nan, 1e-40f, -1e-40f, 0.f};
  const int n = static_cast<int>(sizeof(kValues) / sizeof(kValues[0]));
  Mat m;
  m.create(n, 4u);
  std::memcpy(m.data, kValues, sizeof(kValues));
  mat_log_inplace(m);
  for (int k = 0; k < n; k++) {
    SCOPED_TRACE(testing::Message() << "log(" << kValues[k] << "), element " << k);
    const float got = static_cast<const float*>(m.data)[k];
    if (kValues[k] < 0.f || std::isnan(kValues[k])) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (kValues[k] == 0.f) {
      EXPECT_EQ(got, -inf);
    } else {
      EXPECT_EQ(got, std::log(kValues[k]));
    }
  }

  struct Case {
    const char* name;
    std::vector<float> values;
    float want;
  };
  const Case kCases[] = {{"sum_0", {1.f, -1.f}, -inf},
                         {"sum_negative", {-2.f}, nan},
                         {"sum_0_of_nine", {1, 2, 3, 4, -4, -3, -2, -1, 0}, -inf}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mat bottom;
    bottom.create(static_cast<int>(c.values.size()), 4u);
    std::memcpy(bottom.data, c.values.data(), c.values.size() * 4);
    Reduction layer;
    ParamDict pd;
    pd.set_int(0, kReductionLogSum);
    ASSERT_EQ(layer.load_param(pd), 0);
    Mat top;
    ASSERT_EQ(layer.forward(bottom, top, NetOptions()), 0);
    ASSERT_EQ(top.total(), 1u);
    const float got = static_cast<const float*>(top.data)[0];
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A Pooling window's parameters.
struct PoolWindow {
  const char* name;
  int pool_type, kernel, stride, pad, global_pool, pad_scheme, avg_include_pad;
};

// `window` on the 16 channels of a w x h blob (plain): for every x86 level
// and each of the packings 4, 8 and 16 that `run` takes (it returns false
// for the others), run(level, layer, bottom repacked, packing, top) pools it
// into top, which must then hold the generic class's values on the plain
// blob.
template <typename Run>
void pool_at_packings(const PoolWindow& window, int w, int h, Run run) {
  SCOPED_TRACE(window.name);
  const int type = layer_type_index("Pooling");
  ASSERT_GE(type, 0);
  const std::vector<LayerLevel> levels = layer_levels();
  const int channels = 16;
  std::vector<float> values(static_cast<size_t>(w) * h * channels);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = static_cast<float>((i * 37) % 101) * 0.25f - 12.f;
  const Mat plain = test::make_blob(3, w, h, 1, channels, values.data());
  NetOptions opt;
  opt.num_threads = 1;
  ParamDict pd;
  pd.set_int(0, window.pool_type);
  pd.set_int(1, window.kernel);
  pd.set_int(2, window.stride);
  pd.set_int(3, window.pad);
  pd.set_int(4, window.global_pool);
  pd.set_int(5, window.pad_scheme);
  pd.set_int(6, window.avg_include_pad);
  std::unique_ptr<Layer> generic(new_layer_at(levels[0], type));
  ASSERT_EQ(generic->load_param(pd), 0);
  Mat want;
  ASSERT_EQ(generic->forward(plain, want, opt), 0);
  const std::vector<float> want_values = test::blob_values(want);
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    std::unique_ptr<Layer> layer(new_layer_at(levels[l], type));
    ASSERT_EQ(layer->load_param(pd), 0);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    for (const int packing : {4, 8, 16}) {
      SCOPED_TRACE(packing);
      Mat bottom;
      repack_mat(plain, bottom, packing, opt);
      ASSERT_EQ(bottom.packing, packing);
      Mat top;
      if (!run(levels[l], *layer, bottom, packing, top))
        continue;
      EXPECT_EQ(top.dims, want.dims);
      const std::vector<float> got = test::blob_values(top);
      ASSERT_EQ(got.size(), want_values.size());
      // The packed average multiplies by the reciprocal of the count.
      for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want_values[i], 1e-6f * std::fabs(want_values[i])) << i;
    }
    layer->destroy_pipeline(opt);
  }
}

// A 3-D blob packed wider than a level has lanes for (16 on SSE2, AVX and
// FMA, 8 on SSE2) is pooled as the widest packing the level has: the
// generic class's values on the unpacked blob, in a top the level serves.
TEST(PoolingReductionLayerTest, PackingsALevelDoesNotServeAreRepacked) {
  const PoolWindow kWindows[] = {
      {"max 2x2 s2", 0, 2, 2, 0, 0, 1, 0},       {"max 3x3 s2 full", 0, 3, 2, 1, 0, 0, 0},
      {"avg 3x3 s1 pad 1", 1, 3, 1, 1, 0, 1, 0}, {"avg 2x2 s1 same", 1, 2, 1, 0, 0, 2, 0},
      {"global max", 0, 1, 1, 0, 1, 1, 0},       {"global avg", 1, 1, 1, 0, 1, 1, 0},
  };
  for (const PoolWindow& window : kWindows) {
    pool_at_packings(
        window, 7, 5,
        [](const LayerLevel& level, const Layer& layer, const Mat& bottom, int packing, Mat& top) {
          NetOptions opt;
          opt.num_threads = 1;
          EXPECT_EQ(layer.forward(bottom, top, opt), 0);
          const int served = std::min(packing, level.max_packing);
          EXPECT_EQ(top.packing, served);
          EXPECT_EQ(top.elemsize, 4u * served);
          return true;
        });
  }
}

// Packed windows in the full and explicit schemes through the x86 classes'
// forward, at every packing a level serves: the scratch asked of temp_alloc
// is the bordered copy of the input, whatever the window (the 2x2 and 3x3
// stride-2 max kernels, the offset table, both averages), and none when the
// scheme adds no cell (the border then shares the input); the top holds the
// generic class's values.
TEST(PoolingReductionLayerTest, PackedFullAndExplicitSchemesPoolABorderedCopy) {
  struct Case {
    PoolWindow window;
    int padded_w, padded_h;  // for the 7 x 6 input; 0: nothing added
  };
  const Case kCases[] = {
      {{"max 3x3 s2 pad 1 full (a tail row)", 0, 3, 2, 1, 0, 0, 0}, 9, 9},
      {{"max 3x3 s2 pad 1 explicit", 0, 3, 2, 1, 0, 1, 0}, 9, 8},
      {{"max 2x2 s2 full (a tail column)", 0, 2, 2, 0, 0, 0, 0}, 8, 6},
      {{"max 2x2 s1 pad 1 explicit", 0, 2, 1, 1, 0, 1, 0}, 9, 8},
      {{"avg 3x3 s2 pad 1 explicit, pads counted", 1, 3, 2, 1, 0, 1, 1}, 9, 8},
      {{"avg 3x3 s2 pad 1 full, pads left out", 1, 3, 2, 1, 0, 0, 0}, 9, 9},
      {{"avg 3x3 s1 explicit, nothing added", 1, 3, 1, 0, 0, 1, 0}, 0, 0},
  };
  for (const Case& c : kCases) {
    pool_at_packings(c.window, 7, 6,
                     [&c](const LayerLevel& level, const Layer& layer, const Mat& bottom,
                          int packing, Mat& top) {
                       if (packing > level.max_packing)
                         return false;
                       test::SizeRecordingAllocator expected;
                       if (c.padded_w != 0) {
                         Mat bordered;
                         bordered.create(c.padded_w, c.padded_h, bottom.c, 4u * packing, packing,
                                         &expected);
                       }
                       test::SizeRecordingAllocator recording;
                       NetOptions opt;
                       opt.num_threads = 1;
                       opt.temp_alloc = &recording;
                       EXPECT_EQ(layer.forward(bottom, top, opt), 0);
                       EXPECT_EQ(recording.sizes, expected.sizes);
                       EXPECT_EQ(top.packing, packing);
                       return true;
                     });
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
