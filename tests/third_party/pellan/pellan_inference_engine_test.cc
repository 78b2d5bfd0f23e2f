/*
 * Tests a neural network model loader and its inference engine with models assembled byte by byte
 * in memory and with models made by a Python script. In-memory cases flow from ModelHeader and
 * AddLayer into a string that LoadBytes feeds to the loader through a MemoryStream. Other cases go
 * through LoadModel and real files. Log lines are checked as closely as results: SetUp hooks in
 * CaptureLine, which appends them to the current fixture's list through the global g_lines. That
 * pointer, the quiet flag and the fake time are unsynchronized globals, so the tests of one
 * process have to run one after another.
 */
#include "third_party/pellan/pellan_inference_engine.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"
#include "third_party/pellan/binary_reader.h"
#include "third_party/pellan/layer/activation/activation.h"
#include "third_party/pellan/layer/mat_vec.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {
namespace {

using Outputs = std::vector<std::unique_ptr<PellanTensor>>;

// The messages of every engine line of a test (file and line left out), so
// that expectations name messages only.
std::vector<std::string>* g_lines = nullptr;
// Drops log lines for a test that loads thousands of models and checks no message. SetUp turns it
// off again, so it cannot leak into the next test.
bool g_quiet = false;

// The hook gets no context argument, so the destination has to come from a global. The text is
// copied into a std::string, so |message| need only live for the call.
void CaptureLine(const char* /*file_name*/, int /*line*/, const char* message) {
  if (g_lines && !g_quiet)
    g_lines->push_back(message);
}

// Milliseconds, moved only by tests, so that waiting time can be simulated to the exact
// millisecond without sleeping.
int64_t g_now_ms = 1000;
int64_t FakeClock() {
  return g_now_ms;
}

// A model input stream over bytes in memory.
class MemoryStream : public ModelInputStream {
 public:
  explicit MemoryStream(const std::string& bytes) : bytes_(bytes) {}
  // Returns fewer bytes than asked at the end of the data and 0 once it is used up. With 3 bytes
  // left and 6 asked for, it copies 3 and returns 3, which is how truncated files show up to the
  // reader.
  size_t Read(void* buffer, size_t n) override {
    // position_ never passes size(), since it grows by at most what is left, so this unsigned
    // subtraction cannot wrap around.
    const size_t count = std::min(n, bytes_.size() - position_);
    memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  // A reference, not a copy: the string has to outlive the stream. LoadBytes meets this by keeping
  // the stream local to the call that receives the string.
  const std::string& bytes_;
  size_t position_ = 0;
};

// Little-endian fields of a model file, for the hand-made cases; the
// generated models come from pellan_model.py.
struct Bytes {
  std::string data;
  // Shifts the unsigned form, so negative values come out as their two's complement bytes: -1
  // gives ff ff ff ff and 258 gives 02 01 00 00. Like its siblings it returns the object, so
  // fields can be chained in file order.
  Bytes& I32(int32_t value) {
    for (int i = 0; i < 4; ++i)
      data.push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff));
    return *this;
  }
  // Two bytes, low one first: 300 is 0x012c and gives 2c 01, -32768 gives 00 80.
  Bytes& I16(int16_t value) {
    data.push_back(static_cast<char>(value & 0xff));
    data.push_back(static_cast<char>((static_cast<uint16_t>(value) >> 8) & 0xff));
    return *this;
  }
  // Writes the bit pattern, not a converted number: 1.0f is 0x3f800000 and gives 00 00 80 3f.
  // memcpy reads the bits without breaking the aliasing rules.
  Bytes& F32(float value) {
    int32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return I32(bits);
  }
  // Adds no length, so a caller that needs one writes it first. Zero bytes inside |raw| are kept,
  // because std::string carries its own size.
  Bytes& Raw(const std::string& raw) {
    data += raw;
    return *this;
  }
  // The prefix counts elements, unlike the byte count of Floats: {2, 0} becomes the integers 2, 2,
  // 0, and an empty list becomes a single 0.
  Bytes& List(const std::vector<int32_t>& values) {
    I32(static_cast<int32_t>(values.size()));
    for (int32_t value : values)
      I32(value);
    return *this;
  }
  // A float weight array: byte count, then the values.
  Bytes& Floats(const std::vector<float>& values) {
    I32(static_cast<int32_t>(values.size() * 4));
    for (float value : values)
      F32(value);
    return *this;
  }
};

// Writes everything up to, but not including, the layer count. The caller appends that count with
// I32 and then makes one AddLayer call for each layer it announced.
Bytes ModelHeader(int32_t tensor_type,
                  const std::vector<int32_t>& outputs,
                  int32_t format_version = 1,
                  int32_t reserve_length = 0) {
  Bytes b;
  b.Raw("pellan").Raw(std::string(32, 'm')).Raw(std::string(16, 'v')).I32(format_version);
  // A negative length is stored as it stands but adds no bytes. Without the condition it would
  // convert to a huge size_t in the string constructor.
  b.I32(reserve_length).Raw(std::string(reserve_length > 0 ? reserve_length : 0, 'r'));
  b.I32(tensor_type).List(outputs);
  return b;
}

// One layer record around |block|.
void AddLayer(Bytes* model,
              int32_t type,
              const std::vector<int32_t>& inputs,
              const std::vector<int32_t>& activations,
              const std::string& block,
              int32_t reserve_length = 0,
              int32_t length_change = 0) {
  // The index field is 0 for every layer, not just the first. Tests that expect layer[1] or
  // layer_index[1] in a message therefore rely on the engine counting layers by their position in
  // the file.
  model->I32(0).I32(type).List(inputs).List(activations).I32(reserve_length);
  model->Raw(std::string(reserve_length > 0 ? reserve_length : 0, 'r'));
  // |length_change| alters only the stored length, never the bytes written. For a block of 28
  // bytes, -12 stores 16 while all 28 still follow, which makes the length disagree with the
  // fields.
  model->I32(static_cast<int32_t>(block.size()) + length_change).Raw(block);
}

