/*
 * Adds a group count to the one-dimensional transposed convolution and leaves the arithmetic to
 * the inherited deconvolve and forward_from_input, which both receive that count.
 */
#include "nn_runtime/layer/deconvolution_depthwise1d.h"

#include <algorithm>

#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

DeconvolutionDepthWise1D::DeconvolutionDepthWise1D() : group(1) {}

DeconvolutionDepthWise1D::~DeconvolutionDepthWise1D() = default;

int DeconvolutionDepthWise1D::load_param(const ParamDict& pd) {
  group = pd.get_int(7, 1);
  const int code = load_common_param(pd, "DeconvolutionDepthWise1D");
  if (code != 0)
    return code;
  // Follows load_common_param, which reads the shared parameters. Testing group < 1 first keeps
  // the modulo from dividing by zero. With weights from an input, the output count is not tested
  // here.
  if (group < 1 || (!weights_from_input && out_channels % group != 0)) {
    vexa_log(kLogError, "DeconvolutionDepthWise1D %s: %d output channels in %d groups",
             name.c_str(), out_channels, group);
    return -1;
  }
  return 0;
}

int DeconvolutionDepthWise1D::forward(const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt) const {
  if (weight_data.empty()) {
    vexa_log(kLogError, "%s %s: no weights loaded", type.c_str(), name.c_str());
    return -1;
  }
  // Passes the smaller of the declared and the loaded weight count: 96 declared with 72 loaded
  // gives 72.
  return deconvolve(bottom_blob, top_blob, static_cast<const float*>(weight_data.data),
                    std::min<long long>(weight_count, conv_family::scalar_count(weight_data)),
                    bias_data, kernel_w, out_channels, group, opt);
}

int DeconvolutionDepthWise1D::forward(const std::vector<Mat>& bottom_blobs,
                                      std::vector<Mat>& top_blobs,
                                      const NetOptions& opt) const {
  return forward_from_input(bottom_blobs, top_blobs, group, opt);
}

}  // namespace vexa
}  // namespace mirava
