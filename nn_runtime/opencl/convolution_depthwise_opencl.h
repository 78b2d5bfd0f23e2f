// ConvolutionDepthWise_opencl: the OpenCL class of ConvolutionDepthWise. It
// computes nothing itself: it checks the layer's parameters against its
// weights and input, fills a dvx::ConvLayerParam, packages the weights and
// the bias as raw buffers and picks the accelerator, which the adapter core
// then initialises, reshapes and runs. Loading and the CPU forwards are the
// generic class's.
//
//   Layer* layer = new_opencl_layer("ConvolutionDepthWise");
//
// Accelerator: the depthwise one when every group has one input and one
// output channel (group = outputs, weights = outputs × kernel area), told
// from the weight count alone; the general one (grouped weights expanded to
// a dense filter) otherwise.
//
// Departures from the described behaviour:
// - SAME padding with the odd pixel after (pad_left -233) was described as
//   a record with pad type SAME and zero pads, the pads being written by the
//   shape rule. The adapter refills the record before it initialises the
//   accelerator and runs no shape rule then, so the accelerator saw zero
//   pads and shifted the result. With an input shape known the record gets
//   the SAME pads here as well (the shape rule computes the same ones).
// - The CPU path fills the border with pad_value, the device kernels with
//   zeros. A layer with a non-zero pad_value and padding (explicit or SAME)
//   is refused (null, logged) instead of giving other values.
//
// Threads: the thread that builds and runs the net's OpenCL pipeline;
// build_layer_param rewrites the embedded record, so calls for one layer
// must not overlap. Ownership: the layer owns its core and record; the
// resource goes to the core. Errors: null records and resources (logged at
// error level for the record), the core's 0 / -1.
#ifndef NN_RUNTIME_OPENCL_CONVOLUTION_DEPTHWISE_OPENCL_H_
#define NN_RUNTIME_OPENCL_CONVOLUTION_DEPTHWISE_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/convolution_depthwise.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class ConvolutionDepthWise_opencl : public OpenCLLayerBase<ConvolutionDepthWise> {
 public:
  // Depthwise or general accelerator (see above); never empty.
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // The embedded record for these input shapes, or null (logged) for
  // weights from an input, weights that fit no channel count, an input of
  // other channels, a bias of other length, padding that cannot be
  // derived or a border value the device cannot fill, and an activation
  // the device cannot express.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  // Filter {outputs, inputs per group, kernel h, kernel w} and bias (none
  // without a bias term); null on the parameter faults above.
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override;
  // shape_infer_conv.
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::ConvLayerParam conv_param;

 private:
  // The input channel count the weights imply; 0 when they fit none.
  int weight_channels() const;
  // True when the bias, if the layer has one, holds one value per output.
  bool bias_fits() const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_CONVOLUTION_DEPTHWISE_OPENCL_H_
