// DeformableConv2D against torchvision (oracles/deformable_conv2d.py) at every
// instruction-set level this processor has, both paths, packing off and on
// (see layer_harness.h), and what the fixtures cannot show: the packed weight
// layouts, a forward on a path create_pipeline did not prepare, and failed
// allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"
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

using test::layer_levels;
using test::LayerLevel;
using test::make_blob;
using test::new_layer_at;

TEST(DeformableConv2DLayerTest, Oracle) {
  test::run_layer_fixture("deformable_conv2d");
}

struct LayerDeleter {
  NetOptions opt;
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(opt);
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

// `layer` loaded with weights 0, 1, 2, … so that every position of a layout
// names the weight it holds.
LayerPtr loaded(LayerPtr layer, int in_channels, int out_channels, int kernel, bool bias) {
  ParamDict pd;
  pd.set_int(0, out_channels);
  pd.set_int(1, kernel);
  pd.set_int(4, 1);
  pd.set_int(5, bias ? 1 : 0);
  pd.set_int(6, out_channels * in_channels * kernel * kernel);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights;
  weights.create(out_channels * in_channels * kernel * kernel, 4u);
  for (int i = 0; i < weights.w; i++)
    static_cast<float*>(weights.data)[i] = static_cast<float>(i);
  Mat biases;
  biases.create(out_channels, 4u);
  for (int i = 0; i < out_channels; i++)
    static_cast<float*>(biases.data)[i] = 0.5f * i;
  const Mat arrays[2] = {weights, biases};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

LayerPtr loaded_layer(const LayerLevel& level,
                      int in_channels,
                      int out_channels,
                      int kernel,
                      bool bias,
                      const NetOptions& opt) {
  return loaded(LayerPtr(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt}),
                in_channels, out_channels, kernel, bias);
}

// The direct path's layout: channel = output group, row = kernel element,
// column = input group, input lane major inside an element. The layout is
// the shared class's, which only the widest packing of a level (4 on SSE2,
// 8 on AVX and FMA, 16 on AVX-512) tells apart: it runs on any processor.
TEST(DeformableConv2DLayerTest, DirectWeightLayout) {
  struct Case {
    int max_packing;
    int in_channels, out_channels;
    int in_pack, out_pack;
  };
  const Case kCases[] = {{8, 12, 8, 4, 8}, {16, 12, 8, 4, 8}, {16, 32, 12, 16, 4},
                         {4, 8, 6, 4, 1},  {8, 3, 16, 1, 8},  {16, 16, 16, 16, 16}};
  // Neither path's kernels run here.
  static const DeformableConv2DKernels kNoKernels = {nullptr, nullptr};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "widest packing " << c.max_packing << " " << c.in_channels
                                    << "->" << c.out_channels);
    NetOptions opt;
    opt.gemm_conv = false;
    LayerPtr layer =
        loaded(LayerPtr(new DeformableConv2D_x86(c.max_packing, kNoKernels), LayerDeleter{opt}),
               c.in_channels, c.out_channels, 3, true);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const auto& x86 = static_cast<const DeformableConv2D_x86&>(*layer);
    ASSERT_EQ(x86.in_pack, c.in_pack);
    ASSERT_EQ(x86.out_pack, c.out_pack);
    EXPECT_TRUE(x86.weight_data.empty());
    EXPECT_EQ(x86.gemm_layer, nullptr);
    const Mat& packed = x86.packed_weight_data;
    ASSERT_EQ(packed.w, c.in_channels / c.in_pack);
    ASSERT_EQ(packed.h, 9);
    ASSERT_EQ(packed.c, c.out_channels / c.out_pack);
    ASSERT_EQ(packed.elemsize, 4u * c.in_pack * c.out_pack);
    const size_t channel_floats = packed.cstep * c.in_pack * c.out_pack;
    int wrong = 0;
    for (int o = 0; o < c.out_channels; o++) {
      for (int ch = 0; ch < c.in_channels; ch++) {
        for (int t = 0; t < 9; t++) {
          const size_t at =
              o / c.out_pack * channel_floats +
              ((static_cast<size_t>(t) * (c.in_channels / c.in_pack) + ch / c.in_pack) * c.in_pack +
               ch % c.in_pack) *
                  c.out_pack +
              o % c.out_pack;
          const float want = static_cast<float>((o * c.in_channels + ch) * 9 + t);
          wrong += static_cast<const float*>(packed.data)[at] != want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Packings 1 → 1 keep the loaded buffer itself, also through a second
// create_pipeline.
TEST(DeformableConv2DLayerTest, DirectPathWithoutPackingSharesTheWeights) {
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    SCOPED_TRACE(level.name);
    NetOptions opt;
    opt.gemm_conv = false;
    opt.packing_layout = false;
    LayerPtr layer = loaded_layer(level, 16, 16, 3, false, opt);
    const void* loaded = static_cast<const DeformableConv2D&>(*layer).weight_data.data;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const auto& x86 = static_cast<const DeformableConv2D_x86&>(*layer);
    EXPECT_EQ(x86.packed_weight_data.data, loaded);
    EXPECT_EQ(x86.in_pack, 1);
    EXPECT_EQ(x86.out_pack, 1);
    // Again: the weights stay where the first call put them.
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    EXPECT_EQ(x86.packed_weight_data.data, loaded);
  }
}

// A forward whose path create_pipeline did not prepare is refused, and
// scratch that cannot be allocated is reported, on every level.
class RefusingAllocator : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

TEST(DeformableConv2DLayerTest, UnpreparedPathAndFailedScratch) {
  std::vector<float> input(8 * 6 * 7, 0.5f), offsets(18 * 6 * 7, 0.25f);
  RefusingAllocator refusing;
  for (const LayerLevel& level : layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    for (bool gemm : {true, false}) {
      SCOPED_TRACE(testing::Message() << level.name << (gemm ? " gemm" : " direct"));
      NetOptions opt;
      opt.gemm_conv = gemm;
      opt.packing_layout = false;
      LayerPtr layer = loaded_layer(level, 8, 4, 3, true, opt);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      const std::vector<Mat> bottoms = {make_blob(3, 7, 6, 1, 8, input.data()),
                                        make_blob(3, 7, 6, 1, 18, offsets.data())};
      std::vector<Mat> tops(1);
      EXPECT_EQ(layer->forward(bottoms, tops, opt), 0);
      NetOptions other = opt;
      other.gemm_conv = !gemm;
      EXPECT_EQ(layer->forward(bottoms, tops, other), -1);
      NetOptions no_scratch = opt;
      no_scratch.temp_alloc = &refusing;
      EXPECT_EQ(layer->forward(bottoms, tops, no_scratch), -100);
    }
  }
}

// An input without columns (pads give the output its size) has no sample
// to read: every class leaves each output at its bias.
TEST(DeformableConv2DLayerTest, InputWithoutColumnsGivesTheBias) {
  std::vector<float> offsets(18 * 2 * 3, 0.25f);
  for (const LayerLevel& level : layer_levels()) {
    SCOPED_TRACE(level.name);
    NetOptions opt;
    opt.packing_layout = false;
    LayerPtr layer(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt});
    ParamDict pd;
    pd.set_int(0, 4);
    pd.set_int(1, 3);
    pd.set_int(4, 2);
    pd.set_int(14, 0);
    pd.set_int(5, 1);
    pd.set_int(6, 4 * 2 * 9);
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat weights;
    weights.create(4 * 2 * 9, 4u);
    for (int i = 0; i < weights.w; i++)
      static_cast<float*>(weights.data)[i] = 1.f;
    Mat biases;
    biases.create(4, 4u);
    for (int i = 0; i < 4; i++)
      static_cast<float*>(biases.data)[i] = i + 0.5f;
    const Mat arrays[2] = {weights, biases};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat input;
    input.create(0, 5, 2, 4u);
    ASSERT_EQ(input.dims, 3);
    ASSERT_EQ(input.elemsize, 4u);
    const std::vector<Mat> bottoms = {input, make_blob(3, 2, 3, 1, 18, offsets.data())};
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
    ASSERT_EQ(tops[0].w, 2);
    ASSERT_EQ(tops[0].h, 3);
    const std::vector<float> got = test::blob_values(tops[0]);
    ASSERT_EQ(got.size(), 24u);
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], i / 6 + 0.5f) << i;
  }
}

