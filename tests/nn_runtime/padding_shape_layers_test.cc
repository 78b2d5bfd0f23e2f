// Padding and the shape layers against their oracles
// (oracles/padding_shape.py) at every instruction-set level this processor
// has, packing off and on (see layer_harness.h), and the routes of the x86
// Padding classes on packed blobs of every packing and scalar width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/padding.h"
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

using test::LogCapture;
using test::run_layer_fixture;

// The shape and the bytes of every scalar at packing 1, channel gaps left
// out.
struct PlainBytes {
  int dims = 0, w = 0, h = 0, d = 0, c = 0;
  std::vector<unsigned char> bytes;
  bool operator==(const PlainBytes& o) const {
    return dims == o.dims && w == o.w && h == o.h && d == o.d && c == o.c && bytes == o.bytes;
  }
};

PlainBytes plain_bytes(const Mat& blob) {
  Mat plain = blob;
  if (blob.packing != 1)
    repack_mat(blob, plain, 1, NetOptions());
  PlainBytes out{plain.dims, plain.w, plain.h, plain.d, plain.c, {}};
  const size_t n = static_cast<size_t>(plain.w) * plain.h * plain.d * plain.elemsize;
  for (int q = 0; q < plain.c; q++) {
    const unsigned char* channel =
        static_cast<const unsigned char*>(plain.data) + q * plain.cstep * plain.elemsize;
    out.bytes.insert(out.bytes.end(), channel, channel + n);
  }
  return out;
}

TEST(PaddingShapeLayerTest, Padding) {
  run_layer_fixture("padding");
}
TEST(PaddingShapeLayerTest, Clip) {
  run_layer_fixture("clip");
}

// The reshaping and rearranging layers' cases at every level, and the top's
// shape (which the values alone do not show) and storage from the generic
// class: Squeeze and ExpandDims share the buffer between 1-D and 2-D blobs
// and when a 3-D or 4-D top keeps a 3-D or 4-D bottom's channels, Permute for order 0
// and 1-D bottoms only; Reorg always copies.
void run_shape_fixture(const std::string& name) {
  run_layer_fixture(name);
  const test::LayerLevel generic = test::layer_levels()[0];
  for (const test::FixtureCase& c : test::fixture_cases(name)) {
    if (c.expect != "ok")
      continue;
    SCOPED_TRACE("case " + c.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(generic, layer_type_index(c.layer.c_str())));
    ASSERT_EQ(test::load_case(*layer, c), 0);
    const test::Shape& s = c.bottom_shapes[0];
    const Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
    Mat top;
    ASSERT_EQ(layer->forward(bottom, top, NetOptions()), 0);
    const test::Shape& t = c.top_shapes[0];
    EXPECT_EQ(top.dims, t.dims);
    EXPECT_EQ(top.w, t.w);
    EXPECT_EQ(top.h, t.h);
    EXPECT_EQ(top.d, t.d);
    EXPECT_EQ(top.c, t.c);
    const bool moves = c.layer == "Permute" || c.layer == "Reorg";
    const bool shared =
        moves ? c.layer == "Permute" && (c.params.find("0=0") != std::string::npos || s.dims == 1)
              : (s.dims <= 2 && t.dims <= 2) || (s.dims >= 3 && t.dims >= 3 && t.c == s.c);
    if (shared) {
      EXPECT_EQ(top.data, bottom.data);
    } else if (moves) {
      EXPECT_NE(top.data, bottom.data);
    }
  }
}

TEST(PaddingShapeLayerTest, Squeeze) {
  run_shape_fixture("squeeze");
}
TEST(PaddingShapeLayerTest, ExpandDims) {
  run_shape_fixture("expand_dims");
}
TEST(PaddingShapeLayerTest, Permute) {
  run_shape_fixture("permute");
}
TEST(PaddingShapeLayerTest, Reorg) {
  run_shape_fixture("reorg");
}