// The array sizes are not checked against |n_in| and |n_out|, so that mismatched blocks can be
// built too. A matching block with 2 inputs and 1 output takes 28 bytes: two parameters (8), two
// byte counts (8) and three floats (12).
std::string LinearBlock(int32_t n_in,
                        int32_t n_out,
                        const std::vector<float>& weights,
                        const std::vector<float>& bias) {
  return Bytes().I32(n_in).I32(n_out).Floats(weights).Floats(bias).data;
}

// y = x0 + 2 x1 + 1 (one output), float weights.
std::string SmallLinearModel() {
  // 134 bytes in all: 78 up to and including the layer count, 28 for the layer's own header and 28
  // for its block.
  Bytes model = ModelHeader(kTensorTypeFloat, {0});
  model.I32(1);
  AddLayer(&model, kLayerLinear, {-1}, {}, LinearBlock(2, 1, {1, 2}, {1}));
  return model.data;
}

// Owns the captured log of one test and the helpers that load models from memory and search that
// log. Google Test builds a new fixture object for each test, so no line carries over.
class PellanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    g_quiet = false;
    // Failure lines are throttled by time, so each test starts from the same moment, whatever an
    // earlier one added.
    g_now_ms = 1000;
    SetPellanLogHook(&CaptureLine);
  }
  // lines_ dies with the fixture, so both the hook and the pointer to it are taken away here. A
  // line logged between tests would otherwise be appended to a destroyed vector.
  void TearDown() override {
    SetPellanLogHook(nullptr);
    g_lines = nullptr;
  }

  // Enters the loader below the step that opens a file. Stream and reader die on return, so the
  // engine can use them only during the load, and |bytes| may be a temporary.
  bool LoadBytes(PellanInferenceEngine* engine, const std::string& bytes) {
    MemoryStream stream(bytes);
    BinaryReader reader(&stream);
    return LoadModelInternal(engine, &reader);
  }

  // Compares whole lines, including any trailing newline or space, and ignores where in the log
  // the line stands.
  bool Logged(const std::string& message) const {
    for (const std::string& line : lines_) {
      if (line == message)
        return true;
    }
    return false;
  }

  // Context for failed assertions. Google Test evaluates what is streamed into an assertion only
  // when it fails, so passing checks do not pay for building this text.
  std::string AllLines() const {
    std::string all;
    for (const std::string& line : lines_)
      all += "  " + line + "\n";
    return all;
  }

  // Messages since the start of the test or the last clear(). Tests that loop over cases clear it,
  // so that expectations see one case only.
  std::vector<std::string> lines_;
};

// The generated models of pellan_model.py, made once for the program.
class PellanGeneratedTest : public PellanTest {
 protected:
  // One manifest line: the name shared by the model's files, the number of frames, the values per
  // input frame, and the width of each output.
  struct Model {
    std::string name;
    int frames = 0;
    int input_size = 0;
    std::vector<int> output_sizes;
  };

  static void SetUpTestSuite() {
    std::string folder = test_support::TempPattern("pellan_test_");
    // mkdtemp replaces the end of the pattern in place, so |folder| holds the real directory name
    // only after this call.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    // Stored before the script runs, so that TearDownTestSuite can remove the folder even when the
    // script fails and the assertion below returns early.
    folder_ = new std::string(folder);
    int exit_code = -1;
    const std::string manifest = test_support::RunCommand(
        test_support::PythonPath() + " " PELLAN_MODEL_SCRIPT " cases " + *folder_, "", &exit_code);
    ASSERT_EQ(exit_code, 0) << manifest;
    models_ = new std::vector<Model>();
    std::istringstream lines(manifest);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      Model model;
      fields >> model.name >> model.frames >> model.input_size;
      int size;
      // Takes the rest of the line, so the number of outputs may differ from model to model. For
      // example "m 3 8 4 2" means 3 frames of 8 inputs and two outputs, of 4 and 2 values. The
      // loop stops when no number is left.
      while (fields >> size)
        model.output_sizes.push_back(size);
      models_->push_back(model);
    }
  }

  static void TearDownTestSuite() {
    // Still null when the folder could not be created. Without the check the command below would
    // dereference it; the deletes accept null.
    if (folder_)
      test_support::RunCommand("rm -rf '" + *folder_ + "'");
    delete folder_;
    delete models_;
    // Cleared so that a repeated run of the suite in the same process does not meet freed
    // pointers.
    folder_ = nullptr;
    models_ = nullptr;
  }

  // Binary mode keeps every byte as it is on disk. A file that cannot be opened gives an empty
  // string, and the callers' size checks turn that into a test failure.
  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
  }

  // |extension| includes its dot. For each name there is a ".pellan" model, an ".in" file of float
  // inputs and an ".out" file of double results.
  static std::string Path(const std::string& name, const char* extension) {
    return *folder_ + "/" + name + extension;
  }

  // Static because the suite's setup runs before any fixture object exists, while each test gets
  // an object of its own and still has to see the same folder and models.
  static std::string* folder_;
  static std::vector<Model>* models_;
};

std::string* PellanGeneratedTest::folder_ = nullptr;
std::vector<PellanGeneratedTest::Model>* PellanGeneratedTest::models_ = nullptr;

