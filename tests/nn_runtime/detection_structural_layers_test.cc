// The structural layers (Noop, DeepCopy, PixelShuffle, StatisticsPooling),
// the region pooling layers (ROIAlign, PSROIPooling) and the detection
// heads (PriorBox, DetectionOutput, YoloDetectionOutput,
// Yolov3DetectionOutput) against their oracles
// (oracles/detection_structural.py) at every instruction-set level this
// processor has, packing off and on (see layer_harness.h), and what the
// fixtures cannot show: which storage a top shares and where it comes from.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::layer_levels;
using test::LayerLevel;
using test::new_layer_at;
using test::run_layer_fixture;

TEST(DetectionStructuralLayerTest, Noop) {
  run_layer_fixture("noop");
}
TEST(DetectionStructuralLayerTest, DeepCopy) {
  run_layer_fixture("deep_copy");
}
TEST(DetectionStructuralLayerTest, PixelShuffle) {
  run_layer_fixture("pixel_shuffle");
}
// A shuffle that makes no top (fewer channels than r²) fails and leaves no
// data of an earlier result in the top.
TEST(DetectionStructuralLayerTest, PixelShuffleWithoutATopReleasesTheOldOne) {
  const std::vector<float> values(2 * 2 * 3, 1.f);
  for (int r : {2, 70000}) {
    SCOPED_TRACE(r);
    std::unique_ptr<Layer> layer(new_cpu_layer_by_name("PixelShuffle"));
    ParamDict pd;
    pd.set_int(0, r);
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat top;
    top.create(4, 4, 1, 4u);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(layer->forward(test::make_blob(3, 2, 2, 1, 3, values.data()), top, NetOptions()),
              -100);
    EXPECT_EQ(top.data, nullptr);
    EXPECT_TRUE(top.empty());
  }
}
TEST(DetectionStructuralLayerTest, StatisticsPooling) {
  run_layer_fixture("statistics_pooling");
}
TEST(DetectionStructuralLayerTest, ROIAlign) {
  run_layer_fixture("roi_align");
}
// Each class sums a bin in its own order (oracles/detection_structural.py,
// roi_align_sums): the generic class sample by sample, SSE2, AVX and FMA
// entry by entry, AVX-512 in gathered blocks per sample row; each meets the
// rendering of its order bit for bit (a zero's sign aside).
TEST(DetectionStructuralLayerTest, ROIAlignSumsInEachClasssOrder) {
  const std::vector<test::FixtureCase> cases = test::fixture_cases("roi_align_sums");
  ASSERT_FALSE(cases.empty());
  for (const LayerLevel& level : layer_levels()) {
    const std::string name = level.name;
    const std::string version = name == "generic"  ? "_generic"
                                : name == "avx512" ? "_avx512"
                                                   : "_lanes4";
    for (const test::FixtureCase& c : cases) {
      if (c.name.size() < version.size() ||
          c.name.compare(c.name.size() - version.size(), version.size(), version) != 0)
        continue;
      SCOPED_TRACE(c.name + " at " + name);
      std::unique_ptr<Layer> layer(new_layer_at(level, LayerType::ROIAlign));
      ASSERT_EQ(test::load_case(*layer, c), 0);
      std::vector<Mat> bottoms;
      for (size_t i = 0; i < c.bottoms.size(); i++) {
        const test::Shape& s = c.bottom_shapes[i];
        bottoms.push_back(test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[i].data()));
      }
      std::vector<Mat> tops(1);
      ASSERT_EQ(layer->forward(bottoms, tops, NetOptions()), 0);
      const std::vector<float> got = test::blob_values(tops[0]);
      ASSERT_EQ(got.size(), c.tops[0].size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], c.tops[0][i]) << "value " << i;
    }
  }
}
TEST(DetectionStructuralLayerTest, PSROIPooling) {
  run_layer_fixture("psroi_pooling");
}
TEST(DetectionStructuralLayerTest, PriorBox) {
  run_layer_fixture("prior_box");
}
TEST(DetectionStructuralLayerTest, DetectionOutput) {
  run_layer_fixture("detection_output");
}
TEST(DetectionStructuralLayerTest, YoloDetectionOutput) {
  run_layer_fixture("yolo_detection_output");
}
// The class softmax's failure (its scratch refused by temp_alloc) is the
// forward's, not a list of boxes ranked by their class logits.
TEST(DetectionStructuralLayerTest, YoloDetectionOutputReportsItsSoftmaxsFailure) {
  class RefusingAllocator : public Allocator {
   public:
    void* allocate(size_t) override { return nullptr; }
    void deallocate(void*) override {}
  };
  std::unique_ptr<Layer> layer(new_cpu_layer_by_name("YoloDetectionOutput"));
  ASSERT_TRUE(layer);
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 1);
  const float anchor_size[2] = {1.f, 1.f};
  pd.set_array(4, test::make_blob(1, 2, 1, 1, 1, anchor_size));
  ASSERT_EQ(layer->load_param(pd), 0);
  NetOptions opt;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  // One cell: box channels 0, objectness 4, class logits 3 and 5 (a box
  // with any of them kept).
  const float cell[7] = {0.f, 0.f, 0.f, 0.f, 4.f, 3.f, 5.f};
  std::vector<Mat> blobs = {test::make_blob(3, 1, 1, 1, 7, cell)};
  RefusingAllocator refusing;
  opt.temp_alloc = &refusing;
  EXPECT_EQ(layer->forward_in_place(blobs, opt), -100);
  opt.temp_alloc = nullptr;
  blobs = {test::make_blob(3, 1, 1, 1, 7, cell)};
  ASSERT_EQ(layer->forward_in_place(blobs, opt), 0);
  EXPECT_EQ(blobs[0].h, 1);
  EXPECT_EQ(test::blob_values(blobs[0])[0], 2.f);
  layer->destroy_pipeline(opt);
}
TEST(DetectionStructuralLayerTest, Yolov3DetectionOutput) {
  run_layer_fixture("yolov3_detection_output");
}

