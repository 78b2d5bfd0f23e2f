/*
 * Joins blobs on the device along an axis that build_layer_param renumbers from the first input's
 * own rank to four dims.
 */
#include "nn_runtime/opencl/concat_opencl.h"

#include "gpu_runtime/opencl_concat_layer_acc.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Concat_opencl::Concat_opencl() {
  concat_param.axis = 1;
}

std::shared_ptr<dvx::LayerAcc> Concat_opencl::create_acc() {
  return dvx::CreateOpenCLConcatLayerAcc();
}

dvx::LayerParam* Concat_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  concat_param.name = name;
  concat_param.type = type;
  // Has to come first, as the rank of input_shapes[0] drives the axis arithmetic below.
  if (input_shapes.empty() || input_shapes[0].dims <= 0) {
    vexa_log(kLogError, "Concat_opencl[%s] build_layer_param failed: invalid input shape",
             name.c_str());
    return nullptr;
  }
  const int dims = input_shapes[0].dims;
  const int vexa_axis = axis < 0 ? axis + dims : axis;
  // Blob dims fill the four from the right. For a 3-D input, axis 0 becomes 0 - 3 + 4 = 1, and -1
  // becomes 2, then 3; for a 2-D input, axis 0 becomes 2.
  concat_param.axis = vexa_axis - dims + 4;
  return &concat_param;
}

int Concat_opencl::shape_infer(const DimsList& input_dims,
                               DimsList* output_dims,
                               dvx::LayerParam* param) {
  return shape_infer_concat(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
