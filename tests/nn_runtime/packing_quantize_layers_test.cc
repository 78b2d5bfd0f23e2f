// Packing, Quantize and Dequantize at every instruction-set level this
// processor has. Packing: each x86 class against the generic class, byte for
// byte, over one table of pairs, dims and group lengths (bit patterns include
// NaN payloads and int32 values). Quantize and Dequantize: against numpy
// renderings of their conversions (oracles/packing_quantize.py), each bottom
// packing on the path and rounding that packing takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/internal/cpu_info.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/packing.h"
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

// Blocks filled with one byte: zero, so that lanes a padded conversion
// leaves unwritten compare equal, or a marker that shows them unwritten.
class FillingAllocator : public Allocator {
 public:
  explicit FillingAllocator(unsigned char fill = 0) : fill_(fill) {}
  void* allocate(size_t size) override {
    void* block = aligned_heap_allocate(size);
    if (block)
      std::memset(block, fill_, size);
    return block;
  }
  void deallocate(void* pointer) override { aligned_heap_free(pointer); }

 private:
  unsigned char fill_;
};
using ZeroingAllocator = FillingAllocator;

// Bit patterns a conversion must carry unchanged: quiet and signalling NaNs
// with payloads, signed zeros, infinities, int32 extremes.
constexpr uint32_t kSpecialBits[] = {0x7FC00001u, 0xFFA5A5A5u, 0x7F800001u, 0x80000000u,
                                     0x00000000u, 0x7F800000u, 0xFF800000u, 0x7FFFFFFFu,
                                     0x80000001u, 0x00000001u, 0xFFFFFFFFu, 0x12345678u};

// A blob of the given stored shape whose scalars (scalar_bytes each) are
// random bytes salted with the special patterns; channel gaps hold noise too.
Mat patterned_blob(int dims,
                   int w,
                   int h,
                   int d,
                   int c,
                   int packing,
                   size_t scalar_bytes,
                   uint32_t seed) {
  Mat m;
  const size_t elemsize = scalar_bytes * packing;
  if (dims == 1)
    m.create(w, elemsize, packing, nullptr);
  else if (dims == 2)
    m.create(w, h, elemsize, packing, nullptr);
  else if (dims == 3)
    m.create(w, h, c, elemsize, packing, nullptr);
  else
    m.create(w, h, d, c, elemsize, packing, nullptr);
  std::mt19937 rng(seed);
  unsigned char* bytes = static_cast<unsigned char*>(m.data);
  const size_t size = m.cstep * m.c * m.elemsize;
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    if (scalar_bytes == 4 && rng() % 4 == 0)
      v = kSpecialBits[rng() % (sizeof(kSpecialBits) / sizeof(kSpecialBits[0]))];
    std::memcpy(bytes + i, &v, size - i < 4 ? size - i : 4);
  }
  return m;
}

// The bytes a blob holds in its groups (channel gaps left out).
std::vector<unsigned char> used_bytes(const Mat& m) {
  std::vector<unsigned char> out;
  if (m.data == nullptr)
    return out;
  const unsigned char* bytes = static_cast<const unsigned char*>(m.data);
  if (m.dims <= 2) {
    out.assign(bytes, bytes + static_cast<size_t>(m.w) * m.h * m.elemsize);
    return out;
  }
  const size_t per_channel = static_cast<size_t>(m.w) * m.h * m.d * m.elemsize;
  for (int q = 0; q < m.c; q++) {
    const unsigned char* channel = bytes + q * m.cstep * m.elemsize;
    out.insert(out.end(), channel, channel + per_channel);
  }
  return out;
}

std::string shape_of(const Mat& m) {
  return std::to_string(m.dims) + "d " + std::to_string(m.w) + "x" + std::to_string(m.h) + "x" +
         std::to_string(m.d) + "x" + std::to_string(m.c) + " elemsize " +
         std::to_string(m.elemsize) + " packing " + std::to_string(m.packing);
}

std::unique_ptr<Layer> packing_layer(const test::LayerLevel& level, int target, int pad = 0) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Packing));
  ParamDict pd;
  pd.set_int(0, target);
  pd.set_int(1, pad);
  EXPECT_EQ(layer->load_param(pd), 0);
  return layer;
}

