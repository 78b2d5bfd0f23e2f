// Crop and Flatten against their oracles (oracles/crop_flatten.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the output packing of the x86 Flatten classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/flatten_x86.h"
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

TEST(CropFlattenLayerTest, Crop) {
  run_layer_fixture("crop");
}
// Offsets, trims and list starts from the model at the ends of the int
// range: the region is worked out without overflow and refused.
TEST(CropFlattenLayerTest, CropRegionsAtTheEndsOfTheIntRange) {
  const int kMin = std::numeric_limits<int>::min();
  struct Case {
    const char* name;
    int offset_w;
    int end_trim_w;
    int list_start;  // 0: parameter mode
  };
  const Case kCases[] = {
      {"offset_w", kMin, 0, 0},
      {"end_trim_w", 0, kMin, 0},
      {"a list start", 0, 0, kMin},
  };
  Mat bottom;
  bottom.create(10, 4u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Layer> crop(new_cpu_layer_by_name("Crop"));
    ASSERT_NE(crop, nullptr);
    ParamDict pd;
    if (c.list_start == 0) {
      pd.set_int(0, c.offset_w);
      pd.set_int(3, -233);  // size_w: the whole extent
      pd.set_int(6, c.end_trim_w);
    } else {
      Mat starts;
      Mat ends;
      starts.create(1, 4u);
      ends.create(1, 4u);
      static_cast<int*>(starts.data)[0] = c.list_start;
      static_cast<int*>(ends.data)[0] = -233;  // to the end
      pd.set_array(9, starts);
      pd.set_array(10, ends);
    }
    ASSERT_EQ(crop->load_param(pd), 0);
    Mat top;
    EXPECT_NE(crop->forward(bottom, top, NetOptions()), 0);
  }
}

TEST(CropFlattenLayerTest, Flatten) {
  run_layer_fixture("flatten");
}

// A blob of `scalar`-byte scalars at `packing` whose every scalar holds its
// own index in plain order (as many low bytes as fit).
Mat numbered_blob(int dims, int w, int h, int d, int plain, int packing, size_t scalar) {
  Mat m;
  const int stored = plain / packing;
  const size_t elemsize = scalar * packing;
  if (dims == 1)
    m.create(stored, elemsize, packing, nullptr);
  else if (dims == 2)
    m.create(w, stored, elemsize, packing, nullptr);
  else if (dims == 3)
    m.create(w, h, stored, elemsize, packing, nullptr);
  else
    m.create(w, h, d, stored, elemsize, packing, nullptr);
  const size_t positions = dims == 1 ? 1 : dims == 2 ? w : static_cast<size_t>(w) * h * d;
  const size_t stride = dims == 1 ? 1 : dims == 2 ? w : m.cstep;
  unsigned char* data = static_cast<unsigned char*>(m.data);
  for (int g = 0; g < stored; g++) {
    for (size_t j = 0; j < positions; j++) {
      for (int l = 0; l < packing; l++) {
        const uint32_t index = static_cast<uint32_t>((g * packing + l) * positions + j);
        std::memcpy(data + ((g * stride + j) * packing + l) * scalar, &index, scalar);
      }
    }
  }
  return m;
}

