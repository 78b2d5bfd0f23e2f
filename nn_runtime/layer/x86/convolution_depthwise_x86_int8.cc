// The int8 path of the x86 ConvolutionDepthWise classes. Not there yet:
// create_pipeline_int8 and forward_int8 refuse, so a layer with int8
// weights fails cleanly instead of reading them as floats.
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"

#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

int convolution_depthwise_x86_int8_missing(const ConvolutionDepthWise& layer) {
  vexa_log(kLogError, "ConvolutionDepthWise %s: the int8 path is not available",
           layer.name.c_str());
  return -1;
}

}  // namespace

#define MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8_STUBS(Name)            \
  int Name::create_pipeline_int8(const NetOptions&) {                 \
    return convolution_depthwise_x86_int8_missing(*this);             \
  }                                                                   \
  int Name::forward_int8(const Mat&, Mat&, const NetOptions&) const { \
    return convolution_depthwise_x86_int8_missing(*this);             \
  }

MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8_STUBS(sse2::ConvolutionDepthWise_sse2)
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8_STUBS(avx::ConvolutionDepthWise_avx)
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8_STUBS(fma::ConvolutionDepthWise_fma)
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8_STUBS(avx512::ConvolutionDepthWise_avx512)

#undef MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_INT8_STUBS

}  // namespace vexa
}  // namespace mirava
