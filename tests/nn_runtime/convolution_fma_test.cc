// The FMA and AVX Convolution classes (one frame, the level's kernels): the
// case table against the PyTorch oracle (oracles/convolution_fma.py, every
// level, packing off and on) with the path each row must take, the path rules
// against a Python rendering of them (injected L2 sizes), the weight layouts
// element by element, and the refusals of create_pipeline and forward.
// ConvolutionFmaTest is skipped without FMA, ConvolutionAvxTest without AVX;
// CTest runs each under the instruction-set caps that select its class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_x86_avx.h"
#include "nn_runtime/layer/x86/convolution_x86_avx512.h"
#include "nn_runtime/layer/x86/convolution_x86_fma.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_fma.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_fma.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/activation_steps_check.h"
#include "tests/nn_runtime/isa_parts.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/nn_runtime/weight_layout_util.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using Path = sse2::Convolution_sse2::Path;

struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(NetOptions());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<fma::Convolution_fma, LayerDeleter>;

TEST(ConvolutionFmaTest, CaseTable) {
  test::run_layer_fixture("convolution_fma");
}

Path path_named(const std::string& name) {
  if (name == "dedicated")
    return Path::kPacked3x3;
  if (name == "general")
    return Path::kPackedGeneral;
  if (name == "gemm")
    return Path::kGemm;
  if (name == "dilation")
    return Path::kDilation;
  if (name == "winograd")
    return Path::kWinograd;
  ADD_FAILURE() << "no path " << name;
  return Path::kNone;
}

// Every row of the case table prepares the path its name gives, packing on
// and off, in the class `Conv`.
template <typename Conv>
void expect_case_table_paths() {
  int checked = 0;
  for (const test::FixtureCase& c : test::fixture_cases("convolution_fma")) {
    if (c.expect != "ok")
      continue;
    SCOPED_TRACE(c.name);
    const size_t plain_at = c.name.rfind("__");
    const size_t packed_at = c.name.rfind("__", plain_at - 1);
    ASSERT_NE(packed_at, std::string::npos);
    const std::string packed = c.name.substr(packed_at + 2, plain_at - packed_at - 2);
    const std::string plain = c.name.substr(plain_at + 2);
    for (bool packing : {true, false}) {
      std::unique_ptr<Conv, LayerDeleter> layer(new Conv());
      for (const test::FixtureCase::Hint& hint : c.hints) {
        Mat shape;
        shape.dims = 3;
        shape.w = hint.w;
        shape.h = hint.h;
        (hint.blob == "top" ? layer->top_shapes : layer->bottom_shapes).push_back(shape);
      }
      ASSERT_EQ(test::load_case(*layer, c), 0);
      NetOptions opt;
      opt.num_threads = 1;
      opt.packing_layout = packing;
      for (const auto& [key, value] : c.options) {
        if (key == "gemm_conv")
          opt.gemm_conv = value != 0;
        else if (key == "winograd_conv")
          opt.winograd_conv = value != 0;
        else if (key == "winograd_variant_1")
          opt.winograd_variant_1 = value != 0;
        else if (key == "winograd_variant_2")
          opt.winograd_variant_2 = value != 0;
        else if (key == "winograd_variant_3")
          opt.winograd_variant_3 = value != 0;
      }
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_EQ(layer->prepared_path(), path_named(packing ? packed : plain))
          << (packing ? "packed" : "plain");
      // A forced Winograd kind: its weights alone are prepared.
      for (const auto& [kind, weights] :
           {std::pair<std::string, const Mat*>{"F23", &layer->winograd_f23_weights},
            {"F43", &layer->winograd_f43_weights},
            {"F63", &layer->winograd_f63_weights}}) {
        const bool forced = c.name.rfind("winograd_" + kind + "_", 0) == 0;
        if (c.name.rfind("winograd_F", 0) == 0) {
          EXPECT_EQ(weights->empty(), !forced) << kind;
        }
      }
      EXPECT_TRUE(layer->weight_data.empty());
      checked++;
    }
  }
  EXPECT_GT(checked, 80);
}

TEST(ConvolutionFmaTest, CaseTablePaths) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  expect_case_table_paths<fma::Convolution_fma>();
}

TEST(ConvolutionAvxTest, CaseTablePaths) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  expect_case_table_paths<avx::Convolution_avx>();
}

// The registry hands out the AVX class where AVX is the best level (the
// "avx" cap hides FMA), the FMA class where FMA is, and the AVX-512 class
// where AVX-512 is.
TEST(ConvolutionAvxTest, RegistryClass) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  std::unique_ptr<Layer> layer(new_cpu_layer(LayerType::Convolution));
  ASSERT_NE(layer, nullptr);
  if (cpu_has_avx512())
    EXPECT_NE(dynamic_cast<avx512::Convolution_avx512*>(layer.get()), nullptr);
  else if (cpu_has_fma())
    EXPECT_NE(dynamic_cast<fma::Convolution_fma*>(layer.get()), nullptr);
  else
    EXPECT_NE(dynamic_cast<avx::Convolution_avx*>(layer.get()), nullptr);
}

// The rules of the path choice, rendered in Python from their description
// and compared over a table of shapes, options and L2 sizes, with the
// weight-volume boundary S = L2 and a volume beyond 32 bits.
TEST(ConvolutionFmaTest, PathRulesAgainstPython) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const char* kRules = R"PY(
def packing(n, packed):
    if not packed:
        return 1
    return 8 if n % 8 == 0 else 4 if n % 4 == 0 else 1

DEDICATED = {(8, 8, 3, 1), (8, 8, 2, 1), (1, 8, 3, 1), (1, 8, 3, 2), (8, 1, 3, 1),
             (1, 4, 3, 1), (1, 4, 3, 2)}

def path(cin, cout, kw, kh, sw, sh, dw, dh, packed, gemm, l2, wino):
    if not packed and kw == kh and dw != 1 and dh == dw and sw == 1 and sh == 1:
        return "dilation"
    if (wino and kw == 3 and kh == 3 and sw == 1 and sh == 1 and dw == 1 and dh == 1 and
            (cin >= 9 or cout >= 9)):
        return "winograd"
    s = 8 * cout * dw * dh * sw * sh * kw * kh * cin
    if (kw == 1 and kh == 1) or (gemm and (s > l2 or cin > 16 or cout > 16)):
        return "gemm"
    pi, po = packing(cin, packed), packing(cout, packed)
    if dw == 1 and dh == 1 and kw == kh and sw == sh and (pi, po, kw, sw) in DEDICATED:
        return "dedicated"
    return "general"