// Reorg's forward fails without a log line: an input smaller than the
// stride or a negative stride makes no top (-100), a 4-D input is refused.
TEST(PaddingShapeLayerTest, ReorgForwardFailsSilently) {
  int failures = 0;
  for (const test::FixtureCase& c : test::fixture_cases("reorg")) {
    if (c.expect != "empty" && c.expect != "refused")
      continue;
    SCOPED_TRACE("case " + c.name);
    failures++;
    std::unique_ptr<Layer> layer(test::new_layer_at(test::layer_levels()[0], LayerType::Reorg));
    ASSERT_EQ(test::load_case(*layer, c), 0);
    const test::Shape& s = c.bottom_shapes[0];
    const Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
    Mat top;
    test::LogCapture log;
    EXPECT_EQ(layer->forward(bottom, top, NetOptions()), c.expect == "empty" ? -100 : -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>());
  }
  EXPECT_EQ(failures, 4);
}

TEST(PaddingShapeLayerTest, Normalize) {
  run_layer_fixture("normalize");
}
TEST(PaddingShapeLayerTest, InstanceNorm) {
  run_layer_fixture("instance_norm");
}
TEST(PaddingShapeLayerTest, ShuffleChannel) {
  run_layer_fixture("shuffle_channel");
}

// int8 blobs: the generic class shuffles their bytes; the x86 classes take
// 32-bit scalars only and refuse them, packed 8 or not, with one log line
// and -100. A group count of 1 shares a float bottom in the x86 classes.
TEST(ShuffleChannelLayerTest, Int8BlobsAndOneGroup) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  Mat plain;
  plain.create(7, 3, 16, 1u);
  for (int q = 0; q < 16; q++) {
    for (int i = 0; i < 21; i++)
      static_cast<int8_t*>(plain.data)[q * plain.cstep + i] = static_cast<int8_t>(q * 7 + i);
  }
  Mat packed;
  repack_mat(plain, packed, 8, NetOptions());
  ASSERT_EQ(packed.packing, 8);
  Mat floats;
  floats.create(7, 3, 16, 4u);
  for (int q = 0; q < 16; q++) {
    for (int i = 0; i < 21; i++)
      static_cast<float*>(floats.data)[q * floats.cstep + i] = static_cast<float>(q * 7 + i);
  }
  Mat packed_floats;
  repack_mat(floats, packed_floats, 4, NetOptions());
  ASSERT_EQ(packed_floats.packing, 4);
  auto shuffle = [](const test::LayerLevel& level, int group) {
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::ShuffleChannel));
    ParamDict pd;
    pd.set_int(0, group);
    EXPECT_EQ(layer->load_param(pd), 0);
    return layer;
  };
  // Channel q of the top is channel (q mod 4) · 4 + q / 4 of the bottom.
  Mat want;
  ASSERT_EQ(shuffle(levels[0], 4)->forward(plain, want, NetOptions()), 0);
  for (int q = 0; q < 16; q++) {
    const int from = q % 4 * 4 + q / 4;
    EXPECT_EQ(std::memcmp(static_cast<const int8_t*>(want.data) + q * want.cstep,
                          static_cast<const int8_t*>(plain.data) + from * plain.cstep, 21),
              0)
        << q;
  }
  for (size_t l = 1; l < levels.size(); l++) {
    SCOPED_TRACE(levels[l].name);
    for (const Mat& bottom : {plain, packed}) {
      test::LogCapture log;
      Mat got;
      EXPECT_EQ(shuffle(levels[l], 4)->forward(bottom, got, NetOptions()), -100);
      EXPECT_TRUE(got.empty());
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], "2 Elembits = 8 is not implemented yet.");
    }
    Mat same;
    ASSERT_EQ(shuffle(levels[l], 1)->forward(packed_floats, same, NetOptions()), 0);
    EXPECT_EQ(same.data, packed_floats.data);
  }
}

