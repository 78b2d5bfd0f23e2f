// LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention against
// their PyTorch and numpy oracles (oracles/attention_norm.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the behaviours the case tables cannot show.
#include <gtest/gtest.h>

#include <cfloat>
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
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/gru.h"
#include "nn_runtime/layer/internal/gru_gate_math.h"
#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer/x86/multi_head_attention_x86.h"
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

TEST(AttentionNormLayerTest, LayerNorm) {
  run_layer_fixture("layernorm");
}

TEST(AttentionNormLayerTest, GroupNorm) {
  run_layer_fixture("groupnorm");
}

TEST(AttentionNormLayerTest, GELU) {
  run_layer_fixture("gelu");
}

TEST(AttentionNormLayerTest, Softplus) {
  run_layer_fixture("softplus");
}

TEST(AttentionNormLayerTest, GRU) {
  run_layer_fixture("gru");
}

TEST(AttentionNormLayerTest, MultiHeadAttention) {
  run_layer_fixture("multiheadattention");
}

// A key or value width below 1 is no parameter error: load_param takes it,
// and load_model fails (-100) at the weight of that count, in every class.
TEST(AttentionNormLayerTest, MultiHeadAttentionNarrowKeyOrValueFailsTheWeightLoad) {
  const std::vector<float> file(1024, 0.f);
  for (const int id : {3, 4}) {
    for (const int width : {0, -1}) {
      for (const test::LayerLevel& level : test::layer_levels()) {
        SCOPED_TRACE(testing::Message() << level.name << " id " << id << " = " << width);
        std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::MultiHeadAttention));
        ParamDict pd;
        pd.set_int(0, 8);
        pd.set_int(1, 2);
        pd.set_int(2, 64);
        pd.set_int(id, width);
        EXPECT_EQ(layer->load_param(pd), 0);
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(file.data());
        MemoryByteReader reader(cursor, file.size() * sizeof(float));
        ReaderModelBin mb(reader);
        EXPECT_EQ(layer->load_model(mb), -100);
      }
    }
  }
}

// The erfc form has no vector path: every class hands it unpacked blobs
// after create_pipeline, while the tanh form keeps the packed ones.
TEST(AttentionNormLayerTest, GeluErfcFormTakesUnpackedBlobs) {
  for (const test::LayerLevel& level : test::layer_levels()) {
    for (int tanh_approx : {0, 1}) {
      SCOPED_TRACE(std::string(level.name) + ", tanh_approx " + std::to_string(tanh_approx));
      std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::GELU));
      ParamDict pd;
      pd.set_int(0, tanh_approx);
      ASSERT_EQ(layer->load_param(pd), 0);
      NetOptions opt;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      const bool x86_class = level.table != layer_registry;
      EXPECT_EQ(layer->supports_packing, x86_class && tanh_approx == 1);
    }
  }
}

// The vector form's rational tanh stays within 1e-6 of tanhf (the generic
// class, and the scalar tail of every channel): |y − y_generic| ≤ 1e-6·|x/2|
// over −12 … 12 in steps of 1/128 (t is clamped to ±9 from |x| ≈ 5.6 on).
// Beyond the clamp the approximation is exactly ±1: y is x, or a zero.
TEST(AttentionNormLayerTest, GeluTanhFormWithinTanhfOfGeneric) {
  std::vector<float> x;
  for (int i = -12 * 128; i <= 12 * 128; i++)
    x.push_back(static_cast<float>(i) / 128.f);
  for (float v : {30.f, 100.f, -30.f, -100.f})
    x.push_back(v);
  const int n = static_cast<int>(x.size());
  ParamDict pd;
  pd.set_int(0, 1);
  std::vector<float> want;
  for (const test::LayerLevel& level : test::layer_levels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::GELU));
    ASSERT_EQ(layer->load_param(pd), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat blob = test::make_blob(1, n, 1, 1, 1, x.data());
    ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
    const std::vector<float> got = test::blob_values(blob);
    if (want.empty()) {
      want = got;
      continue;
    }
    for (int i = 0; i < n; i++) {
      EXPECT_LE(std::fabs(got[i] - want[i]), 1e-6 * std::fabs(x[i] * 0.5) + 1e-30)
          << "x = " << x[i];
      if (std::fabs(x[i]) >= 6.f) {
        EXPECT_EQ(got[i], x[i] > 0 ? x[i] : 0.f) << "x = " << x[i];
      }
    }
  }
}

