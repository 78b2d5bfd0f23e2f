// Interp against its oracle (oracles/interp.py) at every instruction-set
// level this processor has, packing off and on (see layer_harness.h), plus
// what the fixture cannot express: the unfused x86 classes bit for bit, the
// coefficient tables, the fused bicubic weight forms and refused blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/interp.h"
#include "nn_runtime/layer/x86/interp_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(InterpLayerTest, Fixture) {
  run_layer_fixture("interp");
}

// Every class against its own roundings (oracles/interp.py, "interp_order"):
// the tables its coefficient builders make, the fused or separate sums, at
// the packing the level packs to; the same values at every packing.
TEST(InterpLayerTest, EveryClassRoundsItsOwnWay) {
  test::run_level_fixture("interp_order");
}

std::unique_ptr<Layer> interp_at(const test::LayerLevel& level, int resize_type, int align) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Interp));
  ParamDict pd;
  pd.set_int(0, resize_type);
  pd.set_int(6, align);
  EXPECT_EQ(layer->load_param(pd), 0);
  return layer;
}

// Resizes `blob` to outw x outh at `level`; the top unpacked.
std::vector<float> resized(const test::LayerLevel& level,
                           int resize_type,
                           int align,
                           const Mat& blob,
                           int outw,
                           int outh) {
  std::unique_ptr<Layer> layer = interp_at(level, resize_type, align);
  std::vector<Mat> bottoms(2);
  bottoms[0] = blob;
  bottoms[1].w = outw;
  bottoms[1].h = outh;
  std::vector<Mat> tops(1);
  EXPECT_EQ(layer->forward(bottoms, tops, NetOptions()), 0);
  return test::blob_values(tops[0]);
}