// The bit tests below render the documented arithmetic step by step: the
// sample geometry, the form that weights a sample's corners (each class
// its own), and the order in which a class adds its products. Inputs,
// weights and mask take spread exponents, so that any other rounding or
// order shows.

// sum + a·b, in one rounding when `fused`.
float madd(float a, float b, float sum, bool fused) {
  if (fused)
    return std::fma(a, b, sum);
  const float product = a * b;
  return sum + product;
}

// Where one kernel element reads the input: the fractional parts and the
// four corners of a channel (0 where a corner lies outside the input).
struct Bilinear {
  bool valid = false;
  float ly = 0, lx = 0, hy = 0, hx = 0;
  float tl = 0, tr = 0, bl = 0, br = 0;
};

Bilinear bilinear(const float* plane, int w, int h, float y, float x) {
  Bilinear b;
  if (!(y > -1.f && x > -1.f && y < static_cast<float>(h) && x < static_cast<float>(w)))
    return b;
  b.valid = true;
  const int y0 = static_cast<int>(std::floor(y));
  const int x0 = static_cast<int>(std::floor(x));
  b.ly = y - static_cast<float>(y0);
  b.lx = x - static_cast<float>(x0);
  b.hy = 1.f - b.ly;
  b.hx = 1.f - b.lx;
  auto at = [&](int r, int c) { return plane[static_cast<size_t>(r) * w + c]; };
  b.tl = y0 >= 0 && x0 >= 0 ? at(y0, x0) : 0.f;
  b.tr = y0 >= 0 && x0 < w - 1 ? at(y0, x0 + 1) : 0.f;
  b.bl = y0 < h - 1 && x0 >= 0 ? at(y0 + 1, x0) : 0.f;
  b.br = y0 < h - 1 && x0 < w - 1 ? at(y0 + 1, x0 + 1) : 0.f;
  return b;
}

