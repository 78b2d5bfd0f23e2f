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
#include "tests/nn_runtime/opencl/host_mat_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::HostMat;

using gpu_runtime_test::LogCapture;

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
  dvx::LayerParam* build_layer_param(const std::vector<Mat>&) override { return &param_; }

  OpenCLLayerAdapterCore core{this};

 private:
  bool sigmoid_;
  dvx::LayerParam param_;
};

class UnaryAccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.SetPrecision(1);
    ASSERT_TRUE(context_.Init().IsOk());
    ASSERT_EQ(dvx::OpenCLRuntime::GetInstance()->GetPrecision(), 1);
  }
  dvx::OpenCLContext context_;
};

TEST_F(UnaryAccTest, ReluAndSigmoidMatchTheHost) {
  struct Shape {
    int dims, w, h, c;
  };
  const Shape kShapes[] = {{1, 29, 1, 1}, {2, 7, 13, 1},  {3, 7, 13, 3}, {3, 29, 7, 4},
                           {3, 7, 13, 5}, {3, 29, 7, 13}, {3, 1, 1, 5}};
  for (bool sigmoid : {false, true}) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(std::string(sigmoid ? "Sigmoid " : "Relu ") + std::to_string(s.dims) + "-D " +
                   std::to_string(s.w) + "x" + std::to_string(s.h) + "x" + std::to_string(s.c));
      const Mat input = HostMat(s.dims, s.w, s.h, s.c);
      OpenCLBlobManager manager;
      manager.Resize(2);
      manager.SetBlobShape(0, input);
      manager.SetBlobShape(1, input);
      Layer* chain[] = {new Layer()};
      chain[0]->bottoms = {0};
      chain[0]->tops = {1};
      std::vector<Layer*> layers(chain, chain + 1);
      ASSERT_TRUE(manager.PlanBlobMemory(layers, {0}, {1}, {}));
      delete chain[0];
      ASSERT_TRUE(manager.AssignAllBlobMemory());
      ASSERT_TRUE(manager.BindAllBlobMatsToMemory({0}));
      std::vector<dvx::OpenCLMat>& mats = manager.GetBlobMats();

      dvx::OpenCLMatConverter upload;
      ASSERT_TRUE(upload.Create(&mats[0]));
      ASSERT_TRUE(upload.FromCPUSync(input, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                     context_.CommandQueue()));
      UnaryLayer layer(sigmoid);
      layer.core.context = &context_;
      ASSERT_EQ(layer.core.reshape_opencl({mats[0]}, {mats[1]}), 0);
      ASSERT_EQ(layer.core.forward_opencl({mats[0]}, {mats[1]}), 0);

      Mat output;
      output.create_same_shape(input);
      dvx::OpenCLMatConverter download;
      ASSERT_TRUE(download.Create(&mats[1]));
      ASSERT_TRUE(download.ToCPUSync(output, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                     context_.CommandQueue()));
      for (int q = 0; q < input.c; ++q) {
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

}  // namespace
}  // namespace vexa
}  // namespace mirava