rows = []
for cin in (1, 3, 4, 8, 13, 16, 17, 29):
    for cout in (1, 4, 8, 13, 16, 24, 29):
        for kw, kh, sw, sh, dw, dh in ((3, 3, 1, 1, 1, 1), (3, 3, 2, 2, 1, 1), (2, 2, 1, 1, 1, 1),
                                       (1, 1, 1, 1, 1, 1), (1, 1, 2, 2, 1, 1), (1, 1, 1, 1, 2, 2),
                                       (3, 3, 1, 1, 2, 2), (3, 3, 1, 2, 1, 1), (5, 5, 2, 2, 1, 1),
                                       (3, 1, 1, 1, 1, 1), (3, 3, 1, 1, 2, 3), (7, 7, 2, 2, 1, 1),
                                       (3, 3, 2, 1, 1, 1), (3, 3, 2, 2, 2, 2)):
            for packed in (0, 1):
                for gemm in (0, 1):
                    for wino in (0, 1):
                        rows.append((cin, cout, kw, kh, sw, sh, dw, dh, packed, gemm, 1 << 20,
                                     wino))
# The boundary of the weight volume: S = L2 stays direct, S = L2 + 1 and
# above take gemm; 8 x 16 x 16 x 4096 x 64 x 16 is 2^33 (0 in 32 bits).
for cin, cout, k, s, d in ((8, 8, 3, 1, 1), (16, 16, 3, 1, 1), (4, 4, 5, 2, 1), (16, 16, 64, 4, 8)):
    volume = 8 * cout * d * d * s * s * k * k * cin
    for l2 in (volume - 1, volume, volume + 1):
        for packed in (0, 1):
            rows.append((cin, cout, k, k, s, s, d, d, packed, 1, l2, 0))
for r in rows:
    print(" ".join(str(v) for v in r), path(*r))
)PY";
  std::istringstream lines(test_support::RunPython(kRules));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int cin, cout, kw, kh, sw, sh, dw, dh, packed, gemm, wino;
    long long l2;
    std::string want;
    ASSERT_TRUE(in >> cin >> cout >> kw >> kh >> sw >> sh >> dw >> dh >> packed >> gemm >> l2 >>
                wino >> want)
        << line;
    SCOPED_TRACE(line);
    fma::Convolution_fma layer;
    layer.output_channels = cout;
    layer.kernel_w = kw;
    layer.kernel_h = kh;
    layer.stride_w = sw;
    layer.stride_h = sh;
    layer.dilation_w = dw;
    layer.dilation_h = dh;
    layer.weight_count = cout * cin * kw * kh;
    NetOptions opt;
    opt.packing_layout = packed != 0;
    opt.gemm_conv = gemm != 0;
    opt.winograd_conv = wino != 0;
    EXPECT_EQ(layer.choose_fp32_path(opt, l2), path_named(want));
    checked++;
  }
  EXPECT_GT(checked, 4800);
}

// The F(6,3) shape rule of the FMA and AVX classes against its table, as
// ranges of min(w, h) by the bands of input (rows) and output (columns)
// channels 8-15, 16-31 and 32-63; false outside those bands and ranges.
TEST(ConvolutionFmaTest, WinogradF63RuleFollowsItsTable) {
  struct Range {
    int low, high;
  };
  const std::vector<Range> kTable[3][3] = {
      {{}, {{31, 32}, {39, 44}, {47, 212}}, {{7, 14}, {17, 20}, {23, 26}, {31, 38}, {43, 162}}},
      {{{19, 20}, {33, 38}, {43, 44}, {47, 128}, {155, 210}},
       {{11, 14}, {27, 38}, {43, 44}, {47, 74}, {81, 110}, {117, 170}, {177, 182}},
       {{11, 14}, {19, 20}, {23, 44}, {47, 92}, {95, 188}}},
      {{{11, 14}, {19, 20}, {31, 38}, {43, 44}, {55, 162}},
       {{13, 14}, {19, 20}, {23, 38}, {43, 44}, {47, 140}},
       {{11, 14}, {19, 20}, {23, 44}, {47, 56}, {63, 130}}},
  };
  auto band = [](int channels) {
    return channels < 8 ? -1 : channels < 16 ? 0 : channels < 32 ? 1 : channels < 64 ? 2 : -1;
  };
  int checked = 0;
  for (int in : {7, 8, 15, 16, 31, 32, 63, 64, 512}) {
    for (int out : {7, 8, 15, 16, 31, 32, 63, 64, 512}) {
      for (int m = 1; m <= 230; m++) {
        bool want = false;
        if (band(in) >= 0 && band(out) >= 0) {
          for (const Range& r : kTable[band(in)][band(out)])
            want = want || (m >= r.low && m <= r.high);
        }
        SCOPED_TRACE(::testing::Message() << in << " to " << out << ", m " << m);
        // min(w, h) decides, whichever side it is.
        ASSERT_EQ(sse2::conv3x3s1_winograd_rule_fma(in, out, m, m + 3), want);
        ASSERT_EQ(sse2::conv3x3s1_winograd_rule_fma(in, out, m + 1, m), want);
        if (cpu_has_avx512()) {
          ASSERT_EQ(avx512::winograd63_shape_rule_avx512(in, out, m, m + 3), want);
          ASSERT_EQ(avx512::winograd63_shape_rule_avx512(in, out, m + 1, m), want);
        }
        checked++;
      }
    }
  }
  EXPECT_EQ(checked, 81 * 230);
}

using test::floats_of;
using test::numbered_weights;
constexpr float (*W)(int, int, int) = test::numbered_weight;

