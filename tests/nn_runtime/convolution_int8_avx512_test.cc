// The int8 Convolution of the AVX-512 level: its case table against the numpy
// rendering of the layer's quantisation (oracles/convolution_int8_avx512.py,
// every level, packing off and on) with the algorithm each row must take; the
// kernels' int32 sums against numpy's exact ones (oracles/convolution_int8.py)
// over input and sum packings; the weight layouts against a numpy packer and
// the tile rules against a Python rendering of them
// (ConvolutionInt8Avx512LayoutTest: baseline code, run on every processor);
// the layer's refusals, input packings and thread counts. The suite
// ConvolutionInt8Avx512Test needs AVX-512.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_x86_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/nn_runtime/int8_blob_util.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using test::CpuShapeSet;
using test::int8_blob;
using test::int8_vector;
using test::sums_of;

using Algorithm = sse2::Convolution_sse2::Int8Algorithm;

// The Winograd weight layout and driver of either kind.
using WinogradWeights = void (*)(const Mat&, Mat&, int, int, int);
// Both kinds share one signature (flat int8 weights, layout out, output channels, input channels,
// threads), so a test can loop over a flag instead of repeating its body. The weights a layout
// function makes must go to the driver chosen with the same flag: F(4,3) has 36 transformed
// positions and 4-byte elements, F(2,3) has 16 and 2-byte ones.
WinogradWeights winograd_weights(bool f43) {
  return f43 ? avx512::conv_int8_winograd43_pack_weights_avx512
             : avx512::conv_int8_winograd23_pack_weights_avx512;
}
using WinogradDriver = int (*)(const Mat&, Mat&, const Mat&, int, const NetOptions&);
// The drivers return a status, 0 on success, and take their scratch from the options' temporary
// allocator. A thread count of 0 plans for the processor's default count.
WinogradDriver winograd_driver(bool f43) {
  return f43 ? avx512::conv_int8_winograd43_avx512 : avx512::conv_int8_winograd23_avx512;
}

// A failed ASSERT returns from the middle of a test, so the cleanup hangs on the pointer:
// destroy_pipeline runs before the delete on each way out. It gets default options, not the ones
// the pipeline was made with.
struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(NetOptions());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<avx512::Convolution_avx512, LayerDeleter>;

// Kernel, dilation and stride, width before height in each pair. geometry_of fills the fields by
// position, so their order has to stay that of the fixture's numbers.
struct Geometry {
  int kw, kh, dw, dh, sw, sh;
};

// The sums fixtures carry input, weights and geometry as bottoms 0, 1 and 2. The geometry is
// stored as floats, and a case with fewer than six of them would be read past its end.
Geometry geometry_of(const test::FixtureCase& c) {
  const std::vector<float>& g = c.bottoms[2];
  return {static_cast<int>(g[0]), static_cast<int>(g[1]), static_cast<int>(g[2]),
          static_cast<int>(g[3]), static_cast<int>(g[4]), static_cast<int>(g[5])};
}

// The cases of both sums fixtures run through the packed direct, gemm and Winograd kernels; each
// test then skips the packings, and Winograd the geometries, that do not apply to it.
std::vector<test::FixtureCase> sums_cases() {
  std::vector<test::FixtureCase> cases = test::fixture_cases("convolution_int8_sums");
  for (test::FixtureCase& c : test::fixture_cases("convolution_int8_avx512_sums"))
    cases.push_back(std::move(c));
  return cases;
}

// Starts from the NetOptions defaults with one thread, then applies the switches the case names; a
// nonzero value turns one on. A switch the case leaves out keeps its default, and a new option key
// in the fixture needs a branch here to have an effect.
NetOptions options_of(const test::FixtureCase& c, bool packing) {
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
  }
  return opt;
}

// An unknown name is recorded as a failure but does not stop the test, since ADD_FAILURE does not
// return; the kNone given back lets the caller go on to its own comparison.
Algorithm algorithm_named(const std::string& name) {
  if (name == "packed")
    return Algorithm::kPacked;
  if (name == "gemm")
    return Algorithm::kGemm;
  if (name == "f43")
    return Algorithm::kWinograd43;
  if (name == "f23")
    return Algorithm::kWinograd23;
  ADD_FAILURE() << "no algorithm " << name;
  return Algorithm::kNone;
}

// Gives the first case whose name starts with the prefix. The list is static, so the returned
// reference stays valid after the call and the fixture is read once. With no match the failure is
// recorded and the first case stands in, which needs a fixture that is not empty.
const test::FixtureCase& layer_case(const std::string& prefix) {
  static const std::vector<test::FixtureCase> cases =
      test::fixture_cases("convolution_int8_avx512");
  for (const test::FixtureCase& c : cases) {
    // With a start position of 0, rfind can match at the very beginning and nowhere else, which
    // makes it a prefix test that does not search the rest of the name.
    if (c.name.rfind(prefix, 0) == 0)
      return c;
  }
  ADD_FAILURE() << "no case " << prefix;
  return cases.front();
}

// The tile rules of conv_choose_tiles_avx512 (winograd) and
// conv_choose_tiles_im2col_avx512 (im2col), rendered in Python from their
// description: (L2, cores, default thread count, M, N, K, threads) to
// (tile_m, tile_n, tile_k), tile_n -7 when N is 0.
const char* const kTileRulesPy = R"PY(
import numpy as np

def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q

def cdiv(a, b):
    return tdiv(a + b - 1, b)

def up(x, m):
    return tdiv(x + m - 1, m) * m

def even(count, cap, m):
    return min(cap, up(cdiv(count, cdiv(count, cap)), m))

def thread_cut(tm, T):
    if T < 2:
        return tm
    q = tdiv(tm, T)
    return min(tm, up(q, 16)) if q >= 2 else min(tm, 16)

def columns(budget, divisor, N):
    cap = 4
    if budget > 0:
        cap = max(tdiv(tdiv(budget, divisor), 4) * 4, 4)
    return even(N, cap, 4)

def winograd(L, cores, dflt, M, N, K, T):
    H = L >> 1
    T = dflt if T == 0 else T
    m0 = tdiv(int(np.sqrt(np.float32(H) * np.float32(0.33333334))), 16) * 16
    m0 = 16 if m0 <= 16 else m0
    tm = thread_cut(even(M, min(cores, T) * m0, 16), T)
    k0 = tdiv(int(np.float32(np.sqrt(np.float32(H))) - np.float32(tm)), 16) * 16
    k0 = 16 if k0 <= 16 else k0
    tk = even(K, k0, 16)
    tn = columns(H - tm * tk, tk + 2 * tm, N) if N > 0 else -7
    return tm, tn, tk

def im2col(L, cores, dflt, M, N, K, T):
    T = dflt if T == 0 else T
    k0 = tdiv(tdiv(L - 64, 16), 16) * 16
    k0 = 16 if k0 <= 16 else k0
    tk = even(K, k0, 16)
    m0 = up(cdiv(M, cdiv(M, 64)), 16)
    m0 = 16 if m0 <= 16 else m0
    tm = thread_cut(even(M, min(cores, T) * m0, 16), T)
    tn = columns(L - tm * tk, tk + 4 * tm if tk < K else tk, N) if N > 0 else -7
    return tm, tn, tk
)PY";

// ---------------------------------------------------------------- the layer

TEST(ConvolutionLayerTest, Int8Avx512CaseTable) {
  // There is no processor check here, unlike in the tests of the suite ConvolutionInt8Avx512Test
  // below.
  test::run_layer_fixture("convolution_int8_avx512");
}

