// The element-wise and per-channel layers against their oracles
// (oracles/elementwise.py), at every instruction-set level this processor
// has, packing off and on (see layer_harness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(ElementwiseLayerTest, AbsVal) {
  run_layer_fixture("abs_val");
}
TEST(ElementwiseLayerTest, BNLL) {
  run_layer_fixture("bnll");
}
TEST(ElementwiseLayerTest, ELU) {
  run_layer_fixture("elu");
}
TEST(ElementwiseLayerTest, Exp) {
  run_layer_fixture("exp");
}
TEST(ElementwiseLayerTest, Log) {
  run_layer_fixture("log");
}
TEST(ElementwiseLayerTest, Power) {
  run_layer_fixture("power");
}
TEST(ElementwiseLayerTest, BatchNorm) {
  run_layer_fixture("batch_norm");
}

// A negative count (BatchNorm's `channels`, Bias's and PReLU's counts,
// Scale's size other than -233) is not a parameter error: load_param takes
// it, and load_model fails (-100) because vectors of that length do not load,
// with weights enough for any count in the file.
TEST(ElementwiseLayerTest, NegativeCountsFailTheWeightLoad) {
  const std::vector<float> file(64, 1.f);
  const int kTypes[] = {LayerType::BatchNorm, LayerType::Bias, LayerType::PReLU, LayerType::Scale};
  for (const int type : kTypes) {
    for (const test::LayerLevel& level : test::layer_levels()) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", " << level.name);
      std::unique_ptr<Layer> layer(test::new_layer_at(level, type));
      ASSERT_NE(layer, nullptr);
      ParamDict pd;
      pd.set_int(0, -3);
      EXPECT_EQ(layer->load_param(pd), 0);
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(file.data());
      MemoryByteReader reader(cursor, file.size() * sizeof(float));
      ReaderModelBin mb(reader);
      EXPECT_EQ(layer->load_model(mb), -100);
    }
  }
}
TEST(ElementwiseLayerTest, Bias) {
  run_layer_fixture("bias");
}
TEST(ElementwiseLayerTest, PReLU) {
  run_layer_fixture("prelu");
}
TEST(ElementwiseLayerTest, Eltwise) {
  run_layer_fixture("eltwise");
}
// The maximum is one operation in every class: the generic class's
// std::max, whose first operand wins a tie (−0 against +0) or a NaN, in the
// vector blocks and in the single values after them (19 values).
TEST(ElementwiseLayerTest, EltwiseMaximumIsTheGenericOneInEveryClass) {
  const int n = 19;
  Mat left;
  Mat right;
  left.create(n, 4u);
  right.create(n, 4u);
  float* x = static_cast<float*>(left.data);
  float* y = static_cast<float*>(right.data);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < n; i++) {
    x[i] = i % 3 == 0 ? -0.f : i % 3 == 1 ? nan : 1.f;
    y[i] = i % 3 == 0 ? 0.f : i % 3 == 1 ? 1.f : nan;
  }
  ParamDict pd;
  pd.set_int(0, 2);  // maximum
  std::unique_ptr<Layer> cpu(new_cpu_layer_by_name("Eltwise"));
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(cpu->load_param(pd), 0);
  std::vector<Mat> bottoms = {left, right};
  std::vector<Mat> tops(1);
  ASSERT_EQ(cpu->forward(bottoms, tops, NetOptions()), 0);
  const float* out = static_cast<const float*>(tops[0].data);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    const float want = std::max(x[i], y[i]);
    EXPECT_EQ(std::memcmp(&out[i], &want, 4), 0) << out[i] << " against " << want;
  }
}
TEST(ElementwiseLayerTest, Dropout) {
  run_layer_fixture("dropout");
}
TEST(ElementwiseLayerTest, ReLU) {
  run_layer_fixture("relu");
}
TEST(ElementwiseLayerTest, Sigmoid) {
  run_layer_fixture("sigmoid");
}
TEST(ElementwiseLayerTest, Scale) {
  run_layer_fixture("scale");
}
TEST(ElementwiseLayerTest, Threshold) {
  run_layer_fixture("threshold");
}