// Every level's class gives the generic class's return code, shape and bytes:
// the twelve 32-bit pairs and int8 1<->8 (the classes' own conversions) and
// cases they hand on (16-bit scalars, int8 1->4, padding), at dims 1 to 4,
// for group lengths around the 4-, 8- and 16-wide blocks and group counts the
// target does and does not divide. 1-D conversions are views in the x86
// classes.
TEST(PackingLayerTest, EveryClassGivesTheGenericBytes) {
  struct Pair {
    int from, to;
    size_t scalar;
    int pad;
  };
  std::vector<Pair> pairs;
  for (int from : {1, 4, 8, 16}) {
    for (int to : {1, 4, 8, 16}) {
      if (from != to)
        pairs.push_back({from, to, 4, 0});
    }
  }
  pairs.push_back({1, 8, 1, 0});
  pairs.push_back({8, 1, 1, 0});
  pairs.push_back({1, 4, 1, 0});  // int8 pairs other than 1<->8: generic
  pairs.push_back({4, 1, 2, 0});  // 16-bit scalars: generic
  pairs.push_back({1, 4, 2, 0});
  pairs.push_back({1, 4, 4, 1});  // padded: generic
  pairs.push_back({4, 16, 4, 1});
  const int kPositions[] = {1, 7, 8, 9, 15, 16, 17, 33};
  const std::vector<test::LayerLevel> levels = test::layer_levels();
  uint32_t seed = 1;
  for (const Pair& pair : pairs) {
    const int wide = pair.from > pair.to ? pair.from : pair.to;
    // Scalar counts along the packed axis: two whole wide groups, and (for a
    // wider target) one the target does not divide.
    std::vector<int> counts = {2 * wide};
    if (pair.to > pair.from)
      counts.push_back(pair.to + pair.from);
    for (int dims = 1; dims <= 4; dims++) {
      for (int positions : kPositions) {
        if (dims == 1 && positions != 1)
          continue;
        for (int count : counts) {
          const int stored = count / pair.from;
          // dims 4 spreads a group over d = 2.
          const Mat bottom =
              dims == 1   ? patterned_blob(1, stored, 1, 1, 1, pair.from, pair.scalar, seed)
              : dims == 2 ? patterned_blob(2, positions, stored, 1, 1, pair.from, pair.scalar, seed)
              : dims == 3
                  ? patterned_blob(3, positions, 1, 1, stored, pair.from, pair.scalar, seed)
                  : patterned_blob(4, positions, 1, 2, stored, pair.from, pair.scalar, seed);
          seed++;
          SCOPED_TRACE(testing::Message()
                       << pair.from << "->" << pair.to << " scalar " << pair.scalar << " pad "
                       << pair.pad << ", bottom " << shape_of(bottom));
          ZeroingAllocator zeroing;
          NetOptions opt;
          opt.blob_alloc = &zeroing;
          Mat want;
          const int want_code =
              packing_layer(levels[0], pair.to, pair.pad)->forward(bottom, want, opt);
          for (size_t l = 1; l < levels.size(); l++) {
            SCOPED_TRACE(levels[l].name);
            std::unique_ptr<Layer> layer = packing_layer(levels[l], pair.to, pair.pad);
            EXPECT_TRUE(layer->supports_packing);
            Mat got;
            ASSERT_EQ(layer->forward(bottom, got, opt), want_code);
            ASSERT_EQ(shape_of(got), shape_of(want));
            ASSERT_EQ(used_bytes(got), used_bytes(want));
            const bool own_conversion =
                !pair.pad && (pair.scalar == 4 || (pair.scalar == 1 && pair.from * pair.to == 8));
            if (dims == 1 && own_conversion) {
              EXPECT_EQ(got.data, bottom.data) << "a 1-D conversion is a view";
            }
          }
        }
      }
    }
  }
}