// The x86 chain hands its weights to the sub-layers, keeping no copy; a
// second create_pipeline without a new load_model has nothing to load, and
// the failing sub-layer's result comes back instead of 0.
TEST(AttentionNormLayerTest, AttentionChainTakesTheWeights) {
  // The first case of three bottoms (fixture names keep only their first
  // word, so the search is by shape).
  test::FixtureCase separate;
  for (const test::FixtureCase& c : test::fixture_cases("multiheadattention")) {
    if (c.expect == "ok" && c.bottoms.size() == 3 && separate.name.empty())
      separate = c;
  }
  ASSERT_FALSE(separate.name.empty());
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.table == layer_registry)
      continue;
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::MultiHeadAttention));
    auto* attention = static_cast<MultiHeadAttention*>(layer.get());
    ASSERT_EQ(test::load_case(*layer, separate), 0);
    NetOptions opt;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    for (const Mat* weight :
         {&attention->query_weight, &attention->query_bias, &attention->key_weight,
          &attention->key_bias, &attention->value_weight, &attention->value_bias,
          &attention->output_weight, &attention->output_bias})
      EXPECT_TRUE(weight->empty());
    EXPECT_EQ(layer->destroy_pipeline(opt), 0);
    EXPECT_EQ(layer->create_pipeline(opt), -100);
    layer->destroy_pipeline(opt);
  }
}

class NoMemory : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

// The generic class: an output that cannot be allocated gives -1, a scratch
// blob that cannot gives -100.
TEST(AttentionNormLayerTest, AttentionAllocationFailures) {
  test::FixtureCase separate;
  for (const test::FixtureCase& c : test::fixture_cases("multiheadattention")) {
    if (c.expect == "ok" && c.bottoms.size() == 3 && separate.name.empty())
      separate = c;
  }
  ASSERT_FALSE(separate.name.empty());
  MultiHeadAttention layer;
  ASSERT_EQ(test::load_case(layer, separate), 0);
  std::vector<Mat> bottoms;
  for (size_t i = 0; i < separate.bottoms.size(); i++) {
    const test::Shape& s = separate.bottom_shapes[i];
    bottoms.push_back(test::make_blob(s.dims, s.w, s.h, s.d, s.c, separate.bottoms[i].data()));
  }
  NoMemory no_memory;
  struct Case {
    const char* what;
    bool blobs;
    int code;
  };
  const Case kCases[] = {{"output", true, -1}, {"scratch", false, -100}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    NetOptions opt;
    (c.blobs ? opt.blob_alloc : opt.temp_alloc) = &no_memory;
    std::vector<Mat> tops(1);
    EXPECT_EQ(layer.forward(bottoms, tops, opt), c.code);
  }
}

// Blocks kept until the allocator goes, so that every blob of one forward
// has an address of its own even after it is released.
class KeepingAllocator : public Allocator {
 public:
  ~KeepingAllocator() override {
    for (const Block& b : blocks)
      aligned_heap_free(b.data);
  }
  void* allocate(size_t size) override {
    void* data = aligned_heap_allocate(size);
    blocks.push_back({static_cast<char*>(data), size});
    return data;
  }
  void deallocate(void*) override {}
  struct Block {
    char* data;
    size_t size;
  };
  std::vector<Block> blocks;
};

// One call that a sub-layer of the attention chain received.
struct SubLayerCall {
  struct Operand {
    const float* data;
    int w, h, packing;
  };
  std::string layer;
  std::vector<Operand> bottoms;
  std::vector<Operand> tops;
  int threads;
};

// Stands in for a sub-layer: records each call's operands (the tops as the
// sub-layer left them) and forwards to the sub-layer, which it owns.
class RecordingSubLayer : public Layer {
 public:
  RecordingSubLayer(Layer* inner, const char* name, std::vector<SubLayerCall>* calls)
      : inner_(inner), name_(name), calls_(calls) {}
  ~RecordingSubLayer() override { delete inner_; }
  int destroy_pipeline(const NetOptions& opt) override { return inner_->destroy_pipeline(opt); }
  int forward(const std::vector<Mat>& bottoms,
              std::vector<Mat>& tops,
              const NetOptions& opt) const override {
    const int code = inner_->forward(bottoms, tops, opt);
    record(bottoms, tops, opt);
    return code;
  }
  int forward(const Mat& bottom, Mat& top, const NetOptions& opt) const override {
    const int code = inner_->forward(bottom, top, opt);
    record({bottom}, {top}, opt);
    return code;
  }
  int forward_in_place(Mat& blob, const NetOptions& opt) const override {
    record({blob}, {}, opt);
    return inner_->forward_in_place(blob, opt);
  }