// BNLL and ELU at the ends of their ranges, in a channel of 7 values (one
// 4-lane block, then 3 single values at every x86 level): x in the block
// and among the single values must give the same exact result in every
// class. logf(expf(−100) + 1) is 0: the sum rounds to 1.
TEST(ElementwiseLayerTest, BNLLAndELUEdgesInEveryClass) {
  struct Case {
    int type;
    float x;
    float want;  // exactly, the sign of a zero included
  };
  const Case kCases[] = {
      {LayerType::BNLL, -100.f, 0.f},  {LayerType::BNLL, -20.f, 0.f},
      {LayerType::BNLL, 100.f, 100.f}, {LayerType::ELU, -100.f, -0.1f},
      {LayerType::ELU, 0.f, 0.f},      {LayerType::ELU, 3.f, 3.f},
  };
  NetOptions opt;
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << level.name << " " << layer_registry[c.type].name << " x " << c.x);
      Layer* layer = test::new_layer_at(level, c.type);
      ASSERT_NE(layer, nullptr);
      ASSERT_EQ(layer->load_param(ParamDict()), 0);
      float values[7] = {c.x, 0.5f, -0.5f, 1.f, c.x, 2.f, -2.f};
      Mat blob = test::make_blob(1, 7, 1, 1, 1, values);
      ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
      const float* out = static_cast<const float*>(blob.data);
      for (int i : {0, 4}) {
        EXPECT_EQ(out[i], c.want) << "value " << i;
        EXPECT_EQ(std::signbit(out[i]), std::signbit(c.want)) << "value " << i;
      }
      delete layer;
    }
  }
}

// The vector blocks of the x86 BNLL and ELU classes against their float32
// steps rendered exactly (oracles/lrn_power.py, "exp_log_steps"), bit for
// bit: unfused in SSE2 and AVX, fused in FMA and AVX-512 (the + 1 of BNLL
// and the − 1 and the alpha of ELU each on a multiply-add). Every channel
// holds whole blocks, so no value takes the scalar rule.
TEST(ElementwiseLayerTest, BNLLAndELUBlocksFollowTheirSteps) {
  int ran = 0;
  for (const test::LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name == "generic")
      continue;
    const std::string form = name == "sse2" || name == "avx" ? "unfused_" : "fused_";
    for (const test::FixtureCase& c : test::fixture_cases("exp_log_steps")) {
      if (c.name.compare(0, form.size(), form) != 0)
        continue;
      SCOPED_TRACE(name + " " + c.name);
      std::unique_ptr<Layer> layer(
          test::new_layer_at(level, c.layer == "BNLL" ? LayerType::BNLL : LayerType::ELU));
      ASSERT_NE(layer, nullptr);
      ASSERT_EQ(test::load_case(*layer, c), 0);
      test::expect_in_place_bits(*layer, c);
      ran++;
    }
  }
  if (ran == 0)
    GTEST_SKIP() << "no x86 level on this processor";
}

// The activation layers of types 1 (ReLU), 2 (leaky ReLU) and 4 (sigmoid)
// are the ReLU and Sigmoid layers, loaded with the type's parameters.
TEST(ElementwiseLayerTest, ActivationLayersAreReLUAndSigmoid) {
  const float slope = 0.25f;
  Mat params(1, const_cast<float*>(&slope), 4u);
  struct Case {
    int type;
    int layer_type;
    float in;
    float out;
  };
  const Case kCases[] = {{kActivationReLU, LayerType::ReLU, -2.f, 0.f},
                         {kActivationLeakyReLU, LayerType::ReLU, -2.f, -0.5f},
                         {kActivationSigmoid, LayerType::Sigmoid, 0.f, 0.5f}};
  NetOptions opt;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    Layer* layer = new_activation_layer(c.type, params, opt);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->typeindex, c.layer_type);
    float value = c.in;
    Mat blob(1, &value, 4u);
    ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
    EXPECT_EQ(value, c.out);
    layer->destroy_pipeline(opt);
    delete layer;
  }
}

// A slope that is not a number is the plain rule: negative values become 0
// (floats in vector blocks and one by one, and int8 bytes), at every level.
TEST(ElementwiseLayerTest, ReLUNanSlopeIsThePlainRule) {
  std::vector<float> values(31);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = (i % 2 ? -1.f : 1.f) * static_cast<float>(i + 1);
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::ReLU));
    ASSERT_NE(layer, nullptr);
    ParamDict pd;
    pd.set_float(0, std::nanf(""));
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat blob = test::make_blob(1, static_cast<int>(values.size()), 1, 1, 1, values.data());
    ASSERT_EQ(layer->forward_in_place(blob, NetOptions()), 0);
    const std::vector<float> got = test::blob_values(blob);
    for (size_t i = 0; i < values.size(); i++)
      EXPECT_EQ(got[i], std::max(values[i], 0.f)) << "value " << i;
    if (level.max_packing == 1)
      continue;  // int8 blobs reach the x86 classes only
    Mat bytes;
    bytes.create(3, 1, 1, 8u, 8, nullptr);
    int8_t* b = static_cast<int8_t*>(bytes.data);
    for (int i = 0; i < 24; i++)
      b[i] = static_cast<int8_t>(i % 2 ? -i : i);
    ASSERT_EQ(layer->forward_in_place(bytes, NetOptions()), 0);
    for (int i = 0; i < 24; i++)
      EXPECT_EQ(b[i], i % 2 ? 0 : i) << "byte " << i;
  }
}

