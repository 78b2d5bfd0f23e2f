// ConvolutionDepthWise, avx.
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"

namespace mirava {
namespace vexa {
namespace avx {

ConvolutionDepthWise_avx::ConvolutionDepthWise_avx() : ConvolutionDepthWise_x86(8) {}
ConvolutionDepthWise_avx::~ConvolutionDepthWise_avx() = default;
void ConvolutionDepthWise_avx::forward_depthwise(const Mat&, Mat&, const NetOptions&) const {}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