// Each level's Flatten class: the top's packing and shape follow from the
// scalar count, the class's packings and the packing option; its scalars are
// the plain order whatever the packing; 1-D bottoms and dense 2-D packing-1
// bottoms with a packed top share the bottom's storage. The shapes put
// whole blocks of p positions and tails beside them in every stored row or
// channel of a packed bottom.
TEST(CropFlattenLayerTest, FlattenPackingAtEveryLevel) {
  struct Case {
    const char* what;
    int dims, w, h, d, plain, packing;
    size_t scalar;
    bool packing_on;
  };
  const Case kCases[] = {
      {"2-D 3x4 dense, shared", 2, 3, 1, 1, 4, 1, 4, true},
      {"3-D 3x3x1, 9 scalars", 3, 3, 3, 1, 1, 1, 4, true},
      {"3-D 2x1x4 packed 4", 3, 2, 1, 1, 4, 4, 4, true},
      {"3-D 2x2x16 packed 4", 3, 2, 2, 1, 16, 4, 4, true},
      {"2-D 5x16 packed 4", 2, 5, 1, 1, 16, 4, 4, true},
      {"3-D 3x1x24 packed 8", 3, 3, 1, 1, 24, 8, 4, true},
      {"4-D 3x1x2x32 packed 16", 4, 3, 1, 2, 32, 16, 4, true},
      {"4-D 3x2x2x16 packed 4", 4, 3, 2, 2, 16, 4, 4, true},
      {"2-D 9x8 packed 4", 2, 9, 1, 1, 8, 4, 4, true},
      {"3-D 11x2x16 packed 8", 3, 11, 2, 1, 16, 8, 4, true},
      {"3-D 19x1x16 packed 16", 3, 19, 1, 1, 16, 16, 4, true},
      {"4-D 5x2x2x32 packed 16", 4, 5, 2, 2, 32, 16, 4, true},
      {"1-D packed 4, shared", 1, 0, 1, 1, 24, 4, 4, true},
      {"1-D packed 4, packing off", 1, 0, 1, 1, 24, 4, 4, false},
      {"3-D 3x3x4, packing off", 3, 3, 3, 1, 4, 1, 4, false},
      {"2-D 3x4, packing off", 2, 3, 1, 1, 4, 1, 4, false},
      {"3-D 2x2x8 packed 4, packing off", 3, 2, 2, 1, 8, 4, 4, false},
      {"int8 3-D 4x1x8 packed 8", 3, 4, 1, 1, 8, 8, 1, true},
      {"int8 4-D 3x2x2x16 packed 8", 4, 3, 2, 2, 16, 8, 1, true},
      {"int8 3-D 13x1x16 packed 8", 3, 13, 1, 1, 16, 8, 1, true},
      {"int8 2-D 4x4 dense, shared", 2, 4, 1, 1, 4, 1, 1, true},
      {"int8 3-D 3x2x2, 12 scalars", 3, 3, 2, 1, 2, 1, 1, true},
      {"int8 3-D 4x1x8 packed 8, packing off", 3, 4, 1, 1, 8, 8, 1, false},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing == 1)
      continue;
    for (const Case& c : kCases) {
      if (c.packing > level.max_packing && c.scalar == 4)
        continue;
      SCOPED_TRACE(testing::Message() << level.name << ": " << c.what);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Flatten));
      ASSERT_NE(layer, nullptr);
      EXPECT_TRUE(layer->supports_packing);
      const Mat bottom = numbered_blob(c.dims, c.w, c.h, c.d, c.plain, c.packing, c.scalar);
      const int total = (c.dims == 1 ? 1 : c.dims == 2 ? c.w : c.w * c.h * c.d) * c.plain;
      int q = 1;
      if (c.dims == 1) {
        q = c.packing;
      } else if (c.packing_on && c.scalar == 1) {
        q = total % 8 == 0 ? 8 : 1;
      } else if (c.packing_on) {
        for (int choice : {16, 8, 4}) {
          if (choice <= level.max_packing && total % choice == 0) {
            q = choice;
            break;
          }
        }
      }
      NetOptions opt;
      opt.packing_layout = c.packing_on;
      Mat top;
      ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      EXPECT_EQ(top.dims, 1);
      EXPECT_EQ(top.packing, q);
      EXPECT_EQ(top.w, total / q);
      EXPECT_EQ(top.elemsize, c.scalar * q);
      const bool shared = c.dims == 1 || (c.dims == 2 && c.packing == 1 && q > 1);
      EXPECT_EQ(top.data == bottom.data, shared);
      const unsigned char* out = static_cast<const unsigned char*>(top.data);
      for (int i = 0; i < total; i++) {
        uint32_t got = 0;
        std::memcpy(&got, out + i * c.scalar, c.scalar);
        const uint32_t want = c.scalar == 1 ? static_cast<uint32_t>(i) & 0xFF : i;
        ASSERT_EQ(got, want) << "scalar " << i;
      }
    }
  }
}