// The regrouping itself, rendered apart from the layer: lane j of output
// group g at position p is lane t mod K of input group t / K at p, for
// t = g·M + j below the scalar count n, and lanes from n on are not written
// (a marker fill stays). Every level's class, dims 2 to 4 with channel gaps,
// 4-, 2- and 1-byte scalars, and pad_last_group with a short last group.
TEST(PackingLayerTest, LanesFollowTheScalarIndex) {
  struct Case {
    int from, to;
    size_t scalar;
    int groups;  // input groups along the packed axis
    int pad;
  };
  const Case kCases[] = {{1, 4, 4, 8, 0},  {4, 1, 4, 2, 0},  {8, 1, 4, 2, 0},  {4, 16, 4, 8, 0},
                         {16, 4, 4, 2, 0}, {1, 8, 4, 16, 0}, {8, 16, 4, 4, 0}, {16, 1, 4, 1, 0},
                         {4, 8, 4, 4, 0},  {4, 1, 2, 3, 0},  {1, 8, 1, 16, 0}, {8, 1, 1, 2, 0},
                         {1, 4, 4, 3, 1},  {1, 16, 4, 21, 1}};
  constexpr unsigned char kMarker = 0xEE;
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Case& k : kCases) {
      for (int dims = 2; dims <= 4; dims++) {
        const Mat bottom = patterned_blob(dims, 3, dims == 2 ? k.groups : 2, 2, k.groups, k.from,
                                          k.scalar, 1000u + k.from * 17 + k.to + dims);
        SCOPED_TRACE(testing::Message()
                     << level.name << " " << k.from << "->" << k.to << " scalar " << k.scalar
                     << " pad " << k.pad << ", bottom " << shape_of(bottom));
        FillingAllocator marked(kMarker);
        NetOptions opt;
        opt.blob_alloc = &marked;
        Mat top;
        ASSERT_EQ(packing_layer(level, k.to, k.pad)->forward(bottom, top, opt), 0);
        const int n = k.groups * k.from;
        const int out_groups = (n + k.to - 1) / k.to;
        ASSERT_EQ(top.dims, dims);
        ASSERT_EQ(top.packing, k.to);
        ASSERT_EQ(top.elemsize, k.scalar * k.to);
        ASSERT_EQ(dims == 2 ? top.h : top.c, out_groups);
        ASSERT_EQ(top.w, bottom.w);
        // Positions per group, and the group strides in bytes.
        const size_t positions =
            static_cast<size_t>(bottom.w) * (dims == 2 ? 1 : bottom.h) * (dims == 4 ? bottom.d : 1);
        auto stride = [&](const Mat& m) {
          return dims == 2 ? m.w * m.elemsize : m.cstep * m.elemsize;
        };
        const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
        const unsigned char* out = static_cast<const unsigned char*>(top.data);
        for (int g = 0; g < out_groups; g++) {
          for (size_t p = 0; p < positions; p++) {
            for (int j = 0; j < k.to; j++) {
              const int t = g * k.to + j;
              const unsigned char* got = out + g * stride(top) + p * top.elemsize + j * k.scalar;
              if (t >= n) {
                for (size_t b = 0; b < k.scalar; b++)
                  ASSERT_EQ(got[b], kMarker) << "lane " << j << " past the last scalar";
                continue;
              }
              const unsigned char* want = in + (t / k.from) * stride(bottom) + p * bottom.elemsize +
                                          (t % k.from) * k.scalar;
              ASSERT_EQ(std::memcmp(got, want, k.scalar), 0)
                  << "group " << g << " position " << p << " lane " << j;
            }
          }
        }
      }
    }
  }
}