// conv1d, linear and gru (with and without recurrent biases) and a chain of
// all three, in every tensor type, over several frames so that the conv1d
// histories and GRU states count.
TEST_F(PellanGeneratedTest, MatchesNumpyReference) {
  // Pins the number of models. A script that wrote fewer cases would otherwise pass by comparing
  // less.
  ASSERT_EQ(models_->size(), 25u);
  for (const Model& model : *models_) {
    SCOPED_TRACE(model.name);
    PellanInferenceEngine engine;
    ASSERT_TRUE(engine.LoadModel(Path(model.name, ".pellan").c_str())) << AllLines();
    const std::string in = ReadFile(Path(model.name, ".in"));
    const std::string out = ReadFile(Path(model.name, ".out"));
    int total_outputs = 0;
    for (int size : model.output_sizes)
      total_outputs += size;
    // Both sizes are checked before the bytes are read through typed pointers, because the loops
    // below trust the manifest's counts and a short file would send them past the end.
    ASSERT_EQ(in.size(), sizeof(float) * model.frames * model.input_size);
    ASSERT_EQ(out.size(), sizeof(double) * model.frames * total_outputs);
    const float* inputs = reinterpret_cast<const float*>(in.data());
    const double* expected = reinterpret_cast<const double*>(out.data());
    // One engine takes all frames in file order. What a frame leaves in the layers' state enters
    // the next result, so a new engine for each frame, or another order, would not match the
    // reference.
    for (int frame = 0; frame < model.frames; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      PellanTensor input(1, 1, model.input_size);
      memcpy(input.data.data(), inputs + frame * model.input_size,
             sizeof(float) * model.input_size);
      Outputs outputs;
      ASSERT_TRUE(engine.Inference(input, &outputs)) << AllLines();
      ASSERT_EQ(outputs.size(), model.output_sizes.size());
      for (size_t o = 0; o < outputs.size(); ++o) {
        const PellanTensor& tensor = *outputs[o];
        ASSERT_EQ(tensor.data.size(), static_cast<size_t>(model.output_sizes[o]));
        EXPECT_EQ(tensor.channels, 1);
        EXPECT_EQ(tensor.height, 1);
        EXPECT_EQ(tensor.width, model.output_sizes[o]);
        for (float value : tensor.data) {
          // |expected| runs through the whole file without an index: all outputs of frame 0, then
          // those of frame 1. With outputs of 4 and 2 values, frame 1 starts at value 6. The fatal
          // size checks above keep it in step.
          const double want = *expected++;
          // The tolerance is absolute up to a magnitude of 1 and relative beyond it: 0.5 may be
          // off by 0.00001, 200 by 0.002.
          EXPECT_NEAR(value, want, 1e-5 * std::max(1.0, std::fabs(want))) << "output " << o;
        }
      }
    }
  }
}

// Random truncations and byte flips of real models: loading either fails or
// gives a model that runs, on inputs of any size, without touching memory
// outside its buffers (AddressSanitizer watches).
TEST_F(PellanGeneratedTest, MangledModelsNeverCrash) {
  // Five models with 1500 rounds each are 7500 loads, whose messages would otherwise pile up in
  // lines_.
  g_quiet = true;
  // The fixed seed makes a failing round repeatable. All choices share this one sequence, and
  // loaded models draw input values from it too, so an added draw or a change in which files load
  // alters the damage in every later round.
  std::mt19937 random(20261214);
  for (const char* name : {"chain_t1", "chain_t2", "chain_t5", "gru_t4", "conv1d_t3"}) {
    const std::string original = ReadFile(Path(name, ".pellan"));
    ASSERT_FALSE(original.empty());
    int loaded = 0;
    for (int round = 0; round < 1500; ++round) {
      std::string bytes = original;
      // About one round in three cuts the file to between 0 and size - 1 bytes, so it always gets
      // shorter. The check for an empty original above keeps the modulo from dividing by zero.
      if (random() % 3 == 0) {
        bytes.resize(random() % bytes.size());
      } else {
        const int flips = 1 + random() % 4;
        for (int i = 0; i < flips; ++i) {
          // Mostly the header region, where counts and lengths live.
          const size_t limit = random() % 2 ? std::min<size_t>(bytes.size(), 200) : bytes.size();
          bytes[random() % limit] = static_cast<char>(random());
        }
      }
      PellanInferenceEngine engine(&FakeClock);
      // A refused file is a fine outcome. Each round needs a new engine because a loaded one
      // refuses a second load.
      if (!LoadBytes(&engine, bytes))
        continue;
      ++loaded;
      // Sizes chosen without regard to what the model reads, from no values at all to 40. They go
      // through the same engine, so state left by one call meets an input of another size in the
      // next.
      for (int size : {0, 3, 8, 40}) {
        PellanTensor input(1, 1, size);
        // Values run from -2.0 to 1.998 in steps of 0.002.
        for (float& value : input.data)
          value = static_cast<float>(random() % 2000) / 500.0f - 2.0f;
        Outputs outputs;
        // The result is ignored on purpose: a mangled model may refuse any input, and only a crash
        // or a memory error counts here.
        engine.Inference(input, &outputs);
      }
    }
    // Flips inside weight values keep a model loadable, so the inference
    // half of the loop runs too.
    EXPECT_GT(loaded, 0) << name;
  }
}

