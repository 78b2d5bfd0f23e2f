/*
 * Chooses a convolution accelerator in Init and forwards the later calls to it. The choice lives
 * in impl, which Reshape and Forward use without testing the param or shapes again, so shapes that
 * would suit another accelerator take effect at the next Init. Each entry point returns its own
 * error code while impl is empty.
 */
#include "gpu_runtime/opencl_conv_layer_acc.h"

#include "gpu_runtime/opencl_conv_1x1_layer_acc.h"
#include "gpu_runtime/opencl_conv_common_layer_acc.h"
#include "gpu_runtime/opencl_conv_depthwise_layer_acc.h"

namespace mirava {
namespace dvx {

Status OpenCLConvLayerAcc::Init(Context* context_in,
                                LayerParam* param_in,
                                LayerResource* resource_in,
                                const std::vector<Blob*>& inputs,
                                const std::vector<Blob*>& outputs) {
  std::shared_ptr<OpenCLConvBaseLayerAcc> made;
  // Order matters: the general test takes any non-null param, so it has to stand last or the
  // specialised accelerators would not be reached.
  if (OpenCLConvDepthwiseLayerAcc::Accepts(param_in, inputs, outputs))
    made = CreateOpenCLConvDepthwiseLayerAcc();
  else if (OpenCLConv1x1LayerAcc::Accepts(param_in, inputs, outputs))
    made = std::make_shared<OpenCLConv1x1LayerAcc>();
  else if (OpenCLConvCommonLayerAcc::Accepts(param_in, inputs, outputs))
    made = CreateOpenCLConvCommonLayerAcc();
  // When no test passes, an accelerator from an earlier Init stays in place and receives this call
  // too.
  if (made)
    impl = made;
  if (!impl)
    return Status(kErrOpenCLAccInit, "this type conv acc is not implemented");
  return impl->Init(context_in, param_in, resource_in, inputs, outputs);
}

Status OpenCLConvLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                   const std::vector<Blob*>& outputs) {
  // The base works on the dispatcher itself, so its failure ends the call before impl is touched.
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (!impl)
    return Status(kErrOpenCLAccReshape, "this type conv acc is not implemented");
  return impl->Reshape(inputs, outputs);
}

Status OpenCLConvLayerAcc::Forward(const std::vector<Blob*>& inputs,
                                   const std::vector<Blob*>& outputs) {
  if (!impl)
    return Status(kErrOpenCLAccForward, "this type conv acc is not implemented");
  // Unlike Reshape, no base step runs first; the chosen accelerator does the whole job.
  return impl->Forward(inputs, outputs);
}

std::shared_ptr<LayerAcc> CreateOpenCLConvLayerAcc() {
  return std::make_shared<OpenCLConvLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
