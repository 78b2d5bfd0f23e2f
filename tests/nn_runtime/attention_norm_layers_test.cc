// LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention against
// their PyTorch and numpy oracles (oracles/attention_norm.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and the behaviours the case tables cannot show.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/gru.h"
#include "nn_runtime/layer/internal/gru_dot_rows.h"
#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer/x86/multi_head_attention_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"

namespace mirava {
namespace vexa {
namespace {

using test::run_layer_fixture;

TEST(AttentionNormLayerTest, LayerNorm) {
  run_layer_fixture("layernorm");
}

// The processor's reciprocal-square-root estimates of one value: the 12-bit
// one, and the 14-bit one of the AVX-512 forms (only called where the
// processor has them).
float rsqrt_estimate12(float v) {
  return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
}

__attribute__((target("avx512f"))) float rsqrt_estimate14(float v) {
  return _mm512_cvtss_f32(_mm512_rsqrt14_ps(_mm512_set1_ps(v)));
}

// The classes that fuse each multiply with its add.
bool fuses(const test::LayerLevel& level) {
  return std::strcmp(level.name, "fma") == 0 || std::strcmp(level.name, "avx512") == 0;
}

// `count` integers in −spread … spread from a fixed sequence, as floats.
std::vector<float> small_integers(size_t count, uint32_t seed, int spread) {
  std::vector<float> values(count);
  for (float& v : values) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int>((seed >> 9) % static_cast<uint32_t>(2 * spread + 1)) -
                           spread);
  }
  return values;
}

// load_param with `pd`, then load_model with `gamma` and `beta` as the two
// weights: 0 or the first failing result.
int load_with_affine(Layer& layer,
                     const ParamDict& pd,
                     const std::vector<float>& gamma,
                     const std::vector<float>& beta) {
  const int code = layer.load_param(pd);
  if (code != 0)
    return code;
  const int n = static_cast<int>(gamma.size());
  const Mat weights[2] = {test::make_blob(1, n, 1, 1, 1, gamma.data()),
                          test::make_blob(1, n, 1, 1, 1, beta.data())};
  MatArrayModelBin mb(weights);
  return layer.load_model(mb);
}

// Every value of `got` has the bits of the same value of `want` (the first
// few that do not are named).
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  int differing = 0;
  for (size_t i = 0; i < want.size(); i++) {
    if (std::memcmp(&got[i], &want[i], 4) != 0 && differing++ < 3)
      ADD_FAILURE() << "value " << i << ": " << got[i] << " want " << want[i];
  }
  EXPECT_EQ(differing, 0);
}