enum class Form {
  kGeneric,   // (hy·lx·tr + ly·lx·br) + (hy·hx·tl + ly·hx·bl)
  kTwoStep,   // top = tl·hx + tr·lx, bottom alike, (bottom − top)·ly + top
  kFourStep,  // tl·(hy·hx), then + tr·(hy·lx), + bl·(ly·hx), + br·(ly·lx)
};

float render_sample(const Bilinear& b, Form form, bool fused) {
  switch (form) {
    case Form::kGeneric: {
      const float w_tr = b.hy * b.lx, w_br = b.ly * b.lx, w_tl = b.hy * b.hx, w_bl = b.ly * b.hx;
      const float p_tr = w_tr * b.tr, p_br = w_br * b.br, p_tl = w_tl * b.tl, p_bl = w_bl * b.bl;
      const float right = p_tr + p_br;
      const float left = p_tl + p_bl;
      return right + left;
    }
    case Form::kTwoStep: {
      const float top = madd(b.tr, b.lx, b.tl * b.hx, fused);
      const float bottom = madd(b.br, b.lx, b.bl * b.hx, fused);
      return madd(bottom - top, b.ly, top, fused);
    }
    case Form::kFourStep: {
      float v = b.tl * (b.hy * b.hx);
      v = madd(b.tr, b.hy * b.lx, v, fused);
      v = madd(b.bl, b.ly * b.hx, v, fused);
      return madd(b.br, b.ly * b.lx, v, fused);
    }
  }
  return 0.f;
}

// Bit for bit, NaN matching any NaN; with `signless_zero` +0 matches −0.
bool same_value(float have, float want, bool signless_zero = false) {
  if (std::isnan(have) || std::isnan(want))
    return std::isnan(have) && std::isnan(want);
  if (signless_zero && have == 0.f && want == 0.f)
    return true;
  return std::memcmp(&have, &want, 4) == 0;
}

