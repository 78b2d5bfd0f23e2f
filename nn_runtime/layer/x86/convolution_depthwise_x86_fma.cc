// ConvolutionDepthWise, fma.
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

ConvolutionDepthWise_fma::ConvolutionDepthWise_fma() : ConvolutionDepthWise_x86(8) {}
ConvolutionDepthWise_fma::~ConvolutionDepthWise_fma() = default;
void ConvolutionDepthWise_fma::forward_depthwise(const Mat&, Mat&, const NetOptions&) const {}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
