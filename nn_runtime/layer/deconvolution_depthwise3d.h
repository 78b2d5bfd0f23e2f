// DeconvolutionDepthWise3D: Deconvolution3D (deconvolution3d.h) in `group`
// groups. Output channel o of group g (N_g = out_channels / group, C_g =
// C / group) gathers only its group's inputs through the weights
// (o·C_g + m)·maxk + k; with group = C = out_channels every channel has its
// own kernel. Full-size extents, activation and cut are Deconvolution3D's.
//
// Parameters: those of Deconvolution3D and 7 group.
//
// Threads and ownership: as Deconvolution3D.
// Errors: as Deconvolution3D, and -1 for group below 1 or out_channels not a
// multiple of it (load_param), input channels not a multiple of it
// (forward).
#ifndef NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE3D_H_
#define NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE3D_H_

#include "nn_runtime/layer/deconvolution3d.h"

namespace mirava {
namespace vexa {

class DeconvolutionDepthWise3D : public Deconvolution3D {
 public:
  DeconvolutionDepthWise3D();
  ~DeconvolutionDepthWise3D() override;

  int load_param(const ParamDict& pd) override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int group;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE3D_H_
