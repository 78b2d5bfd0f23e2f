// The layer adapter and accelerator executor, driven with a scripted
// accelerator: when Init runs, when blobs are rebuilt, when the executor is
// replaced, and what each failure leaves behind.
#include "nn_runtime/opencl/opencl_layer_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;

// Each hook reports success and the queue is null, which is enough because the scripted
// accelerator never touches its context.
class TestContext : public dvx::Context {
 public:
  dvx::Status Init() override { return dvx::Status(); }
  dvx::Status GetCommandQueue(void** queue) override {
    *queue = nullptr;
    return dvx::Status();
  }
  dvx::Status ExtraHook2() override { return dvx::Status(); }
  dvx::Status FinishQueue() override { return dvx::Status(); }
};

// Counts its calls; fails the ones it is told to.
struct AccScript {
  int inits = 0;
  int reshapes = 0;
  int forwards = 0;
  bool fail_init = false;
  bool fail_reshape = false;
  // The pointer passed to the latest Init, kept only to compare it with the resource the core
  // holds.
  dvx::LayerResource* init_resource = nullptr;
};

// The script belongs to the TestLayer and is only pointed to here. When the executor is replaced,
// the new accelerator writes to the same script, so the counts add up over all of them.
class ScriptedAcc : public dvx::LayerAcc {
 public:
  explicit ScriptedAcc(AccScript* script) : script_(script) {}
  dvx::Status Init(dvx::Context*,
                   dvx::LayerParam*,
                   dvx::LayerResource* resource,
                   const std::vector<dvx::Blob*>&,
                   const std::vector<dvx::Blob*>&) override {
    // Counted before the result is chosen, so a failed Init counts as well.
    ++script_->inits;
    script_->init_resource = resource;
    return script_->fail_init ? dvx::Status(0xA006, "scripted init failure") : dvx::Status();
  }
  dvx::Status Reshape(const std::vector<dvx::Blob*>&, const std::vector<dvx::Blob*>&) override {
    ++script_->reshapes;
    return script_->fail_reshape ? dvx::Status(0x1000, "scripted reshape failure") : dvx::Status();
  }
  dvx::Status Forward(const std::vector<dvx::Blob*>&, const std::vector<dvx::Blob*>&) override {
    ++script_->forwards;
    return dvx::Status();
  }
  // The one format offered, 8, is the data format that the blob descriptors are expected to carry.
  std::vector<int> SupportedDataFormats(int, int, int) override { return {8}; }

 private:
  AccScript* script_;
};

class TestLayer : public Layer, public OpenCLLayerAdapter {
 public:
  TestLayer() {
    type = "Sigmoid";
    name = "s1";
  }
  const Layer* layer() const override { return this; }
  std::shared_ptr<dvx::LayerAcc> create_acc() override {
    ++accs_made;
    return no_acc ? nullptr : std::make_shared<ScriptedAcc>(&script);
  }
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override {
    param_inputs = input_shapes;
    return no_param ? nullptr : &param;
  }
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override {
    ++resources_made;
    return std::make_unique<dvx::LayerResource>();
  }
  int shape_infer(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam*) override {
    if (fail_rule)
      return 7;
    *output_dims = rule_output.empty() ? DimsList{input_dims[0]} : rule_output;
    return 0;
  }

  AccScript script;
  dvx::LayerParam param;
  bool no_acc = false;
  bool no_param = false;
  bool fail_rule = false;
  DimsList rule_output;
  // What the last build_layer_param was given.
  std::vector<Mat> param_inputs;
  int accs_made = 0;
  int resources_made = 0;
  // Declared last, so it is destroyed first: the executor it owns goes away while the script and
  // the record that were lent to it still exist.
  OpenCLLayerAdapterCore core{this};
};

// An image mat of the given shape over a fresh memory block (no device
// object: the slot holds a null cl_mem, whose address is the blob's base).
dvx::OpenCLMat ImageMat(int dims, int w, int h, int c) {
  dvx::OpenCLBlobMemoryInfo info;
  info.blob_type = 0;
  auto memory = std::make_shared<dvx::OpenCLBlobMemory>(info);
  // The slot is allocated anew for each mat. Its address, not the null cl_mem inside it, is what
  // the tests compare as the handle.
  memory->SetHandle(new cl_mem(nullptr));
  Mat shape;
  shape.dims = dims;
  shape.w = w;
  shape.h = h;
  shape.c = c;
  shape.d = 1;
  dvx::OpenCLMat mat;
  mat.bind_memory(memory, shape);
  return mat;
}

class OpenCLLayerAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Precision 1 gives data type 0 in the descriptors; the precision test covers the values that
    // give 1.
    context_.SetPrecision(1);
    layer_.core.context = &context_;
  }
  TestContext context_;
  TestLayer layer_;
  // Width 7, height 13 and 5 channels are all different, so a swapped axis in the descriptor would
  // be noticed.
  std::vector<dvx::OpenCLMat> bottoms_{ImageMat(3, 7, 13, 5)};
  std::vector<dvx::OpenCLMat> tops_{ImageMat(3, 7, 13, 5)};
};

TEST_F(OpenCLLayerAdapterTest, FirstReshapeInitsAndDescribesTheBlobs) {
  tops_[0] = ImageMat(2, 9, 4, 1);
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  // The record is built from the bottoms' shapes.
  ASSERT_EQ(layer_.param_inputs.size(), 1u);
  EXPECT_EQ(layer_.param_inputs[0].c, 5);
  EXPECT_EQ(layer_.script.inits, 1);
  EXPECT_EQ(layer_.script.reshapes, 1);
  const OpenCLAccExecutor* executor = layer_.core.executor.get();
  ASSERT_EQ(executor->input_blobs().size(), 1u);
  const dvx::BlobDescriptor& in = executor->input_blobs()[0]->GetDescriptor();
  EXPECT_EQ(in.name, "type=Sigmoid name=s1::in[0]");
  EXPECT_EQ(executor->output_blobs()[0]->GetDescriptor().name, "type=Sigmoid name=s1::out[0]");
  EXPECT_EQ(in.device_type, dvx::kDeviceOpenCL);
  EXPECT_EQ(in.data_type, 0);
  EXPECT_EQ(in.data_format, 8);
  EXPECT_EQ(in.dims, (dvx::DimsVector{1, 5, 13, 7}));
  EXPECT_EQ(executor->input_blobs()[0]->GetMemoryRef().base,
            bottoms_[0].memory()->GetImageHandle());
  EXPECT_EQ(layer_.resources_made, 1);
  EXPECT_EQ(layer_.script.init_resource, layer_.core.resource.get());

  ASSERT_EQ(layer_.core.forward_opencl(bottoms_, tops_), 0);
  EXPECT_EQ(layer_.script.forwards, 1);
  EXPECT_EQ(layer_.script.reshapes, 1);
}

TEST_F(OpenCLLayerAdapterTest, NewHandleRebuildsBlobsWithoutInit) {
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  const OpenCLAccExecutor* executor = layer_.core.executor.get();
  // A mark on the input blob (a rebuilt blob may reuse its address).
  executor->input_blobs()[0]->SetFlag(7);
  // Same shape, new memory. The new mat is complete before the assignment replaces the old one, so
  // the two slots are distinct allocations.
  tops_[0] = ImageMat(3, 7, 13, 5);
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  EXPECT_EQ(layer_.core.executor.get(), executor);
  EXPECT_EQ(layer_.script.inits, 1);
  // A new handle needs the accelerator's Reshape again, but not its Init.
  EXPECT_EQ(layer_.script.reshapes, 2);
  EXPECT_EQ(executor->output_blobs()[0]->GetMemoryRef().base, tops_[0].memory()->GetImageHandle());
  // Both sides are rebuilt when either needs it.
  EXPECT_EQ(executor->input_blobs()[0]->flag(), 0);
}

TEST_F(OpenCLLayerAdapterTest, NewInputShapeReplacesTheExecutorAndKeepsTheResource) {
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  const dvx::LayerResource* resource = layer_.core.resource.get();
  // A changed input shape takes the longer path: a new accelerator and a second Init, while the
  // resource made for the first one is handed on.
  bottoms_ = {ImageMat(2, 29, 7, 1)};
  tops_ = {ImageMat(2, 29, 7, 1)};
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  EXPECT_EQ(layer_.accs_made, 2);
  EXPECT_EQ(layer_.script.inits, 2);
  EXPECT_EQ(layer_.resources_made, 1);
  EXPECT_EQ(layer_.core.resource.get(), resource);
  // A two-dimensional mat has one channel, so width 29 and height 7 become {1, 1, 7, 29}.
  EXPECT_EQ(layer_.core.executor->input_blobs()[0]->GetDescriptor().dims,
            (dvx::DimsVector{1, 1, 7, 29}));
}

