// Interp and Split nets on the machine's OpenCL device (PoCL in CI) against
// the same nets on the CPU: every resize mode with and without aligned
// corners, from scales and from explicit sizes, on 2-D work sizes and (under
// an Adreno profile) 3-D ones; a non-integral nearest scale against a numpy
// rendering of the device's index rule; the output-shape rule and the
// refused configurations; the Splits the graph optimiser removes and the
// ones it keeps, with the pipeline build's count of them; the upsample accelerator's parameter
// checks and 3-D group size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_upsample_layer_acc.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/interp_opencl.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"
#include "tests/nn_runtime/opencl/layer_net_util.h"
#include "tests/support/command_output.h"
#include "tests/support/param_text.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;

// A 3-D Mat of the shared pattern scaled into [-1, 1].
Mat UnitMat(int w, int h, int c) {
  Mat m = test::HostMat(3, w, h, c);
  for (int q = 0; q < c; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < w * h; ++i)
      plane[i] /= 6.f;
  }
  return m;
}

// The param text of {layer record, parameter text} lines, parameter blocks
// scrambled in order as stored files hold them; the blob count is the
// number of tops.
std::string NetText(const std::vector<std::pair<std::string, std::string>>& lines, int blob_count) {
  unsigned char key = kParamScrambleSeed;
  std::string text =
      "7767517\n" + std::to_string(lines.size()) + " " + std::to_string(blob_count) + "\n";
  for (const auto& line : lines) {
    text += line.first;
    text += test::ParamBlock(line.second, &key);
    text += "\n";
  }
  return text;
}

struct Resize {
  int type;  // 1 nearest, 2 bilinear, 3 bicubic
  int align;
  float height_scale, width_scale;
  int out_h, out_w;  // 0: from the scales
};

std::string InterpParams(const Resize& r) {
  char text[160];
  std::snprintf(text, sizeof(text), "0=%d 1=%.9e 2=%.9e 3=%d 4=%d 6=%d", r.type, r.height_scale,
                r.width_scale, r.out_h, r.out_w, r.align);
  return text;
}

std::string InterpNet(const Resize& r) {
  return NetText({{"Input in 0 1 data", ""}, {"Interp up 1 1 data out", InterpParams(r)}}, 2);
}

std::string Describe(const Resize& r, int w, int h, int c) {
  std::ostringstream text;
  text << "type " << r.type << " align " << r.align << " scales " << r.height_scale << "x"
       << r.width_scale << " size " << r.out_h << "x" << r.out_w << " on " << w << "x" << h << "x"
       << c;
  return text.str();
}

struct ResizeCase {
  Resize r;
  int w, h, c;
};

// Each case against its CPU run: bilinear and bicubic within 1e-5, nearest
// exactly (every nearest case here has a CPU step equal to in / out).
void ExpectResizesMatchCpu(const std::vector<ResizeCase>& cases) {
  for (const ResizeCase& k : cases) {
    SCOPED_TRACE(Describe(k.r, k.w, k.h, k.c));
    const Mat input = UnitMat(k.w, k.h, k.c);
    const std::string text = InterpNet(k.r);
    test::NetRun cpu = test::RunNet(text, {}, {{"data", input}}, "out", false);
    ASSERT_EQ(cpu.extract, 0);
    test::NetRun gpu = test::RunNet(text, {}, {{"data", input}}, "out", true);
    ASSERT_EQ(gpu.load, 0);
    ASSERT_EQ(gpu.extract, 0);
    const float bound = k.r.type == 1 ? 0.f : 1e-5f;
    test::ExpectWithin(gpu.out, cpu.out, [bound](int, int) { return bound; });
  }
}

// A context held across the suite keeps the process's OpenCL runtime, and
// with it every program and kernel built, alive from net to net.
class ResizeOpenCLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_opencl_backend();
    keeper_ = new dvx::OpenCLContext();
    ASSERT_TRUE(keeper_->Init().IsOk());
  }
  static void TearDownTestSuite() {
    delete keeper_;
    keeper_ = nullptr;
  }
  static dvx::OpenCLContext* keeper_;
};

dvx::OpenCLContext* ResizeOpenCLTest::keeper_ = nullptr;

