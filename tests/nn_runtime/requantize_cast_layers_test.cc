// Requantize and the x86 Cast classes at every instruction-set level this
// processor has. Requantize: the case tables of oracles/requantize.py, the
// rounding each path takes (rounded product and sum or one fused rounding;
// exact halves or the lanes' + 0.5), the top layout of every bottom packing,
// and the checks that refuse bad bottoms. Cast: every class on whole rows
// against numpy (oracles/cast.py), each with the rule of its level and of
// what the processor reports (run again capped at "avx", without F16C, and
// at "avx512-nobf16", for the other branches).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/internal/cpu_info.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/cast.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/support/isa_cap_check.h"

namespace mirava {
namespace vexa {
namespace {

bool is_fused(const test::LayerLevel& level) {
  return std::strcmp(level.name, "fma") == 0 || std::strcmp(level.name, "avx512") == 0;
}
bool is_generic(const test::LayerLevel& level) {
  return std::strcmp(level.name, "generic") == 0;
}

// Fails every allocation.
class RequantizeNoMemory : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

// A Requantize of `level` without activation, with the given arrays (bias
// empty: none).
std::unique_ptr<Layer> new_requantize(const test::LayerLevel& level,
                                      const std::vector<float>& scale_in,
                                      const std::vector<float>& scale_out,
                                      const std::vector<float>& bias) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Requantize));
  EXPECT_NE(layer, nullptr);
  ParamDict pd;
  pd.set_int(0, static_cast<int>(scale_in.size()));
  pd.set_int(1, static_cast<int>(scale_out.size()));
  pd.set_int(2, static_cast<int>(bias.size()));
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights[3];
  const std::vector<float>* arrays[3] = {&scale_in, &scale_out, &bias};
  for (int i = 0; i < 3; i++) {
    if (arrays[i]->empty())
      continue;
    weights[i].create(static_cast<int>(arrays[i]->size()), 4u);
    std::memcpy(weights[i].data, arrays[i]->data(), arrays[i]->size() * 4);
  }
  MatArrayModelBin model_bin(weights);
  EXPECT_EQ(layer->load_model(model_bin), 0);
  return layer;
}

// An unpacked int32 blob of (dims, w, h, c) holding `values` in order.
Mat int32_blob(int dims, int w, int h, int c, const std::vector<int32_t>& values) {
  std::vector<float> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * 4);
  return test::make_blob(dims, w, h, 1, c, bits.data());
}

TEST(RequantizeLayerTest, Fixture) {
  test::run_layer_fixture("requantize");
}

// Each path's rounding, on one value repeated over every lane of a 3-D
// bottom of `packing` channels: value by value the generic, SSE2 and AVX
// classes round x · s_in and + b apart, the FMA and AVX-512 classes once;
// the packed paths add 0.5 and truncate (±0.49999997 gives ±1).
TEST(RequantizeLayerTest, EachPathRoundsItsOwnWay) {
  const float kBelowHalf = 0.49999997f;
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int32_t x;
    float s_in;
    std::vector<float> bias;
    int scalar_separate, scalar_fused, lanes_separate, lanes_fused;
  };
  const Case kCases[] = {
      // 5 · 0.7 rounds to 3.5 (then + −3 = 0.5 → 1); fused: 0.49999994 → 0.
      {"fused_bias", 5, 0.7f, {-3.f}, 1, 0, 1, 0},
      {"no_bias", 5, 0.7f, {}, 4, 4, 4, 4},
      {"below_half", 1, kBelowHalf, {}, 0, 0, 1, 1},
      {"minus_below_half", -1, kBelowHalf, {}, 0, 0, -1, -1},
      {"half", 5, 0.5f, {}, 3, 3, 3, 3},
      {"minus_half", -5, 0.5f, {}, -3, -3, -3, -3},
      {"above_range", 255, 0.5f, {}, 127, 127, 127, 127},
      {"huge", 1, 1e10f, {}, 127, 127, 127, 127},
      {"minus_huge", -1, 1e10f, {}, -127, -127, -127, -127},
      {"minus_300", -300, 1.f, {}, -127, -127, -127, -127},
      {"nan", 1, kNaN, {}, -127, -127, -127, -127},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int packing : {1, 4, 8, 16}) {
      if ((is_generic(level) && packing != 1) ||
          (packing == 16 && std::strcmp(level.name, "avx512") != 0))
        continue;
      for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << level.name << " packing " << packing << " " << c.name);
        std::unique_ptr<Layer> layer = new_requantize(level, {c.s_in}, {1.f}, c.bias);
        Mat bottom = int32_blob(3, 3, 1, packing, std::vector<int32_t>(3 * packing, c.x));
        if (packing != 1) {
          Mat packed;
          repack_mat(bottom, packed, packing, NetOptions());
          ASSERT_EQ(packed.packing, packing);
          bottom = packed;
        }
        Mat top;
        ASSERT_EQ(layer->forward(bottom, top, NetOptions()), 0);
        const int want = packing == 1 ? (is_fused(level) ? c.scalar_fused : c.scalar_separate)
                                      : (is_fused(level) ? c.lanes_fused : c.lanes_separate);
        for (float got : test::blob_values(top))
          ASSERT_EQ(got, want);
      }
    }
  }
}