// The scale and every output value bit for bit against the normalisation as
// the layer describes it, one rounded operation at a time: t = v·r,
// t = t·r − 3, a = (r·−0.5)·t, b = (−m)·a, y = x·a + b, (y·γ + β), with the
// multiply-adds fused in the FMA and AVX-512 classes and the 14-bit estimate
// in the AVX-512 class's rows and planes of packing 16 (the 12-bit one
// elsewhere). Groups of 8 or 32 small integers keep every sum, the mean and
// the variance exact in any order, so the estimate, the Newton step and the
// compositions decide the bits.
TEST(AttentionNormLayerTest, LayerNormScaleFollowsTheNewtonStep) {
  struct Case {
    const char* name;
    int dims, w, h, c, norm_size;
  };
  const Case kCases[] = {
      {"rows", 2, 8, 48, 1, 8},
      {"3-D rows", 3, 8, 2, 32, 8},
      {"3-D planes", 3, 4, 2, 48, 8},
      {"1-D", 1, 32, 1, 1, 32},
  };
  const float eps = 0.001f;
  for (const Case& c : kCases) {
    const int groups = c.dims == 1 ? 1 : c.dims == 2 ? c.h : c.norm_size == c.w ? c.c * c.h : c.c;
    const int n = c.dims == 1 ? c.w : c.norm_size;
    const std::vector<float> x =
        small_integers(static_cast<size_t>(groups) * n, 777u + static_cast<uint32_t>(n), 8);
    std::vector<float> gamma(n), beta(n);
    for (int k = 0; k < n; k++) {
      gamma[k] = 0.25f * static_cast<float>(k % 7 + 1);
      beta[k] = 0.125f * static_cast<float>(k % 5) - 0.25f;
    }
    for (const test::LayerLevel& level : test::layer_levels()) {
      const bool fused = fuses(level);
      for (int packing : {1, 4, 8, 16}) {
        if (packing > level.max_packing || (c.dims == 1 && packing != 1))
          continue;
        for (int affine : {0, 1}) {
          SCOPED_TRACE(testing::Message() << c.name << ", " << level.name << ", packing " << packing
                                          << ", affine " << affine);
          const bool fine = std::strcmp(level.name, "avx512") == 0 && packing == 16;
          std::vector<float> want(x.size());
          for (int g = 0; g < groups; g++) {
            const float* in = x.data() + static_cast<size_t>(g) * n;
            float sum = 0.f;
            for (int k = 0; k < n; k++)
              sum += in[k];
            const float inv = 1.f / static_cast<float>(n);
            const float m = c.dims == 1 ? sum / static_cast<float>(n) : sum * inv;
            float q = 0.f;
            for (int k = 0; k < n; k++)
              q += (in[k] - m) * (in[k] - m);
            const float var = c.dims == 1 ? q / static_cast<float>(n) : q * inv;
            const float v = var + eps;
            const float r = fine ? rsqrt_estimate14(v) : rsqrt_estimate12(v);
            float t = v * r;
            t = fused ? std::fma(t, r, -3.f) : t * r + -3.f;
            const float a = (r * -0.5f) * t;
            const float b = -m * a;
            for (int k = 0; k < n; k++) {
              float y = fused ? std::fma(in[k], a, b) : in[k] * a + b;
              if (affine)
                y = fused ? std::fma(y, gamma[k], beta[k]) : y * gamma[k] + beta[k];
              want[static_cast<size_t>(g) * n + k] = y;
            }
          }

          std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::LayerNorm));
          ParamDict pd;
          pd.set_int(0, c.norm_size);
          pd.set_float(1, eps);
          pd.set_int(2, affine);
          ASSERT_EQ(load_with_affine(*layer, pd, gamma, beta), 0);
          NetOptions opt;
          Mat blob = test::make_blob(c.dims, c.w, c.h, 1, c.c, x.data());
          if (packing != 1) {
            Mat packed;
            ASSERT_EQ(repack_mat(blob, packed, packing, opt), 0);
            blob = packed;
          }
          ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
          expect_same_bits(test::blob_values(blob), want);
        }
      }
    }
  }
}

TEST(AttentionNormLayerTest, GroupNorm) {
  run_layer_fixture("groupnorm");
}