// Each case prepares its row's algorithm through
// conv_int8_create_pipeline_avx512, and its forward, whichever that is, is
// conv_int8_forward_avx512, once per call.
TEST(ConvolutionInt8Avx512Test, CaseTableAlgorithms) {
  // The skip has to come before the first call into AVX-512 code: on a processor without those
  // instructions the call would end the whole test program with an illegal instruction, not just
  // fail this test.
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx512")) {
    SCOPED_TRACE(c.name);
    // The algorithm is the part after the last double underscore: a name ending in "mode1__f43"
    // gives "f43". Searching from the end keeps single underscores, and an earlier double one, out
    // of the way.
    const Algorithm want = algorithm_named(c.name.substr(c.name.rfind("__") + 2));
    const test::Shape& in = c.bottom_shapes[0];
    const Mat x = test::make_blob(3, in.w, in.h, 1, in.c, c.bottoms[0].data());
    // The packing option may change how the output is laid out but not which algorithm is
    // prepared, so both settings are held to the same expected one.
    for (bool packing : {true, false}) {
      SCOPED_TRACE(packing ? "packed" : "plain");
      // Preparation leaves the layer without its flat weights, as checked below, so the case is
      // loaded into a new layer for each setting instead of preparing one layer twice.
      LayerPtr layer(new avx512::Convolution_avx512());
      ASSERT_EQ(test::load_case(*layer, c), 0);
      const NetOptions opt = options_of(c, packing);
      // The log has to exist before create_pipeline to see the preparation. The same log then
      // covers the forward, and since the two counts are for different names, neither disturbs the
      // other.
      test::Int8RoutineLog log;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      EXPECT_EQ(log.count("conv_int8_create_pipeline_avx512"), 1);
      EXPECT_EQ(layer->prepared_int8_algorithm(), want);
      // Once the algorithm's own layout is made, the flat int8 weights are no longer held; keeping
      // them would store the weights twice for the life of the layer.
      EXPECT_TRUE(layer->weight_data.empty());
      Mat top;
      ASSERT_EQ(layer->forward(x, top, opt), 0);
      EXPECT_EQ(log.count("conv_int8_forward_avx512"), 1);
    }
  }
}

// An int8 input (packing 1 and 8) is taken as it comes; the float input of
// the same values at input scale 1 gives the same output. Output packings:
// float 4 when 4 divides C_out, int8 8 when 8 divides it, else 1.
TEST(ConvolutionInt8Avx512Test, Int8InputsAndOutputPackings) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  // out_elemsize is the size in bytes of a whole packed element, not of one value: float output at
  // packing 4 is 4 × 4 = 16, int8 output at packing 8 is 8 × 1 = 8.
  struct Row {
    const char* prefix;
    int out_packing, out_elemsize;
  };
  // The mode101 rows give int8 output and the mode1 rows float. 12 channels are not divisible by
  // 8, so int8 output stays at packing 1; 64 divide by 4, so float output is packed by 4; 29 and
  // 22 do not, so it stays at 1.
  const Row kRows[] = {
      {"int8_13to12_7x13_k3x3_s2_d1_mode101__packed", 1, 1},
      {"int8_40to16_29x7_k1x1_s1_d1_mode101__packed", 8, 8},
      {"int8_29to29_7x13_k3x3_s1_d1_mode1__packed", 1, 4},
      {"int8_8to64_5x5_k5x5_s1_d1_mode1__packed", 4, 16},
      {"int8_40to16_29x7_k1x1_s1_d1_mode101__gemm", 8, 8},
      {"int8_29to22_7x13_k3x3_s1_d1_mode1__f43", 1, 4},
  };
  for (const Row& row : kRows) {
    const test::FixtureCase& c = layer_case(row.prefix);
    SCOPED_TRACE(c.name);
    LayerPtr layer(new avx512::Convolution_avx512());
    ASSERT_EQ(test::load_case(*layer, c), 0);
    // Input scale 1: the int8 values are the float input's.
    static_cast<float*>(layer->input_scales.data)[0] = 1.f;
    const NetOptions opt = options_of(c, true);
    // The scale is overwritten between load and preparation because create_pipeline derives the
    // dequantisation factors from it; a change made afterwards would leave them at the old scale.
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    const test::Shape& in = c.bottom_shapes[0];
    std::vector<float> values(in.count());
    // The values run through -127 to 127 and never reach -128: i = 0 gives -127, i = 1 gives -90,
    // i = 7 gives 259 % 255 - 127 = -123. As 37 and 255 share no factor, 255 values in a row are
    // all different. The remainder is made an int before 127 is taken away, since the unsigned
    // size_t would wrap below zero.
    for (size_t i = 0; i < values.size(); i++)
      values[i] = static_cast<float>(static_cast<int>(i * 37 % 255) - 127);
    Mat x = test::make_blob(3, in.w, in.h, 1, in.c, values.data());
    Mat expected;
    // The float input gives the reference, at packing 1. The int8 inputs below hold the same
    // numbers, so the comparison can be exact and needs no tolerance.
    ASSERT_EQ(layer->forward(x, expected, opt), 0);
    EXPECT_EQ(expected.packing, row.out_packing);
    EXPECT_EQ(expected.elemsize, static_cast<size_t>(row.out_elemsize));
    // Packing 8 needs a channel count divisible by 8: the rows with 40 and 8 input channels run
    // both packings, those with 13 and 29 run packing 1 alone.
    for (int pack : {1, 8}) {
      if (in.c % pack != 0)
        continue;
      Mat top;
      ASSERT_EQ(layer->forward(int8_blob(values, in.w, in.h, in.c, pack), top, opt), 0);
      EXPECT_EQ(test::blob_values(top), test::blob_values(expected)) << "packing " << pack;
    }
  }
}

// Pipelines made for 0, 1 and 4 threads, forwards with 1 and 4: one output.
TEST(ConvolutionInt8Avx512Test, ThreadCountsGiveOneOutput) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  for (const char* prefix :
       {"int8_29to29_7x13_k3x3_s1_d1_mode1__packed", "int8_29to29_7x13_k3x3_s1_d1_mode1__gemm",
        "int8_29to22_7x13_k3x3_s1_d1_mode1__f43", "int8_40to16_29x7_k1x1_s1_d1_mode101__gemm"}) {
    const test::FixtureCase& c = layer_case(prefix);
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    Mat x = test::make_blob(3, in.w, in.h, 1, in.c, c.bottoms[0].data());
    std::vector<float> first;
    // The tile rules take the thread count, so for the gemm and Winograd rows the prepared weights
    // can be cut differently for 1 and for 4 threads. Crossing the preparation counts with the
    // forward counts covers pipelines that run with another count than they were made for.
    for (int load_threads : {0, 1, 4}) {
      LayerPtr layer(new avx512::Convolution_avx512());
      ASSERT_EQ(test::load_case(*layer, c), 0);
      NetOptions opt = options_of(c, true);
      opt.num_threads = load_threads;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      for (int threads : {1, 4}) {
        opt.num_threads = threads;
        Mat top;
        ASSERT_EQ(layer->forward(x, top, opt), 0);
        // The first run, prepared for 0 threads and run with 1, becomes the reference; later runs
        // must equal it bit for bit, as integer sums do not depend on how the work is divided.
        if (first.empty())
          first = test::blob_values(top);
        else
          EXPECT_EQ(test::blob_values(top), first) << load_threads << " / " << threads;
      }
    }
  }
}

TEST(ConvolutionInt8Avx512Test, DequantisationScales) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const test::FixtureCase& c = layer_case("int8_13to12_7x13_k3x3_s2_d1_mode101__packed");
  LayerPtr layer(new avx512::Convolution_avx512());
  ASSERT_EQ(test::load_case(*layer, c), 0);
  // The scales are written into the layer's own storage before create_pipeline, which turns them
  // into dequant_scales. The remaining channels keep the case's scales and are not looked at.
  float* ws = static_cast<float*>(layer->weight_scales.data);
  ws[0] = 0.5f;
  ws[1] = 0.f;
  // Only 0 is special: a NaN scale gives a NaN factor, not a silent 0.
  ws[2] = std::numeric_limits<float>::quiet_NaN();
  static_cast<float*>(layer->input_scales.data)[0] = 0.25f;
  ASSERT_EQ(layer->create_pipeline(options_of(c, true)), 0);
  const float* f = static_cast<const float*>(layer->dequant_scales.data);
  // The factor is 1 / (input scale × weight scale): 1 / (0.25 × 0.5) = 8. All numbers here are
  // powers of two, so the float result is exact. A weight scale of 0 gives 0 where the plain
  // quotient would be infinite.
  EXPECT_EQ(f[0], 8.f);
  EXPECT_EQ(f[1], 0.f);
  // NaN compares unequal even to itself, so an EXPECT_EQ could never hold here.
  EXPECT_TRUE(std::isnan(f[2])) << f[2];
}

