// Convolution_opencl: the Convolution layer on the OpenCL path. Parameter
// loading, weight loading and the CPU forward are the generic Convolution's;
// this class translates the layer into a dvx::ConvLayerParam (group 1),
// hands its weights and bias to the accelerator as a ConvolutionResource and
// runs the convolution dispatcher (CreateOpenCLConvLayerAcc), which picks the
// 1x1, general or depthwise accelerator.
//
//   Layer* layer = new_opencl_layer("Convolution");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its record; the adapter core owns the resource it is given.
// Errors: build_layer_param logs its reason and returns null; the core then
// fails the layer's shape inference or reshape.
//
// Departures from the described behaviour:
// - SAME padding with the odd pixel after (pad_left -233) was described as
//   a record with pad type SAME and zero pads, the pads being written by the
//   shape rule; the record is filled again before the accelerator's Init,
//   which then read zero pads and shifted the result. With an input shape
//   known the record gets the SAME pads here as well (the shape rule
//   computes the same ones).
// - The rule did not read the pad value, so a non-zero one would have been
//   replaced by the kernels' zero border; such a layer with padding is
//   refused (null, logged) rather than giving other values than the CPU
//   path. (Int8 weights never get here: the net refuses int8 models on
//   OpenCL at load.)
#ifndef NN_RUNTIME_OPENCL_CONVOLUTION_OPENCL_H_
#define NN_RUNTIME_OPENCL_CONVOLUTION_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/convolution.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Convolution_opencl : public OpenCLLayerBase<Convolution> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  // Weights {num_output, weight_c, kernel_h, kernel_w} and the bias; none
  // when the sizes do not agree.
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::ConvLayerParam conv_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_CONVOLUTION_OPENCL_H_