// What must come of malformed (and of just-valid) files: the load result and
// the messages, in order, that must be among the lines logged.
TEST_F(PellanTest, LoadChecksTheFormat) {
  // A correct block of 28 bytes, the starting point for many cases. The sizes 16 and 32 in the
  // expected messages are 28 - 12 and 28 + 4.
  const std::string linear = LinearBlock(2, 1, {1, 2}, {1});
  // Builds a model with one layer. With the defaults it reads the model input (-1) and is the only
  // output, so a case states just the part it changes.
  auto with_layer = [&](int32_t type, const std::string& block, int32_t reserve = 0,
                        int32_t length_change = 0, std::vector<int32_t> inputs = {-1},
                        std::vector<int32_t> outputs = {0}) {
    Bytes model = ModelHeader(kTensorTypeFloat, outputs);
    model.I32(1);
    AddLayer(&model, type, inputs, {}, block, reserve, length_change);
    return model.data;
  };
  // Varies only where the second layer takes its input from. Index 0 is the layer before it and is
  // accepted, while index 1 is the layer itself.
  auto two_layers = [&](std::vector<int32_t> second_inputs) {
    Bytes model = ModelHeader(kTensorTypeFloat, {1});
    model.I32(2);
    AddLayer(&model, kLayerLinear, {-1}, {}, linear);
    AddLayer(&model, kLayerLinear, second_inputs, {}, LinearBlock(1, 1, {1}, {0}));
    return model.data;
  };
  // A model with no layers and no outputs, which is still loadable, so the header fields are
  // tested without a layer that could fail for reasons of its own.
  auto header_only = [&](int32_t version, int32_t reserve, int32_t tensor_type = 5) {
    Bytes model = ModelHeader(tensor_type, {}, version, reserve);
    model.I32(0);
    return model.data;
  };
  const std::string valid = SmallLinearModel();

  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
    std::vector<std::string> messages;
  };
  // Limits are tested on both sides: 102400 and 102401 for reserve data, and a conv1d window of
  // 768 * 2 = 1536 and 769 * 2 = 1538. The gru case with H = 257 has consistent arrays, 3 * 257 =
  // 771 and 257 * 771 = 198147 values, so that only its size can be the reason for refusal.
  const Case kCases[] = {
      {"not pellan", "pellax" + valid.substr(6), false, {"pellan name is invalid, name: pellax"}},
      {"version 0", header_only(0, 0), true, {"layer_count: 0"}},
      {"version 1", header_only(1, 0), true, {}},
      {"version 2",
       header_only(2, 0),
       false,
       {"model format version is invalid, version[2] > kModelFormatVersion[1]"}},
      {"reserve 102400", header_only(1, 102400), true, {}},
      {"reserve 102401",
       header_only(1, 102401),
       false,
       {"reserve data length is invalid, length[102401] > kMaxReserveDataLength[102400]"}},
      {"negative reserve", header_only(1, -5), true, {}},
      {"tensor type 6",
       header_only(1, 0, 6),
       false,
       {"Unsupported tensor type: 6", "tensor_type[6] is invalid"}},
      {"conv2d layer",
       with_layer(kLayerConv2d, linear),
       false,
       {"LoadModel failed, unsupported layer type: conv2d"}},
      {"layer type 9",
       with_layer(9, linear),
       false,
       {"Unsupported layer type: 9", "LoadModel failed, unsupported layer type: unknown"}},
      {"layer reserve 102400", with_layer(kLayerLinear, linear, 102400), true, {}},
      {"layer reserve 102401",
       with_layer(kLayerLinear, linear, 102401),
       false,
       {"reserve data length is invalid, length[102401] > kMaxReserveDataLength[102400]",
        "BaseLayer read layer header failed", "read layer[linear] failed"}},
      // An array that would take the block past its length fails before it
      // is read, naming the bytes read up to it: the two parameters and the
      // array's byte count.
      {"weights past the block",
       with_layer(kLayerLinear, linear, 0, -12),
       false,
       {"check layer data size failed, expect_size[16] total_read_size[12]",
        "BaseLayer read layer data failed", "read layer[linear] failed"}},
      {"forged array byte count in a short block",
       with_layer(kLayerLinear, Bytes().I32(2).I32(1).I32(0x40000000).F32(1).data),
       false,
       {"check layer data size failed, expect_size[16] total_read_size[12]",
        "read layer[linear] failed"}},
      {"block 4 bytes longer than its fields",
       with_layer(kLayerLinear, linear, 0, 4),
       false,
       {"check layer data size failed, expect_size[32] total_read_size[28]",
        "BaseLayer read layer data failed", "read layer[linear] failed"}},
      // The block may end early by its length, but a linear layer without
      // its weights cannot run: refused instead of read past the end.
      {"linear block of N_in and N_out only",
       with_layer(kLayerLinear, Bytes().I32(2).I32(1).data),
       false,
       {"linear layer is invalid, N_in[2] N_out[1] weights[0] bias[0]",
        "read layer[linear] failed"}},
      {"linear weights of the wrong size",
       with_layer(kLayerLinear, LinearBlock(2, 2, {1, 2, 3}, {0, 0})),
       false,
       {"linear layer is invalid, N_in[2] N_out[2] weights[3] bias[2]"}},
      {"conv1d window above 1536",
       with_layer(kLayerConv1d, Bytes()
                                    .I32(769)
                                    .I32(1)
                                    .I32(2)
                                    .I32(1)
                                    .I32(0)
                                    .Floats(std::vector<float>(1538, 0.0f))
                                    .Floats({0})
                                    .data),
       false,
       {"conv1d layer is invalid, C_in[769] C_out[1] K[2] weights[1538] bias[1]"}},
      {"conv1d window of 1536",
       with_layer(kLayerConv1d, Bytes()
                                    .I32(768)
                                    .I32(1)
                                    .I32(2)
                                    .I32(1)
                                    .I32(0)
                                    .Floats(std::vector<float>(1536, 0.0f))
                                    .Floats({0})
                                    .data),
       true,
       {}},
      {"conv1d of kernel 0",
       with_layer(kLayerConv1d, Bytes().I32(2).I32(1).I32(0).I32(1).I32(0).data),
       false,
       {"conv1d layer is invalid, C_in[2] C_out[1] K[0] weights[0] bias[0]"}},
      {"gru of hidden size 257",
       with_layer(kLayerGru, Bytes()
                                 .I32(1)
                                 .I32(257)
                                 .I32(0)
                                 .Floats(std::vector<float>(3 * 257, 0.0f))
                                 .Floats(std::vector<float>(257 * 3 * 257, 0.0f))
                                 .Floats(std::vector<float>(3 * 257, 0.0f))
                                 .data),
       false,
       {"gru layer is invalid, N_in[1] H[257] W[771] R[198147] bias[771]"}},
      {"gru without recurrent biases it flags",
       with_layer(kLayerGru, Bytes()
                                 .I32(1)
                                 .I32(1)
                                 .I32(1)
                                 .Floats({0, 0, 0})
                                 .Floats({0, 0, 0})
                                 .Floats({0, 0, 0})
                                 .data),
       false,
       {"gru layer is invalid, N_in[1] H[1] W[3] R[3] bias[3]"}},
      {"input from the layer itself",
       two_layers({1}),
       false,
       {"layer[1] input index[1] is invalid, inputs must be earlier layers"}},
      {"input from an earlier layer", two_layers({0}), true, {}},
      {"output index past the layers",
       with_layer(kLayerLinear, linear, 0, 0, {-1}, {1}),
       false,
       {"output layer index[1] is invalid, layer_count[1]"}},
      {"negative output index",
       with_layer(kLayerLinear, linear, 0, 0, {-1}, {-1}),
       false,
       {"output layer index[-1] is invalid, layer_count[1]"}},
      {"forged array byte count",
       with_layer(kLayerLinear, Bytes().I32(2).I32(1).I32(0x40000000).F32(1).data, 0,
                  0x7fffff00),
       false,
       {"ReadBytes failed, read: 0 expect: 4", "ReadWeight read float failed"}},
      {"extra bytes after the last layer", valid + std::string(9, '\x7f'), true, {}},
      {"unknown activation code loads",
       [&] {
         // Written out because with_layer passes no activations. An unknown code is reported but
         // accepted at load time; InferenceFailures shows that it makes each inference fail
         // instead.
         Bytes model = ModelHeader(kTensorTypeFloat, {0});
         model.I32(1);
         AddLayer(&model, kLayerLinear, {-1}, {2, 7}, linear);
         return model.data;
       }(),
       true,
       {"activatino: tanh", "Unsupported activation type: 7", "activatino: unknown"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this a message logged by an earlier case could satisfy the search below.
    lines_.clear();
    PellanInferenceEngine engine;
    EXPECT_EQ(LoadBytes(&engine, c.bytes), c.loads) << AllLines();
    EXPECT_EQ(engine.loaded(), c.loads);
    // Moves only forward, so the messages have to appear in the listed order, with other lines
    // allowed between them. Once one is missing, |next| stands at the end and those after it are
    // reported missing as well.
    size_t next = 0;
    for (const std::string& message : c.messages) {
      while (next < lines_.size() && lines_[next] != message)
        ++next;
      EXPECT_LT(next, lines_.size()) << "missing in order: " << message << "\n" << AllLines();
    }
  }
}

// A short file fails with the reader's message, then the step's own.
TEST_F(PellanTest, TruncatedFileNamesTheStep) {
  const std::string valid = SmallLinearModel();
  // Offsets in SmallLinearModel: name 0, model name 6, version 38, format
  // version 54, reserve 58, tensor type 62, output count 66, output index
  // 70, layer count 74, then the layer record from 78.
  struct Case {
    size_t length;
    std::vector<std::string> messages;
  };
  // The cuts fall inside the field that is expected to fail. At 20 bytes the model name has 20 - 6
  // = 14 of its 32, and two bytes short of the full size the last bias has 2 of its 4. Length 90
  // ends right after the input count at 86, so the input index itself is missing.
  const Case kCases[] = {
      {3, {"ReadBytes failed, read: 3 expect: 6", "read pellan name failed"}},
      {20, {"ReadBytes failed, read: 14 expect: 32", "read model name failed"}},
      {40, {"read model version failed"}},
      {55, {"read model format version failed"}},
      {60, {"read reserve data length failed"}},
      {63, {"read tensor type failed"}},
      {67, {"read output layer count failed"}},
      {72, {"read output layer index failed"}},
      {76, {"read layer count failed"}},
      {80, {"read layer index failed"}},
      {84, {"read layer type failed"}},
      {90, {"BaseLayer read layer header failed", "read layer[linear] failed"}},
      {valid.size() - 2,
       {"ReadBytes failed, read: 2 expect: 4", "ReadWeight read float failed",
        "BaseLayer read layer data failed", "read layer[linear] failed"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    lines_.clear();
    PellanInferenceEngine engine;
    EXPECT_FALSE(LoadBytes(&engine, valid.substr(0, c.length)));
    size_t next = 0;
    for (const std::string& message : c.messages) {
      while (next < lines_.size() && lines_[next] != message)
        ++next;
      EXPECT_LT(next, lines_.size()) << "missing in order: " << message << "\n" << AllLines();
    }
  }
  // A name that is not "pellan" is all that is read and said.
  lines_.clear();
  PellanInferenceEngine engine;
  EXPECT_FALSE(LoadBytes(&engine, "pelxan"));
  // The whole log is compared here, so one line more would fail the test. The six bytes are a
  // complete name, which is why no message about a short read is expected.
  EXPECT_EQ(lines_, std::vector<std::string>{"pellan name is invalid, name: pelxan"});
}

// The stored element becomes the float the engine keeps; a linear layer
// with a zero bias and input 1 hands the weights back as its outputs.
TEST_F(PellanTest, TensorTypesDecodeWeights) {
  struct Case {
    int32_t tensor_type;
    std::vector<int> stored;
    std::vector<float> kept;
  };
  // The results are compared exactly, so the way these values are computed matters: a product with
  // the reciprocal rounded to float. Dividing by 255 or 65535 instead could differ in the last
  // bit.
  const Case kCases[] = {
      {kTensorTypeInt8Scaled, {127, -128}, {127.0f * (1.0f / 255), -128.0f * (1.0f / 255)}},
      {kTensorTypeInt16Scaled,
       {32767, -32768},
       {32767.0f * static_cast<float>(1.0 / 65535), -32768.0f * static_cast<float>(1.0 / 65535)}},
      {kTensorTypeInt8, {127, -128}, {127.0f, -128.0f}},
      {kTensorTypeInt16, {300, -32768}, {300.0f, -32768.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tensor_type);
    const int size = TensorElementSize(c.tensor_type);
    Bytes block;
    // One input, two outputs and the byte count of two weights: 2 for the 8-bit types, 4 for the
    // 16-bit ones.
    block.I32(1).I32(2).I32(2 * size);
    for (int q : c.stored)
      size == 1 ? block.Raw(std::string(1, static_cast<char>(q))) : block.I16(q);
    // The bias is stored in the model's tensor type as well, so its byte count and its zeros
    // follow the element size too.
    block.I32(2 * size).Raw(std::string(2 * size, '\0'));
    Bytes model = ModelHeader(c.tensor_type, {0});
    model.I32(1);
    AddLayer(&model, kLayerLinear, {-1}, {}, block.data);
    PellanInferenceEngine engine;
    ASSERT_TRUE(LoadBytes(&engine, model.data)) << AllLines();
    PellanTensor input(1, 1, 1);
    input.data[0] = 1.0f;
    Outputs outputs;
    ASSERT_TRUE(engine.Inference(input, &outputs));
    EXPECT_EQ(outputs[0]->data, c.kept);
  }
}

// |bytes| in a new temporary file; empty when it cannot be written.
std::string WriteTempModel(const std::string& bytes) {
  std::string path = test_support::TempPattern("pellan_model_");
  // mkstemp creates and opens the file and writes its real name into |path|, so the string
  // returned below names an existing file that the caller has to unlink.
  const int fd = mkstemp(path.data());
  if (fd < 0)
    return "";
  // A partial write counts as a failure, since a cut file would make a load test fail for the
  // wrong reason.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!written) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

TEST_F(PellanTest, LoadModelFromFile) {
  const std::string path = WriteTempModel(SmallLinearModel());
  ASSERT_FALSE(path.empty());

  PellanInferenceEngine engine;
  // The two failing calls use the same engine as the good load after them, so they also check that
  // an early failure does not block a later load.
  EXPECT_FALSE(engine.LoadModel(nullptr));
  EXPECT_TRUE(Logged("filename is null"));
  EXPECT_FALSE(engine.LoadModel("/nonexistent/model.pellan"));
  EXPECT_TRUE(Logged("open [/nonexistent/model.pellan] failed, please check model file path"));
  ASSERT_TRUE(engine.LoadModel(path.c_str())) << AllLines();
  // The message really ends in a newline and a space, and Logged compares whole lines, so both
  // belong in the text. The length 28 is the block made by LinearBlock.
  EXPECT_TRUE(
      Logged("layer_index[0] layer_type[linear] input_layer_index_count[1] activation_count[0] "
             "layer_data_length[28]\n "));

  // A second load is refused and the first model keeps working.
  lines_.clear();
  EXPECT_FALSE(engine.LoadModel(path.c_str()));
  EXPECT_EQ(lines_, std::vector<std::string>{"repeated loading is not allowed"});
  PellanTensor input(1, 1, 2);
  // 3 + 2 * 4 + 1 = 12, the output expected below from the first load.
  input.data = {3.0f, 4.0f};
  Outputs outputs;
  ASSERT_TRUE(engine.Inference(input, &outputs));
  EXPECT_EQ(outputs[0]->data, std::vector<float>{12.0f});
  unlink(path.c_str());
}

// A load that fails after reading a layer and the output list leaves the
// engine open to another load, which starts from empty lists.
TEST_F(PellanTest, LoadAfterAFailedLoadStartsEmpty) {
  // Built so that leftovers would show. The first layer and both output entries are read before
  // the conv2d layer fails the load. A kept layer would give -5 * 3 - 5 * 4 = -35 in place of 12,
  // and kept output entries would give more than one tensor.
  Bytes failing = ModelHeader(kTensorTypeFloat, {0, 0});
  failing.I32(2);
  AddLayer(&failing, kLayerLinear, {-1}, {}, LinearBlock(2, 1, {-5, -5}, {0}));
  AddLayer(&failing, kLayerConv2d, {0}, {}, LinearBlock(1, 1, {1}, {0}));
  const std::string failing_path = WriteTempModel(failing.data);
  const std::string valid_path = WriteTempModel(SmallLinearModel());
  ASSERT_FALSE(failing_path.empty());
  ASSERT_FALSE(valid_path.empty());

  PellanInferenceEngine engine;
  EXPECT_FALSE(engine.LoadModel(failing_path.c_str()));
  ASSERT_TRUE(engine.LoadModel(valid_path.c_str())) << AllLines();
  PellanTensor input(1, 1, 2);
  input.data = {3.0f, 4.0f};
  Outputs outputs;
  ASSERT_TRUE(engine.Inference(input, &outputs)) << AllLines();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]->data, std::vector<float>{12.0f});
  unlink(failing_path.c_str());
  unlink(valid_path.c_str());
}

TEST_F(PellanTest, FailedInferenceLinesAreThrottled) {
  // No model is loaded, so each call fails the same way and only the time decides whether it is
  // logged.
  PellanInferenceEngine engine(&FakeClock);
  PellanTensor input(1, 1, 2);
  Outputs outputs;
  EXPECT_FALSE(engine.Inference(input, &outputs));
  EXPECT_FALSE(engine.Inference(input, &outputs));
  // Exactly 5000 ms after the logged failure, the line is still held back. One more millisecond
  // below lets the second one through, so the quiet period includes its end point.
  g_now_ms += 5000;
  EXPECT_FALSE(engine.Inference(input, &outputs));
  EXPECT_EQ(lines_.size(), 1u) << AllLines();
  g_now_ms += 1;
  EXPECT_FALSE(engine.Inference(input, &outputs));
  EXPECT_EQ(lines_, std::vector<std::string>(2, "pellan inference failed, model is not loaded"));
  EXPECT_TRUE(outputs.empty());
}

// Models that load but cannot run. Each case uses an engine of its own while the fake time stands
// still, so the expected lines also depend on each engine throttling separately.
TEST_F(PellanTest, InferenceFailures) {
  // A layer without input indices.
  {
    Bytes model = ModelHeader(kTensorTypeFloat, {0});
    model.I32(1);
    AddLayer(&model, kLayerLinear, {}, {}, LinearBlock(2, 1, {1, 2}, {1}));
    PellanInferenceEngine engine(&FakeClock);
    ASSERT_TRUE(LoadBytes(&engine, model.data));
    Outputs outputs;
    EXPECT_FALSE(engine.Inference(PellanTensor(1, 1, 2), &outputs));
    EXPECT_TRUE(Logged("pellan inference failed, layer_index[0] input_io_nums[0]")) << AllLines();
  }
  // An invalid activation fails every call at its layer, after the layers
  // before it ran.
  {
    Bytes model = ModelHeader(kTensorTypeFloat, {1});
    model.I32(2);
    AddLayer(&model, kLayerLinear, {-1}, {}, LinearBlock(2, 1, {1, 2}, {1}));
    AddLayer(&model, kLayerLinear, {0}, {7}, LinearBlock(1, 1, {1}, {0}));
    PellanInferenceEngine engine(&FakeClock);
    ASSERT_TRUE(LoadBytes(&engine, model.data));
    lines_.clear();
    Outputs outputs;
    for (int call = 0; call < 2; ++call)
      EXPECT_FALSE(engine.Inference(PellanTensor(1, 1, 2), &outputs));
    // Three lines for two calls: the activation's message comes each time, while the engine's own
    // line is throttled in the second call. Clearing the log after loading removed what the loader
    // said about code 7.
    EXPECT_EQ(lines_, (std::vector<std::string>{"Pellan Activation Not Support",
                                                "pellan inference failed, layer_index[1]",
                                                "Pellan Activation Not Support"}));
    EXPECT_TRUE(outputs.empty());
  }
  // Fewer input values than the layer reads, from the caller or from the
  // layers that feed it: the layer refuses them and the inference fails
  // there (AddressSanitizer watches the reads).
  {
    struct Case {
      const char* name;
      int32_t type;
      std::string block;       // of the last layer, which reads 3 values
      bool fed_by_two_layers;  // else by the model input
    };
    // Array sizes agree with the parameters, so that the models load and only the input length can
    // fail: conv1d has 3 * 1 * 2 = 6 weights, gru has 3 * 3 * 1 = 9 and 3 * 1 * 1 = 3.
    const Case kCases[] = {
        {"linear", kLayerLinear, LinearBlock(3, 1, {1, 1, 1}, {0}), false},
        {"conv1d", kLayerConv1d,
         Bytes()
             .I32(3)
             .I32(1)
             .I32(2)
             .I32(1)
             .I32(0)
             .Floats(std::vector<float>(6, 1.0f))
             .Floats({0})
             .data,
         false},
        {"gru", kLayerGru,
         Bytes()
             .I32(3)
             .I32(1)
             .I32(0)
             .Floats(std::vector<float>(9, 0.5f))
             .Floats({0.5f, 0.5f, 0.5f})
             .Floats({0, 0, 0})
             .data,
         false},
        {"linear over two layers", kLayerLinear, LinearBlock(3, 1, {1, 1, 1}, {0}), true},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      Bytes model = ModelHeader(kTensorTypeFloat, {c.fed_by_two_layers ? 2 : 0});
      if (c.fed_by_two_layers) {
        // One value each from the two layers before it.
        model.I32(3);
        AddLayer(&model, kLayerLinear, {-1}, {}, LinearBlock(2, 1, {1, 1}, {0}));
        AddLayer(&model, kLayerLinear, {-1}, {}, LinearBlock(2, 1, {1, -1}, {0}));
        // Joined together, the two outputs give 1 + 1 = 2 values to a layer that reads 3. The
        // model input's own length cannot make up for this.
        AddLayer(&model, c.type, {0, 1}, {}, c.block);
      } else {
        model.I32(1);
        AddLayer(&model, c.type, {-1}, {}, c.block);
      }
      lines_.clear();
      PellanInferenceEngine engine(&FakeClock);
      ASSERT_TRUE(LoadBytes(&engine, model.data)) << AllLines();
      Outputs outputs;
      EXPECT_FALSE(engine.Inference(PellanTensor(1, 1, 2), &outputs));
      EXPECT_TRUE(outputs.empty());
      EXPECT_TRUE(Logged(c.fed_by_two_layers ? "pellan inference failed, layer_index[2]"
                                             : "pellan inference failed, layer_index[0]"))
          << AllLines();
      // The same engine then has to accept three values, so a refused call must not leave it
      // unusable. The two-layer case is left out because its last layer gets two values whatever
      // the caller passes.
      if (!c.fed_by_two_layers) {
        PellanTensor enough(1, 1, 3);
        EXPECT_TRUE(engine.Inference(enough, &outputs)) << AllLines();
      }
    }
  }
  {
    lines_.clear();
    PellanInferenceEngine engine(&FakeClock);
    ASSERT_TRUE(LoadBytes(&engine, SmallLinearModel()));
    Outputs outputs;
    // The model input is taken in its shape of each call.
    PellanTensor wide(2, 1, 3);
    // Six values for a layer that reads two: the first two give 1 + 2 * 1 + 1 = 4. The fives would
    // change the sum if any of them were used.
    wide.data = {1, 1, 5, 5, 5, 5};
    ASSERT_TRUE(engine.Inference(wide, &outputs));
    EXPECT_EQ(outputs[0]->data, std::vector<float>{4.0f});
  }
}

TEST_F(PellanTest, LayersAndOutputs) {
  // Layer 2 reads layers 1 and 0 concatenated in that order; outputs come in
  // the model's order after what the vector held.
  Bytes model = ModelHeader(kTensorTypeFloat, {2, 0});
  model.I32(3);
  AddLayer(&model, kLayerLinear, {-1}, {}, LinearBlock(1, 1, {2}, {0}));        // 2x
  AddLayer(&model, kLayerLinear, {-1}, {}, LinearBlock(1, 2, {1, 3}, {0, 0}));  // x, 3x
  AddLayer(&model, kLayerLinear, {1, 0}, {},
           LinearBlock(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}));  // identity
  PellanInferenceEngine engine;
  ASSERT_TRUE(LoadBytes(&engine, model.data)) << AllLines();
  PellanTensor input(1, 1, 1);
  // With x = 5, layer 0 gives 10 and layer 1 gives 5 and 15. The identity layer passes its input
  // through, so 5, 15, 10 proves the order {1, 0}; the order {0, 1} would give 10, 5, 15.
  input.data[0] = 5.0f;
  Outputs outputs;
  // An element already in the vector has to survive in first place, so a caller that reuses the
  // vector must clear it to see only new results.
  outputs.push_back(std::make_unique<PellanTensor>(1, 1, 4));
  ASSERT_TRUE(engine.Inference(input, &outputs));
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0]->data.size(), 4u);
  EXPECT_EQ(outputs[1]->data, (std::vector<float>{5.0f, 15.0f, 10.0f}));
  EXPECT_EQ(outputs[2]->data, std::vector<float>{10.0f});

  // With K = 1 a conv1d layer is a linear layer over the current frame.
  const std::vector<float> weights = {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f};
  const std::vector<float> bias = {0.1f, -0.2f, 0.3f};
  // Both layers read the model input, share weights, bias and activation, and are both outputs, so
  // one inference gives the two results to compare.
  Bytes conv = ModelHeader(kTensorTypeFloat, {0, 1});
  conv.I32(2);
  AddLayer(&conv, kLayerConv1d, {-1}, {kActivationTanh},
           Bytes().I32(2).I32(3).I32(1).I32(1).I32(0).Floats(weights).Floats(bias).data);
  AddLayer(&conv, kLayerLinear, {-1}, {kActivationTanh}, LinearBlock(2, 3, weights, bias));
  PellanInferenceEngine conv_engine;
  ASSERT_TRUE(LoadBytes(&conv_engine, conv.data)) << AllLines();
  // With a kernel of 1 no earlier frame takes part, so the frames are independent. The comparison
  // is exact, so both layers have to round alike, which adding the products in another order could
  // break.
  for (float x : {0.3f, -1.7f, 2.2f}) {
    PellanTensor frame(1, 1, 2);
    frame.data = {x, 1.0f - x};
    Outputs conv_outputs;
    ASSERT_TRUE(conv_engine.Inference(frame, &conv_outputs));
    EXPECT_EQ(conv_outputs[0]->data, conv_outputs[1]->data);
  }
}