TEST(ConvolutionInt8Avx512Test, RefusesInputsThatDoNotFit) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  // 8 input channels, 5x5 without a border.
  const test::FixtureCase& c = layer_case("int8_8to64_5x5_k5x5_s1_d1_mode1__packed");
  // The case is prepared with the gemm option off and on, so that the refusal does not hang on one
  // setting of it.
  for (bool gemm : {false, true}) {
    LayerPtr layer(new avx512::Convolution_avx512());
    ASSERT_EQ(test::load_case(*layer, c), 0);
    NetOptions opt = options_of(c, true);
    opt.gemm_conv = gemm;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    struct Input {
      const char* name;
      int w, h, c;
    };
    // Each row breaks one dimension and keeps the others right. 16 channels is a multiple of the
    // layer's 8, so a divisibility test would let it through. A width of 4 under a kernel 5 wide
    // without a border gives 4 - 5 + 1 = 0 output columns.
    const Input kInputs[] = {
        {"7 channels", 5, 5, 7}, {"16 channels", 5, 5, 16}, {"4 x 5", 4, 5, 8}, {"5 x 4", 5, 4, 8}};
    for (const Input& input : kInputs) {
      SCOPED_TRACE(::testing::Message() << input.name << (gemm ? ", gemm" : ", packed"));
      std::vector<float> values(static_cast<size_t>(input.w) * input.h * input.c, 0.5f);
      Mat x = test::make_blob(3, input.w, input.h, 1, input.c, values.data());
      // A new capture for each input makes the count below that of a single forward: a refused
      // input gives -1 and exactly one line.
      test::LogCapture log;
      Mat top;
      EXPECT_EQ(layer->forward(x, top, opt), -1);
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
}

// ---------------------------------------------------------------- kernels

TEST(ConvolutionInt8Avx512Test, PackedDirectSumsEqualNumpy) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  for (const test::FixtureCase& c : sums_cases()) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    // The weights' blob has one channel for each output channel, so its channel count is M; the
    // input's channel count is read from the input shape.
    const int M = c.bottom_shapes[1].c;
    const Geometry g = geometry_of(c);
    // The fixture hands its sums over as floats, which hold each whole number exactly up to 2^24.
    // A new case has to keep its sums within that, or the comparison would be against rounded
    // values.
    const std::vector<int32_t> expected(c.tops[0].begin(), c.tops[0].end());
    Mat weights;
    // The direct kernel's weight layout does not depend on the input packing, so it is made once,
    // outside the packing loops. The gemm's layout does, and is made again for each packing.
    avx512::conv_int8_pack_weights_packed_avx512(int8_vector(c.bottoms[1]), weights, M, in.c,
                                                 g.kw * g.kh);
    ASSERT_FALSE(weights.empty());
    for (int in_pack : {1, 8, 16}) {
      if (in.c % in_pack != 0)
        continue;
      const Mat padded = int8_blob(c.bottoms[0], in.w, in.h, in.c, in_pack);
      for (int sum_pack : {1, 4}) {
        if (M % sum_pack != 0)
          continue;
        SCOPED_TRACE(::testing::Message() << "packing in " << in_pack << ", sums " << sum_pack);
        // The input already includes its border, so this is the plain output size: a kernel of k
        // with dilation d covers (k - 1) × d + 1 inputs. Width 7 with k = 3, d = 1, s = 2 gives (7
        // - 2 - 1) / 2 + 1 = 3.
        const int outw = (in.w - (g.kw - 1) * g.dw - 1) / g.sw + 1;
        const int outh = (in.h - (g.kh - 1) * g.dh - 1) / g.sh + 1;
        Mat sums;
        // The kernel writes into a blob the caller has shaped: M / sum_pack channels of elements
        // holding sum_pack int32 values, 4 × sum_pack bytes each. The packing of the blob tells
        // the kernel how to lay out its sums.
        sums.create(outw, outh, M / sum_pack, 4u * sum_pack, sum_pack, nullptr);
        avx512::conv_int8_packed_avx512(padded, sums, weights, g.kw, g.kh, g.dw, g.dh, g.sw, g.sh);
        // The expected sums are in plain channel order for each packing, so sums_of has to undo
        // the packing before the two can be compared.
        EXPECT_EQ(sums_of(sums), expected);
      }
    }
  }
}

TEST(ConvolutionInt8Avx512LayoutTest, PackedDirectLayoutAgainstNumpyPacker) {
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx512_layouts")) {
    SCOPED_TRACE(c.name);
    const int M = static_cast<int>(c.bottoms[1][0]);
    const int C = static_cast<int>(c.bottoms[1][1]);
    const int maxk = static_cast<int>(c.bottoms[1][2]);
    Mat packed;
    avx512::conv_int8_pack_weights_packed_avx512(int8_vector(c.bottoms[0]), packed, M, C, maxk);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(packed.w, maxk);
    EXPECT_EQ(packed.h, avx512::conv_int8_step_count(C));
    EXPECT_EQ(packed.c, avx512::conv_int8_block_count(M));
    // The blocks' used bytes, one after another.
    std::vector<float> bytes;
    int o = 0;
    for (int j = 0; j < packed.c; j++) {
      // The output channels are cut greedily into blocks of 16, 8, 4, 2 and 1, and each block
      // starts where the last one ended. M = 31 gives 16, then 15 left gives 8, 7 gives 4, 3 gives
      // 2, and 1 gives 1.
      const int B = M - o >= 16 ? 16 : M - o >= 8 ? 8 : M - o >= 4 ? 4 : M - o >= 2 ? 2 : 1;
      // cstep counts elements, not bytes, so the step from block to block is multiplied by the
      // element size.
      const int8_t* from =
          static_cast<const int8_t*>(packed.data) + j * packed.cstep * packed.elemsize;
      // Each block owns a whole Mat channel, but a narrow one fills just its start. In the 31 × 27
      // case below, the block of 1 uses 9 × 27 × 1 = 243 bytes of its 36 × 256 = 9216. The rest is
      // left out, since the numpy packer has nothing to set against it.
      bytes.insert(bytes.end(), from, from + static_cast<size_t>(maxk) * C * B);
      o += B;
    }
    EXPECT_EQ(bytes, c.tops[0]);
  }
  // 31 output channels from 27, 3x3: blocks 16, 8, 4, 2, 1; steps 16, 8,
  // 2, 1; 256-byte elements, 36 to a channel.
  Mat packed;
  // These checks pin the shape itself: 9 kernel positions by 4 steps make the 36 elements of a
  // channel, with one channel for each of the 5 blocks.
  avx512::conv_int8_pack_weights_packed_avx512(int8_vector(std::vector<float>(31 * 27 * 9, 1.f)),
                                               packed, 31, 27, 9);
  EXPECT_EQ(packed.elemsize, 256u);
  EXPECT_EQ(packed.packing, 256);
  EXPECT_EQ(packed.cstep, 36u);
  EXPECT_EQ(packed.h, 4);
  EXPECT_EQ(packed.c, 5);
}

TEST(ConvolutionInt8Avx512Test, Im2colGemmSumsEqualNumpy) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  // The processor's own L2, and small ones that cut K into 3 and more
  // reduction tiles and N into several position tiles.
  const GemmCpuShape own = gemm_cpu_shape();
  // The fields are L2 bytes, cores and default thread count. By the reduction tile rule, 2048
  // bytes allow (2048 - 64) / 16 = 124, rounded down to 112, and 576 bytes allow 512 / 16 = 32.
  const GemmCpuShape kCpus[] = {own, {2048, 1, 1}, {576, 4, 3}};
  for (const test::FixtureCase& c : sums_cases()) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    const int M = c.bottom_shapes[1].c;
    const Geometry g = geometry_of(c);
    const std::vector<int32_t> expected(c.tops[0].begin(), c.tops[0].end());
    const int outw = (in.w - (g.kw - 1) * g.dw - 1) / g.sw + 1;
    const int outh = (in.h - (g.kh - 1) * g.dh - 1) / g.sh + 1;
    for (int in_pack : {1, 8}) {
      if (in.c % in_pack != 0)
        continue;
      const Mat padded = int8_blob(c.bottoms[0], in.w, in.h, in.c, in_pack);
      for (const GemmCpuShape& cpu : kCpus) {
        // The shape is set before the weights are packed, because the packing already picks its
        // tiles from the cache size and core count.
        const CpuShapeSet facts(cpu);
        // A count of 0 stands for the shape's default: the {576, 4, 3} entry plans for 3 threads
        // then, {2048, 1, 1} for 1.
        for (int threads : {0, 1, 3}) {
          Mat weights;
          // The flag says that the input will come with packing 8. It has to match the packing of
          // the blob given to the driver, as the reduction order of weights and input tiles must
          // agree.
          avx512::conv_int8_pack_weights_gemm_avx512(int8_vector(c.bottoms[1]), weights, M, in.c,
                                                     g.kw * g.kh, in_pack == 8, threads);
          ASSERT_FALSE(weights.empty());
          for (int sum_pack : {1, 4, 8, 16}) {
            if (M % sum_pack != 0)
              continue;
            SCOPED_TRACE(::testing::Message()
                         << "packing in " << in_pack << ", sums " << sum_pack << ", L2 "
                         << cpu.l2_cache_size << ", threads " << threads);
            Mat sums;
            sums.create(outw, outh, M / sum_pack, 4u * sum_pack, sum_pack, nullptr);
            // The driver is asserted, not just expected, to succeed: after a failure the sums blob
            // holds nothing worth comparing.
            ASSERT_EQ(avx512::conv_int8_im2col_gemm_avx512(padded, sums, weights, g.kw, g.kh, g.dw,
                                                           g.dh, g.sw, g.sh, threads, NetOptions()),
                      0);
            EXPECT_EQ(sums_of(sums), expected);
          }
        }
      }
    }
  }
}