// The generic class's shares and copies: packing K to K is the bottom
// itself (one more reference); a 1-D blob to a wider packing is a copy of
// the same bytes in new storage, and with pad_last_group its last element's
// unfilled lanes stay unwritten.
TEST(PackingLayerTest, GenericSharesAndCopies) {
  const test::LayerLevel generic = test::layer_levels()[0];
  const Mat four = patterned_blob(3, 5, 2, 1, 3, 4, 4, 31);
  const int before = *four.refcount;
  Mat same;
  ASSERT_EQ(packing_layer(generic, 4)->forward(four, same, NetOptions()), 0);
  EXPECT_EQ(same.data, four.data);
  EXPECT_EQ(*four.refcount, before + 1);

  const Mat line = patterned_blob(1, 8, 1, 1, 1, 1, 4, 32);
  Mat grouped;
  ASSERT_EQ(packing_layer(generic, 4)->forward(line, grouped, NetOptions()), 0);
  EXPECT_NE(grouped.data, line.data);
  EXPECT_EQ(shape_of(grouped), "1d 2x1x1x1 elemsize 16 packing 4");
  EXPECT_EQ(std::memcmp(grouped.data, line.data, 32), 0);

  FillingAllocator marked(0xEE);
  NetOptions opt;
  opt.blob_alloc = &marked;
  const Mat six = patterned_blob(1, 6, 1, 1, 1, 1, 4, 33);
  Mat padded;
  ASSERT_EQ(packing_layer(generic, 4, 1)->forward(six, padded, opt), 0);
  EXPECT_EQ(shape_of(padded), "1d 2x1x1x1 elemsize 16 packing 4");
  EXPECT_EQ(std::memcmp(padded.data, six.data, 24), 0);
  const unsigned char* tail = static_cast<const unsigned char*>(padded.data) + 24;
  for (int b = 0; b < 8; b++)
    EXPECT_EQ(tail[b], 0xEE) << "byte " << b << " past the six scalars";
}

// 16 -> 1, 4, 8 and back gives every bit back at every level, NaN payloads
// and int32 patterns included; so does 8 -> 1 -> 8 and 4 -> 1 -> 4.
TEST(PackingLayerTest, RoundTripsAreBitExact) {
  struct Trip {
    int from, via;
  };
  const Trip kTrips[] = {{16, 1}, {16, 4}, {16, 8}, {8, 1}, {8, 4}, {4, 1}};
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Trip& trip : kTrips) {
      for (int dims : {2, 3, 4}) {
        SCOPED_TRACE(testing::Message()
                     << level.name << " " << trip.from << "->" << trip.via << " dims " << dims);
        const Mat bottom = patterned_blob(dims, 29, 3, 2, 2, trip.from, 4, 77u + dims);
        const NetOptions opt;
        Mat middle, back;
        ASSERT_EQ(packing_layer(level, trip.via)->forward(bottom, middle, opt), 0);
        ASSERT_EQ(middle.packing, trip.via);
        ASSERT_EQ(packing_layer(level, trip.from)->forward(middle, back, opt), 0);
        ASSERT_EQ(shape_of(back), shape_of(bottom));
        EXPECT_EQ(used_bytes(back), used_bytes(bottom));
      }
    }
  }
}

// The empty and failing cases: packing 0 and dims 0 leave the top alone; a
// top that cannot be allocated gives -100 at every level.
TEST(PackingLayerTest, EmptyInputsAndFailedAllocations) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    const Mat empty;
    Mat top = patterned_blob(1, 3, 1, 1, 1, 1, 4, 5);
    void* const before = top.data;
    EXPECT_EQ(packing_layer(level, 4)->forward(empty, top, NetOptions()), 0);
    EXPECT_EQ(top.data, before);

    test::LimitedAllocator failing(0);
    NetOptions opt;
    opt.blob_alloc = &failing;
    const Mat bottom = patterned_blob(3, 5, 1, 1, 16, 1, 4, 6);
    for (int target : {4, 8, 16}) {
      Mat out;
      EXPECT_EQ(packing_layer(level, target)->forward(bottom, out, opt), -100) << target;
    }
  }
}

// repack_mat runs the processor's class: a 1-D conversion comes back as a
// view of the source (the generic class would copy).
TEST(PackingLayerTest, RepackMatUsesTheProcessorsClass) {
  const Mat src = patterned_blob(1, 16, 1, 1, 1, 1, 4, 9);
  Mat dst;
  repack_mat(src, dst, 4, NetOptions());
  EXPECT_EQ(dst.packing, 4);
  EXPECT_EQ(dst.w, 4);
  EXPECT_EQ(dst.elemsize, 16u);
  EXPECT_EQ(dst.data, src.data);
}

// The generic class of Quantize or Dequantize with `scales` as its only
// weights (scale_count their width).
Layer* new_layer_at_generic(int type, const Mat& scales) {
  Layer* layer = test::new_layer_at({"generic", layer_registry, 1}, type);
  ParamDict pd;
  pd.set_int(0, scales.w);
  EXPECT_EQ(layer->load_param(pd), 0);
  const Mat weights[1] = {scales};
  MatArrayModelBin model_bin(weights);
  EXPECT_EQ(layer->load_model(model_bin), 0);
  return layer;
}

