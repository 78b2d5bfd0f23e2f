// ConvolutionDepthWise, the pipeline shared by the x86 classes, and SSE2.
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"

namespace mirava {
namespace vexa {

ConvolutionDepthWise_x86::ConvolutionDepthWise_x86(int max_packing)
    : activation_layer(nullptr),
      prepared_path(Path::kNone),
      prepared_packing(1),
      max_packing_(max_packing) {
  supports_packing = true;
}

ConvolutionDepthWise_x86::~ConvolutionDepthWise_x86() = default;

int ConvolutionDepthWise_x86::packing_for(int channels, const NetOptions& opt) const {
  if (!opt.packing_layout)
    return 1;
  for (int p = max_packing_; p > 1; p /= 2)
    if (channels % p == 0)
      return p;
  return 1;
}

int ConvolutionDepthWise_x86::create_pipeline(const NetOptions& opt) {
  return ConvolutionDepthWise::create_pipeline(opt);
}

int ConvolutionDepthWise_x86::destroy_pipeline(const NetOptions&) {
  return 0;
}

int ConvolutionDepthWise_x86::create_group_ops(const NetOptions&) {
  return 0;
}

int ConvolutionDepthWise_x86::run_activation(Mat&, const NetOptions&) const {
  return 0;
}

int ConvolutionDepthWise_x86::forward_group_ops(const Mat&, Mat&, const NetOptions&) const {
  return -1;
}

int ConvolutionDepthWise_x86::forward(const std::vector<Mat>& bottom_blobs,
                                      std::vector<Mat>& top_blobs,
                                      const NetOptions& opt) const {
  return ConvolutionDepthWise::forward(bottom_blobs, top_blobs, opt);
}

int ConvolutionDepthWise_x86::forward(const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt) const {
  return ConvolutionDepthWise::forward(bottom_blob, top_blob, opt);
}

namespace sse2 {

ConvolutionDepthWise_sse2::ConvolutionDepthWise_sse2() : ConvolutionDepthWise_x86(4) {}
ConvolutionDepthWise_sse2::~ConvolutionDepthWise_sse2() = default;
void ConvolutionDepthWise_sse2::forward_depthwise(const Mat&, Mat&, const NetOptions&) const {}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