// The top's layout for each bottom packing (packing option on or off), and
// its values against the generic class's in unpacked order: every line has
// its own input scale, output scale and bias, so a lane that took another
// line's values shows.
TEST(RequantizeLayerTest, TopLayoutOfEachBottomPacking) {
  struct Case {
    int packing;
    int dims;
    int extent;  // packed w, h or c
    bool layout;
    int top_packing;
    int top_extent;
  };
  const Case kCases[] = {
      {4, 1, 3, true, 1, 12},  {4, 1, 4, true, 8, 2},  {4, 2, 4, true, 8, 2},
      {4, 2, 4, false, 1, 16}, {4, 2, 3, true, 1, 12}, {4, 3, 3, true, 1, 12},
      {4, 3, 2, true, 8, 1},   {8, 3, 2, false, 8, 2}, {8, 1, 3, false, 8, 3},
      {8, 2, 3, true, 8, 3},   {16, 3, 2, true, 8, 4}, {16, 2, 1, false, 8, 2},
      {16, 1, 2, true, 8, 4},
  };
  const test::LayerLevel generic = test::layer_levels()[0];
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (is_generic(level))
      continue;
    for (const Case& c : kCases) {
      if (c.packing == 16 && std::strcmp(level.name, "avx512") != 0)
        continue;
      SCOPED_TRACE(testing::Message()
                   << level.name << " packing " << c.packing << " dims " << c.dims << " extent "
                   << c.extent << " layout " << c.layout);
      const int lines = c.extent * c.packing;
      const int w = c.dims == 1 ? lines : 5;
      const int h = c.dims == 1 ? 1 : c.dims == 2 ? lines : 3;
      const int channels = c.dims == 3 ? lines : 1;
      std::vector<int32_t> values(static_cast<size_t>(w) * h * channels);
      for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<int32_t>((i * 37) % 201) - 100;
      std::vector<float> scale_in, scale_out, bias;
      for (int i = 0; i < lines; i++) {
        scale_in.push_back(0.25f + 0.125f * (i % 7));
        scale_out.push_back(1.f + 0.5f * (i % 3));
        bias.push_back(static_cast<float>(i % 5) - 2.f);
      }
      const Mat unpacked = int32_blob(c.dims, w, h, channels, values);
      Mat want;
      ASSERT_EQ(
          new_requantize(generic, scale_in, scale_out, bias)->forward(unpacked, want, NetOptions()),
          0);
      Mat packed;
      repack_mat(unpacked, packed, c.packing, NetOptions());
      ASSERT_EQ(packed.packing, c.packing);
      NetOptions opt;
      opt.packing_layout = c.layout;
      Mat top;
      ASSERT_EQ(new_requantize(level, scale_in, scale_out, bias)->forward(packed, top, opt), 0);
      EXPECT_EQ(top.packing, c.top_packing);
      EXPECT_EQ(top.elemsize, static_cast<size_t>(c.top_packing));
      EXPECT_EQ(c.dims == 1 ? top.w : c.dims == 2 ? top.h : top.c, c.top_extent);
      EXPECT_EQ(test::blob_values(top), test::blob_values(want));
    }
  }
}

// Bottoms no class converts: int8 scalars (read as int32 they would run past
// the blob); and a packing-16 bottom whose top cannot be allocated gives
// -100, not a success that leaves the top as it was.
TEST(RequantizeLayerTest, RefusedBottoms) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer = new_requantize(level, {0.5f}, {1.f}, {});
    Mat int8_bottom;
    int8_bottom.create(7, 3, 4, 1u, nullptr);
    Mat top;
    EXPECT_EQ(layer->forward(int8_bottom, top, NetOptions()), -1);
    EXPECT_TRUE(top.empty());
    if (std::strcmp(level.name, "avx512") != 0)
      continue;
    Mat packed;
    repack_mat(int32_blob(3, 2, 2, 16, std::vector<int32_t>(64, 3)), packed, 16, NetOptions());
    ASSERT_EQ(packed.packing, 16);
    RequantizeNoMemory no_memory;
    NetOptions opt;
    opt.blob_alloc = &no_memory;
    EXPECT_EQ(layer->forward(packed, top, opt), -100);
  }
}

// ---------------------------------------------------------------- Cast

uint32_t cast_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// A 1-D blob of `values` stored as `elemsize`-byte scalars (the fixture
// carries 16- and 8-bit scalars as their values, float32 ones as patterns).
Mat cast_row(const std::vector<float>& values, size_t elemsize) {
  Mat row;
  row.create(static_cast<int>(values.size()), elemsize);
  for (size_t i = 0; i < values.size(); i++) {
    if (elemsize == 4) {
      static_cast<float*>(row.data)[i] = values[i];
    } else if (elemsize == 2) {
      static_cast<uint16_t*>(row.data)[i] = static_cast<uint16_t>(values[i]);
    } else {
      static_cast<int8_t*>(row.data)[i] = static_cast<int8_t>(values[i]);
    }
  }
  return row;
}