TEST_F(OpenCLLayerAdapterTest, NoBottomsKeepTheExecutor) {
  // An empty shape list equals the empty cache: the executor stays.
  ASSERT_EQ(layer_.core.reshape_opencl({}, tops_), 0);
  ASSERT_EQ(layer_.core.reshape_opencl({}, tops_), 0);
  EXPECT_EQ(layer_.accs_made, 1);
  EXPECT_EQ(layer_.script.inits, 1);
  EXPECT_EQ(layer_.script.reshapes, 2);
  EXPECT_TRUE(layer_.core.executor->input_blobs().empty());
}

TEST_F(OpenCLLayerAdapterTest, PrecisionGivesTheDataType) {
  const int kPrecisions[] = {0, 2, -1};
  for (int precision : kPrecisions) {
    context_.SetPrecision(precision);
    ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
    EXPECT_EQ(layer_.core.executor->input_blobs()[0]->GetDescriptor().data_type, 1) << precision;
  }
  // The shapes stay the same in all three rounds, so the executor from the first round is kept and
  // Init is not repeated.
  EXPECT_EQ(layer_.script.inits, 1);
}

TEST_F(OpenCLLayerAdapterTest, FourDimMatsAreRefused) {
  LogCapture log;
  dvx::OpenCLMat four = ImageMat(3, 7, 13, 5);
  // Only the dimension count is overwritten after binding; the memory stays valid, so the refusal
  // can only come from the count.
  four.dims = 4;
  EXPECT_EQ(layer_.core.reshape_opencl({four}, tops_), -1);
  EXPECT_TRUE(
      log.Has("OpenCLAccExecutor[type=Sigmoid name=s1]: input blob dims out of supported "
              "range [1,3]"));
  EXPECT_EQ(layer_.core.reshape_opencl(bottoms_, {four}), -1);
  EXPECT_TRUE(log.Has("output blob dims out of supported range [1,3]"));
  // The dimension checks come before any blob is stored and before Init, so a refused call leaves
  // nothing half built.
  EXPECT_TRUE(layer_.core.executor->input_blobs().empty());
  EXPECT_EQ(layer_.script.inits, 0);
}

TEST_F(OpenCLLayerAdapterTest, ForwardBeforeReshapeReshapesFirst) {
  LogCapture log;
  // The forward call does the reshape itself after logging, so one call accounts for one Reshape
  // and one Forward.
  ASSERT_EQ(layer_.core.forward_opencl(bottoms_, tops_), 0);
  EXPECT_TRUE(log.Has("forward_opencl called before reshape_opencl on layer type=Sigmoid name=s1"));
  EXPECT_EQ(layer_.script.reshapes, 1);
  EXPECT_EQ(layer_.script.forwards, 1);

  // A fresh layer is needed because the fixture's layer has already been reshaped. When the
  // implied reshape fails, the forward call returns -1 and never reaches the accelerator's
  // Forward.
  TestLayer failing;
  failing.core.context = &context_;
  failing.script.fail_reshape = true;
  EXPECT_EQ(failing.core.forward_opencl(bottoms_, tops_), -1);
  EXPECT_EQ(failing.script.forwards, 0);
  EXPECT_TRUE(log.Has("OpenCLAccExecutor[type=Sigmoid name=s1]: Reshape failed: code: 0x1000"));
}

TEST_F(OpenCLLayerAdapterTest, FailedReshapeAfterSuccessKeepsTheReshapedFlag) {
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  layer_.script.fail_reshape = true;
  tops_[0] = ImageMat(3, 7, 13, 5);
  EXPECT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), -1);
  // The flag from the first success still holds, so this forward does not try a third Reshape.
  // That is why the count stays at 2 even though the script would still fail.
  ASSERT_EQ(layer_.core.forward_opencl(bottoms_, tops_), 0);
  EXPECT_EQ(layer_.script.reshapes, 2);
  EXPECT_EQ(layer_.script.forwards, 1);
}

