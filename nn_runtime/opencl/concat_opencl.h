// Concat_opencl, the OpenCL class of Concat: it runs the Concat accelerator
// through the layer adapter, with the axis moved into the adapter's 4-D dims.
//
//   Layer* concat = new_opencl_layer("Concat");
//
// Departure from the described behaviour (Concat rule): a negative vexa axis
// counts from the input's last dim (as the CPU Concat does) before it is
// moved into the 4-D dims; unnormalised it would name another dim (-1 of a
// 3-D blob, its width, would join along the batch).
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the net
// owns the layers; a layer owns its adapter core and parameter record.
// Errors: the adapter core's (0 or -1, logged).
#ifndef NN_RUNTIME_OPENCL_CONCAT_OPENCL_H_
#define NN_RUNTIME_OPENCL_CONCAT_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/concat.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Concat_opencl : public OpenCLLayerBase<Concat> {
 public:
  Concat_opencl();
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // The axis moved into the {1, c, h, w} dims of the first input; null
  // (logged) without inputs.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::ConcatLayerParam concat_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_CONCAT_OPENCL_H_