// ReLU out of place gives what it gives in place, bit for bit, and leaves
// its bottom alone: runs longer than the pieces it copies at a time and with
// every tail width, plain and leaky, with values that the vector and the
// single rule treat apart (-0, NaN), at every level and packing; int8 too.
TEST(ElementwiseLayerTest, ReLUOutOfPlaceMatchesInPlace) {
  struct Case {
    int dims;
    int w, h, d, c;
    int packing;      // 0: the level's widest
    size_t elemsize;  // per scalar: 4 float, 1 int8
  };
  const Case kCases[] = {
      {1, 4096 * 2 + 16 + 8 + 4 + 3, 1, 1, 1, 1, 4},  // pieces, then every tail width
      {2, 4099, 3, 1, 1, 1, 4},
      {3, 7, 5, 1, 3, 1, 4},
      {3, 33, 41, 1, 2, 0, 4},
      {4, 6, 5, 2, 3, 0, 4},
      {3, 7, 5, 1, 2, 8, 1},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (const Case& c : kCases) {
      const int packing = c.packing ? c.packing : level.max_packing;
      if (packing > level.max_packing && c.elemsize == 4)
        continue;
      if (c.elemsize == 1 && level.max_packing == 1)
        continue;
      for (float slope : {0.f, 0.25f}) {
        SCOPED_TRACE(testing::Message()
                     << level.name << " dims " << c.dims << " w " << c.w << " packing " << packing
                     << " elemsize " << c.elemsize << " slope " << slope);
        Layer* layer = test::new_layer_at(level, LayerType::ReLU);
        ASSERT_NE(layer, nullptr);
        ParamDict pd;
        pd.set_float(0, slope);
        ASSERT_EQ(layer->load_param(pd), 0);
        const size_t elemsize = c.elemsize * static_cast<size_t>(packing);
        Mat bottom;
        if (c.dims == 1)
          bottom.create(c.w, elemsize, packing, nullptr);
        else if (c.dims == 2)
          bottom.create(c.w, c.h, elemsize, packing, nullptr);
        else if (c.dims == 3)
          bottom.create(c.w, c.h, c.c, elemsize, packing, nullptr);
        else
          bottom.create(c.w, c.h, c.d, c.c, elemsize, packing, nullptr);
        ASSERT_FALSE(bottom.empty());
        const size_t bytes = bottom.total() * bottom.elemsize;
        unsigned char* raw = static_cast<unsigned char*>(bottom.data);
        if (c.elemsize == 1) {
          for (size_t i = 0; i < bytes; i++)
            raw[i] = static_cast<unsigned char>(i * 37 + 5);
        } else {
          float* x = static_cast<float*>(bottom.data);
          for (size_t i = 0; i < bytes / 4; i++) {
            const int k = static_cast<int>(i % 11);
            x[i] = k == 0   ? -0.f
                   : k == 1 ? std::numeric_limits<float>::quiet_NaN()
                   : k < 6  ? -1.5f * static_cast<float>(i % 97)
                            : 0.75f * static_cast<float>(i % 89);
          }
        }
        const std::vector<unsigned char> before(raw, raw + bytes);
        Mat in_place = bottom.clone();
        NetOptions opt;
        ASSERT_EQ(layer->forward_in_place(in_place, opt), 0);
        Mat top;
        ASSERT_EQ(layer->forward(bottom, top, opt), 0);
        ASSERT_NE(top.data, bottom.data);
        ASSERT_EQ(top.cstep, in_place.cstep);
        ASSERT_EQ(top.packing, packing);
        EXPECT_EQ(std::vector<unsigned char>(raw, raw + bytes), before);
        const size_t run = static_cast<size_t>(c.w) * c.h * c.d * elemsize;
        for (int q = 0; q < bottom.c; q++) {
          const size_t offset = q * top.cstep * top.elemsize;
          ASSERT_EQ(std::memcmp(static_cast<const unsigned char*>(top.data) + offset,
                                static_cast<const unsigned char*>(in_place.data) + offset, run),
                    0)
              << "channel " << q;
        }
        delete layer;
      }
    }
  }
}