TEST(QuantizeLayerTest, Fixture) {
  test::run_layer_fixture("quantize");
}

// Runs fixture case `c` on `level`'s class with its bottom repacked to
// `packing` (1 keeps it) and the packing option as given; the top in `top`.
int run_packed(const test::LayerLevel& level,
               const test::FixtureCase& c,
               int packing,
               bool packing_layout,
               Mat& top,
               Allocator* allocator = nullptr) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, layer_type_index(c.layer.c_str())));
  EXPECT_EQ(test::load_case(*layer, c), 0);
  const test::Shape& s = c.bottom_shapes[0];
  Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
  if (packing != 1) {
    Mat packed;
    repack_mat(bottom, packed, packing, NetOptions());
    EXPECT_EQ(packed.packing, packing);
    bottom = packed;
  }
  NetOptions opt;
  opt.packing_layout = packing_layout;
  opt.blob_alloc = allocator;
  return layer->forward(bottom, top, opt);
}

// Every bottom packing a level takes, packing option on and off: the top's
// packing, and the rounding of its path. Packed-8 paths (bottoms of packing
// 8 and 16, and packing 4 of 2 or 3 dims into packing 8) add 0.5 and
// truncate, so ±0.49999997 gives ±1; the others round exactly (0).
TEST(QuantizeLayerTest, EachPathRoundsItsOwnWay) {
  const std::vector<test::FixtureCase> cases = test::fixture_cases("quantize_rounding");
  ASSERT_FALSE(cases.empty());
  for (size_t i = 0; i + 1 < cases.size(); i += 2) {
    const test::FixtureCase& exact = cases[i];
    const test::FixtureCase& lanes = cases[i + 1];
    ASSERT_NE(exact.name.find("_exact"), std::string::npos);
    const int dims = exact.bottom_shapes[0].dims;
    const test::Shape& s = exact.bottom_shapes[0];
    const int lines = dims == 1 ? s.w : dims == 2 ? s.h : s.c;
    for (const test::LayerLevel& level : test::layer_levels()) {
      for (int packing : {1, 4, 8, 16}) {
        if (packing > level.max_packing || lines % packing != 0)
          continue;
        for (bool layout : {false, true}) {
          SCOPED_TRACE(testing::Message() << exact.name << " " << level.name << " packing "
                                          << packing << (layout ? " layout on" : " layout off"));
          const bool even_packed4 = (lines / 4) % 2 == 0;
          const int want_packing = packing >= 8 || (packing == 4 && layout && even_packed4) ? 8 : 1;
          const bool rounds_lanes = packing >= 8 || (packing == 4 && dims > 1 && want_packing == 8);
          Mat top;
          ASSERT_EQ(run_packed(level, exact, packing, layout, top), 0);
          EXPECT_EQ(top.packing, want_packing);
          EXPECT_EQ(top.elemsize, static_cast<size_t>(want_packing));
          EXPECT_EQ(test::blob_values(top), (rounds_lanes ? lanes : exact).tops[0]);
        }
      }
    }
  }
}

// Every path writes only the w·h elements of each top channel: the bytes
// up to the next channel's start (cstep) keep what the allocator left.
TEST(QuantizeLayerTest, ChannelGapsStayUnwritten) {
  const std::vector<test::FixtureCase> cases = test::fixture_cases("quantize_rounding");
  ASSERT_FALSE(cases.empty());
  const test::FixtureCase& c = cases[4];  // 3-D, 32 channels of 3x3
  ASSERT_EQ(c.name, "3d32x3x3_exact");
  constexpr unsigned char kMarker = 0xEE;
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int packing : {1, 4, 8, 16}) {
      if (packing > level.max_packing)
        continue;
      for (bool layout : {false, true}) {
        SCOPED_TRACE(testing::Message() << level.name << " packing " << packing
                                        << (layout ? " layout on" : " layout off"));
        FillingAllocator marked(kMarker);
        Mat top;
        ASSERT_EQ(run_packed(level, c, packing, layout, top, &marked), 0);
        const size_t used = static_cast<size_t>(top.w) * top.h * top.elemsize;
        const size_t stride = top.cstep * top.elemsize;
        ASSERT_GT(stride, used);
        for (int q = 0; q < top.c; q++) {
          const unsigned char* channel = static_cast<const unsigned char*>(top.data) + q * stride;
          for (size_t i = used; i < stride; i++)
            ASSERT_EQ(channel[i], kMarker) << "channel " << q << " byte " << i;
        }
      }
    }
  }
}