// The grouped layout of the general kernel, and the same floats from the
// copy of the routine in the AVX object.
TEST(ConvolutionFmaTest, GroupedWeightLayout) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  struct Case {
    const char* name;
    int n_out, n_in, kw, kh;
    int w, h, c;
    int channel;
    std::vector<float> want;  // the first floats of `channel`
  };
  std::vector<float> eight;  // 23 from 15, 3x3: output group 0, input group 0, k = 0
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++)
      eight.push_back(W(j, i, 0));
  std::vector<float> pair_of_8;  // outputs 20-21 over inputs 0-7 at k = 0
  for (int j = 0; j < 2; j++)
    for (int i = 0; i < 8; i++)
      pair_of_8.push_back(W(20 + j, i, 0));
  const Case cases[] = {
      {"23 from 15, 3x3: group of 8", 23, 15, 3, 3, 9 * 64, 4, 5, 0, eight},
      {"23 from 15, 3x3: group of 2", 23, 15, 3, 3, 9 * 64, 4, 5, 3, pair_of_8},
      {"23 from 15, 3x3: group of 1 over inputs 0-7, k 0",
       23,
       15,
       3,
       3,
       9 * 64,
       4,
       5,
       4,
       {W(22, 0, 0), W(22, 1, 0), W(22, 2, 0), W(22, 3, 0), W(22, 4, 0), W(22, 5, 0), W(22, 6, 0),
        W(22, 7, 0), W(22, 0, 1)}},
      {"3 from 3, 1x2: pair over inputs 0-1 then input 2",
       3,
       3,
       2,
       1,
       8,
       2,
       2,
       0,
       {W(0, 0, 0), W(1, 0, 0), W(0, 1, 0), W(1, 1, 0), W(0, 0, 1), W(1, 0, 1), W(0, 1, 1),
        W(1, 1, 1), W(0, 2, 0), W(1, 2, 0), W(0, 2, 1), W(1, 2, 1)}},
      {"6 from 4, 1x1: group of 4 then 2",
       6,
       4,
       1,
       1,
       16,
       1,
       2,
       1,
       {W(4, 0, 0), W(4, 1, 0), W(4, 2, 0), W(4, 3, 0), W(5, 0, 0), W(5, 1, 0), W(5, 2, 0),
        W(5, 3, 0)}},
      {"1 from 1, 1x3", 1, 1, 3, 1, 3, 1, 1, 0, {W(0, 0, 0), W(0, 0, 1), W(0, 0, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat weights = numbered_weights(c.n_out, c.n_in, c.kw * c.kh);
    Mat packed, packed_avx;
    fma::conv_general_pack_weights_fma(weights, packed, c.n_in, c.n_out, c.kw, c.kh);
    avx::conv_general_pack_weights_fma(weights, packed_avx, c.n_in, c.n_out, c.kw, c.kh);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(packed.w, c.w);
    EXPECT_EQ(packed.h, c.h);
    EXPECT_EQ(packed.c, c.c);
    EXPECT_EQ(packed.elemsize, 4u);
    EXPECT_EQ(floats_of(packed, c.channel, c.want.size()), c.want);
    EXPECT_EQ(test::blob_values(packed), test::blob_values(packed_avx));
  }
}

// A w × h blob of `channels` scalar channels at packing P holding `at(c, i)`
// at channel c, pixel i.
template <typename Value>
Mat packed_blob(int w, int h, int channels, int P, Value at) {
  Mat m;
  m.create(w, h, channels / P, 4u * P, P, nullptr);
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < w * h; i++)
      static_cast<float*>(m.data)[(c / P) * m.cstep * P + static_cast<size_t>(i) * P + c % P] =
          at(c, i);
  return m;
}

// The general kernel of each level, where the processor has the level.
struct GeneralKernelLevel {
  IsaLevel level;
  decltype(&fma::conv_general_packed_fma) kernel;
  bool fused;
  int (*runs)();
};
const GeneralKernelLevel kGeneralKernelLevels[] = {
    {IsaLevel::kFma, fma::conv_general_packed_fma, true, cpu_has_fma},
    {IsaLevel::kAvx, avx::conv_direct_packed, false, cpu_has_avx}};

// The general kernel's sums to the bit, a fused multiply-add per term at
// FMA, a rounded product then its sum at AVX. Output groups of 8 and 4: per
// output four chains, chain 0 from the bias and 1-3 from zero, input lane i
// of each group (8, 4, 2 or 1 channels from the first) into chain i mod 4 at
// each kernel position in raster order, lane i before i + 4, then
// A0 + (A1 + (A2 + A3)). Output groups of 2 and 1: per output one sum per
// lane of the input groups of 8 and of 4 from zero, reduced with the bias in
// its fixed tree, then the input groups of 2 and 1 term by term. Input
// packings 8, 4 and 1, output packings 8, 4 and 1, rows that end in runs of
// 3, 2 and 1 after the blocks of 12 (and one of 7 outputs) or in single
// pixels after blocks of 8, and strides that put neighbouring outputs 1 to
// 16 floats apart and one (3) that the kernel takes at run time.
TEST(ConvolutionFmaTest, GeneralKernelSumsInTheirOrder) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  struct Case {
    const char* name;
    int n_in, p_in, n_out, p_out, kw, kh, sw, sh, dw, dh, w, h;
    bool bias;
  } const cases[] = {
      {"15 at packing 1 to 12 at packing 4, 3x3", 15, 1, 12, 4, 3, 3, 1, 1, 1, 1, 19, 4, true},
      {"12 at packing 4 to 16 at packing 8, 2x3 s2", 12, 4, 16, 8, 2, 3, 2, 1, 1, 1, 36, 5, true},
      {"16 at packing 8 to 12 at packing 1, 3x3 s2 d2", 16, 8, 12, 1, 3, 3, 2, 2, 2, 2, 39, 9,
       false},
      {"3 at packing 1 to 8 at packing 8, 5x1 s3", 3, 1, 8, 8, 5, 1, 3, 1, 1, 1, 55, 3, true},
      {"9 at packing 1 to 4 at packing 4, 1x2 s2 d3", 9, 1, 4, 4, 1, 2, 2, 1, 1, 3, 14, 7, false},
      {"8 at packing 8 to 8 at packing 8, 3x3", 8, 8, 8, 8, 3, 3, 1, 1, 1, 1, 15, 3, true},
      {"15 at packing 1 to 23 at packing 1, 3x3", 15, 1, 23, 1, 3, 3, 1, 1, 1, 1, 19, 4, true},
      {"12 at packing 4 to 6 at packing 1, 2x3 s2", 12, 4, 6, 1, 2, 3, 2, 1, 1, 1, 36, 5, true},
      {"16 at packing 8 to 13 at packing 1, 3x3 s2 d2", 16, 8, 13, 1, 3, 3, 2, 2, 2, 2, 39, 9,
       true},
      {"3 at packing 1 to 7 at packing 1, 5x1 s3", 3, 1, 7, 1, 5, 1, 3, 1, 1, 1, 55, 3, true},
      {"9 at packing 1 to 3 at packing 1, 1x2 s2 d3", 9, 1, 3, 1, 1, 2, 2, 1, 1, 3, 14, 7, false},
  };
  for (const GeneralKernelLevel& level : kGeneralKernelLevels) {
    if (!level.runs())
      continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(isa_level_name(level.level)) + ": " + c.name);
      const int npos = c.kw * c.kh;
      const int outw = (c.w - c.dw * (c.kw - 1) - 1) / c.sw + 1;
      const int outh = (c.h - c.dh * (c.kh - 1) - 1) / c.sh + 1;
      auto x = [&](int ch, int i) { return std::sin(0.7f * ch + 0.37f * i) * 1.3f; };
      const Mat input = packed_blob(c.w, c.h, c.n_in, c.p_in, x);
      Mat weight_data;
      weight_data.create(c.n_out * c.n_in * npos, 4u);
      float* wd = static_cast<float*>(weight_data.data);
      for (int i = 0; i < c.n_out * c.n_in * npos; i++)
        wd[i] = std::cos(0.31f * i) * 0.9f;
      std::vector<float> bias(c.n_out);
      for (int o = 0; o < c.n_out; o++)
        bias[o] = 0.25f * (o % 5) - 0.5f;
      Mat packed;
      fma::conv_general_pack_weights_fma(weight_data, packed, c.n_in, c.n_out, c.kw, c.kh);
      Mat top;
      top.create(outw, outh, c.n_out / c.p_out, 4u * c.p_out, c.p_out, nullptr);
      level.kernel(input, top, packed, c.bias ? bias.data() : nullptr, c.kw, c.kh, c.dw, c.dh, c.sw,
                   c.sh, 0, Mat());
      auto group_of = [](int n, int first) {
        return n - first >= 8 ? 8 : n - first >= 4 ? 4 : n - first >= 2 ? 2 : 1;
      };
      auto mul_add = [&](float a, float b, float sum) {
        if (level.fused)
          return std::fma(a, b, sum);
        const float product = a * b;
        return sum + product;
      };
      for (int q = 0; q < c.n_out; q += group_of(c.n_out, q))
        for (int o = q; o < q + group_of(c.n_out, q); o++) {
          const int g_out = group_of(c.n_out, q);
          const float b = c.bias ? bias[o] : 0.f;
          for (int y = 0; y < outh; y++) {
            for (int ox = 0; ox < outw; ox++) {
              // Every input group's terms in order: (group size, lane, value, weight).
              auto each_term = [&](auto&& add) {
                for (int p = 0; p < c.n_in; p += group_of(c.n_in, p))
                  for (int ky = 0; ky < c.kh; ky++)
                    for (int kx = 0; kx < c.kw; kx++)
                      for (int i = 0; i < group_of(c.n_in, p); i++)
                        add(group_of(c.n_in, p), i,
                            x(p + i, (y * c.sh + ky * c.dh) * c.w + ox * c.sw + kx * c.dw),
                            wd[((o * c.n_in) + p + i) * npos + ky * c.kw + kx]);
              };
              float want;
              if (g_out >= 4) {
                float a[4] = {b, 0.f, 0.f, 0.f};
                each_term(
                    [&](int, int i, float xv, float wv) { a[i % 4] = mul_add(xv, wv, a[i % 4]); });
                want = a[0] + (a[1] + (a[2] + a[3]));
              } else {
                float lane8[8] = {}, lane4[4] = {};
                each_term([&](int g, int i, float xv, float wv) {
                  if (g == 8)
                    lane8[i] = mul_add(xv, wv, lane8[i]);
                  else if (g == 4)
                    lane4[i] = mul_add(xv, wv, lane4[i]);
                });
                const float t0 = (lane8[2] + lane8[6]) + (lane8[0] + lane8[4]);
                const float t1 = (lane8[3] + lane8[7]) + (lane8[1] + lane8[5]);
                const float u0 = lane4[2] + lane4[0];
                const float u1 = lane4[3] + lane4[1];
                want = g_out == 2 ? ((t0 + b) + (t1 + u0)) + u1 : ((t0 + b) + t1) + (u0 + u1);
                each_term([&](int g, int, float xv, float wv) {
                  if (g < 4)
                    want = mul_add(xv, wv, want);
                });
              }
              const float got = static_cast<const float*>(
                  top.data)[(o / c.p_out) * top.cstep * c.p_out +
                            (static_cast<size_t>(y) * outw + ox) * c.p_out + o % c.p_out];
              ASSERT_EQ(got, want) << "output " << o << " at " << ox << ", " << y;
            }
          }
        }
    }
  }
}

