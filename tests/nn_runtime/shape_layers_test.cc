// The shape and data-movement layers against their oracles
// (oracles/shape_layers.py) at every instruction-set level this processor
// has, packing off and on (see layer_harness.h), plus what the fixtures
// cannot say: return codes, shared storage and reference counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(ShapeLayerTest, Concat) {
  run_layer_fixture("concat");
}
TEST(ShapeLayerTest, Reshape) {
  run_layer_fixture("reshape");
}
TEST(ShapeLayerTest, Slice) {
  run_layer_fixture("slice");
}
TEST(ShapeLayerTest, Split) {
  run_layer_fixture("split");
}
TEST(ShapeLayerTest, Tile) {
  run_layer_fixture("tile");
}
TEST(ShapeLayerTest, Embed) {
  run_layer_fixture("embed");
}
TEST(ShapeLayerTest, ArgMax) {
  run_layer_fixture("argmax");
}

std::unique_ptr<Layer> loaded(const test::LayerLevel& level,
                              int type,
                              const std::vector<std::pair<int, int>>& params) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, type));
  if (!layer)
    return layer;
  ParamDict pd;
  for (const auto& p : params)
    pd.set_int(p.first, p.second);
  EXPECT_EQ(layer->load_param(pd), 0);
  return layer;
}

Mat filled(int dims, int w, int h, int c, size_t elemsize) {
  Mat m;
  if (dims == 1)
    m.create(w, elemsize);
  else if (dims == 2)
    m.create(w, h, elemsize);
  else
    m.create(w, h, c, elemsize);
  if (m.data)
    std::memset(m.data, 0, m.total() * m.elemsize);
  return m;
}

// What the fixtures cannot express: bottoms of another element size, no
// bottom at all, an axis outside the dims (0 and no top) and a join of
// nothing, at every level.
TEST(ShapeLayerTest, ConcatReturnCodes) {
  struct Case {
    const char* what;
    int axis;
    std::vector<Mat> bottoms;
    int code;
    bool top_made;
  };
  const std::vector<Case> kCases = {
      {"element sizes differ", 0, {filled(3, 2, 2, 4, 4), filled(3, 2, 2, 4, 2)}, -1, false},
      {"no bottom", 0, {}, -1, false},
      {"axis -3 on 2-D", -3, {filled(2, 3, 2, 1, 4), filled(2, 3, 2, 1, 4)}, 0, false},
      {"axis 4 on 4-D", 4, {filled(3, 3, 2, 4, 4)}, 0, false},
      {"empty 1-D join", 0, {filled(1, 0, 1, 1, 4), filled(1, 0, 1, 1, 4)}, -100, false},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << level.name << ": " << c.what);
      std::unique_ptr<Layer> layer = loaded(level, LayerType::Concat, {{0, c.axis}});
      ASSERT_NE(layer, nullptr);
      std::vector<Mat> tops(1);
      for (bool packing : {false, true}) {
        NetOptions opt;
        opt.packing_layout = packing;
        EXPECT_EQ(layer->forward(c.bottoms, tops, opt), c.code);
        EXPECT_EQ(tops[0].data != nullptr, c.top_made);
      }
    }
  }
}

// Split copies nothing: every top is the bottom's storage with its packing
// and element size; the reference count rises once per top and a top slot's
// earlier blob is released; a top slot that is the bottom stays as it is.
TEST(ShapeLayerTest, SplitSharesTheBottom) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer = loaded(level, LayerType::Split, {});
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->supports_packing);
    EXPECT_TRUE(layer->supports_bf16_storage);
    Mat bottom;
    bottom.create(3, 2, 2, 32u, 8, nullptr);  // 16 channels at packing 8
    Mat other = filled(1, 5, 1, 1, 4);
    std::vector<Mat> bottoms = {bottom};
    std::vector<Mat> tops(3);
    tops[1] = other;
    ASSERT_EQ(*other.refcount, 2);
    ASSERT_EQ(layer->forward(bottoms, tops, NetOptions()), 0);
    EXPECT_EQ(*other.refcount, 1);
    EXPECT_EQ(*bottom.refcount, 5);  // bottom, bottoms[0] and three tops
    for (const Mat& top : tops) {
      EXPECT_EQ(top.data, bottom.data);
      EXPECT_EQ(top.packing, 8);
      EXPECT_EQ(top.elemsize, 32u);
      EXPECT_EQ(top.c, 2);
    }
    // In place: the bottom's own slot is left alone.
    ASSERT_EQ(layer->forward(bottoms, bottoms, NetOptions()), 0);
    EXPECT_EQ(*bottom.refcount, 5);
    tops.clear();
    bottoms.clear();
    EXPECT_EQ(*bottom.refcount, 1);
  }
}

