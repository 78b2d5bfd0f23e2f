// OpenCLConv1x1LayerAcc: a pointwise convolution (group 1, kernel 1x1,
// dilation 1, no padding, any stride) on NHC4W4 images, one kernel from
// "convolution_1x1", "convolution_1x1_gws_3d" or "convolution_1x1_mix".
// Init fixes the variant from the stride, the GPU family and the shapes
// seen then:
//   S1    both strides 1;
//   GS3D  a 3-D global size (Adreno, OpenCL 2.0 or later, model 510 up);
//   MIX   weights and bias in buffers (Mali-T and Mali-G, S1, no GS3D);
//   WB1   MIX with little work (N*H*W*CB / compute units <= 255): one output
//         pixel per work item;
//   Local WB1 with H*W < 10 and more than 508 input channels: a work-group
//         reduces one pixel over the input channels in local memory;
//   CB2   GS3D with more than 4 output channels: two channel blocks an item.
// Reshape sets the global size and the arguments from the current shapes
// (keeping Init's variant) and the local size; the dispatcher runs the base
// Reshape first.
//
//   auto acc = std::make_shared<OpenCLConv1x1LayerAcc>();
//   if (OpenCLConv1x1LayerAcc::Accepts(param, inputs, outputs)) acc->Init(...);
//
// Threads, ownership and errors: as OpenCLConvBaseLayerAcc; a failed kernel
// build logs "E/dvx: create execute unit failed!" and returns its status.
#ifndef GPU_RUNTIME_OPENCL_CONV_1X1_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_CONV_1X1_LAYER_ACC_H_

#include <vector>

#include "gpu_runtime/opencl_conv_base_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLConv1x1LayerAcc : public OpenCLConvBaseLayerAcc {
 public:
  // A ConvLayerParam of group 1, kernels {1, 1}, dilations {1, 1} and four
  // zero pads.
  static bool Accepts(const LayerParam* param,
                      const std::vector<Blob*>& inputs,
                      const std::vector<Blob*>& outputs);

  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONV_1X1_LAYER_ACC_H_