// PoCL builds a kernel once per work-group size, which it derives from the
// global size: the cases share one input and (but for one) one output shape
// so that each kernel is built once.
TEST_F(ResizeOpenCLTest, InterpModesMatchTheCpu) {
  ExpectResizesMatchCpu({
      {{1, 0, 2.f, 2.f, 0, 0}, 29, 7, 5},    // nearest x2
      {{1, 1, 1.f, 1.f, 14, 58}, 29, 7, 5},  // nearest to a size, aligned flag ignored
      {{2, 0, 2.f, 2.f, 0, 0}, 29, 7, 5},    // bilinear x2
      {{2, 1, 1.f, 1.f, 14, 58}, 29, 7, 5},  // aligned bilinear to a size
      {{2, 1, 1.f, 1.f, 14, 1}, 29, 7, 5},   // aligned, one output column
      {{3, 0, 2.f, 2.f, 0, 0}, 29, 7, 5},    // bicubic x2
      {{3, 1, 1.f, 1.f, 14, 58}, 29, 7, 5},  // aligned bicubic to a size
  });
}

TEST_F(ResizeOpenCLTest, NonIntegralNearestFollowsTheDeviceRule) {
  // 29 x 0.7 and 7 x 1.5 give 20 x 10 on both sides, but the device steps
  // 29 / 20 and 7 / 10 are not the CPU's 1 / 0.7 and 1 / 1.5: the device's
  // index rule is rendered by numpy instead.
  const Resize r{1, 0, 1.5f, 0.7f, 0, 0};
  const int w = 29, h = 7, c = 5, ow = 20, oh = 10;
  const Mat input = UnitMat(w, h, c);
  test::NetRun cpu = test::RunNet(InterpNet(r), {}, {{"data", input}}, "out", false);
  test::NetRun gpu = test::RunNet(InterpNet(r), {}, {{"data", input}}, "out", true);
  ASSERT_EQ(cpu.extract, 0);
  ASSERT_EQ(gpu.extract, 0);
  ASSERT_EQ(cpu.out.w, ow);
  ASSERT_EQ(cpu.out.h, oh);
  ASSERT_EQ(gpu.out.w, ow);
  ASSERT_EQ(gpu.out.h, oh);
  const std::string indexes = test_support::RunPython(
      "import sys\n"
      "import numpy as np\n"
      "w, h, ow, oh = map(int, sys.stdin.read().split())\n"
      "def axis(n, o):\n"
      "    pos = np.arange(o, dtype=np.float32) * (np.float32(n) / np.float32(o))\n"
      "    return np.maximum(0, np.floor(pos)).astype(np.int64)\n"
      "print(' '.join(map(str, axis(h, oh))))\n"
      "print(' '.join(map(str, axis(w, ow))))\n",
      std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(ow) + " " +
          std::to_string(oh) + "\n");
  std::istringstream in(indexes);
  std::vector<int> rows(oh), columns(ow);
  for (int& v : rows)
    in >> v;
  for (int& v : columns)
    in >> v;
  ASSERT_TRUE(in) << indexes;
  for (int q = 0; q < c; ++q) {
    const float* src = static_cast<const float*>(input.data) + q * input.cstep;
    const float* got = static_cast<const float*>(gpu.out.data) + q * gpu.out.cstep;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        ASSERT_EQ(got[y * ow + x], src[rows[y] * w + columns[x]])
            << "channel " << q << " at " << y << "," << x;
  }
}

TEST(InterpShapeRule, TargetSizesFollowTheCpuRule) {
  struct Case {
    const char* what;
    std::vector<float> scales;  // height, width, 1
    std::vector<int> sizes;     // height, width, 0
    dvx::DimsVector in;
    int result;
    dvx::DimsVector out;
    const char* message;  // logged on failure
  };
  const Case kCases[] = {
      {"explicit size", {2.f, 2.f, 1.f}, {5, 13, 0}, {1, 3, 8, 8}, 0, {1, 3, 5, 13}, nullptr},
      {"one size 0: scales", {2.f, 3.f, 1.f}, {20, 0, 0}, {1, 3, 8, 8}, 0, {1, 3, 16, 24}, nullptr},
      // 10 x 0.7f is 7 in single precision, 6.99999988 in double.
      {"single-precision product",
       {1.5f, 0.7f, 1.f},
       {0, 0, 0},
       {1, 3, 7, 10},
       0,
       {1, 3, 10, 7},
       nullptr},
      {"products below 1",
       {0.1f, 0.05f, 1.f},
       {0, 0, 0},
       {1, 3, 7, 10},
       -1,
       {},
       "shape_infer_interp: output size 0 x 0 is empty"},
      {"negative scale",
       {1.f, -0.5f, 1.f},
       {0, 0, 0},
       {1, 3, 7, 10},
       -1,
       {},
       "shape_infer_interp: output size -5 x 7 is empty"},
      {"beyond int",
       {1.f, 1e9f, 1.f},
       {0, 0, 0},
       {1, 3, 7, 10},
       -1,
       {},
       "shape_infer_interp: 10 x 7 scaled by 1e+09 x 1 is beyond the int range"},
      {"no scales",
       {},
       {0, 0, 0},
       {1, 3, 7, 10},
       -1,
       {},
       "shape_infer_interp: no output size and no scales"},
      {"three input dims", {2.f, 2.f, 1.f}, {0, 0, 0}, {3, 7, 10}, -1, {}, nullptr},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    LogCapture log;
    dvx::UpsampleLayerParam param;
    param.scales = k.scales;
    param.dims = k.sizes;
    DimsList out;
    ASSERT_EQ(shape_infer_interp({k.in}, &out, &param), k.result);
    if (k.result == 0) {
      EXPECT_EQ(out, DimsList{k.out});
    }
    if (k.message) {
      EXPECT_TRUE(log.Has(k.message));
    }
  }
  DimsList out;
  dvx::LayerParam other;
  EXPECT_EQ(shape_infer_interp({}, &out, &other), -1);
  EXPECT_EQ(shape_infer_interp({{1, 3, 8, 8}}, &out, &other), -1);
}