// A 3×3 layer (pads 1, stride 1) over a 5 × 4 input and its bottoms. The
// offsets are fractional, several samples fall in the border bands, every
// offset of position (0, 0) is NaN (nothing counts there: the output is its
// bias, −0 kept) and a few are infinite or −0; the input holds −0s.
struct Scene {
  static constexpr int kW = 5, kH = 4, kKernel = 3, kMaxk = 9;
  int channels = 0, out_channels = 0;
  bool masked = false;
  std::vector<float> input, offsets, mask, weight, bias;

  Scene(int in, int out, bool with_mask, unsigned seed)
      : channels(in), out_channels(out), masked(with_mask) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(0.5f, 1.f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    auto value = [&] {
      return (rng() & 1 ? 1.f : -1.f) * std::ldexp(mantissa(rng), exponent(rng));
    };
    input.resize(static_cast<size_t>(in) * kW * kH);
    for (size_t i = 0; i < input.size(); i++)
      input[i] = i % 17 == 5 ? -0.f : value();
    offsets.resize(2 * kMaxk * kW * kH);
    for (float& v : offsets)
      v = 3.f * unit(rng) - 1.5f;
    for (int ch = 0; ch < 2 * kMaxk; ch++)
      offsets[ch * kW * kH] = std::nanf("");
    offsets[1 * kW * kH + 7] = INFINITY;
    offsets[4 * kW * kH + 11] = -INFINITY;
    offsets[6 * kW * kH + 3] = -0.f;
    mask.resize(kMaxk * kW * kH);
    for (float& v : mask)
      v = unit(rng);
    weight.resize(static_cast<size_t>(out) * in * kMaxk);
    for (float& v : weight)
      v = value();
    bias.resize(out);
    for (size_t o = 0; o < bias.size(); o++)
      bias[o] = o % 3 == 1 ? -0.f : value();
  }

  float offset(int ch, int oy, int ox) const { return offsets[(ch * kH + oy) * kW + ox]; }
  float mask_value(int t, int oy, int ox) const {
    return masked ? mask[(t * kH + oy) * kW + ox] : 1.f;
  }
  float w_of(int o, int c, int t) const {
    return weight[(static_cast<size_t>(o) * channels + c) * kMaxk + t];
  }
  // Kernel element t of position (oy, ox) on channel c.
  Bilinear corners(int c, int t, int oy, int ox) const {
    const float y = static_cast<float>(oy - 1 + t / kKernel) + offset(2 * t, oy, ox);
    const float x = static_cast<float>(ox - 1 + t % kKernel) + offset(2 * t + 1, oy, ox);
    return bilinear(input.data() + static_cast<size_t>(c) * kW * kH, kW, kH, y, x);
  }

  // The layer at `level`, loaded and prepared with `opt`.
  LayerPtr layer(const LayerLevel& level, const NetOptions& opt) const {
    LayerPtr l(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt});
    ParamDict pd;
    pd.set_int(0, out_channels);
    pd.set_int(1, kKernel);
    pd.set_int(4, 1);
    pd.set_int(5, 1);
    pd.set_int(6, static_cast<int>(weight.size()));
    EXPECT_EQ(l->load_param(pd), 0);
    Mat w;
    w.create(static_cast<int>(weight.size()), 4u);
    std::memcpy(w.data, weight.data(), sizeof(float) * weight.size());
    Mat b;
    b.create(out_channels, 4u);
    std::memcpy(b.data, bias.data(), sizeof(float) * bias.size());
    const Mat arrays[2] = {w, b};
    MatArrayModelBin mb(arrays);
    EXPECT_EQ(l->load_model(mb), 0);
    EXPECT_EQ(l->create_pipeline(opt), 0);
    return l;
  }

  // The forward's output at packing 1, every bottom packed as the
  // extractor packs it for `level` when the options allow it.
  std::vector<float> run(const Layer& l, const LayerLevel& level, const NetOptions& opt) const {
    auto blob = [&](const std::vector<float>& values, int w, int h, int c) {
      Mat plain = make_blob(3, w, h, 1, c, values.data());
      if (!opt.packing_layout || !l.supports_packing)
        return plain;
      Mat packed;
      EXPECT_EQ(repack_mat(plain, packed, test::packing_for(plain, level.max_packing), opt), 0);
      return packed;
    };
    std::vector<Mat> bottoms = {blob(input, kW, kH, channels), blob(offsets, kW, kH, 2 * kMaxk)};
    if (masked)
      bottoms.push_back(blob(mask, kW, kH, kMaxk));
    std::vector<Mat> tops(1);
    EXPECT_EQ(l.forward(bottoms, tops, opt), 0);
    return test::blob_values(tops[0]);
  }
};