TEST_F(PellanTest, Activations) {
  struct Case {
    int32_t activation;
    float in;
    float out;
  };
  const Case kCases[] = {
      {kActivationSigmoid, 0.0f, 0.5f},   {kActivationRelu, -2.0f, 0.0f},
      {kActivationRelu, 1.5f, 1.5f},      {kActivationLeakyRelu, -1.0f, -0.01f},
      {kActivationLeakyRelu, 3.0f, 3.0f}, {kActivationTanh, 0.5f, std::tanh(0.5f)},
  };
  for (const Case& c : kCases) {
    float value = c.in;
    // Input and output are the same variable, so this also checks that each function can work in
    // place.
    ASSERT_TRUE(DoActivationFunction(&value, &value, 1, c.activation));
    EXPECT_FLOAT_EQ(value, c.out) << c.activation << " of " << c.in;
  }
  // The table sigmoid stays close to the true one and odd-symmetric; far
  // inputs (and NaN) stay harmless.
  for (float v = -12.0f; v <= 12.0f; v += 0.013f) {
    // The bound is absolute, so it says little about relative error far out on the negative side,
    // where the true value is itself only a few millionths.
    EXPECT_NEAR(PellanSigmoid(v), 1.0 / (1.0 + std::exp(-v)), 2e-6) << v;
    EXPECT_NEAR(PellanSigmoid(v) + PellanSigmoid(-v), 1.0f, 1e-6f) << v;
  }
  // A table lookup has to turn its argument into an index, and converting floats outside the
  // integer range, or NaN, is undefined in C++. Only getting through the call is checked, not the
  // value returned.
  for (float v : {1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()})
    (void)PellanSigmoid(v);

  float value = 1.0f;
  // Code 0 is refused with a false result and a message, not treated as a function that leaves
  // values unchanged.
  EXPECT_FALSE(DoActivationFunction(&value, &value, 1, 0));
  EXPECT_EQ(lines_, std::vector<std::string>{"Pellan Activation Not Support"});
}

