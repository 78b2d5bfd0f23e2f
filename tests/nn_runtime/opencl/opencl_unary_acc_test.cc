// The unary accelerators on the machine's OpenCL device, driven through the
// layer adapter over images from the blob manager: Relu and Sigmoid on 1-D,
// 2-D and 3-D blobs against the host's arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_unary_layer_acc.h"
#include "nn_runtime/opencl/opencl_blob_manager.h"
#include "nn_runtime/opencl/opencl_layer_adapter.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/nn_runtime/opencl/device_run_util.h"
#include "tests/nn_runtime/opencl/host_mat_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::HostMat;

using gpu_runtime_test::LogCapture;

// Runs each unary accelerator through a minimal layer and compares the device's output with values
// computed on the host. The layer is its own adapter: it supplies the accelerator and the
// parameter record, and its core is what the device run drives. The fixture first brings up a
// full-precision context, which every test here shares as its starting point. Two further tests
// skip the layer and call a bare accelerator to check which blobs it refuses.
class UnaryLayer : public Layer, public OpenCLLayerAdapter {
 public:
  explicit UnaryLayer(bool sigmoid) : sigmoid_(sigmoid) {
    type = sigmoid ? "Sigmoid" : "ReLU";
    name = "u";
    param_.name = "u";
  }
  const Layer* layer() const override { return this; }
  std::shared_ptr<dvx::LayerAcc> create_acc() override {
    return sigmoid_ ? dvx::CreateOpenCLSigmoidLayerAcc() : dvx::CreateOpenCLReluLayerAcc();
  }
  // The record stays owned by the layer, so the returned pointer is valid only while the layer
  // lives.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>&) override { return &param_; }

  // Declared ahead of sigmoid_ and param_, so it is constructed before them; a call back into the
  // layer at that moment would find both uninitialised.
  OpenCLLayerAdapterCore core{this};

 private:
  bool sigmoid_;
  dvx::LayerParam param_;
};

class UnaryAccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Precision has to be requested before Init. Half floats just below 1 are about 5e-4 apart,
    // far coarser than the 1e-5 tolerance used below.
    context_.SetPrecision(1);
    ASSERT_TRUE(context_.Init().IsOk());
    ASSERT_EQ(dvx::OpenCLRuntime::GetInstance()->GetPrecision(), 1);
  }
  dvx::OpenCLContext context_;
};

TEST_F(UnaryAccTest, ReluAndSigmoidMatchTheHost) {
  // Fields are dims, w, h, c. With four channels to a texel, 3 channels leave one partly filled, 4
  // fill it exactly, and 5 and 13 spill a single channel into another.
  const test::MatShape kShapes[] = {{1, 29, 1, 1}, {2, 7, 13, 1},  {3, 7, 13, 3}, {3, 29, 7, 4},
                                    {3, 7, 13, 5}, {3, 29, 7, 13}, {3, 1, 1, 5}};
  for (bool sigmoid : {false, true}) {
    for (const test::MatShape& s : kShapes) {
      SCOPED_TRACE(std::string(sigmoid ? "Sigmoid " : "Relu ") + test::Describe(s));
      const Mat input = HostMat(s.dims, s.w, s.h, s.c);
      UnaryLayer layer(sigmoid);
      Mat output;
      // A fatal failure inside the helper returns only from the helper; this wrapper ends the test
      // before an unfilled output is read.
      ASSERT_NO_FATAL_FAILURE(test::RunCoreOnDevice(layer.core, &context_, input, &output));
      for (int q = 0; q < input.c; ++q) {
        // Channels start cstep elements apart, which may exceed w * h, so input and output each
        // advance by their own step.
        const float* in = static_cast<const float*>(input.data) + q * input.cstep;
        const float* out = static_cast<const float*>(output.data) + q * output.cstep;
        for (int i = 0; i < input.w * input.h; ++i) {
          const float expected = sigmoid ? 1.f / (1.f + std::exp(-in[i])) : std::fmax(in[i], 0.f);
          ASSERT_NEAR(out[i], expected, 1e-5f) << "channel " << q << " element " << i;
        }
      }
    }
  }
}

TEST_F(UnaryAccTest, RefusesBlobsOfOneDim) {
  // A bare accelerator sees the dims it is given; one dim has no image
  // layout of its own.
  LogCapture log;
  dvx::LayerParam param;
  param.name = "relu";
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.dims = {5};
  desc.name = "x";
  dvx::Blob in(desc);
  dvx::Blob out(desc);
  std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLReluLayerAcc();
  const dvx::Status status = acc->Init(&context_, &param, nullptr, {&in}, {&out});
  EXPECT_EQ(status.code(), dvx::kErrDeviceAcc);
  EXPECT_TRUE(log.Has("E/dvx: "));
}

TEST_F(UnaryAccTest, ReshapeWithoutAnInputOrOutputIsRefused) {
  dvx::LayerParam param;
  param.name = "relu";
  dvx::BlobDescriptor desc;
  desc.device_type = dvx::kDeviceOpenCL;
  desc.dims = {1, 4, 2, 2};
  desc.name = "x";
  dvx::Blob in(desc);
  dvx::Blob out(desc);
  std::shared_ptr<dvx::LayerAcc> acc = dvx::CreateOpenCLReluLayerAcc();
  // Init must succeed with both blobs present, so that the errors below can come only from the
  // empty lists, tried one side at a time.
  ASSERT_TRUE(acc->Init(&context_, &param, nullptr, {&in}, {&out}).IsOk());
  EXPECT_EQ(acc->Reshape({}, {&out}).code(), dvx::kErrParam);
  EXPECT_EQ(acc->Reshape({&in}, {}).code(), dvx::kErrParam);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