// The three passes and the compositions bit for bit against the layer's
// description, every class, 1-D and 2-D blobs, with and without affine:
// the generic class y = a·x + (β − a·mean) and (x − mean)·r in 1-D,
// x·a + b with a = r·γ (or r), b = β − a·mean (or a·(−mean)) in 2-D; the
// x86 classes (x·r + s)·γ + β and x·r + s in 1-D, x·(r·γ) + (γ·s + β) in
// 2-D, s = −mean·r, fused in the FMA and AVX-512 classes; r = (−0.5·r0)·
// ((v·r0)·r0 − 3) on the 12-bit estimate. Groups of 8 small integers keep
// the sums exact in any order.
TEST(AttentionNormLayerTest, GroupNormCompositionsFollowTheTable) {
  const float eps = 0.001f;
  const int group_count = 3, per_group_values = 8;
  for (int dims : {1, 2}) {
    // 1-D: a value per channel, K = 8; 2-D: rows of 4, K = 2.
    const int w = dims == 1 ? group_count * per_group_values : 4;
    const int h = dims == 1 ? 1 : group_count * per_group_values / 4;
    const int channels = dims == 1 ? w : h;
    const int size = dims == 1 ? 1 : w;
    const int per_group = channels / group_count;
    const std::vector<float> x =
        small_integers(static_cast<size_t>(w) * h, 4321u + static_cast<uint32_t>(dims), 7);
    std::vector<float> gamma(channels), beta(channels);
    for (int c = 0; c < channels; c++) {
      gamma[c] = 0.375f * static_cast<float>(c % 5 + 1);
      beta[c] = 0.25f * static_cast<float>(c % 3) - 0.125f;
    }
    for (const test::LayerLevel& level : test::layer_levels()) {
      const bool generic = level.table == layer_registry;
      const bool fused = fuses(level);
      auto mul_add = [fused](float a, float b, float c) {
        return fused ? std::fma(a, b, c) : a * b + c;
      };
      for (int affine : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << "dims " << dims << ", " << level.name << ", affine " << affine);
        std::vector<float> want(x.size());
        for (int g = 0; g < group_count; g++) {
          const float* in = x.data() + static_cast<size_t>(g) * per_group * size;
          const int n = per_group * size;
          const float inv = 1.f / static_cast<float>(n);
          float sum = 0.f;
          for (int i = 0; i < n; i++)
            sum += in[i];
          const float mean = sum * inv;
          float sqsum = 0.f;
          for (int i = 0; i < n; i++)
            sqsum += (in[i] - mean) * (in[i] - mean);
          const float v = sqsum * inv + eps;
          const float r0 = rsqrt_estimate12(v);
          const float r = (-0.5f * r0) * (v * r0 * r0 - 3.f);
          const float s = -mean * r;
          for (int i = 0; i < n; i++) {
            const int c = g * per_group + i / size;
            float y;
            if (generic) {
              const float a = affine ? r * gamma[c] : r;
              if (dims == 1)
                y = affine ? a * in[i] + (beta[c] - a * mean) : (in[i] - mean) * r;
              else
                y = in[i] * a + (affine ? beta[c] - a * mean : a * -mean);
            } else if (!affine) {
              y = mul_add(in[i], r, s);
            } else if (dims == 1) {
              y = mul_add(mul_add(in[i], r, s), gamma[c], beta[c]);
            } else {
              y = mul_add(in[i], r * gamma[c], mul_add(gamma[c], s, beta[c]));
            }
            want[static_cast<size_t>(g) * n + i] = y;
          }
        }

        std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::GroupNorm));
        ParamDict pd;
        pd.set_int(0, group_count);
        pd.set_int(1, channels);
        pd.set_float(2, eps);
        pd.set_int(3, affine);
        ASSERT_EQ(load_with_affine(*layer, pd, gamma, beta), 0);
        NetOptions opt;
        Mat blob = test::make_blob(dims, w, h, 1, 1, x.data());
        ASSERT_EQ(layer->forward_in_place(blob, opt), 0);
        expect_same_bits(test::blob_values(blob), want);
      }
    }
  }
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

// The generic class scales each softmax row by 1/sum formed from the
// processor's reciprocal estimate r and one Newton–Raphson step, r·(2 − sum·r).
// Zero key weights and biases make every score 0, so each of the key_len
// weights is that reciprocal of key_len; unit values and an identity output
// projection hand their sum, added one by one, to the output bit for bit.
TEST(AttentionNormLayerTest, AttentionSoftmaxScalesByTheRefinedReciprocal) {
  for (const int key_len : {3, 5, 6, 7}) {
    SCOPED_TRACE(testing::Message() << "key_len " << key_len);
    const float sum = static_cast<float>(key_len);
    const float estimate = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(sum)));
    const float inv = estimate * (2.f - sum * estimate);
    float want = 0.f;
    for (int k = 0; k < key_len; k++)
      want += inv;

    std::unique_ptr<Layer> layer(
        test::new_layer_at(test::layer_levels()[0], LayerType::MultiHeadAttention));
    ParamDict pd;
    pd.set_int(0, 2);
    pd.set_int(1, 1);
    pd.set_int(2, 4);
    ASSERT_EQ(layer->load_param(pd), 0);
    const float query_weight[4] = {0.5f, -1.f, 2.f, 0.25f}, zeros[4] = {};
    const float ones[2] = {1.f, 1.f}, identity[4] = {1.f, 0.f, 0.f, 1.f};
    const Mat weights[8] = {
        test::make_blob(1, 4, 1, 1, 1, query_weight), test::make_blob(1, 2, 1, 1, 1, ones),
        test::make_blob(1, 4, 1, 1, 1, zeros),        test::make_blob(1, 2, 1, 1, 1, zeros),
        test::make_blob(1, 4, 1, 1, 1, zeros),        test::make_blob(1, 2, 1, 1, 1, ones),
        test::make_blob(1, 4, 1, 1, 1, identity),     test::make_blob(1, 2, 1, 1, 1, zeros)};
    MatArrayModelBin mb(weights);
    ASSERT_EQ(layer->load_model(mb), 0);
    const float query[2] = {0.75f, -1.5f};
    std::vector<float> key(static_cast<size_t>(2) * key_len);
    for (size_t i = 0; i < key.size(); i++)
      key[i] = static_cast<float>(i % 5) - 2.f;
    std::vector<Mat> bottoms = {test::make_blob(2, 2, 1, 1, 1, query),
                                test::make_blob(2, 2, key_len, 1, 1, key.data())};
    std::vector<Mat> tops(1);
    NetOptions opt;
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    const std::vector<float> got = test::blob_values(tops[0]);
    ASSERT_EQ(got.size(), 2u);
    for (float value : got)
      EXPECT_EQ(std::memcmp(&value, &want, 4), 0) << value << " want " << want;
  }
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
// the failing sub-layer's result comes back instead of 0. Its sub-layers
// are what new_cpu_layer makes, whatever level the chain itself is of.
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
    auto* chain = static_cast<MultiHeadAttentionChain*>(layer.get());
    const std::unique_ptr<Layer> gemm(new_cpu_layer(LayerType::Gemm));
    const std::unique_ptr<Layer> softmax(new_cpu_layer(LayerType::Softmax));
    const Layer& gemm_layer = *gemm;
    const Layer& softmax_layer = *softmax;
    const std::type_info& gemm_class = typeid(gemm_layer);
    const std::type_info& softmax_class = typeid(softmax_layer);
    for (const Layer* sub : {chain->query_gemm, chain->key_gemm, chain->value_gemm,
                             chain->output_gemm, chain->score_gemm, chain->context_gemm}) {
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(typeid(*sub), gemm_class);
    }
    ASSERT_NE(chain->score_softmax, nullptr);
    EXPECT_EQ(typeid(*chain->score_softmax), softmax_class);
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
    // The output Gemm is of the processor's best level (new_cpu_layer).
    const int out_packing = cpu_isa_level() == IsaLevel::kSse2 ? 4 : 8;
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

