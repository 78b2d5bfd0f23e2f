// Mish: x · tanh(ln(1 + e^x)), applied in place to the w·h·d values of each
// channel (the room up to cstep is not touched). No parameters. Above 20 the
// softplus is x itself, below −20 it is e^x (so −30 gives about −2.8e-12,
// not 0). Also the fused activation of type 5 (new_activation_layer).
// Packing 1; the x86 classes (x86/mish_x86.h) take packed blobs.
//
// Threads: forward reads nothing of the layer; any number may run at once.
// Errors: none.
#ifndef NN_RUNTIME_LAYER_MISH_H_
#define NN_RUNTIME_LAYER_MISH_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Mish : public Layer {
 public:
  Mish();

  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_MISH_H_
