#include "nn_runtime/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/padding.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/nn_runtime/runtime_test_util.h"
#include "tests/support/command_output.h"
#include "tests/support/param_text.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace vexa {
namespace {

using test::LogCapture;

// Scrambles parameter texts in file order, as the stored files are: each
// text byte at an odd position after a filler byte, XORed with the running
// key, written as upper-case hexadecimal.
std::vector<std::string> scramble(const std::vector<std::string>& texts) {
  unsigned char key = kParamScrambleSeed;
  std::vector<std::string> blocks;
  for (const std::string& text : texts) {
    blocks.push_back(test::ScrambleParams(text, &key));
  }
  return blocks;
}

// A layer line's parameter block.
std::string block(const std::string& hex) {
  return " =" + std::to_string(hex.size()) + " " + hex;
}

// The param text of `lines` ({record, parameter text}), blocks scrambled in
// order.
std::string param_text(int layer_count,
                       int blob_count,
                       const std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    if (!line.second.empty())
      texts.push_back(line.second);
  }
  const std::vector<std::string> blocks = scramble(texts);
  std::string text =
      "7767517\n" + std::to_string(layer_count) + " " + std::to_string(blob_count) + "\n";
  size_t next = 0;
  for (const auto& line : lines) {
    text += line.first;
    if (!line.second.empty())
      text += block(blocks[next++]);
    text += "\n";
  }
  return text;
}

int load_text(Net& net, const std::string& text) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  return net.load_param(reader);
}

int load_weights(Net& net, const std::string& weights) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(weights.data());
  MemoryByteReader reader(cursor, weights.size());
  return net.load_model(reader);
}

std::vector<float> scalars(const Mat& blob) {
  Mat plain = blob;
  if (blob.packing != 1)
    repack_mat(blob, plain, 1, NetOptions());
  std::vector<float> values;
  for (int q = 0; q < plain.c; q++) {
    const float* channel = static_cast<const float*>(plain.data) + q * plain.cstep;
    values.insert(values.end(), channel, channel + plain.w * plain.h * plain.d);
  }
  return values;
}

bool logged(const LogCapture& log, const std::string& line) {
  for (const std::string& entry : log.lines()) {
    if (entry == line)
      return true;
  }
  return false;
}

