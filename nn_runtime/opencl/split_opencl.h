// Split_opencl: the Split layer of the OpenCL registry. CPU blobs behave as
// in Split (every top shares the bottom); on the device the Split
// accelerator copies the bottom's image into every top's. The net's graph
// optimiser removes most Splits before they run; this class runs the ones it
// keeps (a top that is a net output).
//
//   Layer* layer = new_opencl_layer("Split");
//
// Threads, ownership and errors: as Sigmoid_opencl (opencl_layers.h); the
// shape rule is shape_infer_split over one output per top.
#ifndef NN_RUNTIME_OPENCL_SPLIT_OPENCL_H_
#define NN_RUNTIME_OPENCL_SPLIT_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/split.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Split_opencl : public OpenCLLayerBase<Split> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Refills the record's type and name; never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  // One output per top, each input 0's dims.
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::LayerParam split_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_SPLIT_OPENCL_H_