// Crop_sse2 keeps a packing-4 bottom packed when the cut along the packed
// axis falls on multiples of 4 (a window as large as the bottom is the bottom
// itself) and gives packing 1 otherwise; the scalars are those of the window
// either way.
TEST(CropFlattenLayerTest, CropSse2Packing) {
  constexpr int kAuto = -233;
  struct Case {
    const char* what;
    int dims, w, h, d, plain;
    std::vector<std::pair<int, int>> params;
    int packing;  // of the top
    bool shared;  // the top is the bottom
    int first;    // plain index of the top's first scalar
  };
  const Case kCases[] = {
      {"1-D 32, offset 4 size 16", 1, 0, 1, 1, 32, {{0, 4}, {3, 16}}, 4, false, 4},
      {"1-D 32, offset 3 size 16", 1, 0, 1, 1, 32, {{0, 3}, {3, 16}}, 1, false, 3},
      {"2-D 5x16, rows 4..11", 2, 5, 1, 1, 16, {{1, 4}, {4, 8}, {3, kAuto}}, 4, false, 20},
      {"2-D 5x16, rows 2..9", 2, 5, 1, 1, 16, {{1, 2}, {4, 8}, {3, kAuto}}, 1, false, 10},
      {"2-D 5x16, whole", 2, 5, 1, 1, 16, {{3, kAuto}, {4, kAuto}}, 4, true, 0},
      {"3-D 2x2x32, channels 4..19",
       3,
       2,
       2,
       1,
       32,
       {{2, 4}, {5, 16}, {3, kAuto}, {4, kAuto}},
       4,
       false,
       16},
      {"3-D 2x2x32, channels 2..17",
       3,
       2,
       2,
       1,
       32,
       {{2, 2}, {5, 16}, {3, kAuto}, {4, kAuto}},
       1,
       false,
       8},
      {"3-D 3x2x16, window",
       3,
       3,
       2,
       1,
       16,
       {{0, 1}, {3, 2}, {2, 8}, {5, 8}, {4, kAuto}},
       4,
       false,
       49},
      {"4-D 2x2x3x16, depth 1",
       4,
       2,
       2,
       3,
       16,
       {{13, 1}, {14, 1}, {2, 4}, {5, 4}, {3, kAuto}, {4, kAuto}},
       4,
       false,
       52},
  };
  const test::LayerLevel sse2 = {"sse2", layer_registry_sse2, 4};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Layer> layer(test::new_layer_at(sse2, LayerType::Crop));
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->supports_packing);
    ParamDict pd;
    for (const auto& p : c.params)
      pd.set_int(p.first, p.second);
    ASSERT_EQ(layer->load_param(pd), 0);
    const Mat bottom = numbered_blob(c.dims, c.w, c.h, c.d, c.plain, 4, 4);
    Mat top;
    NetOptions opt;
    ASSERT_EQ(layer->forward(bottom, top, opt), 0);
    EXPECT_EQ(top.packing, c.packing);
    EXPECT_EQ(top.dims, c.dims);
    EXPECT_EQ(top.data == bottom.data, c.shared);
    const std::vector<float> got = test::blob_values(top);
    ASSERT_FALSE(got.empty());
    uint32_t first = 0;
    std::memcpy(&first, got.data(), 4);
    EXPECT_EQ(first, static_cast<uint32_t>(c.first));
  }
}