 private:
  void record(const std::vector<Mat>& bottoms,
              const std::vector<Mat>& tops,
              const NetOptions& opt) const {
    auto operands = [](const std::vector<Mat>& mats) {
      std::vector<SubLayerCall::Operand> out;
      for (const Mat& m : mats)
        out.push_back({static_cast<const float*>(m.data), m.w, m.h, m.packing});
      return out;
    };
    calls_->push_back({name_, operands(bottoms), operands(tops), opt.num_threads});
  }
  Layer* inner_;
  const char* name_;
  std::vector<SubLayerCall>* calls_;
};

// The x86 chain composes its Gemms as described: the sub-layers' parameters
// (operand roles, transposes, output forms), and per call which blob each
// operand lies in, at which float offset, in which shape. The projections
// read the inputs where they lie (the query packed by 4), leaving unpacked
// rows of one feature over the positions; each head's score Gemm takes its
// query rows as a transposed A and its key rows as B plus the mask; each
// head's context Gemm takes its score rows as A and its value rows as a
// transposed B (the value holds two rows past the key positions) and writes
// transposed; the output Gemm reads the heads' contexts as a transposed A.
TEST(AttentionNormLayerTest, AttentionChainComposesItsGemmsAsDescribed) {
  const int E = 16, heads = 2, Lq = 8, Lk = 5, Lv = 7, key_dim = 6, value_dim = 4;
  std::vector<float> values(static_cast<size_t>(E) * E * 2);
  for (size_t i = 0; i < values.size(); i++)
    values[i] = static_cast<float>((i * 37) % 17) / 17.f - 0.5f;
  auto blob = [&](int w, int h) { return test::make_blob(2, w, h, 1, 1, values.data()); };
  auto vector_of = [&](int n) { return test::make_blob(1, n, 1, 1, 1, values.data()); };
  const Mat query_rows = blob(E, Lq);
  Mat query;
  repack_mat(query_rows, query, 4, NetOptions());
  ASSERT_EQ(query.packing, 4);
  const Mat key = blob(key_dim, Lk);
  const Mat value = blob(value_dim, Lv);
  const Mat mask = blob(Lk, Lq);
  const std::vector<Mat> bottoms = {query, key, value, mask};

  struct GemmParams {
    const char* name;
    int transA, transB, constantA, constantB, constantC, broadcast_type_C, output_packing,
        output_transposed;
    bool scaled;
  };
  const GemmParams kGemms[] = {
      {"query_gemm", 0, 1, 1, 0, 1, 1, 1, 0, true},
      {"key_gemm", 0, 1, 1, 0, 1, 1, 1, 0, false},
      {"value_gemm", 0, 1, 1, 0, 1, 1, 1, 0, false},
      {"score_gemm", 1, 0, 0, 0, 0, 3, 1, 0, false},
      {"context_gemm", 0, 1, 0, 0, 1, -1, 1, 1, false},
      {"output_gemm", 1, 1, 0, 1, 1, 4, 0, 0, false},
  };
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (level.table == layer_registry)
      continue;
    SCOPED_TRACE(level.name);
    std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::MultiHeadAttention));
    auto* chain = static_cast<MultiHeadAttentionChain*>(layer.get());
    ParamDict pd;
    pd.set_int(0, E);
    pd.set_int(1, heads);
    pd.set_int(2, E * E);
    pd.set_int(3, key_dim);
    pd.set_int(4, value_dim);
    pd.set_int(5, 1);
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat weights[8] = {vector_of(E * E),         vector_of(E), vector_of(key_dim * E), vector_of(E),
                      vector_of(value_dim * E), vector_of(E), vector_of(E * E),       vector_of(E)};
    MatArrayModelBin mb(weights);
    ASSERT_EQ(layer->load_model(mb), 0);
    KeepingAllocator blobs;
    NetOptions opt;
    opt.num_threads = 2;
    opt.blob_alloc = &blobs;
    opt.temp_alloc = &blobs;
    ASSERT_EQ(layer->create_pipeline(opt), 0);

    Layer** slots[] = {&chain->query_gemm,   &chain->key_gemm,     &chain->value_gemm,
                       &chain->score_gemm,   &chain->context_gemm, &chain->output_gemm,
                       &chain->score_softmax};
    for (int i = 0; i < 6; i++) {
      const GemmParams& want = kGemms[i];
      SCOPED_TRACE(want.name);
      const auto* gemm = static_cast<const Gemm*>(*slots[i]);
      EXPECT_EQ(gemm->transA, want.transA);
      EXPECT_EQ(gemm->transB, want.transB);
      EXPECT_EQ(gemm->constantA, want.constantA);
      EXPECT_EQ(gemm->constantB, want.constantB);
      EXPECT_EQ(gemm->constantC, want.constantC);
      EXPECT_EQ(gemm->constant_broadcast_type_C, want.broadcast_type_C);
      EXPECT_EQ(gemm->output_packing, want.output_packing);
      EXPECT_EQ(gemm->output_transposed, want.output_transposed);
      EXPECT_EQ(gemm->alpha != 1.f, want.scaled);
    }
    std::vector<SubLayerCall> calls;
    const char* names[] = {"query_gemm",   "key_gemm",    "value_gemm",   "score_gemm",
                           "context_gemm", "output_gemm", "score_softmax"};
    for (int i = 0; i < 7; i++)
      *slots[i] = new RecordingSubLayer(*slots[i], names[i], &calls);
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);

    // Names of the blobs: the inputs, and those the calls made or ran on.
    std::vector<std::pair<const void*, std::string>> named = {
        {query.data, "query"}, {key.data, "key"}, {value.data, "value"}, {mask.data, "mask"}};
    auto block_of = [&](const float* data) -> const void* {
      for (const KeepingAllocator::Block& b : blobs.blocks)
        if (reinterpret_cast<const char*>(data) >= b.data &&
            reinterpret_cast<const char*>(data) < b.data + b.size)
          return b.data;
      return data;
    };
    for (const SubLayerCall& c : calls) {
      if (c.layer == std::string("query_gemm"))
        named.push_back({block_of(c.tops[0].data), "q_proj"});
      if (c.layer == std::string("key_gemm"))
        named.push_back({block_of(c.tops[0].data), "k_proj"});
      if (c.layer == std::string("value_gemm"))
        named.push_back({block_of(c.tops[0].data), "v_proj"});
      if (c.layer == std::string("score_softmax"))
        named.push_back({block_of(c.bottoms[0].data), "scores"});
      if (c.layer == std::string("output_gemm")) {
        named.push_back({block_of(c.bottoms[0].data), "context"});
        named.push_back({block_of(c.tops[0].data), "top"});
      }
    }
    auto describe = [&](const SubLayerCall::Operand& o) {
      const void* block = block_of(o.data);
      std::string name = "?";
      for (const auto& n : named)
        if (n.first == block)
          name = n.second;
      const long offset = static_cast<long>(o.data - static_cast<const float*>(block));
      return name + "+" + std::to_string(offset) + " (" + std::to_string(o.w) + "," +
             std::to_string(o.h) + ")p" + std::to_string(o.packing);
    };
    std::vector<std::string> got;
    for (const SubLayerCall& c : calls) {
      std::string line = c.layer + " t" + std::to_string(c.threads) + ":";
      for (const SubLayerCall::Operand& o : c.bottoms)
        line += " " + describe(o);
      line += " ->";
      for (const SubLayerCall::Operand& o : c.tops)
        line += " " + describe(o);
      got.push_back(line);
    }
    const int out_packing = std::string(level.name) == "sse2" ? 4 : 8;
    const std::string out_top =
        "top+0 (16," + std::to_string(Lq / out_packing) + ")p" + std::to_string(out_packing);
    const std::vector<std::string> want = {
        "query_gemm t2: query+0 (16,2)p4 -> q_proj+0 (8,16)p1",
        "key_gemm t2: key+0 (6,5)p1 -> k_proj+0 (5,16)p1",
        "score_gemm t1: q_proj+0 (8,8)p1 k_proj+0 (5,8)p1 mask+0 (5,8)p1 -> scores+0 (5,8)p1",
        "score_gemm t1: q_proj+64 (8,8)p1 k_proj+40 (5,8)p1 mask+0 (5,8)p1 -> scores+40 (5,8)p1",
        "score_softmax t2: scores+0 (5,16)p1 ->",
        "value_gemm t2: value+0 (4,7)p1 -> v_proj+0 (7,16)p1",
        "context_gemm t1: scores+0 (5,8)p1 v_proj+0 (7,8)p1 -> context+0 (8,8)p1",
        "context_gemm t1: scores+40 (5,8)p1 v_proj+56 (7,8)p1 -> context+64 (8,8)p1",
        "output_gemm t2: context+0 (8,16)p1 -> " + out_top,
    };
    EXPECT_EQ(got, want);
    layer->destroy_pipeline(opt);
  }
}

