/*
 * These tests drive the inference adapter, and through it the real runtime, from enciphered model
 * files on disk down to single tensors, the allocator and the log. The fixture runs a script that
 * writes a small network with its input and expected outputs, stores the files in enciphered form,
 * and offers one check that runs a loaded net by name and by index. Tests on the fixture cover
 * good loads, failed loads, custom layers and two audio filters. The plain tests after them need
 * no model file. Factories return raw pointers that the caller owns, so nearly every result goes
 * straight into a unique_ptr.
 */
#include "sdk/common/vexa_inference/inference_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory/buffer_pool.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "src/common/zel_log.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace {

using logger_test::HilogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Hilog levels of the SDK's info and error lines.
constexpr int kHilogInfo = 4;
constexpr int kHilogError = 6;

// Two hex digits make one byte, so "0aff" gives the bytes 0x0a and 0xff. The bound i + 1 < size
// drops an odd last digit and gives an empty result for empty text; a pair that does not start
// with a hex digit makes stoi throw.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Reads the bytes in the host's float layout. The division drops up to three trailing bytes, and
// memcpy copies only the whole floats, without asking the string's buffer to be aligned for float.
std::vector<float> FloatsOf(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Enciphers |plain| with |key_set| into |path|, as stored model files are.
void WriteEnciphered(const std::string& path, const std::string& plain, int key_set) {
  // The call with 1 as first argument is the enciphering direction and returns 1 on success.
  // ASSERT_EQ leaves only this helper, so after a failure the file is not written but the caller
  // carries on.
  std::string cipher;
  ASSERT_EQ(mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set), 1);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be loaded at once.
  std::ofstream(path, std::ios::binary) << cipher;
}

// Copies channel by channel because channels can have padding between them: a 3 x 5 x 2 tensor
// holds 32 elements with padding but gives 30 values here.
std::vector<float> Values(VexaTensor* tensor) {
  std::vector<float> values;
  for (int q = 0; q < tensor->Channels(); ++q) {
    const float* channel = tensor->Channel(q);
    values.insert(values.end(), channel, channel + tensor->Width() * tensor->Height());
  }
  return values;
}

// The network of vexa_test_model.py, enciphered into a folder of the test's
// own, with numpy's input and outputs.
class VexaInferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = VEXA_TEST_MODEL_SCRIPT;
    std::istringstream lines(
        test_support::RunCommand(test_support::PythonPath() + " " + script + " " + folder_.path()));
    std::string line;
    // The script prints three lines of hex: the input, the "out" values and the "table" values, in
    // that order. The plain network files it leaves in the folder are read further down.
    std::vector<std::string> parts;
    while (std::getline(lines, line))
      parts.push_back(FromHex(line));
    // Guards the indexing below. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_EQ(parts.size(), 3u);
    input_ = FloatsOf(parts[0]);
    expected_out_ = FloatsOf(parts[1]);
    expected_table_ = FloatsOf(parts[2]);
    param_path_ = folder_.path() + "/net.param";
    model_path_ = folder_.path() + "/net.bin";
    WriteEnciphered(param_path_, ReadFile(folder_.path() + "/net.param.txt"),
                    mirava::vexa::kParamKeySet);
    // The filler prefix is joined to the weights before enciphering, so both go through the cipher
    // as one buffer.
    WriteEnciphered(model_path_,
                    std::string(mirava::vexa::kModelPrefixSize, 'P') +
                        ReadFile(folder_.path() + "/net.bin.raw"),
                    mirava::vexa::kModelKeySet);
  }

  // Runs the net once by names and once by indexes and checks both outputs.
  void CheckRun(VexaInference* net) {
    std::unique_ptr<VexaTensor> in(net->CreateTensor(7, 5, 3));
    // The input is packed, 35 floats for each 7 x 5 channel, while the tensor's channels start on
    // aligned boundaries. One copy of all 105 floats would put the later channels in the wrong
    // place.
    for (int q = 0; q < 3; ++q)
      std::memcpy(in->Channel(q), input_.data() + q * 35, 35 * sizeof(float));
    // Each pass has its own extractor and output tensors, so the second cannot pass on values the
    // first left behind.
    for (bool by_name : {true, false}) {
      SCOPED_TRACE(by_name ? "by name" : "by index");
      std::unique_ptr<VexaExtractor> ex(net->CreateExtractor());
      std::unique_ptr<VexaTensor> out(CreateVexaTensor());
      std::unique_ptr<VexaTensor> table(CreateVexaTensor());
      ASSERT_EQ(by_name ? ex->Input("data", in.get()) : ex->Input(0, in.get()), 0);
      ASSERT_EQ(by_name ? ex->Extract("out", out.get()) : ex->Extract(3, out.get()), 0);
      ASSERT_EQ(by_name ? ex->Extract("table", table.get()) : ex->Extract(4, table.get()), 0);
      EXPECT_EQ(out->Width(), 4 * 4 * 7);
      // The floats are compared exactly, with no tolerance, so the network's results must equal
      // numpy's to the last bit, with packing on or off.
      EXPECT_EQ(Values(out.get()), expected_out_);
      EXPECT_EQ(table->Width(), 6);
      EXPECT_EQ(table->Height(), 2);
      EXPECT_EQ(Values(table.get()), expected_table_);
    }
  }

  test_support::TempFolder folder_;
  std::string param_path_;
  std::string model_path_;
  std::vector<float> input_;
  std::vector<float> expected_out_;
  std::vector<float> expected_table_;
};

