/*
 * Checks the voices' custom network layers against PyTorch, along with hand-worked edge cases and
 * refusals. Oracle runs a script on first use, parses its tagged lines and keeps the cases,
 * together with the folder of exported graphs, for the rest of the process. Single layers are
 * called directly through forward, while the attention and flow graphs are enciphered, loaded into
 * a VexaExecution and run through an ExtractionScope. MakeBlob and BlobValues convert between flat
 * values in torch order and runtime blobs, so the comparisons work on plain vectors.
 */
#include "sdk/sonaric/tts/offline/internal/inference/tts_custom_layers.h"

#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/net.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/sonaric/tts/offline/internal/inference/vexa_execution.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/internal/inference/voice_files.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace custom_layers_test {

using mirava::vexa::Mat;
using mirava::vexa::NetOptions;

const char kOracle[] = MIRAVA_TEST_SOURCE_DIR
    "/tests/sdk/sonaric/tts/offline/internal/inference/custom_layer_oracle.py";

struct OracleCase {
  std::string kind;
  std::vector<int> shape;  // torch order
  std::vector<int> axes;
  std::vector<float> input;
  std::vector<float> expected;
};

std::vector<float> ReadValues(std::istream& in) {
  size_t count = 0;
  in >> count;
  std::vector<float> values(count);
  std::string token;
  for (float& v : values) {
    in >> token;
    // Going through a string lets nan and inf be read, which extraction into a float does not
    // accept.
    v = strtof(token.c_str(), nullptr);
  }
  return values;
}

// The caller has already taken the kind off the line. What remains is the rank and sizes, the
// number of axes and the axes, then input and expected values, each with a count in front. A flip
// of a 2 x 3 tensor along axis 1 starts with "2 2 3 1 1".
OracleCase ParseCase(const std::string& kind, std::istream& in) {
  OracleCase c;
  c.kind = kind;
  int count = 0;
  in >> count;
  c.shape.resize(count);
  for (int& s : c.shape)
    in >> s;
  in >> count;
  c.axes.resize(count);
  for (int& a : c.axes)
    in >> a;
  c.input = ReadValues(in);
  c.expected = ReadValues(in);
  return c;
}

struct AttentionCase {
  int steps = 0;
  int channels = 0;
  std::vector<float> q, k, v, expected;
};

// The oracle runs once per process (importing torch is the slow part); the
// attention graph it writes lives in a folder removed at exit.
struct FlowCase {
  // z is fed as 2 rows of steps values, but h as steps rows of kSplineParamsPerValue, so time runs
  // along a different axis in each.
  int steps = 0;
  std::vector<float> z, h, expected;
};

struct OracleOutput {
  std::vector<OracleCase> cases;
  std::vector<AttentionCase> attention;
  std::vector<FlowCase> flow;
  std::string graph_dir;
};

const OracleOutput& Oracle() {
  // Must be declared before output, whose initializer has the script write graphs into this
  // folder. Both are function statics, so the lambda runs once even with concurrent callers, and
  // output is destroyed before the folder.
  static files_test::TempDir dir;
  static const OracleOutput output = [] {
    OracleOutput result;
    OracleOutput* out = &result;
    out->graph_dir = dir.path().value();
    std::istringstream lines(test_support::RunCommand(test_support::PythonPath() + " " + kOracle +
                                                      " cases " + out->graph_dir));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "flow") {
        FlowCase f;
        in >> f.steps;
        f.z = ReadValues(in);
        f.h = ReadValues(in);
        f.expected = ReadValues(in);
        out->flow.push_back(f);
        continue;
      }
      if (kind != "attention") {
        out->cases.push_back(ParseCase(kind, in));
        continue;
      }
      AttentionCase a;
      in >> a.steps >> a.channels;
      a.q = ReadValues(in);
      a.k = ReadValues(in);
      a.v = ReadValues(in);
      a.expected = ReadValues(in);
      out->attention.push_back(a);
    }
    return result;
  }();
  return output;
}

// A blob of the runtime for a torch shape: the last axis is w, then h, d
// (4-D only) and c.
Mat MakeBlob(const std::vector<int>& shape, const std::vector<float>& values) {
  Mat blob;
  switch (shape.size()) {
    case 1:
      blob.create(shape[0], 4u);
      break;
    case 2:
      blob.create(shape[1], shape[0], 4u);
      break;
    case 3:
      blob.create(shape[2], shape[1], shape[0], 4u);
      break;
    default:
      blob.create(shape[3], shape[2], shape[1], shape[0], 4u);
      break;
  }
  // Channels start cstep elements apart, and cstep may exceed the number of values in a channel.
  // For shape {2, 3, 9} per_channel is 27, so value 30 goes to channel 1, at cstep + 3. A straight
  // copy would misplace it whenever there is padding.
  const size_t per_channel = static_cast<size_t>(blob.w) * blob.h * blob.d;
  for (size_t k = 0; k < values.size(); ++k)
    static_cast<float*>(blob.data)[(k / per_channel) * blob.cstep + k % per_channel] = values[k];
  return blob;
}