TEST(ConvolutionInt8Avx512Test, Im2colTilesAgainstNumpyPacker) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  using Packer = void (*)(const Mat&, Mat&, int, int, int, int);
  struct Fixed {
    int k, s;
    Packer packer;
  };
  // Packers written for one square kernel and stride, each held to the same expected tile as the
  // general one. They take no geometry arguments, so the test must choose by hand the cases they
  // fit.
  const Fixed kFixed[] = {
      {1, 1, avx512::conv_int8_im2col_k1s1_avx512}, {1, 2, avx512::conv_int8_im2col_k1s2_avx512},
      {3, 1, avx512::conv_int8_im2col_k3s1_avx512}, {3, 2, avx512::conv_int8_im2col_k3s2_avx512},
      {5, 1, avx512::conv_int8_im2col_k5s1_avx512}, {5, 2, avx512::conv_int8_im2col_k5s2_avx512},
      {7, 2, avx512::conv_int8_im2col_k7s2_avx512}};
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx512_tiles")) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const int kw = v[0], kh = v[1], dw = v[2], dh = v[3], sw = v[4], sh = v[5], pack = v[6];
    // A tile is a window of the position by reduction matrix: pos_count output positions from
    // pos_start and k_count reduction steps from k_start, so a case can begin in the middle of
    // either.
    const int pos_start = v[7], pos_count = v[8], k_start = v[9], k_count = v[10];
    const Mat input = int8_blob(c.bottoms[0], in.w, in.h, in.c, pack);
    const size_t size = static_cast<size_t>(pos_count) * k_count;
    // A guard byte past the tile stays as it was.
    std::vector<int8_t> bytes(size + 1, 0x5a);
    // The Mat only wraps the vector's memory and declares the tile's size without the guard byte;
    // the vector must therefore outlive it and must not be resized.
    Mat tile(static_cast<int>(size), bytes.data(), 1u);
    avx512::conv_int8_im2col_general_avx512(input, tile, pos_start, pos_count, k_start, k_count, kw,
                                            kh, dw, dh, sw, sh);
    EXPECT_EQ(std::vector<float>(bytes.begin(), bytes.end() - 1), c.tops[0]) << "general";
    EXPECT_EQ(bytes.back(), 0x5a);
    for (const Fixed& f : kFixed) {
      // A packer runs when kernel and stride match in both directions. The larger kernels also
      // need dilation 1, since their offsets are fixed. Dilation means nothing for a 1x1 kernel,
      // so the stride 2 packer takes such cases too; the stride 1 packer is run with dilation 1
      // alone.
      if (kw != f.k || kh != f.k || sw != f.s || sh != f.s || ((dw != 1 || dh != 1) && f.k != 1) ||
          (f.k == 1 && f.s == 1 && (dw != 1 || dh != 1)))
        continue;
      // The buffer still holds the right answer from the general packer or the one before. Without
      // this refill, a packer that wrote nothing would pass.
      std::fill(bytes.begin(), bytes.end(), 0x5a);
      f.packer(input, tile, pos_start, pos_count, k_start, k_count);
      EXPECT_EQ(std::vector<float>(bytes.begin(), bytes.end() - 1), c.tops[0])
          << "k" << f.k << "s" << f.s;
      EXPECT_EQ(bytes.back(), 0x5a);
    }
  }
}

TEST(ConvolutionInt8Avx512LayoutTest, Im2colGemmWeightTilesAgainstNumpyPacker) {
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx512_gemm_weights")) {
    SCOPED_TRACE(c.name);
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const int M = v[0], C = v[1], maxk = v[2], pack = v[3], tile_m = v[4], tile_k = v[5];
    // The default thread count is set to 1, so a case with 0 threads plans for one thread whatever
    // processor runs the test.
    const CpuShapeSet facts({v[6], v[7], 1});
    const int threads = v[8];
    int m = 0, n = 0, k = 0;
    // N is passed as 0 because the weights are prepared before the number of output positions is
    // known; the M and K tiles do not depend on it.
    avx512::conv_choose_tiles_im2col_avx512(M, 0, C * maxk, &m, &n, &k, threads);
    // The tile sizes must be right before the walk below, which uses them for its addresses; hence
    // assertions that stop the test.
    ASSERT_EQ(m, tile_m);
    ASSERT_EQ(k, tile_k);
    Mat gemm;
    avx512::conv_int8_pack_weights_gemm_avx512(int8_vector(c.bottoms[0]), gemm, M, C, maxk,
                                               pack == 8, threads);
    ASSERT_FALSE(gemm.empty());
    const int K = C * maxk;
    // One Mat row holds one full tile in bytes, rows run over the K tiles and channels over the M
    // tiles, both rounded up so that a remainder gets a tile of its own.
    EXPECT_EQ(gemm.w, tile_m * tile_k);
    EXPECT_EQ(gemm.h, (K + tile_k - 1) / tile_k);
    EXPECT_EQ(gemm.c, (M + tile_m - 1) / tile_m);
    std::vector<float> values;
    for (int a = 0; a * tile_m < M; a++)
      for (int b = 0; b * tile_k < K; b++) {
        // Tiles start at full-tile distances even when the last one is short, while the bytes
        // taken stop at its true size: M = 40 with tile_m = 16 gives 16, 16 and 8. The offsets
        // need no element size, as the elements are single bytes.
        const int8_t* tile = static_cast<const int8_t*>(gemm.data) + a * gemm.cstep +
                             static_cast<size_t>(b) * gemm.w;
        values.insert(values.end(), tile,
                      tile + static_cast<size_t>(std::min(tile_m, M - a * tile_m)) *
                                 std::min(tile_k, K - b * tile_k));
      }
    EXPECT_EQ(values, c.tops[0]);
  }
}