// Lanes folded by halves: lane i + lane i + L/2, down to one.
float folded(std::vector<float> lanes) {
  while (lanes.size() > 1) {
    const size_t half = lanes.size() / 2;
    for (size_t i = 0; i < half; i++)
      lanes[i] += lanes[i + half];
    lanes.resize(half);
  }
  return lanes[0];
}

// How a class adds the products of one output channel.
enum class Sums {
  kChain,       // from the bias, kernel element by kernel element, channels in order
  kGroupDots,   // per kernel element, each input group's lane chain added on its own
  kGathered16,  // AVX-512, packed input: 16 groups a step, the rest one vector each
  kGathered8,   // AVX-512, unpacked input: 8 channels a step, the rest one by one
};

// The documented output of `scene` for a class whose samples take `form`
// and whose sums run as `sums`, with input packing `in_pack`. Kernel
// elements that do not count at a position add nothing.
std::vector<float> render_direct(const Scene& scene,
                                 Form form,
                                 Sums sums,
                                 bool fused,
                                 int in_pack) {
  constexpr int kW = Scene::kW, kH = Scene::kH, kMaxk = Scene::kMaxk;
  const int channels = scene.channels;
  std::vector<float> out(static_cast<size_t>(scene.out_channels) * kW * kH);
  std::vector<float> s(static_cast<size_t>(kMaxk) * channels);
  std::vector<bool> counts(kMaxk);
  for (int oy = 0; oy < kH; oy++) {
    for (int ox = 0; ox < kW; ox++) {
      for (int t = 0; t < kMaxk; t++) {
        counts[t] = scene.corners(0, t, oy, ox).valid;
        for (int c = 0; c < channels && counts[t]; c++) {
          const float sample = render_sample(scene.corners(c, t, oy, ox), form, fused);
          s[static_cast<size_t>(t) * channels + c] = sample * scene.mask_value(t, oy, ox);
        }
      }
      for (int o = 0; o < scene.out_channels; o++) {
        float sum = scene.bias[o];
        for (int t = 0; t < kMaxk; t++) {
          if (!counts[t])
            continue;
          const float* st = s.data() + static_cast<size_t>(t) * channels;
          auto w = [&](int c) { return scene.w_of(o, c, t); };
          switch (sums) {
            case Sums::kChain:
              for (int c = 0; c < channels; c++)
                sum = madd(st[c], w(c), sum, fused);
              break;
            case Sums::kGroupDots:
              for (int g = 0; g < channels; g += in_pack) {
                float dot = st[g] * w(g);
                for (int i = 1; i < in_pack; i++)
                  dot = madd(st[g + i], w(g + i), dot, fused);
                sum += dot;
              }
              break;
            case Sums::kGathered16: {
              const int groups = channels / in_pack;
              int cp = 0;
              if (groups >= 16) {
                std::vector<float> lanes(16, 0.f);
                for (; cp + 16 <= groups; cp += 16)
                  for (int i = 0; i < in_pack; i++)
                    for (int g = 0; g < 16; g++)
                      lanes[g] =
                          std::fma(st[(cp + g) * in_pack + i], w((cp + g) * in_pack + i), lanes[g]);
                sum += folded(lanes);
              }
              for (; cp < groups; cp++) {
                std::vector<float> products(in_pack);
                for (int i = 0; i < in_pack; i++)
                  products[i] = st[cp * in_pack + i] * w(cp * in_pack + i);
                sum += folded(products);
              }
              break;
            }
            case Sums::kGathered8: {
              int c = 0;
              if (channels >= 8) {
                std::vector<float> lanes(8, 0.f);
                for (; c + 8 <= channels; c += 8)
                  for (int l = 0; l < 8; l++)
                    lanes[l] = std::fma(st[c + l], w(c + l), lanes[l]);
                sum += folded(lanes);
              }
              for (; c < channels; c++)
                sum = std::fma(st[c], w(c), sum);
              break;
            }
          }
        }
        out[(static_cast<size_t>(o) * kH + oy) * kW + ox] = sum;
      }
    }
  }
  return out;
}