// Inverse of MakeBlob: skips the padding between channels and returns the values in torch order. A
// blob without elements gives an empty vector.
std::vector<float> BlobValues(const Mat& blob) {
  const size_t per_channel = static_cast<size_t>(blob.w) * blob.h * blob.d;
  std::vector<float> values(per_channel * blob.c);
  for (size_t k = 0; k < values.size(); ++k)
    values[k] =
        static_cast<const float*>(blob.data)[(k / per_channel) * blob.cstep + k % per_channel];
  return values;
}

Mat IntArray(const std::vector<int>& values) {
  Mat array;
  array.create(static_cast<int>(values.size()), 4u);
  for (size_t i = 0; i < values.size(); ++i)
    static_cast<int*>(array.data)[i] = values[i];
  return array;
}

// Makes blob allocation fail so that the layers' -100 result can be reached. Nothing is handed
// out, hence deallocate has nothing to release.
class FailingAllocator : public mirava::vexa::Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

TEST(TtsCustomLayersTest, FlipAndRelativeMapsEqualTorch) {
  const std::vector<OracleCase>& cases = Oracle().cases;
  // A failed script would give no cases, and the loop below would pass without testing anything.
  ASSERT_GT(cases.size(), 30u);
  NetOptions opt;
  for (const OracleCase& c : cases) {
    std::ostringstream name;
    name << c.kind;
    for (int s : c.shape)
      name << " " << s;
    name << " axes";
    for (int a : c.axes)
      name << " " << a;
    SCOPED_TRACE(name.str());
    const Mat bottom = MakeBlob(c.shape, c.input);
    Mat top;
    int code = -1;
    if (c.kind == "flip") {
      FlipLayer layer;
      mirava::vexa::ParamDict pd;
      pd.set_array(0, IntArray(c.axes));
      ASSERT_EQ(layer.load_param(pd), 0);
      code = layer.forward(bottom, top, opt);
    } else if (c.kind == "relk") {
      code = RelativeEmbeddingsKLayer().forward(bottom, top, opt);
    } else {
      code = RelativeEmbeddingsVLayer().forward(bottom, top, opt);
    }
    ASSERT_EQ(code, 0);
    // These layers rearrange values and fill with zeros, so no rounding tolerance is needed.
    EXPECT_EQ(BlobValues(top), c.expected);
  }
}

TEST(TtsCustomLayersTest, RelativeMapEdges) {
  NetOptions opt;
  // T = 3, w = 9: row 0 takes input columns 4..6 into output columns 0..2.
  std::vector<float> values(27);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(i + 1);
  Mat top;
  ASSERT_EQ(RelativeEmbeddingsKLayer().forward(MakeBlob({3, 9}, values), top, opt), 0);
  EXPECT_EQ(top.dims, 3);
  std::vector<float> out = BlobValues(top);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{5, 6, 7}));
  // T = 2: row 0 fills p = 4 and 5 only.
  ASSERT_EQ(RelativeEmbeddingsVLayer().forward(MakeBlob({2, 2}, {1, 2, 3, 4}), top, opt), 0);
  // Index 4 is the middle of the 9 positions. Column 0 of row 0 lands there and column 1 just
  // after it, with zeros elsewhere.
  out = BlobValues(top);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 9),
            (std::vector<float>{0, 0, 0, 0, 1, 2, 0, 0, 0}));
}

