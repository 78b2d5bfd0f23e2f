// ConvolutionDepthWise3D: Convolution3D (convolution3d.h) in `group`
// groups. Output channel o of group g (N_g = out_channels / group, C_g =
// C / group) reads only its group's inputs through the weights
// (o·C_g + m)·maxk + k; with group = C = out_channels every channel has its
// own kernel. Padding, output size and kernel order are Convolution3D's.
//
// Parameters: those of Convolution3D and 7 group.
//
// Departures: Convolution3D's, and input channels that `group` does not
// divide are refused at forward (described: the last C mod group channels
// never read, and a result that ignored them passed as success).
//
// Threads and ownership: as Convolution3D.
// Errors: as Convolution3D, and -1 for group below 1 or out_channels not a
// multiple of it (load_param), input channels not a multiple of it
// (forward).
#ifndef NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE3D_H_
#define NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE3D_H_

#include "nn_runtime/layer/convolution3d.h"

namespace mirava {
namespace vexa {

class ConvolutionDepthWise3D : public Convolution3D {
 public:
  ConvolutionDepthWise3D();
  ~ConvolutionDepthWise3D() override;

  int load_param(const ParamDict& pd) override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int group;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE3D_H_