TEST(NetParamTest, ErrorTableLineByLine) {
  const std::string input_block = block(scramble({"0=1"})[0]);
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const Case kCases[] = {
      {"empty", "", "parse magic failed"},
      {"old magic", "7767516 1 1", "param is too old, please regenerate"},
      {"no layer count", "7767517", "parse layer_count failed"},
      {"no blob count", "7767517 1", "parse blob_count failed"},
      {"zero layers", "7767517 0 1", "invalid layer_count or blob_count"},
      {"zero blobs", "7767517 1 0", "invalid layer_count or blob_count"},
      {"no type", "7767517 1 1", "parse layer_type failed"},
      {"no name", "7767517 1 1 Input", "parse layer_name failed"},
      {"no bottom count", "7767517 1 1 Input in", "parse bottom_count failed"},
      {"no top count", "7767517 1 1 Input in 0", "parse top_count failed"},
      {"no top name", "7767517 1 1 Input in 0 1", "parse blob_name failed"},
      {"no bottom name", "7767517 2 2 Input in 0 1 a\nFlatten f 1 1", "parse bottom_name failed"},
      {"unknown type", "7767517 1 1 Nothing x 0 1 a", "layer Nothing not exists or registered"},
      {"header too short for tops", "7767517 2 1 Input in 0 1 a\nFlatten f 1 1 a b",
       "layer 1 f defines more blobs than the 1 of the header"},
      {"header too short for bottoms", "7767517 1 1 Flatten f 1 1 x y",
       "layer 0 f defines more blobs than the 1 of the header"},
      {"block past the end", "7767517 1 1 Input in 0 1 a =40 " + scramble({"0=1"})[0],
       "ParamDict load_param 0 in failed"},
      {"negative block length", "7767517 1 1 Input in 0 1 a =-4 ABCD",
       "ParamDict load_param 0 in failed"},
      {"huge header counts", "7767517 2000000000 2000000000 Input in 0 1 a",
       "parse layer_type failed"},
      {"file shorter than its header", "7767517 3 3 Input in 0 1 a" + input_block,
       "parse layer_type failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Net net;
    LogCapture log;
    EXPECT_EQ(load_text(net, c.text), -1);
    EXPECT_TRUE(logged(log, std::string("2 ") + c.message)) << log.lines().back();
  }
}

TEST(NetParamTest, DamagedLayersAreLeftOutAndStopLoadModel) {
  struct Case {
    const char* what;
    std::string params;
    const char* message;
  };
  const Case kCases[] = {
      {"parameter text", "0=", "ParamDict load_param 0 in failed"},
      {"short shape hints", "-23330=2,3,7", "layer load_param 0 in failed"},
      {"layer refuses", "0=0", "layer load_param 0 in failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Net net;
    LogCapture log;
    const std::string type = std::string(c.what) == "layer refuses" ? "Packing" : "Input";
    const std::string text = param_text(1, 1, {{type + " in 0 1 a", c.params}});
    EXPECT_EQ(load_text(net, text), 0);
    EXPECT_TRUE(logged(log, std::string("2 ") + c.message));
    EXPECT_EQ(net.layers()[0], nullptr);
    EXPECT_EQ(load_weights(net, ""), -1);
    EXPECT_TRUE(
        logged(log, "2 load_model error at layer 0, parameter file has inconsistent content."));
  }
}

TEST(NetParamTest, OpenclAndAllocationFailures) {
  LogCapture log;
  {
    // This build has no OpenCL backend: such a load fails and leaves the
    // net cleared.
    Net net;
    net.opt.use_opencl_compute = true;
    EXPECT_EQ(load_text(net, "7767517 1 1 Input in 0 1 a"), -1);
    EXPECT_TRUE(logged(log, "2 init opencl device failed."));
    EXPECT_TRUE(net.layers().empty());
    EXPECT_TRUE(net.blobs().empty());
  }
  {
    // The FILE* form of load_model answers 1 when its buffer cannot be had.
    test_support::TempFolder folder;
    const std::string path = folder.path() + "/vexa_alloc.bin";
    std::ofstream(path, std::ios::binary) << std::string(64, 'w');
    Net net;
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    test::CountingHeap heap;
    heap.set_failing(true);
    EXPECT_EQ(net.load_model(file), 1);
    heap.set_failing(false);
    std::fclose(file);
    EXPECT_TRUE(logged(log, "2 Alloc Mem failed!"));
  }
}

TEST(NetParamTest, GraphAliasesBlocksAndHints) {
  Net net;
  const std::string text =
      param_text(4, 5,
                 {{"MiraVA_operator_type_16 in 0 1 data", "0=5 1=2 2=3 -23330=4,3,5,2,3"},
                  {"Padding pad 1 1 data padded", "0=1 2=2 5=0.5"},
                  {"Padding pad2 1 1 padded data", ""},
                  {"Flatten flat 1 2 data x y", ""}});
  LogCapture log;
  ASSERT_EQ(load_text(net, text), 0);
  EXPECT_TRUE(log.lines().empty());
  const Layer* input = net.layers()[0];
  EXPECT_EQ(input->type, "Input");
  EXPECT_EQ(input->typeindex, 16);
  EXPECT_EQ(net.input_blob_indexes(), std::vector<int>{0});
  // A top named like an earlier blob is a second blob; lookups find the
  // first. Blobs nobody reads are the outputs.
  EXPECT_EQ(net.blobs()[2].name, "data");
  EXPECT_EQ(net.find_blob_index_by_name("data"), 0);
  EXPECT_EQ(net.layers()[3]->bottoms, std::vector<int>{0});
  EXPECT_EQ(net.output_blob_indexes(), (std::vector<int>{2, 3, 4}));
  // The shape hint of the Input's top, as a header without data.
  const Mat& hint = net.blobs()[0].shape;
  EXPECT_EQ(hint.dims, 3);
  EXPECT_EQ(hint.w, 5);
  EXPECT_EQ(hint.c, 3);
  EXPECT_EQ(hint.h, 2);
  EXPECT_EQ(hint.cstep, 12u);
  EXPECT_EQ(hint.data, nullptr);
  EXPECT_EQ(input->top_shapes[0].w, 5);
  // Scrambled blocks decode in file order; a record without one keeps the
  // defaults.
  const auto* pad = static_cast<const Padding*>(net.layers()[1]);
  EXPECT_EQ(pad->pad_top, 1);
  EXPECT_EQ(pad->pad_left, 2);
  EXPECT_EQ(pad->pad_value, 0.5f);
  const auto* pad2 = static_cast<const Padding*>(net.layers()[2]);
  EXPECT_EQ(pad2->pad_top, 0);
  // A second load replaces the first graph's names; clear drops them.
  ASSERT_EQ(load_text(net, "7767517 1 1\nInput in2 0 1 other\n"), 0);
  EXPECT_EQ(net.find_blob_index_by_name("other"), 0);
  EXPECT_EQ(net.find_blob_index_by_name("padded"), -1);
  net.clear();
  EXPECT_EQ(net.find_blob_index_by_name("other"), -1);

  // The same blocks read in the other order do not decode.
  const std::vector<std::string> blocks = scramble({"0=1 2=2 5=0.5", "0=3"});
  const std::string swapped = "7767517 2 2\nPadding a 0 1 x" + block(blocks[1]) +
                              "\nPadding b 0 1 y" + block(blocks[0]) + "\n";
  Net garbled;
  load_text(garbled, swapped);
  const auto* a = static_cast<const Padding*>(garbled.layers()[0]);
  const auto* b = static_cast<const Padding*>(garbled.layers()[1]);
  EXPECT_TRUE(!a || a->pad_top != 3);
  EXPECT_TRUE(!b || b->pad_left != 2);
}

TEST(NetParamTest, RegisterLayerTypeOverwrites) {
  Net net;
  LogCapture log;
  auto creator = [](void*) -> Layer* { return new Layer(); };
  EXPECT_EQ(net.register_layer_type("Flatten", creator, nullptr, nullptr), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"2 overwrite built-in layer type Flatten"});
  EXPECT_EQ(net.register_layer_type("Flatten", creator, nullptr, nullptr), 0);
  EXPECT_TRUE(logged(log, "2 overwrite existing overwritten built-in layer index 14"));
  EXPECT_EQ(net.register_layer_type("Mine", creator, nullptr, nullptr), 0);
  EXPECT_EQ(net.register_layer_type("Mine", creator, nullptr, nullptr), 0);
  EXPECT_TRUE(logged(log, "2 overwrite existing custom layer type Mine"));
  EXPECT_EQ(net.find_custom_layer("Mine"), 0);
  EXPECT_EQ(net.find_custom_layer("Other"), -1);
  std::unique_ptr<Layer> custom(net.new_custom_layer("Mine"));
  EXPECT_EQ(custom->typeindex, 0x100);
  std::unique_ptr<Layer> overwritten(net.new_overwritten_layer("Flatten"));
  EXPECT_EQ(overwritten->typeindex, 14);
  EXPECT_FALSE(overwritten->single_blob_io);
  EXPECT_EQ(net.new_overwritten_layer("Crop"), nullptr);
}

// Tokens are read as scanf reads them: any run of white space, however
// long, before or after the "=" of a parameter block, its length or a
// record's tokens, is skipped, and the blocks after it decode with the
// running key.
TEST(NetParamTest, LongWhiteSpaceAnywhereIsSkipped) {
  const struct {
    const char* place;
    size_t length;
  } kCases[] = {{"before =", 400},       {"before =", 600},         {"before =", 5000},
                {"after =", 600},        {"after the length", 600}, {"after the length", 5000},
                {"between tokens", 600}, {"between records", 5000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.place << " " << c.length);
    std::string gap;
    for (size_t i = 0; i < c.length; i++)
      gap.push_back(" \t\n "[i % 4]);
    auto at = [&](const char* place) { return std::string(c.place) == place ? gap : " "; };
    unsigned char key = kParamScrambleSeed;
    const std::string first = test::ScrambleParams("0=0.5", &key);
    const std::string second = test::ScrambleParams("0=0.25", &key);
    const std::string text =
        "7767517\n3 3\nInput in 0 1 a\nReLU" + at("between tokens") + "half 1 1 a b" +
        at("before =") + "=" + at("after =") + std::to_string(first.size()) +
        at("after the length") + first + "\n" + at("between records") +
        "ReLU quarter 1 1 b c =" + std::to_string(second.size()) + " " + second + "\n";
    Net net;
    ASSERT_EQ(load_text(net, text), 0);
    ASSERT_EQ(load_weights(net, ""), 0);
    Mat in;
    in.create(2, 4u);
    static_cast<float*>(in.data)[0] = -8.f;
    static_cast<float*>(in.data)[1] = 3.f;
    Extractor ex = net.make_extractor();
    ASSERT_EQ(ex.input("a", in), 0);
    Mat out;
    ASSERT_EQ(ex.extract("c", out), 0);
    EXPECT_EQ(scalars(out), (std::vector<float>{-1.f, 3.f}));
  }
}

// A later load_model that fails leaves what the loaded layers read as it
// was: a file too short for its prefix changes nothing; a file that ends
// inside the second layer's weights gives the first layer this file's
// weights (the same values), fails the second and leaves the third reading
// the bytes of the load before.
TEST(NetModelTest, FailedSecondLoadLeavesTheLoadedWeights) {
  reset_model_cipher_keys();
  test_support::TempFolder folder;
  std::string plain(kModelPrefixSize, 'P');
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  plain.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  auto write_model = [&](const std::string& name, const std::string& bytes) {
    std::string cipher;
    EXPECT_EQ(decrypt_model_buffer(1, bytes, cipher, kModelKeySet), 1);
    const std::string path = folder.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << cipher;
    return path;
  };
  const std::string whole = write_model("whole.bin", plain);
  const std::string too_short = write_model("short.bin", std::string(20, 'P'));
  const std::string cut = write_model("cut.bin", plain.substr(0, kModelPrefixSize + 24));

  Net net;
  ASSERT_EQ(load_text(net, test::ParamText("7767517\n3 3\nMemoryData m1 0 1 a 0=4\n"
                                           "MemoryData m2 0 1 b 0=4\nMemoryData m3 0 1 c 0=4\n")),
            0);
  ASSERT_EQ(net.load_model(whole.c_str()), 0);
  auto blob = [&](const char* name, std::vector<float>* out) {
    Extractor ex = net.make_extractor();
    Mat m;
    const int result = ex.extract(name, m);
    if (result == 0)
      *out = scalars(m);
    return result;
  };
  const std::vector<float> a = {1, 2, 3, 4};
  const std::vector<float> b = {5, 6, 7, 8};
  const std::vector<float> c = {9, 10, 11, 12};
  std::vector<float> got;
  LogCapture log;
  EXPECT_EQ(net.load_model(too_short.c_str()), -1);
  for (const auto& [name, want] : {std::pair{"a", a}, {"b", b}, {"c", c}}) {
    ASSERT_EQ(blob(name, &got), 0) << name;
    EXPECT_EQ(got, want) << name;
  }
  EXPECT_EQ(net.load_model(cut.c_str()), -1);
  EXPECT_TRUE(logged(log, "2 layer load_model 1 m2 failed"));
  ASSERT_EQ(blob("a", &got), 0);
  EXPECT_EQ(got, a);
  EXPECT_NE(blob("b", &got), 0);
  ASSERT_EQ(blob("c", &got), 0);
  EXPECT_EQ(got, c);
  // A whole file again: every layer reads it.
  ASSERT_EQ(net.load_model(whole.c_str()), 0);
  ASSERT_EQ(blob("b", &got), 0);
  EXPECT_EQ(got, b);
}

// Counts the runs of each layer; adds one to every value, in place.
struct RunCounts {
  std::mutex lock;
  std::map<std::string, int> runs;
  int destroyed = 0;
};

class CountingLayer : public Layer {
 public:
  CountingLayer() {
    single_blob_io = true;
    supports_in_place = true;
  }
  using Layer::forward_in_place;
  int forward_in_place(Mat& blob, const NetOptions&) const override {
    auto* counts = static_cast<RunCounts*>(userdata);
    {
      std::lock_guard<std::mutex> hold(counts->lock);
      counts->runs[name]++;
    }
    float* values = static_cast<float*>(blob.data);
    for (int i = 0; i < blob.w; i++)
      values[i] += 1.f;
    return 0;
  }
};

Layer* create_counting(void* userdata) {
  Layer* layer = new CountingLayer();
  layer->userdata = userdata;
  return layer;
}

void destroy_counting(Layer* layer, void* userdata) {
  static_cast<RunCounts*>(userdata)->destroyed++;
  delete layer;
}

TEST(NetExtractTest, RunsOnlyWhatTheBlobNeedsOncePerExtractor) {
  RunCounts counts;
  {
    Net net;
    net.register_layer_type("Counter", create_counting, destroy_counting, &counts);
    ASSERT_EQ(load_text(net,
                        "7767517 4 4\nInput in 0 1 a\nCounter c1 1 1 a b\nCounter c2 1 1 b c\n"
                        "Counter c3 1 1 c d\n"),
              0);
    ASSERT_EQ(load_weights(net, ""), 0);
    Mat in;
    in.create(3, 4u);
    for (int i = 0; i < 3; i++)
      static_cast<float*>(in.data)[i] = static_cast<float>(i);

    {
      Extractor ex = net.make_extractor();
      ASSERT_EQ(ex.input("a", in), 0);
      Mat out;
      ASSERT_EQ(ex.extract("d", out), 0);
      EXPECT_EQ(scalars(out), (std::vector<float>{3, 4, 5}));
      ASSERT_EQ(ex.extract("d", out), 0);
      EXPECT_EQ(counts.runs, (std::map<std::string, int>{{"c1", 1}, {"c2", 1}, {"c3", 1}}));
      // In-place layers worked on a copy of the caller's blob.
      EXPECT_EQ(static_cast<float*>(in.data)[0], 0.f);
    }
    counts.runs.clear();
    {
      Extractor ex = net.make_extractor();
      ex.input("a", in);
      Mat out;
      ASSERT_EQ(ex.extract("b", out), 0);
      EXPECT_EQ(counts.runs, (std::map<std::string, int>{{"c1", 1}}));
      ASSERT_EQ(ex.extract("d", out), 0);
      EXPECT_EQ(counts.runs, (std::map<std::string, int>{{"c1", 1}, {"c2", 1}, {"c3", 1}}));
    }
    {
      // Names that are not found list the net's inputs or outputs.
      Extractor ex = net.make_extractor();
      LogCapture log;
      Mat out;
      EXPECT_EQ(ex.input("nope", in), -1);
      EXPECT_EQ(log.lines(), (std::vector<std::string>{"2 find_blob_index_by_name nope failed",
                                                       "2 Try", "2     ex.input(\"a\", in0);"}));
      EXPECT_EQ(ex.extract("nope", out), -1);
      EXPECT_TRUE(logged(log, "2     ex.extract(\"d\", out0);"));
      EXPECT_EQ(ex.extract(99, out), -1);
      EXPECT_EQ(ex.input(-1, in), -1);
      // An input that was never fed cannot be computed.
      log.clear();
      EXPECT_EQ(ex.extract("d", out), -1);
      EXPECT_FALSE(log.lines().empty());
    }
  }
  EXPECT_EQ(counts.destroyed, 3);
}

TEST(NetExtractTest, ReleasedBlobsAreComputedAgain) {
  RunCounts counts;
  Net net;
  net.register_layer_type("Counter", create_counting, destroy_counting, &counts);
  ASSERT_EQ(load_text(net,
                      "7767517 3 3\nMemoryData m 0 1 a\nCounter c1 1 1 a b\n"
                      "Counter c2 1 1 b c\n"),
            0);
  ASSERT_EQ(load_weights(net, ""), 0);
  Extractor ex = net.make_extractor();
  Mat out;
  ASSERT_EQ(ex.extract("c", out), 0);
  EXPECT_EQ(scalars(out), std::vector<float>{2.f});
  // b was released once c2 had read it: asking again runs c1 again.
  ASSERT_EQ(ex.extract("b", out), 0);
  EXPECT_EQ(scalars(out), std::vector<float>{1.f});
  EXPECT_EQ(counts.runs, (std::map<std::string, int>{{"c1", 2}, {"c2", 1}}));
}

// A fed blob read by two layers stays until the last of them has run.
TEST(NetExtractTest, SharedInputOutlivesItsFirstReader) {
  RunCounts counts;
  Net net;
  net.register_layer_type("Counter", create_counting, destroy_counting, &counts);
  ASSERT_EQ(load_text(net,
                      "7767517 3 3\nInput in 0 1 a\nCounter c1 1 1 a b\n"
                      "Counter c2 1 1 a c\n"),
            0);
  ASSERT_EQ(load_weights(net, ""), 0);
  Extractor ex = net.make_extractor();
  Mat in;
  in.create(1, 4u);
  static_cast<float*>(in.data)[0] = 5.f;
  ex.input("a", in);
  Mat b;
  Mat c;
  ASSERT_EQ(ex.extract("b", b), 0);
  ASSERT_EQ(ex.extract("c", c), 0);
  EXPECT_EQ(scalars(b), std::vector<float>{6.f});
  EXPECT_EQ(scalars(c), std::vector<float>{6.f});
}

// Counts the blocks handed out; they come from the aligned heap.
class CountingAllocator : public Allocator {
 public:
  void* allocate(size_t size) override {
    allocations++;
    return aligned_heap_allocate(size);
  }
  void deallocate(void* pointer) override { aligned_heap_free(pointer); }
  int allocations = 0;
};

// The top of a layer with several blobs is held by its slot alone once the
// layer has run: an in-place layer after it works in place, without a clone.
TEST(NetExtractTest, InPlaceAfterMultiBlobLayerNeedsNoClone) {
  RunCounts counts;
  Net net;
  net.opt.packing_layout = false;  // no repack between the layers
  net.register_layer_type("Counter", create_counting, destroy_counting, &counts);
  ASSERT_EQ(load_text(net,
                      "7767517 4 5\nInput in 0 1 a\nSplit s 1 2 a b c\n"
                      "Concat cat 2 1 b c d\nCounter c1 1 1 d e\n"),
            0);
  ASSERT_EQ(load_weights(net, ""), 0);
  Mat in;
  in.create(2, 4u);
  static_cast<float*>(in.data)[0] = 1.f;
  static_cast<float*>(in.data)[1] = 2.f;
  CountingAllocator blobs;
  {
    Extractor ex = net.make_extractor();
    ex.set_blob_alloc(&blobs);
    ASSERT_EQ(ex.input("a", in), 0);
    Mat out;
    ASSERT_EQ(ex.extract("e", out), 0);
    EXPECT_EQ(scalars(out), (std::vector<float>{2, 3, 2, 3}));
  }
  // The Concat's top, and nothing else.
  EXPECT_EQ(blobs.allocations, 1);
}

// An in-place layer on a blob that another layer reads later (the two tops
// of a Split) or that the caller fed leaves it as it was: each reader sees
// the Split's input. Widths with and without a repack into packed lanes.
TEST(NetExtractTest, InPlaceLayerLeavesSharedBlobToItsOtherReaders) {
  Net net;
  ASSERT_EQ(load_text(net, param_text(4, 5,
                                      {{"Input in 0 1 a", ""},
                                       {"Split s 1 2 a b c", ""},
                                       {"ReLU r1 1 1 b d", "0=0.5"},
                                       {"ReLU r2 1 1 c e", "0=2.0"}})),
            0);
  ASSERT_EQ(load_weights(net, ""), 0);
  for (int w : {5, 16}) {
    SCOPED_TRACE(w);
    Mat in;
    in.create(w, 4u);
    std::vector<float> x(static_cast<size_t>(w));
    for (int i = 0; i < w; i++)
      x[static_cast<size_t>(i)] = static_cast<float>(i - 3);
    std::memcpy(in.data, x.data(), x.size() * sizeof(float));
    Extractor ex = net.make_extractor();
    ASSERT_EQ(ex.input("a", in), 0);
    Mat d;
    Mat e;
    ASSERT_EQ(ex.extract("d", d), 0);
    ASSERT_EQ(ex.extract("e", e), 0);
    std::vector<float> want_d = x;
    std::vector<float> want_e = x;
    for (size_t i = 0; i < x.size(); i++) {
      if (x[i] < 0) {
        want_d[i] = x[i] * 0.5f;
        want_e[i] = x[i] * 2.f;
      }
    }
    EXPECT_EQ(scalars(d), want_d);
    EXPECT_EQ(scalars(e), want_e);
    EXPECT_EQ(scalars(in), x);
  }
}

// Hands out nothing.
class FailingAllocator : public Allocator {
 public:
  void* allocate(size_t) override { return nullptr; }
  void deallocate(void*) override {}
};

// When the copy for an in-place layer cannot be made, the forward fails
// with -100 rather than working on the caller's blob.
TEST(NetExtractTest, InPlaceLayerWithoutRoomForItsCopyFails) {
  Net net;
  ASSERT_EQ(load_text(net, param_text(2, 2, {{"Input in 0 1 a", ""}, {"ReLU r 1 1 a b", ""}})), 0);
  ASSERT_EQ(load_weights(net, ""), 0);
  Mat in;
  in.create(5, 4u);
  const std::vector<float> x = {-2, -1, 0, 1, 2};
  std::memcpy(in.data, x.data(), x.size() * sizeof(float));
  FailingAllocator blobs;
  Extractor ex = net.make_extractor();
  ex.set_blob_alloc(&blobs);
  ASSERT_EQ(ex.input("a", in), 0);
  Mat out;
  EXPECT_EQ(ex.extract("b", out), -100);
  EXPECT_EQ(scalars(in), x);
}

TEST(NetExtractTest, BlobWithoutProducerFailsCleanly) {
  Net net;
  LogCapture log;
  ASSERT_EQ(load_text(net, "7767517 1 2\nFlatten f 1 1 ghost out\n"), 0);
  ASSERT_EQ(load_weights(net, ""), 0);
  Extractor ex = net.make_extractor();
  Mat out;
  EXPECT_EQ(ex.extract("out", out), -1);
  EXPECT_TRUE(logged(log, "2 blob 0 ghost was neither fed nor produced by a layer"));
}

// A layer that succeeds without making its top (Concat with an axis beyond
// its bottoms' dims returns 0 and leaves it alone) fails the extraction
// instead of being run again by its consumer without end.
TEST(NetExtractTest, LayerThatMakesNoTopFailsCleanly) {
  Net net;
  LogCapture log;
  ASSERT_EQ(load_text(net, param_text(3, 3,
                                      {{"Input in 0 1 a", ""},
                                       {"Concat cat 1 1 a b", "0=5"},
                                       {"ReLU relu 1 1 b c", ""}})),
            0);
  ASSERT_EQ(load_weights(net, ""), 0);
  Mat in;
  in.create(3, 2, 4u);
  std::memset(in.data, 0, in.total() * in.elemsize);
  for (const char* blob : {"c", "b"}) {
    Extractor ex = net.make_extractor();
    ASSERT_EQ(ex.input("a", in), 0);
    Mat out;
    EXPECT_EQ(ex.extract(blob, out), -1) << blob;
    EXPECT_TRUE(logged(log, "2 layer 1 cat made no blob b")) << blob;
  }
}

// A net of the layers the runtime core runs itself, with its weights, input
// and expected outputs from numpy.
const char kNumpyNet[] = R"PY(
import numpy as np
rng = np.random.default_rng(29)
x = (rng.standard_normal((15, 5, 7)) * 3).astype(np.float32)
table = rng.standard_normal(12).astype(np.float32)
padded = np.pad(x, ((1, 0), (1, 0), (0, 2)), constant_values=np.float32(1.5))
cropped = padded[:, 1:5, 1:8]
bits = cropped.view(np.uint32)
exponent = (bits >> 23) & 0xFF
half = np.where(exponent < 113, bits & 0x80000000, bits & 0xFFFFE000).astype(np.uint32)
out = half.view(np.float32).reshape(-1)
# The x86 Cast classes round to nearest even where the processor converts.
rounded = cropped.astype(np.float16).astype(np.float32).reshape(-1)
for a in (x, table, out, table, rounded):
    print(a.astype('<f4').tobytes().hex())
)PY";