TEST(ConvolutionInt8Avx512Test, WinogradSumsEqualNumpy) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  // The processor's own L2, and a small one that cuts M, the tiles and K
  // into several tiles.
  const GemmCpuShape kCpus[] = {gemm_cpu_shape(), {2048, 1, 1}};
  // Most filters here skip in silence, so the comparisons are counted: a fixture without plain 3x3
  // cases would otherwise pass with nothing compared.
  int checked = 0;
  for (const test::FixtureCase& c : sums_cases()) {
    const Geometry g = geometry_of(c);
    // The Winograd kernels handle 3x3 kernels with stride 1 and dilation 1 and take no geometry,
    // so other cases cannot be given to them.
    if (g.kw != 3 || g.kh != 3 || g.dw != 1 || g.dh != 1 || g.sw != 1 || g.sh != 1)
      continue;
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    const int M = c.bottom_shapes[1].c;
    const std::vector<int32_t> expected(c.tops[0].begin(), c.tops[0].end());
    for (bool f43 : {true, false}) {
      for (const GemmCpuShape& cpu : kCpus) {
        const CpuShapeSet facts(cpu);
        for (int threads : {0, 1, 3}) {
          Mat weights;
          // The transformed weights are the same for each input and sum packing, so one
          // preparation serves both inner loops; it is remade for each kind, cache shape and
          // thread count.
          winograd_weights(f43)(int8_vector(c.bottoms[1]), weights, M, in.c, threads);
          ASSERT_FALSE(weights.empty());
          EXPECT_EQ(weights.elemsize, f43 ? 4u : 2u);
          for (int in_pack : {1, 8, 16}) {
            if (in.c % in_pack != 0)
              continue;
            const Mat padded = int8_blob(c.bottoms[0], in.w, in.h, in.c, in_pack);
            for (int sum_pack : {1, 4, 8, 16}) {
              if (M % sum_pack != 0)
                continue;
              SCOPED_TRACE(::testing::Message()
                           << (f43 ? "F(4,3)" : "F(2,3)") << ", packing in " << in_pack << ", sums "
                           << sum_pack << ", L2 " << cpu.l2_cache_size << ", threads " << threads);
              Mat sums;
              // A 3x3 kernel without a border loses two columns and two rows. The size need not be
              // a multiple of the 4 or 2 outputs of a tile: the driver has to cut the last tiles
              // itself.
              sums.create(in.w - 2, in.h - 2, M / sum_pack, 4u * sum_pack, sum_pack, nullptr);
              ASSERT_EQ(winograd_driver(f43)(padded, sums, weights, threads, NetOptions()), 0);
              EXPECT_EQ(sums_of(sums), expected);
              checked++;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// The F(4,3) output holds 576 times the sum modulo 2^32 (F(2,3) 4 times):
// every channel block recovers the sum exactly up to 2^25 - 1 (2^29 - 1),
// beyond the 1,864,136 (3,728,270) that a division of the wrapped value
// would give.
TEST(ConvolutionInt8Avx512Test, WinogradOutputsRecoverWrappedSums) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const int kChannels = 31;  // blocks of 16, 8, 4, 2, 1
  struct Kind {
    bool f43;
    std::vector<int32_t> sums;
  };
  // 576 is 64 × 9, so a value known modulo 2^32 fixes the sum modulo 2^26, as 9 has an inverse
  // there; read as signed, that reaches 2^25 - 1. For F(2,3) the factor 4 leaves 30 bits, hence
  // 2^29 - 1. The lists take the points just inside and past the plain division's limits, then
  // these ends, with both signs.
  const Kind kKinds[] = {
      {true,
       {1864136, 1864137, -1864137, 3728270, 3728271, -3728271, (1 << 25) - 1, -(1 << 25) + 1, 1,
        -1, 0}},
      {false, {1864137, -3728271, (1 << 29) - 1, -(1 << 29) + 1, 5, -5}},
  };
  for (const Kind& kind : kKinds) {
    // n is the side of the transformed tile, B its number of positions and R the side of the
    // output: 6, 36 and 4 for F(4,3), 4, 16 and 2 for F(2,3).
    const int n = kind.f43 ? 6 : 4;
    const int B = n * n;
    const int R = n - 2;
    for (int32_t S : kind.sums) {
      SCOPED_TRACE(::testing::Message() << (kind.f43 ? "F(4,3)" : "F(2,3)") << ", sum " << S);
      // Only position 0 of the one tile holds a value: output (0, 0) is its
      // quotient, the others 0.
      std::vector<int32_t> slice(static_cast<size_t>(B) * kChannels, 0);
      for (int r0 = 0; r0 < kChannels;) {
        const int H = kChannels - r0 >= 16  ? 16
                      : kChannels - r0 >= 8 ? 8
                      : kChannels - r0 >= 4 ? 4
                      : kChannels - r0 >= 2 ? 2
                                            : 1;
        // A block of H channels starts at r0 × B, and its first H values are position 0 of those
        // channels side by side. The product is formed unsigned because signed overflow is
        // undefined: 3728271 × 576 = 2147484096 wraps to -2147483200, from which the output must
        // still find 3728271.
        for (int r = r0; r < r0 + H; r++)
          slice[static_cast<size_t>(r0) * B + (r - r0)] =
              static_cast<int32_t>(static_cast<uint32_t>(S) * (kind.f43 ? 576u : 4u));
        r0 += H;
      }
      Mat sums;
      sums.create(R, R, kChannels, 4u, nullptr);
      (kind.f43
           ? avx512::conv_int8_winograd43_output_avx512
           : avx512::conv_int8_winograd23_output_avx512)(slice.data(), sums, 0, kChannels, 0, 1);
      std::vector<int32_t> want;
      // Each channel gives S first and then zeros, 15 for F(4,3) and 3 for F(2,3). A block that
      // mixed up its channels or positions would put S in another place.
      for (int c = 0; c < kChannels; c++) {
        want.push_back(S);
        want.insert(want.end(), R * R - 1, 0);
      }
      EXPECT_EQ(sums_of(sums), want);
    }
  }
}

// The weight transform takes its kernel scratch, then the weight layout:
// the scratch one channel per thread of B × tile_m × tile_k elements, 4
// bytes for F(4,3), 2 for F(2,3), like the layout's (each Mat's storage
// with its 4-byte count, plus the heap's alignment overhead).
TEST(ConvolutionInt8Avx512LayoutTest, WinogradKernelScratchElementSize) {
  test::HeapSizeRecorder heap;
  struct Shape {
    int M, C;
  };
  for (const Shape s : {Shape{4, 40}, Shape{33, 64}, Shape{70, 20}}) {
    for (bool f43 : {true, false}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << s.M << "x" << s.C << (f43 ? " F(4,3), " : " F(2,3), ")
                                          << threads << " threads");
        const CpuShapeSet facts({65536, 4, 4});
        int tile_m = 0, tile_n = 0, tile_k = 0;
        // Tiles are multiples of 16, so they can exceed the matrix: 4 × 40 with this cache gives a
        // 16 × 48 tile, and the F(4,3) scratch is 36 × 16 × 48 elements for each thread.
        avx512::conv_choose_tiles_avx512(s.M, 0, s.C, &tile_m, &tile_n, &tile_k, threads);
        const Mat kernels =
            int8_vector(std::vector<float>(static_cast<size_t>(s.M) * s.C * 9, 3.f));
        // Cleared after the flat kernels are made, so that their own block is not counted among
        // those of the transform.
        heap.sizes.clear();
        Mat weights;
        winograd_weights(f43)(kernels, weights, s.M, s.C, threads);
        // Copied at once, before later code in this scope can take heap blocks and add to the
        // recorder's list.
        const std::vector<size_t> made = heap.sizes;
        ASSERT_FALSE(weights.empty());
        const size_t E = f43 ? 4 : 2;
        const int B = f43 ? 36 : 16;
        EXPECT_EQ(weights.elemsize, E);
        // Instead of working out byte counts by hand, the test makes two Mats of the expected
        // shapes and notes what they ask for. Padding and the count after the data then follow
        // Mat's own rules.
        test::SizeRecordingAllocator expected;
        {
          Mat scratch, layout;
          scratch.create(B * tile_m * tile_k, 1, threads, E, &expected);
          // The layout has four dimensions: one tile, the B positions, the K tiles, the M tiles.
          // It is made after the scratch because the two size lists are compared in order.
          layout.create(tile_m * tile_k, B, (s.C + tile_k - 1) / tile_k,
                        (s.M + tile_m - 1) / tile_m, E, 1, &expected);
        }
        // The recorder sees what the heap is asked for, the allocator what the Mat asks for; the
        // alignment overhead is the difference and is added to each block.
        for (size_t& size : expected.sizes)
          size += heap.overhead();
        EXPECT_EQ(made, expected.sizes);
      }
    }
  }
}

TEST(ConvolutionInt8Avx512LayoutTest, WinogradWeightTilesAgainstNumpy) {
  for (const test::FixtureCase& c :
       test::fixture_cases("convolution_int8_avx512_winograd_weights")) {
    SCOPED_TRACE(c.name);
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const int M = v[0], C = v[1], tile_m = v[3], tile_k = v[4], threads = v[7];
    const bool f43 = v[2] != 0;
    const CpuShapeSet facts({v[5], v[6], 1});
    int m = 0, n = 0, k = 0;
    avx512::conv_choose_tiles_avx512(M, 0, C, &m, &n, &k, threads);
    ASSERT_EQ(m, tile_m);
    ASSERT_EQ(k, tile_k);
    Mat weights;
    winograd_weights(f43)(int8_vector(c.bottoms[0]), weights, M, C, threads);
    ASSERT_FALSE(weights.empty());
    const int B = f43 ? 36 : 16;
    EXPECT_EQ(weights.h, B);
    std::vector<float> values;
    // Walked in the numpy packer's order: M tile, K tile, then transformed position, and one row
    // of values for each.
    for (int a = 0; a * tile_m < M; a++)
      for (int d = 0; d * tile_k < C; d++)
        for (int b = 0; b < B; b++) {
          // The address is built in bytes with the layout's element size, but the values are int16
          // for both kinds. For F(4,3) the elements are 4 bytes, so a row's values fill its first
          // half, and the next row still starts a full 4-byte row later.
          const int16_t* row = reinterpret_cast<const int16_t*>(
              static_cast<const unsigned char*>(weights.data) +
              (a * weights.cstep + (static_cast<size_t>(d) * B + b) * weights.w) *
                  weights.elemsize);
          // A last tile that is short in M or K has its values close together at the start of the
          // row, so the length is the product of the two true sizes.
          values.insert(values.end(), row,
                        row + std::min(tile_m, M - a * tile_m) * std::min(tile_k, C - d * tile_k));
        }
    EXPECT_EQ(values, c.tops[0]);
  }
}

TEST(ConvolutionInt8Avx512Test, WinogradInputTilesAgainstNumpy) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  for (const test::FixtureCase& c : test::fixture_cases("convolution_int8_avx512_winograd_tiles")) {
    SCOPED_TRACE(c.name);
    const test::Shape& in = c.bottom_shapes[0];
    std::vector<int> v(c.bottoms[1].begin(), c.bottoms[1].end());
    const bool f43 = v[0] != 0;
    const int pack = v[1], tile_start = v[2], tile_count = v[3], k_start = v[4], k_count = v[5];
    const int B = f43 ? 36 : 16;
    const Mat input = int8_blob(c.bottoms[0], in.w, in.h, in.c, pack);
    Mat scratch;
    // The input transform writes to a flat scratch, sized for this tile alone; the pack step below
    // then reads it and gathers the values of each position into a row.
    scratch.create(B * tile_count * k_count, f43 ? 4u : 2u, nullptr);
    (f43 ? avx512::conv_int8_winograd43_input_avx512 : avx512::conv_int8_winograd23_input_avx512)(
        input, scratch, tile_start, tile_count, k_start, k_count);
    // The driver's B tiles: rows of w elements, 4 bytes each for F(4,3)
    // (the values fill the first half of a row, the rest stays as it was),
    // 2 for F(2,3).
    const size_t per_row = static_cast<size_t>(tile_count) * k_count;
    // Counted in int16 units: an F(4,3) row of per_row 4-byte elements spans twice as many of
    // them.
    const size_t stride = f43 ? 2 * per_row : per_row;
    const int16_t kUnwritten = 0x5a5a;
    std::vector<int16_t> rows(B * stride, kUnwritten);
    // The Mat gives the width of one row and its element size, from which the row distance
    // follows; the number of rows comes from the B argument.
    Mat tile(static_cast<int>(per_row), rows.data(), f43 ? 4u : 2u);
    avx512::conv_int8_winograd_pack_b_avx512(scratch, tile, B, tile_count, k_count);
    std::vector<float> values;
    for (int b = 0; b < B; b++) {
      const int16_t* row = rows.data() + b * stride;
      values.insert(values.end(), row, row + per_row);
      // Checks that the pack step stays inside the first half of each F(4,3) row. For F(2,3) the
      // stride equals the row, and both sides are 0.
      EXPECT_EQ(std::count(row + per_row, row + stride, kUnwritten),
                static_cast<long>(stride - per_row));
    }
    EXPECT_EQ(values, c.tops[0]);
  }
}

// Weights given as blobs: the one-shot layer gets the scale mode with the
// other parameters. load_param refuses a mode beside blobs (they carry no
// int8 scales), so the test writes the field: the one-shot layer then finds
// no scales and the forward fails (-1) with one line, where it ran the
// blobs as floats and reported success.
TEST(ConvolutionInt8Avx512Test, BlobWeightsPassTheScaleMode) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  for (int mode : {0, 1, 101}) {
    SCOPED_TRACE(::testing::Message() << "int8_scale_mode " << mode);
    LayerPtr layer(new avx512::Convolution_avx512());
    ParamDict pd;
    pd.set_int(0, 2);   // output channels
    pd.set_int(1, 3);   // 3x3
    pd.set_int(5, 1);   // bias
    pd.set_int(19, 1);  // weights and bias as bottoms
    ASSERT_EQ(layer->load_param(pd), 0);
    NetOptions opt;
    opt.num_threads = 1;
    // Parameters and pipeline are made while the scale mode is still 0, and the field is written
    // after that, so the mode reaches the one-shot layer through this layer's forward.
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    layer->int8_scale_mode = mode;
    Mat x, w, b;
    x.create(5, 5, 3, 4u, nullptr);
    w.create(3, 3, 3, 2, 4u, nullptr);
    b.create(2, 4u, nullptr);
    // The fill covers cstep values for each channel, padding included: 25 floats are 100 bytes,
    // rounded up to 112, so cstep is 28 and not 25.
    std::fill_n(static_cast<float*>(x.data), x.cstep * 3, 1.f);
    std::fill_n(static_cast<float*>(w.data), w.cstep * 2, 0.5f);
    std::fill_n(static_cast<float*>(b.data), 2, 0.25f);
    // The output list is given its one entry beforehand; the forward fills it.
    std::vector<Mat> tops(1);
    test::LogCapture log;
    const int code = layer->forward({x, w, b}, tops, opt);
    if (mode == 0) {
      ASSERT_EQ(code, 0);
      // Each output is 27 products of 1 × 0.5 plus the bias, 13.75, and both output channels have
      // 3 × 3 of them. These numbers are exact in float.
      EXPECT_EQ(test::blob_values(tops[0]), std::vector<float>(2 * 3 * 3, 3 * 9 * 0.5f + 0.25f));
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
}

// The Winograd kind follows the weights: F(4,3) while 128 × the largest
// output channel's absolute weights stays below 2^25, F(2,3) below 2^29,
// each only where it is enabled, then the gemm. Full-scale weights (127)
// over 9 × C: C = 229 stays below 2^25 and 230 passes it; 3669 stays below
// 2^29 and 3670 passes it. Weights of 1 keep F(2,3) past the 3669 channels
// the 128-bit families' F(2,3) driver takes: this level's takes any count.
TEST(ConvolutionInt8Avx512Test, WinogradKindFollowsTheWeights) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  struct Row {
    int C;
    float weight;
    bool f43_enabled, f23_enabled;
    Algorithm want;
  };
  // 128 × 127 × 9 is 146,304 for each input channel. Times 229 that is 33,503,616, below 2^25 =
  // 33,554,432; times 230 it is 33,649,920, above. Times 3669 it is 536,789,376, below 2^29 =
  // 536,870,912; times 3670 it is 536,935,680, above.
  const Row kRows[] = {{229, 127, true, true, Algorithm::kWinograd43},
                       {230, 127, true, true, Algorithm::kWinograd23},
                       {229, 127, false, true, Algorithm::kWinograd23},
                       {3669, 127, true, true, Algorithm::kWinograd23},
                       {3670, 127, true, true, Algorithm::kGemm},
                       {230, 127, true, false, Algorithm::kGemm},
                       {3670, 1, false, true, Algorithm::kWinograd23}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(::testing::Message()
                 << row.C << " input channels of weight " << row.weight << ", F(4,3) "
                 << row.f43_enabled << ", F(2,3) " << row.f23_enabled);
    LayerPtr layer(new avx512::Convolution_avx512());
    ParamDict pd;
    pd.set_int(0, 2);              // output channels
    pd.set_int(1, 3);              // 3x3
    pd.set_int(6, 2 * row.C * 9);  // weights
    pd.set_int(8, 1);              // int8
    ASSERT_EQ(layer->load_param(pd), 0);
    std::vector<float> w(static_cast<size_t>(2) * row.C * 9, row.weight);
    // The first output channel is all negative and the second all positive, so the choice has to
    // rest on absolute values taken channel by channel; a sum over both would cancel to 0.
    std::fill(w.begin(), w.begin() + row.C * 9, -row.weight);
    Mat scales;
    scales.create(2, 4u, nullptr);
    static_cast<float*>(scales.data)[0] = static_cast<float*>(scales.data)[1] = 1.f;
    Mat input_scale;
    input_scale.create(1, 4u, nullptr);
    static_cast<float*>(input_scale.data)[0] = 1.f;
    // load_model reads the arrays in this order: weights, one scale for each output channel, then
    // the input scale. No bias parameter is set, so no bias array is given.
    const Mat arrays[3] = {int8_vector(w), scales, input_scale};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    NetOptions opt;
    // The option numbers do not follow the tile sizes: variant 2 switches F(4,3), variant 1
    // switches F(2,3).
    opt.winograd_variant_2 = row.f43_enabled;
    opt.winograd_variant_1 = row.f23_enabled;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    EXPECT_EQ(layer->prepared_int8_algorithm(), row.want);
  }
}

// The layer's Winograd preparation packs every (M tile, K tile) of the
// transformed kernels once with winograd_pack_kernel_tile_int8, and its
// forward, conv_int8_forward_avx512, runs the named input transform of its
// kind once per (N tile, K tile) and the named output transform once per (M
// tile, N tile), tiles from conv_choose_tiles_avx512: a 2 KiB L2 and 3
// threads cut M, N and K.
TEST(ConvolutionInt8Avx512Test, LayerForwardRunsTheNamedWinogradTransforms) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  const int M = 40, C = 40, W = 32, H = 24, threads = 3;
  const CpuShapeSet facts({2048, 1, 1});
  for (bool f43 : {true, false}) {
    SCOPED_TRACE(f43 ? "F(4,3)" : "F(2,3)");
    const int R = f43 ? 4 : 2;
    // The output is 30 × 22, and each side is rounded up to whole tiles: 8 × 6 = 48 tiles for
    // F(4,3), 15 × 11 = 165 for F(2,3).
    const int N = (W - 2 + R - 1) / R * ((H - 2 + R - 1) / R);
    int m = 0, n = 0, k = 0;
    // The cache gives 16 for all three tile sizes here, so M and K are cut into 3 each and N into
    // 3 for F(4,3) or 11 for F(2,3). The M and K tiles are the same as with N = 0, so these counts
    // also hold for the preparation.
    avx512::conv_choose_tiles_avx512(M, N, C, &m, &n, &k, threads);
    const int nn_M = (M + m - 1) / m, nn_N = (N + n - 1) / n, nn_K = (C + k - 1) / k;
    // With one tile along an axis, a routine run once too few or too many over that axis could go
    // unseen in the products below, so the test insists on several.
    ASSERT_GT(nn_M, 1);
    ASSERT_GT(nn_N, 1);
    ASSERT_GT(nn_K, 1);
    LayerPtr layer(new avx512::Convolution_avx512());
    ParamDict pd;
    pd.set_int(0, M);          // output channels
    pd.set_int(1, 3);          // 3x3
    pd.set_int(6, M * C * 9);  // weights
    pd.set_int(8, 1);          // int8
    ASSERT_EQ(layer->load_param(pd), 0);
    Mat scales;
    scales.create(M, 4u, nullptr);
    std::fill_n(static_cast<float*>(scales.data), M, 1.f);
    Mat input_scale;
    input_scale.create(1, 4u, nullptr);
    static_cast<float*>(input_scale.data)[0] = 1.f;
    const Mat arrays[3] = {int8_vector(std::vector<float>(static_cast<size_t>(M) * C * 9, 1.f)),
                           scales, input_scale};
    MatArrayModelBin mb(arrays);
    ASSERT_EQ(layer->load_model(mb), 0);
    NetOptions opt;
    opt.num_threads = threads;
    opt.winograd_variant_2 = f43;
    test::Int8RoutineLog log;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    // Switching variant 2 off leads to F(2,3); the weights of 1 keep both kinds within their
    // limits.
    ASSERT_EQ(layer->prepared_int8_algorithm(),
              f43 ? Algorithm::kWinograd43 : Algorithm::kWinograd23);
    EXPECT_EQ(log.count("winograd_pack_kernel_tile_int8"), nn_M * nn_K);
    Mat x;
    x.create(W, H, C, 4u, nullptr);
    std::fill_n(static_cast<float*>(x.data), x.cstep * C, 1.f);
    // The preparation's entries are dropped, so that the counts below, the zero for kernel packing
    // among them, are those of the forward alone.
    log.clear();
    Mat top;
    ASSERT_EQ(layer->forward(x, top, opt), 0);
    // Weights, input and scales are all 1, so each output is its number of products, 9 × 40 = 360,
    // and there is no border to lower it at the edges.
    EXPECT_EQ(test::blob_values(top),
              std::vector<float>(static_cast<size_t>(M) * (W - 2) * (H - 2), 9.f * C));
    EXPECT_EQ(log.count("winograd_pack_kernel_tile_int8"), 0);
    EXPECT_EQ(log.count("conv_int8_forward_avx512"), 1);
    EXPECT_EQ(log.count("conv_int8_forward_fma"), 0);
    const std::string kind = f43 ? "43" : "23";
    EXPECT_EQ(log.count("conv_int8_winograd" + kind + "_input_avx512"), nn_N * nn_K);
    EXPECT_EQ(log.count("conv_int8_winograd" + kind + "_output_avx512"), nn_M * nn_N);
  }
}

// The drivers' scratch from the temporary allocator: each one that cannot
// be had ends the call with -100 before anything is written through it.
TEST(ConvolutionInt8Avx512Test, ScratchThatCannotBeAllocatedFailsWith100) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  // 40 input channels, 4 outputs, 3x3 on 6 x 5; a 2 KiB L2 cuts K.
  const int C = 40, M = 4;
  const GemmCpuShape small = {2048, 1, 1};
  const CpuShapeSet facts(small);
  const Mat padded = int8_blob(std::vector<float>(C * 30, 3.f), 6, 5, C, 1);
  const Mat weights_flat = int8_vector(std::vector<float>(M * C * 9, 1.f));
  Mat gemm, winograd;
  // Both layouts are made before the limited allocator exists and under the same small cache, so
  // none of their memory counts against the limit.
  avx512::conv_int8_pack_weights_gemm_avx512(weights_flat, gemm, M, C, 9, false, 1);
  avx512::conv_int8_winograd43_pack_weights_avx512(weights_flat, winograd, M, C, 1);
  // The gemm: input tiles, partial sums, widened input; Winograd: input
  // tiles, transform scratch, sums.
  for (bool is_gemm : {true, false}) {
    // The limit is the number of blocks the allocator gives before it refuses. Failing at 0, 1 and
    // 2 and succeeding at 3 shows that each driver takes three blocks and checks each of them.
    for (int allowed = 0; allowed <= 3; allowed++) {
      SCOPED_TRACE(::testing::Message() << (is_gemm ? "gemm" : "winograd") << ", " << allowed);
      test::LimitedAllocator temp(allowed);
      NetOptions opt;
      opt.temp_alloc = &temp;
      Mat sums;
      // The result blob comes from the default allocator, which leaves all of the allowed blocks
      // to the scratch.
      sums.create(4, 3, M, 4u, nullptr);
      const int code =
          is_gemm
              ? avx512::conv_int8_im2col_gemm_avx512(padded, sums, gemm, 3, 3, 1, 1, 1, 1, 1, opt)
              : avx512::conv_int8_winograd43_avx512(padded, sums, winograd, 1, opt);
      EXPECT_EQ(code, allowed < 3 ? -100 : 0);
      if (code == 0) {
        // With input 3 and weights 1, each of the 4 × 3 outputs of the 4 channels is 40 × 9 × 3 =
        // 1080.
        EXPECT_EQ(sums_of(sums), std::vector<int32_t>(M * 12, C * 9 * 3));
      }
    }
  }
}

