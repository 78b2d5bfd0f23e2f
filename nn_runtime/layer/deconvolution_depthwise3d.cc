/*
 * Adds a group count to the three-dimensional transposed convolution; the inherited deconvolve
 * does the computing with it.
 */
#include "nn_runtime/layer/deconvolution_depthwise3d.h"

#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

DeconvolutionDepthWise3D::DeconvolutionDepthWise3D() : group(1) {}

DeconvolutionDepthWise3D::~DeconvolutionDepthWise3D() = default;

int DeconvolutionDepthWise3D::load_param(const ParamDict& pd) {
  group = pd.get_int(7, 1);
  const int code = load_common_param(pd, "DeconvolutionDepthWise3D");
  if (code != 0)
    return code;
  // group < 1 is tested first so that the modulo cannot divide by zero. out_channels belongs to
  // the shared parameters, hence the check after load_common_param.
  if (group < 1 || out_channels % group != 0) {
    vexa_log(kLogError, "DeconvolutionDepthWise3D %s: %d output channels in %d groups",
             name.c_str(), out_channels, group);
    return -1;
  }
  return 0;
}

int DeconvolutionDepthWise3D::forward(const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt) const {
  return deconvolve(bottom_blob, top_blob, group, opt);
}

}  // namespace vexa
}  // namespace mirava