// The x86 ReLU classes on int8 blobs: with the plain rule every negative
// byte of every channel becomes 0 (packing 8 and 1, 4-D too); a leaky slope
// has no int8 form and leaves the blob unchanged.
TEST(ElementwiseLayerTest, ReLUInt8) {
  struct Case {
    int packing;
    int d;
    float slope;
  };
  const Case kCases[] = {{8, 1, 0.f}, {1, 1, 0.f}, {8, 3, 0.f}, {1, 3, 0.f}, {8, 1, 0.5f}};
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing == 1)
      continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << level.name << " packing " << c.packing << " d " << c.d
                                      << " slope " << c.slope);
      Layer* layer = test::new_layer_at(level, LayerType::ReLU);
      ASSERT_NE(layer, nullptr);
      ParamDict pd;
      pd.set_float(0, c.slope);
      ASSERT_EQ(layer->load_param(pd), 0);
      Mat blob;
      blob.create(7, 5, c.d, 3, static_cast<size_t>(c.packing), c.packing, nullptr);
      const size_t run = static_cast<size_t>(7) * 5 * c.d * c.packing;
      std::vector<int8_t> before;
      for (int q = 0; q < 3; q++) {
        int8_t* x = static_cast<int8_t*>(blob.data) + q * blob.cstep * blob.elemsize;
        for (size_t i = 0; i < run; i++) {
          x[i] = static_cast<int8_t>((i * 37 + q * 11) % 256 - 128);
          before.push_back(x[i]);
        }
      }
      NetOptions opt;
      ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
      size_t k = 0;
      for (int q = 0; q < 3; q++) {
        const int8_t* x = static_cast<const int8_t*>(blob.data) + q * blob.cstep * blob.elemsize;
        for (size_t i = 0; i < run; i++, k++) {
          const int8_t want = c.slope == 0.f && before[k] < 0 ? 0 : before[k];
          ASSERT_EQ(x[i], want) << "channel " << q << " byte " << i;
        }
      }
      delete layer;
    }
  }
}

// Counts its blocks and refuses those past `allowed`.
class DropoutCountingAllocator : public Allocator {
 public:
  explicit DropoutCountingAllocator(int allowed) : allowed_(allowed) {}
  void* allocate(size_t size) override {
    if (blocks_ >= allowed_)
      return nullptr;
    blocks_++;
    return aligned_heap_allocate(size);
  }
  void deallocate(void* pointer) override { aligned_heap_free(pointer); }
  int blocks() const { return blocks_; }

 private:
  int allowed_;
  int blocks_ = 0;
};

// Dropout takes a packing-16 blob through packing 8: repacked into a
// temporary from the options' blob allocator, scaled there, and repacked
// into a blob of its own, which the caller's blob becomes. When either
// conversion cannot be made the forward reports -100 and the blob keeps its
// storage and values.
TEST(ElementwiseAvx512Test, DropoutScalesPacking16ThroughPacking8) {
  std::vector<float> values(5 * 3 * 32);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = std::sin(0.3f * static_cast<float>(i));
  const Mat plain = test::make_blob(3, 5, 3, 1, 32, values.data());
  ParamDict pd;
  pd.set_float(0, 0.375f);
  bool ran = false;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.max_packing < 16)
      continue;
    ran = true;
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::Dropout));
    ASSERT_EQ(layer->load_param(pd), 0);
    for (const int allowed : {2, 1, 0}) {
      SCOPED_TRACE("blocks allowed: " + std::to_string(allowed));
      // Before the blob: the blob's new storage goes back to it.
      DropoutCountingAllocator allocator(allowed);
      Mat blob;
      ASSERT_EQ(repack_mat(plain, blob, 16, NetOptions()), 0);
      ASSERT_EQ(blob.packing, 16);
      const void* storage = blob.data;
      NetOptions opt;
      opt.blob_alloc = &allocator;
      const int code = layer->forward_in_place(blob, opt);
      const std::vector<float> got = test::blob_values(blob);
      ASSERT_EQ(got.size(), values.size());
      if (allowed < 2) {
        EXPECT_EQ(code, -100);
        EXPECT_EQ(blob.data, storage);
        for (size_t i = 0; i < values.size(); i++)
          ASSERT_EQ(got[i], values[i]) << "value " << i;
        continue;
      }
      ASSERT_EQ(code, 0);
      EXPECT_EQ(allocator.blocks(), 2) << "the packing-8 temporary and the new blob";
      EXPECT_NE(blob.data, storage);
      EXPECT_EQ(blob.packing, 16);
      EXPECT_EQ(blob.dims, 3);
      EXPECT_EQ(blob.w, 5);
      EXPECT_EQ(blob.h, 3);
      EXPECT_EQ(blob.c, 2);
      for (size_t i = 0; i < values.size(); i++)
        ASSERT_EQ(got[i], values[i] * 0.375f) << "value " << i;
    }
  }
  if (!ran)
    GTEST_SKIP() << "no level with 16-lane packing";
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