// Every level's Crop: a bottom packed by P is cropped in its layout (the top
// keeps P) when the level takes P and the window's offset and extent along
// the packed axis are multiples of P; otherwise the top comes unpacked,
// never repacked to a narrower packing. The scalars are the window's.
TEST(CropFlattenLayerTest, CropPackingAtEveryLevel) {
  constexpr int kAuto = -233;
  struct Case {
    const char* what;
    int dims, w, h, d, plain, packing;
    std::vector<std::pair<int, int>> params;
    int in_layout;   // the top's packing where the level takes `packing`
    int first;       // plain index of the top's first scalar
    bool reference;  // a second bottom: 2-D 4x4 scalars at packing 4
  };
  const Case kCases[] = {
      {"3-D 64 channels at 16, channels 16..47",
       3,
       2,
       2,
       1,
       64,
       16,
       {{2, 16}, {5, 32}, {3, kAuto}, {4, kAuto}},
       16,
       64,
       false},
      {"3-D 64 channels at 16, channels 8..23",
       3,
       2,
       2,
       1,
       64,
       16,
       {{2, 8}, {5, 16}, {3, kAuto}, {4, kAuto}},
       1,
       32,
       false},
      {"3-D 64 channels at 16, channels 0..23",
       3,
       2,
       2,
       1,
       64,
       16,
       {{5, 24}, {3, kAuto}, {4, kAuto}},
       1,
       0,
       false},
      {"3-D 32 channels at 8, channels 8..23",
       3,
       2,
       2,
       1,
       32,
       8,
       {{2, 8}, {5, 16}, {3, kAuto}, {4, kAuto}},
       8,
       32,
       false},
      {"3-D 32 channels at 8, channels 4..19",
       3,
       2,
       2,
       1,
       32,
       8,
       {{2, 4}, {5, 16}, {3, kAuto}, {4, kAuto}},
       1,
       16,
       false},
      {"3-D 12 channels at 4, channels 4..11",
       3,
       2,
       2,
       1,
       12,
       4,
       {{2, 4}, {5, 8}, {3, kAuto}, {4, kAuto}},
       4,
       16,
       false},
      {"1-D 64 at 16, 32 from 16", 1, 0, 1, 1, 64, 16, {{0, 16}, {3, 32}}, 16, 16, false},
      {"1-D 64 at 16, 32 from 8", 1, 0, 1, 1, 64, 16, {{0, 8}, {3, 32}}, 1, 8, false},
      {"2-D 10x32 at 8, rows 8..23, columns 3..7",
       2,
       10,
       1,
       1,
       32,
       8,
       {{1, 8}, {4, 16}, {0, 3}, {3, 5}},
       8,
       83,
       false},
      {"4-D 3x2x3x16 at 8, depth 1 only",
       4,
       3,
       2,
       3,
       16,
       8,
       {{13, 1}, {14, 1}, {3, kAuto}, {4, kAuto}, {5, kAuto}},
       8,
       6,
       false},
      {"3-D 8x8x16 at 8 by a 4x4 reference", 3, 8, 8, 1, 16, 8, {{0, 2}, {1, 2}}, 8, 18, true},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << level.name << ": " << c.what);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Crop));
      ASSERT_NE(layer, nullptr);
      ParamDict pd;
      for (const auto& p : c.params)
        pd.set_int(p.first, p.second);
      ASSERT_EQ(layer->load_param(pd), 0);
      const Mat bottom = numbered_blob(c.dims, c.w, c.h, c.d, c.plain, c.packing, 4);
      NetOptions opt;
      Mat top;
      if (c.reference) {
        std::vector<Mat> bottoms = {bottom, numbered_blob(2, 4, 1, 1, 4, 4, 4)};
        std::vector<Mat> tops(1);
        ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
        top = tops[0];
      } else {
        ASSERT_EQ(layer->forward(bottom, top, opt), 0);
      }
      EXPECT_EQ(top.packing, c.packing <= level.max_packing ? c.in_layout : 1);
      EXPECT_EQ(top.dims, c.dims);
      const std::vector<float> got = test::blob_values(top);
      ASSERT_FALSE(got.empty());
      uint32_t first = 0;
      std::memcpy(&first, got.data(), 4);
      EXPECT_EQ(first, static_cast<uint32_t>(c.first));
    }
  }
}

// flatten_mat runs the processor's class: with packing on, a dense 2-D blob
// of 12 scalars comes back shared at packing 4 (the generic rule copies it
// at packing 1).
TEST(CropFlattenLayerTest, FlattenMatUsesTheProcessorsClass) {
  const Mat src = numbered_blob(2, 3, 1, 1, 4, 1, 4);
  NetOptions opt;
  opt.packing_layout = true;
  Mat dst;
  flatten_mat(src, dst, opt);
  EXPECT_EQ(dst.packing, 4);
  EXPECT_EQ(dst.w, 3);
  EXPECT_EQ(dst.data, src.data);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
