#include "nn_runtime/opencl/split_opencl.h"

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_split_layer_acc.h"

namespace mirava {
namespace vexa {

std::shared_ptr<dvx::LayerAcc> Split_opencl::create_acc() {
  return dvx::CreateOpenCLSplitLayerAcc();
}

dvx::LayerParam* Split_opencl::build_layer_param(const std::vector<Mat>&) {
  split_param.type = type;
  split_param.name = name;
  return &split_param;
}

int Split_opencl::shape_infer(const DimsList& input_dims,
                              DimsList* output_dims,
                              dvx::LayerParam* param) {
  // Sized first, so shape_infer_split receives one entry per top.
  output_dims->resize(tops.size());
  return shape_infer_split(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
