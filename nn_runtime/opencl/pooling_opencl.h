// Pooling_opencl: the Pooling layer on the OpenCL path. Parameters, weights
// and the CPU forward are the generic Pooling's; this class describes the
// layer to the pooling accelerator as a dvx::PoolingLayerParam (window,
// global and adaptive forms, the four pad modes) and runs it through the
// adapter core.
//
//   Layer* layer = new_opencl_layer("Pooling");
//
// Departures from the described rule, so that the device computes what the
// CPU class computes (or refuses):
// - Average pooling whose CPU divisor counts padded positions is refused
//   (null, logged): avg_include_pad set while the plane gets any border, and
//   the SAME pad modes (2, 3) with a border, whose CPU divisor is the whole
//   window. The device kernel divides by the window clipped to the input.
//   Without a known input only avg_include_pad with explicit pads is refused.
// - Adaptive pooling with a known input gets the window and stride of its
//   bins (input extent / output extent) instead of the layer's kernel_w,
//   kernel_h and strides, which the CPU class never reads there; bins of
//   unequal size, which one window cannot express, are refused.
// - pad_mode 1 with explicit pads keeps the pads with floor rounding
//   (pad_type -1, ceil_mode 0) as the CPU class does; VALID (pad_type 1)
//   would drop them. Without pads it gives pad_type 1 as described.
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its record and adapter core. Errors: build_layer_param null
// with the reason logged; the core's 0 or -1 otherwise.
#ifndef NN_RUNTIME_OPENCL_POOLING_OPENCL_H_
#define NN_RUNTIME_OPENCL_POOLING_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/pooling.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Pooling_opencl : public OpenCLLayerBase<Pooling> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Rewrites the record from the layer's parameters and the first input's
  // shape; null (logged) when the device cannot run the layer as described.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::PoolingLayerParam pooling_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_POOLING_OPENCL_H_
