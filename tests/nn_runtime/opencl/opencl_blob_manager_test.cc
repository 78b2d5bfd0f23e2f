// The blob manager: its memory plan against a Python rendering of the
// lifetime rule, the pool's reuse choices, the refusals with their
// messages, and the images made and bound on the OpenCL device.
#include "nn_runtime/opencl/opencl_blob_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_runtime.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;

// The field order is also the order in which Json writes the extents for the Python oracle.
struct Shape {
  int dims, w, h, d, c;
};

// Sets the header fields only and allocates nothing, as planning works from the extents.
Mat ShapeMat(const Shape& s) {
  Mat m;
  m.dims = s.dims;
  m.w = s.w;
  m.h = s.h;
  m.d = s.d;
  m.c = s.c;
  return m;
}

struct LayerSpec {
  std::vector<int> bottoms;
  std::vector<int> tops;
};

// Inputs, outputs, excluded blobs and the layers' bottoms and tops are all indexes into shapes.
// Layers are listed in execution order, which the blobs' lifetimes depend on.
struct Graph {
  std::vector<Shape> shapes;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<int> excluded;
  std::vector<LayerSpec> layers;
};

// The net's layers of a graph; deleted with it.
class Layers {
 public:
  // The planner takes plain pointers, so this object owns the layers and has to stay in scope
  // while a plan is being made from them.
  explicit Layers(const std::vector<LayerSpec>& specs) {
    for (const LayerSpec& spec : specs) {
      Layer* layer = new Layer();
      layer->type = "Conv";
      layer->name = "l" + std::to_string(layers.size());
      layer->bottoms = spec.bottoms;
      layer->tops = spec.tops;
      layers.push_back(layer);
    }
  }
  ~Layers() {
    for (Layer* layer : layers)
      delete layer;
  }
  std::vector<Layer*> layers;
};

std::string List(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i)
    text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

// Each shape becomes [dims,w,h,d,c] and each layer a [bottoms,tops] pair; the text is both the
// oracle's input and the trace of a failing case.
std::string Json(const Graph& g) {
  std::string text = "{\"shapes\": [";
  for (size_t i = 0; i < g.shapes.size(); ++i) {
    const Shape& s = g.shapes[i];
    text += (i ? "," : "") + List({s.dims, s.w, s.h, s.d, s.c});
  }
  text += "], \"inputs\": " + List(g.inputs) + ", \"outputs\": " + List(g.outputs) +
          ", \"excluded\": " + List(g.excluded) + ", \"layers\": [";
  for (size_t i = 0; i < g.layers.size(); ++i)
    text += (i ? "," : "") + std::string("[") + List(g.layers[i].bottoms) + "," +
            List(g.layers[i].tops) + "]";
  return text + "]}";
}

// Resize comes first because a shape set for an index beyond the current size is ignored.
void Prepare(OpenCLBlobManager* manager, const Graph& g) {
  manager->Resize(g.shapes.size());
  for (size_t i = 0; i < g.shapes.size(); ++i)
    manager->SetBlobShape(static_cast<int>(i), ShapeMat(g.shapes[i]));
}

// The plan in the oracle's words.
std::string PlanText(const OpenCLBlobManager& manager, size_t blob_count) {
  // The pool's list keeps its blocks in creation order, so a block's position serves as its
  // number, and two blobs printed with the same number share one image.
  const std::vector<BlobMemoryPtr>& blocks = manager.pool()->blocks();
  std::ostringstream text;
  for (size_t i = 0; i < blob_count; ++i) {
    const BlobMemoryPtr memory = manager.GetBlobMemory(static_cast<int>(i));
    if (!memory)
      continue;
    const size_t block = std::find(blocks.begin(), blocks.end(), memory) - blocks.begin();
    text << "blob " << i << " " << block << "\n";
  }
  // The extents are read after planning has finished, so a block that was widened for a later blob
  // prints its final size.
  for (size_t k = 0; k < blocks.size(); ++k)
    text << "image " << k << " " << blocks[k]->info().image_width << " "
         << blocks[k]->info().image_height << "\n";
  return text.str();
}