// The GRU's gate functions at their edges, bit for bit: exact values, the
// overflow and underflow ends, the tanh's saturation and small-value ends
// (−0 and subnormals kept), and NaN through every branch.
TEST(AttentionNormLayerTest, GruGateMathEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    __m128 (*function)(__m128);
    float x;
    float want;  // NaN: any NaN
  };
  const Case kCases[] = {
      {"exp 0", gru_exp4, 0.f, 1.f},
      {"exp -0", gru_exp4, -0.f, 1.f},
      {"exp 2^-30", gru_exp4, 0x1p-30f, 1.f},
      {"exp just past overflow", gru_exp4, 88.73f, inf},
      {"exp past the clamp", gru_exp4, 1000.f, inf},
      {"exp +inf", gru_exp4, inf, inf},
      {"exp past underflow", gru_exp4, -104.f, 0.f},
      {"exp past the negative clamp", gru_exp4, -1000.f, 0.f},
      {"exp -inf", gru_exp4, -inf, 0.f},
      {"exp NaN", gru_exp4, nan, nan},
      {"exp -NaN", gru_exp4, -nan, nan},
      {"tanh 0", gru_tanh4, 0.f, 0.f},
      {"tanh -0", gru_tanh4, -0.f, -0.f},
      {"tanh subnormal", gru_tanh4, -1e-40f, -1e-40f},
      {"tanh below 2^-12", gru_tanh4, 0x1.fffffep-13f, 0x1.fffffep-13f},
      {"tanh 10", gru_tanh4, 10.f, 1.f},
      {"tanh past 10", gru_tanh4, -10.5f, -1.f},
      {"tanh 1e30", gru_tanh4, 1e30f, 1.f},
      {"tanh -inf", gru_tanh4, -inf, -1.f},
      {"tanh NaN", gru_tanh4, nan, nan},
      {"tanh -NaN", gru_tanh4, -nan, nan},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The value in every lane, and in one lane beside ordinary values.
    for (int lane = -1; lane < 4; lane++) {
      alignas(16) float in[4] = {0.5f, -2.f, 3.f, -0.25f};
      for (int i = 0; i < 4; i++) {
        if (lane < 0 || i == lane)
          in[i] = c.x;
      }
      alignas(16) float out[4];
      _mm_store_ps(out, c.function(_mm_load_ps(in)));
      for (int i = 0; i < 4; i++) {
        if (lane >= 0 && i != lane)
          continue;
        if (std::isnan(c.want)) {
          EXPECT_TRUE(std::isnan(out[i])) << "lane " << i << " gave " << out[i];
        } else {
          uint32_t got_bits, want_bits;
          std::memcpy(&got_bits, &out[i], 4);
          std::memcpy(&want_bits, &c.want, 4);
          EXPECT_EQ(got_bits, want_bits) << "lane " << i << " gave " << out[i];
        }
      }
    }
  }
}