const char kNumpyNetParams[] =
    "Input data 0 1 data|0=7 1=5 2=15\n"
    "Padding pad 1 1 data padded|0=1 1=0 2=0 3=2 4=0 5=1.5 7=1 8=0\n"
    "Crop crop 1 1 padded cropped|0=1 1=1 2=0 3=-233 4=4 5=-233 6=1\n"
    "Cast tohalf 1 1 cropped half|0=1 1=2\n"
    "Cast tofloat 1 1 half back|0=2 1=1\n"
    "Flatten flat 1 1 back flat|\n"
    "Packing pack4 1 1 flat packed|0=4\n"
    "Packing unpack 1 1 packed out|0=1\n"
    "MemoryData const 0 1 table|0=6 1=2\n";

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<float> floats_of(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

class NetNumpyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::istringstream lines(test_support::RunPython(kNumpyNet));
    std::string line;
    std::vector<std::string> parts;
    while (std::getline(lines, line))
      parts.push_back(from_hex(line));
    ASSERT_EQ(parts.size(), 5u);
    input_ = new std::vector<float>(floats_of(parts[0]));
    weights_ = new std::string(parts[1]);
    // The net's Cast is the class of the processor's level: rounded half
    // precision where that class has the processor's conversion, truncated
    // otherwise.
    const bool rounds = cpu_has_avx() && (cpu_has_avx512() || cpu_has_f16c());
    expected_out_ = new std::vector<float>(floats_of(parts[rounds ? 4 : 2]));
    expected_table_ = new std::vector<float>(floats_of(parts[3]));

    std::vector<std::pair<std::string, std::string>> records;
    std::istringstream text(kNumpyNetParams);
    while (std::getline(text, line)) {
      const size_t bar = line.find('|');
      records.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    }
    param_text_ = new std::string(param_text(9, 9, records));
  }
  static void TearDownTestSuite() {
    delete input_;
    delete weights_;
    delete expected_out_;
    delete expected_table_;
    delete param_text_;
  }

  static Mat input_mat() {
    Mat in;
    in.create(7, 5, 15, 4u);
    for (int q = 0; q < 15; q++)
      std::memcpy(static_cast<float*>(in.data) + q * in.cstep, input_->data() + q * 35, 35 * 4);
    return in;
  }

  // Runs one extraction and checks both outputs against numpy.
  static void check_run(const Net& net) {
    Extractor ex = net.make_extractor();
    Mat in = input_mat();
    ASSERT_EQ(ex.input("data", in), 0);
    Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    EXPECT_EQ(out.packing, 1);
    EXPECT_TRUE(scalars(out) == *expected_out_);
    Mat table;
    ASSERT_EQ(ex.extract("table", table), 0);
    EXPECT_EQ(table.dims, 2);
    EXPECT_TRUE(scalars(table) == *expected_table_);
  }

  static std::vector<float>* input_;
  static std::string* weights_;
  static std::vector<float>* expected_out_;
  static std::vector<float>* expected_table_;
  static std::string* param_text_;
};