// The unfused x86 classes round as the generic class: every lane of every
// packing, bit for bit, along both axes and along w alone.
TEST(InterpLayerTest, UnfusedClassesMatchGenericBitForBit) {
  struct Shape {
    int dims, w, h, c, outw, outh;
  };
  const Shape kShapes[] = {
      {3, 7, 5, 24, 13, 11}, {3, 13, 29, 16, 6, 7}, {2, 9, 32, 1, 20, 1}, {3, 3, 2, 8, 7, 5}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  for (const Shape& s : kShapes) {
    std::vector<float> values(static_cast<size_t>(s.w) * s.h * s.c);
    for (float& v : values)
      v = uniform(rng);
    const Mat plain = test::make_blob(s.dims, s.w, s.h, 1, s.c, values.data());
    for (int type = 1; type <= 3; type++) {
      for (int align = 0; align <= 1; align++) {
        const std::vector<float> want =
            resized(test::layer_levels()[0], type, align, plain, s.outw, s.outh);
        for (const test::LayerLevel& level : test::layer_levels()) {
          const bool fused =
              std::string(level.name) == "fma" || std::string(level.name) == "avx512";
          if (fused && type != 1)
            continue;
          for (int packing = 1; packing <= level.max_packing; packing *= 2) {
            const int packed_axis = s.dims == 2 ? s.h : s.c;
            if (packing == 2 || packed_axis % packing != 0)
              continue;
            Mat blob = plain;
            if (packing != 1)
              repack_mat(plain, blob, packing, NetOptions());
            const std::vector<float> got = resized(level, type, align, blob, s.outw, s.outh);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << level.name << " packing " << packing << " type " << type << " align " << align
                << " " << s.w << "x" << s.h << "x" << s.c;
          }
        }
      }
    }
  }
}

// Tables on worked positions: the half-pixel mapping, the border folds, one
// output position with align_corner, and halving (f = 0.5).
TEST(InterpLayerTest, CoefficientTables) {
  int index[16];
  float w[64];
  interp_linear_coeffs(4, 8, index, w, 0);
  const int kLinearIndex[] = {0, 0, 2, 2};
  const float kLinear[] = {1.f, 0.f, 0.75f, 0.25f, 0.25f, 0.75f, 0.f, 1.f};
  const int kPositions[] = {0, 1, 6, 7};
  for (int i = 0; i < 4; i++) {
    const int d = kPositions[i];
    EXPECT_EQ(index[d], kLinearIndex[i]) << d;
    EXPECT_EQ(w[2 * d], kLinear[2 * i]) << d;
    EXPECT_EQ(w[2 * d + 1], kLinear[2 * i + 1]) << d;
  }
  // Bicubic 4 -> 8, position 0: f = -0.25 lies before the row; all weight
  // folds onto samples 0 and 1.
  interp_cubic_coeffs(4, 8, index, w, 0);
  EXPECT_EQ(index[0], 1);
  EXPECT_FLOAT_EQ(w[0] + w[1], 1.f);
  EXPECT_EQ(w[2], 0.f);
  EXPECT_EQ(w[3], 0.f);
  // align_corner with one output position: the first sample.
  interp_linear_coeffs(5, 1, index, w, 1);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(w[0], 1.f);
  EXPECT_EQ(w[1], 0.f);
  interp_cubic_coeffs(5, 1, index, w, 1);
  EXPECT_EQ(index[0], 1);
  EXPECT_EQ(w[0], 1.f);
  EXPECT_EQ(w[1], 0.f);
  EXPECT_EQ(w[2], 0.f);
  EXPECT_EQ(w[3], 0.f);
  // Halving: f = 0.5 at every position, weights before folding at an
  // interior one.
  interp_cubic_coeffs(32, 16, index, w, 0);
  EXPECT_EQ(index[5], 10);
  const float kHalf[] = {-0.09375f, 0.59375f, 0.59375f, -0.09375f};
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(w[4 * 5 + k], kHalf[k]) << k;
}

// The fused bicubic weights: whole groups of 16 output positions in the
// vector form at AVX-512, the rest (and all of FMA's) in the scalar form.
// Both give the same weights at f = 0.5; at f = float(0.1) only w3 differs.
TEST(InterpLayerTest, FusedBicubicWeightForms) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  int index[32];
  float w[128];
  // align_corner, 3 -> 21: scale 0.1, position 1 has f = float(0.1); fewer
  // than 4 samples, so the weights are stored unfolded.
  const float kVectorW3 = -0.00674996525f;
  const float kScalarW3 = -0.0067499876f;
  fma::interp_cubic_coeffs_fma(3, 21, index, w, 1);
  EXPECT_FLOAT_EQ(w[4], -0.0607500896f);
  EXPECT_FLOAT_EQ(w[5], 0.97874999f);
  EXPECT_FLOAT_EQ(w[6], 0.0887500644f);
  EXPECT_FLOAT_EQ(w[7], kScalarW3);
  if (!test::runs_level(IsaLevel::kAvx512))
    return;
  avx512::interp_cubic_coeffs_avx512(3, 21, index, w, 1);
  EXPECT_EQ(w[7], kVectorW3);
  // 2 -> 11: position 1 has f = 0.1 too, but no group of 16: scalar form.
  avx512::interp_cubic_coeffs_avx512(2, 11, index, w, 1);
  EXPECT_EQ(w[7], kScalarW3);
  // Halving with 20 positions: 0 to 15 vector form, 16 to 19 scalar; both
  // give the exact weights of f = 0.5.
  avx512::interp_cubic_coeffs_avx512(40, 20, index, w, 0);
  const float kHalf[] = {-0.09375f, 0.59375f, 0.59375f, -0.09375f};
  for (int d : {5, 17})
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(w[4 * d + k], kHalf[k]) << d << " " << k;
}

// Blobs that are not float are refused, not read with the wrong element
// size; the generic class refuses packed blobs it was not made for.
// Nearest with the target size from the second bottom and a tiny width
// scale: the step is 1 / scale, so x · step passes the int range after the
// first column. Every column after it is the last one, at every level.
TEST(InterpLayerTest, NearestStepsPastTheIntRangeTakeTheLastColumn) {
  Mat bottom;
  bottom.create(8, 2, 1, 4u);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 8; x++)
      static_cast<float*>(bottom.data)[y * 8 + x] = static_cast<float>(10 * y + x);
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Interp));
    ParamDict pd;
    pd.set_int(0, 1);        // nearest
    pd.set_float(2, 1e-9f);  // width scale
    pd.set_int(5, 1);        // target size from the second bottom
    ASSERT_EQ(layer->load_param(pd), 0);
    std::vector<Mat> bottoms(2);
    bottoms[0] = bottom;
    bottoms[1].w = 9;
    bottoms[1].h = 2;
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, NetOptions()), 0);
    Mat top;
    ASSERT_EQ(repack_mat(tops[0], top, 1, NetOptions()), 0);
    ASSERT_EQ(top.w, 9);
    for (int y = 0; y < 2; y++) {
      const float* row = static_cast<const float*>(top.data) + y * top.w;
      EXPECT_EQ(row[0], 10 * y);
      for (int x = 1; x < 9; x++)
        EXPECT_EQ(row[x], 10 * y + 7) << x;
    }
  }
}