// The generic forward's top is 3-D (w, h, c) whatever the bottom's
// dimensions below four: a 1-D or 2-D bottom is one channel. The x86
// classes share such a bottom (its one channel makes one group).
TEST(ShuffleChannelLayerTest, TopShapeOfOneTwoAndThreeDimensionalBottoms) {
  struct Shape {
    int dims, w, h, c, group;
  };
  const Shape kShapes[] = {{1, 6, 1, 1, 1}, {2, 6, 3, 1, 1}, {3, 6, 3, 4, 2}};
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (const Shape& s : kShapes) {
    SCOPED_TRACE("dims " + std::to_string(s.dims));
    std::vector<float> values(static_cast<size_t>(s.w) * s.h * s.c);
    for (size_t i = 0; i < values.size(); i++)
      values[i] = static_cast<float>(i);
    const Mat bottom = test::make_blob(s.dims, s.w, s.h, 1, s.c, values.data());
    ParamDict pd;
    pd.set_int(0, s.group);
    for (size_t l = 0; l < levels.size(); l++) {
      SCOPED_TRACE(levels[l].name);
      std::unique_ptr<Layer> layer(test::new_layer_at(levels[l], LayerType::ShuffleChannel));
      ASSERT_EQ(layer->load_param(pd), 0);
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, NetOptions()), 0);
      if (l > 0 && s.dims < 3) {
        EXPECT_EQ(top.data, bottom.data);
        EXPECT_EQ(top.dims, s.dims);
        continue;
      }
      EXPECT_EQ(top.dims, 3);
      EXPECT_EQ(top.w, s.w);
      EXPECT_EQ(top.h, s.h);
      EXPECT_EQ(top.c, s.c);
      EXPECT_EQ(top.packing, 1);
      std::vector<float> want = values;
      if (s.group == 2) {
        // Channels 0, 2, 1, 3 of the bottom.
        const size_t plane = static_cast<size_t>(s.w) * s.h;
        const int from[] = {0, 2, 1, 3};
        for (int q = 0; q < s.c; q++)
          std::copy(values.begin() + from[q] * plane, values.begin() + (from[q] + 1) * plane,
                    want.begin() + q * plane);
      }
      EXPECT_EQ(test::blob_values(top), want);
    }
  }
}

// The x86 routes by group count, at every packing a level serves: two
// groups over an odd count of packed channels, and 2 to 4 groups dividing
// the packed channels, are shuffled in place (nothing from temp_alloc);
// other group counts take two temp_alloc copies. Every route gives the
// generic shuffle of the unpacked blob, and a repack route whose top cannot
// be made gives -100.
TEST(ShuffleChannelLayerTest, RoutesByGroupCount) {
  // d: the group count the shuffle works with; reversed, `group` is C / d.
  struct Route {
    int packed_c, d, reverse;
    bool repacked;
  };
  const Route kRoutes[] = {
      {3, 2, 0, false},  // odd split
      {4, 2, 0, false},  // lane rule, 2 to 4 groups
      {3, 3, 0, false}, {4, 4, 0, false},
      {4, 2, 1, false}, {2, 4, 0, true},  // 4 groups over 2 packed channels
      {5, 5, 0, true},                    // more than 4 groups
      {4, 8, 1, true},
  };
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t l = 1; l < levels.size(); l++) {
    for (int p = 4; p <= levels[l].max_packing; p *= 2) {
      for (const Route& r : kRoutes) {
        const int channels = r.packed_c * p;
        const int group = r.reverse ? channels / r.d : r.d;
        SCOPED_TRACE(std::string(levels[l].name) + " packing " + std::to_string(p) + " c " +
                     std::to_string(r.packed_c) + " group " + std::to_string(group) +
                     (r.reverse ? " reversed" : ""));
        std::vector<float> values(static_cast<size_t>(channels) * 6);
        for (size_t i = 0; i < values.size(); i++)
          values[i] = static_cast<float>(i);
        const Mat plain = test::make_blob(3, 3, 2, 1, channels, values.data());
        Mat packed;
        ASSERT_EQ(repack_mat(plain, packed, p, NetOptions()), 0);
        ParamDict pd;
        pd.set_int(0, group);
        pd.set_int(1, r.reverse);
        std::unique_ptr<Layer> generic(test::new_layer_at(levels[0], LayerType::ShuffleChannel));
        std::unique_ptr<Layer> layer(test::new_layer_at(levels[l], LayerType::ShuffleChannel));
        ASSERT_EQ(generic->load_param(pd), 0);
        ASSERT_EQ(layer->load_param(pd), 0);
        Mat want;
        ASSERT_EQ(generic->forward(plain, want, NetOptions()), 0);
        test::SizeRecordingAllocator temp;
        NetOptions opt;
        opt.temp_alloc = &temp;
        Mat got;
        ASSERT_EQ(layer->forward(packed, got, opt), 0);
        EXPECT_EQ(got.packing, p);
        EXPECT_EQ(test::blob_values(got), test::blob_values(want));
        EXPECT_EQ(temp.sizes.size(), r.repacked ? 2u : 0u);
        if (r.repacked) {
          test::LimitedAllocator none(0);
          opt.blob_alloc = &none;
          Mat failed;
          EXPECT_EQ(layer->forward(packed, failed, opt), -100);
        }
      }
    }
  }
}