std::vector<float>* NetNumpyTest::input_ = nullptr;
std::string* NetNumpyTest::weights_ = nullptr;
std::vector<float>* NetNumpyTest::expected_out_ = nullptr;
std::vector<float>* NetNumpyTest::expected_table_ = nullptr;
std::string* NetNumpyTest::param_text_ = nullptr;

// Under every instruction-set cap (ctest runs this test once per cap) and
// with packing on and off, the results are numpy's.
TEST_F(NetNumpyTest, MatchesNumpyWithAndWithoutPacking) {
  SCOPED_TRACE(isa_level_name(cpu_isa_level()));
  for (bool packing : {true, false}) {
    for (bool release : {true, false}) {
      SCOPED_TRACE(testing::Message() << "packing " << packing << " release " << release);
      Net net;
      net.opt.packing_layout = packing;
      net.opt.release_intermediates = release;
      LogCapture log;
      ASSERT_EQ(load_text(net, *param_text_), 0);
      ASSERT_EQ(load_weights(net, *weights_), 0);
      check_run(net);
      EXPECT_TRUE(log.lines().empty());

      // The fp16 blob between the casts is packed by what the processor
      // offers (16 channels), and handed back as stored for type 1.
      Extractor ex = net.make_extractor();
      Mat in = input_mat();
      ex.input("data", in);
      Mat half;
      ASSERT_EQ(ex.extract("half", half, 1), 0);
      const int expected_packing = !packing ? 1 : cpu_has_avx512() ? 16 : cpu_has_avx() ? 8 : 4;
      EXPECT_EQ(half.packing, expected_packing);
      EXPECT_EQ(half.elemsize, 2u * expected_packing);
    }
  }
}