uint32_t cast_scalar(const Mat& m, size_t i) {
  if (m.elemsize == 4)
    return cast_bits(static_cast<const float*>(m.data)[i]);
  return static_cast<const uint16_t*>(m.data)[i];
}

// Every class converts whole rows of every pattern (and every boundary of
// the half format) by its rules: the processor's rounding where the class has
// it and the processor reports it, for the whole groups of 4 scalars of a row
// (bfloat16: of 8), and the generic rules for the last ones of the row and
// everywhere else, a NaN kept a NaN. The generic float16 rule's patterns are
// the oracle's, rendered from the values.
TEST(CastLayerTest, ConversionsOfEveryPattern) {
  if (const char* cap_text = std::getenv("MIRAVA_VEXA_ISA_CAP")) {
    std::string level = cap_text;
    const std::string suffix = "-nobf16";
    if (level.size() > suffix.size() &&
        level.compare(level.size() - suffix.size(), suffix.size(), suffix) == 0)
      level.resize(level.size() - suffix.size());
    IsaLevel cap;
    ASSERT_TRUE(parse_isa_level(level, &cap)) << cap_text;
    if (cap > test_support::ProcessorIsaLevel())
      GTEST_SKIP() << "this processor lacks " << cap_text;
  }
  const std::vector<test::FixtureCase> cases = test::fixture_cases("cast_conversions");
  ASSERT_EQ(cases.size(), 4u);
  const test::FixtureCase& halves = cases[0];
  const test::FixtureCase& floats = cases[1];
  const test::FixtureCase& bytes = cases[2];
  const test::FixtureCase& bf16 = cases[3];
  ASSERT_EQ(floats.tops.size(), 4u);
  for (const test::LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    const bool f16c = name == "avx512" || ((name == "avx" || name == "fma") && cpu_has_f16c());
    const bool bf16_rounded = name == "avx512" && cpu_has_avx512_bf16();
    struct Conversion {
      int from, to;
      const test::FixtureCase* c;
      size_t in_size, out_size;
    };
    const Conversion kConversions[] = {{kCastFloat16, kCastFloat32, &halves, 2, 4},
                                       {kCastFloat32, kCastFloat16, &floats, 4, 2},
                                       {kCastFloat32, kCastBFloat16, &floats, 4, 2},
                                       {kCastInt8, kCastFloat32, &bytes, 1, 4},
                                       {kCastBFloat16, kCastFloat32, &bf16, 2, 4}};
    for (const Conversion& v : kConversions) {
      SCOPED_TRACE(testing::Message() << name << " " << v.from << " to " << v.to);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Cast));
      ParamDict pd;
      pd.set_int(0, v.from);
      pd.set_int(1, v.to);
      ASSERT_EQ(layer->load_param(pd), 0);
      const std::vector<float>& in = v.c->bottoms[0];
      Mat top;
      ASSERT_EQ(layer->forward(cast_row(in, v.in_size), top, NetOptions()), 0);
      ASSERT_EQ(top.w, static_cast<int>(in.size()));
      ASSERT_EQ(top.elemsize, v.out_size);
      int reported = 0;
      for (size_t i = 0; i < in.size() && reported < 5; i++) {
        // The processor converts the whole groups of 4 (bfloat16: 8).
        const bool half_lane = f16c && i < in.size() / 4 * 4;
        const bool bf16_lane = bf16_rounded && i < in.size() / 8 * 8;
        uint32_t want;
        if (v.from == kCastFloat32 && v.to == kCastFloat16) {
          want = static_cast<uint32_t>(v.c->tops[half_lane ? 0 : 3][i]);
        } else if (v.to == kCastBFloat16) {
          want = static_cast<uint32_t>(v.c->tops[bf16_lane ? 2 : 1][i]);
        } else if (v.from == kCastFloat16) {
          want = cast_bits(v.c->tops[0][i]);
          // The processor's conversion quietens a signalling NaN.
          if (half_lane && std::isnan(v.c->tops[0][i]))
            want |= 0x00400000u;
        } else {
          want = cast_bits(v.c->tops[0][i]);
        }
        const uint32_t got = cast_scalar(top, i);
        if (got != want) {
          ADD_FAILURE() << "scalar " << i << " of " << in.size() << ": 0x" << std::hex << got
                        << ", expected 0x" << want;
          reported++;
        }
      }
    }
  }
}

// Every class loads the five conversions and equal codes, and refuses every
// other pair (whose output would be handed on unwritten).
TEST(CastLayerTest, PairsWithoutAConversionAreRefused) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int from = 0; from <= 4; from++) {
      for (int to = 0; to <= 4; to++) {
        const bool converted =
            (from == kCastFloat32 && (to == kCastFloat16 || to == kCastBFloat16)) ||
            (to == kCastFloat32 && from >= kCastFloat16);
        std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Cast));
        ParamDict pd;
        pd.set_int(0, from);
        pd.set_int(1, to);
        EXPECT_EQ(layer->load_param(pd), from == to || converted ? 0 : -1)
            << level.name << " " << from << " to " << to;
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