TEST_F(OpenCLLayerAdapterTest, FailedInitEmptiesTheBlobsAndIsRetried) {
  LogCapture log;
  layer_.script.fail_init = true;
  EXPECT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), -1);
  EXPECT_TRUE(log.Has("OpenCLAccExecutor[type=Sigmoid name=s1]: Init failed: code: 0x"));
  EXPECT_TRUE(log.Has("msg: scripted init failure"));
  // Both blob lists are emptied on failure, so the next reshape cannot mistake them for blobs of
  // an initialised accelerator.
  EXPECT_TRUE(layer_.core.executor->input_blobs().empty());
  EXPECT_TRUE(layer_.core.executor->output_blobs().empty());
  EXPECT_TRUE(layer_.core.input_shapes.empty());
  layer_.script.fail_init = false;
  ASSERT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), 0);
  EXPECT_EQ(layer_.script.inits, 2);
  // No shapes were stored by the failed call, so the executor is made anew.
  EXPECT_EQ(layer_.accs_made, 2);
}

TEST_F(OpenCLLayerAdapterTest, MissingPiecesFail) {
  LogCapture log;
  layer_.no_acc = true;
  EXPECT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), -1);
  // Forward runs into the same missing accelerator through its implied reshape, which is the
  // second request counted below.
  EXPECT_EQ(layer_.core.forward_opencl(bottoms_, tops_), -1);
  EXPECT_EQ(layer_.accs_made, 2);  // asked again every time
  EXPECT_TRUE(log.Has("OpenCLLayerAdapterCore create acc failed for layer type=Sigmoid name=s1"));
  layer_.no_acc = false;
  layer_.no_param = true;
  EXPECT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), -1);
  // The record is asked for before the resource is made, so a null record means that no resource
  // is built.
  EXPECT_EQ(layer_.resources_made, 0);
  layer_.no_param = false;
  layer_.core.context = nullptr;
  EXPECT_EQ(layer_.core.reshape_opencl(bottoms_, tops_), -1);
  // None of the failures so far, whether accelerator, record or context, got as far as Init.
  EXPECT_EQ(layer_.script.inits, 0);
  // A null cl_mem slot is refused before Init.
  layer_.core.context = &context_;
  dvx::OpenCLMat unbound = ImageMat(3, 7, 13, 5);
  // No SetHandle call is made for this memory, unlike in ImageMat.
  unbound.bind_memory(std::make_shared<dvx::OpenCLBlobMemory>(dvx::OpenCLBlobMemoryInfo{}),
                      bottoms_[0].shape_mat());
  unbound.mat_type = 0;
  EXPECT_EQ(layer_.core.reshape_opencl({unbound}, tops_), -1);
  EXPECT_TRUE(log.Has("reshape_with_bound_blobs[type=Sigmoid name=s1]: input[0] cl_mem is null."));
}

TEST_F(OpenCLLayerAdapterTest, InferredShapes) {
  Mat bottom;
  bottom.create(5, 3, 4u);
  Mat earlier;
  earlier.create(2, 6, 4u);
  std::vector<Mat> tops = {earlier};
  layer_.fail_rule = true;
  EXPECT_EQ(layer_.core.infer_output_shape_opencl({bottom}, &tops), 7);
  ASSERT_EQ(layer_.param_inputs.size(), 1u);
  EXPECT_EQ(layer_.param_inputs[0].w, 5);
  EXPECT_EQ(tops[0].data, earlier.data);
  layer_.fail_rule = false;
  layer_.rule_output = {{1, 8, 1, 1}, {1, 1, 1, 5}};
  ASSERT_EQ(layer_.core.infer_output_shape_opencl({bottom}, &tops), 0);
  ASSERT_EQ(tops.size(), 2u);
  EXPECT_EQ(tops[0].dims, 3);
  EXPECT_EQ(tops[0].c, 8);
  EXPECT_EQ(tops[0].w, 1);
  EXPECT_EQ(tops[1].dims, 1);
  EXPECT_EQ(tops[1].w, 5);

  LogCapture log;
  layer_.no_param = true;
  EXPECT_EQ(layer_.core.infer_output_shape_opencl({bottom}, &tops), -1);
  EXPECT_TRUE(
      log.Has("OpenCLLayerAdapterCore[type=Sigmoid name=s1] build_layer_param failed in "
              "infer_output_shape_opencl"));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
