// One run of an OpenCL layer adapter core on the machine's OpenCL device
// (PoCL in CI), outside a net: the input goes up into a blob mat planned
// for one layer, the core reshapes and runs once, and the output of the
// input's shape comes back. For the tests that drive an accelerator through
// the adapter over images from the blob manager. Test-only.
//
//   ASSERT_NO_FATAL_FAILURE(RunCoreOnDevice(layer.core, &context, input, &output));
#ifndef TESTS_NN_RUNTIME_OPENCL_DEVICE_RUN_UTIL_H_
#define TESTS_NN_RUNTIME_OPENCL_DEVICE_RUN_UTIL_H_

#include <gtest/gtest.h>

#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/opencl/opencl_blob_manager.h"
#include "nn_runtime/opencl/opencl_layer_adapter.h"

namespace mirava {
namespace vexa {
namespace test {

// Binds `core` to `context` and runs it from `input` into *output.
inline void RunCoreOnDevice(OpenCLLayerAdapterCore& core,
                            dvx::OpenCLContext* context,
                            const Mat& input,
                            Mat* output) {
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
                                 context->CommandQueue()));
  core.context = context;
  ASSERT_EQ(core.reshape_opencl({mats[0]}, {mats[1]}), 0);
  ASSERT_EQ(core.forward_opencl({mats[0]}, {mats[1]}), 0);

  output->create_same_shape(input);
  dvx::OpenCLMatConverter download;
  ASSERT_TRUE(download.Create(&mats[1]));
  ASSERT_TRUE(download.ToCPUSync(*output, 5, dvx::OpenCLMatConverter::DefaultParam(),
                                 context->CommandQueue()));
}

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_OPENCL_DEVICE_RUN_UTIL_H_