// The fused activation of type 3 is this processor's Clip with the two
// bounds of its parameters.
TEST(ClipLayerTest, IsTheActivationOfType3) {
  Mat params;
  params.create(2, 4u);
  static_cast<float*>(params.data)[0] = -1.f;
  static_cast<float*>(params.data)[1] = 2.f;
  NetOptions opt;
  std::unique_ptr<Layer> layer(new_activation_layer(kActivationClip, params, opt));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->typeindex, LayerType::Clip);
  EXPECT_TRUE(layer->supports_in_place);
  const float values[] = {-5.f, -1.f, 0.5f, 2.f, 7.f, NAN, 1.f};
  const float want[] = {-1.f, -1.f, 0.5f, 2.f, 2.f, -1.f, 1.f};
  Mat blob = test::make_blob(1, 7, 1, 1, 1, values);
  ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
  EXPECT_EQ(test::blob_values(blob), std::vector<float>(want, want + 7));
  layer->destroy_pipeline(opt);
}

// One row of the route table: a bottom of `scalar`-byte scalars at
// `packing` (sizes in scalars, the packed axis included), the pads and mode,
// and the top's packing each class gives ({SSE2, AVX and FMA, AVX-512}).
struct RouteCase {
  const char* name;
  int dims, w, h, d, c;
  int packing;
  size_t scalar;
  int top, bottom, left, right, front, behind;
  int mode;
  float value;
  int channel_values;  // per-channel fill values in the weights; 0 none
  int expected_packing[3];
};