// The general kernel's fused activation, against its sums without one:
// output groups of 8 and 4 take the FMA level's layer steps (mish's 4-lane
// product folded into its last fused step) or the AVX level's depthwise
// steps (tanh by the refined quotient) at the group's width, groups of 2
// and 1 apply_activation_scalar. 14 outputs at packing 1 (groups 0–7, 8–11,
// 12–13) and 12 at packing 4; a NaN and an infinity among the inputs.
TEST(ConvolutionFmaTest, GeneralKernelActivationSteps) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  struct Case {
    int n_out, p_out;
  } const cases[] = {{14, 1}, {12, 4}};
  const int n_in = 5, k = 3, w = 17, h = 5;
  const int outw = w - k + 1, outh = h - k + 1;
  const Mat input = packed_blob(w, h, n_in, 1, [](int c, int i) {
    if (c == 0 && i == 20)
      return std::numeric_limits<float>::quiet_NaN();
    if (c == 3 && i == 43)
      return std::numeric_limits<float>::infinity();
    return 12.f * std::sin(0.7f * c + 0.37f * i);
  });
  for (const GeneralKernelLevel& level : kGeneralKernelLevels) {
    if (!level.runs())
      continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << isa_level_name(level.level) << ": " << c.n_out
                                      << " outputs at packing " << c.p_out);
      Mat weight_data;
      weight_data.create(c.n_out * n_in * k * k, 4u);
      for (int i = 0; i < c.n_out * n_in * k * k; i++)
        static_cast<float*>(weight_data.data)[i] = std::cos(0.31f * i) * 0.9f;
      std::vector<float> bias(c.n_out);
      for (int o = 0; o < c.n_out; o++)
        bias[o] = 1.5f * o - 10.f;
      Mat packed;
      fma::conv_general_pack_weights_fma(weight_data, packed, n_in, c.n_out, k, k);
      test::expect_activation_steps(
          level.level,
          level.fused ? VectorFunction::kActivation : VectorFunction::kDepthwiseActivation,
          [](int channel) { return channel < 8    ? 8
                                   : channel < 12 ? 4
                                                  : 0; },
          [&](const test::Activation& activation) {
            Mat top;
            top.create(outw, outh, c.n_out / c.p_out, 4u * c.p_out, c.p_out, nullptr);
            level.kernel(input, top, packed, bias.data(), k, k, 1, 1, 1, 1, activation.type,
                         test::activation_args(activation));
            return top;
          });
    }
  }
}

// The per-packing layout of the dedicated kernels: 16 → 16 from packing 8 to
// 8, 3x3: float 8i + j of element (k, r) in channel g is W(8g + j, 8r + i, k).
TEST(ConvolutionFmaTest, PerPackingWeightLayout) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  const Mat weights = numbered_weights(16, 16, 9);
  Mat packed, packed_avx;
  fma::conv_direct_pack_weights_fma(weights, packed, 16, 16, 3, 3, 8, 8);
  avx::conv_direct_pack_weights_fma(weights, packed_avx, 16, 16, 3, 3, 8, 8);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(packed.elemsize, 256u);
  EXPECT_EQ(packed.packing, 64);
  EXPECT_EQ(packed.w, 9);
  EXPECT_EQ(packed.h, 2);
  EXPECT_EQ(packed.c, 2);
  for (int g = 0; g < 2; g++)
    for (int r = 0; r < 2; r++)
      for (int k = 0; k < 9; k++) {
        const size_t at = packed.cstep * g * 64 + (static_cast<size_t>(r) * 9 + k) * 64;
        const float* e = static_cast<const float*>(packed.data) + at;
        const float* e_avx = static_cast<const float*>(packed_avx.data) + at;
        for (int i = 0; i < 8; i++)
          for (int j = 0; j < 8; j++) {
            ASSERT_EQ(e[i * 8 + j], W(8 * g + j, 8 * r + i, k)) << g << r << k << i << j;
            ASSERT_EQ(e_avx[i * 8 + j], e[i * 8 + j]);
          }
      }
}