TEST(InterpShapeRule, RecordIsHeightFirst) {
  Interp_opencl layer;
  layer.resize_type = 2;
  layer.height_scale = 2.f;
  layer.width_scale = 3.f;
  layer.output_height = 5;
  layer.output_width = 7;
  auto* record = static_cast<dvx::UpsampleLayerParam*>(layer.build_layer_param({}));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->scales, (std::vector<float>{2.f, 3.f, 1.f}));
  EXPECT_EQ(record->dims, (std::vector<int32_t>{5, 7, 0}));
}

TEST_F(ResizeOpenCLTest, RefusedConfigurationsFailTheBuild) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const Case kCases[] = {
      {"resize type 0", InterpNet({0, 0, 2.f, 2.f, 0, 0}), "unsupported resize_type=0"},
      {"size from a second bottom",
       NetText({{"Input in 0 1 data", ""},
                {"Input in2 0 1 ref", ""},
                {"Interp up 2 1 data ref out", "0=2 5=1"}},
               3),
       "takes its size from a second bottom"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    LogCapture log;
    std::vector<std::pair<std::string, Mat>> inputs = {{"data", UnitMat(10, 7, 3)}};
    if (k.text.find(" ref ") != std::string::npos)
      inputs.push_back({"ref", UnitMat(5, 4, 1)});
    test::NetRun gpu = test::RunNet(k.text, {}, inputs, "out", true);
    EXPECT_EQ(gpu.load, 0);
    EXPECT_NE(gpu.extract, 0);
    EXPECT_TRUE(log.Has(k.message));
  }
}

int CountSplits(const Net& net) {
  int count = 0;
  for (const Layer* layer : net.layers())
    count += layer != nullptr && layer->type == "Split";
  return count;
}

// `names` extracted in order from one extractor; the net's Split count
// after the run.
struct SplitRun {
  std::vector<Mat> outs;
  int splits = -1;
};

SplitRun RunSplitNet(const std::string& text,
                     const Mat& input,
                     const std::vector<std::string>& names,
                     bool opencl) {
  SplitRun run;
  Net net;
  net.opt.use_opencl_compute = opencl;
  if (test::LoadNet(net, text, {}) != 0)
    return run;
  if (opencl &&
      net.set_input_layer_shapes(std::vector<NamedInputShape>{{"data", test::ShapeOf(input)}}) != 0)
    return run;
  Extractor ex = net.make_extractor();
  if (ex.input("data", input) != 0)
    return run;
  for (const std::string& name : names) {
    Mat out;
    if (ex.extract(name.c_str(), out) != 0)
      return run;
    run.outs.push_back(out);
  }
  run.splits = CountSplits(net);
  return run;
}

