#include "nn_runtime/opencl/split_opencl.h"

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_split_layer_acc.h"

namespace mirava {
namespace vexa {

Split_opencl::Split_opencl() : OpenCLAdaptedLayer(this) {
  supports_opencl = true;
}

void Split_opencl::bind_opencl_context(dvx::OpenCLContext* context) {
  core.context = context;
}

int Split_opencl::infer_output_shape_opencl(const std::vector<Mat>& bottom_shapes,
                                            std::vector<Mat>& top_shapes) {
  return core.infer_output_shape_opencl(bottom_shapes, &top_shapes);
}

int Split_opencl::reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                                 std::vector<dvx::OpenCLMat>& tops,
                                 const NetOptions&) {
  return core.reshape_opencl(bottoms, tops);
}

int Split_opencl::forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                                 std::vector<dvx::OpenCLMat>& tops,
                                 const NetOptions&) {
  return core.forward_opencl(bottoms, tops);
}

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
  output_dims->resize(tops.size());
  return shape_infer_split(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