template <typename Conv = fma::Convolution_fma>
std::unique_ptr<Conv, LayerDeleter> make_layer(int C_in,
                                               int C_out,
                                               int k,
                                               int stride,
                                               int dilation,
                                               int activation) {
  std::unique_ptr<Conv, LayerDeleter> layer(new Conv());
  ParamDict pd;
  pd.set_int(0, C_out);
  pd.set_int(1, k);
  pd.set_int(2, dilation);
  pd.set_int(3, stride);
  pd.set_int(6, C_out * C_in * k * k);
  pd.set_int(9, activation);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat weights;
  weights.create(C_out * C_in * k * k, 4u);
  for (int i = 0; i < C_out * C_in * k * k; i++)
    static_cast<float*>(weights.data)[i] = (i % 5 - 2) * 0.25f;
  const Mat arrays[1] = {weights};
  MatArrayModelBin mb(arrays);
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

Mat ramp(int w, int h, int c) {
  Mat x;
  x.create(w, h, c, 4u);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      static_cast<float*>(x.data)[x.cstep * q + i] = static_cast<float>((i + q) % 7) - 3.f;
  return x;
}

// The thread count of create_pipeline (0: the default count) and of the
// forward change nothing in the values, on every path (Winograd blocks its
// weights for the load-time count, and every forward with it).
TEST(ConvolutionAvxTest, ThreadCountsGiveTheSameValues) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  struct Case {
    const char* name;
    int C_in, C_out, k, stride, dilation;
    bool packing;
  } const cases[] = {
      {"gemm", 16, 24, 1, 1, 1, true},
      {"dedicated 8 to 8", 8, 8, 3, 1, 1, true},
      {"dedicated 1 to 4, stride 2", 3, 4, 3, 2, 1, true},
      {"general", 13, 6, 5, 1, 1, true},
      {"dilation", 4, 5, 3, 1, 2, false},
      {"winograd", 16, 24, 3, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat x = ramp(29, 7, c.C_in);
    std::vector<float> first;
    for (int load_threads : {0, 1, 4}) {
      std::unique_ptr<avx::Convolution_avx, LayerDeleter> layer =
          make_layer<avx::Convolution_avx>(c.C_in, c.C_out, c.k, c.stride, c.dilation, 1);
      NetOptions opt;
      opt.num_threads = load_threads;
      opt.packing_layout = c.packing;
      opt.gemm_conv = false;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      for (int threads : {1, 4}) {
        opt.num_threads = threads;
        Mat top;
        ASSERT_EQ(layer->forward(x, top, opt), 0);
        if (first.empty())
          first = test::blob_values(top);
        else
          EXPECT_EQ(test::blob_values(top), first) << load_threads << " then " << threads;
      }
    }
  }
}

// Winograd weights blocked for 4 threads and a forward given 2: one line with
// both counts on every such forward, in the class `Conv`, and none while the
// counts agree.
template <typename Conv>
void expect_thread_count_change_logged() {
  std::unique_ptr<Conv, LayerDeleter> layer = make_layer<Conv>(16, 24, 3, 1, 1, 1);
  NetOptions opt;
  opt.num_threads = 4;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  ASSERT_EQ(layer->prepared_path(), Path::kWinograd);
  const Mat x = ramp(13, 11, 16);
  Mat top;
  {
    test::LogCapture log;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    EXPECT_TRUE(log.lines().empty());
  }
  opt.num_threads = 2;
  test::LogCapture log;
  for (int call = 0; call < 2; call++)
    ASSERT_EQ(layer->forward(x, top, opt), 0);
  ASSERT_EQ(log.lines().size(), 2u);
  for (const std::string& line : log.lines())
    EXPECT_NE(
        line.find("opt.num_threads 2 changed, convolution winograd will use load-time value 4"),
        std::string::npos)
        << line;
  // A forward count of 0 differs from the stored one too.
  log.clear();
  opt.num_threads = 0;
  ASSERT_EQ(layer->forward(x, top, opt), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("opt.num_threads 0 changed"), std::string::npos) << log.lines()[0];
}

TEST(ConvolutionFmaTest, WinogradLogsAChangedThreadCountOnEveryForward) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  expect_thread_count_change_logged<fma::Convolution_fma>();
}

TEST(ConvolutionAvxTest, WinogradLogsAChangedThreadCountOnEveryForward) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  expect_thread_count_change_logged<avx::Convolution_avx>();
}

// The 1-D input of a 1×1 layer runs as a 1×1 image of its channels: packed,
// the image shares the input's storage and the 1-D top the image result's
// (the only blob block is that result); unpacked, both are copies (the
// result and the 1-D top, two blocks). Values against the weights' dot
// products (the layer has no bias).
TEST(ConvolutionAvxTest, OneDimensionalInputRunsAsAOneByOneImage) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  constexpr int kIn = 64;
  constexpr int kOut = 16;
  struct Case {
    const char* name;
    bool packing;
    int in_pack;
    int top_w, top_pack;
    size_t top_cstep;
    size_t blob_blocks;
  } const cases[] = {
      {"packed 8", true, 8, 2, 8, 2, 1},
      {"packing off", false, 1, 16, 1, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<avx::Convolution_avx, LayerDeleter> layer =
        make_layer<avx::Convolution_avx>(kIn, kOut, 1, 1, 1, 0);
    NetOptions opt;
    opt.packing_layout = c.packing;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat x;
    x.create(kIn / c.in_pack, size_t{4} * c.in_pack, c.in_pack, nullptr);
    // A packed 1-D blob keeps its channels in order, 8 to an element.
    for (int i = 0; i < kIn; i++)
      static_cast<float*>(x.data)[i] = static_cast<float>(i % 9) - 4.f;
    test::SizeRecordingAllocator blobs;
    opt.blob_alloc = &blobs;
    Mat top;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    EXPECT_EQ(top.dims, 1);
    EXPECT_EQ(top.w, c.top_w);
    EXPECT_EQ(top.packing, c.top_pack);
    EXPECT_EQ(top.elemsize, 4u * c.top_pack);
    EXPECT_EQ(top.cstep, c.top_cstep);
    EXPECT_EQ(blobs.sizes.size(), c.blob_blocks);
    const std::vector<float> values = test::blob_values(top);
    ASSERT_EQ(values.size(), static_cast<size_t>(kOut));
    for (int o = 0; o < kOut; o++) {
      double sum = 0;
      for (int i = 0; i < kIn; i++)
        sum += ((o * kIn + i) % 5 - 2) * 0.25 * (i % 9 - 4);
      EXPECT_NEAR(values[o], sum, 1e-4) << "output " << o;
    }
  }
}

// A bordered input whose scratch cannot be had: -100, and top keeps what it
// held.
TEST(ConvolutionAvxTest, PaddedInputWithoutMemoryFails) {
  if (!cpu_has_avx())
    GTEST_SKIP() << "no AVX";
  std::unique_ptr<avx::Convolution_avx, LayerDeleter> layer =
      make_layer<avx::Convolution_avx>(4, 8, 3, 1, 1, 0);
  layer->pad_left = layer->pad_right = layer->pad_top = layer->pad_bottom = 1;
  NetOptions opt;
  opt.packing_layout = false;
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  test::LimitedAllocator no_scratch(0);
  opt.temp_alloc = &no_scratch;
  Mat top;
  top.create(3, 3, 2, 4u);
  const void* held = top.data;
  EXPECT_EQ(layer->forward(ramp(10, 10, 4), top, opt), -100);
  EXPECT_EQ(top.data, held);
  EXPECT_EQ(top.w, 3);
}