// Records every block the drivers take and give back, in order: "+bytes"
// and "-bytes".
class Int8Avx512RecordingAllocator : public Allocator {
 public:
  // The size is kept beside the pointer because deallocate is told the pointer alone. There is no
  // lock, so blocks must not be taken or given back by two threads at once.
  void* allocate(size_t size) override {
    void* block = aligned_heap_allocate(size);
    sizes_.push_back({block, size});
    events.push_back("+" + std::to_string(size));
    return block;
  }
  void deallocate(void* pointer) override {
    for (auto it = sizes_.begin(); it != sizes_.end(); ++it) {
      if (it->first == pointer) {
        events.push_back("-" + std::to_string(it->second));
        // The entry must go as the block is freed: the heap may hand out the same address again,
        // and an old entry would then report the wrong size. Erasing ends the loop, since the
        // iterator is no longer valid.
        sizes_.erase(it);
        break;
      }
    }
    aligned_heap_free(pointer);
  }
  std::vector<std::string> events;

 private:
  // The blocks now in use with their sizes. It empties as they are given back, while the event
  // list keeps growing.
  std::vector<std::pair<void*, size_t>> sizes_;
};

// The drivers' scratch as described, rendered in Python: the
// transformed-input store (4-D, tile_n × tile_k by B by the K tiles by the
// N tiles, element size 4 for F(4,3) and 2 for F(2,3)); the transform
// scratch, one 1-D buffer when two or more threads are planned and there
// are fewer (tile, channel) tiles than threads, else a 3-D buffer of one
// slice per thread; the sum scratch, one slice per thread. Each is the
// Mat's storage with its 4-byte count after it, the transform scratch given
// back before the sums are taken, the store last. A thread count of 0 plans
// for the default count (2 here).
TEST(ConvolutionInt8Avx512Test, WinogradScratchShapes) {
  if (!cpu_has_avx512())
    GTEST_SKIP() << "no AVX-512";
  // Example: L2 2048, one core, one thread, M = 4, K = 40, 6 × 5 input, F(4,3). The tiles are 16,
  // 4 and 16, so the store is 64 × 36 × 3 × 4 + 4 = 27652 bytes, and transform scratch and sums
  // are 2304 × 4 + 4 = 9220 each. The line reads +27652 +9220 -9220 +9220 -9220 -27652.
  const std::string kShapes = std::string(kTileRulesPy) + R"PY(
def mat_bytes(dims, w, h, d, c, E):
    cstep = up(w * h * d * E, 16) // E if dims >= 3 else w * h * d
    return up(c * cstep * E, 4) + 4

for L in (2048, 65536, 1048576):
    for cores in (1, 4):
        for T in (0, 1, 2, 3, 4):
            for M, K, w, h in ((4, 40, 6, 5), (20, 27, 14, 11), (33, 64, 30, 30)):
                for f43 in (1, 0):
                    R, B, E = (4, 36, 4) if f43 else (2, 16, 2)
                    N = cdiv(w - 2, R) * cdiv(h - 2, R)
                    tm, tn, tk = winograd(L, cores, 2, M, N, K, T)
                    nT = 2 if T == 0 else T
                    nnN, nnK = cdiv(N, tn), cdiv(K, tk)
                    store = mat_bytes(4, tn * tk, B, nnK, nnN, E)
                    if nT >= 2 and nnN * nnK < nT:
                        scratch = mat_bytes(1, B * tn * tk, 1, 1, 1, E)
                    else:
                        scratch = mat_bytes(3, B * tn * tk, 1, 1, nT, E)
                    sums = mat_bytes(3, B * tm * tn, 1, 1, nT, 4)
                    print(L, cores, T, M, K, w, h, f43, "+%d +%d -%d +%d -%d -%d" % (
                        store, scratch, scratch, sums, sums, store))
)PY";
  std::istringstream lines(test_support::RunPython(kShapes));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int l2, cores, T, M, K, w, h, f43;
    ASSERT_TRUE(in >> l2 >> cores >> T >> M >> K >> w >> h >> f43) << line;
    std::string want;
    // The eight numbers come first and the rest of the line is the expected events. Skipping the
    // white space matters, as the text is compared whole and a leading blank would make it differ.
    std::getline(in >> std::ws, want);
    SCOPED_TRACE(line);
    // The default thread count of 2 is the one the script passes to its tile rule; the two must be
    // changed together.
    const GemmCpuShape cpu = {l2, cores, 2};
    const CpuShapeSet facts(cpu);
    Mat weights;
    winograd_weights(f43 != 0)(int8_vector(std::vector<float>(static_cast<size_t>(M) * K * 9, 1.f)),
                               weights, M, K, T);
    ASSERT_FALSE(weights.empty());
    const Mat padded =
        int8_blob(std::vector<float>(static_cast<size_t>(K) * w * h, 2.f), w, h, K, 1);
    Mat sums;
    sums.create(w - 2, h - 2, M, 4u, nullptr);
    Int8Avx512RecordingAllocator temp;
    NetOptions opt;
    // Weights, input and sums are not made with this allocator, so the recorded events are the
    // driver's scratch alone.
    opt.temp_alloc = &temp;
    ASSERT_EQ(winograd_driver(f43 != 0)(padded, sums, weights, T, opt), 0);
    std::string got;
    for (const std::string& event : temp.events)
      got += (got.empty() ? "" : " ") + event;
    EXPECT_EQ(got, want);
    // The sums are checked too, so that a driver with the right blocks but a wrong use of them is
    // caught: 40 channels × 9 weights of 1 × input 2 give 720.
    EXPECT_EQ(sums_of(sums),
              std::vector<int32_t>(static_cast<size_t>(M) * (w - 2) * (h - 2), K * 9 * 2));
    checked++;
  }
  // The loop runs over whatever the script prints, and an empty output would pass it. The count is
  // L2 sizes × cores × threads × shapes × kinds = 180.
  EXPECT_EQ(checked, 3 * 2 * 5 * 3 * 2);
}