TEST(TtsCustomLayersTest, BadInputAndFailedAllocation) {
  NetOptions opt;
  FailingAllocator failing;
  NetOptions failing_opt;
  // The return codes tell the causes apart: -1 for unusable parameters or input, -100 for an
  // output that cannot be allocated.
  failing_opt.blob_alloc = &failing;
  const Mat three_d = MakeBlob({2, 3, 9}, std::vector<float>(54, 1.0f));
  Mat top;

  FlipLayer flip;
  mirava::vexa::ParamDict pd;
  pd.set_array(0, IntArray({0, 1, 2, 3, 0}));
  EXPECT_EQ(flip.load_param(pd), -1);
  // load_param cannot know the rank of later inputs, so it accepts 3 and -4 and leaves the refusal
  // to forward. With three axes the valid values are -3..2, so -1 below gets as far as the
  // allocation.
  pd.set_array(0, IntArray({3}));
  ASSERT_EQ(flip.load_param(pd), 0);
  EXPECT_EQ(flip.forward(three_d, top, opt), -1);
  pd.set_array(0, IntArray({-4}));
  ASSERT_EQ(flip.load_param(pd), 0);
  EXPECT_EQ(flip.forward(three_d, top, opt), -1);
  pd.set_array(0, IntArray({-1}));
  ASSERT_EQ(flip.load_param(pd), 0);
  EXPECT_EQ(flip.forward(three_d, top, failing_opt), -100);
  // No axes: the output shares the input.
  FlipLayer identity;
  ASSERT_EQ(identity.load_param(mirava::vexa::ParamDict()), 0);
  ASSERT_EQ(identity.forward(three_d, top, opt), 0);
  EXPECT_EQ(top.data, three_d.data);

  EXPECT_EQ(RelativeEmbeddingsKLayer().forward(three_d, top, failing_opt), -100);
  EXPECT_EQ(
      RelativeEmbeddingsVLayer().forward(MakeBlob({3, 3}, std::vector<float>(9)), top, failing_opt),
      -100);
  // V reads up to column T - 1 of every row: a narrower input is refused.
  EXPECT_EQ(
      RelativeEmbeddingsVLayer().forward(MakeBlob({2, 5, 4}, std::vector<float>(40)), top, opt),
      -1);

  PiecewiseRationalQuadraticTransformLayer spline;
  // The layer takes the parameter rows first, 29 per value, and then the values. Leaving out the
  // second input is refused like a wrong shape.
  std::vector<Mat> tops(1);
  const Mat values = MakeBlob({4}, {0.5f, 1, 2, 3});
  // 28 parameters per row, or fewer rows than values.
  EXPECT_EQ(spline.forward({MakeBlob({4, 28}, std::vector<float>(112)), values}, tops, opt), -1);
  EXPECT_EQ(spline.forward({MakeBlob({3, 29}, std::vector<float>(87)), values}, tops, opt), -1);
  EXPECT_EQ(spline.forward({MakeBlob({4, 29}, std::vector<float>(116))}, tops, opt), -1);
  EXPECT_EQ(spline.forward({MakeBlob({4, 29}, std::vector<float>(116)), values}, tops, opt), 0);
}

TEST(TtsCustomLayersTest, SplineInvertsTheForwardSpline) {
  constexpr int kCount = 100000;
  std::mt19937 random(1234);
  std::normal_distribution<float> normal(0.0f, 1.5f);
  // The spline works between -5 and 5 and passes other values through. Drawing from -6 to 6 puts
  // about one value in six, some 17,000 here, on the pass-through side.
  std::uniform_real_distribution<float> uniform(-6.0f, 6.0f);
  std::vector<float> params(static_cast<size_t>(kCount) * kSplineParamsPerValue);
  for (float& p : params)
    p = normal(random);
  std::vector<float> y(kCount);
  for (float& v : y)
    v = uniform(random);
  // The bounds and values past them.
  y[0] = 5.0f;
  y[1] = -5.0f;
  y[2] = 5.5f;
  y[3] = -7.0f;

  PiecewiseRationalQuadraticTransformLayer layer;
  std::vector<Mat> tops(1);
  ASSERT_EQ(
      layer.forward({MakeBlob({kCount, kSplineParamsPerValue}, params), MakeBlob({kCount}, y)},
                    tops, NetOptions()),
      0);
  const std::vector<float> x = BlobValues(tops[0]);
  ASSERT_EQ(x.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(x[2], 5.5f);
  EXPECT_EQ(x[3], -7.0f);
  EXPECT_NEAR(x[0], 5.0f, 1e-5);
  EXPECT_NEAR(x[1], -5.0f, 1e-5);

  files_test::TempDir dir;
  const std::string path = dir.path().value() + "/spline.f32";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Raw floats without a header, in the order parameters, y, x; the script is given kCount to tell
  // the parts apart. The file must be closed before the script runs, or buffered data might not be
  // on disk yet.
  fwrite(params.data(), sizeof(float), params.size(), file);
  fwrite(y.data(), sizeof(float), y.size(), file);
  fwrite(x.data(), sizeof(float), x.size(), file);
  fclose(file);
  const std::string error =
      test_support::RunCommand(test_support::PythonPath() + " " + kOracle + " spline " + path +
                               " " + std::to_string(kCount));
  // A script that printed nothing would otherwise count as an error of 0 and pass.
  ASSERT_FALSE(error.empty());
  EXPECT_LT(strtod(error.c_str(), nullptr), 1e-4) << error;
}

// Enciphers the oracle's plain graph |stem| as stored files are and loads
// it with the voices' custom layers.
void LoadOracleGraph(const std::string& stem, VexaExecution* graph) {
  // Calling Oracle here also makes sure that the script has written the plain graph before it is
  // read.
  const std::string base_path = Oracle().graph_dir + "/" + stem;
  std::string text, weights;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(base_path + ".param.txt"), &text));
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(base_path + ".bin.raw"), &weights));
  voice_test::WriteEnciphered(base_path + ".vexa.miravaparams", text, mirava::vexa::kParamKeySet);
  voice_test::WriteEnciphered(base_path + ".vexa.miravabin",
                              std::string(mirava::vexa::kModelPrefixSize, 'P') + weights,
                              mirava::vexa::kModelKeySet);
  // Registration has to come before Load, which needs to know the custom types named in the graph.
  ASSERT_EQ(graph->RegisterCustomLayers(RegisterTtsCustomLayers), 0);
  ASSERT_EQ(graph->Load(base_path + ".vexa.miravaparams", base_path + ".vexa.miravabin",
                        VexaExecutionOptions()),
            0);
}