// Sizes in scalars along the packed axis: w (dims 1), h (dims 2), c (else).
const RouteCase kRouteCases[] = {
    // dims 1: the packed axis is w.
    {"1d p4 4+4 to 12", 1, 4, 1, 1, 1, 4, 4, 0, 0, 4, 4, 0, 0, 0, 1.5f, 0, {4, 4, 4}},
    {"1d p4 4+0 to 8", 1, 4, 1, 1, 1, 4, 4, 0, 0, 4, 0, 0, 0, 0, 1.5f, 0, {4, 1, 1}},
    {"1d p4 left 2", 1, 8, 1, 1, 1, 4, 4, 0, 0, 2, 2, 0, 0, 0, 1.5f, 0, {1, 1, 1}},
    {"1d p8 8+0", 1, 16, 1, 1, 1, 8, 4, 0, 0, 8, 0, 0, 0, 0, -3.f, 0, {1, 8, 8}},
    {"1d p16 16+16", 1, 16, 1, 1, 1, 16, 4, 0, 0, 16, 16, 0, 0, 0, -3.f, 0, {1, 1, 16}},
    {"1d p4 top only copies", 1, 12, 1, 1, 1, 4, 4, 3, 0, 0, 0, 0, 0, 0, 0.f, 0, {4, 4, 4}},
    // dims 2: the packed axis is h.
    {"2d p4 rows 4+4", 2, 7, 4, 1, 1, 4, 4, 4, 4, 1, 2, 0, 0, 0, 2.f, 0, {4, 4, 4}},
    {"2d p4 rows 4+0 to 16", 2, 7, 12, 1, 1, 4, 4, 4, 0, 3, 0, 0, 0, 0, 2.f, 0, {4, 1, 1}},
    {"2d p8 rows 8 cols 3", 2, 13, 16, 1, 1, 8, 4, 8, 0, 3, 0, 0, 0, 0, 2.f, 0, {1, 8, 8}},
    {"2d p4 replicate", 2, 7, 4, 1, 1, 4, 4, 4, 4, 1, 1, 0, 0, 1, 0.f, 0, {1, 1, 1}},
    {"2d p4 rows 1", 2, 7, 8, 1, 1, 4, 4, 1, 0, 0, 0, 0, 0, 0, 2.f, 0, {1, 1, 1}},
    // dims 3: the packed axis is c.
    {"3d p4 front 4 channel values", 3, 7, 3, 1, 16, 4, 4, 1, 2, 3, 1, 4, 0, 0, 0.f, 20, {4, 4, 4}},
    {"3d p4 front 2", 3, 7, 3, 1, 16, 4, 4, 1, 0, 0, 1, 2, 0, 0, 0.f, 18, {1, 1, 1}},
    {"3d p4 front 4 replicate", 3, 7, 3, 1, 16, 4, 4, 1, 0, 0, 1, 4, 0, 1, 0.f, 0, {1, 1, 1}},
    {"3d p4 reflect", 3, 7, 3, 1, 12, 4, 4, 2, 1, 1, 2, 0, 0, 2, 0.f, 0, {4, 4, 4}},
    {"3d p4 replicate", 3, 13, 7, 1, 20, 4, 4, 3, 1, 2, 5, 0, 0, 1, 0.f, 0, {4, 4, 4}},
    {"3d p4 to 8 channels", 3, 7, 3, 1, 4, 4, 4, 0, 0, 1, 1, 4, 0, 0, 7.f, 0, {4, 1, 1}},
    {"3d p8 front 8", 3, 1, 1, 1, 8, 8, 4, 0, 0, 0, 0, 8, 0, 0, 7.f, 0, {1, 8, 8}},
    {"3d p8 replicate", 3, 7, 13, 1, 24, 8, 4, 2, 2, 2, 2, 0, 0, 1, 0.f, 0, {1, 8, 8}},
    {"3d p8 reflect behind 8", 3, 7, 3, 1, 24, 8, 4, 0, 0, 1, 0, 0, 8, 2, 0.f, 0, {1, 1, 1}},
    {"3d p16 front 8", 3, 7, 3, 1, 16, 16, 4, 0, 0, 1, 0, 8, 0, 0, 0.f, 0, {1, 1, 1}},
    {"3d p16 front 16 channel values",
     3,
     7,
     3,
     1,
     32,
     16,
     4,
     1,
     1,
     1,
     1,
     16,
     0,
     0,
     0.f,
     48,
     {1, 1, 16}},
    {"3d p16 reflect", 3, 29, 3, 1, 16, 16, 4, 2, 1, 3, 4, 0, 0, 2, 0.f, 0, {1, 1, 16}},
    {"3d p1 channel values", 3, 7, 3, 1, 3, 1, 4, 1, 1, 1, 1, 1, 1, 0, 0.f, 5, {1, 1, 1}},
    // dims 4: depth is padded, channels are the packed axis and keep their count.
    {"4d p4 channel values", 4, 7, 3, 3, 12, 4, 4, 1, 0, 0, 2, 1, 2, 0, 0.f, 12, {4, 4, 4}},
    {"4d p8", 4, 3, 2, 2, 8, 8, 4, 0, 1, 1, 0, 1, 0, 0, 9.f, 0, {1, 8, 8}},
    {"4d p16", 4, 3, 2, 2, 16, 16, 4, 0, 1, 1, 0, 0, 1, 0, 9.f, 16, {1, 1, 16}},
    {"4d p4 replicate", 4, 3, 2, 3, 4, 4, 4, 1, 0, 0, 1, 1, 0, 1, 0.f, 0, {1, 1, 1}},
    {"4d p8 reflect", 4, 3, 2, 3, 8, 8, 4, 1, 0, 0, 1, 1, 0, 2, 0.f, 0, {1, 1, 1}},
    // 8-bit scalars: packing 8 stays packed with the truncated pad value in
    // every lane, per-channel values or not.
    {"int8 3d p8 left 1", 3, 7, 3, 1, 16, 8, 1, 0, 0, 1, 0, 0, 0, 0, -2.f, 16, {8, 8, 8}},
    {"int8 1d p8 left 8", 1, 16, 1, 1, 1, 8, 1, 0, 0, 8, 8, 0, 0, 0, 2.7f, 0, {8, 8, 8}},
    {"int8 1d p8 left 3", 1, 16, 1, 1, 1, 8, 1, 0, 0, 3, 0, 0, 0, 0, 2.7f, 0, {1, 1, 1}},
    {"int8 2d p8 rows 8", 2, 7, 8, 1, 1, 8, 1, 8, 0, 0, 2, 0, 0, 0, -3.5f, 0, {8, 8, 8}},
    {"int8 3d p8 reflect", 3, 7, 3, 1, 8, 8, 1, 1, 2, 2, 1, 0, 0, 2, 0.f, 0, {8, 8, 8}},
    {"int8 3d p8 front 8", 3, 7, 3, 1, 8, 8, 1, 1, 0, 0, 0, 8, 8, 0, 300.f, 0, {8, 8, 8}},
    {"int8 4d p8", 4, 3, 2, 2, 8, 8, 1, 1, 0, 1, 0, 1, 1, 0, -1.7f, 0, {8, 8, 8}},
    {"int8 p1 channel values", 3, 7, 3, 1, 3, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0.f, 4, {1, 1, 1}},
    // 16-bit scalars are never padded as floats.
    {"bf16 3d p4", 3, 7, 3, 1, 8, 4, 2, 1, 1, 1, 1, 0, 0, 0, 1.f, 0, {1, 1, 1}},
    {"bf16 2d p8", 2, 7, 8, 1, 1, 8, 2, 8, 0, 1, 0, 0, 0, 0, 1.f, 0, {1, 1, 1}},
};