TEST_F(VexaInferenceTest, LoadsAndRunsARealModel) {
  HilogLines log;
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  ASSERT_TRUE(net);
  ASSERT_EQ(net->LoadModel(param_path_.c_str(), model_path_.c_str()), 0);
  EXPECT_THAT(log.TextsWith("load model"),
              ElementsAre("[vexa-inference]load model success, param_path: " + param_path_ +
                          ", model_path: " + model_path_));
  EXPECT_THAT(net->InputIndexes(), ElementsAre(0));
  // These are the indexes CheckRun uses: 0 for "data", 3 for "out" and 4 for "table".
  EXPECT_THAT(net->OutputIndexes(), ElementsAre(3, 4));
  EXPECT_EQ(net->OutputCount(), 2u);
  EXPECT_EQ(net->OpenCLContext(), nullptr);
  CheckRun(net.get());
  EXPECT_THAT(log.With("] vexa"), IsEmpty()) << "no runtime complaint on a good model";

  // Options other than the defaults give the same results.
  VexaInferenceOptions options;
  options.thread_count = 2;
  options.packing = false;
  std::unique_ptr<VexaInference> plain(CreateVexaInference(options));
  ASSERT_EQ(plain->LoadModel(param_path_.c_str(), model_path_.c_str()), 0);
  CheckRun(plain.get());
}

TEST_F(VexaInferenceTest, FailedLoadsLeaveTheNetEmptyAndLoadableAgain) {
  const std::string missing = folder_.path() + "/none.bin";
  const std::string garbage = folder_.path() + "/garbage.param";
  WriteEnciphered(garbage, "not a network\n", mirava::vexa::kParamKeySet);
  struct Case {
    const char* name;
    const char* param;
    const char* model;
    std::string line;
  };
  const Case kCases[] = {
      {"missing weights", param_path_.c_str(), missing.c_str(),
       "load model failed, param_path: " + param_path_ + ", model_path: " + missing +
           ", open file failed"},
      {"null paths", nullptr, nullptr,
       "load model failed, param_path: , model_path: , open file failed"},
      // The weights are still read after the param file failed (and find
      // no graph to load into).
      {"param does not parse", garbage.c_str(), model_path_.c_str(),
       "load model failed, param_path: " + garbage +
           ", load_param_res: -1, model_path: " + model_path_ + ", load_model_res: -1"},
  };
  // One object goes through all the failures and then the good load, so each attempt also starts
  // from whatever the failure before it left.
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HilogLines log;
    EXPECT_EQ(net->LoadModel(c.param, c.model), -1);
    const auto lines = log.With("load model failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kHilogError);
    EXPECT_THAT(log.TextsWith("load model failed"), ElementsAre("[vexa-inference]" + c.line));
    // This compares addresses, not text. It works because the table stores the very pointer
    // garbage.c_str() returned and the string is not changed afterwards.
    if (c.param == garbage.c_str()) {
      EXPECT_THAT(log.TextsWith("network graph not ready"), ElementsAre(HasSubstr("not ready")));
    }
    EXPECT_THAT(net->InputIndexes(), IsEmpty());
    EXPECT_EQ(net->OutputCount(), 0u);
  }
  // A missing file stops before either loader: the runtime logged nothing.
  {
    HilogLines log;
    // Here the param file is the missing one; the first case in the table covers missing weights.
    EXPECT_EQ(net->LoadModel(missing.c_str(), model_path_.c_str()), -1);
    EXPECT_THAT(log.With("parse magic"), IsEmpty());
  }
  ASSERT_EQ(net->LoadModel(param_path_.c_str(), model_path_.c_str()), 0);
  CheckRun(net.get());
}