// A top that cannot be allocated gives -100 on every path; at AVX-512 so
// does a packing-16 bottom whose regrouped copy cannot be allocated (the
// allocator's first block), and one whose top then cannot be.
TEST(QuantizeLayerTest, FailedAllocations) {
  const std::vector<test::FixtureCase> cases = test::fixture_cases("quantize_rounding");
  ASSERT_FALSE(cases.empty());
  const test::FixtureCase& c = cases[4];  // 3-D, 32 channels
  ASSERT_EQ(c.bottom_shapes[0].dims, 3);
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int packing : {1, 4, 8, 16}) {
      if (packing > level.max_packing)
        continue;
      for (int allowed : {0, 1}) {
        if (allowed == 1 && packing != 16)
          continue;
        SCOPED_TRACE(testing::Message()
                     << level.name << " packing " << packing << " allowed " << allowed);
        test::LimitedAllocator failing(allowed);
        Mat top;
        EXPECT_EQ(run_packed(level, c, packing, true, top, &failing), -100);
      }
    }
  }
}

TEST(DequantizeLayerTest, Fixture) {
  test::run_layer_fixture("dequantize");
}

std::vector<uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<uint32_t> bits(values.size());
  if (!values.empty())
    std::memcpy(bits.data(), values.data(), values.size() * 4);
  return bits;
}

// Ulps between two finite floats of the same sign (or zeros).
int64_t ulps_apart(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  const int64_t d = static_cast<int64_t>(ia) - ib;
  return d < 0 ? -d : d;
}

// The rendering a level's Dequantize class must meet for case `c`: the
// unfused one (`c` itself), or for the FMA and AVX-512 classes with a bias
// the fused one of the same name.
const test::FixtureCase* dequantize_want(const test::LayerLevel& level,
                                         const test::FixtureCase& c,
                                         const std::vector<test::FixtureCase>& fused_cases) {
  const bool fused = level.max_packing == 16 || std::string(level.name) == "fma";
  if (!fused || c.params.find("1=0") != std::string::npos)
    return &c;
  for (const test::FixtureCase& f : fused_cases) {
    if (f.name == c.name)
      return &f;
  }
  ADD_FAILURE() << "no fused rendering of " << c.name;
  return nullptr;
}

// The unfused rendering bit for bit; the fused one (float64, rounded once)
// within 1 ulp.
void expect_dequantized(const std::vector<float>& got,
                        const test::FixtureCase& c,
                        const test::FixtureCase& want) {
  if (&want == &c) {
    EXPECT_EQ(float_bits(got), float_bits(c.tops[0]));
    return;
  }
  ASSERT_EQ(got.size(), want.tops[0].size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_LE(ulps_apart(got[i], want.tops[0][i]), 1) << "value " << i;
}

// Runs `check` for every level with packed paths and every small case of
// the "dequantize" table that succeeds, with the rendering that level must
// meet.
void for_each_dequantize_case(
    const std::function<
        void(const test::LayerLevel&, const test::FixtureCase&, const test::FixtureCase&)>& check) {
  const std::vector<test::FixtureCase> unfused = test::fixture_cases("dequantize");
  const std::vector<test::FixtureCase> fused_cases = test::fixture_cases("dequantize_fused");
  ASSERT_FALSE(unfused.empty());
  ASSERT_FALSE(fused_cases.empty());
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing == 1)
      continue;
    for (const test::FixtureCase& c : unfused) {
      if (c.expect != "ok" || c.large)
        continue;
      const test::FixtureCase* want = dequantize_want(level, c, fused_cases);
      ASSERT_NE(want, nullptr);
      check(level, c, *want);
    }
  }
}