// The direct path (and the generic class) on every packing pair the
// channel counts give, packing off and on, with fractional offsets:
// - generic: the generic form, a multiply then an add per product, in the
//   order kernel element, channel;
// - x86: the four-step form, fused on FMA and AVX-512; packed outputs
//   (every level) and, below AVX-512, unpacked ones of unpacked inputs add
//   their products in that order, one multiply-add each; below AVX-512 an
//   unpacked output of a packed input adds each group's lane chain on its
//   own; AVX-512 gathers the sums of unpacked outputs.
TEST(DeformableConv2DLayerTest, DirectSumsRenderTheDocumentedSteps) {
  struct Case {
    int channels, out_channels;
    bool mask;
  };
  const Case kCases[] = {{5, 3, false},   {9, 3, true},   {12, 8, true},   {8, 12, false},
                         {16, 16, true},  {7, 16, true},  {16, 5, true},   {32, 12, false},
                         {240, 3, false}, {256, 3, true}, {272, 3, false}, {136, 3, true},
                         {68, 3, false},  {8, 3, true},   {17, 3, false}};
  for (const Case& cs : kCases) {
    const Scene scene(cs.channels, cs.out_channels, cs.mask, 100 + cs.channels + cs.out_channels);
    for (const LayerLevel& level : layer_levels()) {
      const std::string name = level.name;
      for (bool packing : {false, true}) {
        if (name == "generic" && packing)
          continue;
        SCOPED_TRACE(testing::Message()
                     << name << ", " << cs.channels << " -> " << cs.out_channels
                     << (packing ? ", packed" : "") << (cs.mask ? ", mask" : ""));
        NetOptions opt;
        opt.gemm_conv = false;
        opt.packing_layout = packing;
        LayerPtr layer = scene.layer(level, opt);
        const std::vector<float> got = scene.run(*layer, level, opt);
        const bool fused = name == "fma" || name == "avx512";
        Form form = Form::kFourStep;
        Sums sums = Sums::kChain;
        int in_pack = 1;
        if (name == "generic") {
          form = Form::kGeneric;
        } else {
          const auto& x86 = static_cast<const DeformableConv2D_x86&>(*layer);
          in_pack = x86.in_pack;
          if (x86.out_pack == 1 && name == "avx512")
            sums = in_pack == 1 ? Sums::kGathered8 : Sums::kGathered16;
          else if (x86.out_pack == 1 && in_pack > 1)
            sums = Sums::kGroupDots;
        }
        const std::vector<float> want = render_direct(scene, form, sums, fused, in_pack);
        ASSERT_EQ(got.size(), want.size());
        int wrong = 0;
        for (size_t i = 0; i < got.size(); i++) {
          if (!same_value(got[i], want[i]) && wrong++ < 3)
            ADD_FAILURE() << "value " << i << ": " << got[i] << ", steps " << want[i];
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

// The Gemm path's column fill, seen through a product that hands each
// column on unchanged: a 1×1 kernel without pads and weights of the
// identity, so that output channel o is column o (the product's sum starts
// at +0, so the sign of a zero is not seen). Unpacked input: one channel,
// the two-step form (fused on FMA and AVX-512), with NaN, infinities and
// −0 in the input; an infinite top corner makes the sample NaN,
// (bottom − top)·ly + top. Packed input (4, 8 and 16 channels at the levels
// that pack them): the four-step form on whole groups.
TEST(DeformableConv2DLayerTest, ColumnFillRendersTheDocumentedForms) {
  constexpr int kW = 6, kH = 5;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  std::uniform_real_distribution<float> mantissa(0.5f, 1.f);
  std::uniform_int_distribution<int> exponent(-6, 6);
  for (const int channels : {1, 4, 8, 16}) {
    std::vector<float> input(static_cast<size_t>(channels) * kW * kH);
    for (float& v : input)
      v = (rng() & 1 ? 1.f : -1.f) * std::ldexp(mantissa(rng), exponent(rng));
    if (channels == 1) {
      input[2] = INFINITY;            // row 0: a top corner
      input[kW * 4 + 3] = -INFINITY;  // row h − 1: the top corner of the band below
      input[kW * 2 + 4] = std::nanf("");
      input[kW * 3 + 1] = -0.f;
    }
    std::vector<float> offsets(2 * kW * kH), mask(kW * kH);
    for (float& v : offsets)
      v = 2.4f * unit(rng) - 1.2f;
    for (float& v : mask)
      v = unit(rng);
    offsets[0] = std::nanf("");
    offsets[kW * kH + 9] = INFINITY;
    // Rows −0.5 and h − 0.5 (one row of corners present).
    for (int ox = 0; ox < kW; ox++) {
      offsets[ox] = -0.5f;
      offsets[4 * kW + ox] = 0.5f;
    }
    std::vector<float> identity(static_cast<size_t>(channels) * channels, 0.f);
    for (int c = 0; c < channels; c++)
      identity[static_cast<size_t>(c) * channels + c] = 1.f;
    for (const LayerLevel& level : layer_levels()) {
      const std::string name = level.name;
      if (name == "generic" || (channels > 1 && channels > level.max_packing))
        continue;
      for (bool masked : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << name << ", " << channels << " channels" << (masked ? ", mask" : ""));
        NetOptions opt;
        opt.packing_layout = channels > 1;
        LayerPtr layer(new_layer_at(level, LayerType::DeformableConv2D), LayerDeleter{opt});
        ParamDict pd;
        pd.set_int(0, channels);
        pd.set_int(1, 1);
        pd.set_int(6, channels * channels);
        ASSERT_EQ(layer->load_param(pd), 0);
        Mat weights;
        weights.create(channels * channels, 4u);
        std::memcpy(weights.data, identity.data(), sizeof(float) * identity.size());
        const Mat arrays[1] = {weights};
        MatArrayModelBin mb(arrays);
        ASSERT_EQ(layer->load_model(mb), 0);
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        ASSERT_EQ(static_cast<const DeformableConv2D_x86&>(*layer).in_pack, channels);
        Mat in;
        ASSERT_EQ(repack_mat(make_blob(3, kW, kH, 1, channels, input.data()), in, channels, opt),
                  0);
        std::vector<Mat> bottoms = {in, make_blob(3, kW, kH, 1, 2, offsets.data())};
        if (masked)
          bottoms.push_back(make_blob(3, kW, kH, 1, 1, mask.data()));
        std::vector<Mat> tops(1);
        ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
        const std::vector<float> got = test::blob_values(tops[0]);
        ASSERT_EQ(got.size(), input.size());
        const bool fused = name == "fma" || name == "avx512";
        int wrong = 0;
        for (int c = 0; c < channels; c++) {
          for (int oy = 0; oy < kH; oy++) {
            for (int ox = 0; ox < kW; ox++) {
              const size_t at = static_cast<size_t>(oy) * kW + ox;
              const Bilinear b = bilinear(input.data() + static_cast<size_t>(c) * kW * kH, kW, kH,
                                          static_cast<float>(oy) + offsets[at],
                                          static_cast<float>(ox) + offsets[kW * kH + at]);
              float want = 0.f;
              if (b.valid) {
                want = render_sample(b, channels == 1 ? Form::kTwoStep : Form::kFourStep, fused);
                if (masked)
                  want *= mask[at];
              }
              const float have = got[c * kW * kH + at];
              if (!same_value(have, want, true) && wrong++ < 3)
                ADD_FAILURE() << "channel " << c << " at " << oy << "," << ox << ": " << have
                              << ", steps " << want;
            }
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