TEST(TtsCustomLayersTest, RelativeAttentionGraphEqualsTorch) {
  const OracleOutput& oracle = Oracle();
  ASSERT_EQ(oracle.attention.size(), 6u);
  VexaExecution graph;
  // A failed ASSERT leaves only the helper, so the wrapper is what stops the test before an
  // unloaded graph is used.
  ASSERT_NO_FATAL_FAILURE(LoadOracleGraph("attention", &graph));
  ASSERT_EQ(graph.InputCount(), 3u);
  ASSERT_EQ(graph.OutputCount(), 1u);
  for (const AttentionCase& a : oracle.attention) {
    SCOPED_TRACE("T = " + std::to_string(a.steps));
    // Each case opens its own scope on the one loaded graph, because the lengths differ and blobs
    // of an earlier run must not be reused. The extracted output is still read after Close.
    ExtractionScope scope;
    scope.Open(graph);
    const std::vector<float>* inputs[] = {&a.q, &a.k, &a.v};
    for (size_t i = 0; i < 3; ++i)
      ASSERT_EQ(scope.Input(graph.InputBlobIndex(i), MakeBlob({a.steps, a.channels}, *inputs[i])),
                0);
    Mat out;
    ASSERT_EQ(scope.Extract(graph.OutputBlobIndex(0), &out), 0);
    scope.Close();
    const std::vector<float> values = BlobValues(out);
    ASSERT_EQ(values.size(), a.expected.size());
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_NEAR(values[i], a.expected[i], 1e-5) << i;
  }
}

// A reversed flow step as the duration predictor has them: the rows of z
// flipped, the second through the inverse spline with per-step parameters.
TEST(TtsCustomLayersTest, SplineFlowGraphEqualsTorch) {
  const OracleOutput& oracle = Oracle();
  ASSERT_EQ(oracle.flow.size(), 3u);
  VexaExecution graph;
  ASSERT_NO_FATAL_FAILURE(LoadOracleGraph("flow", &graph));
  for (const FlowCase& f : oracle.flow) {
    SCOPED_TRACE("T = " + std::to_string(f.steps));
    ExtractionScope scope;
    scope.Open(graph);
    ASSERT_EQ(scope.Input(graph.InputBlobIndex(0), MakeBlob({2, f.steps}, f.z)), 0);
    ASSERT_EQ(scope.Input(graph.InputBlobIndex(1), MakeBlob({f.steps, kSplineParamsPerValue}, f.h)),
              0);
    Mat out;
    ASSERT_EQ(scope.Extract(graph.OutputBlobIndex(0), &out), 0);
    // Both rows of z come back, including the one that does not pass through the spline.
    EXPECT_EQ(out.h, 2);
    const std::vector<float> values = BlobValues(out);
    ASSERT_EQ(values.size(), f.expected.size());
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_NEAR(values[i], f.expected[i], 1e-4) << i;
  }
}

TEST(TtsCustomLayersTest, RegistersTheVoicesTypeNames) {
  EXPECT_FALSE(RegisterTtsCustomLayers(nullptr));
  mirava::vexa::Net net;
  ASSERT_TRUE(RegisterTtsCustomLayers(&net));
  for (const char* type :
       {"Flip", "RelativePositionEmbedding", "relative_embeddings_k_module",
        "relative_embeddings_v_module", "piper.train.vits.attentions.relative_embeddings_k_module",
        "piper.train.vits.attentions.relative_embeddings_v_module",
        "PiecewiseRationalQuadraticTransform", "piecewise_rational_quadratic_transform_module",
        "piper.train.vits.modules.piecewise_rational_quadratic_transform_module"}) {
    SCOPED_TRACE(type);
    // A negative index means the name is unknown. Graphs refer to layers by these exact strings,
    // so dropping or respelling one would keep voices that use it from loading.
    EXPECT_GE(net.find_custom_layer(type), 0);
  }
}

}  // namespace custom_layers_test
}  // namespace sonaric