int column_of(const std::string& level) {
  return level == "sse2" ? 0 : level == "avx512" ? 2 : 1;
}

// A plain blob whose scalars are distinct (as many low bytes as fit), then
// packed.
Mat route_bottom(const RouteCase& rc) {
  Mat plain;
  switch (rc.dims) {
    case 1:
      plain.create(rc.w, rc.scalar);
      break;
    case 2:
      plain.create(rc.w, rc.h, rc.scalar);
      break;
    case 3:
      plain.create(rc.w, rc.h, rc.c, rc.scalar);
      break;
    default:
      plain.create(rc.w, rc.h, rc.d, rc.c, rc.scalar);
      break;
  }
  const size_t n = static_cast<size_t>(plain.w) * plain.h * plain.d;
  unsigned char* data = static_cast<unsigned char*>(plain.data);
  for (int q = 0; q < plain.c; q++) {
    for (size_t i = 0; i < n; i++) {
      const float value = 0.25f + static_cast<float>(q * 1000 + static_cast<int>(i));
      uint32_t bits;
      std::memcpy(&bits, &value, 4);
      if (rc.scalar == 1)
        bits = static_cast<uint32_t>(q * 37 + i * 3 + 1);
      else if (rc.scalar == 2)
        bits >>= 16;
      std::memcpy(data + (q * plain.cstep + i) * rc.scalar, &bits, rc.scalar);
    }
  }
  if (rc.packing == 1)
    return plain;
  Mat packed;
  repack_mat(plain, packed, rc.packing, NetOptions());
  EXPECT_EQ(packed.packing, rc.packing);
  return packed;
}