// Parameters that describe no layer (set on the fields, past load_param's
// checks) are refused with a log line instead of dividing by zero; so are
// int8 weights with int8_inference off, which no float kernel reads.
TEST(ConvolutionFmaTest, CreatePipelineRefusesShapesWithoutLayer) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  struct Case {
    const char* name;
    void (*change)(fma::Convolution_fma&);
    bool int8_inference = true;
  } const cases[] = {
      {"output channels 0", [](fma::Convolution_fma& l) { l.output_channels = 0; }},
      {"kernel width 0", [](fma::Convolution_fma& l) { l.kernel_w = 0; }},
      {"stride 0", [](fma::Convolution_fma& l) { l.stride_h = 0; }},
      {"dilation 0", [](fma::Convolution_fma& l) { l.dilation_w = 0; }},
      {"weight count not whole", [](fma::Convolution_fma& l) { l.weight_count -= 1; }},
      {"int8 weights, int8_inference off",
       [](fma::Convolution_fma& l) { l.weight_data.create(l.weight_count, 1u); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerPtr layer = make_layer(3, 4, 3, 1, 1, 0);
    c.change(*layer);
    NetOptions opt;
    opt.int8_inference = c.int8_inference;
    test::LogCapture log;
    EXPECT_EQ(layer->create_pipeline(opt), -1);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(layer->prepared_path(), Path::kNone);
  }
}

// A second create_pipeline keeps what the first prepared (the same values,
// no sub-layer lost: the leak check sees to that); after destroy_pipeline a
// path whose sub-layer is gone refuses its forward.
TEST(ConvolutionFmaTest, SecondCreatePipelineKeepsThePreparedPath) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  struct Case {
    const char* name;
    int C_in, C_out, k, dilation;
    bool packing;
    Path path;
  } const cases[] = {
      {"gemm", 3, 4, 1, 1, true, Path::kGemm},
      {"dilation", 3, 4, 3, 2, false, Path::kDilation},
      {"general", 3, 5, 3, 1, true, Path::kPackedGeneral},
  };
  const Mat x = ramp(13, 7, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerPtr layer = make_layer(c.C_in, c.C_out, c.k, 1, c.dilation, 1);
    NetOptions opt;
    opt.num_threads = 1;
    opt.packing_layout = c.packing;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    ASSERT_EQ(layer->prepared_path(), c.path);
    Mat first, second;
    ASSERT_EQ(layer->forward(x, first, opt), 0);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    EXPECT_EQ(layer->prepared_path(), c.path);
    ASSERT_EQ(layer->forward(x, second, opt), 0);
    EXPECT_EQ(test::blob_values(second), test::blob_values(first));
    layer->destroy_pipeline(opt);
    Mat third;
    if (c.path == Path::kPackedGeneral) {
      // The packed weights stay; the activation's layer comes back.
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      ASSERT_EQ(layer->forward(x, third, opt), 0);
      EXPECT_EQ(test::blob_values(third), test::blob_values(first));
    } else {
      test::LogCapture log;
      EXPECT_EQ(layer->forward(x, third, opt), -1);
      EXPECT_EQ(layer->create_pipeline(opt), -1);
      EXPECT_EQ(log.lines().size(), 2u);
    }
  }
}