// Four channels fill one RGBA texel, so this blob takes an 8x8 image of 8 * 8 * 16 = 1024 bytes.
const Shape kFloat8x8 = {3, 8, 8, 1, 4};

const Graph kChain = {
    // input -> L1 -> L2 -> L3 (output), equal shapes.
    {kFloat8x8, kFloat8x8, kFloat8x8, kFloat8x8}, {0}, {3}, {},
    {{{0}, {1}}, {{1}, {2}}, {{2}, {3}}},
};

TEST(OpenCLBlobManagerTest, PlansMatchThePythonRendering) {
  const Graph kGraphs[] = {
      kChain,
      // Fan-out with a blob read twice by one layer, a top nobody reads, and
      // freed images that grow (8x8 to 10x8) or are passed over (16x4).
      {{{3, 8, 8, 1, 4},
        {3, 8, 8, 1, 4},
        {3, 8, 8, 1, 4},
        {3, 10, 8, 1, 4},
        {3, 16, 4, 1, 4},
        {2, 16, 4, 1, 1},
        {3, 8, 8, 1, 8},
        {1, 5, 1, 1, 1}},
       {0},
       {6},
       {},
       {{{0}, {1, 2}}, {{1, 1}, {3}}, {{2}, {7}}, {{3}, {4}}, {{4}, {5}}, {{5, 3}, {6}}}},
      // Two inputs, a MemoryData top kept out of reuse, mixed dims.
      {{{1, 5, 1, 1, 1},
        {3, 7, 3, 1, 9},
        {4, 2, 3, 4, 4},
        {3, 7, 3, 1, 9},
        {3, 7, 3, 1, 9},
        {3, 7, 3, 1, 9},
        {1, 40, 1, 1, 1}},
       {0, 1},
       {5, 6},
       {2},
       {{{}, {2}}, {{1, 2}, {3}}, {{3}, {4}}, {{4, 0}, {5}}, {{1}, {6}}}},
  };
  for (const Graph& g : kGraphs) {
    const std::string json = Json(g);
    SCOPED_TRACE(json);
    OpenCLBlobManager manager;
    Prepare(&manager, g);
    Layers layers(g.layers);
    ASSERT_TRUE(manager.PlanBlobMemory(layers.layers, g.inputs, g.outputs, g.excluded));
    // The oracle's path is a string literal supplied by the build and joined to the Python source
    // around it. The script is run on the graph's JSON and prints the plan in PlanText's format.
    const std::string expected =
        test_support::RunPython("exec(open('" MIRAVA_BLOB_PLAN_ORACLE "').read())", json);
    // Every graph here has blobs with memory, so empty output means that the script did not run
    // properly, not that the plan is empty.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(PlanText(manager, g.shapes.size()), expected);
  }
}

TEST(OpenCLBlobManagerTest, ChainReusesTheFirstFreedImage) {
  OpenCLBlobManager manager;
  Prepare(&manager, kChain);
  Layers layers(kChain.layers);
  ASSERT_TRUE(manager.PlanBlobMemory(layers.layers, {0}, {3}, {}));
  // Four blobs need three images. The input keeps its own, and blob 2 cannot take blob 1's because
  // L2 reads one while it writes the other. Once L2 is done blob 1's image is free, and blob 3
  // gets it.
  EXPECT_EQ(manager.pool()->blocks().size(), 3u);
  EXPECT_EQ(manager.GetBlobMemory(3), manager.GetBlobMemory(1));
  EXPECT_NE(manager.GetBlobMemory(2), manager.GetBlobMemory(1));
}

