// DeconvolutionDepthWise1D: Deconvolution1D (deconvolution1d.h) in `group`
// groups. Output channel o of group g (N_g = N / group per group, C_g =
// C / group inputs) gathers only its group's inputs, through the weights
// (o·C_g + m)·kernel_w + k; with group = C = N every channel has its own
// kernel. Full-size width, activation and cut are Deconvolution1D's.
//
// Parameters: those of Deconvolution1D and 7 group. The weight blob of
// weights_from_input is (w K, h N_g, c C), so N = group·h.
//
// Threads and ownership: as Deconvolution1D.
// Errors: as Deconvolution1D, and -1 for group below 1 (load_param),
// out_channels not a multiple of group (load_param), input channels not a
// multiple of group or fewer output channels than groups (forward).
#ifndef NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE1D_H_
#define NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE1D_H_

#include <vector>

#include "nn_runtime/layer/deconvolution1d.h"

namespace mirava {
namespace vexa {

class DeconvolutionDepthWise1D : public Deconvolution1D {
 public:
  DeconvolutionDepthWise1D();
  ~DeconvolutionDepthWise1D() override;

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int group;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE1D_H_
