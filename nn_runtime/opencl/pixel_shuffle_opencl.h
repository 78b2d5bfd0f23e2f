// The OpenCL class of PixelShuffle: the CPU class with the layer adapter,
// running the PixelShuffle accelerator for the CRD channel order (mode 0);
// for any other mode it makes no accelerator (logged), so the layer fails
// its reshape. Output shape: {n, c / r², h·r, w·r}.
//
//   Layer* layer = new_opencl_layer("PixelShuffle");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its adapter core and parameter record.
// Errors: the adapter core's (0 or -1, logged).
#ifndef NN_RUNTIME_OPENCL_PIXEL_SHUFFLE_OPENCL_H_
#define NN_RUNTIME_OPENCL_PIXEL_SHUFFLE_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/pixel_shuffle.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class PixelShuffle_opencl : public OpenCLLayerBase<PixelShuffle> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Type, name and upscale factor; never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::PixelShuffleLayerParam pixel_shuffle_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_PIXEL_SHUFFLE_OPENCL_H_
