// The OpenCL net glue and the graph optimiser on hand-built graphs: Split
// layers removed in chains and fan-outs, kept where they feed an output or
// do not fit, and the graph checks with their messages.
#include "nn_runtime/opencl/opencl_graph_optimizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/layer_registry.h"
#include "nn_runtime/opencl/opencl_graph.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;

// Plain description of one layer, turned into a real Layer by HandGraph. The numbers in bottoms
// and tops are blob indexes, and nothing here checks them, so a test can write 7 or -1 on purpose.
struct LayerSpec {
  int typeindex;
  const char* name;
  std::vector<int> bottoms;
  std::vector<int> tops;
};

// A net's layer and blob vectors; the layers it still holds are deleted
// with it.
class HandGraph {
 public:
  // Blobs are named b0, b1 and so on by index, which lets the expected messages name a blob such
  // as b2. Only names are set here; producers are filled in later, when the links are built.
  HandGraph(int blob_count, const std::vector<LayerSpec>& specs) : blobs(blob_count) {
    for (int i = 0; i < blob_count; ++i)
      blobs[static_cast<size_t>(i)].name = "b" + std::to_string(i);
    for (const LayerSpec& spec : specs) {
      Layer* layer = new Layer();
      layer->typeindex = spec.typeindex;
      // Every typeindex other than Split gets the type text "Conv", even 3 or 16, so a test that
      // needs another text overwrites the field afterwards.
      layer->type = spec.typeindex == LayerType::Split ? "Split" : "Conv";
      layer->name = spec.name;
      layer->bottoms = spec.bottoms;
      layer->tops = spec.tops;
      layers.push_back(layer);
    }
  }
  // A layer that a pass takes out of the vector is no longer reached by this loop, so releasing it
  // falls to the code that took it out.
  ~HandGraph() {
    for (Layer* layer : layers)
      delete layer;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Layer* layer : layers)
      names.push_back(layer->name);
    return names;
  }

  std::vector<Layer*> layers;
  std::vector<Blob> blobs;
};

constexpr int kSplit = LayerType::Split;
constexpr int kConv = 6;

TEST(OpenCLGraphTest, GlueTexts) {
  EXPECT_EQ(describe_layer(nullptr), "null");
  HandGraph g(3, {{3, "conv1", {1, 2}, {}}});
  g.layers[0]->type = "Convolution";
  EXPECT_EQ(describe_layer(g.layers[0]), "type=Convolution name=conv1");
  // The signature holds the type index, the bottoms and the tops, but neither the name nor the
  // type text. An empty list still prints its brackets.
  EXPECT_EQ(layer_signature(*g.layers[0]), "3: [1,2]>[]");
  EXPECT_EQ(int_list_to_string({}), "[]");
  EXPECT_EQ(int_list_to_string({-1, 20}), "[-1,20]");
  // The graph text expected in the next test spells this number out as "33:", so a changed enum
  // value shows up here first.
  EXPECT_EQ(kSplit, 33);
}

// The id is a fixed prefix plus the first 12 hex digits of the MD5 of the graph text. It therefore
// changes with type indexes, links and counts, and stays the same when only layer names change.
TEST(OpenCLGraphTest, TuneCacheIdFollowsTheLinks) {
  // Input -> Split -> two convolutions -> Eltwise.
  HandGraph g(6, {{16, "in", {}, {0}},
                  {kSplit, "s", {0}, {1, 2}},
                  {kConv, "c1", {1}, {3}},
                  {kConv, "c2", {2}, {4}},
                  {3, "sum", {3, 4}, {5}}});
  const std::string text = opencl_graph_text(g.layers, g.blobs.size());
  EXPECT_EQ(text, "layers=5|blobs=6|16: []>[0]|33: [0]>[1,2]|6: [1]>[3]|6: [2]>[4]|3: [3,4]>[5]");
  // The digest is computed a second time by Python's hashlib to check the C++ result
  // independently. The text goes in through stdin, and end='' keeps a newline out of the output
  // that is compared.
  const std::string python = test_support::RunPython(
      "import hashlib, sys\n"
      "print('vexa_model_' + hashlib.md5(sys.stdin.read().encode()).hexdigest()[:12], end='')",
      text);
  const std::string id = opencl_tune_cache_id(g.layers, g.blobs.size());
  EXPECT_EQ(id, python);
  HandGraph same(6, {{16, "a", {}, {0}},
                     {kSplit, "b", {0}, {1, 2}},
                     {kConv, "c", {1}, {3}},
                     {kConv, "d", {2}, {4}},
                     {3, "e", {3, 4}, {5}}});
  EXPECT_EQ(opencl_tune_cache_id(same.layers, same.blobs.size()), id);
  // Swapping the two bottoms keeps the same set of links but turns the last signature into "3:
  // [4,3]>[5]", so the order of inputs counts.
  same.layers[4]->bottoms = {4, 3};
  EXPECT_NE(opencl_tune_cache_id(same.layers, same.blobs.size()), id);
}