// The creator is a plain function and cannot capture a local, so the count is a global. The test
// below expects exactly one increment.
int g_custom_layers_made = 0;

mirava::vexa::Layer* CountingCreator(void*) {
  ++g_custom_layers_made;
  return nullptr;  // the load then fails: only the lookup by name matters here
}

// The runtime keeps a registered type name's pointer for the net's life:
// the adapter holds its own copy, so a caller's temporary string is enough.
TEST_F(VexaInferenceTest, CustomLayerNamesOutliveTheCallersString) {
  const std::string param = folder_.path() + "/custom.param";
  // The graph has a single layer, of type MyCustomOp, so parsing it has to look that name up among
  // the registered ones.
  WriteEnciphered(param, "7767517\n1 1\nMyCustomOp op 0 1 out\n", mirava::vexa::kParamKeySet);
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  {
    std::string name = "MyCustomOp";
    EXPECT_EQ(net->RegisterCustomLayer(name.c_str(), &CountingCreator), 0);
    // Overwrites the ten characters with an equal number of x, then the string goes out of scope.
    // An adapter that kept the caller's pointer would no longer find MyCustomOp there.
    name.assign(name.size(), 'x');
  }
  EXPECT_EQ(net->RegisterCustomLayer(nullptr, &CountingCreator), -1);
  EXPECT_EQ(net->LoadModel(param.c_str(), model_path_.c_str()), -1);
  // The load fails in any case, so this count is what proves that the registered name was still
  // intact and matched.
  EXPECT_EQ(g_custom_layers_made, 1);
}

// The df2 filters on the real adapter: a model that is missing leaves them
// unready, and a loadable model of another network fails every hop's
// inference (logged) while the audio still comes through.
TEST_F(VexaInferenceTest, Df2FiltersSurviveModelsOfAnotherNetwork) {
  const std::string missing = folder_.path() + "/none.bin";
  struct Case {
    const char* name;
    AinsFilter* (*factory)(InferenceFactory);
    int frame_length;
    int latency;  // of the unprocessed input without a working network
  };
  const Case kCases[] = {
      {"asr friendly", CreateAinsFilterDf2AsrFriendly, 320, 480},
      {"meeting", CreateAinsFilterDf2Meeting, 640, 640},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AinsFilter> filter(c.factory(CreateVexaInference));
    // The filter takes the model path first and the param path second, the reverse of LoadModel.
    EXPECT_EQ(filter->SetModelFilePath(missing.c_str(), param_path_.c_str()),
              kZelAiFilterModelNotLoaded);
    ASSERT_EQ(filter->SetModelFilePath(model_path_.c_str(), param_path_.c_str()), kZelAiFilterOk);
    filter->SetEnabled(1);
    int failures = 0;
    // The delegate has no captures, so it converts to a function pointer and reaches the counter
    // through the context argument.
    ZelSetLogDelegate(
        [](void* context, int32_t event, const char*) {
          if (event == kZelLogAiInferenceFailed)
            ++*static_cast<int*>(context);
        },
        &failures);
    std::vector<int16_t> input(10 * c.frame_length);
    // The two sines peak at 3000 + 1000 = 4000 at most, well inside int16_t.
    for (size_t i = 0; i < input.size(); ++i)
      input[i] = static_cast<int16_t>(3000.0 * sin(0.05 * i) + 1000.0 * sin(0.31 * i));
    // The filters work in place, so the input is kept apart for the comparison.
    std::vector<int16_t> output = input;
    for (size_t at = 0; at < output.size(); at += c.frame_length) {
      if (c.frame_length == 320)
        filter->Process(&output[at], 320, 320);
      else
        filter->Process32khz(&output[at], 640);
    }
    // The delegate holds the address of a local of this loop pass, so it must be removed before
    // that local goes away.
    ZelSetLogDelegate(nullptr, nullptr);
    // Ten calls are made in both cases. The 320-sample filter runs its network twice per call,
    // giving 20 failures, and the 640-sample one once, giving 10.
    EXPECT_EQ(failures, c.frame_length == 320 ? 20 : 10);  // every hop
    double error = 0.0;
    // Skipping three frames leaves out the start-up and keeps i - latency from going negative: the
    // first index read is 960 - 480 = 480, or 1920 - 640 = 1280.
    for (size_t i = 3 * c.frame_length; i < output.size(); ++i)
      error = std::max(error, std::fabs(output[i] - input[i - c.latency]));
    EXPECT_LE(error, 2.0);
  }
}