// The table sigmoid bit for bit against the formula worked in numpy one
// single-precision operation at a time, over a table built from its rule
// with its pinned entries (T[70] = 0.992631, T[170] = 0.999997 and 1.0
// from T[190] on, each one step off the plain rounding). At the table
// points the residual is 0 and the result is 0.5 T[i] + 0.5 exactly.
TEST_F(PellanTest, SigmoidMatchesItsFormulaBitForBit) {
  int exit_code = -1;
  const std::string expected = test_support::RunCommand(
      test_support::PythonPath() + " " PELLAN_MODEL_SCRIPT " sigmoid", "", &exit_code);
  ASSERT_EQ(exit_code, 0) << expected;
  std::istringstream lines(expected);
  int compared = 0;
  int mismatches = 0;
  for (std::string line; std::getline(lines, line);) {
    // Each line holds two floats as 8 hex digits of their bits, with one character between them:
    // "00000000 3f000000" would be input 0 and result 0.5. Bits avoid the rounding that decimal
    // text could bring in.
    const uint32_t input_bits = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
    const uint32_t want_bits = static_cast<uint32_t>(std::stoul(line.substr(9, 8), nullptr, 16));
    float input;
    memcpy(&input, &input_bits, sizeof(input));
    const float got = PellanSigmoid(input);
    uint32_t got_bits;
    memcpy(&got_bits, &got, sizeof(got_bits));
    ++compared;
    // Comparing bits makes a difference of one unit in the last place count. All mismatches are
    // counted, but only the first 10 are printed, so a broken table does not flood the output.
    if (got_bits != want_bits && ++mismatches <= 10) {
      float want;
      memcpy(&want, &want_bits, sizeof(want));
      ADD_FAILURE() << "sigmoid(" << input << ") = " << got << ", want " << want;
    }
  }
  // Without a fixed count, empty or shortened script output would pass with no mismatches.
  EXPECT_EQ(compared, 3802);
  EXPECT_EQ(mismatches, 0);
}

