/*
 * Adds a group count to the 3-D convolution: load_param reads and checks it, and forward passes it
 * to the inherited convolve, which does the arithmetic.
 */
#include "nn_runtime/layer/convolution_depthwise3d.h"

#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

ConvolutionDepthWise3D::ConvolutionDepthWise3D() : group(1) {}

ConvolutionDepthWise3D::~ConvolutionDepthWise3D() = default;

int ConvolutionDepthWise3D::load_param(const ParamDict& pd) {
  group = pd.get_int(7, 1);
  // The group check reads out_channels, so it follows this call. It tests group < 1 first, which
  // keeps a group of 0 out of the remainder.
  const int code = load_common_param(pd, "ConvolutionDepthWise3D");
  if (code != 0)
    return code;
  // Output channels past the last whole group would never be written.
  if (group < 1 || out_channels % group != 0) {
    vexa_log(kLogError, "ConvolutionDepthWise3D %s: %d output channels in %d groups", name.c_str(),
             out_channels, group);
    return -1;
  }
  return 0;
}

int ConvolutionDepthWise3D::forward(const Mat& bottom_blob,
                                    Mat& top_blob,
                                    const NetOptions& opt) const {
  return convolve(bottom_blob, top_blob, group, opt);
}

}  // namespace vexa
}  // namespace mirava
