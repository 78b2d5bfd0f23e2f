#include "nn_runtime/opencl/pixel_shuffle_opencl.h"

#include "gpu_runtime/opencl_pixel_shuffle_layer_acc.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

std::shared_ptr<dvx::LayerAcc> PixelShuffle_opencl::create_acc() {
  if (mode != 0) {
    vexa_log(kLogError, "PixelShuffle_opencl: mode=%d (DCR) not supported.", mode);
    return nullptr;
  }
  return dvx::CreateOpenCLPixelShuffleLayerAcc();
}

dvx::LayerParam* PixelShuffle_opencl::build_layer_param(const std::vector<Mat>&) {
  pixel_shuffle_param.type = type;
  pixel_shuffle_param.name = name;
  pixel_shuffle_param.upscale_factor = upscale_factor;
  return &pixel_shuffle_param;
}

int PixelShuffle_opencl::shape_infer(const DimsList& input_dims,
                                     DimsList* output_dims,
                                     dvx::LayerParam* param) {
  return shape_infer_pixel_shuffle(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