// Blocks of 16, of 4 and single outputs give the plain ascending sums.
TEST_F(PellanTest, MatVecAccumulateMatchesPlainSums) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // The sizes cover the block widths alone and mixed: 32 is two blocks of 16, 12 is three of 4, 7
  // is one of 4 and three single outputs, and 13 is three of 4 and one single.
  for (int n : {32, 16, 12, 4, 7, 13, 1}) {
    for (int k : {1, 5, 29}) {
      // The stride is wider than the rows in use. For n = 4 it is 7, so the weights of input 2
      // start at 14, and code that stepped by n would pick up the random padding and miss the
      // expected sums.
      const int ld = n + 3;
      std::vector<float> w(static_cast<size_t>(k) * ld), x(k), out(n), want(n);
      for (float& v : w)
        v = value(random);
      for (float& v : x)
        v = value(random);
      // The output starts with random values, the same in both vectors, because the function has
      // to add to what is there. Overwriting it would fail.
      for (int i = 0; i < n; ++i)
        out[i] = want[i] = value(random);
      // Adds the products one at a time in ascending j onto the starting value. The check below is
      // exact and float addition depends on order, so a faster version has to keep this order for
      // each output.
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < k; ++j)
          want[i] += w[j * ld + i] * x[j];
      MatVecAccumulate(out.data(), x.data(), w.data(), n, k, ld);
      EXPECT_EQ(out, want) << "n " << n << " k " << k;
    }
  }
}

}  // namespace
}  // namespace pellan