TEST(OpenCLBlobManagerTest, PoolChoosesLeastWasteThenCheapGrowth) {
  auto info = [](int width, int height, int type = 0) {
    BlobMemoryInfo i;
    i.blob_type = type;
    i.image_width = width;
    i.image_height = height;
    i.elem_size = GetElemSizeOfBlobType(type);
    return i;
  };
  OpenCLBlobMemoryPool pool;
  // All three are borrowed before any is returned, so they are three separate blocks.
  BlobMemoryPtr big = pool.BorrowBlobMemory(info(12, 8));
  BlobMemoryPtr fit_a = pool.BorrowBlobMemory(info(9, 8));
  BlobMemoryPtr fit_b = pool.BorrowBlobMemory(info(9, 8));
  pool.RefundBlobMemory(big);
  pool.RefundBlobMemory(fit_a);
  pool.RefundBlobMemory(fit_b);
  pool.RefundBlobMemory(fit_b);  // once only
  EXPECT_EQ(pool.free_count(), 3u);
  // At 16 bytes a texel, 8x8 in a 9x8 image wastes 128 bytes and in the 12x8 one 512. Being
  // returned first does not help the larger one.
  EXPECT_EQ(pool.BorrowBlobMemory(info(8, 8)), fit_a);  // least waste, earliest on a tie
  // A half request never takes a float image.
  BlobMemoryPtr half = pool.BorrowBlobMemory(info(8, 8, 1));
  // The 12x8 image and one 9x8 are still free at this point, yet the request adds a fourth block.
  EXPECT_EQ(half, pool.blocks().back());
  EXPECT_EQ(pool.blocks().size(), 4u);
  // Starts over with no free images, so that the growth rule below has a single candidate to
  // judge.
  pool.Clear();

  BlobMemoryPtr small = pool.BorrowBlobMemory(info(8, 8));
  pool.RefundBlobMemory(small);
  // 16x4 needs 1024 bytes and would grow the 8x8 image by as much: new image.
  BlobMemoryPtr other = pool.BorrowBlobMemory(info(16, 4));
  // A reused image must cover both extents, so 8x8 would become 16x8: 2048 bytes, 1024 more than
  // now. Growth has to stay below the size requested, and here the two are equal.
  EXPECT_NE(other, small);
  // 10x8 needs 1280 bytes and grows it by 256: reused and widened.
  EXPECT_EQ(pool.BorrowBlobMemory(info(10, 8)), small);
  // Growth changes the block itself, so the earlier holder of the pointer sees the new width too.
  EXPECT_EQ(small->info().image_width, 10);
  EXPECT_EQ(pool.BorrowBlobMemory(info(4, 4, 3)), nullptr);  // buffers are not pooled
}

TEST(OpenCLBlobManagerTest, ShapesBecomeImageExtents) {
  struct Case {
    Shape shape;
    int width, height;
  };
  // Channels are packed in fours side by side: 9 channels make 3 blocks, so the width is 7 * 3 =
  // 21. Depth slices are stacked downwards, 3 * 4 = 12 rows. Extents beyond a blob's rank are
  // ignored, which the 9s in the 1-D and 2-D cases check.
  const Case kCases[] = {
      {{1, 5, 9, 9, 9}, 5, 1},
      {{3, 7, 3, 1, 9}, 21, 3},
      {{4, 2, 3, 4, 4}, 2, 12},
      {{2, 6, 2, 9, 9}, 6, 2},
  };
  OpenCLBlobManager manager;
  manager.Resize(1);
  for (const Case& c : kCases) {
    manager.SetBlobShape(0, ShapeMat(c.shape));
    BlobMemoryInfo info;
    ASSERT_TRUE(manager.CalcMemoryInfo(0, &info));
    EXPECT_EQ(info.image_width, c.width);
    EXPECT_EQ(info.image_height, c.height);
    EXPECT_EQ(info.elem_size, 4u);
  }
}