std::unique_ptr<Layer> padding_at(const test::LayerLevel& level,
                                  const RouteCase& rc,
                                  bool with_channel_values) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Padding));
  ParamDict pd;
  pd.set_int(0, rc.top);
  pd.set_int(1, rc.bottom);
  pd.set_int(2, rc.left);
  pd.set_int(3, rc.right);
  pd.set_int(4, rc.mode);
  pd.set_float(5, rc.value);
  pd.set_int(6, with_channel_values ? rc.channel_values : 0);
  pd.set_int(7, rc.front);
  pd.set_int(8, rc.behind);
  EXPECT_EQ(layer->load_param(pd), 0);
  if (with_channel_values && rc.channel_values != 0) {
    Padding* padding = static_cast<Padding*>(layer.get());
    padding->channel_values.create(rc.channel_values, 4u);
    for (int i = 0; i < rc.channel_values; i++)
      static_cast<float*>(padding->channel_values.data)[i] = -10.5f - i;
  }
  return layer;
}

// Every class gives the generic class's scalars for the unpacked bottom, bit
// for bit, in the packing the route table names; the 8-bit packed route uses
// the pad value where the generic class would use the per-channel values.
TEST(PaddingLayerTest, EveryRouteGivesTheGenericScalars) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (const RouteCase& rc : kRouteCases) {
    SCOPED_TRACE(rc.name);
    const Mat bottom = route_bottom(rc);
    Mat plain;
    repack_mat(bottom, plain, 1, NetOptions());
    NetOptions opt;
    for (size_t l = 1; l < levels.size(); l++) {
      SCOPED_TRACE(levels[l].name);
      const int packing = rc.expected_packing[column_of(levels[l].name)];
      const bool int8_packed = rc.scalar == 1 && packing == 8;
      Mat want;
      ASSERT_EQ(padding_at(levels[0], rc, !int8_packed)->forward(plain, want, opt), 0);
      std::unique_ptr<Layer> layer = padding_at(levels[l], rc, true);
      EXPECT_TRUE(layer->supports_packing);
      Mat got;
      ASSERT_EQ(layer->forward(bottom, got, opt), 0);
      EXPECT_EQ(got.packing, packing);
      EXPECT_EQ(got.elemsize, rc.scalar * got.packing);
      EXPECT_TRUE(plain_bytes(got) == plain_bytes(want));
    }
  }
}

// The border byte of an 8-bit blob is the pad value's truncated int's low
// byte, saturated to the int range (NaN 0) in every class, packed or not,
// from pad_value or from the per-channel values.
TEST(PaddingLayerTest, EightBitFillSaturatesAlikeOnEveryRoute) {
  struct Fill {
    float value;
    unsigned char byte;
  };
  const Fill kFills[] = {{300.f, 44},   {-1.7f, 0xFF},     {2147483520.f, 0x80},
                         {3e9f, 0xFF},  {INFINITY, 0xFF},  {-2147483648.f, 0x00},
                         {-3e9f, 0x00}, {-INFINITY, 0x00}, {NAN, 0x00}};
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (const Fill& fill : kFills) {
    SCOPED_TRACE(fill.value);
    for (const test::LayerLevel& level : levels) {
      SCOPED_TRACE(level.name);
      const bool generic = level.table == levels[0].table;
      for (const int packing : {1, 8}) {
        if (generic && packing != 1)
          continue;
        for (const bool per_channel : {false, true}) {
          SCOPED_TRACE(per_channel ? "channel values" : "pad_value");
          // Packed 8-bit blobs take pad_value whatever the weights hold.
          const RouteCase rc = {"int8 left 1",
                                3,
                                3,
                                2,
                                1,
                                16,
                                packing,
                                1,
                                0,
                                0,
                                1,
                                0,
                                0,
                                0,
                                0,
                                per_channel ? 5.f : fill.value,
                                per_channel ? 16 : 0,
                                {}};
          if (per_channel && packing == 8)
            continue;
          std::unique_ptr<Layer> layer = padding_at(level, rc, true);
          if (per_channel) {
            Padding* padding = static_cast<Padding*>(layer.get());
            for (int q = 0; q < 16; q++)
              static_cast<float*>(padding->channel_values.data)[q] = fill.value;
          }
          Mat top;
          ASSERT_EQ(layer->forward(route_bottom(rc), top, NetOptions()), 0);
          const PlainBytes bytes = plain_bytes(top);
          ASSERT_EQ(bytes.w, 4);
          for (int q = 0; q < 16; q++) {
            for (int y = 0; y < 2; y++)
              EXPECT_EQ(bytes.bytes[(q * 2 + y) * 4], fill.byte) << "channel " << q;
          }
        }
      }
    }
  }
}