// A shape that is not a whole shape of the input fails the forward (-100)
// in every class, packed or not, without a log line.
TEST(ShapeLayerTest, ReshapeRefusesSilently) {
  int refusals = 0;
  for (const test::FixtureCase& c : test::fixture_cases("reshape")) {
    if (c.expect != "empty")
      continue;
    refusals++;
    const test::Shape& s = c.bottom_shapes[0];
    const Mat plain = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
    for (const test::LayerLevel& level : test::layer_levels()) {
      SCOPED_TRACE(testing::Message() << c.name << " " << level.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Reshape));
      ASSERT_EQ(test::load_case(*layer, c), 0);
      NetOptions opt;
      Mat bottom = plain;
      const int packing = test::packing_for(plain, level.max_packing);
      if (layer->supports_packing && packing != 1)
        repack_mat(plain, bottom, packing, opt);
      Mat top;
      test::LogCapture log;
      EXPECT_EQ(layer->forward(bottom, top, opt), -100);
      EXPECT_EQ(log.lines(), std::vector<std::string>());
    }
  }
  EXPECT_EQ(refusals, 9);
}

// The reshapes that keep the storage layout share the bottom's buffer and
// only rewrite the header, at every level, packing on.
TEST(ShapeLayerTest, ReshapeSharesWhereTheLayoutAllows) {
  struct Case {
    const char* what;
    int dims, w, h, c, packing;  // the bottom (c: stored channels; packing 0:
                                 // the level's widest, over 32 channels)
    std::vector<std::pair<int, int>> params;
    int want_dims, want_w, want_h, want_c;
  };
  const std::vector<Case> kCases = {
      {"2-D, w -1 h 0", 2, 3, 2, 1, 1, {{0, -1}, {1, 0}}, 2, 3, 2, 1},
      {"3-D 6x4x2 to 8x-1x0", 3, 6, 4, 2, 1, {{0, 8}, {1, -1}, {2, 0}}, 3, 8, 3, 2},
      {"3-D of 32 channels, packed, to -1x1x0",
       3,
       3,
       2,
       0,
       0,
       {{0, -1}, {1, 1}, {2, 0}},
       3,
       6,
       1,
       0},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (Case c : kCases) {
      if (c.packing == 0) {
        c.packing = level.max_packing;
        c.c = c.want_c = 32 / c.packing;
      }
      SCOPED_TRACE(testing::Message() << level.name << ": " << c.what);
      std::unique_ptr<Layer> layer = loaded(level, LayerType::Reshape, c.params);
      Mat bottom;
      if (c.dims == 2)
        bottom.create(c.w, c.h, 4u * c.packing, c.packing, nullptr);
      else
        bottom.create(c.w, c.h, c.c, 4u * c.packing, c.packing, nullptr);
      NetOptions opt;
      opt.packing_layout = true;
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      EXPECT_EQ(top.data, bottom.data);
      EXPECT_EQ(top.dims, c.want_dims);
      EXPECT_EQ(top.w, c.want_w);
      EXPECT_EQ(top.h, c.want_h);
      EXPECT_EQ(top.c, c.want_c);
      EXPECT_EQ(top.packing, c.packing);
    }
  }
}

// Embed reads 32-bit ids and ArgMax fp32 values: a bottom of 16-bit
// elements would have them read past each channel, so it is refused.
TEST(ShapeLayerTest, EmbedAndArgMaxRefuseNarrowElements) {
  const Mat halves = filled(2, 6, 3, 1, 2);
  Mat table = filled(1, 12, 1, 1, 4);
  const std::vector<Mat> weights = {table};
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> embed = loaded(level, LayerType::Embed, {{0, 4}, {1, 3}, {3, 12}});
    MatArrayModelBin model_bin(weights.data());
    ASSERT_EQ(embed->load_model(model_bin), 0);
    std::unique_ptr<Layer> arg_max = loaded(level, LayerType::ArgMax, {{1, 2}});
    Mat top;
    EXPECT_EQ(embed->forward(halves, top, NetOptions()), -1);
    EXPECT_EQ(arg_max->forward(halves, top, NetOptions()), -1);
  }
}

// Gives nothing: every scratch blob from it comes out empty.
class NoMemory : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