// Noop hands every blob on as it is: the same storage, shape and packing.
TEST(DetectionStructuralLayerTest, NoopTopsAreTheBottoms) {
  NetOptions opt;
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(new_layer_at(level, layer_type_index("Noop")));
    ASSERT_TRUE(layer);
    std::vector<Mat> blobs(3);
    blobs[0].create(7, 4u);
    blobs[1].create(3, 5, 16u, 4, nullptr);
    blobs[2].create(2, 3, 4, 1u);
    const std::vector<Mat> before = blobs;
    ASSERT_EQ(layer->forward_in_place(blobs, opt), 0);
    for (size_t i = 0; i < blobs.size(); i++) {
      EXPECT_EQ(blobs[i].data, before[i].data);
      EXPECT_EQ(blobs[i].packing, before[i].packing);
      EXPECT_EQ(blobs[i].elemsize, before[i].elemsize);
    }
    EXPECT_EQ(layer->forward_in_place(blobs[0], opt), -1);
  }
}

// DeepCopy's top is storage of its own, from the default heap even when the
// options name a blob pool, and keeps a packed bottom packed.
TEST(DetectionStructuralLayerTest, DeepCopyOwnsItsStorage) {
  PoolAllocator pool;
  NetOptions opt;
  opt.blob_alloc = &pool;
  std::unique_ptr<Layer> layer(new_cpu_layer(layer_type_index("DeepCopy")));
  ASSERT_TRUE(layer);
  Mat bottom;
  bottom.create(3, 2, 2, 16u, 4, nullptr);
  for (size_t i = 0; i < bottom.total() * 4; i++)
    static_cast<float*>(bottom.data)[i] = static_cast<float>(i);
  const Mat sharer = bottom;
  Mat top;
  ASSERT_EQ(layer->forward(bottom, top, opt), 0);
  EXPECT_NE(top.data, bottom.data);
  EXPECT_EQ(top.allocator, nullptr);
  EXPECT_EQ(top.packing, 4);
  EXPECT_EQ(top.elemsize, 16u);
  EXPECT_EQ(top.c, 2);
  static_cast<float*>(top.data)[0] = -1.f;
  EXPECT_EQ(static_cast<float*>(sharer.data)[0], 0.f);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
