// ConvolutionDepthWise, avx512.
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// 16 fills the argument that the AVX class fills with kMaxPacking; sixteen 32-bit floats make up
// one 512-bit register.
ConvolutionDepthWise_avx512::ConvolutionDepthWise_avx512() : ConvolutionDepthWise_x86(16) {}
ConvolutionDepthWise_avx512::~ConvolutionDepthWise_avx512() = default;
void ConvolutionDepthWise_avx512::forward_depthwise(const Mat&, Mat&, const NetOptions&) const {}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