TEST(OpenCLGraphTest, BottomMatsAreGatheredOrRefusedWhole) {
  HandGraph g(3, {{kConv, "c", {0, 2}, {1}}});
  std::vector<dvx::OpenCLMat> mats(3);
  // The width marks blob 2. The layer reads blobs 0 and 2, so this mat must arrive at position 1
  // of the gathered list.
  mats[2].w = 7;
  const std::vector<dvx::OpenCLMat> bottoms = get_bottom_blobs_opencl(*g.layers[0], mats);
  ASSERT_EQ(bottoms.size(), 2u);
  EXPECT_EQ(bottoms[1].w, 7);

  LogCapture log;
  // With two mats left, bottom 0 still resolves and bottom 1 does not. The result must be empty
  // rather than hold the one good mat, so a caller cannot run on a partial list.
  mats.resize(2);
  EXPECT_TRUE(get_bottom_blobs_opencl(*g.layers[0], mats).empty());
  EXPECT_TRUE(log.Has("layer(type=Conv name=c) bottom[1] index 2 bottom_blobs of range [0,2)"));
}

TEST(OpenCLGraphTest, ShapeHeadersAndHints) {
  struct Case {
    int dims, w, h, d, c;
    size_t cstep;
  };
  // Extents that a dimension count does not use are filled with 9 to show they are ignored. For
  // three dims, 3 x 3 = 9 elements are padded to a cstep of 12; for four, 2 x 2 x 3 = 12 needs no
  // padding. Two dims give 5 x 3 = 15 unpadded. Counts 0 and 5 are unsupported and give an empty
  // header.
  const Case kCases[] = {
      {1, 5, 9, 9, 9, 5},  {2, 5, 3, 9, 9, 15}, {3, 3, 3, 9, 2, 12},
      {4, 2, 2, 3, 5, 12}, {0, 5, 5, 5, 5, 0},  {5, 5, 5, 5, 5, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dims);
    Mat shape;
    shape.dims = c.dims;
    shape.w = c.w;
    shape.h = c.h;
    shape.d = c.d;
    shape.c = c.c;
    const Mat header = mat_shape_header(shape);
    EXPECT_EQ(header.cstep, c.cstep);
    EXPECT_EQ(header.data, nullptr);
    EXPECT_EQ(header.dims, c.dims >= 1 && c.dims <= 4 ? c.dims : 0);
    if (c.dims == 1) {
      EXPECT_EQ(header.h * header.d * header.c, 1);
    }
  }
  Mat a = mat_shape_header([] {
    Mat m;
    m.dims = 3;
    m.w = 4;
    m.h = 3;
    m.c = 2;
    return m;
  }());
  Mat b = a;
  // Element size and packing differ from here on, yet the shapes still compare equal: only the
  // dimension count and extents matter.
  b.elemsize = 2;
  b.packing = 4;
  EXPECT_TRUE(mat_shape_equal(a, b));
  EXPECT_TRUE(mat_shapes_equal({}, {}));
  EXPECT_FALSE(mat_shapes_equal({a}, {a, b}));
  b.c = 3;
  EXPECT_FALSE(mat_shapes_equal({a, a}, {a, b}));

  // Two hints (the second none) against three inferred shapes.
  HandGraph g(2, {{kConv, "c", {0}, {1}}});
  // An empty Mat stands for no hint. In the first check top 0 agrees, top 1 has no hint and top 2
  // lies past the end of the hints, so nothing is logged.
  g.layers[0]->top_shapes = {a, Mat()};
  LogCapture log;
  check_shape_hint(*g.layers[0], {a, b, b});
  EXPECT_TRUE(log.lines().empty());
  check_shape_hint(*g.layers[0], {b, b, b});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].text.find("top[0] param hint mismatches inferred: hint=(d=3 w=4 h=3 "
                                     "D=1 c=2) inferred=(d=3 w=4 h=3 D=1 c=3)"),
            std::string::npos);
}