// One direction's steps bit for bit against the recurrence as the layer
// describes it, one rounded float operation at a time with expf and tanhf:
// R = (b0 + W_r·x) + U_r·h, U = 1 / (1 + e^−U), C = (b3 + U_c·h) /
// (1 + e^−R) + b2, C = tanh(C + W_c·x), h = (h − C)·U + C. Every dot
// product is the same in any order (dyadic inputs and weights of few bits;
// one non-zero recurrent weight a row, so one rounded product), so only the
// gates' steps decide the bits. Input weights wider than the sequence are read row by row at their
// own w.
TEST(AttentionNormLayerTest, GruStepsFollowTheGateFormula) {
  struct Case {
    const char* name;
    int inputs, weight_w, units, steps, reverse;
  };
  const Case kCases[] = {
      {"13 units forward", 5, 5, 13, 6, 0},
      {"21 units reverse", 7, 7, 21, 6, 1},
      {"weights wider than the sequence", 4, 6, 9, 5, 0},
      // Rows of whole vectors and a tail at every level, and 66 gate rows:
      // a full row block, then rows and steps past the last whole tile.
      {"37 inputs, 22 units, 7 steps", 37, 37, 22, 7, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int h3 = 3 * c.units;
    const uint32_t seed = 12345u + static_cast<uint32_t>(c.units);
    // Scaled to few bits: sums of these products are exact.
    auto scaled = [](std::vector<float> v, float factor, float offset) {
      for (float& value : v)
        value = value * factor + offset;
      return v;
    };
    const std::vector<float> x =
        scaled(small_integers(static_cast<size_t>(c.inputs) * c.steps, seed, 12), 0.25f, 0.f);
    const std::vector<float> w_in =
        scaled(small_integers(static_cast<size_t>(c.weight_w) * h3, seed + 1, 12), 0.125f, 0.f);
    const std::vector<float> rec_weights = scaled(small_integers(h3, seed + 2, 2), 0.75f, 0.5f);
    std::vector<float> w_rec(static_cast<size_t>(c.units) * h3, 0.f);
    for (int r = 0; r < h3; r++)
      w_rec[static_cast<size_t>(r) * c.units + (r * 7) % c.units] = rec_weights[r];
    const std::vector<float> bias =
        scaled(small_integers(static_cast<size_t>(c.units) * 4, seed + 3, 16), 0.0625f, 0.03125f);

    // The recurrence as described, unit by unit.
    auto row = [](const std::vector<float>& m, int w, int r) { return m.data() + r * w; };
    auto dot = [](const float* a, const float* b, int n) {
      float sum = 0.f;
      for (int i = 0; i < n; i++)
        sum += a[i] * b[i];
      return sum;
    };
    const int H = c.units;
    std::vector<float> want_hidden(H, 0.f);
    std::vector<float> want(static_cast<size_t>(H) * c.steps);
    for (int s = 0; s < c.steps; s++) {
      const int t = c.reverse ? c.steps - 1 - s : s;
      const float* xt = x.data() + t * c.inputs;
      std::vector<float> u(H), cand(H);
      for (int q = 0; q < H; q++) {
        const float* h = want_hidden.data();
        float r = bias[q] + dot(row(w_in, c.weight_w, q), xt, c.inputs);
        r = r + dot(row(w_rec, H, q), h, H);
        float up = bias[H + q] + dot(row(w_in, c.weight_w, H + q), xt, c.inputs);
        up = up + dot(row(w_rec, H, H + q), h, H);
        up = 1.f / (1.f + expf(-up));
        float cc = bias[3 * H + q] + dot(row(w_rec, H, 2 * H + q), h, H);
        cc = cc / (1.f + expf(-r)) + bias[2 * H + q];
        cc = cc + dot(row(w_in, c.weight_w, 2 * H + q), xt, c.inputs);
        u[q] = up;
        cand[q] = tanhf(cc);
      }
      for (int q = 0; q < H; q++) {
        want_hidden[q] = (want_hidden[q] - cand[q]) * u[q] + cand[q];
        want[static_cast<size_t>(t) * H + q] = want_hidden[q];
      }
    }

    Mat sequence = test::make_blob(2, c.inputs, c.steps, 1, 1, x.data());
    Mat input_weight = test::make_blob(2, c.weight_w, h3, 1, 1, w_in.data());
    Mat recurrent_weight = test::make_blob(2, H, h3, 1, 1, w_rec.data());
    Mat gate_bias = test::make_blob(2, H, 4, 1, 1, bias.data());
    Mat output;
    output.create(H, c.steps, 4u);
    std::vector<float> hidden(H, 0.f);
    ASSERT_EQ(gru_run_direction(sequence, output, c.reverse, input_weight, gate_bias,
                                recurrent_weight, hidden.data(), nullptr),
              0);
    expect_same_bits(test::blob_values(output), want);
    expect_same_bits(hidden, want_hidden);
  }
}

// Each level's weight sums against the plain loop, bit for bit: the values
// are small integers, so every sum is exact in any order, and the shapes
// reach the whole tiles, the rows and vectors past them, the single-vector
// rows and the tails past the last whole vector. Rows and vectors are read
// at their own strides, and only the results' own places are written.
TEST(AttentionNormLayerTest, GruWeightSumsOfEveryLevel) {
  struct Level {
    const char* name;
    IsaLevel level;
    GruDotRowsFunction sums;
  };
  const Level levels[] = {{"sse2", IsaLevel::kSse2, &sse2::gru_dot_rows},
                          {"avx", IsaLevel::kAvx, &avx::gru_dot_rows},
                          {"avx512", IsaLevel::kAvx512, &avx512::gru_dot_rows}};
  struct Shape {
    int rows, vectors, n;
  };
  const Shape shapes[] = {{66, 7, 37}, {130, 9, 64}, {13, 1, 22}, {5, 2, 3}, {9, 1, 0}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.rows << " rows, " << shape.vectors << " vectors, n "
                                    << shape.n);
    const size_t a_stride = static_cast<size_t>(shape.n) + 3;
    const size_t b_stride = static_cast<size_t>(shape.n) + 5;
    const size_t out_stride = static_cast<size_t>(shape.rows) + 2;
    const std::vector<float> a = small_integers(a_stride * shape.rows, 99u, 9);
    const std::vector<float> b = small_integers(b_stride * shape.vectors, 98u, 9);
    std::vector<float> want(out_stride * shape.vectors, -1.f);
    for (int v = 0; v < shape.vectors; v++) {
      for (int r = 0; r < shape.rows; r++) {
        float sum = 0.f;
        for (int i = 0; i < shape.n; i++)
          sum += a[r * a_stride + i] * b[v * b_stride + i];
        want[r + v * out_stride] = sum;
      }
    }
    for (const Level& level : levels) {
      if (!test::runs_level(level.level))
        continue;
      SCOPED_TRACE(level.name);
      std::vector<float> got(want.size(), -1.f);
      level.sums(a.data(), a_stride, shape.rows, b.data(), b_stride, shape.vectors, shape.n,
                 got.data(), out_stride);
      expect_same_bits(got, want);
    }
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