// Each class at every bottom packing it takes: SSE2 and AVX give the
// unfused rendering bit for bit (SSE2 turns packing 8 into packing 4); FMA
// and AVX-512 give it bit for bit without a bias, and with one the fused
// rendering (float64, rounded once) within 1 ulp.
TEST(DequantizeLayerTest, EachClassRoundsAsItsArithmetic) {
  for_each_dequantize_case(
      [](const test::LayerLevel& level, const test::FixtureCase& c, const test::FixtureCase& want) {
        const test::Shape& s = c.bottom_shapes[0];
        const int lines = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
        for (int packing : {1, 4, 8, 16}) {
          if (lines % packing != 0 || packing > (level.max_packing == 4 ? 8 : level.max_packing))
            continue;
          SCOPED_TRACE(testing::Message() << c.name << " " << level.name << " packing " << packing);
          Mat top;
          ASSERT_EQ(run_packed(level, c, packing, true, top), 0);
          EXPECT_EQ(top.packing, packing == 8 && level.max_packing == 4 ? 4 : packing);
          EXPECT_EQ(top.elemsize, 4u * top.packing);
          expect_dequantized(test::blob_values(top), c, want);
        }
      });
}

// The fixture bottom of `c` stored in a blob of `packing` (elemsize
// 4 · packing) so that it reads as the case's packing-1 bottom: row or
// channel q's scalars at the start of packed row or channel q (a 2-D row
// w · elemsize bytes apart, a channel cstep · elemsize), a 1-D blob's at its
// start. Unread lanes hold a pattern.
Mat embedded_bottom(const test::FixtureCase& c, int packing) {
  const test::Shape& s = c.bottom_shapes[0];
  const size_t elemsize = 4u * packing;
  Mat m;
  if (s.dims == 1)
    m.create(s.w, elemsize, packing, nullptr);
  else if (s.dims == 2)
    m.create(s.w, s.h, elemsize, packing, nullptr);
  else
    m.create(s.w, s.h, s.c, elemsize, packing, nullptr);
  std::memset(m.data, 0x5A, m.cstep * m.c * m.elemsize);
  const int lines = s.dims == 1 ? 1 : s.dims == 2 ? s.h : s.c;
  const size_t run = s.dims == 1 ? s.w : s.dims == 2 ? s.w : static_cast<size_t>(s.w) * s.h;
  const size_t step = s.dims == 2 ? s.w * elemsize : m.cstep * elemsize;
  for (int q = 0; q < lines; q++) {
    std::memcpy(static_cast<unsigned char*>(m.data) + q * step, c.bottoms[0].data() + q * run,
                run * 4);
  }
  return m;
}

// A bottom packing a class has no branch for (2 everywhere, 16 below
// AVX-512) takes the class's packing-1 path: read as packing 1, into a top
// of packing 1, in the class's own arithmetic (fused with a bias in the FMA
// and AVX-512 classes, which the cancelling case tells from the rounded
// product).
TEST(DequantizeLayerTest, OtherPackingsTakeThePackingOnePath) {
  for_each_dequantize_case(
      [](const test::LayerLevel& level, const test::FixtureCase& c, const test::FixtureCase& want) {
        for (int packing : {2, 16}) {
          if (packing == 16 && level.max_packing == 16)
            continue;
          SCOPED_TRACE(testing::Message() << c.name << " " << level.name << " packing " << packing);
          std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Dequantize));
          ASSERT_EQ(test::load_case(*layer, c), 0);
          Mat top;
          ASSERT_EQ(layer->forward(embedded_bottom(c, packing), top, NetOptions()), 0);
          const test::Shape& s = c.bottom_shapes[0];
          EXPECT_EQ(top.packing, 1);
          EXPECT_EQ(top.elemsize, 4u);
          EXPECT_EQ(top.dims, s.dims);
          EXPECT_EQ(top.w * top.h * top.c, s.w * s.h * s.c);
          expect_dequantized(test::blob_values(top), c, want);
        }
      });
}