// A float blob of a packing no level has a vector for (2) is resized as the
// same blob unpacked, in every x86 class.
TEST(InterpLayerTest, OtherPackingsAreResizedUnpacked) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  std::vector<float> values(7 * 5 * 6);
  for (float& v : values)
    v = uniform(rng);
  const Mat plain = test::make_blob(3, 7, 5, 1, 6, values.data());
  Mat pairs;
  ASSERT_EQ(repack_mat(plain, pairs, 2, NetOptions()), 0);
  ASSERT_EQ(pairs.packing, 2);
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  for (size_t i = 1; i < levels.size(); i++) {
    for (int type = 1; type <= 3; type++) {
      const std::vector<float> want = resized(levels[i], type, 0, plain, 11, 9);
      const std::vector<float> got = resized(levels[i], type, 0, pairs, 11, 9);
      ASSERT_EQ(got.size(), want.size()) << levels[i].name << " type " << type;
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
          << levels[i].name << " type " << type;
    }
  }
}

TEST(InterpLayerTest, RefusesOtherElementSizes) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    std::unique_ptr<Layer> layer = interp_at(level, 2, 0);
    std::vector<Mat> bottoms(2);
    bottoms[0].create(5, 5, 2, 8u, 8, nullptr);  // int8 packed by 8
    bottoms[1].w = 9;
    bottoms[1].h = 9;
    std::vector<Mat> tops(1);
    EXPECT_EQ(layer->forward(bottoms, tops, NetOptions()), -1) << level.name;
    bottoms[0].create(5, 5, 2, 2u, 1, nullptr);  // 16-bit scalars
    EXPECT_EQ(layer->forward(bottoms, tops, NetOptions()), -1) << level.name;
  }
  std::unique_ptr<Layer> generic = interp_at(test::layer_levels()[0], 2, 0);
  std::vector<Mat> bottoms(2);
  bottoms[0].create(5, 5, 2, 16u, 4, nullptr);
  bottoms[1].w = 9;
  bottoms[1].h = 9;
  std::vector<Mat> tops(1);
  EXPECT_EQ(generic->forward(bottoms, tops, NetOptions()), -1);
}

// Allocations of the runtime's heap: the first `g_interp_allowed` succeed.
int g_interp_allowed = 0;
void* interp_failing_malloc(size_t size) {
  if (g_interp_allowed-- <= 0)
    return nullptr;
  return std::malloc(size);
}

// Every allocation of a call (top, tables, row buffers) failing in turn at
// every level: -100, never a write through a null block; enough of them
// and the call succeeds.
TEST(InterpLayerTest, AllocationFailuresReturnMinus100) {
  std::vector<float> values(5 * 6 * 16, 0.5f);
  const Mat plain = test::make_blob(3, 5, 6, 1, 16, values.data());
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int type = 2; type <= 3; type++) {
      std::unique_ptr<Layer> layer = interp_at(level, type, 0);
      bool failed_late = false;
      for (int allowed = 0; allowed < 64; allowed++) {
        std::vector<Mat> bottoms(2);
        bottoms[0] = plain;
        bottoms[1].w = 9;
        bottoms[1].h = 11;
        std::vector<Mat> tops(1);
        g_interp_allowed = allowed;
        ASSERT_EQ(set_malloc_free_hook(&interp_failing_malloc, &std::free), 0);
        const int code = layer->forward(bottoms, tops, NetOptions());
        const bool exhausted = g_interp_allowed < 0;
        set_malloc_free_hook(&std::malloc, &std::free);
        if (!exhausted) {
          EXPECT_EQ(code, 0) << level.name;
          break;
        }
        EXPECT_EQ(code, -100) << level.name << " type " << type << " after " << allowed;
        failed_late = failed_late || allowed > 0;
      }
      EXPECT_TRUE(failed_late) << level.name;
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