TEST(OpenCLGraphTest, GraphFlagsIgnoreIndexesOutsideTheBlobs) {
  HandGraph g(3, {});
  // Three blobs make 0 to 2 the valid indexes. The -1 and 3 given here are dropped without failing
  // the constructor, and asking about them later answers false.
  OpenCLGraph graph(&g.layers, &g.blobs, {-1, 3, 0}, {2, 3});
  EXPECT_TRUE(graph.IsInputBlob(0));
  EXPECT_FALSE(graph.IsInputBlob(-1));
  EXPECT_FALSE(graph.IsInputBlob(3));
  EXPECT_TRUE(graph.IsOutputBlob(2));
  EXPECT_FALSE(graph.IsOutputBlob(3));
  EXPECT_EQ(graph.BlobCount(), 3);
  EXPECT_EQ(graph.LayerCount(), 0u);
}

// Graphs the optimiser accepts: the layers left, the bottoms they read.
TEST(OpenCLGraphTest, SplitsAreRemoved) {
  struct Case {
    const char* name;
    int blob_count;
    std::vector<LayerSpec> layers;
    std::vector<int> outputs;
    std::vector<std::string> kept;
    std::vector<std::vector<int>> bottoms;  // of the kept layers
  };
  // In the chain case, s1 maps blobs 1 and 2 to 0, and s2 maps 3 and 4 to 2. Bottoms {1, 3} of c1
  // therefore become {0, 0}, and blob 4 of c2 goes through 2 to 0. A Split whose top is a graph
  // output must stay, because that blob would otherwise lose its producer.
  const Case kCases[] = {
      {"fan-out to two convolutions",
       5,
       {{kSplit, "s", {0}, {1, 2}}, {kConv, "c1", {1}, {3}}, {kConv, "c2", {2}, {4}}},
       {3},
       {"c1", "c2"},
       {{0}, {0}}},
      {"two splits in a chain",
       6,
       {{kSplit, "s1", {0}, {1, 2}},
        {kSplit, "s2", {2}, {3, 4}},
        {kConv, "c1", {1, 3}, {5}},
        {kConv, "c2", {4}, {}}},
       {5},
       {"c1", "c2"},
       {{0, 0}, {0}}},
      {"split feeding an output stays",
       4,
       {{kSplit, "s", {0}, {1, 2}}, {kConv, "c", {1}, {3}}},
       {2, 3},
       {"s", "c"},
       {{0}, {1}}},
      {"split of two bottoms stays",
       4,
       {{kConv, "c0", {0}, {1}}, {kSplit, "s", {0, 1}, {2}}, {kConv, "c", {2}, {3}}},
       {3},
       {"c0", "s", "c"},
       {{0}, {0, 1}, {2}}},
      {"split without tops stays",
       2,
       {{kSplit, "s", {0}, {}}, {kConv, "c", {0}, {1}}},
       {1},
       {"s", "c"},
       {{0}, {0}}},
      {"no layers", 1, {}, {}, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HandGraph g(c.blob_count, c.layers);
    // Blob 0 is declared as an input, which is why layers may read it although no layer produces
    // it.
    OpenCLGraph graph(&g.layers, &g.blobs, {0}, c.outputs);
    OpenCLGraphOptimizer optimizer;
    ASSERT_TRUE(optimize_opencl_graph(optimizer, graph));
    EXPECT_EQ(g.Names(), c.kept);
    // The name check above does not stop the test on a mismatch, so both sizes bound the loop.
    for (size_t i = 0; i < g.layers.size() && i < c.bottoms.size(); ++i)
      EXPECT_EQ(g.layers[i]->bottoms, c.bottoms[i]) << i;
    // The links describe the rewritten graph.
    for (size_t i = 0; i < g.layers.size(); ++i)
      for (int t : g.layers[i]->tops)
        EXPECT_EQ(g.blobs[static_cast<size_t>(t)].producer, static_cast<int>(i));
  }
}

// The pass walks the map with find_blob_replacement: once per Split it
// removes, then once per bottom of every layer as it rewrites them. Two
// Splits in a chain (four layers, five bottoms) take 2 + 5 walks in the
// round that removes them; the round after finds no Split and walks none.
TEST(OpenCLGraphTest, SplitBottomsAreResolvedByFindBlobReplacement) {
  HandGraph g(6, {{kSplit, "s1", {0}, {1, 2}},
                  {kSplit, "s2", {2}, {3, 4}},
                  {kConv, "c1", {1, 3}, {5}},
                  {kConv, "c2", {4}, {}}});
  OpenCLGraph graph(&g.layers, &g.blobs, {0}, {5});
  ConsumerLists consumers;
  // The pass works from consumer lists, which have to match the graph as it stands. They are
  // rebuilt again after the first run, since removing layers shifts the layer positions.
  rebuild_blob_links(graph, &consumers);
  EliminateSplit pass;
  // The counter keeps running across calls, so only the difference from this starting value is
  // meaningful.
  const int64_t before = find_blob_replacement_calls();
  ASSERT_TRUE(pass.Run(graph, consumers));
  EXPECT_EQ(find_blob_replacement_calls() - before, 2 + 5);
  EXPECT_EQ(g.Names(), (std::vector<std::string>{"c1", "c2"}));
  rebuild_blob_links(graph, &consumers);
  // False means that the pass changed nothing, not that it failed.
  EXPECT_FALSE(pass.Run(graph, consumers));
  EXPECT_EQ(find_blob_replacement_calls() - before, 2 + 5);
}

TEST(OpenCLGraphTest, BrokenGraphsAreRefused) {
  struct Case {
    const char* name;
    std::vector<LayerSpec> layers;
    std::vector<int> outputs;
    const char* message;
  };
  const Case kCases[] = {
      {"consumer before producer",
       {{kConv, "late", {2}, {3}}, {kConv, "early", {0}, {2}}},
       {3},
       "type=Conv name=late: bottom blob name=b2 has no producer"},
      {"two producers",
       {{kConv, "a", {0}, {1}}, {kConv, "b", {0}, {1}}},
       {1},
       "type=Conv name=b: top blob name=b1 has multiple producers"},
      {"output never written",
       {{kConv, "a", {0}, {1}}},
       {3},
       "output blob name=b3 has no producer"},
      {"bottom out of range", {{kConv, "a", {7}, {1}}}, {1}, "bottom blob index 7 out of range"},
      {"top out of range", {{kConv, "a", {0}, {-1}}}, {}, "top blob index -1 out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Blobs 0 to 3 exist, so blob 3 in the unwritten output case is a valid index without a
    // producer, while 7 and -1 are outside the range.
    HandGraph g(4, c.layers);
    OpenCLGraph graph(&g.layers, &g.blobs, {0}, c.outputs);
    OpenCLGraphOptimizer optimizer;
    LogCapture log;
    EXPECT_FALSE(optimize_opencl_graph(optimizer, graph));
    EXPECT_TRUE(log.Has(c.message));
    // The refusal comes from the check made ahead of the passes, so a broken graph is never
    // rewritten.
    EXPECT_TRUE(log.Has("opencl graph optimize verify failed before optimizer"));
  }
}

TEST(OpenCLGraphTest, ReplacementWalk) {
  struct Case {
    std::vector<int> map;
    int index;
    int result;
    const char* message;
  };
  // Each entry gives the blob that replaces its index, and -1 ends the walk. From 2 the first map
  // leads to 1 and then 0, which is the result. In {1, 0} the walk bounces between both blobs
  // until the limit of 3 steps stops it.
  const Case kCases[] = {
      {{-1, 0, 1}, 2, 0, ""},
      {{-1, -1}, 1, 1, ""},
      {{-1, 5},
       1,
       -1,
       "replacement target out of range, blob_index=1, current_blob=1, next_blob=5"},
      {{1, 0}, 0, -1, "search steps exceeded limit. blob_index=0, max_steps=3, map_size=2"},
      {{-1}, 1, -1, "blob_index out of range, blob_index=1, map_size=1"},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    EXPECT_EQ(find_blob_replacement(c.map, c.index), c.result);
    if (c.result < 0) {
      EXPECT_TRUE(log.Has(c.message)) << c.message;
    }
  }
  // A cycle leaves the bottom as it was.
  HandGraph g(2, {{kConv, "a", {0, 1}, {}}});
  OpenCLGraph graph(&g.layers, &g.blobs, {}, {});
  EXPECT_EQ(replace_bottom_blobs(graph, {1, 0}), 0);
  // The return value counts changed bottoms. Blob 0 resolves to itself and is not counted; blob 1
  // becomes 0, which gives 1.
  EXPECT_EQ(replace_bottom_blobs(graph, {-1, 0}), 1);
  EXPECT_EQ(g.layers[0]->bottoms, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
