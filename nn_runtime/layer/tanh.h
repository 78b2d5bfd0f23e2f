// TanH: the hyperbolic tangent of every value, in place over the w·h·d
// values of each channel, with the C library's tanhf. No parameters, no
// weights. The x86 classes (x86/tanh_x86.h) take packed blobs.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_TANH_H_
#define NN_RUNTIME_LAYER_TANH_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class TanH : public Layer {
 public:
  TanH();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_TANH_H_