// The tile rules, rendered in Python from their description, over cache
// sizes, core and thread counts and matrix shapes; the worked examples first.
TEST(ConvolutionInt8Avx512LayoutTest, TileRulesAgainstPython) {
  struct Example {
    bool im2col;
    int l2, cores, M, N, K, threads;
    int tile_m, tile_n, tile_k;
  };
  // First row: K = 576 fits one tile and M = 64 one of 64. The L2 less 64 × 576 leaves 1,011,712,
  // over 576 that is 1756 columns; 10000 needs 6 such tiles, so 1667 each, rounded up to 1668.
  // Third row: M = 70 gives 80, cut for 4 threads to 20 each and rounded up to 32.
  const Example kExamples[] = {
      {true, 1048576, 1, 64, 10000, 576, 1, 64, 1668, 576},
      {true, 1048576, 4, 17, 0, 144, 4, 16, -7, 144},
      {true, 1048576, 4, 70, 0, 16, 4, 32, -7, 16},
      {true, 576, 4, 40, 0, 144, 4, 16, -7, 32},
      {true, 832, 1, 40, 0, 144, 1, 48, -7, 48},
      {false, 1048576, 8, 64, 100, 64, 4, 16, 100, 64},
  };
  for (const Example& e : kExamples) {
    SCOPED_TRACE(::testing::Message() << (e.im2col ? "im2col" : "winograd") << " L2 " << e.l2
                                      << " M " << e.M << " N " << e.N << " K " << e.K);
    const CpuShapeSet facts({e.l2, e.cores, 2});
    // -7 is a mark no rule can produce. With N = 0 it has to survive the call, which shows that
    // the position tile is left unwritten.
    int m = 0, n = -7, k = 0;
    (e.im2col ? avx512::conv_choose_tiles_im2col_avx512 : avx512::conv_choose_tiles_avx512)(
        e.M, e.N, e.K, &m, &n, &k, e.threads);
    EXPECT_EQ(m, e.tile_m);
    EXPECT_EQ(n, e.tile_n);
    EXPECT_EQ(k, e.tile_k);
  }
  // The shapes reach each side of the rules: 70000 passes the largest reduction tile of a 1 MiB
  // cache, 65520, and is cut into two of 35008, while the caches of 576 and 832 bytes bring in the
  // lower bounds of 16 and 4.
  const std::string kRules = std::string(kTileRulesPy) + R"PY(
for L in (576, 832, 65536, 1048576):
    for cores in (1, 4):
        for T in (0, 1, 4):
            for M in (1, 17, 40, 70, 200):
                for K in (1, 144, 9000, 70000):
                    for N in (0, 100, 10000):
                        for kind, rule in ((1, im2col), (0, winograd)):
                            print(kind, L, cores, M, N, K, T, *rule(L, cores, 2, M, N, K, T))
)PY";
  std::istringstream lines(test_support::RunPython(kRules));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int im2col, l2, cores, M, N, K, T, want_m, want_n, want_k;
    ASSERT_TRUE(in >> im2col >> l2 >> cores >> M >> N >> K >> T >> want_m >> want_n >> want_k)
        << line;
    const CpuShapeSet facts({l2, cores, 2});
    int m = 0, n = -7, k = 0;
    (im2col ? avx512::conv_choose_tiles_im2col_avx512 : avx512::conv_choose_tiles_avx512)(
        M, N, K, &m, &n, &k, T);
    // One wrong rule would fail on hundreds of lines, so the first difference is reported with its
    // input and the loop stops; the count at the end then fails as well.
    if (m != want_m || n != want_n || k != want_k) {
      ADD_FAILURE() << line << ": got " << m << " " << n << " " << k;
      break;
    }
    checked++;
  }
  // The product of the loop lengths in the script, 2880. It catches a script that printed nothing
  // or stopped early, and has to follow any change to the ranges.
  EXPECT_EQ(checked, 4 * 2 * 3 * 5 * 4 * 3 * 2);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