TEST_F(ResizeOpenCLTest, SplitsAreCopiedWhereTheyFeedNetOutputs) {
  // a and c have no consumer: they are net outputs, so the Split stays and
  // its accelerator copies the input into both (and into b for Interp).
  const std::string kept = NetText({{"Input in 0 1 data", ""},
                                    {"Split sp 1 3 data a b c", ""},
                                    {"Interp up 1 1 b out", "0=1 1=2.0 2=2.0"}},
                                   5);
  // Both tops consumed: the optimiser removes the Split.
  const std::string removed = NetText({{"Input in 0 1 data", ""},
                                       {"Split sp 1 2 data a b", ""},
                                       {"Interp u1 1 1 a o1", "0=1 1=2.0 2=2.0"},
                                       {"Interp u2 1 1 b o2", "0=1 3=14 4=58 6=1"}},
                                      6);
  struct Case {
    bool keep;
    int w, h, c;
    // The pipeline build's report of the optimisation.
    const char* line;
  };
  // The shape of the resize cases, whose kernel builds these share.
  const Case kCases[] = {
      {true, 29, 7, 5, "opencl graph optimize result=1, removed 0 layers, 3->3"},
      {false, 29, 7, 5, "opencl graph optimize result=1, removed 1 layers, 4->3"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.keep ? "kept" : "removed") + " split on " + std::to_string(k.w) +
                 "x" + std::to_string(k.h) + "x" + std::to_string(k.c));
    const Mat input = UnitMat(k.w, k.h, k.c);
    const std::vector<std::string> names =
        k.keep ? std::vector<std::string>{"a", "c", "out"} : std::vector<std::string>{"o1", "o2"};
    const SplitRun cpu = RunSplitNet(k.keep ? kept : removed, input, names, false);
    LogCapture log;
    const SplitRun gpu = RunSplitNet(k.keep ? kept : removed, input, names, true);
    EXPECT_EQ(log.Count("opencl graph optimize result="), 1);
    EXPECT_TRUE(log.Has(k.line));
    ASSERT_EQ(cpu.outs.size(), names.size());
    ASSERT_EQ(gpu.outs.size(), names.size());
    EXPECT_EQ(gpu.splits, k.keep ? 1 : 0);
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      test::ExpectEqual(gpu.outs[i], cpu.outs[i]);
    }
  }
}

TEST_F(ResizeOpenCLTest, UpsampleAccRefusesAMissingOrUnknownMode) {
  dvx::OpenCLContext context;
  context.SetPrecision(1);
  ASSERT_TRUE(context.Init().IsOk());
  LogCapture log;
  dvx::UpsampleLayerParam mode0;
  dvx::LayerParam plain;
  struct Case {
    const char* what;
    dvx::LayerParam* param;
    bool reshape;  // Init succeeds with `param`; Reshape runs without one
    int status;
  };
  const Case kCases[] = {
      {"Init without a record", nullptr, false, 0x4000},
      {"Init with another record", &plain, false, 0x4000},
      {"Init with mode 0", &mode0, false, 0xA003},
      {"Reshape before any Init", nullptr, true, 0x4000},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLUpsampleLayerAcc();
    const dvx::Status status =
        k.reshape ? acc->Reshape({}, {}) : acc->Init(&context, k.param, nullptr, {}, {});
    EXPECT_EQ(static_cast<int>(status.code()), k.status) << status.description();
  }
  EXPECT_TRUE(log.Has("Not support Upsample type: 0"));
}

TEST(UpsampleAccLocalSize, ThreeDimensionalGroupsFitTheLimit) {
  struct Case {
    uint32_t max_group, compute_units, blocks;
    int gpu_type;
    uint32_t local;
  };
  const Case kCases[] = {
      {256, 8, 6, dvx::kGpuAdreno, 2},  // gcd(gcd(16, 32), 6)
      {1024, 4, 4, dvx::kGpuAdreno, 4}, {256, 8, 6, dvx::kGpuOther, 16},
      {8, 8, 4, dvx::kGpuAdreno, 0},  // no {4, L, 4} group fits: left to the driver
      {8, 8, 4, dvx::kGpuOther, 0},
  };
  for (const Case& k : kCases) {
    EXPECT_EQ(dvx::OpenCLUpsampleLayerAcc::LocalBlocks3D(k.max_group, k.gpu_type, k.compute_units,
                                                         k.blocks),
              k.local)
        << k.max_group << " " << k.gpu_type;
  }
}

// After the suite above has released the runtime: a new one, classified as
// an Adreno 640, whose accelerators run the 3-D kernels (nearest shares
// their indexing and is left out: each kernel costs a build).
TEST(ResizeOpenCLAdrenoTest, ThreeDimensionalWorkSizesMatchTheCpu) {
  install_opencl_backend();
  gpu_runtime_test::UseGpuProfile("adreno:640:2.0");
  {
    dvx::OpenCLContext keeper;
    ASSERT_TRUE(keeper.Init().IsOk());
    ASSERT_EQ(keeper.runtime()->GetGpuTypeAndModel().type, dvx::kGpuAdreno);
    ExpectResizesMatchCpu({
        {{2, 0, 2.f, 2.f, 0, 0}, 7, 13, 13},
        {{3, 1, 1.f, 1.f, 26, 14}, 7, 13, 13},
    });
  }
  gpu_runtime_test::UseGpuProfile(nullptr);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
