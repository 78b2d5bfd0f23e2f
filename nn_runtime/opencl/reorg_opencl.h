// The OpenCL class of Reorg: the CPU class with the layer adapter, running
// the Reorg accelerator as space to depth. offset_major 0 (the stride²
// outputs of one input channel adjacent) becomes the accelerator's mode 1,
// any other value its mode 0, so both give the CPU class's channel order.
// Output shape: {n, c·s², h / s, w / s}; h or w not divisible by s is
// refused by the shape rule (the CPU class truncates).
//
//   Layer* layer = new_opencl_layer("Reorg");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its adapter core and parameter record.
// Errors: the adapter core's (0 or -1, logged).
#ifndef NN_RUNTIME_OPENCL_REORG_OPENCL_H_
#define NN_RUNTIME_OPENCL_REORG_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/reorg.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Reorg_opencl : public OpenCLLayerBase<Reorg> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Type, name, stride, forward false and the mode; never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::ReorgLayerParam reorg_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_REORG_OPENCL_H_
