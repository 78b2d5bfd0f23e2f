#include "nn_runtime/opencl/reorg_opencl.h"

#include "gpu_runtime/opencl_reorg_layer_acc.h"

namespace mirava {
namespace vexa {

std::shared_ptr<dvx::LayerAcc> Reorg_opencl::create_acc() {
  return dvx::CreateOpenCLReorgLayerAcc();
}

dvx::LayerParam* Reorg_opencl::build_layer_param(const std::vector<Mat>&) {
  reorg_param.type = type;
  reorg_param.name = name;
  reorg_param.stride = stride;
  reorg_param.forward = false;
  reorg_param.mode = offset_major == 0 ? 1 : 0;
  return &reorg_param;
}

int Reorg_opencl::shape_infer(const DimsList& input_dims,
                              DimsList* output_dims,
                              dvx::LayerParam* param) {
  return shape_infer_reorg(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
