// OpenCLConvCommonLayerAcc: every 2-D convolution that is neither depthwise
// nor pointwise (any kernel, stride, dilation, padding and group) on NHC4W4
// images. Grouped weights arrive expanded into a dense filter by the base, so
// the kernels always compute a group-1 convolution over all input channels.
// A work item computes four adjacent output pixels of one block of four
// output channels, or of two blocks in the CB2 forms.
//
//   std::shared_ptr<OpenCLConvBaseLayerAcc> acc = CreateOpenCLConvCommonLayerAcc();
//   acc->Init(context, conv_param, conv_resource, inputs, outputs);
//   acc->Reshape(inputs, outputs);   // sizes and arguments for the shapes
//   acc->Forward(inputs, outputs);   // enqueues the one kernel
//
// Kernel variant, fixed at Init from the GPU and the output shape then:
// - GS3D (the base's 3-D form on recent Adreno GPUs): "Conv2DGS3D" of
//   "convolution_gws_3d", "_CB2" for more than 4 output channels;
// - MIX on Mali-T and Mali-G GPUs without GS3D: weights and bias in buffers,
//   "Conv2D_MIX" of "convolution_mix";
// - otherwise "Conv2D" of "convolution"; without GS3D "_CB2" when there are
//   more than 4 output channels and more than 4096 channel-block pixels.
//
// Departure from the described behaviour: the extra flag
// "opencl_use_unoptimized_conv" was described as renaming the kernel to
// "Conv2D" and dropping CB2 while keeping the program, which under GS3D or
// MIX names a kernel that program does not hold (and under MIX leaves the
// weights in the packed buffer that "Conv2D" cannot read). The flag also
// switches GS3D and MIX off here, before the weights are uploaded, so the
// plain "convolution" program runs with image weights.
//
// Threads, ownership and errors: as OpenCLConvBaseLayerAcc. Init returns
// the base's failures (logged "E/dvx: %s") and a failed kernel build
// (logged "E/dvx: create execute unit failed!"); Reshape does not fail for
// a blob pair, and the results of setting kernel arguments are not examined.
#ifndef GPU_RUNTIME_OPENCL_CONV_COMMON_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_CONV_COMMON_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_conv_base_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLConvCommonLayerAcc : public OpenCLConvBaseLayerAcc {
 public:
  // True when a param is present: the general accelerator takes any
  // convolution.
  static bool Accepts(const LayerParam* param,
                      const std::vector<Blob*>& inputs,
                      const std::vector<Blob*>& outputs);

  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Global and local size and the kernel arguments for input 0 and output 0
  // as they are now; the tuned local size when the context tunes.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
};

std::shared_ptr<OpenCLConvCommonLayerAcc> CreateOpenCLConvCommonLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONV_COMMON_LAYER_ACC_H_