std::string hex_of(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; i++) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// Files enciphered with the openssl command line load: the param text with
// key set 0, the weights behind their 32-byte prefix with key set 1.
TEST_F(NetNumpyTest, LoadsFilesEncipheredByOpenssl) {
  const ModelCipherKey kParamKey = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                    {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};
  const ModelCipherKey kModelKey = {{0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xb0},
                                    {0xc1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xd0}};
  ASSERT_EQ(set_model_cipher_key(kParamKeySet, kParamKey), 0);
  ASSERT_EQ(set_model_cipher_key(kModelKeySet, kModelKey), 0);
  // A folder of this run's own: the test also runs once per instruction-set
  // level, in parallel.
  test_support::TempFolder folder;
  const std::string& dir = folder.path();
  const std::string plain_param = dir + "/vexa_net.param.txt";
  const std::string plain_model = dir + "/vexa_net.bin.raw";
  const std::string param_path = dir + "/vexa_net.param";
  const std::string model_path = dir + "/vexa_net.bin";
  std::ofstream(plain_param, std::ios::binary) << *param_text_;
  std::ofstream(plain_model, std::ios::binary) << std::string(kModelPrefixSize, 'P') << *weights_;
  const struct {
    const ModelCipherKey* key;
    const std::string* in;
    const std::string* out;
  } kFiles[] = {{&kParamKey, &plain_param, &param_path}, {&kModelKey, &plain_model, &model_path}};
  for (const auto& file : kFiles) {
    int exit_code = -1;
    test_support::RunCommand("openssl enc -aes-128-cbc -K " + hex_of(file.key->key, 16) + " -iv " +
                                 hex_of(file.key->iv, 16) + " -in " + *file.in + " -out " +
                                 *file.out,
                             "", &exit_code);
    ASSERT_EQ(exit_code, 0);
  }

  Net net;
  ASSERT_EQ(net.load_param(param_path.c_str()), 0);
  ASSERT_EQ(net.load_model(model_path.c_str()), 0);
  check_run(net);

  // A model file shorter than its prefix, a missing file, and a param file
  // read with the wrong key fail with their messages.
  LogCapture log;
  const std::string short_model = dir + "/vexa_short.bin";
  std::string cipher;
  ASSERT_EQ(decrypt_model_buffer(1, std::string(31, 'x'), cipher, kModelKeySet), 1);
  std::ofstream(short_model, std::ios::binary) << cipher;
  Net other;
  ASSERT_EQ(other.load_param(param_path.c_str()), 0);
  EXPECT_EQ(other.load_model(short_model.c_str()), -1);
  EXPECT_TRUE(logged(log, "2 model file too short: 31 bytes"));
  EXPECT_EQ(other.load_model((dir + "/vexa_none.bin").c_str()), -1);
  EXPECT_TRUE(logged(log, "2 fopen " + dir + "/vexa_none.bin failed"));
  reset_model_cipher_keys();
  Net wrong_key;
  EXPECT_EQ(wrong_key.load_param(param_path.c_str()), -1);
  EXPECT_TRUE(logged(log, "2 parse magic failed"));
}

// Two extractors of one net on two threads at once (also run under
// ThreadSanitizer).
TEST_F(NetNumpyTest, ExtractorsOnTwoThreads) {
  Net net;
  ASSERT_EQ(load_text(net, *param_text_), 0);
  ASSERT_EQ(load_weights(net, *weights_), 0);
  std::atomic<int> mismatches{0};
  auto run = [&] {
    for (int i = 0; i < 20; i++) {
      Extractor ex = net.make_extractor();
      Mat in = input_mat();
      Mat out;
      Mat table;
      if (ex.input("data", in) != 0 || ex.extract("out", out) != 0 ||
          ex.extract("table", table) != 0 || scalars(out) != *expected_out_ ||
          scalars(table) != *expected_table_) {
        mismatches++;
      }
    }
  };
  std::thread first(run);
  std::thread second(run);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