// The gate functions against the C library's double exp and tanh over an
// even sweep of every float's bit pattern (subnormals, both signs, the
// overflow and underflow ends), within the bounds the header states: 0.9
// ulp for e^x, 0.51 for tanh (checked over all floats when they were made).
TEST(AttentionNormLayerTest, GruGateMathWithinUlpOfDouble) {
  // The error of y in ulps of the float nearest `exact`; +inf must be the
  // rounding of a value past the largest float, NaN only of NaN.
  auto ulp_error = [](float y, double exact) {
    if (std::isnan(exact) || std::isnan(y))
      return std::isnan(exact) && std::isnan(y) ? 0.0 : HUGE_VAL;
    if (std::isinf(y)) {
      const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
      return (y > 0 ? exact : -exact) >= overflow ? 0.0 : HUGE_VAL;
    }
    int exponent;
    std::frexp(std::fabs(exact), &exponent);
    const double ulp = std::ldexp(1.0, exponent - 24 < -149 ? -149 : exponent - 24);
    return std::fabs(static_cast<double>(y) - exact) / ulp;
  };
  struct Function {
    const char* name;
    __m128 (*vector)(__m128);
    double (*exact)(double);
    double bound;
  };
  const Function kFunctions[] = {
      {"exp", gru_exp4, [](double x) { return std::exp(x); }, 0.9},
      {"tanh", gru_tanh4, [](double x) { return std::tanh(x); }, 0.51},
  };
  for (const Function& f : kFunctions) {
    SCOPED_TRACE(f.name);
    double worst = 0.0;
    float worst_at = 0.f;
    // 4093 is odd, so the sweep passes through every exponent and both
    // signs with varied mantissas.
    for (uint64_t first = 0; first < (uint64_t{1} << 32); first += 4 * 4093) {
      alignas(16) float in[4], out[4];
      for (int i = 0; i < 4; i++) {
        const uint32_t pattern = static_cast<uint32_t>(first + i * 4093);
        std::memcpy(&in[i], &pattern, 4);
      }
      _mm_store_ps(out, f.vector(_mm_load_ps(in)));
      for (int i = 0; i < 4; i++) {
        const double error = ulp_error(out[i], f.exact(static_cast<double>(in[i])));
        if (error > worst) {
          worst = error;
          worst_at = in[i];
        }
      }
    }
    EXPECT_LE(worst, f.bound) << "at x = " << worst_at;
  }
}