// A scratch blob that cannot be made (an unpacked copy for Crop, which
// makes one for packed scalars other than 32-bit ones, the flattened input
// of Reshape) fails the forward with -100 instead of passing an empty blob
// on as a result. The bottom: 32 channels in the level's widest packing.
TEST(ShapeLayerTest, FailedScratchBlobsReturn100) {
  struct Case {
    const char* what;
    int type;
    std::vector<std::pair<int, int>> params;
    size_t scalar;
  };
  const std::vector<Case> kCases = {
      {"Crop of 16-bit scalars from channel 2",
       LayerType::Crop,
       {{2, 2}, {5, 16}, {3, -233}, {4, -233}},
       2},
      {"Reshape to 16 channels of 2x3x2", LayerType::Reshape, {{0, 6}, {1, 2}, {2, 16}}, 4},
  };
  NoMemory no_memory;
  NetOptions opt;
  opt.packing_layout = true;
  opt.temp_alloc = &no_memory;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing == 1)
      continue;  // the generic classes take unpacked blobs
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << level.name << ": " << c.what);
      Mat bottom;
      bottom.create(2, 3, 32 / level.max_packing, c.scalar * level.max_packing, level.max_packing,
                    nullptr);
      std::memset(bottom.data, 0, bottom.total() * bottom.elemsize);
      std::unique_ptr<Layer> layer = loaded(level, c.type, c.params);
      ASSERT_NE(layer, nullptr);
      Mat top;
      EXPECT_EQ(layer->forward(bottom, top, opt), -100);
    }
  }
}

// 3-D, 3 x 2 positions, `channels` scalar channels at `packing`, zeros.
Mat packed_channels(int channels, int packing) {
  Mat m;
  m.create(3, 2, channels / packing, 4u * packing, packing, nullptr);
  std::memset(m.data, 0, m.total() * m.elemsize);
  return m;
}

// The scratch of the packed routes, by the allocators it comes from: a
// packed-axis join whose finest bottom is packed below the top fills a
// scratch blob from temp_alloc and repacks it into the top (no scratch when
// the finest is the top's packing); a cut whose finest top is packed below
// the bottom converts the bottom once, from blob_alloc; a crop off the
// packed grid unpacks the bottom into temp_alloc. A temp_alloc that gives
// nothing then fails the forward with -100. P: the level's widest packing.
TEST(ShapeLayerTest, PackedRoutesTakeTheirScratch) {
  struct Case {
    std::string what;
    int type;
    std::vector<std::pair<int, int>> params;
    std::vector<int> slice_sizes;
    std::vector<Mat> bottoms;
    size_t tops;
    size_t temp_blocks;
    size_t blob_blocks;
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing == 1)
      continue;  // the generic classes take unpacked blobs
    const int p = level.max_packing;
    const std::vector<Case> kCases = {
        {"Concat of P - 1 and 1 plain channels",
         LayerType::Concat,
         {},
         {},
         {packed_channels(p - 1, 1), packed_channels(1, 1)},
         1,
         1,
         1},
        {"Concat of two P-packed channels",
         LayerType::Concat,
         {},
         {},
         {packed_channels(p, p), packed_channels(p, p)},
         1,
         0,
         1},
        {"Slice of 2P channels into 1 and 2P - 1",
         LayerType::Slice,
         {},
         {1, 2 * p - 1},
         {packed_channels(2 * p, p)},
         2,
         0,
         3},
        {"Slice of 2P channels into P and P",
         LayerType::Slice,
         {},
         {p, p},
         {packed_channels(2 * p, p)},
         2,
         0,
         2},
        // The generic class copies a channel range onto the aligned heap.
        {"Crop of channels 1 to P",
         LayerType::Crop,
         {{2, 1}, {3, -233}, {4, -233}, {5, p}},
         {},
         {packed_channels(2 * p, p)},
         1,
         1,
         0},
        {"Crop of channels P to 2P - 1",
         LayerType::Crop,
         {{2, p}, {3, -233}, {4, -233}, {5, p}},
         {},
         {packed_channels(2 * p, p)},
         1,
         0,
         1},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << level.name << ": " << c.what);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, c.type));
      ASSERT_NE(layer, nullptr);
      ParamDict pd;
      for (const auto& param : c.params)
        pd.set_int(param.first, param.second);
      if (!c.slice_sizes.empty()) {
        Mat sizes;
        sizes.create(static_cast<int>(c.slice_sizes.size()), 4u);
        std::memcpy(sizes.data, c.slice_sizes.data(), c.slice_sizes.size() * sizeof(int));
        pd.set_array(0, sizes);
      }
      ASSERT_EQ(layer->load_param(pd), 0);
      auto run = [&](const NetOptions& opt) {
        std::vector<Mat> tops(c.tops);
        if (layer->single_blob_io)
          return layer->forward(c.bottoms[0], tops[0], opt);
        return layer->forward(c.bottoms, tops, opt);
      };
      test::SizeRecordingAllocator blobs;
      test::SizeRecordingAllocator temp;
      NetOptions opt;
      opt.packing_layout = true;
      opt.blob_alloc = &blobs;
      opt.temp_alloc = &temp;
      EXPECT_EQ(run(opt), 0);
      EXPECT_EQ(temp.sizes.size(), c.temp_blocks);
      EXPECT_EQ(blobs.sizes.size(), c.blob_blocks);
      if (c.temp_blocks != 0) {
        NoMemory no_memory;
        opt.temp_alloc = &no_memory;
        EXPECT_EQ(run(opt), -100);
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