// An input whose padded size is below the kernel extent is refused before
// the output is made, on every path.
TEST(ConvolutionFmaTest, ForwardRefusesInputsSmallerThanTheKernel) {
  if (!cpu_has_fma())
    GTEST_SKIP() << "no FMA";
  struct Case {
    const char* name;
    int k, dilation;
    bool packing;
    int w, h;
  } const cases[] = {
      {"dilation path, too low", 3, 2, false, 9, 4},
      {"general path, too narrow", 5, 1, true, 4, 9},
      {"dedicated path, too low", 3, 1, true, 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerPtr layer = make_layer(8, 8, c.k, 1, c.dilation, 0);
    NetOptions opt;
    opt.num_threads = 1;
    opt.packing_layout = c.packing;
    opt.gemm_conv = false;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Mat x = ramp(c.w, c.h, 8);
    Mat top;
    test::LogCapture log;
    EXPECT_EQ(layer->forward(x, top, opt), -1);
    EXPECT_TRUE(top.empty());
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// Loads the weights and bias the level tests share into `layer`, whose
// load_param ran for `count` weights and C_out outputs: weight i is
// ((7·i) mod 11 − 5) / 32, bias o is (o mod 3 − 1) / 4. The load_model result.
int load_level_weights(Layer& layer, int count, int C_out) {
  Mat arrays[2];
  arrays[0].create(count, 4u);
  for (int i = 0; i < count; i++)
    static_cast<float*>(arrays[0].data)[i] = ((i * 7) % 11 - 5) * 0.03125f;
  arrays[1].create(C_out, 4u);
  for (int i = 0; i < C_out; i++)
    static_cast<float*>(arrays[1].data)[i] = (i % 3 - 1) * 0.25f;
  MatArrayModelBin mb(arrays);
  return layer.load_model(mb);
}

// ReLU, leaky ReLU and clip on the Winograd kinds (the activation's layer
// run after the driver): the same floats, bit for bit, as the activation
// layer run over the plain output, at every level and packing, NaNs in the
// channels' last values included.
TEST(ConvolutionLevelsTest, WinogradStoresTheActivationLayersValues) {
  struct Activation {
    const char* name;
    int type;
    std::vector<float> args;
  } const activations[] = {{"relu", 1, {}},
                           {"leaky", 2, {0.1f}},
                           {"leaky slope 0", 2, {0.f}},
                           {"clip", 3, {-0.5f, 2.f}}};
  struct Kind {
    const char* name;
    bool f23, f43, f63;
  } const kinds[] = {
      {"F23", true, false, false}, {"F43", false, true, false}, {"F63", false, false, true}};
  const int C_in = 16;
  for (const test::LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;  // no Winograd path
    for (const int C_out : {12, 24, 29}) {
      for (const Kind& kind : kinds) {
        for (const Activation& act : activations) {
          SCOPED_TRACE(std::string(level.name) + " " + kind.name + " " + act.name + " " +
                       std::to_string(C_out) + " outputs");
          NetOptions opt;
          opt.num_threads = 1;
          opt.packing_layout = true;
          opt.winograd_variant_1 = kind.f23;
          opt.winograd_variant_2 = kind.f43;
          opt.winograd_variant_3 = kind.f63;
          auto run = [&](int type, Mat& top) {
            std::unique_ptr<Layer, LayerDeleter> layer(
                test::new_layer_at(level, LayerType::Convolution));
            ASSERT_TRUE(layer);
            ParamDict pd;
            pd.set_int(0, C_out);
            pd.set_int(1, 3);
            pd.set_int(4, 1);
            pd.set_int(5, 1);
            pd.set_int(6, C_out * C_in * 9);
            pd.set_int(9, type);
            Mat args;
            if (type != 0 && !act.args.empty()) {
              args.create(static_cast<int>(act.args.size()), 4u);
              std::copy(act.args.begin(), act.args.end(), static_cast<float*>(args.data));
              pd.set_array(10, args);
            }
            ASSERT_EQ(layer->load_param(pd), 0);
            ASSERT_EQ(load_level_weights(*layer, C_out * C_in * 9, C_out), 0);
            Mat shape;
            shape.dims = 3;
            shape.w = 13;
            shape.h = 11;
            layer->bottom_shapes.push_back(shape);
            ASSERT_EQ(layer->create_pipeline(opt), 0);
            if (const auto* conv = dynamic_cast<const sse2::Convolution_sse2*>(layer.get())) {
              EXPECT_EQ(conv->prepared_path(), Path::kWinograd);
            }
            Mat x = ramp(13, 11, C_in);
            // A NaN in the last pixel reaches the last outputs of every
            // channel, which the activation layers' scalar rule takes at
            // packing 1 (it keeps a NaN, the vector rule gives 0).
            static_cast<float*>(x.data)[13 * 11 - 1] = std::nanf("");
            ASSERT_EQ(layer->forward(x, top, opt), 0);
          };
          Mat fused, plain;
          run(act.type, fused);
          run(0, plain);
          Mat args;
          if (!act.args.empty()) {
            args.create(static_cast<int>(act.args.size()), 4u);
            std::copy(act.args.begin(), act.args.end(), static_cast<float*>(args.data));
          }
          std::unique_ptr<Layer, LayerDeleter> activation(
              new_activation_layer(act.type, args, opt));
          ASSERT_TRUE(activation);
          ASSERT_EQ(activation->forward_in_place(plain, opt), 0);
          ASSERT_EQ(fused.packing, plain.packing);
          const std::vector<float> want = test::blob_values(plain);
          const std::vector<float> got = test::blob_values(fused);
          ASSERT_EQ(got.size(), want.size());
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        }
      }
    }
  }
}
// The Winograd kinds through the layer's forward at the FMA, AVX and AVX-512
// levels, on an input with uneven explicit +0 pads at the prepared packing:
// the scratch asked of temp_alloc is the bordered copy of the input (the
// padding step), then the driver's buffers (packed input, input scratch,
// sums) in the sizes the level's named tile rule gives for the padded size,
// and the FMA and AVX tables hold the level's named drivers and weight
// transforms.
TEST(ConvolutionLevelsTest, WinogradBordersTheInputThenRunsTheNamedDriver) {
  using TileRule = std::function<void(int M, int N, int K, int* tm, int* tn, int* tk)>;
  using Forward = sse2::ConvolutionPacked8Routines::WinogradForward;
  using Weights = sse2::ConvolutionPacked8Routines::WinogradWeights;
  struct Level {
    const char* name;
    bool present;
    int packing;
    std::function<sse2::Convolution_sse2*()> make;
    TileRule tiles;
    Forward named[3];  // F(2,3), F(4,3), F(6,3); null: no table
    Weights named_weights[3];
  } const levels[] = {
      {"fma",
       test::runs_level(IsaLevel::kFma),
       8,
       [] { return new fma::Convolution_fma(); },
       [](int M, int N, int K, int* tm, int* tn, int* tk) {
         fma::conv_choose_tiles_fma(M, N, K, tm, tn, tk, 1);
       },
       {fma::conv_winograd23_forward_fma, fma::conv_winograd43_forward_fma,
        fma::conv_winograd63_forward_fma},
       {fma::conv_winograd23_transform_weights_fma, fma::conv_winograd43_transform_weights_fma,
        fma::conv_winograd63_transform_weights_fma}},
      {"avx",
       test::runs_level(IsaLevel::kAvx),
       8,
       [] { return new avx::Convolution_avx(); },
       [](int M, int N, int K, int* tm, int* tn, int* tk) {
         avx::conv_choose_tiles_fma(M, N, K, tm, tn, tk, 1);
       },
       {avx::winograd_f23_forward_avx, avx::winograd_f43_forward_avx,
        avx::winograd_f63_forward_avx},
       {avx::winograd_f23_prepare_weights_fma, avx::winograd_f43_prepare_weights_fma,
        avx::winograd_f63_prepare_weights_avx}},
      {"avx512",
       test::runs_level(IsaLevel::kAvx512),
       16,
       [] { return new avx512::Convolution_avx512(); },
       [](int M, int N, int K, int* tm, int* tn, int* tk) {
         avx512::winograd_tile_sizes(M, N, K, *tm, *tn, *tk, 1);
       },
       {nullptr, nullptr, nullptr},
       {nullptr, nullptr, nullptr}},
  };
  struct Kind {
    const char* name;
    int m;
    bool f23, f43, f63;
  } const kinds[] = {{"F23", 2, true, false, false},
                     {"F43", 4, false, true, false},
                     {"F63", 6, false, false, true}};
  const int C = 16, w = 13, h = 11;
  const int pad_left = 2, pad_right = 0, pad_top = 0, pad_bottom = 1;
  const int padded_w = w + pad_left + pad_right, padded_h = h + pad_top + pad_bottom;
  const int outw = padded_w - 2, outh = padded_h - 2;
  for (const Level& level : levels) {
    if (!level.present)
      continue;
    for (int k = 0; k < 3; k++) {
      const Kind& kind = kinds[k];
      SCOPED_TRACE(std::string(level.name) + " " + kind.name);
      std::unique_ptr<sse2::Convolution_sse2, LayerDeleter> layer(level.make());
      ParamDict pd;
      pd.set_int(0, C);
      pd.set_int(1, 3);
      pd.set_int(4, pad_left);
      pd.set_int(15, pad_right);
      pd.set_int(14, pad_top);
      pd.set_int(16, pad_bottom);
      pd.set_int(5, 1);
      pd.set_int(6, C * C * 9);
      ASSERT_EQ(layer->load_param(pd), 0);
      ASSERT_EQ(load_level_weights(*layer, C * C * 9, C), 0);
      NetOptions opt;
      opt.num_threads = 1;
      opt.winograd_variant_1 = kind.f23;
      opt.winograd_variant_2 = kind.f43;
      opt.winograd_variant_3 = kind.f63;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      ASSERT_EQ(layer->prepared_path(), Path::kWinograd);
      if (level.named[k]) {
        const auto* packed8 = dynamic_cast<const sse2::ConvolutionPacked8*>(layer.get());
        ASSERT_TRUE(packed8);
        const Forward in_table[3] = {packed8->routines().winograd23_forward,
                                     packed8->routines().winograd43_forward,
                                     packed8->routines().winograd63_forward};
        EXPECT_EQ(in_table[k], level.named[k]);
        const Weights weights_in_table[3] = {packed8->routines().winograd23_weights,
                                             packed8->routines().winograd43_weights,
                                             packed8->routines().winograd63_weights};
        EXPECT_EQ(weights_in_table[k], level.named_weights[k]);
      }
      Mat x;
      ASSERT_EQ(repack_mat(ramp(w, h, C), x, level.packing, NetOptions()), 0);
      ASSERT_EQ(x.packing, level.packing);

      test::SizeRecordingAllocator expected;
      {
        const int P = level.packing, T = kind.m + 2, B = T * T;
        const int N = ((outw + kind.m - 1) / kind.m) * ((outh + kind.m - 1) / kind.m);
        int tm = 0, tn = 0, tk = 0;
        level.tiles(C, N, C, &tm, &tn, &tk);
        Mat padded, packed, scratch, sums;
        padded.create(padded_w, padded_h, C / P, 4u * P, P, &expected);
        packed.create(tn * tk, B, (C + tk - 1) / tk, (N + tn - 1) / tn, 4u, &expected);
        scratch.create(tn * tk * B, 1, 1, 4u, &expected);
        sums.create(tn * tm * B, 1, 1, 4u, &expected);
      }
      test::SizeRecordingAllocator recording;
      NetOptions run = opt;
      run.temp_alloc = &recording;
      Mat top;
      ASSERT_EQ(layer->forward(x, top, run), 0);
      EXPECT_EQ(top.w, outw);
      EXPECT_EQ(top.h, outh);
      EXPECT_EQ(recording.sizes, expected.sizes);
    }
  }
}

// The activation's layer, seen by a layer put in its place: on the Winograd
// kinds of the FMA, AVX and AVX-512 classes, and on the gemm path (a 1x1
// kernel) and the dedicated 3x3 kernels from packing 1 (to 8 and to 4,
// strides 1 and 2) of the first two, with ReLU, leaky ReLU and clip, it runs
// once per forward, in place on the output the path wrote (the sums and the
// bias, negatives and all), and the output is its result.
class CountingActivation : public Layer {
 public:
  explicit CountingActivation(const Layer* inner) : inner_(inner) {
    single_blob_io = true;
    supports_in_place = true;
  }
  int forward_in_place(Mat& blob, const NetOptions& opt) const override {
    calls++;
    seen = blob.clone();
    return inner_->forward_in_place(blob, opt);
  }
  mutable int calls = 0;
  mutable Mat seen;

 private:
  const Layer* inner_;
};

TEST(ConvolutionLevelsTest, TheActivationLayerRunsAfterTheirPaths) {
  struct Level {
    const char* name;
    bool present;
    // The AVX-512 class has no dedicated kernels from packing 1.
    bool has_packed3x3_from_1;
    std::function<sse2::Convolution_sse2*()> make;
  } const levels[] = {
      {"fma", test::runs_level(IsaLevel::kFma), true, [] { return new fma::Convolution_fma(); }},
      {"avx", test::runs_level(IsaLevel::kAvx), true, [] { return new avx::Convolution_avx(); }},
      {"avx512", test::runs_level(IsaLevel::kAvx512), false,
       [] { return new avx512::Convolution_avx512(); }},
  };
  struct Route {
    const char* name;
    int kernel;
    bool f23, f43, f63;
    Path path;
    int stride = 1, C_in = 16, C = 16;
  } const routes[] = {{"F23", 3, true, false, false, Path::kWinograd},
                      {"F43", 3, false, true, false, Path::kWinograd},
                      {"F63", 3, false, false, true, Path::kWinograd},
                      {"gemm 1x1", 1, true, true, true, Path::kGemm},
                      {"3x3 s1 1 to 8", 3, false, false, false, Path::kPacked3x3, 1, 3, 16},
                      {"3x3 s2 1 to 8", 3, false, false, false, Path::kPacked3x3, 2, 3, 16},
                      {"3x3 s1 1 to 4", 3, false, false, false, Path::kPacked3x3, 1, 3, 12},
                      {"3x3 s2 1 to 4", 3, false, false, false, Path::kPacked3x3, 2, 3, 12}};
  struct Activation {
    const char* name;
    int type;
    std::vector<float> args;
  } const activations[] = {{"relu", 1, {}}, {"leaky", 2, {0.1f}}, {"clip", 3, {-0.5f, 2.f}}};
  for (const Level& level : levels) {
    if (!level.present)
      continue;
    for (const Route& route : routes)
      for (const Activation& act : activations) {
        if (route.path == Path::kPacked3x3 && !level.has_packed3x3_from_1)
          continue;
        SCOPED_TRACE(std::string(level.name) + " " + route.name + " " + act.name);
        const int C = route.C;
        const int weights = C * route.C_in * route.kernel * route.kernel;
        std::unique_ptr<sse2::Convolution_sse2, LayerDeleter> layer(level.make());
        ParamDict pd;
        pd.set_int(0, C);
        pd.set_int(1, route.kernel);
        pd.set_int(3, route.stride);
        pd.set_int(4, route.kernel / 2);
        pd.set_int(5, 1);
        pd.set_int(6, weights);
        pd.set_int(9, act.type);
        Mat args;
        if (!act.args.empty()) {
          args.create(static_cast<int>(act.args.size()), 4u);
          std::copy(act.args.begin(), act.args.end(), static_cast<float*>(args.data));
          pd.set_array(10, args);
        }
        ASSERT_EQ(layer->load_param(pd), 0);
        ASSERT_EQ(load_level_weights(*layer, weights, C), 0);
        NetOptions opt;
        opt.num_threads = 1;
        opt.winograd_variant_1 = route.f23;
        opt.winograd_variant_2 = route.f43;
        opt.winograd_variant_3 = route.f63;
        ASSERT_EQ(layer->create_pipeline(opt), 0);
        ASSERT_EQ(layer->prepared_path(), route.path);
        ASSERT_TRUE(layer->activation_layer);
        Layer* own = layer->activation_layer;
        CountingActivation counting(own);
        layer->activation_layer = &counting;
        Mat top;
        const int code = layer->forward(ramp(13, 11, route.C_in), top, opt);
        layer->activation_layer = own;
        ASSERT_EQ(code, 0);
        EXPECT_EQ(counting.calls, 1);
        if (counting.calls != 1)
          continue;
        // The layer saw the sums and the bias, and left its own values.
        Mat seen = counting.seen;
        ASSERT_FALSE(seen.empty());
        const std::vector<float> stored = test::blob_values(seen);
        EXPECT_LT(*std::min_element(stored.begin(), stored.end()), -0.5f)
            << "the path stored activated values";
        ASSERT_EQ(own->forward_in_place(seen, opt), 0);
        const std::vector<float> want = test::blob_values(seen), got = test::blob_values(top);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
      }
  }
}
}  // namespace
}  // namespace vexa
}  // namespace mirava