// The one-blob forward gives the multi-blob forward's top 0 from a zero
// state, and a second run gives the same: no state carries over.
TEST(AttentionNormLayerTest, GruOneBlobForwardMatchesMultiBlob) {
  for (const test::FixtureCase& c : test::fixture_cases("gru")) {
    if (c.expect != "ok" || c.bottoms.size() != 1)
      continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Layer> layer(new_cpu_layer(LayerType::GRU));
    ASSERT_EQ(test::load_case(*layer, c), 0);
    NetOptions opt;
    const test::Shape& s = c.bottom_shapes[0];
    const Mat bottom = test::make_blob(s.dims, s.w, s.h, s.d, s.c, c.bottoms[0].data());
    std::vector<Mat> bottoms(1, bottom), tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    Mat single, again;
    ASSERT_EQ(layer->forward(bottom, single, opt), 0);
    ASSERT_EQ(layer->forward(bottom, again, opt), 0);
    EXPECT_EQ(test::blob_values(single), test::blob_values(tops[0]));
    EXPECT_EQ(test::blob_values(again), test::blob_values(tops[0]));
  }
}

// One direction's run makes its gate buffer first: no units fails with -100
// even over an empty sequence, while no steps with units is a run that does
// nothing.
TEST(AttentionNormLayerTest, GruDirectionWithoutUnitsFails) {
  const float zeros[12] = {};
  Mat weights = test::make_blob(2, 2, 6, 1, 1, zeros);
  Mat bias = test::make_blob(2, 2, 4, 1, 1, zeros);
  float hidden[2] = {0.25f, -0.5f};
  for (int steps : {0, 3}) {
    SCOPED_TRACE("steps " + std::to_string(steps));
    Mat sequence;
    sequence.create(2, steps, 4u);
    Mat no_units;
    no_units.create(0, 3, 4u);
    EXPECT_EQ(gru_run_direction(sequence, no_units, 0, weights, bias, weights, hidden, nullptr),
              -100);
  }
  Mat empty_sequence, output;
  empty_sequence.create(2, 0, 4u);
  output.create(2, 3, 4u);
  EXPECT_EQ(gru_run_direction(empty_sequence, output, 0, weights, bias, weights, hidden, nullptr),
            0);
  EXPECT_EQ(hidden[0], 0.25f);
  EXPECT_EQ(hidden[1], -0.5f);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