TEST(VexaMallocTest, TakesTheFirstClassThatHoldsTheHeader) {
  struct Case {
    size_t size;
    size_t block;  // 0: from malloc
  };
  // A block must hold the request plus an 8-byte header: 120 + 8 fits 128, but 121 + 8 needs 256.
  // The classes are not every power of two, since 5000 already goes to 16384. The last pooled size
  // is 1048568, because one byte more passes 1048576 and comes from malloc.
  const Case kCases[] = {
      {0, 128},         {120, 128},       {121, 256},         {5000, 16384}, {8185, 16384},
      {100000, 524288}, {262000, 524288}, {1048568, 1048576}, {1048569, 0},  {3 * 1048576, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    void* block = VexaMalloc(c.size);
    ASSERT_NE(block, nullptr);
    // The whole request is usable (AddressSanitizer watches the edges).
    std::memset(block, 0xA5, c.size);
    // The header just before the returned address holds the owning pool, or null for a malloc
    // block.
    base::BufferPool* pool = *reinterpret_cast<base::BufferPool**>(static_cast<char*>(block) - 8);
    EXPECT_EQ(pool, c.block ? base::BufferPool::GetPool(c.block) : nullptr);
    VexaFree(block);
  }
  VexaFree(nullptr);
}

TEST(VexaTensorTest, ShapesAndViews) {
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  std::unique_ptr<VexaTensor> empty(net->CreateTensor());
  EXPECT_TRUE(empty->Empty());
  EXPECT_EQ(empty->Total(), 0u);

  std::unique_ptr<VexaTensor> flat(CreateVexaTensor(6, 2));
  EXPECT_EQ(flat->Width(), 6);
  EXPECT_EQ(flat->Height(), 2);
  EXPECT_EQ(flat->Channels(), 1);
  // A single channel has no padding, so the total is 6 x 2 and row 1 starts 6 elements in.
  EXPECT_EQ(flat->Total(), 12u);
  EXPECT_EQ(flat->Row(1), flat->Data() + 6);

  // Channels start on 16-byte boundaries: 3 x 5 = 15 elements, stride 16.
  std::unique_ptr<VexaTensor> cube(net->CreateTensor(3, 5, 2));
  EXPECT_EQ(cube->Channel(1), cube->Data() + 16);
  // The total counts the padding: two channels of stride 16, not 30 values. Fill must therefore
  // write the padding too, as the loop below checks.
  EXPECT_EQ(cube->Total(), 32u);
  std::unique_ptr<VexaTensor> free_cube(CreateVexaTensor(3, 5, 2));
  EXPECT_EQ(free_cube->Width(), 3);
  EXPECT_EQ(free_cube->Height(), 5);
  EXPECT_EQ(free_cube->Channels(), 2);
  EXPECT_EQ(free_cube->Channel(1), free_cube->Data() + 16);
  cube->Fill(2.5f);
  for (size_t i = 0; i < cube->Total(); ++i)
    ASSERT_EQ(cube->Data()[i], 2.5f) << i;

  flat->Fill(1.0f);
  // The new shape has the same 12 elements, and the last one must still hold its value afterwards.
  flat->Reshape(12);
  EXPECT_EQ(flat->Width(), 12);
  EXPECT_EQ(flat->Height(), 1);
  EXPECT_EQ(flat->Data()[11], 1.0f);
}

// Bad shapes and tensors are refused before the runtime sees them; a good
// shape reaches the net (which, computing on the CPU, has no shapes to fix).
TEST(VexaInferenceShapesTest, RejectsBadShapesAndTensorsBeforeTheRuntime) {
  std::unique_ptr<VexaInference> net(CreateVexaInference());
  std::unique_ptr<VexaTensor> good(net->CreateTensor(4, 3, 2));
  std::unique_ptr<VexaTensor> flat_zero(net->CreateTensor(4, 0));
  std::unique_ptr<VexaTensor> empty(net->CreateTensor());
  using ByIndex = std::vector<std::pair<int32_t, VexaTensor*>>;
  using ByName = std::vector<std::pair<std::string, VexaTensor*>>;
  {
    HilogLines log;
    // The list type is spelled out because a bare {} would fit both overloads and not compile.
    EXPECT_EQ(net->SetInputShapes(ByIndex{}), -1);
    EXPECT_EQ(net->SetInputShapes(ByName{}), -1);
    EXPECT_EQ(net->SetInputShapes(ByIndex{{-1, good.get()}}), -1);
    EXPECT_EQ(net->SetInputShapes(ByIndex{{0, nullptr}}), -1);
    EXPECT_EQ(net->SetInputShapes(ByIndex{{0, flat_zero.get()}}), -1);
    // One bad tensor refuses the whole list, even after a good first entry.
    EXPECT_EQ(net->SetInputShapes(ByIndex{{0, good.get()}, {1, empty.get()}}), -1);
    EXPECT_EQ(net->SetInputShapes(ByName{{"", good.get()}}), -1);
    EXPECT_EQ(net->SetInputShapes(ByName{{"data", flat_zero.get()}}), -1);
    EXPECT_THAT(log.With("set input layer shape"), IsEmpty());
  }
  for (bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by name" : "by index");
    HilogLines log;
    // The name is looked up first: a net without blobs does not know it.
    EXPECT_EQ(by_name ? net->SetInputShapes(ByName{{"data", good.get()}})
                      : net->SetInputShapes(ByIndex{{0, good.get()}}),
              -1);
    // The two forms fail at different steps: the name is not found in a net without a model, while
    // the index gets as far as the runtime, which reports its null OpenCL context.
    EXPECT_THAT(log.TextsWith("set input layer shape failed"),
                ElementsAre(by_name ? std::string("[vexa-inference]set input layer shape failed, "
                                                  "blob name: data not found")
                                    : std::string("[vexa-inference]set input layer shape failed, "
                                                  "param invalid, opencl_context=(nil), "
                                                  "opencl_pipeline_built=0, "
                                                  "opencl_blob_manager=(nil)")));
  }

  std::unique_ptr<VexaExtractor> ex(net->CreateExtractor());
  EXPECT_EQ(ex->Input(0, nullptr), -1);
  EXPECT_EQ(ex->Input("data", nullptr), -1);
  EXPECT_EQ(ex->Extract(0, nullptr), -1);
  EXPECT_EQ(ex->Extract("out", nullptr), -1);
  int device_memory = 0;  // never read: the tensors below are refused first
  VexaGpuTensor no_memory(nullptr, 4, 3, 2);
  VexaGpuTensor no_height(&device_memory, 4, 0, 2);
  VexaGpuTensor no_channels(&device_memory, 4, 3, 0);
  // Each tensor breaks one rule: null, no memory, zero height, zero channels. The cast gives the
  // list one element type, which a bare nullptr would prevent.
  for (VexaGpuTensor* tensor :
       {static_cast<VexaGpuTensor*>(nullptr), &no_memory, &no_height, &no_channels}) {
    HilogLines log;
    EXPECT_EQ(ex->GpuInput("data", tensor, nullptr), -1);
    EXPECT_EQ(ex->GpuInput(0, tensor, nullptr), -1);
    EXPECT_EQ(ex->GpuExtract("out", tensor, nullptr), -1);
    EXPECT_EQ(ex->GpuExtract(0, tensor, nullptr), -1);
    EXPECT_THAT(log.With(""), IsEmpty());
  }
  VexaExtractor* second = nullptr;
  // This overload hands the extractor out through a pointer, and the caller owns it just the same.
  net->CreateExtractor(&second);
  ASSERT_NE(second, nullptr);
  delete second;
}

TEST(VexaLogHookTest, RuntimeLinesReachTheSdkLog) {
  std::unique_ptr<VexaInference> net(CreateVexaInference());  // installs the hooks
  HilogLines log;
  mirava::vexa::vexa_log(mirava::vexa::kLogError, "hook-case error %d", 7);
  mirava::vexa::vexa_log(mirava::vexa::kLogInfo, "hook-case info");
  mirava::vexa::vexa_log(mirava::vexa::kLogDebug, "hook-case debug");
  // The formatted line is 15 + 1100 + 1 = 1116 characters. It must arrive whole, and the closing
  // dot shows that the tail was not cut.
  const std::string long_text(1100, 'x');  // past the 1024-byte buffer
  mirava::vexa::vexa_log(mirava::vexa::kLogInfo, "hook-case long %s.", long_text.c_str());
  const auto lines = log.With("hook-case");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, kHilogError);
  EXPECT_EQ(lines[1].level, kHilogInfo);
  // The SDK log receives the runtime's debug lines at info level.
  EXPECT_EQ(lines[2].level, kHilogInfo);
  EXPECT_THAT(log.TextsWith("hook-case"),
              ElementsAre("[vexa-inference]hook-case error 7", "[vexa-inference]hook-case info",
                          "[vexa-inference]hook-case debug",
                          "[vexa-inference]hook-case long " + long_text + "."));
}

}  // namespace