// No pad shares the bottom at every packing; pads that would read or write
// outside the blobs fail cleanly on the packed routes as on the generic one;
// failed allocations give -100 on the packed and the unpacking routes.
TEST(PaddingLayerTest, SharingRefusalsAndFailedAllocations) {
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  struct Refusal {
    RouteCase rc;
    int code;
  };
  const Refusal kRefusals[] = {
      // Reflection as wide as the plane.
      {{"reflect left = w", 3, 7, 3, 1, 16, 4, 4, 0, 0, 7, 0, 0, 0, 2, 0.f, 0, {}}, -1},
      {{"reflect top = h", 3, 7, 3, 1, 16, 4, 4, 3, 0, 0, 0, 0, 0, 2, 0.f, 0, {}}, -1},
      {{"reflect p8 bottom = h", 3, 7, 3, 1, 8, 8, 1, 0, 3, 0, 0, 0, 0, 2, 0.f, 0, {}}, -1},
      // Fewer per-channel values than padded channels.
      {{"channel values short 3d", 3, 7, 3, 1, 16, 4, 4, 0, 0, 1, 0, 4, 0, 0, 0.f, 16, {}}, -1},
      {{"channel values short 4d", 4, 3, 2, 2, 16, 16, 4, 0, 0, 1, 0, 1, 0, 0, 0.f, 15, {}}, -1},
      {{"channel values short p8", 3, 7, 3, 1, 16, 8, 4, 0, 0, 1, 0, 0, 8, 0, 0.f, 23, {}}, -1},
  };
  for (const test::LayerLevel& level : levels) {
    SCOPED_TRACE(level.name);
    for (const Refusal& refusal : kRefusals) {
      SCOPED_TRACE(refusal.rc.name);
      // The generic class reads blobs unpacked.
      Mat bottom = route_bottom(refusal.rc);
      if (level.table == test::layer_levels()[0].table)
        repack_mat(Mat(bottom), bottom, 1, NetOptions());
      LogCapture log;
      Mat top;
      EXPECT_EQ(padding_at(level, refusal.rc, true)->forward(bottom, top, NetOptions()),
                refusal.code);
    }
    for (int packing : {1, 4, 8, 16}) {
      const RouteCase rc = {"none", 3, 7, 3, 1, 16, packing, 4, 0, 0, 0, 0, 0, 0, 1, 0.f, 0, {}};
      const Mat bottom = route_bottom(rc);
      Mat top;
      ASSERT_EQ(padding_at(level, rc, true)->forward(bottom, top, NetOptions()), 0);
      EXPECT_EQ(top.data, bottom.data);
      EXPECT_EQ(top.packing, packing);
    }
    // Packed (p4 stays packed everywhere) and unpacking (p4 front 2) routes,
    // the unpacking one failing at its scratch copy or at its top.
    const RouteCase packed = kRouteCases[0];
    const RouteCase unpacking = {"front 2", 3, 7, 3, 1, 16, 4, 4, 1, 0, 0, 1, 2, 0, 0, 0.f, 0, {}};
    for (const RouteCase& rc : {packed, unpacking}) {
      SCOPED_TRACE(rc.name);
      const Mat bottom = route_bottom(rc);
      for (int allowed : {0, 1}) {
        test::LimitedAllocator blobs(0);
        test::LimitedAllocator scratch(allowed);
        NetOptions opt;
        opt.blob_alloc = &blobs;
        opt.temp_alloc = &scratch;
        Mat top;
        EXPECT_EQ(padding_at(level, rc, true)->forward(bottom, top, opt), -100);
        EXPECT_TRUE(top.empty());
      }
    }
  }
  LogCapture log;
  ParamDict mode;
  mode.set_int(4, 3);
  EXPECT_EQ(Padding().load_param(mode), -1);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