// A top that cannot be allocated gives -100; at AVX-512 a packing-16 bottom
// gives -100 when its regrouped bottom (first block), the packing-8 result
// (second) or the regrouped top (third) cannot be allocated, and the top is
// left as it was.
TEST(DequantizeLayerTest, FailedAllocations) {
  const std::vector<test::FixtureCase> cases = test::fixture_cases("dequantize");
  const test::FixtureCase* c64 = nullptr;
  for (const test::FixtureCase& c : cases) {
    if (c.name == "3d64x1x3_sn_bn")
      c64 = &c;
  }
  ASSERT_NE(c64, nullptr);
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int packing : {1, 4, 8, 16}) {
      if (packing > level.max_packing)
        continue;
      for (int allowed = 0; allowed < (packing == 16 ? 3 : 1); allowed++) {
        SCOPED_TRACE(testing::Message()
                     << level.name << " packing " << packing << " allowed " << allowed);
        test::LimitedAllocator failing(allowed);
        Mat top;
        EXPECT_EQ(run_packed(level, *c64, packing, true, top, &failing), -100);
        if (packing == 16) {
          EXPECT_EQ(top.data, nullptr);
        }
      }
    }
  }
}

// Runs once per level in CTest, with MIRAVA_VEXA_ISA_CAP set to it (a level
// this processor lacks is skipped): the one-shot routines take the capped
// level's classes. A blob packed to the level's widest packing comes back
// bit for bit, and quantize_mat and dequantize_mat take it packed and give
// the generic class's values in that level's top packing.
TEST(IsaDispatchTest, PackingQuantizeDequantizeRoutines) {
  if (const char* cap_text = std::getenv("MIRAVA_VEXA_ISA_CAP")) {
    IsaLevel cap;
    ASSERT_TRUE(parse_isa_level(cap_text, &cap)) << cap_text;
    if (cap > test_support::ProcessorIsaLevel())
      GTEST_SKIP() << "this processor lacks " << cap_text;
  }
  const int widest = cpu_has_avx512() ? 16 : cpu_has_avx() ? 8 : 4;
  for (int type : {LayerType::Packing, LayerType::Quantize, LayerType::Dequantize}) {
    std::unique_ptr<Layer> layer(new_cpu_layer(type));
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->supports_packing) << type;
  }
  std::vector<float> values(32 * 7);
  std::mt19937 rng(11);
  for (float& v : values)
    v = std::uniform_real_distribution<float>(-300.f, 300.f)(rng);
  const Mat plain = test::make_blob(3, 7, 1, 1, 32, values.data());
  NetOptions opt;
  opt.packing_layout = true;
  Mat packed, back;
  repack_mat(plain, packed, widest, opt);
  ASSERT_EQ(packed.packing, widest);
  repack_mat(packed, back, 1, opt);
  EXPECT_EQ(float_bits(test::blob_values(back)), float_bits(values));

  Mat scales;
  scales.create(32, 4u);
  for (int q = 0; q < 32; q++)
    static_cast<float*>(scales.data)[q] = 0.25f * (q + 1);
  Mat int8_top, int8_want;
  quantize_mat(packed, int8_top, scales, opt);
  std::unique_ptr<Layer> generic_quantize(new_layer_at_generic(LayerType::Quantize, scales));
  ASSERT_EQ(generic_quantize->forward(plain, int8_want, opt), 0);
  EXPECT_EQ(int8_top.packing, 8);
  EXPECT_EQ(test::blob_values(int8_top), test::blob_values(int8_want));

  std::vector<int32_t> accumulators(values.size());
  for (size_t i = 0; i < values.size(); i++)
    accumulators[i] = static_cast<int32_t>(values[i] * 1000.f);
  std::vector<float> accumulator_bits(values.size());
  std::memcpy(accumulator_bits.data(), accumulators.data(), accumulators.size() * 4);
  const Mat plain_int32 = test::make_blob(3, 7, 1, 1, 32, accumulator_bits.data());
  Mat packed_int32, float_top, float_want;
  repack_mat(plain_int32, packed_int32, widest, opt);
  dequantize_mat(packed_int32, float_top, scales, Mat(), opt);
  std::unique_ptr<Layer> generic_dequantize(new_layer_at_generic(LayerType::Dequantize, scales));
  ASSERT_EQ(generic_dequantize->forward(plain_int32, float_want, opt), 0);
  EXPECT_EQ(float_top.packing, widest);
  EXPECT_EQ(float_bits(test::blob_values(float_top)), float_bits(test::blob_values(float_want)));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