TEST(OpenCLBlobManagerTest, Refusals) {
  struct Case {
    const char* name;
    int blob_type;
    // The largest image width and height; left empty, no limit is known and the message prints
    // 0x0.
    std::vector<size_t> limits;
    Shape shape;
    std::vector<LayerSpec> layers;
    const char* message;
  };
  const Case kCases[] = {
      {"producer after consumer",
       0,
       {},
       {3, 4, 4, 1, 4},
       {{{2}, {1}}, {{0}, {2}}},
       "bottom blob 2 has no memory at layer_idx=0"},
      {"image too wide",
       0,
       {20, 100},
       {3, 7, 3, 1, 9},
       {{{0}, {1}}},
       "image2d 21x3 exceeds limit 20x100"},
      // 32768 channel blocks of 65536 columns: 2^31, past an int even when
      // no limit is known.
      {"extent past an int",
       0,
       {},
       {3, 65536, 1, 1, 131072},
       {{{0}, {1}}},
       "image2d 2147483648x1 exceeds limit 0x0"},
      {"buffer default type",
       3,
       {},
       {3, 4, 4, 1, 4},
       {{{0}, {1}}},
       "unsupported default_blob_type_=3 for blob_idx=0"},
      {"unknown type",
       7,
       {},
       {3, 4, 4, 1, 4},
       {{{0}, {1}}},
       "invalid elem_size for blob_type=7 blob_idx=0"},
      {"empty extent",
       0,
       {},
       {3, 4, 0, 1, 4},
       {{{0}, {1}}},
       "invalid shape w=4 h=0 c=4 for blob_idx=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    OpenCLBlobManager manager;
    manager.SetDefaultBlobType(c.blob_type);
    manager.SetImage2DMaxSize(c.limits);
    manager.Resize(3);
    // All blobs get the same shape, so the cases with a bad type or extent fail on the first one
    // planned, the input blob 0, as their messages say. The third blob is there for the misordered
    // layers.
    for (int i = 0; i < 3; ++i)
      manager.SetBlobShape(i, ShapeMat(c.shape));
    Layers layers(c.layers);
    EXPECT_FALSE(manager.PlanBlobMemory(layers.layers, {0}, {}, {}));
    EXPECT_TRUE(log.Has(c.message)) << c.message;
  }
  LogCapture log;
  OpenCLBlobManager manager;
  manager.Resize(2);
  // An index out of range reads as an empty shape, and writing to one changes nothing: with two
  // blobs, setting index 2 neither grows the list nor spills into blob 1.
  EXPECT_EQ(manager.GetBlobShape(-1).dims, 0);
  manager.SetBlobShape(2, ShapeMat({1, 5, 1, 1, 1}));
  EXPECT_EQ(manager.GetBlobShape(1).dims, 0);
  std::vector<Layer*> with_null = {nullptr};
  EXPECT_FALSE(manager.PlanBlobMemory(with_null, {}, {}, {}));
  EXPECT_TRUE(log.Has("blob manager plan memory failed, layers[0] is null"));
  // No plan has succeeded on this manager, so blob 0 has neither memory nor a shape to bind.
  EXPECT_FALSE(manager.BindAllBlobMatsToMemory({0}));
  EXPECT_TRUE(log.Has("input blob 0 memory null or shape not ready"));
}

TEST(OpenCLBlobManagerTest, DuplicateInputIsBorrowedTwice) {
  OpenCLBlobManager manager;
  manager.Resize(1);
  manager.SetBlobShape(0, ShapeMat({3, 4, 4, 1, 4}));
  // Each mention of blob 0 borrows a block, and the second assignment replaces the first. The blob
  // ends up on block 1, while block 0 stays in the pool's list.
  ASSERT_TRUE(manager.PlanBlobMemory({}, {0, 0}, {}, {}));
  EXPECT_EQ(manager.pool()->blocks().size(), 2u);
  EXPECT_EQ(manager.GetBlobMemory(0), manager.pool()->blocks()[1]);
}

TEST(OpenCLBlobManagerTest, PlatformVersionTexts) {
  struct Case {
    const char* text;
    int version;  // -1: not a version
  };
  // The major number sits above the low 16 bits and the minor one in them: 1.2 is 1 * 65536 + 2 =
  // 65538. The minor number must be followed by a space or the end of the text, so "3.0" passes
  // and "1.2x" does not.
  const Case kCases[] = {
      {"OpenCL 1.1 vendor", 65537},
      {"OpenCL 1.2 pocl 3.1", 65538},
      {"OpenCL 3.0", 196608},
      {"OpenCL 2.0 ", 131072},
      {"", -1},
      {"OpenCL", -1},
      {"OpenCL ", -1},
      {"OpenCL 1", -1},
      {"OpenCL 1.", -1},
      {"OpenCL x.y", -1},
      {"OpenCL 1.2x", -1},
      {"OpenGL 1.2", -1},
  };
  for (const Case& c : kCases) {
    int version = -1;
    const bool ok = ParseOpenCLPlatformVersion(c.text, &version);
    EXPECT_EQ(ok, c.version >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(version, c.version) << c.text;
    }
  }
}

// Images on the machine's OpenCL device: every block gets one at its final
// size, the mats bind to them, and re-planning drops them.
TEST(OpenCLBlobManagerTest, ImagesAreCreatedAndBound) {
  // The context is initialised before the runtime is asked for its limits, and as it is declared
  // before the manager, it outlives the manager's images.
  dvx::OpenCLContext context;
  context.SetPrecision(1);
  ASSERT_TRUE(context.Init().IsOk());
  dvx::OpenCLRuntime* runtime = dvx::OpenCLRuntime::GetInstance();
  std::vector<size_t> limits;
  for (uint64_t limit : runtime->GetImage2dMaxSize())
    limits.push_back(static_cast<size_t>(limit));

  OpenCLBlobManager manager;
  manager.SetImage2DMaxSize(limits);
  Prepare(&manager, kChain);
  manager.SetBlobShape(3, ShapeMat({3, 10, 8, 1, 4}));  // widens the reused block
  Layers layers(kChain.layers);
  ASSERT_TRUE(manager.PlanBlobMemory(layers.layers, {0}, {3}, {}));
  // Images are made only after the whole plan is known. Blob 3 widens the block that blob 1 used
  // first, and an image made while planning would have been 8 columns wide.
  ASSERT_TRUE(manager.AssignAllBlobMemory());
  LogCapture log;
  ASSERT_TRUE(manager.BindAllBlobMatsToMemory({0}));
  EXPECT_TRUE(log.Has("bound=4 / blob_count=4"));
  const std::vector<dvx::OpenCLMat>& mats = manager.GetBlobMats();
  for (const dvx::OpenCLMat& mat : mats) {
    ASSERT_NE(mat.image_handle(), nullptr);
    EXPECT_EQ(mat.mat_type, 0);
  }
  // A mat keeps its own blob's extents, whatever the size of its image: blobs 1 and 3 share one
  // that is 10 wide, though blob 1 has only 8 columns.
  EXPECT_EQ(mats[3].w, 10);
  EXPECT_EQ(mats[1].image_handle(), mats[3].image_handle());
  size_t width = 0;
  size_t height = 0;
  // Asks OpenCL itself for the extents, since the block's info could be right while the image was
  // made at the old size.
  ASSERT_EQ(clGetImageInfo(*mats[1].image_handle(), CL_IMAGE_WIDTH, sizeof(width), &width, nullptr),
            CL_SUCCESS);
  ASSERT_EQ(
      clGetImageInfo(*mats[1].image_handle(), CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr),
      CL_SUCCESS);
  EXPECT_EQ(width, 10u);
  EXPECT_EQ(height, 8u);

  // Clearing takes the images away from the mats but keeps the blob shapes, so a new plan can be
  // made without setting them again.
  manager.ClearBlobMemory();
  EXPECT_EQ(manager.GetBlobMats()[1].image_handle(), nullptr);
  EXPECT_EQ(manager.GetBlobShape(3).w, 10);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
